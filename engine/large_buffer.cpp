#include "large_buffer.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace zentrova {

namespace {

constexpr std::size_t HugePage = 2 << 20;

std::size_t RoundUp(std::size_t Value, std::size_t Step) {
    return (Value + Step - 1) / Step * Step;
}

void* Map(std::size_t Size) {
    void* Area = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Area == MAP_FAILED)
        throw std::bad_alloc();
    return Area;
}

// Size bytes at a HugePage boundary: mapped with room to spare, the spare ends unmapped.
std::uint8_t* MapOnHugePageBoundary(std::size_t Size) {
    auto* Start = static_cast<std::uint8_t*>(Map(Size + HugePage));
    auto* Aligned =
        reinterpret_cast<std::uint8_t*>(RoundUp(reinterpret_cast<std::uintptr_t>(Start), HugePage));
    if (Aligned > Start)
        ::munmap(Start, std::size_t(Aligned - Start));
    ::munmap(Aligned + Size, std::size_t(Start + Size + HugePage - (Aligned + Size)));
    // Only a hint: without transparent huge pages the area works as well, page by page.
    ::madvise(Aligned, Size, MADV_HUGEPAGE);
    return Aligned;
}

} // namespace

TLargeBuffer::TLargeBuffer(std::size_t Size) : FSize(Size) {
    if (Size == 0)
        return;
    FMapped = RoundUp(Size, std::size_t(::sysconf(_SC_PAGESIZE)));
    // Only whole huge pages are ever used: a tail of up to a third is worth rounding up for, a
    // longer one would cost more memory than it saves faults.
    if (const std::size_t Whole = RoundUp(FMapped, HugePage); Whole - FMapped <= FMapped / 3)
        FMapped = Whole;
    FData = FMapped >= HugePage ? MapOnHugePageBoundary(FMapped)
                                : static_cast<std::uint8_t*>(Map(FMapped));
}

TLargeBuffer& TLargeBuffer::operator=(TLargeBuffer&& Other) noexcept {
    if (this != &Other) {
        TLargeBuffer Old(std::move(*this));
        FData = std::exchange(Other.FData, nullptr);
        FSize = std::exchange(Other.FSize, 0);
        FMapped = std::exchange(Other.FMapped, 0);
    }
    return *this;
}

TLargeBuffer::~TLargeBuffer() {
    if (FData)
        ::munmap(FData, FMapped);
}

void TLargeBuffer::Abandon() {
    FData = nullptr;
    FSize = 0;
    FMapped = 0;
}

} // namespace zentrova
