#include "tiff_output.h"

#include "errors.h"
#include "file_handle.h"
#include "part_rows.h"
#include "tiff_tile_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

TTiffStructure StructureOf(const TRunRecord& Record, const TTileLayout& Layout) {
    const TImageExtent Image = Layout.Image();
    const TTiffTileFields Tiles = Layout.Format().TiffFields();
    const bool BigTiff = Record.BigTiff || TTiffStructure::NeedsBigTiff(Image.Width, Image.Height,
                                                                        Record.SegmentSize, Tiles);
    return TTiffStructure(Image.Width, Image.Height, Record.SegmentSize, BigTiff,
                          std::string("Zentrova ") + ZENTROVA_VERSION, Tiles);
}

std::uint64_t NumberAt(const std::uint8_t* Bytes, unsigned Width) {
    std::uint64_t Value = 0;
    for (unsigned Byte = 0; Byte < Width; ++Byte)
        Value |= std::uint64_t(Bytes[Byte]) << (8 * Byte);
    return Value;
}

// A file with no name in Folder, for what the gather holds until it writes the TIFF.
TFileHandle UnnamedFile(const std::string& Folder) {
    TFileHandle File(::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (File.IsOpen())
        return File;
    std::string Name = Folder + "/.zentrova-tiff-gather.XXXXXX";
    File = TFileHandle(::mkostemp(Name.data(), O_CLOEXEC));
    if (!File.IsOpen())
        throw EFCreateError(FileErrorMessage("Cannot create file", Name, errno));
    ::unlink(Name.c_str());
    return File;
}

// Whether File is there and was written no earlier than Than: a file under a run's final name
// is that run's only when it is newer than the run's record; an older one is another run's,
// which the run replaces.
bool WrittenSince(const std::string& File, const std::string& Than) {
    struct stat Written {};
    struct stat Before {};
    return ::stat(File.c_str(), &Written) == 0 && ::stat(Than.c_str(), &Before) == 0 &&
           std::pair(Written.st_mtim.tv_sec, Written.st_mtim.tv_nsec) >=
               std::pair(Before.st_mtim.tv_sec, Before.st_mtim.tv_nsec);
}

// A tile in a file of the gather's: its place in the run's order, in the TIFF and in that file.
struct TStoredTile {
    std::uint64_t Order = 0;
    TTiffPyramidFile::TTilePlace Place;
};

} // namespace

// Opens the file at the first tile the pass hands over, which names the folder; the pass makes
// its sink before it makes the folder.
class TTiffOutput::TOpeningSink final : public ISegmentSink {
  public:
    TOpeningSink(TTiffOutput& Owner, std::unique_ptr<ISegmentSink> Inner)
        : FOwner(Owner), FInner(std::move(Inner)) {}
    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override {
        if (!FOwner.FFile)
            FOwner.Open(std::filesystem::path(FileName).parent_path().string());
        FInner->WriteSegment(Tile, FileName, Cell);
    }
    void Flush() override { FInner->Flush(); }
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override {
        return FInner->LendTile(Size, EmptyColor, BorderColor);
    }

  private:
    TTiffOutput& FOwner;
    std::unique_ptr<ISegmentSink> FInner;
};

TTiffOutput::TTiffOutput(TRunRecord Record)
    : FRecord(std::move(Record)), FLayout(LayoutOf(FRecord, "")),
      FStructure(StructureOf(FRecord, FLayout)) {}

