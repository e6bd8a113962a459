// TTileBitmap: one segment of Width x Height pixels being assembled, square unless it is the
// cropped edge of a layout, 3 bytes per pixel in the order blue, green, red, row 0 at the top. A
// new tile is all 0xFF (white, no frame); Clear paints a one-pixel BorderColor frame around an
// EmptyColor interior. Rows are reached only through ScanLine. Every change (Clear, or a writable
// ScanLine) gives the tile a new ContentStamp, unique in the process, so a sink can tell an
// unchanged tile from a changed one. A tile belongs to one thread at a time; it takes no lock.
#pragma once

#include "color.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zentrova {

class TTileBitmap {
  public:
    // Fails with EOutOfResources when the pixel store cannot be had.
    explicit TTileBitmap(int Size) : TTileBitmap(Size, Size) {}
    TTileBitmap(int Width, int Height);
    TTileBitmap(const TTileBitmap& Other);
    TTileBitmap& operator=(const TTileBitmap& Other);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Bytes from one row to the next: 3 x Width rounded up to a multiple of 4.
    std::size_t RowStride() const { return FRowStride; }

    void Clear(TColor EmptyColor, TColor BorderColor);

    // Row 0 is the top row. Any Row outside 0..Height-1 fails with EInvalidGraphicOperation
    // "Scan line index out of range" and leaves the tile as it was.
    std::uint8_t* ScanLine(int Row);
    const std::uint8_t* ScanLine(int Row) const;

    std::uint64_t ContentStamp() const;

  private:
    void CheckRow(int Row) const;
    void Touch();

    int FWidth;
    int FHeight;
    std::size_t FRowStride;
    std::unique_ptr<std::uint8_t[]> FPixels;
    // A write only marks the tile changed; the new stamp is drawn when asked for, since the
    // reader takes a writable row 256 times per cell.
    mutable std::uint64_t FContentStamp;
    mutable bool FChanged = false;
};

// A stamp that no content has had yet in this process: for content that did not come from a
// tile of this process (restored from a file) but must be told apart from every other.
std::uint64_t NextContentStamp();

// A cell's pixels as a source took them, not yet painted: run once, on any thread, it paints
// them into the top-left corner of a tile cleared for the cell, as the source's ReadCell would
// have, and reads nothing the source may change meanwhile. It lets the thread that encodes a
// tile do its copy, instead of the one thread that reads the source.
using TCellPaint = std::function<void(TTileBitmap& Tile)>;

} // namespace zentrova
