#include "gather.h"

#include "layout_sink.h"

#include "division_pass.h"
#include "errors.h"
#include "image_source.h"
#include "part_rows.h"
#include "pyramid_builder.h"
#include "resume_plan.h"
#include "segment_file.h"
#include "segment_writers.h"
#include "viewer_page.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zentrova {

namespace {

// The part counts N of the part records and rows in Folder, each with the parts found. Read
// with readdir and only names that start with a dot looked at: the folder also holds every
// segment of the image.
std::map<int, std::set<int>> PartsInFolder(const std::string& Folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> Listing(::opendir(Folder.c_str()), ::closedir);
    if (!Listing)
        throw EGatherRefused({std::string("its folder cannot be read: ") + std::strerror(errno)});
    const std::string Prefixes[] = {std::string(RunRecordName) + "-part-",
                                    ".zentrova-gather-part-"};
    std::map<int, std::set<int>> Found;
    while (const dirent* Entry = ::readdir(Listing.get())) {
        const std::string_view Name = Entry->d_name;
        if (!Name.starts_with(".zentrova-"))
            continue;
        for (const std::string& Prefix : Prefixes) {
            int Part = 0, Parts = 0;
            char Tail = 0;
            if (Name.starts_with(Prefix) &&
                std::sscanf(Entry->d_name + Prefix.size(), "%d-of-%d%c", &Part, &Parts, &Tail) ==
                    2 &&
                Name == Prefix + std::to_string(Part) + "-of-" + std::to_string(Parts) &&
                Parts >= 1 && Part >= 0 && Part < Parts)
                Found[Parts].insert(Part);
        }
    }
    return Found;
}

// The first part's record that can be read, as part 0.
TRunRecord FirstRecord(const std::string& Folder, int Parts, const std::set<int>& Found) {
    for (const int Part : Found) {
        try {
            if (const auto Record = TRunRecord::Read(Folder, PartRecordName(Part, Parts)))
                return AsPart(*Record, 0, Parts);
            if (const auto Rows = TPartRowsFile::Open(Folder, Part, Parts))
                return AsPart(Rows->Record(), 0, Parts);
        } catch (const std::exception&) {
        }
    }
    throw EGatherRefused({"no part's record can be read"});
}

// Calls Task(0) .. Task(Count - 1) on up to Threads threads (0: one per processor) and
// rethrows the first failure once all have stopped.
void ForEachOnThreads(int Count, unsigned Threads, const std::function<void(int)>& Task) {
    const unsigned Workers =
        std::max(1u, std::min(Threads ? Threads : std::thread::hardware_concurrency(),
                              unsigned(std::max(Count, 1))));
    std::atomic<int> Next = 0;
    std::exception_ptr Failure;
    std::mutex FailureLock;
    const auto Work = [&] {
        try {
            for (int Index; (Index = Next++) < Count;)
                Task(Index);
        } catch (...) {
            const std::lock_guard Lock(FailureLock);
            if (!Failure)
                Failure = std::current_exception();
            Next = Count;
        }
    };
    {
        std::vector<std::jthread> Helpers;
        for (unsigned Helper = 1; Helper < Workers; ++Helper)
            Helpers.emplace_back(Work);
        Work();
    }
    if (Failure)
        std::rethrow_exception(Failure);
}

std::string DamagedRows(int Part, int Parts, const std::string& Why) {
    return PartName(Part, Parts) + ": its rows for the gather (" + PartRowsName(Part, Parts) +
           ") are damaged: " + Why;
}

// Whether Rows are laid out as a run of Wanted writes them: slices of its tiles, of the levels
// below the top, and only with a pyramid. Whether they are those of the part's band shows as
// they are stacked.
bool OfItsBand(const TPartRowsFile& Rows, const TRunRecord& Wanted) {
    if (Rows.TileSize() != Wanted.SegmentSize || (!Wanted.Pyramid && !Rows.Slices().empty()))
        return false;
    return std::all_of(Rows.Slices().begin(), Rows.Slices().end(),
                       [&](const TSliceHead& Head) { return Head.Level < Wanted.SizePower(); });
}

// Part's rows, opened for the build: there, of this run and laid out as written, or fails with
// EGatherRefused saying why not. The checksum of rows that pass is left to the reader.
TPartRowsFile OpenPartRows(const std::string& Folder, int Part, const TRunRecord& Wanted) {
    const std::string Name = PartName(Part, Wanted.Parts);
    std::optional<TPartRowsFile> Rows;
    try {
        Rows = TPartRowsFile::Open(Folder, Part, Wanted.Parts);
    } catch (const EDamagedRunFile& Damage) {
        throw EGatherRefused({DamagedRows(Part, Wanted.Parts, Damage.what())});
    }
    if (!Rows)
        throw EGatherRefused(
            {Name + " has not finished" +
             (std::filesystem::exists(Folder + "/" + PartRecordName(Part, Wanted.Parts))
                  ? ""
                  : " (it has not started)")});
    std::string Refusal;
    if (const std::string Difference =
            Rows->Record().DifferenceFrom(AsPart(Wanted, Part, Wanted.Parts));
        !Difference.empty())
        Refusal = Name + " does not match: " + Difference;
    else if (!OfItsBand(*Rows, Wanted))
        Refusal = DamagedRows(Part, Wanted.Parts, "they are not those of its band");
    if (Refusal.empty())
        return std::move(*Rows);
    // Damage to the record reads as another run's: the checksum tells them apart.
    try {
        Rows->Check();
    } catch (const EDamagedRunFile& Damage) {
        Refusal = DamagedRows(Part, Wanted.Parts, Damage.what());
    }
    throw EGatherRefused({Refusal});
}

// Why each part of Parts from index From on whose rows are not whole (Check) is refused, in
// order.
std::vector<std::string> DamagedParts(const std::string& Folder, const TGathered& Gathered,
                                      const std::vector<int>& Parts, std::size_t From,
                                      unsigned Threads) {
    std::vector<std::string> Reasons(Parts.size() - std::min(From, Parts.size()));
    ForEachOnThreads(int(Reasons.size()), Threads, [&](int Index) {
        const int Part = Parts[From + Index];
        try {
            OpenPartRows(Folder, Part, Gathered.Record).Check();
        } catch (const EGatherRefused& Refusal) {
            Reasons[Index] = Refusal.what();
        } catch (const EDamagedRunFile& Damage) {
            Reasons[Index] = DamagedRows(Part, Gathered.Parts, Damage.what());
        }
    });
    std::erase(Reasons, "");
    return Reasons;
}

// The lower tile rows that the parts' bands cut, stacked from the parts' slices in order: each
// level's row grows from its top, and goes to Emit once whole. Memory: one tile row per level
// being stacked.
class TStackedRows {
  public:
    using TEmit = std::function<void(const TTileBitmap& Tile, int Level, int Column, int Row)>;

