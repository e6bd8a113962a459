// TBandSlices: what one band of a pyramid's top-level rows makes of the lower-level tile rows
// that reach past its edges. A band that a part of an image cuts writes every tile that lies
// wholly within it (each block of its rows, 2^k rows starting at a multiple of 2^k, builds its
// own levels); a tile row of a lower level that a band's edge cuts needs pixels of more than one
// band. Each band computes the pixel rows of such a row that come from its own rows, a slice,
// and the gather stacks the slices of the bands in order into whole tile rows.
//
// It takes each block's lowest-level tiles, halves them into the level below, and halves each
// cut row on into the next level once the band has passed it, down to level 0; a row's pixels
// past the band's share are of no meaning. The band's edges must lie on a multiple of
// 2^max(0, TopLevel - 8) rows, so that its share of every level is whole pixel rows, an even
// number from an even row at every level but 0. Given the image's extent, halving averages
// the image's pixels alone, as TPyramidBuilder does. Memory: one tile row per level below the
// blocks' lowest, and the slices. One thread.
#pragma once

#include "pyramid_builder.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zentrova {

// Pixel rows [FirstRow, EndRow) of tile row Row of Level: Pixels holds, for each tile column in
// order, EndRow - FirstRow rows of 3 x TileSize bytes.
struct TBandSlice {
    int Level = 0;
    int Row = 0;
    int FirstRow = 0;
    int EndRow = 0;
    std::vector<std::uint8_t> Pixels;
};

class TBandSlices {
  public:
    TBandSlices(int TileSize, int TopLevel, std::optional<TImageExtent> Extent = std::nullopt);

    // Before the first tile of a block whose lowest level is Level: every cut row of the
    // levels from Level on is finished.
    void StartBlock(int Level);
    // Tile (Column, Row) of a block's lowest level Level > 0, in grid order within the block.
    void AddTile(const TTileBitmap& Tile, int Level, int Column, int Row);
    // After the band's last tile: every cut row is finished, and the slices are handed over in
    // the order they were finished, each level's in row order.
    std::vector<TBandSlice> Finish();

    // What the slices hold between two top-level rows, and back into slices that have taken
    // nothing yet; RestoreState fails with std::invalid_argument when State is not one.
    std::vector<std::uint8_t> SaveState() const;
    void RestoreState(const std::uint8_t* State, std::size_t Size);

  private:
    // The row of a level that the band has reached, and the pixel rows of it made so far.
    struct TCutRow {
        int Row = -1;
        int FirstRow = 0;
        int EndRow = 0;
        std::vector<TTileBitmap> Tiles;
    };

    // Pixel rows [FirstRow, EndRow) of Level's row Row are made; a row of another number
    // finishes the one before.
    void Made(int Level, int Row, int FirstRow, int EndRow);
    // Finishes Level's row: a slice of it, halved into the level below.
    void Close(int Level);
    // The level's row Row, there to be written.
    TCutRow& Open(int Level, int Row);
    // Halves Tile (Column, Row of Level + 1) into the level's tile under it.
    void HalveInto(int Level, const TTileBitmap& Tile, int Column, int Row);

    int FTileSize;
    int FTopLevel;
    std::optional<TImageExtent> FExtent;
    std::vector<TCutRow> FLevels; // by level, 0 ... TopLevel - 1
    std::vector<TBandSlice> FSlices;
};

} // namespace zentrova
