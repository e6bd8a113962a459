// Encoding one tile as a baseline JFIF JPEG in memory, through the libjpeg 6b interface with
// the fixed settings of the segment writer (quality 90 unless a pyramid asks for another, float
// DCT, 4:2:0, standard Huffman tables, no restart markers). Each call makes and destroys its own
// compression object and touches no global state, so concurrent calls on different tiles and
// buffers are safe. A failure leaves as an exception (EJPEG "JPEG error #<msg_code>", EOutOfMemory
// "Out of memory", EStreamError "Out of memory while expanding memory stream"); no C++ exception
// ever crosses a libjpeg frame. After a failure Out holds no complete segment; its capacity stays.
#pragma once

#include "tile_bitmap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace zentrova {

inline constexpr int JpegQuality = 90;

// Interchange: a whole JFIF file. Abbreviated: the same image without its tables and JFIF
// marker, for a container that holds the tables once (TIFF's JPEGTables); its entropy-coded
// data is the interchange stream's, byte for byte.
enum class TJpegStream { Interchange, Abbreviated };

// Encodes Height rows of Width pixels, bytes blue, green, red; Rows[Y] is row Y from the top
// and holds at least 3 x Width bytes. Out is emptied first and receives the whole file.
// More than MaxBytes of output counts as a memory stream that cannot grow. The width, height
// and limit reach the library unchecked, so a test can provoke its errors with them
// (a height of 0 gives JERR_EMPTY_IMAGE, a width above 65500 JERR_IMAGE_TOO_BIG).
void EncodeJpegRows(int Width, int Height, const std::uint8_t* const* Rows,
                    std::vector<std::uint8_t>& Out,
                    std::size_t MaxBytes = std::numeric_limits<std::size_t>::max(),
                    TJpegStream Stream = TJpegStream::Interchange, int Quality = JpegQuality);

// The tables every stream of the writer uses (both quantisation tables and the four standard
// Huffman tables) as a tables-only stream: SOI, DQT, DHT, EOI.
std::vector<std::uint8_t> JpegTables(int Quality = JpegQuality);

// The tile's pixels as read through ScanLine, from the top down; the tile is not changed.
void EncodeJpegSegment(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out,
                       TJpegStream Stream = TJpegStream::Interchange, int Quality = JpegQuality);
std::vector<std::uint8_t> EncodeJpegSegment(const TTileBitmap& Tile);

// How a writer turns a tile into a segment's bytes; EncodeJpegSegment unless a test or a
// front end wraps it.
using TSegmentEncoder =
    std::function<void(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out)>;

} // namespace zentrova
