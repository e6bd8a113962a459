#include "gather.h"

#include "division_pass.h"
#include "errors.h"
#include "part_rows.h"
#include "pyramid_builder.h"
#include "resume_plan.h"
#include "segment_writers.h"
#include "viewer_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace zentrova {

namespace {

std::string PartName(int Part, int Parts) {
    return "part " + std::to_string(Part) + " of " + std::to_string(Parts);
}

// The part counts N of the part records and rows in Folder, each with the parts found.
std::map<int, std::set<int>> PartsInFolder(const std::string& Folder) {
    std::map<int, std::set<int>> Found;
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder, Error)) {
        const std::string Name = Entry.path().filename().string();
        int Part = 0, Parts = 0;
        for (const std::string& Prefix :
             {std::string(RunRecordName) + "-part-", std::string(".zentrova-gather-part-")}) {
            char Tail = 0;
            if (Name.starts_with(Prefix) &&
                std::sscanf(Name.c_str() + Prefix.size(), "%d-of-%d%c", &Part, &Parts, &Tail) ==
                    2 &&
                Name == Prefix + std::to_string(Part) + "-of-" + std::to_string(Parts) &&
                Parts >= 1 && (Parts & (Parts - 1)) == 0 && Part >= 0 && Part < Parts)
                Found[Parts].insert(Part);
        }
    }
    if (Error)
        throw EGatherRefused({"its folder cannot be read: " + Error.message()});
    return Found;
}

TRunRecord AsPart(TRunRecord Record, int Part, int Parts) {
    Record.Part = Part;
    Record.Parts = Parts;
    return Record;
}

// The first part's record that can be read, as part 0.
TRunRecord FirstRecord(const std::string& Folder, int Parts, const std::set<int>& Found) {
    for (const int Part : Found) {
        try {
            if (const auto Record = TRunRecord::Read(Folder, PartRecordName(Part, Parts)))
                return AsPart(*Record, 0, Parts);
            if (const auto Rows = ReadPartRows(Folder, Part, Parts))
                return AsPart(Rows->Record, 0, Parts);
        } catch (const std::exception&) {
        }
    }
    throw EGatherRefused({"no part's record can be read"});
}

int RowBytes(const TPartRows& Rows) {
    return 3 * Rows.TileSize;
}

} // namespace

EGatherRefused::EGatherRefused(std::vector<std::string> Reasons)
    : std::runtime_error(Reasons.empty() ? "" : Reasons.front()), FReasons(std::move(Reasons)) {}

TGathered CheckParts(const std::string& Folder,
                     const std::function<TRunRecord(const TRunRecord& Recorded)>& Wanted,
                     const std::string& Version) {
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
    const int Side = 1 << Gathered.Record.SizePower();
    std::vector<std::string> Reasons;
    for (int Part = 0; Part < std::min(Parts, Side); ++Part) {
        const std::string Name = PartName(Part, Parts);
        try {
            const auto Rows = ReadPartRows(Folder, Part, Parts);
            if (!Rows) {
                Reasons.push_back(
                    Name + " has not finished" +
                    (std::filesystem::exists(Folder + "/" + PartRecordName(Part, Parts))
                         ? ""
                         : " (it has not started)"));
                continue;
            }
            const std::string Difference =
                Rows->Record.DifferenceFrom(AsPart(Gathered.Record, Part, Parts));
            if (!Difference.empty())
                Reasons.push_back(Name + " does not match: " + Difference);
        } catch (const EDamagedRunFile& Damage) {
            Reasons.push_back(Name + ": its rows for the gather (" + PartRowsName(Part, Parts) +
                              ") are damaged: " + Damage.what());
        }
    }
    if (!Reasons.empty())
        throw EGatherRefused(Reasons);
    // The source must still be the one the parts cut.
    TRunRecord Now;
    try {
        const TRunRecord& R = Gathered.Record;
        Now = AsPart(TRunRecord::Of(R.Source, {R.SegmentSize, 0, 0, R.Pyramid, R.Viewer}, Version,
                                    TSourceLock::Shared),
                     0, Parts);
        Now.EmptyColor = R.EmptyColor;
        Now.BorderColor = R.BorderColor;
        const TSourceBitmap Source(R.Source, TSourceLock::Shared);
        Gathered.MissingBytes = Source.MissingBytesOfTopRows(Source.ImageHeight());
    } catch (const std::exception& Error) {
        throw EGatherRefused({std::string("the source cannot be read: ") + Error.what()});
    }
    if (const std::string Difference = Gathered.Record.DifferenceFrom(Now); !Difference.empty())
        throw EGatherRefused({Difference});
    return Gathered;
}

void BuildRemainingLevels(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                          std::atomic<std::uint64_t>* EncodedCount) {
    const TRunRecord& Record = Gathered.Record;
    if (!Record.Pyramid)
        return;
    const int P = Record.SizePower();
    const int Lowest = GridBandOf(Record).LowestLevel;
    const int TileSize = Record.SegmentSize;
    if (Lowest > 0) {
        const std::unique_ptr<ISegmentSink> Writer = CreateSegmentWriter(Threads, EncodedCount);
        TPyramidBuilder Builder(TileSize, Lowest, 0, 1 << Lowest,
                                [&](const TTileBitmap& Tile, int Level, int Column, int Row) {
                                    if (Level < Lowest)
                                        Writer->WriteSegment(
                                            Tile, SegmentFileName(Folder, Level, Column, Row),
                                            {Level, Column, Row});
                                });
        TTileBitmap Tile(TileSize);
        for (int Row = 0; Row < (1 << Lowest); ++Row) {
            // Checked whole by CheckParts; read again one at a time to hold one part's rows.
            const auto Rows = ReadPartRows(Folder, Row, Gathered.Parts);
            const std::size_t TileBytes = std::size_t(TileSize) * 3 * TileSize;
            if (!Rows || Rows->Level != Lowest || Rows->Row != Row || Rows->TileSize != TileSize ||
                Rows->Pixels.size() != TileBytes << Lowest)
                throw EDamagedRunFile(PartName(Row, Gathered.Parts) +
                                      ": its rows for the gather are not those of its band");
            for (int Column = 0; Column < (1 << Lowest); ++Column) {
                const std::uint8_t* Pixels = Rows->Pixels.data() + Column * TileBytes;
                for (int Y = 0; Y < TileSize; ++Y)
                    std::memcpy(Tile.ScanLine(Y), Pixels + Y * RowBytes(*Rows), RowBytes(*Rows));
                Builder.Add(Tile, Column, Row);
            }
        }
        Writer->Flush();
    }
    if (Record.Viewer) {
        const int Height = Record.StoredHeight < 0 ? -Record.StoredHeight : Record.StoredHeight;
        WriteViewerPage(Folder, {std::filesystem::path(Record.Source).filename().string(),
                                 std::max(Record.Width, 0), Height, P, TileSize});
    }
}

void RemovePartFiles(const std::string& Folder, int Parts) {
    // The rows go last: a gather stopped before then finds them and can be run again.
    for (int Part = 0; Part < Parts; ++Part) {
        const TRunRecord Record = AsPart({}, Part, Parts);
        RemovePyramidCheckpoint(Folder, Record);
        RemoveRunFile(Folder + "/" + Record.FileName());
    }
    for (int Part = 0; Part < Parts; ++Part)
        RemovePartRows(Folder, Part, Parts);
}

} // namespace zentrova
