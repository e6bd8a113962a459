/*
 * Serves rectangular cells of a 24-bit raster out of one file, loading a few neighbouring cells at
 * a time as one chunk. A constructor fixes the geometry, from the bitmap header or from a given
 * layout, and the first cell asked for starts the reading. A request goes through Reach, which
 * keeps the current chunk or has LoadChunk replace it, then CountMissing, then PaintCell, at once
 * or later. LoadChunk starts with prefetched or cached bands and moves on to a disk reader at the
 * first band the cache lacks.
 */
#include "bmp_source.h"

#include "available_cores.h"
#include "errors.h"
#include "pixel_conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace zentrova {

namespace {

constexpr std::size_t FileHeaderSize = 14;
constexpr std::size_t InfoHeaderReadSize = 44;
std::uint32_t LittleEndian32(const std::uint8_t* Bytes) {
    return std::uint32_t(Bytes[0]) | std::uint32_t(Bytes[1]) << 8 | std::uint32_t(Bytes[2]) << 16 |
           std::uint32_t(Bytes[3]) << 24;
}

std::uint16_t LittleEndian16(const std::uint8_t* Bytes) {
    return std::uint16_t(Bytes[0] | Bytes[1] << 8);
}

} // namespace

std::int64_t FileRowSizeOf(std::int64_t Width) {
    // As 3 * Width + Width is a multiple of 4, adding Width % 4 to 3 * Width rounds it up to one:
    // width 5 gives 15 + 1 = 16, width 7 gives 21 + 3 = 24.
    return 3 * Width + Width % 4;
}

TSourceBitmap::TSourceBitmap(const std::string& FileName, TSourceLock Lock, TSourceReads Reads)
    : TSourceBitmap(TSourceFile::Open(FileName, Lock), Reads) {}

TSourceBitmap::TSourceBitmap(TSourceFile File, TSourceReads Reads)
    : FFile(std::move(File.Handle)), FFileSize(File.Size), FModified(File.Modified), FReads(Reads) {
    // Zeroed first, so that fields a short file does not reach read as 0; a file that ends before
    // the bit count is refused as not 24-bit.
    std::array<std::uint8_t, FileHeaderSize + InfoHeaderReadSize> Header{};
    ReadAt(FFile.Get(), Header.data(), FileHeaderSize, 0);
    ReadAt(FFile.Get(), Header.data() + FileHeaderSize, InfoHeaderReadSize, FileHeaderSize);

    if (LittleEndian16(&Header[28]) != 24)
        throw EBitmapFormatError("Only 24 bit bitmap is supported");
    if (LittleEndian32(&Header[30]) != 0)
        throw EBitmapFormatError("Compressed bitmaps are not supported");

    const auto StoredWidth = std::int32_t(LittleEndian32(&Header[18]));
    const auto StoredHeight = std::int32_t(LittleEndian32(&Header[22]));
    // Widened before the sign is dropped: a stored height of -2147483648 has no positive 32-bit
    // counterpart, and here becomes 2147483648, which the limit below refuses.
    const std::int64_t Rows = std::llabs(std::int64_t(StoredHeight));
    if (StoredWidth > MaxImageExtent || Rows > MaxImageExtent)
        throw EBitmapFormatError(
            "Bitmap is too large: width and height must not exceed 1073741824 pixels");

    FImageWidth = StoredWidth;
    FImageHeight = int(Rows);
    FTopDown = StoredHeight < 0;
    FPixelOffset = LittleEndian32(&Header[10]);
    FFileRowSize = FileRowSizeOf(FImageWidth);
    FReadAheadEnd = FImageHeight;
    if (FImageWidth >= 1 && FImageHeight >= 1 &&
        FFileSize < FPixelOffset + 3 * std::int64_t(FImageWidth))
        throw EBitmapFormatError("Bitmap file holds no pixel data");
}

// Takes the layout as given, without reading or checking the file, so the caller must have
// validated it. Only the pointer to the format name is kept; the text must outlive this object.
TSourceBitmap::TSourceBitmap(TSourceFile File, const TRasterLayout& Layout, TSourceReads Reads)
    : FFile(std::move(File.Handle)), FFormat(Layout.Format), FRedFirst(Layout.RedFirst),
      FFileSize(File.Size), FModified(File.Modified), FImageWidth(Layout.Width),
      FImageHeight(Layout.Height), FTopDown(Layout.TopDown), FPixelOffset(Layout.PixelOffset),
      FFileRowSize(Layout.RowSize), FReads(Reads), FReadAheadEnd(Layout.Height) {}

