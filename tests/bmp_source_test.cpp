/*
 * Checks how 24-bit bitmap files are opened and their pixels brought into 256-pixel tiles. A test
 * writes a file into its own temporary folder, in some cases patches the header afterwards, opens
 * a source on it and compares the tile's bytes with the pattern the file was written from. Tiles
 * are cleared to known colours before most reads, so bytes left alone can be told from bytes
 * delivered. By default a source holds its file locked, so sources that reuse a path have to be
 * gone before the next one opens it.
 */
#include "bmp_source.h"
#include "errors.h"
#include "support/bmp_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {
namespace {

using test::TBmpLayout;
using test::TTempDir;

// The source is destroyed before the function returns, so its lock is gone and a later call on the
// same path can succeed. "accepted" stands for no refusal; an exception outside the Exception
// hierarchy escapes and fails the test.
std::string RefusalOf(const std::string& Path) {
    try {
        TSourceBitmap Source(Path);
    } catch (const Exception& Error) {
        return Error.what();
    }
    return "accepted";
}

// Bytes of tile row Row from pixel X on, for Count pixels.
std::vector<std::uint8_t> TileRun(const TTileBitmap& Tile, int Row, int X, int Count) {
    // Three bytes per pixel. Nothing is checked here, so X + Count must stay within the tile's
    // width.
    const std::uint8_t* Line = Tile.ScanLine(Row) + 3 * X;
    return {Line, Line + 3 * Count};
}

// Y counts image rows from the top, whichever way the file stores them, and the bytes come in
// blue, green, red order as in a tile row. That lets the result be compared with TileRun directly.
std::vector<std::uint8_t> PatternRun(int Y, int X, int Count) {
    std::vector<std::uint8_t> Bytes;
    for (int I = 0; I < Count; ++I) {
        const test::TBgr P = test::PatternPixel(X + I, Y);
        Bytes.insert(Bytes.end(), P.begin(), P.end());
    }
    return Bytes;
}

TEST(SourceBitmap, FileRowSizeRoundsThreeBytesPerPixelUpToFour) {
    // Width 5 needs 15 bytes and is padded to 16, while width 4 needs exactly 12 and gets no
    // padding. The last case, 3 * 2^30, does not fit in a signed 32-bit integer, so the size has
    // to be computed in 64 bits.
    const std::pair<int, std::int64_t> Cases[] = {
        {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {600, 1800}, {256, 768}, {1 << 30, 3ll << 30}};
    for (const auto& [Width, RowSize] : Cases)
        EXPECT_EQ(FileRowSizeOf(Width), RowSize) << Width;
}

TEST(SourceBitmap, ReadsHeaderValuesAsStored) {
    TTempDir Dir;
    // An offset of 1078 is the 54 header bytes plus a table of 256 four-byte entries; 138 is the
    // 14-byte file header plus an info header of 124. A missing signature is accepted.
    const struct {
        const char* Name;
        TBmpLayout Layout;
    } Cases[] = {
        {"plain", {.Width = 600, .Height = 300}},
        {"colour table", {.Width = 5, .Height = 3, .PixelOffset = 1078}},
        {"long info header", {.Width = 7, .Height = 2, .PixelOffset = 138, .InfoHeaderSize = 124}},
        {"no BM signature", {.Width = 3, .Height = 3, .Signature = false}},
        {"top-down", {.Width = 9, .Height = 4, .TopDown = true}},
    };
    for (const auto& Case : Cases) {
        const std::string Path = Dir / "source.bmp";
        test::WriteBmp(Path, Case.Layout);
        const TSourceBitmap Source(Path);
        EXPECT_EQ(Source.ImageWidth(), Case.Layout.Width) << Case.Name;
        // The height comes back positive for top-down files too; the direction is reported
        // separately by TopDown.
        EXPECT_EQ(Source.ImageHeight(), Case.Layout.Height) << Case.Name;
        EXPECT_EQ(Source.TopDown(), Case.Layout.TopDown) << Case.Name;
        EXPECT_EQ(Source.PixelOffset(), Case.Layout.PixelOffset) << Case.Name;
        EXPECT_EQ(Source.FileRowSize(), FileRowSizeOf(Case.Layout.Width)) << Case.Name;
    }
}

// Header fields that no small file could carry honestly are patched in after writing.
struct THeaderPatch {
    // Counted from the start of the file, not of the info header.
    std::size_t Offset;
    // Negative fields are passed as their two's complement bits, as for a top-down height.
    std::uint32_t Value;
};

TEST(SourceBitmap, RefusesWhatItCannotRead) {
    TTempDir Dir;
    // Files too short to hold the bit count are expected to give this same message.
    const std::string Only24 = "Only 24 bit bitmap is supported";
    const std::string TooLarge =
        "Bitmap is too large: width and height must not exceed 1073741824 pixels";
    const std::string NoPixels = "Bitmap file holds no pixel data";
    constexpr std::size_t OffBits = 10, Width = 18, Height = 22;
    // Limits are tested just past their edge. A row of 10 pixels has 30 pixel bytes, and the cut
    // file holds 29 of them. A 2 x 2 file is 54 + 2 * 8 = 70 bytes long, so an offset of 70 points
    // exactly at its end. Height 0x80000000 is -2^31, whose positive counterpart does not fit in
    // 32 signed bits.
    const struct {
        const char* Name;
        TBmpLayout Layout;
        std::vector<THeaderPatch> Patches;
        std::string Message;
    } Cases[] = {
        {"8-bit", {.Width = 4, .Height = 4, .BitCount = 8}, {}, Only24},
        {"32-bit", {.Width = 4, .Height = 4, .BitCount = 32}, {}, Only24},
        {"10-byte file", {.Width = 4, .Height = 4, .TruncateTo = 10}, {}, Only24},
        {"empty file", {.Width = 4, .Height = 4, .TruncateTo = 0}, {}, Only24},
        {"run-length 24-bit",
         {.Width = 4, .Height = 4, .Compression = 4},
         {},
         "Compressed bitmaps are not supported"},
        {"bit fields 24-bit",
         {.Width = 4, .Height = 4, .Compression = 3},
         {},
         "Compressed bitmaps are not supported"},
        {"width 2^30 + 1", {}, {{Width, (1u << 30) + 1}}, TooLarge},
        {"height 2^30 + 1", {}, {{Height, (1u << 30) + 1}}, TooLarge},
        {"top-down height 2^30 + 1", {}, {{Height, std::uint32_t(-(1 << 30) - 1)}}, TooLarge},
        {"most negative height", {}, {{Height, 0x80000000u}}, TooLarge},
        {"header without rows", {}, {{Width, 3000000}, {Height, 2000000}}, NoPixels},
        {"first row cut short", {.Width = 10, .Height = 2, .TruncateTo = 54 + 29}, {}, NoPixels},
        {"pixel offset negative as signed",
         {.Width = 2, .Height = 2},
         {{OffBits, 0x80000000u}},
         NoPixels},
        {"pixel offset past the end", {.Width = 2, .Height = 2}, {{OffBits, 70}}, NoPixels},
    };
    for (const auto& Case : Cases) {
        const std::string Path = Dir / "source.bmp";
        test::WriteBmp(Path, Case.Layout);
        // Patching comes after writing, so the file keeps the size of its layout while its header
        // claims something else.
        for (const auto& Patch : Case.Patches)
            test::PatchHeader32(Path, Patch.Offset, Patch.Value);
        EXPECT_EQ(RefusalOf(Path), Case.Message) << Case.Name;
    }
}

TEST(SourceBitmap, AcceptsTheLargestExtentsAndOffsetsIntoTheHeader) {
    TTempDir Dir;
    const std::string Path = Dir / "source.bmp";
    // Width 0 makes each row zero bytes long, so a height of 2^30 can be tried on a file that
    // holds only its headers.
    test::WriteBmp(Path, {.Width = 0, .Height = 0});
    test::PatchHeader32(Path, 22, std::uint32_t(-(1 << 30)));
    {
        const TSourceBitmap TopDown(Path);
        EXPECT_EQ(TopDown.ImageHeight(), 1 << 30);
        EXPECT_TRUE(TopDown.TopDown());
    }

    // Rows starting inside the header are read from there, as the offset says.
    test::WriteBmp(Path, {.Width = 2, .Height = 2, .PixelOffset = 54});
    test::PatchHeader32(Path, 10, 2);
    TSourceBitmap Source(Path);
    TTileBitmap Tile(256);
    // Two rows from the bottom of the image are asked for: 256 - 254 = 2. The bottom one lands in
    // tile row 1 and, being stored first, starts at byte 2 of the file, where its 6 pixel bytes
    // are compared.
    Source.ReadSegment(Tile, 0, 2, 0, 254);
    const std::string File = test::ReadFile(Path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Tile.ScanLine(1)), 6), File.substr(2, 6));
}

