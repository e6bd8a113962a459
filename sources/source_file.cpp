/*
 * Opens a source image for reading, and throws with the system's error code unless it is a regular
 * file whose lock can be had at once.
 */
#include "source_file.h"

#include "errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace zentrova {

void FailOpen(const std::string& FileName, int Error) {
    throw EFOpenError(FileErrorMessage("Cannot open file", FileName, Error));
}

TSourceFile TSourceFile::Open(const std::string& FileName, TSourceLock Lock) {
    // File owns the descriptor from here on, so the failures below need no close of their own.
    TSourceFile File{FileName,
                     TFileHandle(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))};
    if (!File.Handle.IsOpen())
        FailOpen(FileName, errno);
    struct stat Status {};
    if (::fstat(File.Handle.Get(), &Status) != 0)
        FailOpen(FileName, errno);
    if (!S_ISREG(Status.st_mode))
        FailOpen(FileName, S_ISDIR(Status.st_mode) ? EISDIR : ESPIPE);
    const int Operation = Lock == TSourceLock::Shared ? LOCK_SH : LOCK_EX;
    // A conflicting lock fails immediately because of LOCK_NB; only a call interrupted by a signal
    // is repeated.
    while (::flock(File.Handle.Get(), Operation | LOCK_NB) != 0) {
        if (errno != EINTR)
            FailOpen(FileName, errno);
    }
    File.Size = Status.st_size;
    File.Modified = std::int64_t(Status.st_mtim.tv_sec) * 1000000000 + Status.st_mtim.tv_nsec;
    return File;
}

} // namespace zentrova
