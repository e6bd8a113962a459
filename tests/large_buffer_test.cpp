/*
 * Checks the buffer against what the kernel reports, not only through its own accessors. One test
 * walks sizes around the page and huge page boundaries and looks at alignment, zero fill,
 * writability and the mapping's flags. The other follows one area through moves and abandonment,
 * asking after each step whether its address is still mapped.
 */
#include "large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace zentrova {
namespace {

constexpr std::size_t HugePage = 2 << 20;

// mincore fails with ENOMEM for an unmapped page, and any other outcome counts as mapped. Address
// must start a page: an unaligned one fails with EINVAL and would read as mapped. The memory
// itself is never read, so a stale pointer may be passed.
bool IsMapped(const std::uint8_t* Address) {
    unsigned char Resident = 0;
    return ::mincore(const_cast<std::uint8_t*>(Address), 1, &Resident) == 0 || errno != ENOMEM;
}

// The VmFlags line of the mapping of /proc/self/smaps that holds Address.
std::string FlagsOfMappingAt(const std::uint8_t* Address) {
    std::ifstream Maps("/proc/self/smaps");
    const auto At = reinterpret_cast<std::uintptr_t>(Address);
    bool Inside = false;
    for (std::string Line; std::getline(Maps, Line);) {
        std::uintptr_t Start = 0, End = 0;
        char Dash = 0;
        // Only a mapping's header line parses as hex, dash, hex. Inside then holds for the
        // attribute lines below it, until the next header.
        if (std::istringstream Range(Line);
            Range >> std::hex >> Start >> Dash >> End && Dash == '-')
            Inside = Start <= At && At < End;
        else if (Inside && Line.starts_with("VmFlags:"))
            return Line;
    }
    return "";
}

TEST(LargeBuffer, IsZeroedWritableAndAligned) {
    const std::size_t Page = std::size_t(::sysconf(_SC_PAGESIZE));
    for (const std::size_t Size :
         {std::size_t(1), Page - 1, Page, std::size_t(100000), HugePage - 1, HugePage,
          std::size_t(3) << 20, std::size_t(4128768)}) {
        SCOPED_TRACE(Size);
        TLargeBuffer Buffer(Size);
        ASSERT_EQ(Buffer.Size(), Size);
        ASSERT_NE(Buffer.Data(), nullptr);
        // Whole pages are mapped: 2 MiB less a byte takes a huge page too.
        const bool Huge = (Size + Page - 1) / Page * Page >= HugePage;
        const auto Address = reinterpret_cast<std::uintptr_t>(Buffer.Data());
        EXPECT_EQ(Address % (Huge ? HugePage : Page), 0u);
        // Must run before the writes below, which would spoil the zero fill.
        EXPECT_TRUE(std::all_of(Buffer.Data(), Buffer.Data() + Size, [](auto B) { return !B; }));
        // A stride of 997 is shorter than a page, so every page gets written.
        for (std::size_t I = 0; I < Size; I += 997)
            Buffer.Data()[I] = std::uint8_t(I);
        Buffer.Data()[Size - 1] = 0x5A;
        EXPECT_EQ(Buffer.Data()[Size - 1], 0x5A);
        // Huge pages are asked for (the flag "hg"), whatever the system then grants.
        const std::string Flags = FlagsOfMappingAt(Buffer.Data());
        ASSERT_FALSE(Flags.empty());
        EXPECT_EQ(Flags.find(" hg") != std::string::npos, Huge) << Flags;
    }
}

TEST(LargeBuffer, OwnsItsAreaUntilDestroyedMovedOrAbandoned) {
    EXPECT_EQ(TLargeBuffer().Data(), nullptr);
    EXPECT_EQ(TLargeBuffer(0).Data(), nullptr);

    const std::uint8_t* Area = nullptr;
    {
        TLargeBuffer First(HugePage);
        Area = First.Data();
        First.Data()[7] = 7;
        TLargeBuffer Second(std::move(First));
        EXPECT_EQ(First.Data(), nullptr);
        EXPECT_EQ(First.Size(), 0u);
        EXPECT_EQ(Second.Data(), Area);
        EXPECT_EQ(Second.Data()[7], 7);
        TLargeBuffer Third(4096);
        // Kept now because the assignment replaces Third's pointer, and the old area must be
        // unmapped by it.
        const std::uint8_t* Replaced = Third.Data();
        Third = std::move(Second);
        EXPECT_EQ(Third.Data(), Area);
        EXPECT_FALSE(IsMapped(Replaced));
        EXPECT_TRUE(IsMapped(Area));
    }
    EXPECT_FALSE(IsMapped(Area));

    TLargeBuffer Abandoned(4096);
    std::uint8_t* Kept = Abandoned.Data();
    // Abandon drops the area without unmapping it, so the test has to unmap Kept itself.
    Abandoned.Abandon();
    EXPECT_EQ(Abandoned.Data(), nullptr);
    EXPECT_TRUE(IsMapped(Kept));
    ::munmap(Kept, 4096);
}

} // namespace
} // namespace zentrova