    TStackedRows(int TileSize, int TopLevel, TEmit Emit)
        : FTileSize(TileSize), FLevels(TopLevel), FEmit(std::move(Emit)) {}

    // Pixels: the slice Head names. False when it does not go on where its level's row stands.
    bool Stack(const TSliceHead& Head, const std::uint8_t* Pixels) {
        TLevelRow& Level = FLevels[Head.Level];
        if (Level.Row < 0) {
            Level.Row = Head.Row;
            if (Level.Tiles.empty())
                Level.Tiles.assign(std::size_t(1) << Head.Level, TTileBitmap(FTileSize));
        }
        if (Level.Row != Head.Row || Level.Filled != Head.FirstRow)
            return false;
        const std::size_t RowBytes = 3 * std::size_t(FTileSize);
        for (TTileBitmap& Tile : Level.Tiles)
            for (int Y = Head.FirstRow; Y < Head.EndRow; Pixels += RowBytes, ++Y)
                std::memcpy(Tile.ScanLine(Y), Pixels, RowBytes);
        Level.Filled = Head.EndRow;
        if (Level.Filled == FTileSize) {
            // A tile like the one before it (a blank cell's) goes again unchanged, so that the
            // writer reuses its encoding.
            const TTileBitmap* Before = nullptr;
            for (int Column = 0; Column < int(Level.Tiles.size()); ++Column) {
                const TTileBitmap& Tile = Level.Tiles[Column];
                if (!Before || !SamePixels(*Before, Tile))
                    Before = &Tile;
                FEmit(*Before, Head.Level, Column, Head.Row);
            }
            Level.Row = -1;
            Level.Filled = 0;
        }
        return true;
    }
    // Whether every row begun is whole.
    bool AllWhole() const {
        return std::all_of(FLevels.begin(), FLevels.end(),
                           [](const TLevelRow& Level) { return Level.Row < 0; });
    }

  private:
    static bool SamePixels(const TTileBitmap& A, const TTileBitmap& B) {
        for (int Y = 0; Y < A.Height(); ++Y)
            if (std::memcmp(A.ScanLine(Y), B.ScanLine(Y), 3 * std::size_t(A.Width())) != 0)
                return false;
        return true;
    }

    struct TLevelRow {
        int Row = -1;
        int Filled = 0;
        std::vector<TTileBitmap> Tiles;
    };

