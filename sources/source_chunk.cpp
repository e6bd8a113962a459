/*
 * Works out by arithmetic alone which bytes of a source file each chunk covers. ChunkShapeAt sizes
 * and places one chunk within the byte budget. NextChunkShape derives the following one from the
 * chunk it is given, so no state is kept between calls, and it counts bands from the image's top
 * whichever way the file's rows run.
 */
#include "source_chunk.h"

#include <algorithm>

namespace zentrova {

namespace {

// Upper bound of the bytes a chunk holds.
constexpr std::size_t ChunkBudget = 4 << 20;

// Whole cells of Cell columns that fit the budget at Rows rows, at least one, at most Remaining.
int ColumnsPerChunk(int Rows, int Cell, int Remaining) {
    // Rows must be positive. With 256 rows and cells of 256 columns, 5461 columns fit, which is
    // cut to 21 cells, or 5376 columns.
    const std::int64_t Fit = std::int64_t(ChunkBudget) / (3 * std::int64_t(Rows));
    const std::int64_t Columns = std::max<std::int64_t>(Fit / Cell * Cell, Cell);
    return int(std::min<std::int64_t>(Columns, Remaining));
}

} // namespace

TChunkShape ChunkShapeAt(const TSourceGeometry& Geometry, std::int64_t FirstFileRow, int Rows,
                         int X) {
    TChunkShape Chunk;
    Chunk.FirstFileRow = FirstFileRow;
    Chunk.Rows = Rows;
    Chunk.WholeRows = Geometry.FileRowSize * Rows <= std::int64_t(ChunkBudget);
    Chunk.X = Chunk.WholeRows ? 0 : X;
    Chunk.Columns = Chunk.WholeRows
                        ? Geometry.ImageWidth
                        : ColumnsPerChunk(Rows, Geometry.CellWidth, Geometry.ImageWidth - X);
    // Whole rows keep the file's row size, any padding included; a narrower chunk has 3 bytes per
    // pixel and no padding.
    Chunk.Stride =
        Chunk.WholeRows ? std::size_t(Geometry.FileRowSize) : 3 * std::size_t(Chunk.Columns);
    Chunk.FileOffset =
        Geometry.PixelOffset + Geometry.FileRowSize * FirstFileRow + 3 * std::int64_t(Chunk.X);
    return Chunk;
}

int TopImageRowOf(const TSourceGeometry& Geometry, const TChunkShape& Chunk) {
    return int(Geometry.TopDown ? Chunk.FirstFileRow
                                : Geometry.ImageHeight - Chunk.FirstFileRow - Chunk.Rows);
}

std::optional<TChunkShape> NextChunkShape(const TSourceGeometry& Geometry,
                                          const TChunkShape& Chunk) {
    const std::int64_t NextX = std::int64_t(Chunk.X) + Chunk.Columns;
    if (NextX < Geometry.ImageWidth)
        return ChunkShapeAt(Geometry, Chunk.FirstFileRow, Chunk.Rows, int(NextX));
    const int TopRow = TopImageRowOf(Geometry, Chunk) + Chunk.Rows;
    if (TopRow >= std::min(Geometry.ImageHeight, Geometry.EndRow))
        return std::nullopt;
    const int Rows = std::min(Geometry.BandRows, Geometry.ImageHeight - TopRow);
    // A bottom-up file of 1000 rows in bands of 256 ends with TopRow 768, 232 rows and file row 0.
    const std::int64_t FirstFileRow =
        Geometry.TopDown ? TopRow : Geometry.ImageHeight - TopRow - Rows;
    return ChunkShapeAt(Geometry, FirstFileRow, Rows, 0);
}

} // namespace zentrova
