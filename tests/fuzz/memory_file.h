// TMemoryFile: a fuzzer's input bytes as a file that a reader opens by name, without touching
// the disk (memfd). Any failure of the system calls aborts: a fuzzer has no other way to say so.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace zentrova {

class TMemoryFile {
  public:
    explicit TMemoryFile(const char* Label) : FDescriptor(::memfd_create(Label, MFD_CLOEXEC)) {
        if (FDescriptor < 0)
            std::abort();
        FName = "/proc/self/fd/" + std::to_string(FDescriptor);
    }
    void Hold(const std::uint8_t* Data, std::size_t Size) {
        if (::ftruncate(FDescriptor, 0) != 0 ||
            ::pwrite(FDescriptor, Data, Size, 0) != ssize_t(Size))
            std::abort();
    }
    const std::string& Name() const { return FName; }

  private:
    int FDescriptor;
    std::string FName;
};

} // namespace zentrova
