/*
 * Closes an owned descriptor at most once and reads at fixed offsets, which leaves the
 * descriptor's own file position untouched.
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
    // The member becomes -1 before close runs, so even a failed close is not tried again by the
    // destructor.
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
        // Zero is the end of the file; the caller sees an error likewise only as a short count.
        if (Got <= 0)
            break;
        Delivered += std::size_t(Got);
    }
    return Delivered;
}

} // namespace zentrova
