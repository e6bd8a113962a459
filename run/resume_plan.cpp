#include "resume_plan.h"

#include "division_pass.h"
#include "errors.h"
#include "file_handle.h"
#include "segment_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

// A file system commits written data within seconds; files older than this before the newest
// one of their level were committed before the stop.
constexpr std::int64_t RecentNanoseconds = 60'000'000'000;
// Below what any segment takes: the JPEG's headers and tables alone are longer.
constexpr std::int64_t MinimumSegmentBytes = 300;
constexpr char CheckpointMagic[8] = {'Z', 'N', 'T', 'R', 'P', 'Y', 'R', '1'};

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

// What a run of Record writes into its folder, by name.
class TRunFiles {
  public:
    explicit TRunFiles(const TRunRecord& Record)
        : FRecord(Record), FSizePower(Record.SizePower()) {}

    int SizePower() const { return FSizePower; }
    bool HasLevel(int Level) const {
        return Level == FSizePower || (FRecord.Pyramid && Level >= 0 && Level < FSizePower);
    }
    // The cell a segment name stands for, when a run of the record writes it.
    bool IsSegment(const std::string& Name, int& Level, int& Column, int& Row) const {
        std::string Folder;
        return ParseSegmentFileName("./" + Name, Folder, Level, Column, Row) && HasLevel(Level) &&
               Column < (1 << Level) && Row < (1 << Level);
    }
    bool IsRunFile(const std::string& Name) const {
        int Level, Column, Row;
        return IsSegment(Name, Level, Column, Row) || Name == RunRecordName ||
               Name == PyramidCheckpointName || (FRecord.Viewer && Name == "index.html");
    }
    // ".<name>.XXXXXX", the temporary file of a write that did not finish.
    bool IsTemporaryFile(const std::string& Name) const {
        constexpr std::size_t Suffix = 7;
        if (Name.size() < Suffix + 2 || Name[0] != '.' || Name[Name.size() - Suffix] != '.')
            return false;
        if (!std::all_of(Name.end() - 6, Name.end(), [](char C) { return std::isalnum(C); }))
            return false;
        return IsRunFile(Name.substr(1, Name.size() - Suffix - 1));
    }
    bool IsViewerFolder(const std::string& Name) const {
        return FRecord.Viewer && Name == "openseadragon";
    }

  private:
    const TRunRecord& FRecord;
    int FSizePower;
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
    if (::fstatat(Descriptor, RunRecordName, &Record, AT_SYMLINK_NOFOLLOW) != 0)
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
            if (Nanoseconds(Status.st_mtim) >= RunStarted)
                Listing.Levels[Level].push_back({(std::int64_t(Row) << Level) + Column,
                                                 Status.st_size, Nanoseconds(Status.st_mtim),
                                                 Name});
        } else if (Files.IsTemporaryFile(Name)) {
            Listing.TemporaryFiles.push_back(Folder + "/" + Name);
        } else if (!Files.IsRunFile(Name)) {
            Refuse("the folder holds \"" + Name + "\", which no run writes");
        }
    }
    return Listing;
}

// Whether the file holds what a complete JPEG starts and ends with.
bool IsWholeJpeg(const std::string& FileName, std::int64_t Size) {
    const TFileHandle File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t Start[2] = {}, End[2] = {};
    return File.IsOpen() && ::pread(File.Get(), Start, 2, 0) == 2 &&
           ::pread(File.Get(), End, 2, Size - 2) == 2 && Start[0] == 0xFF && Start[1] == 0xD8 &&
           End[0] == 0xFF && End[1] == 0xD9;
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

std::uint64_t Checksum(const std::vector<std::uint8_t>& Bytes) {
    std::uint64_t Hash = 1469598103934665603ull; // FNV-1a
    for (const std::uint8_t Byte : Bytes)
        Hash = (Hash ^ Byte) * 1099511628211ull;
    return Hash;
}

void PutNumber(std::vector<std::uint8_t>& Bytes, std::uint64_t Value) {
    for (int Shift = 0; Shift < 64; Shift += 8)
        Bytes.push_back(std::uint8_t(Value >> Shift));
}

std::uint64_t TakeNumber(const std::uint8_t* Bytes) {
    std::uint64_t Value = 0;
    for (int Shift = 0; Shift < 64; Shift += 8)
        Value |= std::uint64_t(Bytes[Shift / 8]) << Shift;
    return Value;
}

void RemoveIfThere(const std::string& FileName) {
    if (::unlink(FileName.c_str()) != 0 && errno != ENOENT)
        throw EInOutError(FileErrorMessage("Cannot delete file", FileName, errno));
}

} // namespace