    int FTileSize;
    std::vector<TLevelRow> FLevels;
    TEmit FEmit;
};

// Where the gather's segments go: held in memory, in order, until every part's rows have
// proved whole, then written as files, and from then on written at once. Dropped while
// holding, it leaves nothing behind. Called from the segment writer's committer while the
// builder's thread may release it.
class THeldSegments {
  public:
    // MakeFolders: the files go into folders that may not be there yet (a layout's levels).
    explicit THeldSegments(bool MakeFolders) : FMakeFolders(MakeFolders) {}
    void Store(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
        const std::lock_guard Guard(FLock);
        if (!FHolding)
            return Write(FileName, Bytes, Count);
        FHeld.push_back({FileName, std::vector<std::uint8_t>(Bytes, Bytes + Count)});
        FHeldBytes += Count;
    }
    std::size_t HeldBytes() const {
        const std::lock_guard Guard(FLock);
        return FHeldBytes;
    }
    bool Holding() const {
        const std::lock_guard Guard(FLock);
        return FHolding;
    }
    void Release() {
        const std::lock_guard Guard(FLock);
        for (const auto& [FileName, Bytes] : FHeld)
            Write(FileName, Bytes.data(), Bytes.size());
        FHeld.clear();
        FHolding = false;
    }

  private:
    void Write(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
        if (FMakeFolders)
            ForceDirectories(FileName.substr(0, FileName.rfind('/')));
        FFiles(FileName, Bytes, Count);
    }

    bool FMakeFolders;
    mutable std::mutex FLock;
    bool FHolding = true;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> FHeld;
    std::size_t FHeldBytes = 0;
    TSegmentFileWriter FFiles;
};

} // namespace

std::string PartName(int Part, int Parts) {
    return "part " + std::to_string(Part) + " of " + std::to_string(Parts);
}

// The others cut nothing and leave nothing.
std::vector<int> CuttingParts(const TRunRecord& Record) {
    const std::vector<TGridBand> Bands = GridBandsOf(Record);
    std::vector<int> Cutting;
    for (int Part = 0; Part < int(Bands.size()); ++Part)
        if (!Bands[Part].Empty())
            Cutting.push_back(Part);
    return Cutting;
}

EGatherRefused::EGatherRefused(std::vector<std::string> Reasons)
    : std::runtime_error(Reasons.empty() ? "" : Reasons.front()), FReasons(std::move(Reasons)) {}

TGathered CheckParts(const std::string& Folder,
                     const std::function<TRunRecord(const TRunRecord& Recorded)>& Wanted,
                     const std::string& Version, unsigned Threads) {
    const auto Found = PartsInFolder(Folder);
    if (Found.empty())
        throw EGatherRefused({"there are no parts here (no " + std::string(RunRecordName) +
                              "-part-K-of-N; a gathered run's folder, or not one of parts)"});
    if (Found.size() > 1) {
        std::string Counts;
        for (const auto& [Parts, Part] : Found)
            Counts += (Counts.empty() ? "" : " and ") + std::to_string(Parts);
        throw EGatherRefused({"the folder holds parts of different counts: " + Counts});
    }
    const int Parts = Found.begin()->first;
    TGathered Gathered;
    Gathered.Parts = Parts;
    Gathered.Record = AsPart(Wanted(FirstRecord(Folder, Parts, Found.begin()->second)), 0, Parts);
    const std::vector<int> Cutting = CuttingParts(Gathered.Record);
    std::vector<std::string> Reasons(Cutting.size());
    ForEachOnThreads(int(Reasons.size()), Threads, [&](int Index) {
        try {
            OpenPartRows(Folder, Cutting[Index], Gathered.Record);
        } catch (const EGatherRefused& Refusal) {
            Reasons[Index] = Refusal.what();
        }
    });
    std::erase(Reasons, "");
    if (!Reasons.empty())
        throw EGatherRefused(Reasons);
    // The source must still be the one the parts cut.
    TRunRecord Now;
    try {
        const TRunRecord& R = Gathered.Record;
        Now = AsPart(TRunRecord::Of(R.Source,
                                    {R.SegmentSize, 0, 0, R.Pyramid, R.Viewer, R.Layout, R.IiifId,
                                     R.BigTiff, R.TileFormat, R.KeepColors},
                                    Version, TSourceLock::Shared),
                     0, Parts);
        Now.EmptyColor = R.EmptyColor;
        Now.BorderColor = R.BorderColor;
        const auto Source = OpenImageSource(
            R.Source, {TSourceLock::Shared, clSilver,
                       R.KeepColors ? TColorHandling::AsStored : TColorHandling::ToSrgb});
        Gathered.MissingBytes = Source->MissingBytesOfTopRows(Source->Height());
    } catch (const std::exception& Error) {
        throw EGatherRefused({std::string("the source cannot be read: ") + Error.what()});
    }
    if (const std::string Difference = Gathered.Record.DifferenceFrom(Now); !Difference.empty())
        throw EGatherRefused({Difference});
    return Gathered;
}