std::string TTiffOutput::WorkingName(int Part, int Parts) {
    if (Parts == 0)
        return ".zentrova-tiff";
    return ".zentrova-tiff-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

std::uint64_t TTiffOutput::TileOrder(const TTiffStructure& Structure, int Directory,
                                     std::uint64_t Index) {
    const std::uint64_t Across = Structure.Directories()[std::size_t(Directory)].Across;
    const std::uint64_t Span = std::uint64_t(1) << Directory;
    // The top-level tile that completes it: the last of the block it stands for.
    const std::uint64_t Row = (Index / Across) * Span + Span - 1;
    const std::uint64_t Column = (Index % Across) * Span + Span - 1;
    return (Row << 30 | Column) << 5 | std::uint64_t(Directory);
}

std::string TTiffOutput::Refusal(const std::string& Folder) const {
    const std::string Output =
        std::filesystem::absolute(Folder + "/" + FLayout.EntryFile()).lexically_normal().string();
    struct stat Written {};
    struct stat Source {};
    const bool Same =
        Output == FRecord.Source ||
        (::stat(Output.c_str(), &Written) == 0 && ::stat(FRecord.Source.c_str(), &Source) == 0 &&
         Written.st_dev == Source.st_dev && Written.st_ino == Source.st_ino);
    if (!Same)
        return "";
    return "The output file \"" + Output +
           "\" would replace the source image; choose another output folder";
}

std::vector<std::string> TTiffOutput::Replaces(const std::string& Folder) const {
    std::vector<std::string> Replaced;
    std::error_code Ignored;
    if (std::filesystem::exists(Folder + "/" + FLayout.EntryFile(), Ignored))
        Replaced.push_back(FLayout.EntryFile());
    if (FRecord.Viewer && std::filesystem::exists(Folder + "/index.html", Ignored))
        Replaced.push_back("index.html");
    return Replaced;
}

void TTiffOutput::Open(const std::string& Folder) {
    const std::string Name = Folder + "/" + WorkingName(FRecord.Part, FRecord.Parts);
    if (FResumeAt)
        FFile.emplace(TTiffPyramidFile::Reopen(Name, FStructure, *FResumeAt));
    else
        FFile.emplace(Name, FStructure);
}

std::unique_ptr<ISegmentSink> TTiffOutput::CreateSink(unsigned Threads,
                                                      std::atomic<std::uint64_t>* EncodedCount) {
    return std::make_unique<TOpeningSink>(
        *this, std::make_unique<TTiffTileSink>(
                   FLayout, EmptyColorOf(FRecord), Threads, EncodedCount,
                   [this](int Directory, std::uint64_t Index, const std::uint8_t* Bytes,
                          std::size_t Count) { FFile->Append(Directory, Index, Bytes, Count); }));
}

// The stopped run goes on from its last checkpoint when its file holds the data up to there,
// else from its band's first row, and is done when its file has its final name (or, for a
// part, when its rows for the gather are there).
TResumePlan TTiffOutput::PlanResume(const std::string& Folder) {
    const TGridBand Band = GridBandOf(FRecord);
    const int P = FRecord.SizePower();
    TResumePlan Plan;
    Plan.FirstRow = Band.FirstRow;
    // A checkpoint waits for the disk under a temporary name, which a stopped run may leave.
    Plan.LeftoverTemporaryFiles = LeftoverTemporaries(
        Folder, {PyramidCheckpointNameOf(FRecord), PartRowsName(FRecord.Part, FRecord.Parts)});
    struct stat Working {};
    const bool HasWorking =
        ::stat((Folder + "/" + WorkingName(FRecord.Part, FRecord.Parts)).c_str(), &Working) == 0 &&
        S_ISREG(Working.st_mode);
    const bool Done = FRecord.Parts > 0
                          ? HasWorking && HasPartRowsOf(Folder, FRecord)
                          : !HasWorking && WrittenSince(Folder + "/" + FLayout.EntryFile(),
                                                        Folder + "/" + FRecord.FileName());
    if (Done) {
        Plan.FirstRow = Band.EndRow;
        Plan.PyramidStart = TPyramidStart{Folder, P, Band.EndRow, {}};
        return Plan;
    }
    if (!HasWorking)
        return Plan;
    std::optional<TPyramidStart> Start = ReadPyramidCheckpoint(Folder, FRecord);
    if (!Start || Start->TopLevel != P || Start->Row <= Band.FirstRow ||
        Start->Row >= Band.EndRow || Start->State.size() < FDataEnd.size())
        return Plan;
    const std::uint64_t DataEnd =
        NumberAt(Start->State.data() + Start->State.size() - FDataEnd.size(), 8);
    if (DataEnd < FStructure.DataStart() || DataEnd > std::uint64_t(Working.st_size))
        return Plan;
    Start->State.resize(Start->State.size() - FDataEnd.size());
    Start->Folder = Folder;
    FResumeAt = DataEnd;
    Plan.FirstRow = Start->Row;
    Plan.PyramidStart = std::move(Start);
    return Plan;
}

TTiffOutput::~TTiffOutput() {
    try {
        AwaitCheckpoint();
    } catch (const std::exception&) {
        // A stopped or failed run is reported already; the checkpoint before stands.
    }
}

void TTiffOutput::AwaitCheckpoint() {
    if (FCheckpoint.valid())
        FCheckpoint.get();
}

// Waiting for the disk at every checkpoint would hold the pass up for as long as the disk takes
// to take the data so far (a fifth of a 12000 x 9000 pyramid's time here), so a thread waits
// instead, and only then puts the checkpoint in place.
void TTiffOutput::WriteCheckpoint(const std::string& Folder, int Row, const TPyramidState& State) {
    AwaitCheckpoint();
    const std::uint64_t End =
        FFile ? FFile->WriteOut() : FResumeAt.value_or(FStructure.DataStart());
    for (std::size_t Byte = 0; Byte < FDataEnd.size(); ++Byte)
        FDataEnd[Byte] = std::uint8_t(End >> (8 * Byte));
    TPyramidState WithEnd = State;
    WithEnd.push_back(FDataEnd);
    std::shared_ptr<TCheckedFileWriter> Checkpoint =
        PreparePyramidCheckpoint(Folder, FRecord, Row, WithEnd);
    const TTiffPyramidFile* File = FFile ? &*FFile : nullptr;
    FCheckpoint = std::async(std::launch::async, [File, Checkpoint] {
        if (File)
            File->WaitForDisk();
        Checkpoint->Commit();
    });
}

void TTiffOutput::Complete(const std::string& Folder) {
    AwaitCheckpoint();
    if (FFile) {
        FFile->Commit(Folder + "/" + FLayout.EntryFile());
        FFile.reset();
    }
    WriteViewerPageOf(FRecord, Folder);
}

void TTiffOutput::FinishPart(const std::string&) {
    AwaitCheckpoint();
    if (FFile) {
        FFile->WriteOut();
        FFile->WaitForDisk();
    }
}

void TTiffOutput::RemovePartFiles(const std::string& Folder, int Parts) {
    for (int Part = 0; Part < Parts; ++Part)
        RemoveRunFile(Folder + "/" + WorkingName(Part, Parts));
}

namespace {

// The tiles a part wrote into its file, in the order it appended them: those of every level
// that lie wholly within its band. Fails with EGatherRefused when the file is not there or its
// tiles are not all there, whole and in order.
std::vector<TStoredTile> PartTiles(int File, const std::string& Name,
                                   const TTiffStructure& Structure, const TGridBand& Band,
                                   const std::string& Part) {
    struct stat Status {};
    if (::fstat(File, &Status) != 0)
        throw EGatherRefused({Part + ": its tiles for the gather (" + Name +
                              ") cannot be read: " + SystemErrorText(errno)});
    const auto Damaged = [&](const std::string& Why) {
        return EGatherRefused(
            {Part + ": its tiles for the gather (" + Name + ") are damaged: " + Why});
    };
    std::vector<TStoredTile> Tiles;
    std::vector<std::uint8_t> Offsets, Counts;
    for (int Directory = 0; Directory < int(Structure.Directories().size()); ++Directory) {
        const TTiffDirectory& Level = Structure.Directories()[std::size_t(Directory)];
        const std::uint64_t First = std::min<std::uint64_t>(
            (std::uint64_t(Band.FirstRow) + (std::uint64_t(1) << Directory) - 1) >> Directory,
            Level.Down);
        const std::uint64_t End = std::max(
            First, std::min<std::uint64_t>(std::uint64_t(Band.EndRow) >> Directory, Level.Down));
        const std::uint64_t From = First * Level.Across, Count = (End - First) * Level.Across;
        if (Count == 0)
            continue;
        Offsets.resize(Count * Structure.OffsetBytes());
        Counts.resize(Count * Structure.CountBytes());
        if (ReadAt(File, Offsets.data(), Offsets.size(),
                   std::int64_t(Structure.OffsetSlot(Directory, From))) != Offsets.size() ||
            ReadAt(File, Counts.data(), Counts.size(),
                   std::int64_t(Structure.CountSlot(Directory, From))) != Counts.size())
            throw Damaged("it is cut short");
        for (std::uint64_t Tile = 0; Tile < Count; ++Tile) {
            TStoredTile Stored;
            Stored.Place.Directory = Directory;
            Stored.Place.Index = From + Tile;
            Stored.Place.Offset =
                NumberAt(&Offsets[Tile * Structure.OffsetBytes()], Structure.OffsetBytes());
            const std::uint64_t Bytes =
                NumberAt(&Counts[Tile * Structure.CountBytes()], Structure.CountBytes());
            if (Bytes == 0 || Bytes > Structure.MostTileBytes() ||
                Stored.Place.Offset < Structure.DataStart() ||
                Stored.Place.Offset + Bytes > std::uint64_t(Status.st_size))
                throw Damaged("a tile of its band is missing");
            Stored.Place.Count = std::uint32_t(Bytes);
            Stored.Order = TTiffOutput::TileOrder(Structure, Directory, From + Tile);
            Tiles.push_back(Stored);
        }
    }
    std::sort(Tiles.begin(), Tiles.end(), [](const TStoredTile& A, const TStoredTile& B) {
        return A.Place.Offset < B.Place.Offset;
    });
    for (std::size_t Tile = 1; Tile < Tiles.size(); ++Tile)
        if (Tiles[Tile].Order < Tiles[Tile - 1].Order ||
            Tiles[Tile - 1].Place.Offset + Tiles[Tile - 1].Place.Count > Tiles[Tile].Place.Offset)
            throw Damaged("its tiles are not in the order they were made");
    return Tiles;
}

// Appends Tiles of From in order, each stretch of them that lies end to end in one copy.
void AppendTiles(TTiffPyramidFile& To, int From, const std::vector<TStoredTile>& Tiles) {
    std::vector<TTiffPyramidFile::TTilePlace> Stretch;
    for (std::size_t Tile = 0; Tile <= Tiles.size(); ++Tile) {
        const bool Goes = Tile < Tiles.size() && !Stretch.empty() &&
                          Stretch.back().Offset + Stretch.back().Count == Tiles[Tile].Place.Offset;
        if (!Goes && !Stretch.empty()) {
            const std::uint64_t Start = Stretch.front().Offset;
            To.AppendStretch(From, Start, Stretch.back().Offset + Stretch.back().Count - Start,
                             Stretch);
            Stretch.clear();
        }
        if (Tile < Tiles.size())
            Stretch.push_back(Tiles[Tile].Place);
    }
}

} // namespace

namespace {

// The gather's own tiles, in the order a run makes them, each handed out once, before the first
// of the parts' tiles that comes after it.
class TOwnTiles {
  public:
    explicit TOwnTiles(std::vector<TStoredTile> Tiles) : FTiles(std::move(Tiles)) {
        std::sort(FTiles.begin(), FTiles.end(),
                  [](const TStoredTile& A, const TStoredTile& B) { return A.Order < B.Order; });
    }
    std::vector<TStoredTile> Before(std::uint64_t Order) {
        const std::size_t First = FNext;
        while (FNext < FTiles.size() && FTiles[FNext].Order < Order)
            ++FNext;
        return {FTiles.begin() + std::ptrdiff_t(First), FTiles.begin() + std::ptrdiff_t(FNext)};
    }

  private:
    std::vector<TStoredTile> FTiles;
    std::size_t FNext = 0;
};

// Appends a part's tiles, in runs between the gather's own that come before them.
void AppendPart(TTiffPyramidFile& File, int PartFile, const std::vector<TStoredTile>& Tiles,
                TOwnTiles& Own, int Held) {
    std::size_t Begin = 0;
    for (std::size_t Tile = 0; Tile <= Tiles.size(); ++Tile) {
        const std::vector<TStoredTile> Before =
            Own.Before(Tile < Tiles.size() ? Tiles[Tile].Order : 0);
        if (Before.empty() && Tile < Tiles.size())
            continue;
        AppendTiles(File, PartFile,
                    {Tiles.begin() + std::ptrdiff_t(Begin), Tiles.begin() + std::ptrdiff_t(Tile)});
        AppendTiles(File, Held, Before);
        Begin = Tile;
    }
}

// The tiles of the rows the bands' edges cut, encoded into Held, a file of the gather's own,
// until their places in the order come.
std::vector<TStoredTile> MakeEdgeTiles(const std::string& Folder, const TGathered& Gathered,
                                       const TTileLayout& Layout, const TTiffStructure& Structure,
                                       unsigned Threads, std::atomic<std::uint64_t>* EncodedCount,
                                       int Held) {
    std::vector<TStoredTile> Tiles;
    std::uint64_t HeldEnd = 0;
    TTiffTileSink Sink(
        Layout, EmptyColorOf(Gathered.Record), Threads, EncodedCount,
        [&](int Directory, std::uint64_t Index, const std::uint8_t* Bytes, std::size_t Count) {
            if (const int Error = WriteAll(Held, Bytes, Count, std::int64_t(HeldEnd)); Error != 0)
                throw EFWriteError(
                    FileErrorMessage("Cannot write file", Folder + "/(unnamed)", Error));
            Tiles.push_back({TTiffOutput::TileOrder(Structure, Directory, Index),
                             {Directory, Index, HeldEnd, std::uint32_t(Count)}});
            HeldEnd += Count;
        });
    StackPartRows(Folder, Gathered, Threads,
                  [&](const TTileBitmap& Tile, int Level, int Column, int Row) {
                      Sink.WriteSegment(Tile, Folder + "/", {Level, Column, Row});
                  });
    Sink.Flush();
    return Tiles;
}

} // namespace

void TTiffOutput::Gather(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                         std::atomic<std::uint64_t>* EncodedCount) {
    const TFileHandle Held = UnnamedFile(Folder);
    TOwnTiles Own(
        MakeEdgeTiles(Folder, Gathered, FLayout, FStructure, Threads, EncodedCount, Held.Get()));
    TTiffPyramidFile File(Folder + "/" + WorkingName(0, 0), FStructure, true);
    const std::vector<TGridBand> Bands = GridBandsOf(FRecord);
    for (const int Part : CuttingParts(FRecord)) {
        const std::string Name = WorkingName(Part, Gathered.Parts);
        const TFileHandle PartFile(::open((Folder + "/" + Name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!PartFile.IsOpen())
            throw EGatherRefused({PartName(Part, Gathered.Parts) + ": its tiles for the gather (" +
                                  Name + ") cannot be read: " + SystemErrorText(errno)});
        AppendPart(File, PartFile.Get(),
                   PartTiles(PartFile.Get(), Name, FStructure, Bands[std::size_t(Part)],
                             PartName(Part, Gathered.Parts)),
                   Own, Held.Get());
    }
    AppendTiles(File, Held.Get(), Own.Before(~std::uint64_t(0)));
    File.Commit(Folder + "/" + FLayout.EntryFile());
    WriteViewerPageOf(FRecord, Folder);
}

} // namespace zentrova
