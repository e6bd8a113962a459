/*
 * Opens an uncompressed 24-bit BMP under an exclusive lock and copies runs of its pixels into
 * tiles, one read per row. The constructor turns the header into the image size, row order and
 * file layout, from which FileOffsetOf computes each read's position for ReadSegment. Rows are
 * counted from the bottom whichever way the file stores them.
 */
#include "bmp_source.h"

#include "errors.h"

#include <array>
#include <cerrno>
#include <cstdlib>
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

[[noreturn]] void FailOpen(const std::string& FileName, int Error) {
    throw EFOpenError(FileErrorMessage("Cannot open file", FileName, Error));
}

// A read-only open succeeds on a directory too, hence the fstat check. The lock is not waited for:
// if another holder has it, the open fails at once, and only an interrupted call is retried.
TFileHandle OpenExclusive(const std::string& FileName) {
    TFileHandle File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.IsOpen())
        FailOpen(FileName, errno);
    struct stat Status {};
    if (::fstat(File.Get(), &Status) == 0 && S_ISDIR(Status.st_mode))
        FailOpen(FileName, EISDIR);
    while (::flock(File.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            FailOpen(FileName, errno);
    }
    return File;
}

} // namespace

// Pads each row to a multiple of 4 bytes: width 5 gives 15 + 1 = 16, width 3 gives 9 + 3 = 12.
std::int64_t FileRowSizeOf(std::int64_t Width) {
    return 3 * Width + Width % 4;
}

TSourceBitmap::TSourceBitmap(const std::string& FileName) : FFile(OpenExclusive(FileName)) {
    struct stat Status {};
    if (::fstat(FFile.Get(), &Status) != 0)
        FailOpen(FileName, errno);
    FFileSize = Status.st_size;
    // Zeroed, so a file that ends before the bit count reads as 0 bits and is refused below.
    std::array<std::uint8_t, FileHeaderSize + InfoHeaderReadSize> Header{};
    ReadAt(FFile.Get(), Header.data(), FileHeaderSize, 0);
    ReadAt(FFile.Get(), Header.data() + FileHeaderSize, InfoHeaderReadSize, FileHeaderSize);

    if (LittleEndian16(&Header[28]) != 24)
        throw EBitmapFormatError("Only 24 bit bitmap is supported");
    if (LittleEndian32(&Header[30]) != 0)
        throw EBitmapFormatError("Compressed bitmaps are not supported");

    const auto StoredWidth = std::int32_t(LittleEndian32(&Header[18]));
    const auto StoredHeight = std::int32_t(LittleEndian32(&Header[22]));
    // Widened first, because the lowest 32-bit value has no positive counterpart.
    const std::int64_t Rows = std::llabs(std::int64_t(StoredHeight));
    if (StoredWidth > MaxImageExtent || Rows > MaxImageExtent)
        throw EBitmapFormatError(
            "Bitmap is too large: width and height must not exceed 1073741824 pixels");

    FImageWidth = StoredWidth;
    FImageHeight = int(Rows);
    FTopDown = StoredHeight < 0;
    FPixelOffset = LittleEndian32(&Header[10]);
    FFileRowSize = FileRowSizeOf(FImageWidth);
    // Only the first stored row must be there; a file cut off later still opens, and ReadSegment
    // counts what is missing.
    if (FImageWidth >= 1 && FImageHeight >= 1 &&
        FFileSize < FPixelOffset + 3 * std::int64_t(FImageWidth))
        throw EBitmapFormatError("Bitmap file holds no pixel data");
}

std::int64_t TSourceBitmap::FileOffsetOf(std::int64_t RowFromBottom, int X) const {
    const std::int64_t FileRow = FTopDown ? FImageHeight - 1 - RowFromBottom : RowFromBottom;
    return FPixelOffset + FFileRowSize * FileRow + 3 * std::int64_t(X);
}

void TSourceBitmap::ReadSegment(TTileBitmap& Tile, int X, int RunWidth, int BottomRow,
                                int SkipRows) {
    const int Rows = Tile.Height() - SkipRows;
    const std::size_t RunBytes = 3 * std::size_t(RunWidth);
    for (int K = 0; K < Rows; ++K) {
        const std::size_t Got = ReadAt(FFile.Get(), Tile.ScanLine(Rows - 1 - K), RunBytes,
                                       FileOffsetOf(BottomRow + K, X));
        FMissingBytes += RunBytes - Got;
    }
}

} // namespace zentrova
