// Sources built to break a reader: extents at the 2^30 limit, rows longer than 2 GiB, runs at
// offsets far beyond 4 GiB, and the public BMP suite's good, odd and bad files through the
// command line. Each is read exactly as the BMP rules say or refused with its message.
#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "support/bmp_fixture.h"
#include "support/jpeg_decode.h"
#include "support/pass_fakes.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace zentrova {
namespace {

using test::TTempDir;

constexpr int S = 256;
constexpr std::int64_t HeaderSize = 54;

// A run of Count pixels that tells file row FileRow and column X apart from its neighbours.
std::vector<std::uint8_t> MarkedRun(std::int64_t FileRow, std::int64_t X, int Count) {
    std::vector<std::uint8_t> Bytes;
    for (int K = 0; K < Count; ++K) {
        const test::TBgr P = test::PatternPixel(int((X + K) & 0xFFF), int(FileRow & 0xFFF));
        Bytes.insert(Bytes.end(), P.begin(), P.end());
    }
    return Bytes;
}

// Widths and heights at the limit of 2^30, and a width whose 3 x Width no longer fits 31 bits.
// Each reads one cell whose rows were written at the offsets the BMP rules give; rows that
// are more than 2 GiB long put those offsets far beyond every 32-bit position.
TEST(HostileInput, ExtentsAtTheLimitAreReadAtTheirOffsets) {
    const struct {
        const char* Name;
        std::int32_t Width, Height; // Height as stored: negative for top-down
        std::int64_t X;             // the cell's first image column
        std::int64_t GridRow;
    } Cases[] = {
        {"width 2^30, last cell of its only row", 1 << 30, 1, (1 << 30) - S, 0},
        {"width 2^30, first cell", 1 << 30, 3, 0, 0},
        {"3 x width just past 2^31, last cell", 715827883, 2, 715827883 / S * S, 0},
        {"height 2^30, top cell", 1, 1 << 30, 0, 0},
        {"height 2^30, bottom cell", 1, 1 << 30, 0, (1 << 30) / S - 1},
        {"top-down height 2^30, top cell", 1, -(1 << 30), 0, 0},
        {"top-down height 2^30, bottom cell", 1, -(1 << 30), 0, (1 << 30) / S - 1},
    };
    TTempDir Dir;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Path = Dir / "limit.bmp";
        const bool TopDown = Case.Height < 0;
        const std::int64_t Rows = TopDown ? -std::int64_t(Case.Height) : Case.Height;
        const std::int64_t RowSize = (3 * std::int64_t(Case.Width) + 3) / 4 * 4;
        test::WriteSparseBmp(Path, Case.Width, Case.Height, HeaderSize + RowSize * Rows);

        const int RunWidth = int(std::min<std::int64_t>(S, Case.Width - Case.X));
        const std::int64_t TopImageRow = S * Case.GridRow;
        const int CellRows = int(std::min<std::int64_t>(S, Rows - TopImageRow));
        std::vector<std::vector<std::uint8_t>> Expected; // by tile row
        {
            const int Out = ::open(Path.c_str(), O_WRONLY);
            ASSERT_GE(Out, 0);
            for (int TileRow = 0; TileRow < CellRows; ++TileRow) {
                const std::int64_t ImageRow = TopImageRow + TileRow;
                const std::int64_t FileRow = TopDown ? ImageRow : Rows - 1 - ImageRow;
                Expected.push_back(MarkedRun(FileRow, Case.X, RunWidth));
                const std::int64_t At = HeaderSize + RowSize * FileRow + 3 * Case.X;
                ASSERT_EQ(::pwrite(Out, Expected.back().data(), Expected.back().size(), off_t(At)),
                          ssize_t(Expected.back().size()));
            }
            ::close(Out);
        }

        TSourceBitmap Source(Path);
        EXPECT_EQ(Source.ImageWidth(), Case.Width);
        EXPECT_EQ(Source.ImageHeight(), Rows);
        EXPECT_EQ(Source.FileRowSize(), RowSize);
        TTileBitmap Tile(S);
        Tile.Clear(clSilver, clSilver);
        const int BottomRow = int(std::max<std::int64_t>(Rows - S * (Case.GridRow + 1), 0));
        Source.ReadSegment(Tile, int(Case.X), RunWidth, BottomRow, S - CellRows);
        for (int TileRow = 0; TileRow < CellRows; ++TileRow) {
            const std::uint8_t* Line = Tile.ScanLine(TileRow);
            ASSERT_EQ(std::vector<std::uint8_t>(Line, Line + 3 * RunWidth), Expected[TileRow])
                << "tile row " << TileRow;
        }
        EXPECT_EQ(Source.MissingBytes(), 0u);
    }
}

