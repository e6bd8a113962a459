// TPyramidBuilder: the lower levels of a tile pyramid, built from the tiles of its top level as
// they stream past. Tile (x, y) of level z is the 2 x 2 box average, (a + b + c + d + 2) div 4
// per channel, of tiles (2x, 2y), (2x+1, 2y), (2x, 2y+1) and (2x+1, 2y+1) of level z+1 as one
// mosaic. Add takes the top level's tiles in grid order (rows from the top, left to right),
// hands each on to Emit and then every lower-level tile it completes, before Add returns; so
// each level comes out in its own grid order, a tile right after the last of its four inputs.
// The builder works on a band: the first top-level row must be a multiple of 2^(TopLevel -
// LowestLevel), and a band of that many rows yields its part of every level down to
// LowestLevel without anything from outside it, so separate builders can share one grid.
// Memory: the upper halves of one tile row per level and the lower halves of at most 32 tiles
// per level, about Columns x TileSize x TileSize x 3 / 2 bytes and 17 tiles more per level, never
// the image. A lower-level tile whose four inputs carry the same ContentStamps as the level's
// previous tile is handed over again untouched, so a sink can reuse its encoding. A tile passed
// to Emit is valid only during the call.
//
// A builder given EmitToPaint hands a tile on unmade where it can: AddToPaint takes a top-level
// tile as a paint that makes it later, and a lower-level tile whose inputs are not all made yet
// goes to EmitToPaint as a paint of its own. Each such paint makes its tile and halves it into
// the level below; it may wait for the paints handed on before it, never for later ones, so the
// sink must start them in the order it took them. Emit still takes every tile that is made on
// the builder's thread: those whose inputs are all at hand (the blank ones), and those that
// EmitToPaint declines, for which the builder waits for their inputs' paints. The builder is used
// from one thread; the paints run on any. Destroying it waits for the paints it handed on to run
// or be dropped.
//
// Given the image's extent, the builder makes the levels of a layout that crops its tiles to
// the image: level z holds the image halved (TopLevel - z) times, each side rounded up, and a
// pixel whose 2 x 2 inputs reach past the image's edge averages only those within it, two or one,
// rounded half up. The pixels past the edge are then of no meaning.
#pragma once

#include "large_buffer.h"
#include "tile_bitmap.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace zentrova {

// An image's width and height in pixels.
struct TImageExtent {
    int Width = 0;
    int Height = 0;
    // The extent halved Times times, each side rounded up.
    TImageExtent Halved(int Times) const;
};

// A builder's saved state as pieces of its own memory, in order.
using TPyramidState = std::vector<std::span<const std::uint8_t>>;

class TPyramidBuilder {
  public:
    using TEmit = std::function<void(const TTileBitmap& Tile, int Level, int Column, int Row)>;
    // Takes tile (Column, Row) of Level as Paint, to run on a tile of the builder's size before
    // the tile is stored; false when it cannot, and Paint is then dropped unrun.
    using TEmitToPaint =
        std::function<bool(const TCellPaint& Paint, int Level, int Column, int Row)>;

    // Columns: the top level's grid width, a multiple of 2^(TopLevel - LowestLevel). Fails with
    // std::invalid_argument for sizes that do not make such a pyramid.
    TPyramidBuilder(int TileSize, int TopLevel, int LowestLevel, int Columns, TEmit Emit,
                    std::optional<TImageExtent> Extent = std::nullopt,
                    TEmitToPaint EmitToPaint = {});
    ~TPyramidBuilder();
    TPyramidBuilder(const TPyramidBuilder&) = delete;
    TPyramidBuilder& operator=(const TPyramidBuilder&) = delete;

    // Tile (Column, Row) of the top level, of the builder's tile size. A tile out of grid order
    // fails with std::logic_error before anything is emitted.
    void Add(const TTileBitmap& Tile, int Column, int Row);
    // As Add of the tile Paint makes, which EmitToPaint takes unmade, to run later; false, with
    // nothing taken, when there is no EmitToPaint or it declines: the caller then makes the tile
    // and hands it to Add.
    bool AddToPaint(const TCellPaint& Paint, int Column, int Row);

    // What the builder holds between two top-level rows, when Add next takes (0, Row): the
    // halved upper halves of the current tile row of each level whose row is half done, as
    // pieces of the builder's own memory (valid until the next Add) that make the state in
    // order. Fails with std::logic_error in the middle of a row.
    TPyramidState SaveState() const;
    // Makes a builder that has taken nothing yet go on from (0, Row) exactly as the builder that
    // saved State there would. Fails with std::invalid_argument when State is not of the size
    // SaveState gives at Row.
    void RestoreState(int Row, const std::vector<std::uint8_t>& State);

  private:
    class TLevel;
    struct TQuarter;
    struct TLaterWork;
    class TLaterJob;

    void CheckOrder(int Column, int Row) const;
    void Advance(int Column, int Row);
    // Input (Column, Row) of level Index, made: halves it into its quarter.
    void AddTo(std::size_t Index, const TTileBitmap& Tile, int Column, int Row);
    // Hands on tile (Column, Row) of level Index, whose last quarter has just come in.
    void Complete(std::size_t Index, int Column, int Row);
    bool CompleteLater(std::size_t Index, int Column, int Row);
    // Whether level Index holds the upper halves of its current row when the top level is
    // at the start of Row.
    static bool HalfDone(std::size_t Index, int Row) { return (Row >> Index) % 2 == 1; }

    int FTopLevel;
    int FColumns;
    int FNextColumn = 0;
    int FNextRow = -1;
    TLargeBuffer FHalves;                         // the levels' quarters
    std::vector<std::unique_ptr<TLevel>> FLevels; // TopLevel - 1 first
    TEmit FEmit;
    TEmitToPaint FEmitToPaint;
    std::unique_ptr<TLaterWork> FLater; // shared with the paints handed on
};

// Writes the 2 x 2 box average of Source (Size x Size, Size even) as Size/2 rows of Size/2
// pixels into Target, rows TargetStride bytes apart. Uses AVX2 where the processor has it.
void HalveTile(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride);
// The same bytes with SSE2 alone, as on processors without AVX2.
void HalveTilePortable(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride);

// HalveTile for a tile of which only the first ValidWidth x ValidHeight pixels lie in the image:
// a target pixel whose block reaches past them averages only those within, as the builder does
// at the image's edge for a layout that crops.
void HalveTileWithin(const TTileBitmap& Source, int ValidWidth, int ValidHeight,
                     std::uint8_t* Target, std::size_t TargetStride);

// Source's pixels halved to ceil(Width / 2) x ceil(Height / 2): each the rounded-half-up mean of
// the pixels of its 2 x 2 block that lie in Source, four, two or one.
TTileBitmap HalveWithin(const TTileBitmap& Source);

} // namespace zentrova
