#include "decoded_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace zentrova {
namespace {

constexpr int Width = 700, Height = 600;

// Differs from band to band and from cell to cell, not only from row to row.
std::uint8_t PixelByte(int X, int Y, int Sample) {
    return std::uint8_t(X * 3 + Sample + Y * 5 + (Y >> 8) * 101 + (X >> 8) * 37);
}

// Rows of a known pattern; remembers the lowest row it was asked for, from any thread.
class TPatternDecoder final : public IRowDecoder {
  public:
    explicit TPatternDecoder(std::atomic<int>& DecodedTo) : FDecodedTo(DecodedTo) {}
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        for (int Row = 0; Row < Count; ++Row)
            for (int X = 0; X < Width; ++X)
                for (int Sample = 0; Sample < 3; ++Sample)
                    Bgr[Row * Stride + 3 * X + Sample] = PixelByte(X, First + Row, Sample);
        FDecodedTo = std::max(FDecodedTo.load(), First + Count);
    }

  private:
    std::atomic<int>& FDecodedTo;
};

TDecodedSource PatternSource(bool DecodeAhead, std::atomic<int>& DecodedTo) {
    TDecodedImage Image;
    Image.Format = "test";
    Image.Width = Width;
    Image.Height = Height;
    Image.Decoder = std::make_unique<TPatternDecoder>(DecodedTo);
    Image.DecodeAhead = DecodeAhead;
    return TDecodedSource(std::move(Image));
}

// Whether Tile shows the cell at (X, Top) over a tile cleared to Cleared.
bool ShowsCell(const TTileBitmap& Tile, const TTileBitmap& Cleared, int X, int Top) {
    const int RunWidth = std::min(256, Width - X), Rows = std::min(256, Height - Top);
    for (int Row = 0; Row < 256; ++Row)
        for (int Column = 0; Column < 256; ++Column)
            for (int Sample = 0; Sample < 3; ++Sample) {
                const bool InCell = Row < Rows && Column < RunWidth;
                const std::uint8_t Want = InCell ? PixelByte(X + Column, Top + Row, Sample)
                                                 : Cleared.ScanLine(Row)[3 * Column + Sample];
                if (Tile.ScanLine(Row)[3 * Column + Sample] != Want)
                    return false;
            }
    return true;
}

// A band's cells painted only once the pass has taken the next band's: the band they lie in must
// still be whole, though the source decoded the next one meanwhile.
TEST(DecodedSource, CellsTakenToPaintLaterShowTheirBandAfterTheNextIsDecoded) {
    for (const bool DecodeAhead : {false, true}) {
        std::atomic<int> DecodedTo{0};
        TDecodedSource Source = PatternSource(DecodeAhead, DecodedTo);
        TTileBitmap Cleared(256);
        Cleared.Clear(clSilver, clBlue);
        struct TTaken {
            TCellPaint Paint;
            int X, Top;
        };
        std::vector<TTaken> Before;
        for (int Top = 0; Top < Height + 256; Top += 256) {
            std::vector<TTaken> Band;
            for (int X = 0; Top < Height && X < Width; X += 256)
                Band.push_back({Source.TakeCell(Cleared, X, std::min(256, Width - X), Top,
                                                std::min(256, Height - Top)),
                                X, Top});
            for (TTaken& Cell : Before) {
                TTileBitmap Tile = Cleared;
                Cell.Paint(Tile);
                ASSERT_TRUE(ShowsCell(Tile, Cleared, Cell.X, Cell.Top))
                    << (DecodeAhead ? "decoding ahead, " : "") << "cell at " << Cell.X << ","
                    << Cell.Top;
            }
            Before = std::move(Band);
        }
    }
}

// Cells not yet painted hold their band: with two bands out, the source waits for the older one
// before it decodes a third, so memory stays two bands however far the pass runs ahead.
TEST(DecodedSource, WaitsForCellsTwoBandsBackBeforeDecodingFurther) {
    std::atomic<int> DecodedTo{0};
    TDecodedSource Source = PatternSource(false, DecodedTo);
    TTileBitmap Cleared(256);
    Cleared.Clear(clSilver, clBlue);
    TCellPaint First = Source.TakeCell(Cleared, 0, 256, 0, 256);
    TCellPaint Second = Source.TakeCell(Cleared, 0, 256, 256, 256);
    ASSERT_EQ(DecodedTo.load(), 512);
    auto Third = std::async(std::launch::async,
                            [&] { return Source.TakeCell(Cleared, 0, 256, 512, Height - 512); });
    EXPECT_EQ(Third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(DecodedTo.load(), 512) << "the third band waits";
    TTileBitmap Tile = Cleared;
    First(Tile);
    EXPECT_TRUE(ShowsCell(Tile, Cleared, 0, 0));
    First = nullptr;
    TCellPaint Taken = Third.get();
    EXPECT_EQ(DecodedTo.load(), Height);
    Tile = Cleared;
    Taken(Tile);
    EXPECT_TRUE(ShowsCell(Tile, Cleared, 0, 512));
}

} // namespace
} // namespace zentrova
