/*
 * Feeds a pass's top-level tiles to a builder whose callbacks hand finished tiles to the inner
 * sink and count them. Accept runs ahead of each incoming tile: it learns folder and level from
 * the first, changes builders at a block's end and saves a checkpoint when one is due. For a band
 * smaller than the grid, the lowest tiles of a block also go to the slices. Flush compares the
 * count with the sum BandSegments gives, so a missing tile shows there.
 */
#include "pyramid_sink.h"

#include <algorithm>
#include <stdexcept>

namespace zentrova {

// The sum 1 + 4 + ... + 4^TopLevel as a geometric series: for 2, (2^6 - 1) / 3 = 21. The shift
// stays within 64 bits up to level 30, the highest Accept takes.
std::uint64_t PyramidSegments(int TopLevel) {
    return ((std::uint64_t(1) << (2 * TopLevel + 2)) - 1) / 3;
}

// At each level the first row is rounded up and the end row down, which leaves out tiles that
// cross an edge of the range. For TopLevel 3 and rows [2, 8): 6 * 8 + 3 * 4 + 1 * 2 + 0 = 62.
std::uint64_t BandSegments(int TopLevel, int FirstRow, int EndRow) {
    std::uint64_t Segments = 0;
    for (int Level = 0; Level <= TopLevel; ++Level) {
        const int Shift = TopLevel - Level;
        const int First = int((std::int64_t(FirstRow) + (1 << Shift) - 1) >> Shift);
        // A short range may lie inside one tile row of a low level; its rounded end then falls
        // before its rounded start, and that counts as 0.
        Segments += std::uint64_t(std::max(0, (EndRow >> Shift) - First)) << Level;
    }
    return Segments;
}

// Walks the blocks from the band's start until one ends after Row. For TopLevel 3 and band [2, 8)
// the first is [2, 4) with lowest level 2, the next [4, 8) with lowest level 1, so Row 5 gives the
// latter.
TBandBlock BandBlockOf(int TopLevel, int FirstRow, int EndRow, int Row) {
    TBandBlock Block{FirstRow, FirstRow, TopLevel};
    while (Block.EndRow <= Row && Block.EndRow < EndRow) {
        Block.FirstRow = Block.EndRow;
        int Power = TopLevel;
        // Power 0 fits whenever a row is left, so the search ends before Power goes negative.
        while (Block.FirstRow % (1 << Power) != 0 || Block.FirstRow + (1 << Power) > EndRow)
            --Power;
        Block.EndRow = Block.FirstRow + (1 << Power);
        Block.LowestLevel = TopLevel - Power;
    }
    return Block;
}

TPyramidSink::TPyramidSink(std::unique_ptr<ISegmentSink> Inner, TOnComplete OnComplete,
                           TPyramidSinkOptions Options)
    : FInner(std::move(Inner)), FOnComplete(std::move(OnComplete)), FOptions(std::move(Options)) {
    // A continued run knows its folder and level from the start, so Accept can check even its
    // first segment against them.
    if (FOptions.Start) {
        FSummary.Folder = FOptions.Start->Folder;
        FSummary.TopLevel = FOptions.Start->TopLevel;
    }
}

void TPyramidSink::CreateBuilder(int TileSize) {
    FTileSize = TileSize;
    if (FOptions.BandFirstRow > 0 || BandEndRow() < (1 << FSummary.TopLevel))
        FSlices.emplace(TileSize, FSummary.TopLevel, FOptions.Extent);
    if (!FOptions.Start)
        return StartBlock(FOptions.BandFirstRow);
    // A checkpoint of a band holds the slices' state, its size first, then the builder's.
    std::vector<std::uint8_t> State = std::move(FOptions.Start->State);
    std::size_t SlicesSize = 0;
    if (FSlices) {
        if (State.size() < FSlicesStateSize.size())
            throw std::invalid_argument("not a band's saved state");
        // Lowest byte first, as SaveState writes it, whatever the machine's byte order.
        for (std::size_t Byte = 0; Byte < FSlicesStateSize.size(); ++Byte)
            SlicesSize |= std::size_t(State[Byte]) << (8 * Byte);
        // The length check above keeps this subtraction from wrapping; adding to SlicesSize
        // instead could overflow on a damaged state.
        if (SlicesSize > State.size() - FSlicesStateSize.size())
            throw std::invalid_argument("not a band's saved state");
        FSlices->RestoreState(State.data() + FSlicesStateSize.size(), SlicesSize);
        SlicesSize += FSlicesStateSize.size();
    }
    // The block must be the one that was current at the save, since the builder restored into is
    // made for that block's levels. Accept changes blocks before it saves, so the same Row leads
    // to the same block.
    StartBlock(FOptions.Start->Row);
    FBuilder->RestoreState(FOptions.Start->Row,
                           std::vector<std::uint8_t>(State.begin() + SlicesSize, State.end()));
    FSummary.Segments = SegmentsBefore(FOptions.Start->Row);
}

void TPyramidSink::StartBlock(int Row) {
    const TBandBlock Block =
        BandBlockOf(FSummary.TopLevel, FOptions.BandFirstRow, BandEndRow(), Row);
    FBlockEndRow = Block.EndRow;
    FBlockLowestLevel = Block.LowestLevel;
    if (FSlices)
        FSlices->StartBlock(Block.LowestLevel);
    FBuilder.reset(); // the block before's rows go before this one's are had
    FBuilder = std::make_unique<TPyramidBuilder>(
        FTileSize, FSummary.TopLevel, Block.LowestLevel, 1 << FSummary.TopLevel,
        [this](const TTileBitmap& Segment, int Level, int Column, int Row) {
            FInner->WriteSegment(Segment, SegmentFileName(FSummary.Folder, Level, Column, Row),
                                 {Level, Column, Row});
            ++FSummary.Segments;
            // The parent of a block's lowest tile reaches outside the block, so this builder
            // cannot make it; the slices take the tile instead. Level 0 has no parent.
            if (FSlices && Level == FBlockLowestLevel && Level > 0)
                FSlices->AddTile(Segment, Level, Column, Row);
        },
        FOptions.Extent,
        [this](const TCellPaint& Paint, int Level, int Column, int Row) {
            return EmitToPaint(Paint, Level, Column, Row);
        });
}

// The band's slices read the block's lowest tiles here, so those are made on this thread. A
// top-level tile is the one the pass borrowed; a lower one borrows its own.
bool TPyramidSink::EmitToPaint(const TCellPaint& Paint, int Level, int Column, int Row) {
    if ((FSlices && Level == FBlockLowestLevel && Level > 0) || !FLentColors ||
        FLentSize != FTileSize)
        return false;
    if (Level != FSummary.TopLevel &&
        !FInner->LendTile(FTileSize, (*FLentColors)[0], (*FLentColors)[1]))
        return false;
    if (!FInner->WriteSegmentToPaint(Paint, SegmentFileName(FSummary.Folder, Level, Column, Row),
                                     {Level, Column, Row}))
        return false;
    // Counted after the inner sink has taken the paint, so a declined tile is not counted here.
    ++FSummary.Segments;
    return true;
}

// Size and colours are kept for later calls: EmitToPaint borrows lower tiles with them, and
// WriteSegmentToPaint, which gets no bitmap, takes its tile size from here.
TTileBitmap* TPyramidSink::LendTile(int Size, TColor EmptyColor, TColor BorderColor) {
    FLentColors = {EmptyColor, BorderColor};
    FLentSize = Size;
    return FInner->LendTile(Size, EmptyColor, BorderColor);
}

TPyramidSink::~TPyramidSink() {
    // Members are destroyed in reverse order of declaration, which would free the builder before
    // the inner sink whose paints still use it.
    FInner.reset();
}

TPyramidState TPyramidSink::SaveState() {
    TPyramidState State;
    if (FSlices) {
        // The pieces returned refer to these members rather than to locals, so they outlive this
        // call.
        FSlicesState = FSlices->SaveState();
        for (std::size_t Byte = 0; Byte < FSlicesStateSize.size(); ++Byte)
            FSlicesStateSize[Byte] = std::uint8_t(FSlicesState.size() >> (8 * Byte));
        State.push_back(FSlicesStateSize);
        State.push_back(FSlicesState);
    }
    for (const std::span<const std::uint8_t> Piece : FBuilder->SaveState())
        State.push_back(Piece);
    return State;
}

int TPyramidSink::BandEndRow() const {
    return FOptions.BandEndRow < 0 ? 1 << FSummary.TopLevel : FOptions.BandEndRow;
}

std::uint64_t TPyramidSink::SegmentsBefore(int Row) const {
    return BandSegments(FSummary.TopLevel, FOptions.BandFirstRow, Row);
}

void TPyramidSink::Accept(const std::string& FileName, const TGridCell& Cell, int TileSize) {
    const std::size_t Slash = FileName.rfind('/');
    const std::string Folder = FileName.substr(0, Slash == std::string::npos ? 0 : Slash);
    const bool Known = FBuilder || FOptions.Start;
    // Rebuilding the name from the cell catches a file name and cell that disagree. Above level
    // 30, 1 << TopLevel would no longer fit an int.
    if (Slash == std::string::npos || Cell.Level < 0 || Cell.Level > 30 ||
        FileName != SegmentFileName(Folder, Cell.Level, Cell.Column, Cell.Row) ||
        (Known && (Cell.Level != FSummary.TopLevel || Folder != FSummary.Folder)))
        throw std::logic_error("not a segment of this pyramid: " + FileName);
    if (!FBuilder) {
        FSummary.Folder = Folder;
        FSummary.TopLevel = Cell.Level;
        CreateBuilder(TileSize);
    }
    // This comes before the checkpoint, so a state saved at a block's first row belongs to the new
    // block.
    if (Cell.Column == 0 && Cell.Row == FBlockEndRow)
        StartBlock(Cell.Row);
    const int StartRow = FOptions.Start ? FOptions.Start->Row : FOptions.BandFirstRow;
    // A cell declined to paint comes again, made: its row's checkpoint is saved once.
    if (FOptions.CheckpointRows > 0 && Cell.Column == 0 && Cell.Row > StartRow &&
        Cell.Row % FOptions.CheckpointRows == 0 && Cell.Row != FCheckpointRow) {
        // Tiles still queued must be written first, or a continued run would count as done some
        // that are not on disk.
        FInner->Flush();
        FOptions.OnCheckpoint(Cell.Row, SaveState());
        FCheckpointRow = Cell.Row;
        // The slices' copy is needed only while the checkpoint is written.
        FSlicesState = {};
    }
}

void TPyramidSink::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                const TGridCell& Cell) {
    Accept(FileName, Cell, Tile.Width());
    FBuilder->Add(Tile, Cell.Column, Cell.Row);
}

bool TPyramidSink::WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                                       const TGridCell& Cell) {
    Accept(FileName, Cell, FLentSize);
    return FBuilder->AddToPaint(Paint, Cell.Column, Cell.Row);
}

void TPyramidSink::Flush() {
    FInner->Flush();
    // A continued run that received no segment never made a builder, so the count is set here; it
    // is complete if Start's row is the band's end.
    if (!FBuilder && FOptions.Start)
        FSummary.Segments = SegmentsBefore(FOptions.Start->Row);
    if (FSummary.Segments != SegmentsBefore(BandEndRow()) || (!FBuilder && !FOptions.Start))
        throw std::logic_error("the pyramid's grid is not complete");
    if (FSlices) {
        std::vector<TBandSlice> Slices = FSlices->Finish();
        if (FOptions.OnBandSlices)
            FOptions.OnBandSlices(std::move(Slices));
    }
    if (FOnComplete)
        FOnComplete(FSummary);
}

} // namespace zentrova
