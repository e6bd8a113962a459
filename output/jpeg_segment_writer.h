// TJpegSegmentWriter: the division pass's segment sink. Each WriteSegment encodes the tile's
// current pixels as a baseline JFIF JPEG in memory (jpeg_encoder.h) and then replaces FileName
// with those bytes whole (segment_file.h); the tile is read only during the call. A tile handed
// over again unchanged (same ContentStamp) is not encoded again: the same bytes serve. The file is
// on disk when the call returns, so Flush has nothing to wait for. A failure leaves the call
// as the exception of the step that failed, an earlier file named FileName unchanged and no
// temporary file behind; the writer stays usable. One writer serves one thread at a time.
#pragma once

#include "division_pass.h"
#include "jpeg_encoder.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

class TJpegSegmentWriter final : public ISegmentSink {
  public:
    TJpegSegmentWriter();
    explicit TJpegSegmentWriter(TSegmentEncoder Encoder);

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName) override;
    void Flush() override {}

  private:
    TSegmentEncoder FEncoder;
    // The last segment's bytes, which serve again while the tile has not changed since.
    std::vector<std::uint8_t> FBuffer;
    std::uint64_t FBufferStamp = 0;
};

} // namespace zentrova
