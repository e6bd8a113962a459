#include "support/bmp_fixture.h"
#include "support/jpeg_decode.h"
#include "support/picture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/utf8_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

namespace zentrova {
namespace {

using test::RunProcess;
using test::TTempDir;

const std::string Cli = ZENTROVA_CLI;
constexpr int Size = 256;

// A whole level as one picture, red, green, blue a pixel.
using TLevel = test::TPicture;

struct TSourceCase {
    const char* Name;
    test::TBmpLayout Layout;
    test::TPixelFunction Pixel;
    std::array<int, 3> Empty, Border; // red, green, blue
    int TopLevel;
};

std::string Hex(const std::array<int, 3>& Rgb) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "#%02X%02X%02X", Rgb[0], Rgb[1], Rgb[2]);
    return Text;
}

// Level p as the pass hands it over, worked out here: the image in the grid's top-left
// corner; every other pixel of a cell the border colour on the cell's edge, else empty.
TLevel TopLevelOf(const TSourceCase& Case) {
    const int Side = Size << Case.TopLevel;
    TLevel Level{Side, std::vector<std::uint8_t>(3 * std::size_t(Side) * Side)};
    for (int Y = 0; Y < Side; ++Y)
        for (int X = 0; X < Side; ++X) {
            std::uint8_t* Out = Level.At(X, Y);
            if (X < Case.Layout.Width && Y < Case.Layout.Height) {
                const test::TBgr Bgr = Case.Pixel(X, Y);
                Out[0] = Bgr[2], Out[1] = Bgr[1], Out[2] = Bgr[0];
                continue;
            }
            const int CX = X % Size, CY = Y % Size;
            const bool Edge = CX == 0 || CY == 0 || CX == Size - 1 || CY == Size - 1;
            for (int C = 0; C < 3; ++C)
                Out[C] = std::uint8_t(Edge ? Case.Border[C] : Case.Empty[C]);
        }
    return Level;
}

double TilePsnr(const test::TDecodedImage& Image, TLevel& Level, int Column, int Row) {
    double Squares = 0;
    for (int Y = 0; Y < Size; ++Y)
        for (int X = 0; X < Size; ++X)
            for (int C = 0; C < 3; ++C) {
                const double D =
                    Image.Pixel(X, Y)[C] - Level.At(Column * Size + X, Row * Size + Y)[C];
                Squares += D * D;
            }
    const double Mse = Squares / (3.0 * Size * Size);
    return Mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / Mse);
}

std::string SegmentName(int Level, int Column, int Row) {
    return "Segment_" + std::to_string(Level) + "_" + std::to_string(Column) + "_" +
           std::to_string(Row) + ".jpg";
}

std::set<std::string> PyramidNames(int TopLevel) {
    std::set<std::string> Names;
    for (int Level = 0; Level <= TopLevel; ++Level)
        for (int Row = 0; Row < 1 << Level; ++Row)
            for (int Column = 0; Column < 1 << Level; ++Column)
                Names.insert(SegmentName(Level, Column, Row));
    return Names;
}

std::set<std::string> FolderNames(const std::string& Folder) {
    const auto Names = test::ListFolder(Folder);
    return {Names.begin(), Names.end()};
}

test::TBgr Uniform(int, int) {
    return {40, 200, 90};
}

