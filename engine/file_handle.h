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

// write until Count bytes are out, at the file's position or, when Offset is not negative, at
// Offset (pwrite); returns 0 or the errno of the failure. A write that makes no progress without
// an error counts as a full disk.
int WriteAll(int Descriptor, const std::uint8_t* Bytes, std::size_t Count,
             std::int64_t Offset = -1);

} // namespace zentrova
