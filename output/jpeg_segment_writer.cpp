#include "jpeg_segment_writer.h"

#include "jpeg_encoder.h"
#include "segment_file.h"

namespace zentrova {

TJpegSegmentWriter::TJpegSegmentWriter()
    : FEncoder([](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
          EncodeJpegSegment(Tile, Out);
      }) {}

TJpegSegmentWriter::TJpegSegmentWriter(TSegmentEncoder Encoder) : FEncoder(std::move(Encoder)) {}

void TJpegSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName) {
    if (FBufferStamp != Tile.ContentStamp()) {
        FBufferStamp = 0;
        FEncoder(Tile, FBuffer);
        FBufferStamp = Tile.ContentStamp();
    }
    WriteSegmentFile(FileName, FBuffer.data(), FBuffer.size());
}

} // namespace zentrova
