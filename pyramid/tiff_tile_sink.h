// TTiffTileSink: a segment sink that lays a pyramid's tiles out as the tiles of a pyramidal TIFF
// (tiff_structure.h). It takes the tiles a TPyramidSink hands on (every grid level, on the padded
// square grid, with their cells), drops those that hold nothing of the image, paints the part of
// an edge tile past the image's edge with the empty colour, and has them encoded on the writer's
// threads in the layout's tile format: abbreviated JPEG streams, or whole WebP files. Each tile's
// bytes then go to Store, strictly in the order the tiles came, as tile Index (row by row) of
// directory Directory: grid level z is directory p - z. Flush returns once Store has had every tile
// handed over, or raises the first failure, of an encoding or of Store. The sink is used from one
// thread; Store is called from one thread at a time, which may be another.
#pragma once

#include "color.h"
#include "division_pass.h"
#include "tile_layout.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zentrova {

class TTiffTileSink final : public ISegmentSink {
  public:
    using TTileStore = std::function<void(int Directory, std::uint64_t Index,
                                          const std::uint8_t* Bytes, std::size_t Count)>;

    // Layout: a layout that crops (the TIFF's own); Threads and EncodedCount as for
    // CreateSegmentWriter.
    TTiffTileSink(TTileLayout Layout, TColor EmptyColor, unsigned Threads,
                  std::atomic<std::uint64_t>* EncodedCount, TTileStore Store);

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override { FWriter->Flush(); }
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override {
        return FWriter->LendTile(Size, EmptyColor, BorderColor);
    }

  private:
    // The tiles handed to the writer whose bytes Store has not had yet, in order.
    struct TOrder {
        std::mutex Lock;
        std::deque<std::pair<int, std::uint64_t>> Waiting;
    };

    const TTileBitmap& Padded(const TTileBitmap& Tile, TImageExtent Kept);

    TTileLayout FLayout;
    TColor FEmptyColor;
    std::shared_ptr<TOrder> FOrder = std::make_shared<TOrder>();
    std::unique_ptr<ISegmentSink> FWriter;
    std::optional<TTileBitmap> FPadded; // the last edge tile, painted past the edge
};

} // namespace zentrova
