// What a JPEG 2000 file claims, read from its boxes and its codestream's main header by this
// code alone, before OpenJPEG sees the file: OpenJPEG allocates what the main header claims
// (every tile's coding parameters at once, a decoded tile of the size SIZ gives) and accepts a
// codestream whose tiles are missing. So the sizes and counts are bounded here, every tile-part
// is walked through its SOT marker (one small read each, no entropy-coded data), and a file
// whose tiles are not all present and whole is refused before any pixel is decoded.
//
// ReadJpeg2000Header reads a JP2 file (its signature box, the boxes of its header and the
// codestream box) or a raw codestream (SOC then SIZ). It fails with EBitmapFormatError for a file
// that is not one or claims what no reader should allocate, and with EInvalidGraphic naming the
// file and the cause for one that is damaged or cut short.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zentrova {

struct TJ2kComponent {
    int Precision = 8; // bits, 1 to 38
    bool Signed = false;
    int Dx = 1; // subsampling
    int Dy = 1;
};

// The JP2 colour box (colr): an enumerated colour space or an ICC profile.
struct TJ2kColour {
    int Method = 0;     // 0: no colr box (a raw codestream, or none given)
    int Enumerated = 0; // 16 sRGB, 17 grey, 18 sYCC, 12 CMYK, 14 Lab, 24 e-sYCC, ...
    std::vector<std::uint8_t> Icc;
};

struct TJ2kHeader {
    bool Jp2 = false; // JP2 boxes around the codestream, else a raw codestream
    // The reference grid (SIZ): the image lies in X0 ... X1 - 1, Y0 ... Y1 - 1; the tiles
    // start at TileX0, TileY0 and are TileWidth x TileHeight.
    std::int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    std::int64_t TileX0 = 0, TileY0 = 0, TileWidth = 0, TileHeight = 0;
    int TilesAcross = 0, TilesDown = 0;
    std::vector<TJ2kComponent> Components;
    TJ2kColour Colour;
    bool Palette = false; // a pclr box
    // The cdef type of each component that has one: 0 colour, 1 opacity, 2 premultiplied
    // opacity.
    std::vector<int> ChannelTypes;
    std::int64_t CodestreamOffset = 0;
    std::int64_t CodestreamBytes = 0;
    std::int64_t LargestTileBytes = 0; // compressed, every tile-part of one tile together

    std::int64_t Width() const { return X1 - X0; }
    std::int64_t Height() const { return Y1 - Y0; }
    std::int64_t Tiles() const { return std::int64_t(TilesAcross) * TilesDown; }
};

// Reads Count bytes at Offset into Buffer and returns how many there were.
using TReadAt = std::function<std::size_t(void* Buffer, std::size_t Count, std::int64_t Offset)>;

// "jp2" or "j2k" when the first bytes (Size of them, 12 will do) begin a JP2 signature box or a
// codestream's SOC and SIZ markers, else empty.
const char* Jpeg2000KindOfContent(const std::uint8_t* Head, std::size_t Size);

TJ2kHeader ReadJpeg2000Header(const TReadAt& Read, std::int64_t FileSize,
                              const std::string& FileName);

} // namespace zentrova
