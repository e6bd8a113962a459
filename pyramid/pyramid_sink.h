// TPyramidSink: a segment sink that makes the whole tile pyramid out of a pass's segments.
// Every segment goes on to the inner sink unchanged; from what streams past, a TPyramidBuilder
// makes levels p-1 ... 0, whose tiles go to the same inner sink, named as the pass names the
// top level (Segment_<level>_<column>_<row>.jpg in the same folder), each right after the last
// segment it averages. So files appear in the inner sink's order: each level in its own grid
// order, the lower levels interleaved with the top one, never all of a level held back. The
// first segment's cell tells p, and its name the folder; a segment of another level or folder,
// or out of grid order, fails with std::logic_error. Flush raises the inner sink's failure, then
// fails with std::logic_error if the grid was not complete, and only then calls OnComplete,
// whose failure it passes on. One thread.
//
// Where the inner sink paints cells (WriteSegmentToPaint), the sink takes the pass's cells to
// paint too, and hands the lower levels' tiles on as paints of tiles it borrows from the inner
// sink (LendTile): the threads that encode the tiles then also copy, halve and join them, and
// the pass's thread only hands them on. The inner sink must start the paints in the order it
// takes them.
//
// For a run that may be continued, the sink hands the builder's state to OnCheckpoint at the
// start of every CheckpointRows-th top-level row, once every segment before it is on disk; a
// sink given such a state as its Start takes the pass on from that row and counts the segments
// before it as written.
//
// A sink may also take one band of the grid, as a process that cuts only part of an image
// does: top-level rows [BandFirstRow, BandEndRow), both multiples of 2^max(0, p - 8). It writes
// every tile of every level that lies wholly within the band: each block of it (2^k rows from a
// multiple of 2^k, as large as fits) builds its own levels. The pixel rows it makes of the lower
// tile rows that reach past the band's edges (TBandSlices) go to OnBandSlices at Flush, for the
// gather to stack with the other bands'. Its Flush then asks for the band's segments only.
#pragma once

#include "band_slices.h"
#include "division_pass.h"
#include "pyramid_builder.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

struct TPyramidSummary {
    std::string Folder;
    int TopLevel = 0;
    std::uint64_t Segments = 0; // files handed over, all levels
};

// Where a continued run starts: the first top-level row it writes, and the builder's state
// there (TPyramidBuilder::SaveState).
struct TPyramidStart {
    std::string Folder;
    int TopLevel = 0;
    int Row = 0;
    std::vector<std::uint8_t> State;
};

struct TPyramidSinkOptions {
    std::optional<TPyramidStart> Start;
    int CheckpointRows = 0; // a power of two; 0 for no checkpoints
    std::function<void(int Row, const TPyramidState& State)> OnCheckpoint;
    int BandFirstRow = 0;
    int BandEndRow = -1; // negative: the grid's last row
    // The image's extent, for a layout that crops its tiles to it: the lower levels then average
    // the image's pixels alone (TPyramidBuilder).
    std::optional<TImageExtent> Extent;
    // Receives, for a band that is not the whole grid, the slices of the tile rows its edges cut.
    std::function<void(std::vector<TBandSlice> Slices)> OnBandSlices;
};

class TPyramidSink final : public ISegmentSink {
  public:
    using TOnComplete = std::function<void(const TPyramidSummary&)>;

    TPyramidSink(std::unique_ptr<ISegmentSink> Inner, TOnComplete OnComplete = {},
                 TPyramidSinkOptions Options = {});

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override;
    // The inner sink's: the builder reads the top level's tiles only while they are handed over.
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override;
    bool WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                             const TGridCell& Cell) override;
    // The paints handed on hold the builder: the inner sink goes, with them, first.
    ~TPyramidSink() override;

  private:
    // Checks the segment against the pyramid, starts its builder or block, and saves a
    // checkpoint where one is due.
    void Accept(const std::string& FileName, const TGridCell& Cell, int TileSize);
    bool EmitToPaint(const TCellPaint& Paint, int Level, int Column, int Row);
    void CreateBuilder(int TileSize);
    // Makes the builder of the block that starts at, or holds, Row.
    void StartBlock(int Row);
    TPyramidState SaveState();
    int BandEndRow() const;
    // The segments of the band handed over before the top level's cell (0, Row).
    std::uint64_t SegmentsBefore(int Row) const;

    std::unique_ptr<ISegmentSink> FInner;
    TOnComplete FOnComplete;
    TPyramidSinkOptions FOptions;
    std::unique_ptr<TPyramidBuilder> FBuilder;
    int FTileSize = 0;
    // The pass's last lending, whose colours the tiles borrowed for the lower levels keep, so
    // that the inner sink's cleared tiles stay cleared for the pass.
    std::optional<std::array<TColor, 2>> FLentColors;
    int FLentSize = 0;
    int FCheckpointRow = -1; // the last row a checkpoint was saved at
    int FBlockEndRow = -1;
    int FBlockLowestLevel = 0;
    std::optional<TBandSlices> FSlices;     // for a band that is not the whole grid
    std::vector<std::uint8_t> FSlicesState; // the slices' part of a checkpoint, and its size
    std::array<std::uint8_t, 8> FSlicesStateSize{};
    TPyramidSummary FSummary;
};

// Segments in a pyramid whose top level is TopLevel: (4^(TopLevel+1) - 1) / 3.
std::uint64_t PyramidSegments(int TopLevel);

// The segments of every level that lie wholly within top-level rows [FirstRow, EndRow): with
// FirstRow 0, all that a pass hands over before the top level's cell (0, EndRow).
std::uint64_t BandSegments(int TopLevel, int FirstRow, int EndRow);

// The block of band [FirstRow, EndRow) that holds Row: its rows, 2^k from a multiple of 2^k, as
// many as fit from where the block before it ends, and the lowest level it holds whole.
struct TBandBlock {
    int FirstRow = 0;
    int EndRow = 0;
    int LowestLevel = 0;
};
TBandBlock BandBlockOf(int TopLevel, int FirstRow, int EndRow, int Row);

} // namespace zentrova
