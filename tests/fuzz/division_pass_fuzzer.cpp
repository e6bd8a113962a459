// libFuzzer target for the source reader and the division pass. Each input is a source file as
// it lies on disk. Its expected outcome is worked out here from the bytes alone, by the BMP rules
// (header fields, bottom-up rows padded to 4 bytes, bytes past the end keep the cleared paint),
// and every hand-over of the pass is held against it: the name, the tile's size, every pixel,
// the progress calls and the completion message. Any difference aborts, so libFuzzer keeps the
// input as a crash, the same as a sanitizer report.
//
// A grid wider than 8 x 8 cells would cost millions of hand-overs for a header of a few bytes;
// such inputs only get a handful of corner cells read through TSourceBitmap directly.
#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "image_source.h"
#include "support/pass_fakes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace zentrova {
namespace {

constexpr int S = 256;
constexpr int MaxPassPower = 3;
constexpr TColor Empty = 0x3C2B1A;  // distinct bytes, so a misplaced paint byte shows
constexpr TColor Border = 0x968778; // and a frame pixel differs from an interior one

[[noreturn]] void Fail(const std::string& What) {
    std::fprintf(stderr, "division_pass_fuzzer: %s\n", What.c_str());
    std::abort();
}

void Check(bool Condition, const std::string& What) {
    if (!Condition)
        Fail(What);
}

// The header as the rules read it: bytes past the end of a short file count as 0.
struct THeader {
    std::uint32_t PixelOffset = 0;
    std::int32_t Width = 0;
    std::int64_t Rows = 0;
    bool TopDown = false;
    std::uint16_t BitCount = 0;
    std::uint32_t Compression = 0;
    std::int64_t RowSize = 0;
};

std::uint32_t Field(const std::uint8_t* Data, std::size_t Size, std::size_t Offset, int Bytes) {
    std::uint32_t Value = 0;
    for (int K = Bytes - 1; K >= 0; --K)
        Value = Value << 8 | (Offset + K < Size ? Data[Offset + K] : 0);
    return Value;
}

THeader ReadHeader(const std::uint8_t* Data, std::size_t Size) {
    THeader Header;
    Header.PixelOffset = Field(Data, Size, 10, 4);
    Header.Width = std::int32_t(Field(Data, Size, 18, 4));
    const auto Height = std::int32_t(Field(Data, Size, 22, 4));
    Header.Rows = Height < 0 ? -std::int64_t(Height) : Height;
    Header.TopDown = Height < 0;
    Header.BitCount = std::uint16_t(Field(Data, Size, 28, 2));
    Header.Compression = Field(Data, Size, 30, 4);
    Header.RowSize = (3 * std::int64_t(Header.Width) + 3) / 4 * 4;
    return Header;
}

// The refusal the reader must give, or "" when it must accept the file.
std::string ExpectedRefusal(const THeader& Header, std::size_t Size) {
    if (Header.BitCount != 24)
        return "Only 24 bit bitmap is supported";
    if (Header.Compression != 0)
        return "Compressed bitmaps are not supported";
    if (Header.Width > (1 << 30) || Header.Rows > (1 << 30))
        return "Bitmap is too large: width and height must not exceed 1073741824 pixels";
    if (Header.Width >= 1 && Header.Rows >= 1 &&
        std::int64_t(Size) < std::int64_t(Header.PixelOffset) + 3 * std::int64_t(Header.Width))
        return "Bitmap file holds no pixel data";
    return "";
}

int CoveringPower(std::int64_t Extent) {
    int Power = 0;
    while (Extent > (std::int64_t(S) << Power))
        ++Power;
    return Power;
}

using TTilePixels = std::vector<std::uint8_t>; // rows top-down, 3 x S bytes each

TTilePixels ClearedTile() {
    TTilePixels Pixels(3 * S * S);
    for (int Y = 0; Y < S; ++Y)
        for (int X = 0; X < S; ++X) {
            const bool Frame = X == 0 || Y == 0 || X == S - 1 || Y == S - 1;
            const TColor Color = Frame ? Border : Empty;
            std::uint8_t* Pixel = &Pixels[3 * (std::size_t(Y) * S + X)];
            Pixel[0] = BlueOf(Color);
            Pixel[1] = GreenOf(Color);
            Pixel[2] = RedOf(Color);
        }
    return Pixels;
}

class TOracle {
  public:
    TOracle(const std::uint8_t* Data, std::size_t Size)
        : FData(Data), FSize(Size), FHeader(ReadHeader(Data, Size)), FCleared(ClearedTile()),
          FWhite(3 * S * S, 0xFF) {}