// Every level decoded by libjpeg's decompressor and compared with the levels worked out here
// from the source, with one tolerance for all levels: 28 dB PSNR a tile, which level p's own
// segments meet with a 1 dB margin (4:2:0 blurs the one-pixel frames); a quarter out of place
// or a level shifted by a pixel falls far below it.
TEST(PyramidCommandLine, EveryLevelIsTheBoxAverageOfTheLevelAbove) {
    const TSourceCase Cases[] = {
        {"odd sizes, partial cells",
         {.Width = 300, .Height = 201},
         test::PatternPixel,
         {200, 120, 60},
         {40, 60, 160},
         1},
        {"blank grid rows below a wide strip",
         {.Width = 1000, .Height = 3},
         test::PatternPixel,
         {90, 170, 90},
         {170, 80, 150},
         2},
        {"top-down, a tall partial column",
         {.Width = 257, .Height = 700, .TopDown = true},
         test::PatternPixel,
         {30, 40, 60},
         {220, 210, 90},
         2},
        {"one pixel",
         {.Width = 1, .Height = 1},
         test::PatternPixel,
         {60, 60, 60},
         {200, 200, 200},
         0},
        {"uniform image, the blank cells reused",
         {.Width = 513, .Height = 513},
         Uniform,
         {192, 192, 192},
         {100, 100, 100},
         2},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        test::WriteBmp(Dir / "in.bmp", Case.Layout, Case.Pixel);
        const auto Result =
            RunProcess({Cli, "-q", "--pyramid", "--empty-color", Hex(Case.Empty), "--border-color",
                        Hex(Case.Border), "-o", Dir / "out", Dir / "in.bmp"});
        ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
        const int Segments = int((std::pow(4, Case.TopLevel + 1) - 1) / 3);
        EXPECT_EQ(Result.Stdout, "Bitmap was divided successfully\n\"Size power of 2\" = " +
                                     std::to_string(Case.TopLevel) +
                                     " (remember this number for a segmented image generation).\n"
                                     "Pyramid: levels 0 to " +
                                     std::to_string(Case.TopLevel) + ", " +
                                     std::to_string(Segments) + " segments\n");
        EXPECT_EQ(Result.Stderr, "");
        ASSERT_EQ(FolderNames(Dir / "out"), PyramidNames(Case.TopLevel));

        TLevel Level = TopLevelOf(Case);
        for (int Z = Case.TopLevel; Z >= 0; --Z) {
            double Worst = 99;
            for (int Row = 0; Row < 1 << Z; ++Row)
                for (int Column = 0; Column < 1 << Z; ++Column) {
                    const std::string Name = SegmentName(Z, Column, Row);
                    const auto Image = test::DecodeJpeg(test::ReadFile(Dir / ("out/" + Name)));
                    ASSERT_EQ(Image.Width, Size) << Name;
                    ASSERT_EQ(Image.Height, Size) << Name;
                    EXPECT_EQ(Image.Warnings, 0) << Name;
                    Worst = std::min(Worst, TilePsnr(Image, Level, Column, Row));
                }
            EXPECT_GE(Worst, 28.0) << "level " << Z;
            if (Z > 0)
                Level = test::BoxAverage(Level);
        }
    }
}

// The pyramid leaves level p exactly as a pass without it writes it, and a pass without it
// writes level p only.
TEST(PyramidCommandLine, LeavesTheTopLevelByteIdentical) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 600, .Height = 300});
    for (const char* Threads : {"1", "2"}) {
        const auto Plain =
            RunProcess({Cli, "-q", "-j", Threads, "-o", Dir / "plain", Dir / "in.bmp"});
        const auto Pyramid = RunProcess(
            {Cli, "-q", "-j", Threads, "--pyramid", "-o", Dir / "pyramid", Dir / "in.bmp"});
        ASSERT_EQ(Plain.ExitCode, 0) << Plain.Stderr;
        ASSERT_EQ(Pyramid.ExitCode, 0) << Pyramid.Stderr;
        EXPECT_EQ(Plain.Stdout.find("Pyramid"), std::string::npos);
        const auto PlainNames = test::ListFolder(Dir / "plain");
        EXPECT_EQ(PlainNames.size(), 16u);
        for (const auto& Name : PlainNames) {
            ASSERT_EQ(Name.rfind("Segment_2_", 0), 0u) << Name;
            EXPECT_EQ(test::ReadFile(Dir / ("plain/" + Name)),
                      test::ReadFile(Dir / ("pyramid/" + Name)))
                << Name;
        }
        std::filesystem::remove_all(Dir / "plain");
        std::filesystem::remove_all(Dir / "pyramid");
    }
}

