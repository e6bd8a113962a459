// TLargeBuffer owns one byte area of a fixed size for a pass's large working buffers (source
// chunks, direct reads, a pyramid's half rows): mapped from the system, zeroed and page-aligned,
// and unmapped on destruction. An area of 2 MiB or more starts on a 2 MiB boundary and is
// offered transparent huge pages (its end rounded up to one when that adds at most a third), so
// that its first touch costs a fault per 2 MiB instead of one per 4 KiB: BM_FirstTouch_* measure
// the difference, a large share of the fixed cost of a process that cuts a small part of an
// image. Move-only; an empty buffer holds nothing. Creation fails with std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zentrova {

class TLargeBuffer {
  public:
    TLargeBuffer() = default;
    explicit TLargeBuffer(std::size_t Size);
    TLargeBuffer(TLargeBuffer&& Other) noexcept
        : FData(std::exchange(Other.FData, nullptr)), FSize(std::exchange(Other.FSize, 0)),
          FMapped(std::exchange(Other.FMapped, 0)) {}
    TLargeBuffer& operator=(TLargeBuffer&& Other) noexcept;
    ~TLargeBuffer();

    std::uint8_t* Data() const { return FData; }
    std::size_t Size() const { return FSize; }
    // Gives the area up without unmapping it, for memory the system may still write into (reads
    // in flight that will never be reaped); it stays until the process ends.
    void Abandon();

  private:
    std::uint8_t* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FMapped = 0;
};

} // namespace zentrova