TEST(SourceBitmap, OpenFailureNamesTheFullPathAndTheSystemReason) {
    TTempDir Dir;
    // Relative paths are expected in full and with ".." resolved, even though the folder named
    // before it does not exist; the empty path stays empty.
    const std::string Cwd = std::filesystem::current_path().string();
    const struct {
        std::string Given;
        std::string Expected;
    } Cases[] = {
        {"", "Cannot open file \"\". No such file or directory"},
        {Dir / "missing.bmp",
         "Cannot open file \"" + (Dir / "missing.bmp") + "\". No such file or directory"},
        {"no-such-folder/../missing.bmp",
         "Cannot open file \"" + Cwd + "/missing.bmp\". No such file or directory"},
        {Dir.Path(), "Cannot open file \"" + Dir.Path() + "\". Is a directory"},
        {Dir / "pipe.bmp", "Cannot open file \"" + (Dir / "pipe.bmp") + "\". Illegal seek"},
        {"/dev/null", "Cannot open file \"/dev/null\". Illegal seek"},
    };
    // The pipe has no writer, so a plain blocking open for reading would hang; the case also shows
    // that opening returns with an error.
    ASSERT_EQ(::mkfifo((Dir / "pipe.bmp").c_str(), 0600), 0);
    for (const auto& Case : Cases) {
        try {
            TSourceBitmap Source(Case.Given);
            ADD_FAILURE() << Case.Given << " opened";
        } catch (const EFOpenError& Error) {
            EXPECT_EQ(std::string(Error.what()), Case.Expected);
        }
    }
}

