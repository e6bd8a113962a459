// TSourceBitmap: an open, uncompressed 24-bit BMP file and its header values. The file is
// opened read-only and held under an exclusive advisory lock for the object's life. ReadSegment
// copies one cell's pixel runs from the file into the top-left corner of a tile. Bytes the file
// does not hold (it is short, or shrank while open) are not delivered: the tile keeps what it
// had and MissingBytes counts them. Creation fails, leaving nothing open, with EFOpenError or
// EBitmapFormatError. Memory is bounded whatever the image: a few tens of MiB while the page
// cache holds the bands, at most about 100 MiB of windows in flight when read from the disk. Bands
// the page cache does not hold are read straight from the disk ahead of the pass
// (TDirectSourceReader), which is set up at the first such band: a source read while cached is
// copied out of the page cache and pays for no direct reader. Where the file system refuses direct
// reads, or page-cache reads are asked for, bands are streamed into the page cache ahead of the
// reads and the ones streamed in are dropped once read (TSourceReadAhead). Both ways deliver the
// same bytes. One thread at a time.
#pragma once

#include "chunk_prefetch.h"
#include "direct_source_reader.h"
#include "file_handle.h"
#include "image_source.h"
#include "large_buffer.h"
#include "source_chunk.h"
#include "source_read_ahead.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zentrova {

// Where an uncompressed raster of 8-bit three-sample pixels lies in a file that is not a
// bitmap: the strips of a plain RGB TIFF, end to end.
struct TRasterLayout {
    const char* Format = "";
    int Width = 0;
    int Height = 0;
    bool TopDown = true;
    std::int64_t PixelOffset = 0;
    std::int64_t RowSize = 0;
    bool RedFirst = true; // red, green, blue in the file, turned into blue, green, red
};

class TSourceBitmap final : public IImageSource {
  public:
    explicit TSourceBitmap(const std::string& FileName, TSourceLock Lock = TSourceLock::Exclusive,
                           TSourceReads Reads = SourceReadsFromEnvironment());
    // The bitmap in File, already open.
    explicit TSourceBitmap(TSourceFile File, TSourceReads Reads = SourceReadsFromEnvironment());
    // The raster Layout describes in File, read as a bitmap's pixels are.
    TSourceBitmap(TSourceFile File, const TRasterLayout& Layout,
                  TSourceReads Reads = SourceReadsFromEnvironment());

    const char* Format() const override { return FFormat; }
    int Width() const override { return FImageWidth; }
    int Height() const override { return FImageHeight; }
    void ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override;
    // Only while the chunks are read through the page cache.
    TCellPaint TakeCell(const TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override;

    // biWidth as stored (may be 0 or negative: no image columns).
    int ImageWidth() const { return FImageWidth; }
    // The number of image rows: |biHeight|. TopDown tells whether biHeight was negative, in
    // which case file row 0 is the top image row.
    int ImageHeight() const { return FImageHeight; }
    bool TopDown() const { return FTopDown; }
    // bfOffBits, read as the unsigned field it is.
    std::int64_t PixelOffset() const { return FPixelOffset; }
    // 3 x ImageWidth rounded up to a multiple of 4; meaningful when ImageWidth >= 1.
    std::int64_t FileRowSize() const { return FFileRowSize; }
    std::uint64_t MissingBytes() const override { return FMissingBytes; }
    std::int64_t FileSize() const override { return FFileSize; }
    std::int64_t ModifiedNanoseconds() const override { return FModified; }
    // From the file's size at opening: what MissingBytes would have grown by had they been read.
    std::uint64_t MissingBytesOfTopRows(int Rows) const override;
    // Bytes of pixel rows read straight from the disk so far.
    std::uint64_t DirectBytes() const { return FDirect ? FDirect->DirectBytes() : 0; }

    // Copies image columns X..X+RunWidth-1 of the Height-SkipRows image rows whose lowest
    // one is BottomRow (counted from the bottom of the image) into tile rows
    // Height-SkipRows-1 (lowest) up to 0 (highest), through ScanLine.
    void ReadSegment(TTileBitmap& Tile, int X, int RunWidth, int BottomRow, int SkipRows);
    // The reads go no lower than the top Rows image rows: nothing below them is read ahead.
    // Call before the first read.
    void LimitReadAhead(int Rows) override { FReadAheadEnd = Rows; }

  private:
    // A few neighbouring cells of one band (source_chunk.h), read with one positioned read per
    // row (or one for the whole band when its rows are narrow): a system call per covered row
    // costs more than encoding here, while each pixel is still read from the file only once.
    struct TChunk {
        TChunkShape Shape;
        // Rows in Held's own bytes (read through the page cache) or in the direct reader's
        // windows, which it reuses; only the former may be shared with the cells taken.
        std::shared_ptr<TChunkBytes> Held;
        bool OwnBytes = false;
    };

    bool ChunkHolds(std::int64_t FirstFileRow, int Rows, int X, int RunWidth) const;
    void StartReading(int BandRows, int CellWidth);
    void OpenReader();
    void StartPrefetch();
    bool BandCached(const TChunkShape& Shape);
    void LoadChunk(std::int64_t FirstFileRow, int Rows, int X);
    // Makes the chunk that holds the cell the current one.
    void Reach(int X, int RunWidth, int BottomRow, int Rows, int BandRows, int CellWidth);
    // Counts the bytes of the cell's RunBytes-long rows from column X that the current chunk
    // lacks; the offset of column X in the chunk's rows.
    std::size_t CountMissing(int X, std::size_t RunBytes);

    TFileHandle FFile;
    const char* FFormat = "bmp";
    bool FRedFirst = false;
    std::int64_t FFileSize = 0;
    std::int64_t FModified = 0;
    int FImageWidth = 0;
    int FImageHeight = 0;
    bool FTopDown = false;
    std::int64_t FPixelOffset = 0;
    std::int64_t FFileRowSize = 0;
    std::uint64_t FMissingBytes = 0;
    TSourceReads FReads;
    int FReadAheadEnd = 0;
    TChunk FChunk;
    std::shared_ptr<TChunkPool> FChunks = TChunkPool::Create();
    // Started by the first read, which tells the height of a band; go before the file closes.
    bool FReading = false;
    TSourceGeometry FGeometry;
    // Until a reader is open: the band last asked about, and whether the page cache held it.
    std::int64_t FCheckedBandRow = -1;
    bool FCheckedBandCached = false;
    std::unique_ptr<TDirectSourceReader> FDirect;
    bool FDirectFailed = false;
    std::unique_ptr<TSourceReadAhead> FReadAhead;
    std::unique_ptr<TChunkPrefetch> FPrefetch; // while the bands are in the page cache
};

// The first row's pixels must be complete for a file to count as holding pixel data.
std::int64_t FileRowSizeOf(std::int64_t Width);

} // namespace zentrova
