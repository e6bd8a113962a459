#include "jpeg_segment_writer.h"

#include "jpeg_encoder.h"
#include "segment_file.h"

namespace zentrova {

TJpegSegmentWriter::TJpegSegmentWriter()
    : FEncoder([](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
          EncodeJpegSegment(Tile, Out);
      }) {}

TJpegSegmentWriter::TJpegSegmentWriter(TEncoder Encoder) : FEncoder(Encoder) {}

void TJpegSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName) {
    FEncoder(Tile, FBuffer);
    WriteSegmentFile(FileName, FBuffer.data(), FBuffer.size());
}

} // namespace zentrova
