/*
 * Looks up each tile's stamp among the recent encodings, encodes only on a miss, and passes the
 * bytes to the store under the given file name.
 */
#include "jpeg_segment_writer.h"

#include "jpeg_encoder.h"
#include "segment_file.h"

namespace zentrova {

TJpegSegmentWriter::TJpegSegmentWriter()
    : TJpegSegmentWriter([](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
          EncodeJpegSegment(Tile, Out);
      }) {}

// An empty Store is replaced by a TSegmentFileWriter, so FStore can be called without a check.
TJpegSegmentWriter::TJpegSegmentWriter(TSegmentEncoder Encoder, TSegmentStore Store)
    : FEncoder(std::move(Encoder)),
      FStore(Store ? std::move(Store) : TSegmentStore(TSegmentFileWriter())) {}

// A failed encoding is forgotten at once, so its stamp never names bytes that are not a whole
// segment.
const std::vector<std::uint8_t>& TJpegSegmentWriter::Encode(const TTileBitmap& Tile) {
    // The entry is made before encoding so that the encoder fills the kept buffer directly,
    // without a copy.
    std::vector<std::uint8_t>& Bytes = FRecent.Add(Tile.ContentStamp());
    try {
        FEncoder(Tile, Bytes);
    } catch (...) {
        FRecent.ForgetNewest();
        throw;
    }
    return Bytes;
}

void TJpegSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                      const TGridCell&) {
    const std::vector<std::uint8_t>* Bytes = FRecent.Find(Tile.ContentStamp());
    if (!Bytes)
        Bytes = &Encode(Tile);
    FStore(FileName, Bytes->data(), Bytes->size());
}

} // namespace zentrova