// A lower level's file that cannot be written ends the pass as any segment does: its message,
// exit status 1, no pyramid line, and only whole files behind.
TEST(PyramidCommandLine, AFailedLowerLevelLeavesOnlyWholeFiles) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 600, .Height = 600});
    std::filesystem::create_directories(Dir / "out/Segment_1_0_0.jpg");
    for (const char* Threads : {"1", "2"}) {
        const auto Result =
            RunProcess({Cli, "-q", "-j", Threads, "--viewer", "-o", Dir / "out", Dir / "in.bmp"});
        EXPECT_EQ(Result.ExitCode, 1);
        EXPECT_EQ(Result.Stdout, "");
        EXPECT_NE(
            Result.Stderr.find("Cannot create file \"" + Dir.Path() + "/out/Segment_1_0_0.jpg\""),
            std::string::npos)
            << Result.Stderr;
        for (const auto& Name : test::ListFolder(Dir / "out")) {
            EXPECT_NE(Name, "index.html");
            // The run's record and checkpoint stay for --resume.
            if (Name == "Segment_1_0_0.jpg" || Name == "openseadragon" || Name == ".zentrova-run" ||
                Name == ".zentrova-pyramid")
                continue;
            const auto Image = test::DecodeJpeg(test::ReadFile(Dir / ("out/" + Name)));
            EXPECT_EQ(Image.Warnings, 0) << Name;
        }
    }
}

TEST(PyramidCommandLine, TheViewerPageComesWithItsLibraryAndNamesTheSource) {
    TTempDir Dir;
    test::WriteBmp(Dir / "a <b>.bmp", {.Width = 700, .Height = 300});
    const auto Result = RunProcess({Cli, "-q", "--viewer", "-o", Dir / "out", Dir / "a <b>.bmp"});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
    EXPECT_NE(Result.Stdout.find("Pyramid: levels 0 to 2, 21 segments; viewer " + Dir.Path() +
                                 "/out/index.html\n"),
              std::string::npos)
        << Result.Stdout;
    const std::string Page = test::ReadFile(Dir / "out/index.html");
    EXPECT_NE(Page.find("<title>a &lt;b&gt;.bmp</title>"), std::string::npos);
    EXPECT_NE(Page.find(R"({"name": "a \u003cb\u003e.bmp", "width": 700, "height": 300, )"
                        R"("topLevel": 2, "tileSize": 256, "layout": "xyz"})"),
              std::string::npos);
    // The namespaces of the formats the page knows are names, not places it loads from.
    EXPECT_FALSE(std::regex_search(Page, std::regex(R"((src|href)\s*=\s*["']?[a-z]+:)")))
        << "the page loads nothing from a network";
    for (const char* Load : {"fetch(", "XMLHttpRequest", "import("})
        EXPECT_EQ(Page.find(Load), std::string::npos) << Load;
    EXPECT_GT(std::filesystem::file_size(Dir / "out/openseadragon/openseadragon.min.js"), 100000u);
    EXPECT_NE(test::ReadFile(Dir / "out/openseadragon/LICENSE.txt").find("OpenSeadragon"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(Dir / "out/openseadragon/images/zoomin_rest.png"));
}

// A source whose name is not UTF-8 (Latin-1 bytes) still makes a valid UTF-8 page that names it
// with replacement characters; the completion lines keep the folder's bytes as they are.
TEST(PyramidCommandLine, TheViewerPageStaysUtf8ForANameThatIsNot) {
    TTempDir Dir;
    const std::string Name = "caf\xE9 \xFF.bmp", Shown = "caf\xEF\xBF\xBD \xEF\xBF\xBD.bmp";
    test::WriteBmp(Dir / Name, {.Width = 300, .Height = 200});
    const auto Result = RunProcess({Cli, "-q", "--viewer", "-o", Dir / "out\xE9", Dir / Name});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
    EXPECT_NE(Result.Stdout.find("; viewer " + (Dir / "out\xE9") + "/index.html\n"),
              std::string::npos);
    const std::string Page = test::ReadFile(Dir / "out\xE9/index.html");
    EXPECT_TRUE(test::IsValidUtf8(Page));
    EXPECT_NE(Page.find("<title>" + Shown + "</title>"), std::string::npos);
    EXPECT_NE(Page.find("{\"name\": \"" + Shown + "\", \"width\": 300"), std::string::npos);
}

} // namespace
} // namespace zentrova
