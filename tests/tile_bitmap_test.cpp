/*
 * Checks TTileBitmap's pixel layout, its painting by Clear, its row bounds and its content stamp.
 * Pixels are read back through ScanLine, mostly with PixelAt, and compared with values worked out
 * in the tests.
 */
#include "errors.h"
#include "tile_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentrova {
namespace {

// Returns the three bytes in memory order, so expected values are written blue first.
std::vector<std::uint8_t> PixelAt(const TTileBitmap& Tile, int X, int Y) {
    const std::uint8_t* P = Tile.ScanLine(Y) + 3 * X;
    return {P[0], P[1], P[2]};
}

TEST(TileBitmap, NewTileIsWhiteWithoutFrame) {
    const TTileBitmap Tile(256);
    EXPECT_EQ(Tile.Width(), 256);
    EXPECT_EQ(Tile.Height(), 256);
    EXPECT_EQ(Tile.RowStride(), 768u);
    for (int Y = 0; Y < 256; ++Y)
        for (int X = 0; X < 768; ++X)
            ASSERT_EQ(Tile.ScanLine(Y)[X], 0xFF) << "row " << Y << " byte " << X;
}

// Three bytes a pixel, rounded up to a multiple of 4: size 5 needs 15 and gets 16, size 257 needs
// 771 and gets 772.
TEST(TileBitmap, RowStrideIsAlignedToFourBytes) {
    const struct {
        int Size;
        std::size_t Stride;
    } Cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {255, 768}, {256, 768}, {257, 772}};
    for (const auto& Case : Cases)
        EXPECT_EQ(TTileBitmap(Case.Size).RowStride(), Case.Stride) << Case.Size;
}

// Frame in BorderColor (corners included), interior in EmptyColor, bytes blue-green-red.
TEST(TileBitmap, ClearPaintsFrameAndInterior) {
    // The small sizes are the edge cases: 3 leaves a single interior pixel, while 2 and 1 are all
    // frame.
    const struct {
        int Size;
        TColor Empty, Border;
    } Cases[] = {{256, clSilver, clBlack}, {256, clRed, clBlue}, {5, 0x123456, 0xABCDEF},
                 {3, clWhite, clBlack},    {2, clRed, clBlue},   {1, clRed, clBlue}};
    for (const auto& Case : Cases) {
        TTileBitmap Tile(Case.Size);
        Tile.ScanLine(Case.Size / 2)[0] = 0x77; // leftovers of an earlier cell must vanish
        Tile.Clear(Case.Empty, Case.Border);
        const int Last = Case.Size - 1;
        for (int Y = 0; Y < Case.Size; ++Y)
            for (int X = 0; X < Case.Size; ++X) {
                const bool OnFrame = X == 0 || Y == 0 || X == Last || Y == Last;
                const TColor C = OnFrame ? Case.Border : Case.Empty;
                const std::vector<std::uint8_t> Expected = {BlueOf(C), GreenOf(C), RedOf(C)};
                ASSERT_EQ(PixelAt(Tile, X, Y), Expected)
                    << "size " << Case.Size << " at " << X << "," << Y;
            }
    }
}

TEST(TileBitmap, ColorBytesAreBlueGreenRed) {
    TTileBitmap Tile(4);
    Tile.Clear(clRed, clBlue);
    // In a tile of 4, (1, 1) is interior and (0, 0) is frame, so one Clear shows both colours'
    // byte order.
    EXPECT_EQ(PixelAt(Tile, 1, 1), (std::vector<std::uint8_t>{0x00, 0x00, 0xFF}));
    EXPECT_EQ(PixelAt(Tile, 0, 0), (std::vector<std::uint8_t>{0xFF, 0x00, 0x00}));
    Tile.Clear(clSilver, clSilver);
    for (int Y = 0; Y < 4; ++Y)
        for (int X = 0; X < 4; ++X)
            EXPECT_EQ(PixelAt(Tile, X, Y), (std::vector<std::uint8_t>{0xC0, 0xC0, 0xC0}));
}

TEST(TileBitmap, ScanLineOutsideTheTileFailsAndChangesNothing) {
    TTileBitmap Tile(256);
    const std::uint64_t Stamp = Tile.ContentStamp();
    // The smallest int is written as a subtraction because 2147483648 doesn't fit in an int, and
    // the list needs a single type.
    for (const int Row : {-1, 256, -2147483647 - 1, 2147483647}) {
        // Caught by hand so that the message can be checked too; ADD_FAILURE lets the remaining
        // rows run.
        try {
            Tile.ScanLine(Row);
            ADD_FAILURE() << "row " << Row << " accepted";
        } catch (const EInvalidGraphicOperation& Error) {
            EXPECT_STREQ(Error.what(), "Scan line index out of range");
        }
    }
    // Must come before the next check, whose calls on a non-const tile change the stamp.
    EXPECT_EQ(Tile.ContentStamp(), Stamp);
    // Rows lie upwards in memory, 768 bytes apart, with row 0 first.
    EXPECT_EQ(Tile.ScanLine(255) - Tile.ScanLine(0), 255 * 768);
}

TEST(TileBitmap, ContentStampChangesWithEveryWriteOnly) {
    TTileBitmap Tile(8);
    const TTileBitmap Other(8);
    const std::uint64_t New = Tile.ContentStamp();
    // Even two untouched tiles of the same size have different stamps.
    EXPECT_NE(New, Other.ContentStamp());
    // The const overload only reads, so it must leave the stamp alone.
    std::as_const(Tile).ScanLine(3);
    EXPECT_EQ(Tile.ContentStamp(), New);
    Tile.Clear(clSilver, clSilver);
    const std::uint64_t Cleared = Tile.ContentStamp();
    EXPECT_NE(Cleared, New);
    // Asking for a writable row counts as a write, even though no byte is changed here.
    Tile.ScanLine(0);
    EXPECT_NE(Tile.ContentStamp(), Cleared);
}

} // namespace
} // namespace zentrova
