/*
 * Keeps a tile's pixels in one heap block of padded rows and tracks when they change. Clear and
 * the writable ScanLine only set a mark through Touch; ContentStamp turns that mark into a fresh
 * number when next asked. A copy takes over the source's stamp with its pixels, so both count as
 * the same content until one changes.
 */
#include "tile_bitmap.h"

#include "errors.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zentrova {

// The atomic increment keeps numbers distinct across threads; the first one drawn is 1.
std::uint64_t NextContentStamp() {
    static std::atomic<std::uint64_t> LastStamp{0};
    return ++LastStamp;
}

namespace {

std::unique_ptr<std::uint8_t[]> AllocatePixels(std::size_t Bytes) {
    std::unique_ptr<std::uint8_t[]> Pixels(new (std::nothrow) std::uint8_t[Bytes]);
    if (!Pixels)
        throw EOutOfResources("Out of system resources");
    return Pixels;
}

void PaintPixels(std::uint8_t* Row, int First, int Count, TColor Color) {
    const TColor Rgb = ColorToRGB(Color);
    std::uint8_t* Pixel = Row + 3 * First;
    for (int X = 0; X < Count; ++X, Pixel += 3) {
        Pixel[0] = BlueOf(Rgb);
        Pixel[1] = GreenOf(Rgb);
        Pixel[2] = RedOf(Rgb);
    }
}

} // namespace

TTileBitmap::TTileBitmap(int Width, int Height) : FWidth(Width), FHeight(Height) {
    if (Width < 1 || Height < 1)
        throw std::invalid_argument("tile size must be positive");
    // Rounds up to whole 32-bit words: Width 5 gives (120 + 31) / 32 = 4 words, so 16 bytes for 15
    // bytes of pixels.
    FRowStride = ((24 * std::size_t(Width) + 31) / 32) * 4;
    const std::size_t Bytes = FRowStride * std::size_t(Height);
    FPixels = AllocatePixels(Bytes);
    std::memset(FPixels.get(), 0xFF, Bytes);
    FContentStamp = NextContentStamp();
}

TTileBitmap::TTileBitmap(const TTileBitmap& Other)
    : FWidth(Other.FWidth), FHeight(Other.FHeight), FRowStride(Other.FRowStride),
      FPixels(AllocatePixels(Other.FRowStride * std::size_t(Other.FHeight))),
      FContentStamp(Other.ContentStamp()) {
    std::memcpy(FPixels.get(), Other.FPixels.get(), FRowStride * std::size_t(FHeight));
}

TTileBitmap& TTileBitmap::operator=(const TTileBitmap& Other) {
    if (this == &Other)
        return *this;
    if (FWidth != Other.FWidth || FHeight != Other.FHeight) {
        // Allocated before the size fields change, so a throw leaves this tile as it was.
        FPixels = AllocatePixels(Other.FRowStride * std::size_t(Other.FHeight));
        FWidth = Other.FWidth;
        FHeight = Other.FHeight;
        FRowStride = Other.FRowStride;
    }
    std::memcpy(FPixels.get(), Other.FPixels.get(), FRowStride * std::size_t(FHeight));
    FContentStamp = Other.ContentStamp();
    // A mark left from earlier writes would make ContentStamp replace the stamp just copied.
    FChanged = false;
    return *this;
}

void TTileBitmap::Clear(TColor EmptyColor, TColor BorderColor) {
    const int W = FWidth;
    const int H = FHeight;
    std::uint8_t* Top = FPixels.get();
    PaintPixels(Top, 0, W, BorderColor);
    if (H > 1)
        std::memcpy(Top + (H - 1) * FRowStride, Top, 3 * std::size_t(W));
    if (H > 2) {
        std::uint8_t* Inner = Top + FRowStride;
        PaintPixels(Inner, 0, 1, BorderColor);
        // A width of 1 gives a count of -1 and a width of 2 gives 0; both paint nothing here.
        PaintPixels(Inner, 1, W - 2, EmptyColor);
        PaintPixels(Inner, W - 1, 1, BorderColor);
        for (int Row = 2; Row < H - 1; ++Row)
            std::memcpy(Top + Row * FRowStride, Inner, 3 * std::size_t(W));
    }
    Touch();
}

void TTileBitmap::CheckRow(int Row) const {
    if (Row < 0 || Row >= FHeight)
        throw EInvalidGraphicOperation("Scan line index out of range");
}

std::uint8_t* TTileBitmap::ScanLine(int Row) {
    CheckRow(Row);
    // Marked when the pointer is handed out, not when bytes are written: after a ContentStamp
    // call, take the row again before writing more.
    Touch();
    return FPixels.get() + std::size_t(Row) * FRowStride;
}

const std::uint8_t* TTileBitmap::ScanLine(int Row) const {
    CheckRow(Row);
    return FPixels.get() + std::size_t(Row) * FRowStride;
}

std::uint64_t TTileBitmap::ContentStamp() const {
    if (FChanged) {
        FContentStamp = NextContentStamp();
        FChanged = false;
    }
    return FContentStamp;
}

void TTileBitmap::Touch() {
    FChanged = true;
}

} // namespace zentrova
