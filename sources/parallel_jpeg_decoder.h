// A JPEG's bands decoded on many cores, each band's rows byte for byte what one sequential
// libjpeg decode gives (out_color_space JCS_EXT_BGR, libjpeg's default fancy upsampling).
//
// Each band of rows asked for is cut into slices of whole MCU rows, one per thread, and each
// slice is decoded by a libjpeg decompressor of its own from a stream made for it
// (jpeg_band_stream.h): it starts one row of MCUs above the slice when the chroma is upsampled
// from the rows around it, and ends one row below, so that the slice's own rows see the same
// neighbours as in a sequential decode; the rows of context are decoded and dropped. Where a
// slice starts is known from the restart markers (a JPEG whose intervals start rows of MCUs) or
// from an index of the entropy-coded data (jpeg_entropy_index.h) made by a thread of its own
// that runs ahead of the slices. Anything neither understands (progressive, arithmetic coding,
// 12 bits, several scans, restart intervals that do not start rows) keeps to the sequential
// decoder; so do the rows from the first slice the index cannot vouch for, or whose stream
// libjpeg will not decode, to the image's end: a damaged file fails, or decodes, as it does
// sequentially.
//
// Memory, beside the caller's band: the index (40 bytes a row of MCUs), and for each slice in
// flight one libjpeg decompressor, its stream (the slice's compressed bytes, twice) and a
// scratch row of 3 x Width bytes. Threads: the cores this process may run on, at most one slice
// per row of MCUs (two with context rows); with two cores or fewer, the sequential decoder.
// DecodeRows is called from one thread at a time.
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
