// TSourceFile: a source image's file, opened read-only and held under an advisory lock for the
// object's life, with its size and modification time at opening. Only a regular file offers the
// random access a pass needs; opening does not block, so a named pipe without a writer is
// refused instead of waited for. Fails with EFOpenError, leaving nothing open.
#pragma once

#include "file_handle.h"

#include <cstdint>
#include <string>

namespace zentrova {

// Shared: other readers that ask for a shared lock may hold the file at the same time.
enum class TSourceLock { Exclusive, Shared };

struct TSourceFile {
    std::string Name;
    TFileHandle Handle;
    std::int64_t Size = 0;
    std::int64_t Modified = 0; // nanoseconds since the epoch

    static TSourceFile Open(const std::string& FileName, TSourceLock Lock);
};

[[noreturn]] void FailOpen(const std::string& FileName, int Error);

} // namespace zentrova