    const THeader& Header() const { return FHeader; }
    bool IsImageCell(std::int64_t Column, std::int64_t Row) const {
        return S * Column < FHeader.Width && S * Row < FHeader.Rows;
    }
    std::uint64_t MissingBytes() const { return FMissingBytes; }

    // The tile the pass must hand over for cell (Column, Row); counts the bytes the file lacks.
    TTilePixels Cell(std::int64_t Column, std::int64_t Row) {
        if (FHeader.Rows <= 0)
            return FWhite;
        TTilePixels Pixels = FCleared;
        if (!IsImageCell(Column, Row))
            return Pixels;
        const std::int64_t X = S * Column;
        const std::int64_t RunWidth = std::min<std::int64_t>(S, FHeader.Width - X);
        const std::int64_t Rows = std::min<std::int64_t>(S, FHeader.Rows - S * Row);
        for (std::int64_t TileRow = 0; TileRow < Rows; ++TileRow) {
            const std::int64_t ImageRow = S * Row + TileRow;
            const std::int64_t FileRow = FHeader.TopDown ? ImageRow : FHeader.Rows - 1 - ImageRow;
            const std::int64_t First =
                std::int64_t(FHeader.PixelOffset) + FHeader.RowSize * FileRow + 3 * X;
            std::uint8_t* Line = &Pixels[std::size_t(3 * S * TileRow)];
            for (std::int64_t K = 0; K < 3 * RunWidth; ++K) {
                if (First + K < std::int64_t(FSize))
                    Line[K] = FData[First + K];
                else
                    ++FMissingBytes;
            }
        }
        return Pixels;
    }

  private:
    const std::uint8_t* FData;
    std::size_t FSize;
    THeader FHeader;
    TTilePixels FCleared;
    TTilePixels FWhite;
    std::uint64_t FMissingBytes = 0;
};

TTilePixels PixelsOf(const TTileBitmap& Tile) {
    Check(Tile.Width() == S && Tile.Height() == S, "tile is not 256 x 256");
    TTilePixels Pixels;
    Pixels.reserve(3 * S * S);
    for (int Row = 0; Row < S; ++Row)
        Pixels.insert(Pixels.end(), Tile.ScanLine(Row), Tile.ScanLine(Row) + 3 * S);
    return Pixels;
}

std::string CellName(int Power, std::int64_t Column, std::int64_t Row) {
    return std::to_string(Power) + "_" + std::to_string(Column) + "_" + std::to_string(Row);
}

class TCheckingSink : public ISegmentSink {
  public:
    // Cells is the number of hand-overs allowed: N x N, or 0 for a file that must be refused.
    TCheckingSink(TOracle& Oracle, std::string Folder, int Power, std::int64_t Cells,
                  std::int64_t& HandOvers)
        : FOracle(Oracle), FFolder(std::move(Folder)), FPower(Power), FCells(Cells),
          FHandOvers(HandOvers) {}

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell&) override {
        Check(FHandOvers < FCells, "more hand-overs than cells");
        const std::int64_t N = std::int64_t(1) << FPower;
        const std::int64_t Column = FHandOvers % N, Row = FHandOvers / N;
        const std::string Cell = CellName(FPower, Column, Row);
        Check(FileName == FFolder + "/Segment_" + Cell + ".jpg",
              "cell " + Cell + " named " + FileName);
        Check(PixelsOf(Tile) == FOracle.Cell(Column, Row), "cell " + Cell + ": wrong pixels");
        ++FHandOvers;
    }
    void Flush() override {}

  private:
    TOracle& FOracle;
    std::string FFolder;
    int FPower;
    std::int64_t FCells;
    std::int64_t& FHandOvers;
};

// The input bytes as a file that the reader opens by name, without touching the disk.
class TMemorySourceFile {
  public:
    TMemorySourceFile() : FDescriptor(::memfd_create("source.bmp", MFD_CLOEXEC)) {
        Check(FDescriptor >= 0, "memfd_create failed");
        FName = "/proc/self/fd/" + std::to_string(FDescriptor);
        char Folder[] = "/tmp/zentrova-fuzz-XXXXXX";
        Check(::mkdtemp(Folder) != nullptr, "mkdtemp failed");
        FOutputFolder = std::string(Folder) + "/out";
    }
    ~TMemorySourceFile() {
        ::rmdir(FOutputFolder.c_str());
        ::rmdir(FOutputFolder.substr(0, FOutputFolder.rfind('/')).c_str());
    }

