/*
 * Hands the tiles that show part of the image to an encoding writer and passes the encoded bytes
 * on with their TIFF position. The writer's callback gets no directory or index, so WriteSegment
 * queues both in FOrder and the callback takes them from the front. This pairing relies on one
 * queue entry per tile written, in the same order.
 */
#include "tiff_tile_sink.h"

#include "jpeg_encoder.h"
#include "segment_writers.h"

#include <cstring>

namespace zentrova {

TTiffTileSink::TTiffTileSink(TTileLayout Layout, TColor EmptyColor, unsigned Threads,
                             std::atomic<std::uint64_t>* EncodedCount, TTileStore Store)
    : FLayout(std::move(Layout)), FEmptyColor(EmptyColor) {
    // The writer's committer hands the bytes over in the order the tiles went in.
    FWriter = CreateSegmentWriter(
        Threads, EncodedCount,
        [Order = FOrder, Store = std::move(Store)](const std::string&, const std::uint8_t* Bytes,
                                                   std::size_t Count) {
            std::pair<int, std::uint64_t> Tile;
            {
                const std::lock_guard Guard(Order->Lock);
                Tile = Order->Waiting.front();
                Order->Waiting.pop_front();
            }
            Store(Tile.first, Tile.second, Bytes, Count);
        },
        TJpegStream::Abbreviated, FLayout.Format());
}

void TTiffTileSink::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                 const TGridCell& Cell) {
    const TImageExtent Kept = FLayout.KeptExtent(Cell.Level, Cell.Column, Cell.Row);
    // Dropped before anything is queued, so the queue and the writer stay in step.
    if (Kept.Width == 0)
        return;
    const int Directory = FLayout.TopLevel() - Cell.Level;
    const TImageExtent Extent = FLayout.Image().Halved(Directory);
    // Tiles per row, rounded up: width 1000 with tiles of 256 gives 4, so column 1 of row 2 has
    // index 9.
    const std::uint64_t Across = (std::uint64_t(Extent.Width) + Tile.Width() - 1) / Tile.Width();
    {
        // Queued before the writer gets the tile, because its callback may run on another thread
        // at once and expects an entry.
        const std::lock_guard Guard(FOrder->Lock);
        FOrder->Waiting.emplace_back(Directory, std::uint64_t(Cell.Row) * Across + Cell.Column);
    }
    const bool Whole = Kept.Width == Tile.Width() && Kept.Height == Tile.Height();
    FWriter->WriteSegment(Whole ? Tile : Padded(Tile, Kept), FileName, Cell);
}

// Past the image's edge the pyramid's pixels mean nothing (or show the grid's frame); the TIFF
// shows the empty colour there.
const TTileBitmap& TTiffTileSink::Padded(const TTileBitmap& Tile, TImageExtent Kept) {
    if (!FPadded || FPadded->Width() != Tile.Width())
        FPadded.emplace(Tile.Width(), Tile.Height());
    // The bitmap is reused between edge tiles, so the previous tile's pixels must go before the
    // kept rows are copied in.
    FPadded->Clear(FEmptyColor, FEmptyColor);
    for (int Row = 0; Row < Kept.Height; ++Row)
        std::memcpy(FPadded->ScanLine(Row), Tile.ScanLine(Row), 3 * std::size_t(Kept.Width));
    return *FPadded;
}

} // namespace zentrova
