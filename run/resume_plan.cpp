#include "resume_plan.h"

#include "checked_file.h"
#include "division_pass.h"
#include "errors.h"
#include "file_handle.h"
#include "part_rows.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

// A file system commits written data within seconds; files older than this before the newest
// one of their level were committed before the stop.
constexpr std::int64_t RecentNanoseconds = 60'000'000'000;
// Below what any segment takes (TTileFormat::MinimumBytes).
const std::int64_t MinimumSegmentBytes = TTileFormat{}.MinimumBytes();
constexpr TFileMagic CheckpointMagic = {'Z', 'N', 'T', 'R', 'P', 'Y', 'R', '2'};

// ".<name>.XXXXXX", the temporary file of a write that did not finish: the name it stands for,
// else empty.
std::string TemporaryTarget(const std::string& Name) {
    constexpr std::size_t Suffix = 7;
    if (Name.size() < Suffix + 2 || Name[0] != '.' || Name[Name.size() - Suffix] != '.' ||
        !std::all_of(Name.end() - 6, Name.end(), [](char C) { return std::isalnum(C); }))
        return "";
    return Name.substr(1, Name.size() - Suffix - 1);
}

std::int64_t Nanoseconds(const timespec& Time) {
    return std::int64_t(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

struct TSegmentEntry {
    std::int64_t Index = 0; // Row * side + Column
    std::int64_t Size = 0;
    std::int64_t Modified = 0;
    std::string Name;
};

class TDirectory {
  public:
    explicit TDirectory(const std::string& Folder) : FHandle(::opendir(Folder.c_str())) {}
    ~TDirectory() {
        if (FHandle)
            ::closedir(FHandle);
    }
    TDirectory(const TDirectory&) = delete;
    TDirectory& operator=(const TDirectory&) = delete;
    DIR* Get() const { return FHandle; }

  private:
    DIR* FHandle;
};

// What a run of Record writes into its folder, by name. The parts of one image share a
// folder: a part's own files are those of its band and its own hidden files; the other parts'
// are run files it leaves alone.
class TRunFiles {
  public:
    explicit TRunFiles(const TRunRecord& Record)
        : FRecord(Record), FSizePower(Record.SizePower()), FBand(GridBandOf(Record)) {}

    int SizePower() const { return FSizePower; }
    std::string RecordName() const { return FRecord.FileName(); }
    const TGridBand& Band() const { return FBand; }
    bool HasLevel(int Level) const {
        return Level == FSizePower || (FRecord.Pyramid && Level >= 0 && Level < FSizePower);
    }
    // Whether this run writes level Level: the top one, and with a pyramid those with tiles
    // wholly within its band.
    bool OwnsLevel(int Level) const {
        return Level == FSizePower || (FRecord.Pyramid && EndRowAt(Level) > FirstRowAt(Level));
    }
    // The first row at Level wholly within the band, and the end of those rows.
    int FirstRowAt(int Level) const {
        const int Shift = FSizePower - Level;
        return int((std::int64_t(FBand.FirstRow) + (1 << Shift) - 1) >> Shift);
    }
    int EndRowAt(int Level) const {
        return std::max(FirstRowAt(Level), FBand.EndRow >> (FSizePower - Level));
    }
    // The rows at Level that the band has written whole before top-level row Row.
    int RowsBefore(int Level, int Row) const {
        return std::max(0, (Row >> (FSizePower - Level)) - FirstRowAt(Level));
    }
    bool OwnsCell(int Level, int Row) const {
        return OwnsLevel(Level) && Row >= FirstRowAt(Level) && Row < EndRowAt(Level);
    }
    // The cell a segment name stands for, when a run of the record's image writes it.
    bool IsSegment(const std::string& Name, int& Level, int& Column, int& Row) const {
        std::string Folder;
        return ParseSegmentFileName("./" + Name, Folder, Level, Column, Row) && HasLevel(Level) &&
               Column < (1 << Level) && Row < (1 << Level);
    }
    bool IsOwnFile(const std::string& Name) const {
        int Level, Column, Row;
        if (IsSegment(Name, Level, Column, Row))
            return OwnsCell(Level, Row);
        return Name == FRecord.FileName() || Name == PyramidCheckpointNameOf(FRecord) ||
               (FRecord.Parts > 0 && Name == PartRowsName(FRecord.Part, FRecord.Parts)) ||
               (FRecord.Parts == 0 && FRecord.Viewer && Name == "index.html");
    }
    bool IsRunFile(const std::string& Name) const {
        int Level, Column, Row;
        return IsSegment(Name, Level, Column, Row) || Name == FRecord.FileName() ||
               Name == PyramidCheckpointNameOf(FRecord) ||
               (FRecord.Viewer && Name == "index.html") || (FRecord.Parts > 0 && IsPartFile(Name));
    }
    // The run's file that the temporary file Name stands for, or empty.
    std::string TemporaryFileTarget(const std::string& Name) const {
        const std::string Target = TemporaryTarget(Name);
        return IsRunFile(Target) ? Target : "";
    }
    bool IsViewerFolder(const std::string& Name) const {
        return FRecord.Viewer && Name == "openseadragon";
    }

  private:
    // The hidden files of any part of an image: records, checkpoints and rows for the gather.
    static bool IsPartFile(const std::string& Name) {
        return Name.starts_with(std::string(RunRecordName) + "-part-") ||
               Name.starts_with(std::string(PyramidCheckpointName) + "-part-") ||
               Name.starts_with(".zentrova-gather-part-");
    }

    const TRunRecord& FRecord;
    int FSizePower;
    TGridBand FBand;
};

struct TListing {
    std::vector<std::vector<TSegmentEntry>> Levels; // this run's segments, by level
    std::vector<std::string> TemporaryFiles;
};

[[noreturn]] void Refuse(const std::string& Why) {
    throw EResumeRefused(Why);
}

TListing ListFolder(const std::string& Folder, const TRunFiles& Files) {
    const TDirectory Directory(Folder);
    if (!Directory.Get())
        Refuse("its folder cannot be read: " + std::string(std::strerror(errno)));
    const int Descriptor = ::dirfd(Directory.Get());
    struct stat Record {};
    if (::fstatat(Descriptor, Files.RecordName().c_str(), &Record, AT_SYMLINK_NOFOLLOW) != 0)
        Refuse("its record cannot be read: " + std::string(std::strerror(errno)));
    const std::int64_t RunStarted = Nanoseconds(Record.st_mtim);

    TListing Listing;
    Listing.Levels.resize(Files.SizePower() + 1);
    while (const dirent* Entry = ::readdir(Directory.Get())) {
        const std::string Name = Entry->d_name;
        if (Name == "." || Name == "..")
            continue;
        struct stat Status {};
        if (::fstatat(Descriptor, Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0)
            Refuse("\"" + Name + "\" cannot be read: " + std::strerror(errno));
        int Level, Column, Row;
        if (S_ISDIR(Status.st_mode) && Files.IsViewerFolder(Name))
            continue;
        if (!S_ISREG(Status.st_mode))
            Refuse("the folder holds \"" + Name + "\", which no run writes");
        if (Files.IsSegment(Name, Level, Column, Row)) {
            // A segment older than the record is another run's, which this run writes again.
            if (Files.OwnsCell(Level, Row) && Nanoseconds(Status.st_mtim) >= RunStarted)
                Listing.Levels[Level].push_back(
                    {(std::int64_t(Row - Files.FirstRowAt(Level)) << Level) + Column,
                     Status.st_size, Nanoseconds(Status.st_mtim), Name});
        } else if (const std::string Target = Files.TemporaryFileTarget(Name); !Target.empty()) {
            // Another part's write may still be under way.
            if (Files.IsOwnFile(Target))
                Listing.TemporaryFiles.push_back(Folder + "/" + Name);
        } else if (!Files.IsRunFile(Name)) {
            Refuse("the folder holds \"" + Name + "\", which no run writes");
        }
    }
    return Listing;
}

// Whether the file holds what a complete JPEG starts and ends with.
bool IsWholeJpeg(const std::string& FileName, std::int64_t Size) {
    return TTileFormat{}.LooksWhole(FileName, Size);
}

// The segments of one level on disk whole from its first cell on. Damaged ones end it; a cell
// missing before one that is there is a gap, which no stopped run leaves.
std::int64_t FinishedPrefix(const std::string& Folder, std::vector<TSegmentEntry>& Entries,
                            int& Damaged) {
    std::sort(Entries.begin(), Entries.end(),
              [](const auto& A, const auto& B) { return A.Index < B.Index; });
    for (std::size_t Position = 0; Position < Entries.size(); ++Position)
        if (Entries[Position].Index != std::int64_t(Position))
            Refuse("the folder holds a gap in grid order: \"" + Entries[Position].Name +
                   "\" is there, but an earlier segment of its level is not");
    std::int64_t Newest = 0;
    for (const auto& Entry : Entries)
        Newest = std::max(Newest, Entry.Modified);
    std::int64_t Prefix = std::int64_t(Entries.size());
    for (const auto& Entry : Entries) {
        const bool Recent = Entry.Modified >= Newest - RecentNanoseconds;
        if (Entry.Size < MinimumSegmentBytes ||
            (Recent && !IsWholeJpeg(Folder + "/" + Entry.Name, Entry.Size))) {
            ++Damaged;
            Prefix = std::min(Prefix, Entry.Index);
        }
    }
    return Prefix;
}

// The files of a layout that crops (dzi, iiif) lie in folders of their own, named by region or
// level, with no grid order to list them by. What a stopped run of one wrote is judged by the
// files it must hold: those of every tile of its band above a row, and the small levels with
// level 0.
class TLayoutFiles {
  public:
    TLayoutFiles(const std::string& Folder, const TRunRecord& Record, const TRunFiles& Files)
        : FFolder(Folder), FLayout(LayoutOf(Record, Folder)), FFiles(Files) {}

    // Whether every file of the band's tiles above top-level row EndRow is there, written by
    // this run (no older than its record, RunStarted), whole where written last; counts the
    // damaged ones.
    bool Holds(int EndRow, std::int64_t RunStarted, int& Damaged) const {
        const int P = FFiles.SizePower();
        std::vector<std::pair<std::string, struct stat>> Written;
        const auto Have = [&](const std::string& File) {
            struct stat Status {};
            const std::string Path = FFolder + "/" + File;
            if (::stat(Path.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode) ||
                Nanoseconds(Status.st_mtim) < RunStarted)
                return false;
            Written.push_back({Path, Status});
            return true;
        };
        for (int Level = 0; Level <= P; ++Level)
            if (FFiles.OwnsLevel(Level))
                for (int Row = FFiles.FirstRowAt(Level); Row < (EndRow >> (P - Level)); ++Row)
                    for (int Column = 0; Column < (1 << Level); ++Column)
                        if (FLayout.KeptExtent(Level, Column, Row).Width > 0)
                            for (const std::string& File : FLayout.FilesOf(Level, Column, Row))
                                if (!Have(File))
                                    return false;
        if (FFiles.OwnsLevel(0) && EndRow == (1 << P))
            for (int Below = 1; Below <= FLayout.SmallLevels(); ++Below)
                for (const std::string& File : FLayout.SmallLevelFiles(Below))
                    if (!Have(File))
                        return false;
        std::int64_t Newest = 0;
        for (const auto& [Path, Status] : Written)
            Newest = std::max(Newest, Nanoseconds(Status.st_mtim));
        for (const auto& [Path, Status] : Written) {
            const TTileFormat Format = FormatOf(Path);
            if (Status.st_size < Format.MinimumBytes() ||
                (Nanoseconds(Status.st_mtim) >= Newest - RecentNanoseconds &&
                 !Format.LooksWhole(Path, Status.st_size)))
                ++Damaged;
        }
        return Damaged == 0;
    }

    // The hidden temporary files of this run's writes that did not finish, anywhere below the
    // folder.
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> Leftovers;
        std::error_code Error;
        for (auto It = std::filesystem::recursive_directory_iterator(FFolder, Error);
             !Error && It != std::filesystem::recursive_directory_iterator(); It.increment(Error)) {
            const std::string Name = It->path().filename().string();
            const std::string Target = TemporaryTarget(Name);
            if (Target.empty() || !It->is_regular_file())
                continue;
            const std::string Relative =
                std::filesystem::path(It->path()).lexically_relative(FFolder).parent_path() /
                Target;
            if (IsOwn(Relative))
                Leftovers.push_back(It->path().string());
        }
        return Leftovers;
    }

  private:
    // The format of one of the layout's files, by its name.
    TTileFormat FormatOf(const std::string& Path) const {
        for (const TTileFormat& Format : FLayout.Formats())
            if (Format.Names(Path))
                return Format;
        return FLayout.Format();
    }

    // Whether File, named relative to the folder, is one this run writes: a layout file of its
    // band, the entry file with level 0, or one of its own files beside them.
    bool IsOwn(const std::string& File) const {
        TGridCell Cell;
        if (FLayout.CellOf(File, Cell))
            return Cell.Level < 0 ? FFiles.OwnsLevel(0) : FFiles.OwnsCell(Cell.Level, Cell.Row);
        if (File == FLayout.EntryFile())
            return FFiles.OwnsLevel(0);
        return FFiles.IsOwnFile(File);
    }

    std::string FFolder;
    TTileLayout FLayout;
    const TRunFiles& FFiles;
};

// A stopped run of a layout that crops goes on from its last checkpoint when every file above
// it is there and whole, else from its band's first row.
TResumePlan PlanLayoutResume(const std::string& Folder, const TRunRecord& Record) {
    const TRunFiles Files(Record);
    const TLayoutFiles Layout(Folder, Record, Files);
    struct stat RecordStatus {};
    if (::stat((Folder + "/" + Files.RecordName()).c_str(), &RecordStatus) != 0)
        Refuse("its record cannot be read: " + std::string(std::strerror(errno)));
    const std::int64_t RunStarted = Nanoseconds(RecordStatus.st_mtim);
    const TGridBand Band = Files.Band();
    const int P = Files.SizePower();
    TResumePlan Plan;
    Plan.FirstRow = Band.FirstRow;
    Plan.LeftoverTemporaryFiles = Layout.TemporaryFiles();
    int Damaged = 0;
    if (Layout.Holds(Band.EndRow, RunStarted, Damaged) &&
        (Record.Parts == 0 || HasPartRowsOf(Folder, Record))) {
        Plan.FirstRow = Band.EndRow;
        Plan.PyramidStart = TPyramidStart{Folder, P, Band.EndRow, {}};
        return Plan;
    }
    std::optional<TPyramidStart> Start = ReadPyramidCheckpoint(Folder, Record);
    Damaged = 0;
    if (!Start || Start->TopLevel != P || Start->Row <= Band.FirstRow ||
        Start->Row >= Band.EndRow || !Layout.Holds(Start->Row, RunStarted, Damaged)) {
        Plan.DamagedSegments = Damaged;
        return Plan;
    }
    Start->Folder = Folder;
    Plan.FirstRow = Start->Row;
    Plan.PyramidStart = std::move(Start);
    return Plan;
}

} // namespace

TResumePlan PlanResume(const std::string& Folder, const TRunRecord& Record) {
    // Only the pass's own segment names have a grid order that a listing shows.
    if (Record.Pyramid && !LayoutOf(Record, "").NamesAsSegments())
        return PlanLayoutResume(Folder, Record);
    const TRunFiles Files(Record);
    TListing Listing = ListFolder(Folder, Files);
    TResumePlan Plan;
    Plan.LeftoverTemporaryFiles = std::move(Listing.TemporaryFiles);
    const int P = Files.SizePower();
    const int N = 1 << P;
    const TGridBand Band = Files.Band();
    Plan.FirstRow = Band.FirstRow;
    std::vector<std::int64_t> Finished(P + 1, 0);
    bool All = true;
    for (int Level = 0; Level <= P; ++Level)
        if (Files.OwnsLevel(Level)) {
            Finished[Level] = FinishedPrefix(Folder, Listing.Levels[Level], Plan.DamagedSegments);
            const int Rows = Files.EndRowAt(Level) - Files.FirstRowAt(Level);
            All = All && Finished[Level] == std::int64_t(Rows) << Level;
        }
    if (!Record.Pyramid) {
        Plan.FirstRow = Band.FirstRow + int(Finished[P] / N);
        return Plan;
    }
    // A part's rows for the gather come out of its band's last row, so a part without them
    // does that row again, from its checkpoint.
    if (All && (Record.Parts == 0 || HasPartRowsOf(Folder, Record))) {
        Plan.FirstRow = Band.EndRow;
        Plan.PyramidStart = TPyramidStart{Folder, P, Band.EndRow, {}};
        return Plan;
    }
    // The checkpoint's state stands for every segment of every level above its row.
    std::optional<TPyramidStart> Start = ReadPyramidCheckpoint(Folder, Record);
    if (!Start || Start->TopLevel != P || Start->Row <= Band.FirstRow || Start->Row >= Band.EndRow)
        return Plan;
    for (int Level = 0; Level <= P; ++Level)
        if (Files.OwnsLevel(Level) &&
            Finished[Level] < std::int64_t(Files.RowsBefore(Level, Start->Row)) << Level)
            return Plan;
    Start->Folder = Folder;
    Plan.FirstRow = Start->Row;
    Plan.PyramidStart = std::move(Start);
    return Plan;
}

int PyramidCheckpointRows(int SizePower) {
    return SizePower > 5 ? 1 << (SizePower - 5) : 1;
}

std::string PyramidCheckpointNameOf(const TRunRecord& Record) {
    if (Record.Parts == 0)
        return PyramidCheckpointName;
    return std::string(PyramidCheckpointName) + "-part-" + std::to_string(Record.Part) + "-of-" +
           std::to_string(Record.Parts);
}

std::unique_ptr<TCheckedFileWriter> PreparePyramidCheckpoint(const std::string& Folder,
                                                             const TRunRecord& Record, int Row,
                                                             const TPyramidState& State) {
    auto File = std::make_unique<TCheckedFileWriter>(Folder + "/" + PyramidCheckpointNameOf(Record),
                                                     CheckpointMagic);
    File->Number(std::uint64_t(Record.SizePower()));
    File->Number(std::uint64_t(Row));
    for (const auto Piece : State)
        File->Bytes(Piece.data(), Piece.size());
    return File;
}

void WritePyramidCheckpoint(const std::string& Folder, const TRunRecord& Record, int Row,
                            const TPyramidState& State) {
    PreparePyramidCheckpoint(Folder, Record, Row, State)->Commit();
}

// A checkpoint that is not whole is taken as none: the run starts over.
std::optional<TPyramidStart> ReadPyramidCheckpoint(const std::string& Folder,
                                                   const TRunRecord& Record) {
    try {
        const auto Body =
            ReadCheckedFile(Folder + "/" + PyramidCheckpointNameOf(Record), CheckpointMagic);
        if (!Body)
            return std::nullopt;
        TBodyReader Reader(*Body);
        TPyramidStart Start;
        Start.TopLevel = int(std::min<std::uint64_t>(Reader.Number(), 31));
        Start.Row = int(std::min<std::uint64_t>(Reader.Number(), 1u << 30));
        const std::size_t StateSize = Reader.Left();
        const std::uint8_t* State = Reader.Take(StateSize);
        Start.State.assign(State, State + StateSize);
        return Start;
    } catch (const EDamagedRunFile&) {
        return std::nullopt;
    }
}

void RemovePyramidCheckpoint(const std::string& Folder, const TRunRecord& Record) {
    RemoveRunFile(Folder + "/" + PyramidCheckpointNameOf(Record));
}

std::vector<std::string> LeftoverTemporaries(const std::string& Folder,
                                             const std::vector<std::string>& Names) {
    std::vector<std::string> Leftovers;
    const TDirectory Listing(Folder);
    if (!Listing.Get())
        return Leftovers;
    while (const dirent* Entry = ::readdir(Listing.Get())) {
        const std::string_view Name = Entry->d_name;
        if (Name.starts_with("..") &&
            std::find(Names.begin(), Names.end(), TemporaryTarget(Entry->d_name)) != Names.end())
            Leftovers.push_back(Folder + "/" + Entry->d_name);
    }
    return Leftovers;
}

void RemovePartTemporaries(const std::string& Folder, const TRunRecord& Record) {
    for (const std::string& Leftover : LeftoverTemporaries(
             Folder, {PyramidCheckpointNameOf(Record), PartRowsName(Record.Part, Record.Parts)}))
        RemoveRunFile(Leftover);
}

void RemoveRunFiles(const std::string& Folder, const TRunRecord& Record) {
    RemovePyramidCheckpoint(Folder, Record);
    RemoveRunFile(Folder + "/" + Record.FileName());
}

} // namespace zentrova
