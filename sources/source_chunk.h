// The pieces in which the reader takes a source's pixels: a chunk is a few neighbouring cells of
// one band, or the whole band when its rows are narrow. Both ways of reading (through the page
// cache, and straight from the disk ahead of the pass) cut the file into the same chunks, so they
// deliver the same bytes; the pass takes bands from the top of the image down and the chunks of
// a band from the left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zentrova {

struct TSourceGeometry {
    std::int64_t PixelOffset = 0;
    std::int64_t FileRowSize = 0;
    int ImageWidth = 0;
    int ImageHeight = 0;
    bool TopDown = false;
    int CellWidth = 1;    // columns of a cell: a chunk holds whole cells
    int BandRows = 1;     // image rows of a full band
    int EndRow = 1 << 30; // no chunk from this image row (counted from the top) down is read ahead
};

struct TChunkShape {
    std::int64_t FirstFileRow = -1;
    int Rows = 0;
    int X = 0;
    int Columns = 0;
    std::size_t Stride = 0;      // bytes of one chunk row
    bool WholeRows = false;      // the chunk is the band's rows end to end: one run of the file
    std::int64_t FileOffset = 0; // of the chunk's first byte in the file

    bool operator==(const TChunkShape&) const = default;
    // File offset of the chunk's row Row.
    std::int64_t RowOffset(const TSourceGeometry& Geometry, int Row) const {
        return FileOffset + Geometry.FileRowSize * Row;
    }
};

// The chunk that holds column X of the band of Rows rows whose first row in the file is
// FirstFileRow.
TChunkShape ChunkShapeAt(const TSourceGeometry& Geometry, std::int64_t FirstFileRow, int Rows,
                         int X);
// The chunk the pass takes after Chunk, if any: the next one of the band, else the first one of
// the band below.
std::optional<TChunkShape> NextChunkShape(const TSourceGeometry& Geometry,
                                          const TChunkShape& Chunk);
// Top image row of the band a chunk belongs to.
int TopImageRowOf(const TSourceGeometry& Geometry, const TChunkShape& Chunk);

} // namespace zentrova
