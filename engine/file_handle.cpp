/*
 * Closes descriptors once and carries reads and writes on after short transfers. ReadAt and
 * WriteAll take a bare descriptor and leave it open, and both repeat a call that a signal
 * interrupted.
 */
#include "file_handle.h"

#include <cerrno>
#include <unistd.h>

namespace zentrova {

TFileHandle& TFileHandle::operator=(TFileHandle&& Other) noexcept {
    if (this != &Other) {
        Close();
        FDescriptor = std::exchange(Other.FDescriptor, -1);
    }
    return *this;
}

TFileHandle::~TFileHandle() {
    Close();
}

int TFileHandle::Close() {
    if (FDescriptor < 0)
        return 0;
    // The field becomes -1 before close runs, so a later Close or the destructor cannot close a
    // number the system has since given out again.
    const int Result = ::close(std::exchange(FDescriptor, -1));
    return Result == 0 ? 0 : errno;
}

std::size_t ReadAt(int Descriptor, void* Buffer, std::size_t Count, std::int64_t Offset) {
    auto* Bytes = static_cast<char*>(Buffer);
    std::size_t Delivered = 0;
    while (Delivered < Count) {
        const ssize_t Got = ::pread(Descriptor, Bytes + Delivered, Count - Delivered,
                                    static_cast<off_t>(Offset + std::int64_t(Delivered)));
        if (Got < 0 && errno == EINTR)
            continue;
        // End of file and an error both end here; the caller sees only a result below Count.
        if (Got <= 0)
            break;
        Delivered += std::size_t(Got);
    }
    return Delivered;
}

int WriteAll(int Descriptor, const std::uint8_t* Bytes, std::size_t Count, std::int64_t Offset) {
    while (Count > 0) {
        const ssize_t Written = Offset < 0 ? ::write(Descriptor, Bytes, Count)
                                           : ::pwrite(Descriptor, Bytes, Count, off_t(Offset));
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written < 0)
            return errno;
        if (Written == 0)
            return ENOSPC;
        Bytes += Written;
        Count -= std::size_t(Written);
        // pwrite leaves the file position alone, so Offset has to move along with Bytes.
        if (Offset >= 0)
            Offset += Written;
    }
    return 0;
}

} // namespace zentrova
