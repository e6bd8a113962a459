#include "jpeg_segment_writer.h"

#include "jpeg_encoder.h"
#include "segment_file.h"

namespace zentrova {

TJpegSegmentWriter::TJpegSegmentWriter()
    : FEncoder([](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
          EncodeJpegSegment(Tile, Out);
      }) {}

TJpegSegmentWriter::TJpegSegmentWriter(TSegmentEncoder Encoder) : FEncoder(std::move(Encoder)) {}

namespace {
// A pyramid hands over one tile of each level between two of the same level at most.
constexpr std::size_t RecentEncodings = 8;
} // namespace

TJpegSegmentWriter::TEncoding& TJpegSegmentWriter::Encoding(const TTileBitmap& Tile) {
    const std::uint64_t Stamp = Tile.ContentStamp();
    for (auto Entry = FRecent.begin(); Entry != FRecent.end(); ++Entry)
        if (Entry->Stamp == Stamp) {
            TEncoding Found = std::move(*Entry);
            FRecent.erase(Entry);
            return FRecent.emplace_back(std::move(Found));
        }
    // The least recently used buffer is reused, keeping its capacity.
    TEncoding Next;
    if (FRecent.size() == RecentEncodings) {
        Next = std::move(FRecent.front());
        FRecent.pop_front();
    }
    TEncoding& Entry = FRecent.emplace_back(std::move(Next));
    Entry.Stamp = 0;
    FEncoder(Tile, Entry.Bytes);
    Entry.Stamp = Stamp;
    return Entry;
}

void TJpegSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName) {
    const TEncoding& Segment = Encoding(Tile);
    WriteSegmentFile(FileName, Segment.Bytes.data(), Segment.Bytes.size());
}

} // namespace zentrova