TResumePlan PlanResume(const std::string& Folder, const TRunRecord& Record) {
    const TRunFiles Files(Record);
    TListing Listing = ListFolder(Folder, Files);
    TResumePlan Plan;
    Plan.LeftoverTemporaryFiles = std::move(Listing.TemporaryFiles);
    const int P = Files.SizePower();
    const int N = 1 << P;
    std::vector<std::int64_t> Finished(P + 1, 0);
    bool All = true;
    for (int Level = 0; Level <= P; ++Level)
        if (Files.HasLevel(Level)) {
            Finished[Level] = FinishedPrefix(Folder, Listing.Levels[Level], Plan.DamagedSegments);
            All = All && Finished[Level] == std::int64_t(1) << (2 * Level);
        }
    if (!Record.Pyramid) {
        Plan.FirstRow = int(Finished[P] / N);
        return Plan;
    }
    if (All) {
        Plan.FirstRow = N;
        Plan.PyramidStart = TPyramidStart{Folder, P, N, {}};
        return Plan;
    }
    // The checkpoint's state stands for every segment of every level above its row.
    std::optional<TPyramidStart> Start = ReadPyramidCheckpoint(Folder);
    if (!Start || Start->TopLevel != P || Start->Row < 1 || Start->Row >= N)
        return Plan;
    for (int Level = 0; Level <= P; ++Level)
        if (Finished[Level] < (std::int64_t(Start->Row) >> (P - Level)) << Level)
            return Plan;
    Start->Folder = Folder;
    Plan.FirstRow = Start->Row;
    Plan.PyramidStart = std::move(Start);
    return Plan;
}

int PyramidCheckpointRows(int SizePower) {
    return SizePower > 5 ? 1 << (SizePower - 5) : 1;
}

void WritePyramidCheckpoint(const std::string& Folder, int TopLevel, int Row,
                            const std::vector<std::uint8_t>& State) {
    std::vector<std::uint8_t> Bytes(std::begin(CheckpointMagic), std::end(CheckpointMagic));
    PutNumber(Bytes, std::uint64_t(TopLevel));
    PutNumber(Bytes, std::uint64_t(Row));
    PutNumber(Bytes, State.size());
    PutNumber(Bytes, Checksum(State));
    Bytes.insert(Bytes.end(), State.begin(), State.end());
    WriteSegmentFile(Folder + "/" + PyramidCheckpointName, Bytes.data(), Bytes.size());
}

std::optional<TPyramidStart> ReadPyramidCheckpoint(const std::string& Folder) {
    const TFileHandle File(
        ::open((Folder + "/" + PyramidCheckpointName).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat Status {};
    constexpr std::size_t HeaderSize = sizeof CheckpointMagic + 4 * 8;
    if (!File.IsOpen() || ::fstat(File.Get(), &Status) != 0 ||
        std::size_t(Status.st_size) < HeaderSize)
        return std::nullopt;
    std::vector<std::uint8_t> Bytes(Status.st_size);
    if (::pread(File.Get(), Bytes.data(), Bytes.size(), 0) != ssize_t(Bytes.size()) ||
        !std::equal(std::begin(CheckpointMagic), std::end(CheckpointMagic), Bytes.begin()))
        return std::nullopt;
    const std::uint8_t* Numbers = Bytes.data() + sizeof CheckpointMagic;
    TPyramidStart Start;
    Start.TopLevel = int(std::min<std::uint64_t>(TakeNumber(Numbers), 31));
    Start.Row = int(std::min<std::uint64_t>(TakeNumber(Numbers + 8), 1u << 30));
    if (TakeNumber(Numbers + 16) != Bytes.size() - HeaderSize)
        return std::nullopt;
    Start.State.assign(Bytes.begin() + HeaderSize, Bytes.end());
    if (Checksum(Start.State) != TakeNumber(Numbers + 24))
        return std::nullopt;
    return Start;
}

void RemovePyramidCheckpoint(const std::string& Folder) {
    RemoveIfThere(Folder + "/" + PyramidCheckpointName);
}

void RemoveRunFiles(const std::string& Folder) {
    RemovePyramidCheckpoint(Folder);
    RemoveIfThere(Folder + "/" + RunRecordName);
}

} // namespace zentrova