// 2^30 x 2^30 with only its first row on disk: the top-right cell's runs start near 2^61.
// They are beyond the file, so they keep the tile's paint and are counted.
TEST(HostileInput, RunsBeyondAnyFileSizeAreCountedAsMissing) {
    TTempDir Dir;
    const std::string Path = Dir / "vast.bmp";
    test::WriteSparseBmp(Path, 1 << 30, 1 << 30, HeaderSize + 3 * (std::int64_t(1) << 30));
    TSourceBitmap Source(Path);
    TTileBitmap Tile(S);
    Tile.Clear(clRed, clBlue);
    const TTileBitmap Cleared = Tile;
    Source.ReadSegment(Tile, (1 << 30) - S, S, (1 << 30) - S, 0);
    for (int Row = 0; Row < S; ++Row)
        ASSERT_TRUE(
            std::equal(Tile.ScanLine(Row), Tile.ScanLine(Row) + 3 * S, Cleared.ScanLine(Row)))
            << "tile row " << Row;
    EXPECT_EQ(Source.MissingBytes(), 3u * S * S);
}

// The most negative width has no image columns: every cell is the cleared tile and nothing
// is read.
TEST(HostileInput, MostNegativeWidthGivesBlankCells) {
    TTempDir Dir;
    const std::string Path = Dir / "negative.bmp";
    test::WriteBmp(Path, {.Width = 2, .Height = 300});
    test::PatchHeader32(Path, 18, 0x80000000u);
    std::vector<test::THandOver> HandOvers;
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    DivideBitmap(
        Path, S, clSilver, clBlack, Dir / "out",
        {Progress, Messages, [&] { return std::make_unique<test::TRecordingSink>(HandOvers); }});
    TTileBitmap Cleared(S);
    Cleared.Clear(clSilver, clBlack);
    std::vector<std::uint8_t> Blank;
    for (int Row = 0; Row < S; ++Row)
        Blank.insert(Blank.end(), Cleared.ScanLine(Row), Cleared.ScanLine(Row) + 3 * S);
    ASSERT_EQ(HandOvers.size(), 4u);
    for (const auto& HandOver : HandOvers)
        EXPECT_EQ(HandOver.Pixels, Blank) << HandOver.FileName;
    EXPECT_EQ(Messages.Messages.size(), 1u);
}

// ---- the public BMP suite through zentrova-cli ----

const std::string Cli = ZENTROVA_CLI;
const std::string Suite = std::string(ZENTROVA_CORPUS_DIR) + "/bmpsuite";

// The suite's four 24-bit files: the same picture behind different headers.
const char* const SuiteRgb24[] = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp",
                                  "q/rgb24lprof.bmp"};

TEST(HostileInput, EveryBmpSuiteFileIsDividedOrRefusedByTheCommandLine) {
    if (!std::filesystem::is_directory(Suite))
        GTEST_SKIP() << "no BMP suite at " << Suite << " (it sits beside the repository)";
    const std::map<std::string, std::string> Refusals = {
        {"q/rgb24rle24.bmp", "Compressed bitmaps are not supported.\n"},
        {"b/reallybig.bmp", "Bitmap file holds no pixel data.\n"},
    };
    int Files = 0;
    std::vector<std::string> Rgb24Segments;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Suite)) {
        if (Entry.path().extension() != ".bmp")
            continue;
        ++Files;
        const std::string Name = std::filesystem::relative(Entry.path(), Suite).string();
        SCOPED_TRACE(Name);
        TTempDir Dir;
        // timeout(1) turns a hang into exit status 124.
        const auto Result = test::RunProcess(
            {"/usr/bin/timeout", "60", Cli, "-q", "-o", Dir / "out", Entry.path().string()});
        const bool Rgb24 =
            std::find(std::begin(SuiteRgb24), std::end(SuiteRgb24), Name) != std::end(SuiteRgb24);
        if (Rgb24) {
            EXPECT_EQ(Result.ExitCode, 0) << Result.Stderr;
            EXPECT_EQ(test::ListFolder(Dir / "out"), std::vector<std::string>{"Segment_0_0_0.jpg"});
            Rgb24Segments.push_back(test::ReadFile(Dir / "out/Segment_0_0_0.jpg"));
            continue;
        }
        const auto Refusal = Refusals.find(Name);
        EXPECT_EQ(Result.ExitCode, 1);
        EXPECT_EQ(Result.Stderr, Refusal != Refusals.end() ? Refusal->second
                                                           : "Only 24 bit bitmap is supported.\n");
        EXPECT_EQ(Result.Stdout, "");
        EXPECT_FALSE(std::filesystem::exists(Dir / "out"));
    }
    EXPECT_GE(Files, 88) << "the suite holds 88 files";

    ASSERT_EQ(Rgb24Segments.size(), std::size(SuiteRgb24));
    const test::TDecodedImage First = test::DecodeJpeg(Rgb24Segments[0]);
    EXPECT_EQ(First.Width, S);
    EXPECT_EQ(First.Height, S);
    EXPECT_EQ(First.Warnings, 0);
    for (std::size_t K = 1; K < Rgb24Segments.size(); ++K) {
        const test::TDecodedImage Other = test::DecodeJpeg(Rgb24Segments[K]);
        EXPECT_EQ(Other.Rgb, First.Rgb) << SuiteRgb24[K] << " differs from " << SuiteRgb24[0];
    }
}

} // namespace
} // namespace zentrova