void StackPartRows(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                   const TStackedTileEmit& Emit, const TStackHooks& Hooks) {
    const TRunRecord& Record = Gathered.Record;
    const std::vector<int> Cutting = CuttingParts(Record);
    TStackedRows Rows(Record.SegmentSize, Record.SizePower(), Emit);
    std::vector<std::uint8_t> Pixels;
    for (std::size_t Index = 0; Index < Cutting.size(); ++Index) {
        const int Part = Cutting[Index];
        if (Hooks.BeforePart)
            Hooks.BeforePart(Index);
        const TPartRowsFile File = OpenPartRows(Folder, Part, Record);
        TChecksum Sum = File.HeadSum();
        try {
            for (std::size_t Slice = 0; Slice < File.Slices().size(); ++Slice) {
                Pixels.resize(File.Slices()[Slice].Bytes);
                File.ReadSlice(Slice, Pixels.data(), Sum);
                if (!Rows.Stack(File.Slices()[Slice], Pixels.data())) {
                    File.Check();
                    throw EGatherRefused({PartName(Part, Gathered.Parts) +
                                          ": its rows for the gather (" +
                                          PartRowsName(Part, Gathered.Parts) +
                                          ") do not go on from those of the parts before it"});
                }
            }
            File.Confirm(Sum);
        } catch (const EDamagedRunFile& Damage) {
            std::vector<std::string> Reasons{DamagedRows(Part, Gathered.Parts, Damage.what())};
            if (!Hooks.Holding || Hooks.Holding())
                for (std::string& Reason :
                     DamagedParts(Folder, Gathered, Cutting, Index + 1, Threads))
                    Reasons.push_back(std::move(Reason));
            throw EGatherRefused(std::move(Reasons));
        }
    }
    if (!Rows.AllWhole())
        throw EGatherRefused({"the parts' rows for the gather do not make whole tile rows"});
}

void BuildRemainingLevels(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                          std::atomic<std::uint64_t>* EncodedCount, std::size_t MostHeldBytes) {
    const TRunRecord& Record = Gathered.Record;
    const std::vector<int> Cutting = CuttingParts(Record);
    if (!Record.Pyramid) {
        if (auto Reasons = DamagedParts(Folder, Gathered, Cutting, 0, Threads); !Reasons.empty())
            throw EGatherRefused(std::move(Reasons));
        return WritePyramidDescription(Record, Folder);
    }
    const TTileLayout Layout = LayoutOf(Record, Folder);
    // Declared before the writer, which hands it segments until the writer is gone.
    THeldSegments Held(Layout.Crops());
    std::unique_ptr<ISegmentSink> Writer = CreateLayoutWriter(
        Layout, Threads, EncodedCount,
        [&Held](const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
            Held.Store(FileName, Bytes, Count);
        },
        false);
    StackPartRows(Folder, Gathered, Threads,
                  [&](const TTileBitmap& Tile, int Level, int Column, int Row) {
                      Writer->WriteSegment(Tile, SegmentFileName(Folder, Level, Column, Row),
                                           {Level, Column, Row});
                  },
                  {[&](std::size_t Index) {
                       // Past the memory allowed, the parts not yet read are checked whole first,
                       // so that what is held can go to disk; they are read a second time to stack
                       // them.
                       if (Held.Holding() && Held.HeldBytes() > MostHeldBytes) {
                           if (auto Reasons =
                                   DamagedParts(Folder, Gathered, Cutting, Index, Threads);
                               !Reasons.empty())
                               throw EGatherRefused(std::move(Reasons));
                           Held.Release();
                       }
                   },
                   [&] { return Held.Holding(); }});
    // Every part has proved whole: what is held goes to disk while the last tiles encode.
    Held.Release();
    Writer->Flush();
    WritePyramidDescription(Record, Folder);
}

void RemovePartFiles(const std::string& Folder, int Parts, unsigned Threads) {
    // The rows go last: a gather stopped before then finds them and can be run again. Files
    // of some megabytes each take the system a while to free, so several go at once.
    ForEachOnThreads(Parts, Threads, [&](int Part) {
        TRunRecord Record;
        Record.Part = Part;
        Record.Parts = Parts;
        RemovePyramidCheckpoint(Folder, Record);
        RemoveRunFile(Folder + "/" + Record.FileName());
    });
    ForEachOnThreads(Parts, Threads, [&](int Part) { RemovePartRows(Folder, Part, Parts); });
}

} // namespace zentrova