TEST(SourceBitmap, FileHeldLockedByAnotherOpenerCannotBeOpened) {
    TTempDir Dir;
    const std::string Path = Dir / "locked.bmp";
    test::WriteBmp(Path, {.Width = 2, .Height = 2});
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // source's own even within one process.
    const int Other = ::open(Path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(Other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(RefusalOf(Path),
              "Cannot open file \"" + Path + "\". Resource temporarily unavailable");
    ::close(Other);
    // Closing the only descriptor dropped the lock, so the same path must open now.
    EXPECT_EQ(RefusalOf(Path), "accepted");
}

TEST(SourceBitmap, SourceHoldsTheFileLockedUntilReleased) {
    TTempDir Dir;
    const std::string Path = Dir / "source.bmp";
    test::WriteBmp(Path, {.Width = 2, .Height = 2});
    {
        const TSourceBitmap Source(Path);
        // The second opener is in the same process and is still refused, since the default lock is
        // not a shared one.
        EXPECT_NE(RefusalOf(Path), "accepted");
    }
    EXPECT_EQ(RefusalOf(Path), "accepted");
}

// Where the rows of one cell land, for bottom-up and top-down storage alike.
TEST(SourceBitmap, ReadSegmentPlacesTheCellInTheTopLeftCorner) {
    TTempDir Dir;
    const struct {
        const char* Name;
        // BottomRow is the cell's lowest row counted from the bottom of the image, and SkipRows is
        // how many of the tile's 256 rows the cell leaves unfilled. In a 300-row image the first
        // grid row ends at 300 - 256 = 44; the second has 44 rows left, so it starts at 0 and
        // skips 212.
        int Width, Height, X, RunWidth, BottomRow, SkipRows;
        int FirstImageRow; // image row (from the top) landing in tile row 0
    } Cases[] = {
        {"257x1 at X 256", 257, 1, 256, 1, 0, 255, 0},
        {"full cell", 600, 300, 256, 256, 44, 0, 0},
        {"300-row image, second grid row", 600, 300, 0, 256, 0, 212, 256},
        {"partial column, second grid row", 600, 300, 512, 88, 0, 212, 256},
        {"1x300 first cell", 1, 300, 0, 1, 44, 0, 0},
    };
    for (const bool TopDown : {false, true})
        for (const auto& Case : Cases) {
            const std::string Path = Dir / "source.bmp";
            test::WriteBmp(Path, {.Width = Case.Width,
                                  .Height = Case.Height,
                                  .TopDown = TopDown,
                                  .PixelOffset = 122});
            TSourceBitmap Source(Path);
            TTileBitmap Tile(256);
            Tile.Clear(clSilver, clBlack);
            // Kept to show what must stay untouched: the expected row starts as this copy and only
            // the cell's own pixels are replaced, so a write to the right of the cell or below it
            // fails the comparison.
            const TTileBitmap Cleared = Tile;
            Source.ReadSegment(Tile, Case.X, Case.RunWidth, Case.BottomRow, Case.SkipRows);
            const int Rows = 256 - Case.SkipRows;
            for (int Row = 0; Row < 256; ++Row) {
                const auto Line = TileRun(Tile, Row, 0, 256);
                auto Expected = TileRun(Cleared, Row, 0, 256);
                if (Row < Rows) {
                    const auto Image = PatternRun(Case.FirstImageRow + Row, Case.X, Case.RunWidth);
                    std::copy(Image.begin(), Image.end(), Expected.begin());
                }
                ASSERT_EQ(Line, Expected)
                    << Case.Name << (TopDown ? " top-down" : "") << ", tile row " << Row;
            }
            EXPECT_EQ(Source.MissingBytes(), 0u) << Case.Name;
        }
}

// Wide bands are read a few cells at a time; every cell must come out whole in any order.
TEST(SourceBitmap, EveryCellOfWideBandsInAnyOrder) {
    TTempDir Dir;
    const std::string Path = Dir / "wide.bmp";
    // 6001 = 23 * 256 + 113 gives 24 columns, the last 113 pixels wide, and 300 rows give a second
    // band of 44.
    const int Width = 6001, Height = 300;
    // The first two bytes carry the whole X, so pixels from a wrong column cannot match: X 0 gives
    // 0, 0 and X 256 gives 0, 1.
    const auto Pixel = [](int X, int Y) {
        return test::TBgr{std::uint8_t(X), std::uint8_t(X >> 8), std::uint8_t(Y)};
    };
    for (const bool TopDown : {false, true}) {
        test::WriteBmp(Path, {.Width = Width, .Height = Height, .TopDown = TopDown}, Pixel);
        TSourceBitmap Source(Path);
        std::vector<std::pair<int, int>> Cells; // (column, grid row)
        for (int J = 0; J < 2; ++J)
            for (int I = 0; I * 256 < Width; ++I)
                Cells.emplace_back(I, J);
        // Built as a separate vector first, because a vector must not insert a range of itself.
        // The walk back then asks for cells the reader has already moved past.
        std::vector<std::pair<int, int>> Backwards(Cells.rbegin(), Cells.rend());
        Cells.insert(Cells.end(), Backwards.begin(), Backwards.end());
        TTileBitmap Tile(256);
        for (const auto& [I, J] : Cells) {
            const int X = 256 * I, RunWidth = std::min(256, Width - X);
            const int BottomRow = std::max(Height - 256 * (J + 1), 0);
            const int SkipRows = std::max(256 * (J + 1) - Height, 0);
            // Without this, pixels left from the previous cell could pass for ones just read.
            Tile.Clear(clSilver, clSilver);
            Source.ReadSegment(Tile, X, RunWidth, BottomRow, SkipRows);
            for (int Row = 0; Row < 256 - SkipRows; ++Row)
                for (int Column = 0; Column < RunWidth; ++Column) {
                    const test::TBgr Want = Pixel(X + Column, 256 * J + Row);
                    const std::uint8_t* Got = Tile.ScanLine(Row) + 3 * Column;
                    ASSERT_TRUE(std::equal(Want.begin(), Want.end(), Got))
                        << (TopDown ? "top-down " : "") << "cell " << I << "," << J << " row "
                        << Row << " column " << Column;
                }
        }
        EXPECT_EQ(Source.MissingBytes(), 0u);
    }
}

// Cells taken to paint later must come out as ReadCell copies them, even once the reader has
// moved on through later chunks and been closed: each holds the chunk it lies in. Wide bands
// are read a few cells at a time, so the pass's order runs through several chunks. A file cut
// short shows that the missing bytes are counted as the cells are taken; read through the page
// cache, since the bands beyond its end count as ones to read from the disk.
TEST(SourceBitmap, CellsTakenToPaintLaterMatchTheCellsRead) {
    TTempDir Dir;
    const std::string Path = Dir / "wide.bmp";
    const int Width = 6001, Height = 600;
    const std::int64_t RowSize = FileRowSizeOf(Width);
    // The term with Y >> 8 sets rows 256 apart from each other: at X 0, row 0 gives 0 and row 256
    // gives 101, so a cell taken from the wrong band is noticed.
    const auto Pixel = [](int X, int Y) {
        return test::TBgr{std::uint8_t(X), std::uint8_t(X >> 8),
                          std::uint8_t((Y + (Y >> 8) * 101) ^ (X >> 4))};
    };
    for (const bool TopDown : {false, true})
        for (const bool RedFirst : {false, true})
            for (const bool Cut : {false, true}) {
                const std::string Name = std::string(TopDown ? "top-down" : "bottom-up") +
                                         (RedFirst ? ", red first" : "") + (Cut ? ", cut" : "");
                // The cut file keeps 500 whole stored rows and 1000 bytes of the next. Stored
                // bottom-up, it loses rows at the top of the image; stored top-down, at the
                // bottom.
                test::WriteBmp(Path,
                               {.Width = Width,
                                .Height = Height,
                                .TopDown = TopDown,
                                .TruncateTo = Cut ? 54 + RowSize * (Height - 100) + 1000 : -1},
                               Pixel);
                const TSourceReads Reads = Cut ? TSourceReads::PageCache : TSourceReads::Auto;
                const auto Open = [&] {
                    const TRasterLayout Layout{"tiff", Width, Height, TopDown, 54, RowSize, true};
                    // Two sources have the file open at once here, so both need the shared lock.
                    TSourceFile File = TSourceFile::Open(Path, TSourceLock::Shared);
                    return RedFirst
                               ? std::make_unique<TSourceBitmap>(std::move(File), Layout, Reads)
                               : std::make_unique<TSourceBitmap>(std::move(File), Reads);
                };
                auto Read = Open();
                auto Taken = Open();
                std::vector<TTileBitmap> Expected;
                std::vector<TCellPaint> Paints;
                TTileBitmap Tile(256);
                for (int Top = 0; Top < Height; Top += 256)
                    for (int X = 0; X < Width; X += 256) {
                        const int RunWidth = std::min(256, Width - X);
                        const int Rows = std::min(256, Height - Top);
                        Tile.Clear(clSilver, clBlue);
                        Read->ReadCell(Tile, X, RunWidth, Top, Rows);
                        Expected.push_back(Tile);
                        Paints.push_back(Taken->TakeCell(Tile, X, RunWidth, Top, Rows));
                        ASSERT_TRUE(Paints.back()) << Name << ": read through the page cache";
                    }
                EXPECT_EQ(Read->MissingBytes() > 0, Cut) << Name;
                // Compared before any paint has run and while the reader still exists, so the
                // count can only come from taking the cells.
                EXPECT_EQ(Taken->MissingBytes(), Read->MissingBytes()) << Name;
                Taken.reset();
                for (std::size_t K = 0; K < Paints.size(); ++K) {
                    // The same colours as before ReadCell, since bytes beyond the end of a cut
                    // file keep them and are compared too.
                    Tile.Clear(clSilver, clBlue);
                    Paints[K](Tile);
                    for (int Row = 0; Row < 256; ++Row)
                        ASSERT_EQ(TileRun(Tile, Row, 0, 256), TileRun(Expected[K], Row, 0, 256))
                            << Name << ", cell " << K << ", row " << Row;
                }
            }
}

TEST(SourceBitmap, CutOffFileDeliversWhatItHoldsAndCountsTheRest) {
    TTempDir Dir;
    const std::string Path = Dir / "cut.bmp";
    // 4 x 3 image, rows of 12 bytes; keep the bottom row and 5 bytes of the middle one.
    test::WriteBmp(Path, {.Width = 4, .Height = 3, .TruncateTo = 54 + 12 + 5});
    TSourceBitmap Source(Path);
    TTileBitmap Tile(256);
    Tile.Clear(clRed, clBlue);
    const TTileBitmap Cleared = Tile;
    Source.ReadSegment(Tile, 0, 4, 0, 253);
    EXPECT_EQ(TileRun(Tile, 2, 0, 4), PatternRun(2, 0, 4));
    auto Middle = TileRun(Cleared, 1, 0, 4);
    const auto Delivered = PatternRun(1, 0, 4);
    // Five bytes are the first pixel and the blue and green of the second; its red must keep the
    // cleared value.
    std::copy(Delivered.begin(), Delivered.begin() + 5, Middle.begin());
    EXPECT_EQ(TileRun(Tile, 1, 0, 4), Middle);
    EXPECT_EQ(TileRun(Tile, 0, 0, 256), TileRun(Cleared, 0, 0, 256));
    EXPECT_EQ(Source.MissingBytes(), 7u + 12u);
}

// A sparse file of about 4.6 GB: the top-right cell's rows lie beyond 2^32.
TEST(SourceBitmap, ReadsRunsBeyondFourGigabytes) {
    TTempDir Dir;
    const std::string Path = Dir / "huge.bmp";
    // Rows take 90004 bytes, so 51200 of them make 4608204800, above 2^32 = 4294967296.
    const int Width = 30001, Height = 51200;
    test::WriteBmp(Path, {.Width = Width, .Height = 0});
    std::string Header = test::ReadFile(Path);
    std::memcpy(Header.data() + 22, &Height, 4);
    test::WriteFile(Path, Header);
    const std::int64_t RowSize = FileRowSizeOf(Width);
    const std::int64_t FileSize = 54 + RowSize * Height;
    ASSERT_GT(FileSize, std::int64_t(1) << 32);
    // Extending the file this way leaves a hole that reads as zeros, so nothing but the rows
    // written below needs storing.
    ASSERT_EQ(::truncate(Path.c_str(), FileSize), 0);
    const int X = 29952, RunWidth = Width - X;
    {
        const int Out = ::open(Path.c_str(), O_WRONLY);
        for (int Y = 0; Y < 256; ++Y) {
            const auto Run = PatternRun(Y, X, RunWidth);
            // Rows are stored bottom-up, so image row 0 is the last one and its run starts at byte
            // 4608204706. Cut to 32 bits, that offset would fall in the hole and read zeros
            // instead of the pattern.
            const std::int64_t At = 54 + RowSize * (Height - 1 - Y) + 3 * X;
            ASSERT_EQ(::pwrite(Out, Run.data(), Run.size(), At), ssize_t(Run.size()));
        }
        ::close(Out);
    }
    TSourceBitmap Source(Path);
    TTileBitmap Tile(256);
    Tile.Clear(clSilver, clSilver);
    Source.ReadSegment(Tile, X, RunWidth, Height - 256, 0);
    for (int Row = 0; Row < 256; ++Row)
        ASSERT_EQ(TileRun(Tile, Row, 0, RunWidth), PatternRun(Row, X, RunWidth)) << Row;
    EXPECT_EQ(Source.MissingBytes(), 0u);
}

} // namespace
} // namespace zentrova
