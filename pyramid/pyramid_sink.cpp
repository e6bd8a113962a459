/*
 * Feeds a pass's top-level tiles to a builder, whose callback writes the tiles of each level to
 * the inner sink and counts them. The builder is made at the first segment, since only that tells
 * the tile size, and also the folder and top level unless Start gave them. FSummary ties the steps
 * together: WriteSegment checks names against it, the callback counts in it, and Flush compares
 * that count with what the band has to hold.
 */
#include "pyramid_sink.h"

#include <stdexcept>

namespace zentrova {

std::uint64_t PyramidSegments(int TopLevel) {
    return ((std::uint64_t(1) << (2 * TopLevel + 2)) - 1) / 3;
}

// A row of a lower level counts only once its last top-level row is in, which the shifts of EndRow
// and FirstRow see to. Levels 3 to 1 over rows [4, 8) give 4 * 8 + 2 * 4 + 1 * 2 = 42.
std::uint64_t BandSegments(int TopLevel, int LowestLevel, int FirstRow, int EndRow) {
    std::uint64_t Segments = 0;
    for (int Level = LowestLevel; Level <= TopLevel; ++Level) {
        const int Shift = TopLevel - Level;
        Segments += std::uint64_t((EndRow >> Shift) - (FirstRow >> Shift)) << Level;
    }
    return Segments;
}

TPyramidSink::TPyramidSink(std::unique_ptr<ISegmentSink> Inner, TOnComplete OnComplete,
                           TPyramidSinkOptions Options)
    : FInner(std::move(Inner)), FOnComplete(std::move(OnComplete)), FOptions(std::move(Options)) {
    if (FOptions.Start) {
        FSummary.Folder = FOptions.Start->Folder;
        FSummary.TopLevel = FOptions.Start->TopLevel;
    }
}

// Needs FSummary's folder and top level set beforehand. The callback holds this, so the sink has
// to stay at its address once the builder exists.
void TPyramidSink::CreateBuilder(int TileSize) {
    FBuilder = std::make_unique<TPyramidBuilder>(
        TileSize, FSummary.TopLevel, FOptions.LowestLevel, 1 << FSummary.TopLevel,
        [this](const TTileBitmap& Segment, int Level, int Column, int Row) {
            FInner->WriteSegment(Segment, SegmentFileName(FSummary.Folder, Level, Column, Row),
                                 {Level, Column, Row});
            // Counted after the write, so a segment whose write throws is left out.
            ++FSummary.Segments;
            if (Level == FOptions.LowestLevel && FOptions.OnLowestLevelTile)
                FOptions.OnLowestLevelTile(Segment, {Level, Column, Row});
        },
        FOptions.Extent);
    if (FOptions.Start) {
        FBuilder->RestoreState(FOptions.Start->Row, FOptions.Start->State);
        FSummary.Segments = SegmentsBefore(FOptions.Start->Row);
    }
}

int TPyramidSink::BandEndRow() const {
    return FOptions.BandEndRow < 0 ? 1 << FSummary.TopLevel : FOptions.BandEndRow;
}

std::uint64_t TPyramidSink::SegmentsBefore(int Row) const {
    return BandSegments(FSummary.TopLevel, FOptions.LowestLevel, FOptions.BandFirstRow, Row);
}

void TPyramidSink::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                const TGridCell& Cell) {
    const std::size_t Slash = FileName.rfind('/');
    const std::string Folder = FileName.substr(0, Slash == std::string::npos ? 0 : Slash);
    const bool Known = FBuilder || FOptions.Start;
    // The level is tested before the name is built from it; up to 30, 1 << Level still fits an
    // int.
    if (Slash == std::string::npos || Cell.Level < 0 || Cell.Level > 30 ||
        FileName != SegmentFileName(Folder, Cell.Level, Cell.Column, Cell.Row) ||
        (Known && (Cell.Level != FSummary.TopLevel || Folder != FSummary.Folder)))
        throw std::logic_error("not a segment of this pyramid: " + FileName);
    if (!FBuilder) {
        FSummary.Folder = Folder;
        FSummary.TopLevel = Cell.Level;
        CreateBuilder(Tile.Width());
    }
    const int StartRow = FOptions.Start ? FOptions.Start->Row : FOptions.BandFirstRow;
    if (FOptions.CheckpointRows > 0 && Cell.Column == 0 && Cell.Row > StartRow &&
        Cell.Row % FOptions.CheckpointRows == 0) {
        // Flushed first, so that the state stands for no segment the inner sink still holds back,
        // and saved before Add, so that it leaves out this row.
        FInner->Flush();
        FOptions.OnCheckpoint(Cell.Row, FBuilder->SaveState());
    }
    FBuilder->Add(Tile, Cell.Column, Cell.Row);
}

void TPyramidSink::Flush() {
    FInner->Flush();
    // A continued run with no rows left gets no segment and so no builder, which would have set
    // this count.
    if (!FBuilder && FOptions.Start)
        FSummary.Segments = SegmentsBefore(FOptions.Start->Row);
    // With neither builder nor Start, TopLevel is still 0; a LowestLevel of 1 would then make the
    // expected count 0 and match, hence the second test.
    if (FSummary.Segments != SegmentsBefore(BandEndRow()) || (!FBuilder && !FOptions.Start))
        throw std::logic_error("the pyramid's grid is not complete");
    if (FOnComplete)
        FOnComplete(FSummary);
}

} // namespace zentrova
