// Encoding one tile as a lossy WebP in memory through libwebp's simple encoding interface
// (WebPEncode into a WebPMemoryWriter): a RIFF file holding one VP8 bitstream and nothing else,
// so a tile carries no EXIF, XMP or ICC chunk whatever the source held. Each call makes and frees
// its own picture and touches no global state, so concurrent calls on different tiles and buffers
// are safe. A failure leaves as an exception (EOutOfMemory "Out of memory", EWebP "WebP error
// #<WebPEncodingError>"); Out then holds no complete tile.
#pragma once

#include "errors.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <vector>

namespace zentrova {

class EWebP : public EInvalidGraphic {
  public:
    using EInvalidGraphic::EInvalidGraphic;
};

// Encodes the tile's pixels, as read through ScanLine from the top down, at Quality (1 ... 100,
// libwebp's scale); the tile is not changed. Out is emptied first and receives the whole file.
void EncodeWebpSegment(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out, int Quality);

} // namespace zentrova