std::uint64_t TSourceBitmap::MissingBytesOfTopRows(int Rows) const {
    if (FImageWidth < 1)
        return 0;
    const std::int64_t RowBytes = 3 * std::int64_t(FImageWidth);
    std::uint64_t Missing = 0;
    for (int Row = 0; Row < std::min(Rows, FImageHeight); ++Row) {
        // A bottom-up file that is cut short loses its top image rows first. With width 5, height
        // 3, pixels at 54 and 80 bytes in the file, the top row starts at 86 and lacks all 15
        // bytes, the next starts at 70 and lacks 5.
        const std::int64_t FileRow = FTopDown ? Row : FImageHeight - 1 - Row;
        const std::int64_t Held = FFileSize - (FPixelOffset + FFileRowSize * FileRow);
        Missing += std::uint64_t(RowBytes - std::clamp<std::int64_t>(Held, 0, RowBytes));
    }
    return Missing;
}

bool TSourceBitmap::ChunkHolds(std::int64_t FirstFileRow, int Rows, int X, int RunWidth) const {
    const TChunkShape& Held = FChunk.Shape;
    // The rows must match exactly, since CountMissing and PaintCell take the chunk's rows to be
    // the cell's; only the columns may be a part of the chunk's.
    return Held.FirstFileRow == FirstFileRow && Held.Rows == Rows && X >= Held.X &&
           std::int64_t(X) + RunWidth <= std::int64_t(Held.X) + Held.Columns;
}

void TSourceBitmap::StartReading(int BandRows, int CellWidth) {
    // The geometry is copied once, here, so a later LimitReadAhead no longer has any effect.
    FGeometry = {FPixelOffset, FFileRowSize, FImageWidth, FImageHeight,
                 FTopDown,     CellWidth,    BandRows,    FReadAheadEnd};
    FReading = true;
    // By default the reader waits for the first band the page cache does not hold: setting up a
    // direct reader (its second descriptor, io_uring and three chunk buffers) costs a short run,
    // such as one part of an image cut on many machines, several per cent of its CPU.
    if (FReads != TSourceReads::Auto)
        OpenReader();
    else if (CoresToSpare())
        StartPrefetch();
}

// Reading ahead only saves time: without a thread for it, the pass reads each chunk itself.
void TSourceBitmap::StartPrefetch() {
    try {
        FPrefetch = std::make_unique<TChunkPrefetch>(FFile.Get(), FGeometry);
    } catch (const EThread&) {
    }
}

void TSourceBitmap::OpenReader() {
    FDirect = TDirectSourceReader::Open(FFile.Get(), FGeometry, FReads);
    if (!FDirect)
        FReadAhead = std::make_unique<TSourceReadAhead>(FFile.Get(), FGeometry);
}

bool TSourceBitmap::BandCached(const TChunkShape& Shape) {
    // The answer is kept for the whole band, so its further chunks do not ask again; the initial
    // -1 matches no file row.
    if (Shape.FirstFileRow != FCheckedBandRow) {
        FCheckedBandRow = Shape.FirstFileRow;
        FCheckedBandCached = BandIsCached(FFile.Get(), FGeometry, Shape);
    }
    return FCheckedBandCached;
}

void TSourceBitmap::LoadChunk(std::int64_t FirstFileRow, int Rows, int X) {
    FChunk.Shape = ChunkShapeAt(FGeometry, FirstFileRow, Rows, X);
    // The cells taken from the last chunk may still be painting out of it.
    FChunk.Held = FChunks->Take();
    TChunkBytes& Chunk = *FChunk.Held;
    FChunk.OwnBytes = true;
    if (FPrefetch && !FDirect && !FReadAhead && FPrefetch->Load(FChunk.Shape, Chunk))
        return;
    // This switch happens once: with a reader open, neither the prefetch nor the cache test is
    // consulted again. Reach had no reader to notify before this chunk, so a new read-ahead is
    // told its position here.
    if (!FDirect && !FReadAhead && !BandCached(FChunk.Shape)) {
        FPrefetch.reset();
        OpenReader();
        if (FReadAhead)
            FReadAhead->Reading(TopImageRowOf(FGeometry, FChunk.Shape));
    }
    if (FDirect && !FDirectFailed) {
        const auto Load = FDirect->Load(FChunk.Shape, Chunk.RowData, Chunk.Delivered);
        if (Load == TDirectSourceReader::TLoad::Loaded) {
            FChunk.OwnBytes = false;
            return;
        }
        // io_uring failed midway: the rest goes through the page cache, streamed in ahead.
        FDirectFailed = true;
        FReadAhead = std::make_unique<TSourceReadAhead>(FFile.Get(), FGeometry);
        FReadAhead->Reading(TopImageRowOf(FGeometry, FChunk.Shape));
    }
    ReadChunkThroughPageCache(FFile.Get(), FGeometry, FChunk.Shape, Chunk);
}

