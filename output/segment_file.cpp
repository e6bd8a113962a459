#include "segment_file.h"

#include "errors.h"
#include "file_handle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zentrova {
namespace {

// Keeps the temporary name within NAME_MAX whatever the segment's name.
constexpr std::size_t MaxBaseInTempName = 200;

// The process's umask as the kernel reports it (Linux 4.7 and later): umask() can only read
// it by setting it, which would give a file another thread creates meanwhile the wrong mode.
// Without the report the usual 022 is assumed. Read once; the program never changes it.
mode_t ProcessUmask() {
    static const mode_t Mask = [] {
        std::ifstream Status("/proc/self/status");
        for (std::string Line; std::getline(Status, Line);)
            if (Line.starts_with("Umask:"))
                return static_cast<mode_t>(std::stoul(Line.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return Mask;
}

[[noreturn]] void RaiseCreateError(const std::string& FileName, int Error) {
    throw EFCreateError(FileErrorMessage("Cannot create file", FileName, Error));
}

[[noreturn]] void RaiseWriteError(const std::string& FileName, int Error) {
    throw EFWriteError(FileErrorMessage("Cannot write file", FileName, Error));
}

// Folder and name of a path; the folder of a bare name is ".".
std::pair<std::string, std::string> SplitPath(const std::string& FileName) {
    const std::size_t Slash = FileName.rfind('/');
    if (Slash == std::string::npos)
        return {".", FileName};
    return {Slash == 0 ? "/" : FileName.substr(0, Slash), FileName.substr(Slash + 1)};
}

} // namespace

// A hidden temporary for FileName in its folder, with the mode of a new file, that is
// unlinked on destruction unless committed by renaming it. Fails with EFCreateError.
class TTempFile {
  public:
    TTempFile(const std::string& FileName, const std::string& Folder, const std::string& Base)
        : FPath(Folder + "/." + Base.substr(0, MaxBaseInTempName) + ".XXXXXX") {
        FHandle = TFileHandle(::mkostemp(FPath.data(), O_CLOEXEC));
        if (!FHandle.IsOpen())
            RaiseCreateError(FileName, errno);
        if (::fchmod(FHandle.Get(), 0666 & ~ProcessUmask()) != 0) {
            const int Error = errno;
            ::unlink(FPath.c_str());
            RaiseCreateError(FileName, Error);
        }
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    ~TTempFile() {
        FHandle.Close();
        if (!FCommitted)
            ::unlink(FPath.c_str());
    }

    int Descriptor() const { return FHandle.Get(); }
    // Returns close's errno, 0 on success.
    int Close() { return FHandle.Close(); }
    // Returns rename's errno, 0 on success; the file then belongs to Target.
    int CommitAs(const std::string& Target) {
        if (::rename(FPath.c_str(), Target.c_str()) != 0)
            return errno;
        FCommitted = true;
        return 0;
    }

  private:
    std::string FPath;
    TFileHandle FHandle;
    bool FCommitted = false;
};

namespace {

// Where a segment goes: FileName as given (for messages and the named temporary), and the folder
// and name to hand the system, relative to Folder (a descriptor, or AT_FDCWD).
struct TTarget {
    const std::string& FileName;
    int Folder;
    const std::string& FolderName; // relative to Folder
    const std::string& Name;       // relative to Folder
};

// A new file with no name in Target's folder (O_TMPFILE), readable as well; a closed handle
// where the file system does not make them.
TFileHandle OpenUnnamed(const TTarget& Target) {
    return TFileHandle(
        ::openat(Target.Folder, Target.FolderName.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
}

TFileHandle MakeUnnamed(const TTarget& Target, const std::uint8_t* Bytes, std::size_t Count) {
    TFileHandle File = OpenUnnamed(Target);
    if (!File.IsOpen())
        return File;
    if (const int Error = WriteAll(File.Get(), Bytes, Count); Error != 0)
        RaiseWriteError(Target.FileName, Error);
    return File;
}

// Naming the descriptor itself spares the kernel a walk through /proc, a tenth of what making
// a segment costs; older kernels allow it only with a privilege (CAP_DAC_READ_SEARCH) and say
// ENOENT to everyone else, whose later files all go through /proc.
std::atomic<bool> DescriptorsNamed{true};

// Gives an unnamed file its name. False when the name is taken meanwhile, or /proc is missing.
bool NameUnnamed(const TTarget& Target, int Descriptor) {
    if (DescriptorsNamed.load(std::memory_order_relaxed)) {
        if (::linkat(Descriptor, "", Target.Folder, Target.Name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        DescriptorsNamed.store(false, std::memory_order_relaxed);
    }
    const std::string Unnamed = "/proc/self/fd/" + std::to_string(Descriptor);
    return ::linkat(AT_FDCWD, Unnamed.c_str(), Target.Folder, Target.Name.c_str(),
                    AT_SYMLINK_FOLLOW) == 0;
}

// Closes a file just named; should the close fail, the name goes again.
void CloseNamed(const TTarget& Target, TFileHandle& File) {
    if (const int Error = File.Close(); Error != 0) {
        ::unlinkat(Target.Folder, Target.Name.c_str(), 0);
        RaiseWriteError(Target.FileName, Error);
    }
}

// Names an unnamed file, then closes it. False when the name is taken meanwhile, or /proc is
// missing: the caller then goes the usual way.
bool Link(const TTarget& Target, TFileHandle File) {
    if (!NameUnnamed(Target, File.Get()))
        return false;
    CloseNamed(Target, File);
    return true;
}

// Creates FileName from an unnamed file (O_TMPFILE) that is written whole and then linked under
// the name. Cheaper than a named temporary and a rename: one system call fewer and no directory
// search for the temporary's name. False, with nothing created, when the file system or /proc
// does not offer this or the name is taken meanwhile: the caller then goes the usual way. A
// failed write raises the write failure.
bool CreateUnnamedThenLink(const TTarget& Target, const std::uint8_t* Bytes, std::size_t Count) {
    TFileHandle File = MakeUnnamed(Target, Bytes, Count);
    return File.IsOpen() && Link(Target, std::move(File));
}

bool NameIsFree(const TTarget& Target) {
    struct stat Existing {};
    return ::fstatat(Target.Folder, Target.Name.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

// The usual way: a named temporary in the folder, renamed over FileName once complete.
void WriteThroughTemporary(const std::string& FileName, const std::string& Folder,
                           const std::string& Base, const std::uint8_t* Bytes, std::size_t Count) {
    TTempFile Temp(FileName, Folder, Base);
    int Error = 0;
    if ((Error = WriteAll(Temp.Descriptor(), Bytes, Count)) != 0)
        RaiseWriteError(FileName, Error);
    if ((Error = Temp.Close()) != 0)
        RaiseWriteError(FileName, Error);
    if ((Error = Temp.CommitAs(FileName)) != 0)
        RaiseCreateError(FileName, Error);
}

void WriteSegmentFileAt(const TTarget& Target, const std::string& Folder, const std::string& Base,
                        const std::uint8_t* Bytes, std::size_t Count) {
    if (NameIsFree(Target) && CreateUnnamedThenLink(Target, Bytes, Count))
        return;
    WriteThroughTemporary(Target.FileName, Folder, Base, Bytes, Count);
}

// The bytes of From, from its start, to the end of To; returns 0 or the errno of the failure.
int CopyWhole(int From, int To) {
    loff_t At = 0;
    for (;;) {
        const ssize_t Copied = ::copy_file_range(From, &At, To, nullptr, std::size_t(1) << 30, 0);
        if (Copied < 0 && errno == EINTR)
            continue;
        if (Copied < 0)
            return errno;
        if (Copied == 0)
            return 0;
    }
}

} // namespace

TPendingFile::TPendingFile(std::string FileName) : FFileName(std::move(FileName)) {
    const auto [Folder, Base] = SplitPath(FFileName);
    if (const TTarget Target{FFileName, AT_FDCWD, Folder, FFileName}; NameIsFree(Target))
        FUnnamed = OpenUnnamed(Target);
    if (!FUnnamed.IsOpen())
        FTemp = std::make_unique<TTempFile>(FFileName, Folder, Base);
}

TPendingFile::~TPendingFile() = default;

int TPendingFile::Descriptor() const {
    return FUnnamed.IsOpen() ? FUnnamed.Get() : FTemp->Descriptor();
}

void TPendingFile::Append(const std::uint8_t* Bytes, std::size_t Count) {
    if (const int Error = WriteAll(Descriptor(), Bytes, Count); Error != 0)
        RaiseWriteError(FFileName, Error);
}

void TPendingFile::WriteAt(std::uint64_t Offset, const std::uint8_t* Bytes, std::size_t Count) {
    if (const int Error = WriteAll(Descriptor(), Bytes, Count, std::int64_t(Offset)); Error != 0)
        RaiseWriteError(FFileName, Error);
}

void TPendingFile::Commit() {
    const auto [Folder, Base] = SplitPath(FFileName);
    if (FUnnamed.IsOpen()) {
        const TTarget Target{FFileName, AT_FDCWD, Folder, FFileName};
        if (NameUnnamed(Target, FUnnamed.Get()))
            return CloseNamed(Target, FUnnamed);
        // The name was taken meanwhile (or /proc is missing): the bytes go the usual way.
        FTemp = std::make_unique<TTempFile>(FFileName, Folder, Base);
        if (const int Error = CopyWhole(FUnnamed.Get(), FTemp->Descriptor()); Error != 0)
            RaiseWriteError(FFileName, Error);
        FUnnamed.Close();
    }
    if (const int Error = FTemp->Close(); Error != 0)
        RaiseWriteError(FFileName, Error);
    if (const int Error = FTemp->CommitAs(FFileName); Error != 0)
        RaiseCreateError(FFileName, Error);
}

void WriteSegmentFile(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
    const auto [Folder, Base] = SplitPath(FileName);
    WriteSegmentFileAt({FileName, AT_FDCWD, Folder, FileName}, Folder, Base, Bytes, Count);
}

TFileHandle MakeUnnamedSegmentFile(const std::string& FileName, const std::uint8_t* Bytes,
                                   std::size_t Count) {
    const auto [Folder, Base] = SplitPath(FileName);
    return MakeUnnamed({FileName, AT_FDCWD, Folder, FileName}, Bytes, Count);
}

// The descriptor of FileName's folder, opened at its first file; -1 where it cannot be opened.
int TSegmentFileWriter::FolderOf(const std::string& Folder) {
    auto Open = FFolders->find(Folder);
    if (Open == FFolders->end()) {
        if (FFolders->size() >= MostFolders)
            FFolders->clear();
        Open = FFolders
                   ->emplace(Folder,
                             TFileHandle(::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
                   .first;
    }
    return Open->second.Get();
}

void TSegmentFileWriter::operator()(const std::string& FileName, const std::uint8_t* Bytes,
                                    std::size_t Count) {
    const auto [Folder, Base] = SplitPath(FileName);
    const int Descriptor = FolderOf(Folder);
    static const std::string Itself = ".";
    // A folder that cannot be opened here is left to the calls by name, which report it.
    if (Descriptor >= 0)
        WriteSegmentFileAt({FileName, Descriptor, Itself, Base}, Folder, Base, Bytes, Count);
    else
        WriteSegmentFile(FileName, Bytes, Count);
}

void TSegmentFileWriter::Place(const std::string& FileName, TFileHandle Unnamed,
                               const std::uint8_t* Bytes, std::size_t Count) {
    if (Unnamed.IsOpen()) {
        const auto [Folder, Base] = SplitPath(FileName);
        const int Descriptor = FolderOf(Folder);
        static const std::string Itself = ".";
        const TTarget Target{FileName, Descriptor, Itself, Base};
        if (Descriptor >= 0 && Link(Target, std::move(Unnamed)))
            return;
    }
    (*this)(FileName, Bytes, Count);
}

} // namespace zentrova
