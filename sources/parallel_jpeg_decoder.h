// A JPEG's bands decoded on many cores, each band's rows byte for byte what one sequential
// libjpeg decode gives (out_color_space JCS_EXT_BGR, libjpeg's default fancy upsampling).
//
// Each band of rows asked for is cut into slices of whole MCU rows, one per thread, and each
// slice is decoded by a libjpeg decompressor of its own from a stream made for it
// (jpeg_band_stream.h). Where the chroma is upsampled from the rows above and below, a slice's
// first row lacks its chroma neighbour above, so the stream of the slice before goes one image
// row further, into the next row of MCUs, and gives that row instead: the slices overlap by one
// row, and the band's last slice gives the next band's first row, held until it is asked for.
// A band whose first row is not held starts its first slice a row of MCUs higher, as context.
// Where a slice starts is known from the restart markers (a JPEG whose intervals start rows of
// MCUs) or from an index of the entropy-coded data (jpeg_entropy_index.h) made by a thread of
// its own that runs ahead of the slices. Anything neither understands (progressive, arithmetic
// coding, 12 bits, several scans, restart intervals that start rows of MCUs less often than
// every other row) keeps to the sequential decoder; so do the rows from the first slice the
// index cannot vouch for, or whose stream libjpeg will not decode, to the image's end: a damaged
// file fails, or decodes, as it does sequentially.
//
// Memory, beside the caller's band: the index (about 32 bytes a row of MCUs), the held row
// (3 x Width bytes), and for each slice in flight one libjpeg decompressor, its stream (the
// slice's compressed bytes, three times: as read, unstuffed and shifted, and as the stream) and
// a scratch row of 3 x Width bytes. Threads: the cores this process may run on (one slice per
// row of MCUs at most), started for each band, and the index's; with two cores or fewer, the
// sequential decoder. DecodeRows is called from one thread at a time.
#pragma once

#include "decoded_source.h"
#include "jpeg_decoding.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace zentrova {

enum class TJpegDecoding { Sequential, RestartMarkers, EntropyIndex };

// How Decoder's image (whose header it has read) would be decoded on more than two cores.
TJpegDecoding JpegDecodingOf(const TJpegDecoder& Decoder);

// Decoder itself when its image keeps to the sequential decoder or Threads is 2 or fewer; else a
// decoder that holds it for the rows it decodes sequentially. Threads 0: the cores this process
// may run on.
std::unique_ptr<IRowDecoder> MakeJpegRowDecoder(std::unique_ptr<TJpegDecoder> Decoder,
                                                unsigned Threads = 0);

// Where the rows a decoder made by MakeJpegRowDecoder decoded so far came from: slices, or the
// sequential decoder (rows the index could not vouch for, and every row after them); nullopt
// for the sequential decoder itself.
struct TJpegDecodeCounts {
    std::int64_t SliceRows = 0;
    std::int64_t SequentialRows = 0;
};
std::optional<TJpegDecodeCounts> JpegDecodeCountsOf(const IRowDecoder& Decoder);

} // namespace zentrova