namespace {

// The bytes of a cell's row that its chunk holds, Skip bytes into the chunk's row.
std::size_t HeldBytes(std::size_t Delivered, std::size_t Skip, std::size_t RunBytes) {
    // Comparing first keeps the unsigned subtraction from wrapping. With 100 bytes delivered, a
    // skip of 60 and a run of 75, 40 bytes are held.
    return Delivered > Skip ? std::min(Delivered - Skip, RunBytes) : 0;
}

// Copies a cell's Rows rows, RunBytes each from Skip bytes into the chunk's rows, into tile
// rows Rows-1 (its lowest) up to 0.
void PaintCell(const TChunkBytes& Chunk, TTileBitmap& Tile, std::size_t Skip, std::size_t RunBytes,
               int Rows, bool TopDown, bool RedFirst) {
    for (int K = 0; K < Rows; ++K) {
        // K counts from the cell's lowest row. That is the chunk's first row in a bottom-up file
        // but its last in a top-down one: of 3 rows, chunk row 2 goes to tile row 2.
        const int ChunkRow = TopDown ? Rows - 1 - K : K;
        const std::size_t Held = HeldBytes(Chunk.Delivered[ChunkRow], Skip, RunBytes);
        std::uint8_t* Line = Tile.ScanLine(Rows - 1 - K);
        if (RedFirst)
            CopySwappingRedAndBlue(Line, Chunk.RowData[ChunkRow] + Skip, Held);
        else
            std::memcpy(Line, Chunk.RowData[ChunkRow] + Skip, Held);
    }
}

} // namespace

void TSourceBitmap::Reach(int X, int RunWidth, int BottomRow, int Rows, int BandRows,
                          int CellWidth) {
    // In a 1000-row image, a cell of 256 rows with bottom row 200 starts at file row 200 if
    // bottom-up, and at 1000 - 200 - 256 = 544 if top-down.
    const std::int64_t FirstFileRow = FTopDown ? FImageHeight - BottomRow - Rows : BottomRow;
    if (ChunkHolds(FirstFileRow, Rows, X, RunWidth))
        return;
    if (!FReading)
        StartReading(BandRows, CellWidth);
    if (FReadAhead)
        FReadAhead->Reading(FImageHeight - BottomRow - Rows);
    LoadChunk(FirstFileRow, Rows, X);
}

std::size_t TSourceBitmap::CountMissing(int X, std::size_t RunBytes) {
    // Valid only after Reach has made the cell's chunk current. Each call adds to the total, so it
    // must run once per cell delivered.
    const std::size_t Skip = 3 * std::size_t(X - FChunk.Shape.X);
    for (const std::size_t Delivered : FChunk.Held->Delivered)
        FMissingBytes += RunBytes - HeldBytes(Delivered, Skip, RunBytes);
    return Skip;
}

void TSourceBitmap::ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) {
    // With 1000 rows, Top 768, 232 rows and a tile 256 high, this gives bottom row 0 and 24 rows
    // to skip.
    ReadSegment(Tile, X, RunWidth, FImageHeight - Top - Rows, Tile.Height() - Rows);
}

TCellPaint TSourceBitmap::TakeCell(const TTileBitmap& Tile, int X, int RunWidth, int Top,
                                   int Rows) {
    Reach(X, RunWidth, FImageHeight - Top - Rows, Rows, Tile.Height(), Tile.Width());
    // Nothing is counted yet, so the caller can still fetch the cell with ReadCell, which finds
    // the chunk loaded and counts its missing bytes once.
    if (!FChunk.OwnBytes)
        return {};
    const std::size_t RunBytes = 3 * std::size_t(RunWidth);
    const std::size_t Skip = CountMissing(X, RunBytes);
    // The paint shares ownership of the chunk and copies the flags instead of capturing this
    // object, so it stays valid after LoadChunk has moved on to another chunk.
    return [Chunk = std::shared_ptr<const TChunkBytes>(FChunk.Held), Skip, RunBytes, Rows,
            TopDown = FTopDown, RedFirst = FRedFirst](TTileBitmap& Into) {
        PaintCell(*Chunk, Into, Skip, RunBytes, Rows, TopDown, RedFirst);
    };
}

void TSourceBitmap::ReadSegment(TTileBitmap& Tile, int X, int RunWidth, int BottomRow,
                                int SkipRows) {
    const int Rows = Tile.Height() - SkipRows;
    Reach(X, RunWidth, BottomRow, Rows, Tile.Height(), Tile.Width());
    const std::size_t RunBytes = 3 * std::size_t(RunWidth);
    const std::size_t Skip = CountMissing(X, RunBytes);
    PaintCell(*FChunk.Held, Tile, Skip, RunBytes, Rows, FTopDown, FRedFirst);
}

} // namespace zentrova
