// TFileHandle owns one POSIX file descriptor and closes it on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zentrova {

class TFileHandle {
  public:
    TFileHandle() = default;
    explicit TFileHandle(int Descriptor) : FDescriptor(Descriptor) {}
    TFileHandle(TFileHandle&& Other) noexcept : FDescriptor(std::exchange(Other.FDescriptor, -1)) {}
    TFileHandle& operator=(TFileHandle&& Other) noexcept;
    ~TFileHandle();

    int Get() const { return FDescriptor; }
    bool IsOpen() const { return FDescriptor >= 0; }
    // Closes now and reports close's errno (0 on success).
    int Close();

  private:
    int FDescriptor = -1;
};

// pread until Count bytes, the end of the file or an error; returns the bytes delivered.
std::size_t ReadAt(int Descriptor, void* Buffer, std::size_t Count, std::int64_t Offset);

} // namespace zentrova
