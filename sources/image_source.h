// IImageSource: an open source image as the pass reads it, whatever its format: its size, and
// the pixels of the cells of one grid band at a time, as 8-bit blue, green, red. The pass asks
// for bands from the top down and, within a band, for cells from the left; a source may read
// ahead on that promise. A source holds its file open, under the lock asked for, for its life.
// A source whose file embeds an ICC profile gives its pixels converted into sRGB through it
// (color_profile.h), unless asked to keep them as stored; a bitmap has none.
// Failures are exceptions with the system's messages (EFOpenError, EBitmapFormatError for a file
// the source will not read (a damaged profile among them), EInvalidGraphic naming the file and the
// cause for one that does not decode); pixels written into tiles before a failure are whole. One
// thread at a time.
//
// OpenImageSource decides the format by the file's first bytes, never by its name: TIFF and
// BigTIFF, JPEG, PNG, JPEG 2000 (a JP2 file or a raw codestream), and everything else as a BMP, whose reader then says what it lacks.
#pragma once

#include "color.h"
#include "color_profile.h"
#include "source_file.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zentrova {

// The largest width or height of any source, so that grid arithmetic stays in int.
inline constexpr std::int64_t MaxImageExtent = 1 << 30;

class IImageSource {
  public:
    virtual ~IImageSource() = default;

    // "bmp", "tiff", "jpeg", "png", "jpeg2000".
    virtual const char* Format() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // The file's size and modification time (nanoseconds since the epoch) when it was opened.
    virtual std::int64_t FileSize() const = 0;
    virtual std::int64_t ModifiedNanoseconds() const = 0;

    // Copies image columns X..X+RunWidth-1 of image rows Top..Top+Rows-1, counted from the top,
    // into tile rows 0..Rows-1, columns 0..RunWidth-1, through ScanLine.
    virtual void ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) = 0;
    // Takes the cell's pixels that ReadCell would copy into Tile, for another thread to paint
    // into it later (TCellPaint), and counts missing bytes as ReadCell does; empty when this
    // source copies its cells only itself, and then the caller reads the same cell with ReadCell.
    // A cell taken holds what it is painted from until it is painted or dropped, and a source
    // may wait for the cells taken two bands before to let go before it reads further: paint or
    // drop them on threads that do not wait for the caller.
    virtual TCellPaint TakeCell(const TTileBitmap& /*Tile*/, int /*X*/, int /*RunWidth*/,
                                int /*Top*/, int /*Rows*/) {
        return {};
    }
    // The reads go no lower than the top Rows image rows: nothing below them is read ahead.
    // Call before the first read.
    virtual void LimitReadAhead(int Rows) = 0;

    // Pixel bytes the file lacks (a bitmap cut short), not delivered: the tile keeps what it had.
    virtual std::uint64_t MissingBytes() const { return 0; }
    // What reading the top Rows image rows in full would count as missing.
    virtual std::uint64_t MissingBytesOfTopRows(int) const { return 0; }
    // The checksum of the embedded profile the pixels are converted through (color_profile.h);
    // empty when they are cut as stored.
    virtual std::string ProfileChecksum() const { return {}; }
};

struct TSourceOptions {
    TSourceLock Lock = TSourceLock::Exclusive;
    // The colour outside the image, over which the pixels of a source with alpha are blended.
    TColor Background = clSilver;
    // Through the source's embedded profile into sRGB, or as stored.
    TColorHandling Colors = TColorHandling::ToSrgb;
};

// The format a file's first bytes (Size of them, 12 will do) name: "tiff", "jpeg", "png",
// "jpeg2000", else "bmp".
const char* FormatOfContent(const std::uint8_t* Head, std::size_t Size);

std::unique_ptr<IImageSource> OpenImageSource(const std::string& FileName,
                                              const TSourceOptions& Options = {});

} // namespace zentrova
