// TJpegSegmentWriter: the division pass's segment sink. Each WriteSegment encodes the tile's
// current pixels as a baseline JFIF JPEG in memory (jpeg_encoder.h) and then replaces FileName
// with those bytes whole (segment_file.h); the tile is read only during the call. The file is
// on disk when the call returns, so Flush has nothing to wait for. A failure leaves the call
// as the exception of the step that failed, an earlier file named FileName unchanged and no
// temporary file behind; the writer stays usable. One writer serves one thread at a time.
#pragma once

#include "division_pass.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

class TJpegSegmentWriter final : public ISegmentSink {
  public:
    // Encodes Tile into Out, emptied first; a seam for tests to put a failing encoder in.
    using TEncoder = void (*)(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out);

    TJpegSegmentWriter();
    explicit TJpegSegmentWriter(TEncoder Encoder);

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName) override;
    void Flush() override {}

  private:
    TEncoder FEncoder;
    // Holds the last segment's bytes until the next call; reused to spare an allocation.
    std::vector<std::uint8_t> FBuffer;
};

} // namespace zentrova
