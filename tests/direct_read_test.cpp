// The source read straight from the disk against the source read through the page cache: the
// same bytes and missing-byte counts in every case, the fallback where direct reads are refused,
// and what a pass over an uncached source leaves in the page cache.
#include "bmp_source.h"
#include "support/bmp_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>

namespace zentrova {
namespace {

using test::TBmpLayout;
using test::TTempDir;

constexpr int S = 256;
// A folder on a disk (not tmpfs), where direct reads really go to the device.
const std::string DiskFolder = "/var/tmp";

test::TBgr MixedPixel(int X, int Y) {
    return {std::uint8_t(X), std::uint8_t((X >> 8) ^ Y), std::uint8_t((Y >> 8) ^ (X * 7))};
}

// Bytes of the file's pages that the page cache holds (mincore on a mapping).
std::int64_t CachedBytes(const std::string& Path) {
    const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat Status {};
    if (File < 0 || ::fstat(File, &Status) != 0 || Status.st_size == 0) {
        if (File >= 0)
            ::close(File);
        return 0;
    }
    void* Mapping = ::mmap(nullptr, std::size_t(Status.st_size), PROT_READ, MAP_SHARED, File, 0);
    ::close(File);
    if (Mapping == MAP_FAILED)
        return -1;
    const long Page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> Resident(std::size_t((Status.st_size + Page - 1) / Page));
    const bool Told = ::mincore(Mapping, std::size_t(Status.st_size), Resident.data()) == 0;
    ::munmap(Mapping, std::size_t(Status.st_size));
    if (!Told)
        return -1;
    return Page * std::count_if(Resident.begin(), Resident.end(),
                                [](unsigned char Flags) { return Flags & 1; });
}

// Writes the file's data out and drops its pages from the page cache, so that the pass starts on
// an uncached source. Fails the test when the pages stay.
void Evict(const std::string& Path) {
    const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(File, 0);
    ASSERT_EQ(::fdatasync(File), 0);
    ASSERT_EQ(::posix_fadvise(File, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(File);
    ASSERT_EQ(CachedBytes(Path), 0) << Path << " stays in the page cache";
}

struct TPassRead {
    std::vector<std::uint8_t> Tiles; // every image cell's tile, in pass order
    std::uint64_t MissingBytes = 0;
    std::uint64_t DirectBytes = 0;
};

// Reads every image cell of Path in the pass's order (grid rows from the top, cells from the
// left) into cleared tiles; AfterFirstRow runs once grid row 0 is read.
TPassRead ReadLikeThePass(
    const std::string& Path, TSourceReads Reads,
    const std::function<void()>& AfterFirstRow = [] {}) {
    TSourceBitmap Source(Path, TSourceLock::Exclusive, Reads);
    const int W = Source.ImageWidth(), H = Source.ImageHeight();
    TTileBitmap Tile(S);
    TPassRead Result;
    for (int J = 0; std::int64_t(S) * J < H; ++J) {
        const int Bottom = H - S * (J + 1);
        for (int X = 0; X < W; X += S) {
            Tile.Clear(clSilver, clBlack);
            Source.ReadSegment(Tile, X, std::min(W - X, S), std::max(Bottom, 0),
                               std::max(-Bottom, 0));
            for (int Row = 0; Row < S; ++Row)
                Result.Tiles.insert(Result.Tiles.end(), Tile.ScanLine(Row),
                                    Tile.ScanLine(Row) + 3 * S);
        }
        if (J == 0)
            AfterFirstRow();
    }
    Result.MissingBytes = Source.MissingBytes();
    Result.DirectBytes = Source.DirectBytes();
    return Result;
}

// Pixel bytes a file cut to Size bytes lacks.
std::uint64_t MissingInCutFile(const TBmpLayout& Layout, std::int64_t Size) {
    const std::int64_t RowSize = FileRowSizeOf(Layout.Width), Pixels = 3 * Layout.Width;
    std::uint64_t Missing = 0;
    for (int Row = 0; Row < Layout.Height; ++Row) {
        const std::int64_t Start = Layout.PixelOffset + RowSize * Row;
        Missing += std::uint64_t(Pixels - std::clamp<std::int64_t>(Size - Start, 0, Pixels));
    }
    return Missing;
}

bool DirectReadsWork(const std::string& Folder) {
    struct statx Status {};
    return ::statx(AT_FDCWD, Folder.c_str(), 0, STATX_DIOALIGN, &Status) == 0 &&
           (!(Status.stx_mask & STATX_DIOALIGN) || Status.stx_dio_offset_align != 0);
}

TEST(DirectSourceReads, DeliverTheBytesOfThePageCachePathInEveryCase) {
    if (!DirectReadsWork(DiskFolder))
        GTEST_SKIP() << DiskFolder << " does not take direct reads";
    TTempDir Dir(DiskFolder);
    const std::string Path = Dir / "source.bmp";
    // 300 columns: narrow rows, a band is one chunk. 6001 and 5463: a band is more than a chunk,
    // read as one run in a few requests and taken a few cells at a time (the last chunk of 5463
    // is 87 columns). No row is a multiple of 4 KiB.
    const struct {
        const char* Name;
        TBmpLayout Layout;
        std::int64_t ShrinkTo = -1;     // cut the file to this size once grid row 0 is read
        bool WrittenWholeAgain = false; // once grid row 0 is read
    } Cases[] = {
        {"narrow, bottom-up", {.Width = 300, .Height = 600}},
        {"narrow, top-down, offset 122",
         {.Width = 300, .Height = 600, .TopDown = true, .PixelOffset = 122}},
        {"wide, bottom-up, offset 138", {.Width = 6001, .Height = 600, .PixelOffset = 138}},
        {"wide, top-down, odd offset",
         {.Width = 6001, .Height = 300, .TopDown = true, .PixelOffset = 1077}},
        {"just past a whole-band chunk, odd offset, one-row last band",
         {.Width = 5463, .Height = 513, .PixelOffset = 333}},
        {"rows of 4104 bytes, top-down", {.Width = 1367, .Height = 700, .TopDown = true}},
        {"wide, cut in a row",
         {.Width = 6001, .Height = 600, .TruncateTo = 54 + 18004 * 400 + 777}},
        // A band of 6001 columns is one run of 4.6 MB, read in two requests.
        {"wide, ends in a band's first request",
         {.Width = 6001, .Height = 600, .TruncateTo = 54 + 18004 * 256 + (1 << 20) + 3}},
        {"wide, ends on a 4 KiB boundary in a band's last request",
         {.Width = 6001, .Height = 600, .TruncateTo = 3 << 21}},
        {"odd width, top-down, ends in the last row's padding",
         {.Width = 5463, .Height = 513, .TopDown = true, .TruncateTo = 54 + 16392 * 513 - 2}},
        {"narrow, top-down, cut in a row",
         {.Width = 300, .Height = 600, .TopDown = true, .TruncateTo = 54 + 900 * 333 + 5}},
        {"wide, shrinks during the pass", {.Width = 6001, .Height = 600}, 54 + 18004 * 100 + 5},
        // The bands read ahead found the end of the file, the pass finds them whole.
        {"wide, top-down, cut in a row, written whole during the pass",
         {.Width = 6001, .Height = 600, .TopDown = true, .TruncateTo = 54 + 18004 * 400 + 777},
         -1,
         true},
        {"narrow, top-down, shrinks during the pass",
         {.Width = 300, .Height = 600, .TopDown = true},
         54 + 900 * 400 + 450},
    };
    for (const auto& Case : Cases) {
        std::array<TPassRead, 2> Read;
        const TSourceReads Ways[] = {TSourceReads::PageCache, TSourceReads::Direct};
        for (int Way = 0; Way < 2; ++Way) {
            test::WriteBmp(Path, Case.Layout, MixedPixel);
            Evict(Path);
            Read[Way] = ReadLikeThePass(Path, Ways[Way], [&] {
                if (Case.ShrinkTo < 0 && !Case.WrittenWholeAgain)
                    return;
                // The reads ahead of the pass are done by now: the change comes after them.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (Case.ShrinkTo >= 0) {
                    ASSERT_EQ(::truncate(Path.c_str(), Case.ShrinkTo), 0);
                } else {
                    TBmpLayout Whole = Case.Layout;
                    Whole.TruncateTo = -1;
                    test::WriteBmp(Path, Whole, MixedPixel);
                }
            });
        }
        const TPassRead& Cached = Read[0];
        const TPassRead& Direct = Read[1];
        ASSERT_TRUE(Cached.Tiles == Direct.Tiles) << Case.Name;
        EXPECT_EQ(Direct.MissingBytes, Cached.MissingBytes) << Case.Name;
        EXPECT_EQ(Cached.DirectBytes, 0u) << Case.Name;
        const TBmpLayout& Layout = Case.Layout;
        if (Case.WrittenWholeAgain) {
            EXPECT_EQ(Cached.MissingBytes, 0u) << Case.Name;
            EXPECT_GT(Direct.DirectBytes, 0u) << Case.Name;
        } else if (Layout.TruncateTo >= 0) {
            EXPECT_EQ(Cached.MissingBytes, MissingInCutFile(Layout, Layout.TruncateTo))
                << Case.Name;
            EXPECT_GT(Direct.DirectBytes, 0u) << Case.Name;
        } else if (Case.ShrinkTo >= 0) {
            EXPECT_GT(Cached.MissingBytes, 0u) << Case.Name;
            EXPECT_GT(Direct.DirectBytes, 0u) << Case.Name;
        } else {
            EXPECT_EQ(Cached.MissingBytes, 0u) << Case.Name;
            // Every pixel came straight from the disk: whole rows where a band is one chunk (up to
            // 4 MiB), the cells' columns where the pass takes it a few cells at a time.
            std::uint64_t Pixels = 0;
            for (int Top = 0; Top < Layout.Height; Top += S) {
                const std::int64_t Rows = std::min(S, Layout.Height - Top);
                const std::int64_t RowSize = FileRowSizeOf(Layout.Width);
                Pixels += Rows * (RowSize * Rows <= (4 << 20) ? RowSize : 3 * Layout.Width);
            }
            EXPECT_EQ(Direct.DirectBytes, Pixels) << Case.Name;
        }
    }
}

struct TCell {
    int GridRow; // from the top
    int X;
};

std::vector<TCell> PassOrder(int Width, int Height) {
    std::vector<TCell> Cells;
    for (int J = 0; std::int64_t(S) * J < Height; ++J)
        for (int X = 0; X < Width; X += S)
            Cells.push_back({J, X});
    return Cells;
}

void ReadCell(TSourceBitmap& Source, TTileBitmap& Tile, const TCell& Cell) {
    const int W = Source.ImageWidth(), H = Source.ImageHeight();
    const int Bottom = H - S * (Cell.GridRow + 1);
    Tile.Clear(clSilver, clBlack);
    Source.ReadSegment(Tile, Cell.X, std::min(W - Cell.X, S), std::max(Bottom, 0),
                       std::max(-Bottom, 0));
}

// Reads Cells of Path through the page cache and directly side by side, and expects the same
// tile from both at every cell and the same missing bytes; returns the bytes read directly.
// Holds one tile of each, whatever the image.
std::uint64_t ExpectSameCellsBothWays(const std::string& Path, const std::vector<TCell>& Cells) {
    TSourceBitmap Cached(Path, TSourceLock::Shared, TSourceReads::PageCache);
    TSourceBitmap Direct(Path, TSourceLock::Shared, TSourceReads::Direct);
    TTileBitmap CachedTile(S), DirectTile(S);
    int Differing = 0;
    for (const TCell& Cell : Cells) {
        ReadCell(Cached, CachedTile, Cell);
        ReadCell(Direct, DirectTile, Cell);
        bool Same = true;
        for (int Row = 0; Row < S; ++Row)
            Same = Same && std::equal(CachedTile.ScanLine(Row), CachedTile.ScanLine(Row) + 3 * S,
                                      DirectTile.ScanLine(Row));
        if (!Same && ++Differing <= 3)
            ADD_FAILURE() << "cell of grid row " << Cell.GridRow << " at column " << Cell.X
                          << " differs";
    }
    EXPECT_EQ(Differing, 0);
    EXPECT_EQ(Direct.MissingBytes(), Cached.MissingBytes());
    EXPECT_EQ(Cached.DirectBytes(), 0u);
    return Direct.DirectBytes();
}

// A band of 110000 columns (84 MB) is more than the reader takes at once: it reads the first
// chunks of the band's width, a request per row, and then the rest, and still delivers every
// byte the page cache would, also where the file ends in the middle of those rows.
TEST(DirectSourceReads, BandsWiderThanAWindowAreReadAFewChunksOfEveryRowAtATime) {
    if (!DirectReadsWork(DiskFolder))
        GTEST_SKIP() << DiskFolder << " does not take direct reads";
    TTempDir Dir(DiskFolder);
    const std::string Path = Dir / "source.bmp";
    constexpr int Width = 110000;
    const struct {
        const char* Name;
        TBmpLayout Layout;
    } Cases[] = {
        {"whole", {.Width = Width, .Height = 300}},
        // File row 100, image row 199: inside the top band, in its first chunks' columns.
        {"ends in a row of the top band",
         {.Width = Width, .Height = 300, .TruncateTo = 54 + 3 * Width * 100 + 250000}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        test::WriteBmp(Path, Case.Layout, MixedPixel);
        Evict(Path);
        const std::uint64_t Direct = ExpectSameCellsBothWays(Path, PassOrder(Width, 300));
        if (Case.Layout.TruncateTo < 0)
            EXPECT_EQ(Direct, 3 * std::uint64_t(Width) * 300);
        else
            EXPECT_GT(Direct, 0u);
    }
}

// The pass does not always take cells from the first: a part of an image or a resumed run
// starts in a band's middle, and a reader may be asked for a cell behind the ones it read
// ahead. 12000 columns: three chunks a band (5376, 5376 and 1248 columns).
TEST(DirectSourceReads, CellsTakenInAnyOrderComeOutAsThroughThePageCache) {
    if (!DirectReadsWork(DiskFolder))
        GTEST_SKIP() << DiskFolder << " does not take direct reads";
    TTempDir Dir(DiskFolder);
    const std::string Path = Dir / "source.bmp";
    const TBmpLayout Layout{.Width = 12000, .Height = 700, .PixelOffset = 61};
    test::WriteBmp(Path, Layout, MixedPixel);
    Evict(Path);
    // From the second chunk of grid row 1 on, back to its first, then grid row 0 from a cell in
    // the middle of its first chunk, and a cell of the chunk behind it; then the whole pass.
    std::vector<TCell> Cells = {{1, 5376}, {1, 5632}, {1, 11776}, {1, 0},    {1, 256},
                                {0, 256},  {0, 512},  {0, 0},     {2, 11776}};
    const std::vector<TCell> Pass = PassOrder(Layout.Width, Layout.Height);
    Cells.insert(Cells.end(), Pass.begin(), Pass.end());
    EXPECT_GT(ExpectSameCellsBothWays(Path, Cells), 0u);
}

TEST(DirectSourceReads, SourceOnTmpfsIsReadThroughThePageCacheWithTheSameBytes) {
    const std::string Shm = "/dev/shm";
    struct statfs Status {};
    if (::statfs(Shm.c_str(), &Status) != 0 || Status.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << Shm << " is no tmpfs here";
    TTempDir Dir(Shm);
    const std::string Path = Dir / "source.bmp";
    test::WriteBmp(Path, {.Width = 6001, .Height = 300, .PixelOffset = 123}, MixedPixel);
    const TPassRead Cached = ReadLikeThePass(Path, TSourceReads::PageCache);
    const TPassRead Forced = ReadLikeThePass(Path, TSourceReads::Direct);
    EXPECT_EQ(Forced.DirectBytes, 0u);
    EXPECT_TRUE(Forced.Tiles == Cached.Tiles);
    EXPECT_EQ(Forced.MissingBytes, 0u);
}

// 6001 x 2000, wider than a chunk: 36 MB in 8 bands of 4.6 MB.
const TBmpLayout WideLayout{.Width = 6001, .Height = 2000};

// Reads Path from Offset to its end, so that those bytes are in the page cache.
void CacheFrom(const std::string& Path, std::int64_t Offset) {
    const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(File, 0);
    std::vector<char> Bytes(1 << 20);
    for (std::int64_t At = Offset; ::pread(File, Bytes.data(), Bytes.size(), At) > 0;
         At += std::int64_t(Bytes.size())) {
    }
    ::close(File);
}

// Whichever way it reads, a pass over a source that was not cached leaves at most a band of it
// in the page cache, and reads what is cached through the page cache.
TEST(DirectSourceReads, PassLeavesAtMostABandOfAnUncachedSourceInThePageCache) {
    if (!DirectReadsWork(DiskFolder))
        GTEST_SKIP() << DiskFolder << " does not take direct reads";
    TTempDir Dir(DiskFolder);
    const std::string Path = Dir / "source.bmp";
    test::WriteBmp(Path, WideLayout, MixedPixel);
    const std::int64_t Band = FileRowSizeOf(WideLayout.Width) * S;
    const struct {
        const char* Name;
        TSourceReads Reads;
        bool ReadsDirectly;
    } Ways[] = {{"auto", TSourceReads::Auto, true},
                {"direct", TSourceReads::Direct, true},
                {"page cache", TSourceReads::PageCache, false}};
    for (const auto& Way : Ways) {
        Evict(Path);
        const TPassRead Cold = ReadLikeThePass(Path, Way.Reads);
        EXPECT_LE(CachedBytes(Path), Band) << Way.Name;
        EXPECT_EQ(Cold.DirectBytes > 0, Way.ReadsDirectly) << Way.Name;
    }
    // Cached, the source is copied out of the page cache unless direct reads are forced.
    CacheFrom(Path, 0);
    EXPECT_EQ(ReadLikeThePass(Path, TSourceReads::Auto).DirectBytes, 0u);
    EXPECT_GT(ReadLikeThePass(Path, TSourceReads::Direct).DirectBytes, 0u);
}

// By default the direct reader is set up at the first band the page cache does not hold: here
// the bands the pass reads first (the image's top, at the end of a bottom-up file) are cached
// and the rest are not, so it starts in the middle of the pass, and still delivers the bytes of
// the page-cache way, reading directly what was not cached.
TEST(DirectSourceReads, ReadsDirectlyFromTheFirstBandThatIsNotCached) {
    if (!DirectReadsWork(DiskFolder))
        GTEST_SKIP() << DiskFolder << " does not take direct reads";
    TTempDir Dir(DiskFolder);
    const std::string Path = Dir / "source.bmp";
    const TBmpLayout& Layout = WideLayout;
    test::WriteBmp(Path, Layout, MixedPixel);
    const TPassRead Expected = ReadLikeThePass(Path, TSourceReads::PageCache);
    Evict(Path);
    // The file's second half, the image's top 1000 rows, back into the page cache.
    CacheFrom(Path, Layout.PixelOffset + FileRowSizeOf(Layout.Width) * 1000);
    const TPassRead Mixed = ReadLikeThePass(Path, TSourceReads::Auto);
    EXPECT_TRUE(Mixed.Tiles == Expected.Tiles);
    EXPECT_EQ(Mixed.MissingBytes, Expected.MissingBytes);
    // Every row that was not cached comes directly, and nothing of the three bands wholly
    // cached before the first that is not (image rows 768 to 1023 hold uncached rows from 1000).
    const std::uint64_t Pixels = 3 * std::uint64_t(Layout.Width);
    EXPECT_GE(Mixed.DirectBytes, 1000 * Pixels);
    EXPECT_LE(Mixed.DirectBytes,
              std::uint64_t(Layout.Height - 3 * S) * FileRowSizeOf(Layout.Width));
}

} // namespace
} // namespace zentrova