    void Hold(const std::uint8_t* Data, std::size_t Size) {
        Check(::ftruncate(FDescriptor, 0) == 0, "ftruncate failed");
        std::size_t Done = 0;
        while (Done < Size) {
            const ssize_t Written = ::pwrite(FDescriptor, Data + Done, Size - Done, off_t(Done));
            Check(Written > 0, "pwrite failed");
            Done += std::size_t(Written);
        }
    }
    const std::string& Name() const { return FName; }
    const std::string& OutputFolder() const { return FOutputFolder; }

  private:
    int FDescriptor;
    std::string FName;
    std::string FOutputFolder;
};

void CheckWholePass(const TMemorySourceFile& File, TOracle& Oracle, int Power, bool Refused) {
    const int N = 1 << Power;
    const std::int64_t Cells = Refused ? 0 : std::int64_t(N) * N;
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    std::int64_t HandOvers = 0;
    const TPassServices Services{Progress, Messages, [&] {
                                     return std::make_unique<TCheckingSink>(
                                         Oracle, File.OutputFolder(), Power, Cells, HandOvers);
                                 }};
    DivideBitmap(File.Name(), S, Empty, Border, File.OutputFolder(), Services);

    Check(HandOvers == Cells, "the pass ended after " + std::to_string(HandOvers) + " cells");
    std::vector<std::string> Expected = {"Max=" + std::to_string(N)};
    for (int Row = 0; Row <= N; ++Row)
        Expected.push_back(std::to_string(Row));
    Check(Progress.Events == Expected, "unexpected progress calls");
    std::string Message =
        "Bitmap was divided successfully\r\n\"Size power of 2\" = " + std::to_string(Power) +
        " (remember this number for a segmented image generation).";
    if (Oracle.MissingBytes() > 0)
        Message += "\r\nWarning: the file ended early; " + std::to_string(Oracle.MissingBytes()) +
                   " bytes of pixel data were missing.";
    Check(Messages.Messages == std::vector<std::string>{Message},
          "completion message: " + (Messages.Messages.empty() ? "none" : Messages.Messages[0]));
}

// For grids too large to walk: the first, second and last image cells of the top and the
// bottom image rows, read as the pass would.
void CheckCornerCells(const TMemorySourceFile& File, TOracle& Oracle) {
    const THeader& Header = Oracle.Header();
    TSourceBitmap Source(File.Name());
    if (Header.Width <= 0 || Header.Rows <= 0)
        return;
    const std::int64_t LastColumn = (Header.Width - 1) / S, LastRow = (Header.Rows - 1) / S;
    TTileBitmap Tile(S);
    for (const std::int64_t Row : {std::int64_t(0), LastRow})
        for (const std::int64_t Column :
             {std::int64_t(0), std::min<std::int64_t>(1, LastColumn), LastColumn}) {
            const int X = int(S * Column);
            const int BottomRow = int(std::max<std::int64_t>(Header.Rows - S * (Row + 1), 0));
            const int SkipRows = int(std::max<std::int64_t>(S * (Row + 1) - Header.Rows, 0));
            Tile.Clear(Empty, Border);
            Source.ReadSegment(Tile, X, std::min(Header.Width - X, S), BottomRow, SkipRows);
            Check(PixelsOf(Tile) == Oracle.Cell(Column, Row),
                  "corner cell " + CellName(0, Column, Row) + ": wrong pixels");
        }
    Check(Source.MissingBytes() == Oracle.MissingBytes(), "corner cells: missing byte count");
}

} // namespace
} // namespace zentrova

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    using namespace zentrova;
    // Files of the other formats are image_source_fuzzer's.
    if (std::string(FormatOfContent(Data, Size)) != "bmp")
        return 0;
    static TMemorySourceFile File;
    File.Hold(Data, Size);
    TOracle Oracle(Data, Size);
    const std::string Refusal = ExpectedRefusal(Oracle.Header(), Size);
    const int Power =
        std::max(CoveringPower(Oracle.Header().Width), CoveringPower(Oracle.Header().Rows));
    try {
        if (Refusal.empty() && Power > MaxPassPower)
            CheckCornerCells(File, Oracle);
        else
            CheckWholePass(File, Oracle, Power, !Refusal.empty());
        Check(Refusal.empty(), "accepted a file it must refuse with: " + Refusal);
    } catch (const EBitmapFormatError& Error) {
        Check(Error.what() == Refusal, std::string("refused with: ") + Error.what() +
                                           "; expected: " + (Refusal.empty() ? "none" : Refusal));
    }
    return 0;
}
