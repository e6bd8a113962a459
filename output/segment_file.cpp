#include "segment_file.h"

#include "errors.h"
#include "file_handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// A temporary file that is unlinked on destruction unless committed by renaming it.
class TTempFile {
  public:
    // On failure IsOpen() is false and Error holds errno.
    TTempFile(std::string Template, int& Error) : FPath(std::move(Template)) {
        const int Descriptor = ::mkostemp(FPath.data(), O_CLOEXEC);
        Error = Descriptor < 0 ? errno : 0;
        FHandle = TFileHandle(Descriptor);
        FCreated = Descriptor >= 0;
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    ~TTempFile() {
        FHandle.Close();
        if (FCreated && !FCommitted)
            ::unlink(FPath.c_str());
    }

    bool IsOpen() const { return FHandle.IsOpen(); }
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
    bool FCreated = false;
    bool FCommitted = false;
};

// writev until every piece is out; returns 0 or the errno of the failure. A write that makes no
// progress without an error counts as a full disk.
int WriteAll(int Descriptor, std::span<const iovec> Pieces) {
    std::vector<iovec> Left(Pieces.begin(), Pieces.end());
    for (std::size_t First = 0; First < Left.size();) {
        if (Left[First].iov_len == 0) {
            ++First;
            continue;
        }
        const int Batch = int(std::min<std::size_t>(Left.size() - First, IOV_MAX));
        const ssize_t Written = ::writev(Descriptor, Left.data() + First, Batch);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written < 0)
            return errno;
        if (Written == 0)
            return ENOSPC;
        // Step past the pieces written, and into the one written in part.
        for (std::size_t Done = std::size_t(Written); Done > 0; ++First) {
            iovec& Piece = Left[First];
            const std::size_t Step = std::min(Done, Piece.iov_len);
            Piece.iov_base = static_cast<std::uint8_t*>(Piece.iov_base) + Step;
            Piece.iov_len -= Step;
            Done -= Step;
            if (Piece.iov_len > 0)
                break;
        }
    }
    return 0;
}

// Where a segment goes: FileName as given (for messages and the named temporary), and the folder
// and name to hand the system, relative to Folder (a descriptor, or AT_FDCWD).
struct TTarget {
    const std::string& FileName;
    int Folder;
    const std::string& FolderName; // relative to Folder
    const std::string& Name;       // relative to Folder
};

TFileHandle MakeUnnamed(const TTarget& Target, std::span<const iovec> Pieces) {
    TFileHandle File(
        ::openat(Target.Folder, Target.FolderName.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!File.IsOpen())
        return File;
    if (const int Error = WriteAll(File.Get(), Pieces); Error != 0)
        RaiseWriteError(Target.FileName, Error);
    return File;
}

// Names an unnamed file, then closes it. False when the name is taken meanwhile, or /proc is
// missing: the caller then goes the usual way.
bool Link(const TTarget& Target, TFileHandle File) {
    const std::string Unnamed = "/proc/self/fd/" + std::to_string(File.Get());
    if (::linkat(AT_FDCWD, Unnamed.c_str(), Target.Folder, Target.Name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (const int Error = File.Close(); Error != 0) {
        ::unlinkat(Target.Folder, Target.Name.c_str(), 0);
        RaiseWriteError(Target.FileName, Error);
    }
    return true;
}

// Creates FileName from an unnamed file (O_TMPFILE) that is written whole and then linked under
// the name. Cheaper than a named temporary and a rename: one system call fewer and no directory
// search for the temporary's name. False, with nothing created, when the file system or /proc
// does not offer this or the name is taken meanwhile: the caller then goes the usual way. A
// failed write raises the write failure.
bool CreateUnnamedThenLink(const TTarget& Target, std::span<const iovec> Pieces) {
    TFileHandle File = MakeUnnamed(Target, Pieces);
    return File.IsOpen() && Link(Target, std::move(File));
}

bool NameIsFree(const TTarget& Target) {
    struct stat Existing {};
    return ::fstatat(Target.Folder, Target.Name.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

// The usual way: a named temporary in the folder, renamed over FileName once complete.
void WriteThroughTemporary(const std::string& FileName, const std::string& Folder,
                           const std::string& Base, std::span<const iovec> Pieces) {
    int Error = 0;
    TTempFile Temp(Folder + "/." + Base.substr(0, MaxBaseInTempName) + ".XXXXXX", Error);
    if (!Temp.IsOpen())
        RaiseCreateError(FileName, Error);
    if (::fchmod(Temp.Descriptor(), 0666 & ~ProcessUmask()) != 0)
        RaiseCreateError(FileName, errno);
    if ((Error = WriteAll(Temp.Descriptor(), Pieces)) != 0)
        RaiseWriteError(FileName, Error);
    if ((Error = Temp.Close()) != 0)
        RaiseWriteError(FileName, Error);
    if ((Error = Temp.CommitAs(FileName)) != 0)
        RaiseCreateError(FileName, Error);
}

void WriteSegmentFileAt(const TTarget& Target, const std::string& Folder, const std::string& Base,
                        std::span<const iovec> Pieces) {
    if (NameIsFree(Target) && CreateUnnamedThenLink(Target, Pieces))
        return;
    WriteThroughTemporary(Target.FileName, Folder, Base, Pieces);
}

iovec OnePiece(const std::uint8_t* Bytes, std::size_t Count) {
    return {const_cast<std::uint8_t*>(Bytes), Count};
}

} // namespace

void WriteSegmentFile(const std::string& FileName, std::span<const iovec> Pieces) {
    const auto [Folder, Base] = SplitPath(FileName);
    WriteSegmentFileAt({FileName, AT_FDCWD, Folder, FileName}, Folder, Base, Pieces);
}

void WriteSegmentFile(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
    const iovec Piece = OnePiece(Bytes, Count);
    WriteSegmentFile(FileName, {&Piece, 1});
}

TFileHandle MakeUnnamedSegmentFile(const std::string& FileName, const std::uint8_t* Bytes,
                                   std::size_t Count) {
    const auto [Folder, Base] = SplitPath(FileName);
    const iovec Piece = OnePiece(Bytes, Count);
    return MakeUnnamed({FileName, AT_FDCWD, Folder, FileName}, {&Piece, 1});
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
    const iovec Piece = OnePiece(Bytes, Count);
    if (Descriptor >= 0)
        WriteSegmentFileAt({FileName, Descriptor, Itself, Base}, Folder, Base, {&Piece, 1});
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
        if (Descriptor >= 0 && NameIsFree(Target) && Link(Target, std::move(Unnamed)))
            return;
    }
    (*this)(FileName, Bytes, Count);
}

} // namespace zentrova
