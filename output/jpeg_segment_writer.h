// TJpegSegmentWriter: the division pass's segment sink. Each WriteSegment encodes the tile's
// current pixels as a baseline JFIF JPEG in memory (jpeg_encoder.h) and then replaces FileName
// with those bytes whole (segment_file.h); the tile is read only during the call. A tile with
// the ContentStamp of one of the last few distinct tiles handed over is not encoded again: the
// same bytes serve (so a pyramid's levels, interleaved, each keep their blank tile's encoding). The
// file is on disk when the call returns, so Flush has nothing to wait for. A failure leaves the
// call as the exception of the step that failed, an earlier file named FileName unchanged and no
// temporary file behind; the writer stays usable. One writer serves one thread at a time.
#pragma once

#include "division_pass.h"
#include "jpeg_encoder.h"
#include "recent_encodings.h"
#include "segment_file.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

class TJpegSegmentWriter final : public ISegmentSink {
  public:
    TJpegSegmentWriter();
    // Encoder: how a tile is encoded. With a Store, each segment's bytes go to Store in place of
    // a file.
    explicit TJpegSegmentWriter(TSegmentEncoder Encoder, TSegmentStore Store = {});

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override {}

  private:
    const std::vector<std::uint8_t>& Encode(const TTileBitmap& Tile);

    TSegmentEncoder FEncoder;
    TRecentEncodings<std::vector<std::uint8_t>> FRecent;
    TSegmentStore FStore;
};

} // namespace zentrova
