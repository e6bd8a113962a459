/*
 * Checks the way from a tile's pixels to a finished JPEG file under its name: the encoder by
 * itself, the plain and the parallel segment writers, and the file classes below them. Tests paint
 * a tile by formula, write it, and then compare the file with the encoder's own bytes or decode it
 * and measure the pixels. Failure tests compare the exact message through MessageOf and then list
 * the folder, so that a leftover temporary file shows. File size limits, a changed user and system
 * call filters bind a whole process, so the tests that need them do that work through RunInChild.
 */
#include "errors.h"
#include "jpeg_encoder.h"
#include "jpeg_segment_writer.h"
#include "parallel_segment_writer.h"
#include "segment_file.h"
#include "tile_bitmap.h"

#include "support/bmp_fixture.h"
#include "support/jpeg_decode.h"
#include "support/jpeg_markers.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE declared first
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <jpeglib.h>

#include <jerror.h>

namespace zentrova {
namespace {

// The writer reads the umask once per process, so the suite fixes it before any test runs: the
// permission checks then mean the same on every machine.
const mode_t SuiteUmask = [] {
    ::umask(022);
    // umask returns the mask it replaces, so this second call yields the 022 set by the first. The
    // constant thus records the mask now in force, which the permission test asserts before it
    // relies on it.
    return ::umask(022);
}();

using test::DecodeJpeg;
using test::ListFolder;
using test::ReadFile;
using test::RunInChild;
using test::TDecodedImage;
using test::TTempDir;
using test::WriteFile;

using TStrings = std::vector<std::string>;

// Built from the iterator range, so zero bytes inside a JPEG are kept and the result can be
// compared with what ReadFile returns.
std::string AsString(const std::vector<std::uint8_t>& Bytes) {
    return std::string(Bytes.begin(), Bytes.end());
}

// Smooth colour gradients with fine luminance texture and a little deterministic noise,
// so that the tile looks like a photograph rather than a test card.
void PaintPhoto(TTileBitmap& Tile, std::uint32_t Seed = 1) {
    // The generator starts from Seed and nothing else, so the same seed and size give the same
    // tile on each run; Seed also shifts the red and blue waves below.
    std::uint32_t Random = Seed;
    for (int Y = 0; Y < Tile.Height(); ++Y) {
        std::uint8_t* Row = Tile.ScanLine(Y);
        for (int X = 0; X < Tile.Width(); ++X) {
            // Unsigned arithmetic wraps at 2^32, which the generator relies on. The next line
            // takes the top byte, 0 to 255, and maps it to -3 to 3: 0 gives -3 and 255 gives 6 - 3
            // = 3.
            Random = Random * 1664525u + 1013904223u;
            const double Noise = double(Random >> 24) / 255.0 * 6.0 - 3.0;
            const double Texture = 10.0 * std::sin(X * 0.7 + Y * 0.3) * std::cos(Y * 0.45);
            // The same amount is added to red, green and blue, so before rounding and clamping it
            // moves the luminance and leaves the two chroma values where the gradients put them.
            const double Light = Texture + Noise;
            const double Red = 140 + 80 * std::sin(X / 47.0 + Seed) * std::cos(Y / 61.0) + Light;
            const double Green = 110 + 0.25 * (X + Y) - 20 * std::cos(X / 33.0) + Light;
            const double Blue = 90 + 70 * std::cos((X - Y) / 53.0 + Seed) + Light;
            // Scan lines hold blue first, hence this order. The values are clamped before the cast
            // because the waves can pass 255: red alone reaches 140 + 80 + 13 = 233, while green
            // at X + Y = 510 is 237.5 before its own wave and Light.
            const double Bgr[3] = {Blue, Green, Red};
            for (int C = 0; C < 3; ++C)
                Row[3 * X + C] = std::uint8_t(std::lround(std::clamp(Bgr[C], 0.0, 255.0)));
        }
    }
}

void PaintUniform(TTileBitmap& Tile, std::uint8_t Blue, std::uint8_t Green, std::uint8_t Red) {
    for (int Y = 0; Y < Tile.Height(); ++Y)
        for (int X = 0; X < Tile.Width(); ++X) {
            // Three bytes a pixel, so pixel X starts at 3 * X within its row.
            std::uint8_t* P = Tile.ScanLine(Y) + 3 * X;
            P[0] = Blue;
            P[1] = Green;
            P[2] = Red;
        }
}

// Peak signal-to-noise ratio of the decoded picture against the tile, over all samples.
double Psnr(const TTileBitmap& Tile, const TDecodedImage& Image) {
    double SquaredError = 0;
    for (int Y = 0; Y < Tile.Height(); ++Y)
        for (int X = 0; X < Tile.Width(); ++X)
            for (int C = 0; C < 3; ++C) {
                // The tile stores blue, green, red and the decoded image red, green, blue, so the
                // tile's index runs backwards: C = 0 is red, found at 3 * X + 2.
                const double Difference =
                    double(Tile.ScanLine(Y)[3 * X + 2 - C]) - double(Image.Pixel(X, Y)[C]);
                SquaredError += Difference * Difference;
            }
    const double Mse = SquaredError / (3.0 * Tile.Width() * Tile.Height());
    // Identical pictures would divide by zero, so they get a fixed 99, above the limits the tests
    // set. Otherwise a mean squared error of 10.3 gives about 38 dB and one of 16.3 about 36 dB.
    return Mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / Mse);
}

// The mean over all three channels of one row: 255 for a white row, 0 for a black one.
double RowMean(const TDecodedImage& Image, int Y) {
    double Sum = 0;
    for (int X = 0; X < Image.Width; ++X)
        for (int C = 0; C < 3; ++C)
            Sum += Image.Pixel(X, Y)[C];
    return Sum / (3.0 * Image.Width);
}

// Uses a fresh writer for each call, so nothing a writer remembers from an earlier tile can reach
// the bytes returned.
std::string WriteAndRead(const TTileBitmap& Tile, const std::string& Path) {
    TJpegSegmentWriter Writer;
    Writer.WriteSegment(Tile, Path, {});
    return ReadFile(Path);
}

// The message the writer must raise, spelt out here rather than through our helpers.
std::string CreateMessage(const std::string& FullPath, const char* Reason) {
    // FullPath must already be absolute; the tests pass paths under the temporary folder even when
    // the writer was given a relative name.
    return "Cannot create file \"" + FullPath + "\". " + Reason;
}

// Turns the outcome of Call into text, which also lets a child process hand it back as its report.
// A standard exception of another kind is marked with a prefix, and no exception gives a text of
// its own, so both fail the comparison and show what happened instead. Types derived from TKind
// count as TKind.
template <class TKind> std::string MessageOf(const std::function<void()>& Call) {
    try {
        Call();
    } catch (const TKind& Error) {
        return Error.what();
    } catch (const std::exception& Error) {
        return std::string("wrong kind: ") + Error.what();
    }
    return "no exception";
}

// ---- layout ----

TEST(JpegSegmentWriter, FileHasExactlyTheMarkerSegmentsOfThePart) {
    struct TCase {
        const char* Name;
        std::function<void(TTileBitmap&)> Paint;
    };
    const TCase Cases[] = {
        {"new", [](TTileBitmap&) {}},
        {"cleared", [](TTileBitmap& Tile) { Tile.Clear(clSilver, clBlack); }},
        {"photo", [](TTileBitmap& Tile) { PaintPhoto(Tile); }},
    };
    TTempDir Dir;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTileBitmap Tile(256);
        Case.Paint(Tile);
        const std::string Bytes = WriteAndRead(Tile, Dir / "Segment_0_0_0.jpg");
        const test::TJpegFile File = test::ParseJpegMarkers(Bytes);

        std::vector<int> Codes;
        for (const auto& Marker : File.Markers)
            Codes.push_back(Marker.Code);
        // In order: start of image, the JFIF APP0 segment, two quantisation tables, a baseline
        // frame header, four Huffman tables, start of scan and end of image. A comment segment or
        // a restart interval would add a code and fail here.
        EXPECT_EQ(Codes, (std::vector<int>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4,
                                           0xDA, 0xD9}));
        // Payloads without the two length bytes. A quantisation table is 1 + 64 = 65, the frame
        // header 6 + 3 * 3 = 15, a DC table 1 + 16 + 12 = 29, an AC table 1 + 16 + 162 = 179 and
        // the scan header 1 + 3 * 2 + 3 = 10.
        const std::vector<std::size_t> Lengths = {14, 65, 65, 15, 29, 179, 29, 179, 10};
        // Lengths[0] belongs to Markers[1], since the start of image has no payload. The second
        // bound keeps the loop inside Markers when the count is already wrong, because the check
        // of the codes above does not stop the test.
        for (std::size_t I = 0; I < Lengths.size() && I + 1 < File.Markers.size(); ++I)
            EXPECT_EQ(File.Markers[I + 1].Payload.size(), Lengths[I]) << "segment " << I + 2;
        // An assertion, because the lines below index the first scan.
        ASSERT_EQ(File.Scans.size(), 1u);
        EXPECT_EQ(File.Scans[0].RestartMarkers, 0);
        EXPECT_GT(File.Scans[0].End, File.Scans[0].Begin);
        EXPECT_EQ(File.Scans[0].End + 2, Bytes.size()) << "EOI right after the scan";
        EXPECT_EQ(File.TrailingBytes, 0u);

        // The length is given because the literal holds zero bytes, at which a string built from a
        // plain pointer would end. The 20 bytes are 2 for the start of image, 2 for the APP0
        // marker and its 16-byte segment.
        const std::string Start(
            "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
        EXPECT_EQ(Bytes.substr(0, 20), Start);
        EXPECT_EQ(Bytes.substr(Bytes.size() - 2), "\xFF\xD9");
        EXPECT_EQ(Bytes.substr(0, File.HeaderEnd),
                  AsString(test::ExpectedSegmentHeader(256, 256, 90)));
    }
}

TEST(JpegSegmentWriter, QuantisationTablesAreAnnexKScaledForQuality90) {
    // The test's own scaling against the widely published quality-90 tables.
    const std::vector<std::uint8_t> Luminance90 = {
        3,  2,  2,  3,  2,  2,  3,  3,  3,  3,  4,  3,  3,  4,  5,  8,  5,  5,  4,  4,  5,  10,
        7,  7,  6,  8,  12, 10, 12, 12, 11, 10, 11, 11, 13, 14, 18, 16, 13, 14, 17, 14, 11, 11,
        16, 22, 16, 17, 19, 20, 21, 21, 21, 12, 15, 23, 24, 22, 20, 24, 18, 20, 21, 20};
    // The first 15 entries in zigzag order; the rest are the base value 99, which at quality 90 is
    // scaled by 20 percent and rounded: (99 * 20 + 50) / 100 = 20. The first entry follows the
    // same way: (17 * 20 + 50) / 100 = 3.
    std::vector<std::uint8_t> Chrominance90 = {3, 4, 4, 5, 4, 5, 9, 5, 5, 9, 20, 13, 11, 13, 20};
    Chrominance90.resize(64, 20);
    const auto Luminance = test::StandardQuantTable(0, 90);
    const auto Chrominance = test::StandardQuantTable(1, 90);
    EXPECT_EQ(std::vector<std::uint8_t>(Luminance.begin(), Luminance.end()), Luminance90);
    EXPECT_EQ(std::vector<std::uint8_t>(Chrominance.begin(), Chrominance.end()), Chrominance90);

    TTempDir Dir;
    TTileBitmap Tile(256);
    PaintPhoto(Tile);
    const test::TJpegFile File = test::ParseJpegMarkers(WriteAndRead(Tile, Dir / "S.jpg"));
    for (int Table = 0; Table < 2; ++Table) {
        // The start of image and APP0 are markers 0 and 1, so the two tables are markers 2 and 3.
        // If there are fewer, at() throws and the test fails rather than reading past the end.
        const auto& Payload = File.Markers.at(2 + Table).Payload;
        ASSERT_EQ(Payload.size(), 65u); // segment length 67
        EXPECT_EQ(Payload[0], Table);   // 8-bit precision, table id
        const auto Expected = test::StandardQuantTable(Table, 90);
        EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Payload.begin() + 1))
            << "table " << Table;
    }
}

TEST(JpegSegmentWriter, HuffmanTablesAreTheStandardExampleTables) {
    // The typed-in tables are complete: the AC values are the 162 symbols, each once.
    for (int Table = 0; Table < 2; ++Table) {
        const auto Ac = test::StandardHuffmanTable(1, Table);
        ASSERT_EQ(Ac.size(), 1u + 16u + 162u);
        std::vector<int> Symbols(Ac.begin() + 17, Ac.end());
        std::sort(Symbols.begin(), Symbols.end());
        // The two symbols with size 0: end of block, and a run of sixteen zeros. The loops add 16
        // runs times 10 sizes, which makes 162. Comparing sorted lists finds a typing error that
        // doubles one symbol and loses another.
        std::vector<int> All = {0x00, 0xF0};
        for (int Run = 0; Run < 16; ++Run)
            for (int Size = 1; Size <= 10; ++Size)
                All.push_back(Run << 4 | Size);
        std::sort(All.begin(), All.end());
        EXPECT_EQ(Symbols, All);
        EXPECT_EQ(test::StandardHuffmanTable(0, Table).size(), 1u + 16u + 12u);
    }

    TTempDir Dir;
    TTileBitmap Tile(256);
    PaintPhoto(Tile);
    const test::TJpegFile File = test::ParseJpegMarkers(WriteAndRead(Tile, Dir / "S.jpg"));
    // Each pair is the table class (0 DC, 1 AC) and the table number. The four tables start at
    // marker 5, after the start of image, APP0, two quantisation tables and the frame header.
    const int Order[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}}; // DC0, AC0, DC1, AC1
    for (int I = 0; I < 4; ++I)
        EXPECT_EQ(File.Markers.at(5 + I).Payload,
                  test::StandardHuffmanTable(Order[I][0], Order[I][1]))
            << "DHT " << I;
}

TEST(JpegSegmentWriter, FrameHeaderCarriesTheTileSize) {
    TTempDir Dir;
    // The sizes lie on and beside the edges of 8 and 16 pixel blocks, down to a single pixel.
    // Sizes that do not fill their last block make the encoder pad it, and the decoded width and
    // height must still be the tile's own.
    for (int Size : {1, 2, 8, 15, 16, 17, 35, 255, 256, 257, 513}) {
        SCOPED_TRACE(Size);
        TTileBitmap Tile(Size);
        PaintPhoto(Tile, std::uint32_t(Size));
        const std::string Bytes = WriteAndRead(Tile, Dir / "S.jpg");
        const test::TJpegFile File = test::ParseJpegMarkers(Bytes);
        EXPECT_EQ(Bytes.substr(0, File.HeaderEnd),
                  AsString(test::ExpectedSegmentHeader(Size, Size, 90)));
        EXPECT_EQ(File.TrailingBytes, 0u);
        const TDecodedImage Image = DecodeJpeg(Bytes);
        EXPECT_EQ(Image.Width, Size);
        EXPECT_EQ(Image.Height, Size);
        EXPECT_EQ(Image.Warnings, 0);
        // A looser limit than the 38 dB asked of full 256-pixel photographs, as it has to hold for
        // the smallest tiles too.
        EXPECT_GE(Psnr(Tile, Image), 36.0);
    }
}

// ---- pixels ----

TEST(JpegSegmentWriter, UniformTilesDecodeToTheirColour) {
    const struct {
        std::uint8_t Blue, Green, Red;
    } Cases[] = {{0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00},
                 {10, 100, 200},     {0xC0, 0xC0, 0xC0}, {0xFF, 0xFF, 0xFF}};
    TTempDir Dir;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message()
                     << int(Case.Blue) << " " << int(Case.Green) << " " << int(Case.Red));
        TTileBitmap Tile(256);
        PaintUniform(Tile, Case.Blue, Case.Green, Case.Red);
        const TDecodedImage Image = DecodeJpeg(WriteAndRead(Tile, Dir / "S.jpg"));
        int Worst = 0;
        for (int Y = 0; Y < 256; ++Y)
            for (int X = 0; X < 256; ++X) {
                const std::uint8_t* P = Image.Pixel(X, Y);
                // The decoded pixel is in red, green, blue order, so index 0 is compared with Red
                // although the tile was painted blue first.
                Worst = std::max({Worst, std::abs(P[0] - Case.Red), std::abs(P[1] - Case.Green),
                                  std::abs(P[2] - Case.Blue)});
            }
        // A flat tile leaves little but rounding to go wrong, in the colour conversion, the
        // quantisation and the decoder. Swapped red and blue would show as an error of 255 in the
        // first case.
        EXPECT_LE(Worst, 3);
    }
}

TEST(JpegSegmentWriter, RowZeroIsTheTopOfThePicture) {
    TTempDir Dir;
    TTileBitmap Tile(256);
    PaintUniform(Tile, 0, 0, 0);
    // 768 is 3 * 256, one whole row of white over a black tile.
    std::fill(Tile.ScanLine(0), Tile.ScanLine(0) + 768, std::uint8_t(0xFF));
    const TDecodedImage Image = DecodeJpeg(WriteAndRead(Tile, Dir / "S.jpg"));
    EXPECT_GT(RowMean(Image, 0), 200.0);
    // Rows that share a block with the white one pick up some of its light, so they are held to
    // half of row 0's brightness and not to black. Row 255 is far from it and must be nearly
    // black; a picture written upside down would fail on both counts.
    for (int Y = 1; Y < 256; ++Y)
        ASSERT_LT(RowMean(Image, Y), RowMean(Image, 0) / 2) << "row " << Y;
    EXPECT_LT(RowMean(Image, 255), 5.0);
}

TEST(JpegSegmentWriter, PhotographicTileKeepsAtLeast38Decibels) {
    TTempDir Dir;
    for (std::uint32_t Seed : {1u, 2u, 3u}) {
        TTileBitmap Tile(256);
        PaintPhoto(Tile, Seed);
        const TDecodedImage Image = DecodeJpeg(WriteAndRead(Tile, Dir / "S.jpg"));
        EXPECT_GE(Psnr(Tile, Image), 38.0) << "seed " << Seed;
    }
}

TEST(JpegSegmentWriter, ClearedTileIsFlatWithinAFewLevels) {
    TTempDir Dir;
    TTileBitmap Tile(256);
    Tile.Clear(clSilver, clBlack);
    const TDecodedImage Image = DecodeJpeg(WriteAndRead(Tile, Dir / "S.jpg"));
    int Worst = 0;
    // Leaves out the outer 8 pixels, the blocks that the black frame shares with the silver
    // inside: coding that edge disturbs the levels near it.
    for (int Y = 8; Y < 248; ++Y)
        for (int X = 8; X < 248; ++X)
            for (int C = 0; C < 3; ++C)
                Worst = std::max(Worst, std::abs(Image.Pixel(X, Y)[C] - 0xC0));
    EXPECT_LE(Worst, 3);
    // 0x60 is half of silver's 0xC0, so a top row that had lost its frame would fail.
    EXPECT_LT(RowMean(Image, 0), 0x60); // the black frame is there, at the top
}

// ---- files ----

TEST(JpegSegmentWriter, EqualTilesGiveByteIdenticalFiles) {
    TTempDir Dir;
    TTileBitmap Tile(256);
    PaintPhoto(Tile);
    TJpegSegmentWriter Writer;
    Writer.WriteSegment(Tile, Dir / "A.jpg", {});
    // The same tile again through the same writer, which may answer from what it remembers of the
    // first; the file must not show the difference.
    Writer.WriteSegment(Tile, Dir / "B.jpg", {});
    TJpegSegmentWriter Other;
    // A copy of the tile and another writer: the bytes must depend on the pixels and not on the
    // tile's address or on the writer's past.
    Other.WriteSegment(TTileBitmap(Tile), Dir / "C.jpg", {});
    EXPECT_EQ(ReadFile(Dir / "A.jpg"), ReadFile(Dir / "B.jpg"));
    EXPECT_EQ(ReadFile(Dir / "A.jpg"), ReadFile(Dir / "C.jpg"));
    EXPECT_EQ(ReadFile(Dir / "A.jpg"), AsString(EncodeJpegSegment(Tile)));
    EXPECT_EQ(ListFolder(Dir.Path()), (TStrings{"A.jpg", "B.jpg", "C.jpg"}));
}

TEST(JpegSegmentWriter, LongerExistingFileHoldsExactlyTheNewSegment) {
    TTempDir Dir;
    const std::string Path = Dir / "Segment_1_0_0.jpg";
    // A mebibyte, far longer than the new segment, so a file overwritten without being cut would
    // keep a tail of x's.
    WriteFile(Path, std::string(1 << 20, 'x'));
    TTileBitmap Tile(256);
    Tile.Clear(clRed, clBlue);
    TJpegSegmentWriter().WriteSegment(Tile, Path, {});
    EXPECT_EQ(ReadFile(Path), AsString(EncodeJpegSegment(Tile)));
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"Segment_1_0_0.jpg"});
}

// Segment files are ordinary files for whoever reads them next: 0666 less the umask, whether the
// name is new or an earlier file (here one only its owner may read) is replaced.
TEST(JpegSegmentWriter, FilesHaveTheUsualPermissions) {
    ASSERT_EQ(SuiteUmask, 022);
    for (const bool Replacing : {false, true}) {
        SCOPED_TRACE(Replacing ? "replaced" : "new");
        TTempDir Dir;
        const std::string Path = Dir / "S.jpg";
        if (Replacing) {
            WriteFile(Path, "earlier segment");
            // An earlier mode of 0600 would survive if the writer wrote into the old file or
            // copied its mode; the check below demands the mode of a newly made file.
            ASSERT_EQ(::chmod(Path.c_str(), 0600), 0);
        }
        TJpegSegmentWriter().WriteSegment(TTileBitmap(16), Path, {});
        struct stat Info {};
        ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
        // The mask drops the file type bits that st_mode also carries. 0666 less 022 is 0644.
        EXPECT_EQ(Info.st_mode & 0777, 0644u);
    }
}

// The current folder, restored on destruction.
class TChangeDir {
  public:
    // The old folder is read in the initialiser, before the body leaves it. The current folder
    // belongs to the whole process, so an object of this class must not live alongside threads
    // that use relative names.
    explicit TChangeDir(const std::string& Path) : FOld(std::filesystem::current_path()) {
        std::filesystem::current_path(Path);
    }
    // Declare the object after the TTempDir it enters: it is then destroyed first, and the process
    // has left the folder before the folder is removed.
    ~TChangeDir() { std::filesystem::current_path(FOld); }

  private:
    std::filesystem::path FOld;
};

TEST(JpegSegmentWriter, MissingFolderFailsWithTheCreateMessageAndFullPath) {
    TTempDir Dir;
    TJpegSegmentWriter Writer;
    const TTileBitmap Tile(256);
    {
        // The name passed is relative, yet the message must hold the absolute path, which the
        // writer can only know from the current folder.
        TChangeDir Here(Dir.Path());
        EXPECT_EQ(MessageOf<EFCreateError>([&] { Writer.WriteSegment(Tile, "Missing/S.jpg", {}); }),
                  CreateMessage(Dir / "Missing/S.jpg", "No such file or directory"));
    }
    // Two missing levels: the writer reports them and makes neither, as the empty listing below
    // confirms.
    EXPECT_EQ(MessageOf<EFCreateError>([&] { Writer.WriteSegment(Tile, Dir / "a/b/S.jpg", {}); }),
              CreateMessage(Dir / "a/b/S.jpg", "No such file or directory"));
    EXPECT_TRUE(ListFolder(Dir.Path()).empty());

    // The same writer works again.
    Writer.WriteSegment(Tile, Dir / "S.jpg", {});
    EXPECT_EQ(ReadFile(Dir / "S.jpg"), AsString(EncodeJpegSegment(Tile)));
}

TEST(JpegSegmentWriter, DirectoryInTheWayFailsWithTheCreateMessage) {
    TTempDir Dir;
    std::filesystem::create_directory(Dir / "S.jpg");
    EXPECT_EQ(MessageOf<EFCreateError>(
                  [&] { TJpegSegmentWriter().WriteSegment(TTileBitmap(256), Dir / "S.jpg", {}); }),
              CreateMessage(Dir / "S.jpg", "Is a directory"));
    // The directory in the way stays, still empty, and no temporary file is left beside it.
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"S.jpg"});
    EXPECT_TRUE(ListFolder(Dir / "S.jpg").empty());
}

// ---- library errors ----

// Encoders that hand the library an image it refuses, for the writer's seam.
void EncodeEmptyImage(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
    // A height of 0 is what libjpeg refuses, so the row pointer is only there to be passed.
    const std::uint8_t* Row = Tile.ScanLine(0);
    EncodeJpegRows(Tile.Width(), 0, &Row, Out);
}

void EncodeTooWideImage(const TTileBitmap&, std::vector<std::uint8_t>& Out) {
    // One row of 70000 pixels, wider than the 65500 libjpeg accepts. It is static so that it is
    // built once, on the first call.
    static const std::vector<std::uint8_t> Pixels(70000 * 3, 0x80);
    const std::uint8_t* Row = Pixels.data();
    EncodeJpegRows(70000, 1, &Row, Out);
}

TEST(JpegEncoder, LibraryErrorsRaiseTheirMessageCode) {
    // As long as the widest case needs, so the row pointer is good for each width tried, whatever
    // the encoder reads before it fails.
    std::vector<std::uint8_t> Row(3 * 70000, 0x80);
    const std::uint8_t* Rows[1] = {Row.data()};
    const struct {
        int Width, Height, Code;
    } Cases[] = {{256, 0, JERR_EMPTY_IMAGE},
                 {0, 1, JERR_EMPTY_IMAGE},
                 {70000, 1, JERR_IMAGE_TOO_BIG},
                 {-1, 1, JERR_IMAGE_TOO_BIG}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Width << "x" << Case.Height);
        // Starts with ten bytes in it, so that finding it empty afterwards proves that a failed
        // call clears what the caller's buffer held.
        std::vector<std::uint8_t> Out(10, 1);
        EXPECT_EQ(MessageOf<EJPEG>([&] { EncodeJpegRows(Case.Width, Case.Height, Rows, Out); }),
                  "JPEG error #" + std::to_string(Case.Code));
        EXPECT_TRUE(Out.empty());
    }
    // EJPEG is a kind of EInvalidGraphic.
    std::vector<std::uint8_t> Out;
    EXPECT_THROW(EncodeJpegRows(1, 0, Rows, Out), EInvalidGraphic);
}

TEST(JpegEncoder, MemoryBufferThatCannotGrowRaisesTheStreamMessage) {
    TTileBitmap Tile(256);
    PaintPhoto(Tile);
    std::vector<const std::uint8_t*> Rows;
    for (int Y = 0; Y < 256; ++Y)
        Rows.push_back(Tile.ScanLine(Y));
    // The exact size of the encoding marks the edge: Full - 1 must fail and Full must pass, so the
    // limit is the largest size allowed.
    const std::size_t Full = EncodeJpegSegment(Tile).size();
    // Limits hit by a full staging buffer, by the last partial one, and one byte short.
    for (std::size_t Limit : {std::size_t(0), std::size_t(100), Full - 1}) {
        SCOPED_TRACE(Limit);
        std::vector<std::uint8_t> Out;
        EXPECT_EQ(
            MessageOf<EStreamError>([&] { EncodeJpegRows(256, 256, Rows.data(), Out, Limit); }),
            "Out of memory while expanding memory stream");
        EXPECT_TRUE(Out.empty());
    }
    std::vector<std::uint8_t> Out;
    EncodeJpegRows(256, 256, Rows.data(), Out, Full);
    EXPECT_EQ(Out.size(), Full);
}

TEST(JpegEncoder, ConcurrentCallsOnDifferentTilesMatchSequentialOnes) {
    constexpr int Count = 8;
    std::vector<TTileBitmap> Tiles;
    std::vector<std::vector<std::uint8_t>> Expected;
    for (int I = 0; I < Count; ++I) {
        Tiles.emplace_back(256);
        PaintPhoto(Tiles.back(), std::uint32_t(I + 10));
        Expected.push_back(EncodeJpegSegment(Tiles.back()));
    }
    // Sized before the threads start: each writes its own element, and the vector does not move
    // while they run.
    std::vector<std::vector<std::uint8_t>> Got(Count);
    std::vector<std::thread> Threads;
    for (int I = 0; I < Count; ++I)
        Threads.emplace_back([&, I] {
            // Five rounds into the same buffer, so later rounds also check that encoding into a
            // vector already filled replaces its contents.
            for (int Round = 0; Round < 5; ++Round)
                EncodeJpegSegment(Tiles[std::size_t(I)], Got[std::size_t(I)]);
        });
    for (auto& Thread : Threads)
        Thread.join();
    EXPECT_EQ(Got, Expected);
}

TEST(JpegSegmentWriter, LibraryErrorLeavesTheEarlierFileAndNoTemporaryFile) {
    const struct {
        const char* Name;
        void (*Encoder)(const TTileBitmap&, std::vector<std::uint8_t>&);
        int Code;
    } Cases[] = {{"empty", EncodeEmptyImage, JERR_EMPTY_IMAGE},
                 {"too wide", EncodeTooWideImage, JERR_IMAGE_TOO_BIG}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        const std::string Path = Dir / "Segment_0_0_0.jpg";
        WriteFile(Path, "earlier segment");
        // The encoder is handed to the constructor, which lets the test raise a library error
        // without needing a tile that causes one.
        TJpegSegmentWriter Writer(Case.Encoder);
        EXPECT_EQ(MessageOf<EJPEG>([&] { Writer.WriteSegment(TTileBitmap(256), Path, {}); }),
                  "JPEG error #" + std::to_string(Case.Code));
        // A failed encoding must come before anything touches the earlier file, so its text is
        // still there.
        EXPECT_EQ(ReadFile(Path), "earlier segment");
        EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"Segment_0_0_0.jpg"});
    }
}

// A writer whose first call meets a library error and whose later calls encode normally.
bool FailNextEncode = false;
void EncodeFailingOnce(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
    // exchange clears the flag before the failing call throws, so one setting of the flag costs
    // exactly one encoding.
    if (std::exchange(FailNextEncode, false))
        EncodeEmptyImage(Tile, Out);
    else
        EncodeJpegSegment(Tile, Out);
}

// After a failed encoding the writer must not serve stale or empty bytes, neither for the tile
// that failed nor for any tile it had encoded before: the failure may have struck in a buffer
// that held one of them. Many earlier tiles, written again newest first, reach whatever the
// writer still remembers; the tile that failed is asked for again first in one round and last in
// the other, before and after the writer's memory has moved on.
TEST(JpegSegmentWriter, WorksAgainAfterALibraryError) {
    constexpr int EarlierTiles = 20;
    // Indices 0 to 19 are the earlier tiles and index 20 is the one that fails. Seeds 1 to 21 make
    // them all different, so stale bytes from another tile cannot pass for the right ones.
    std::vector<TTileBitmap> Tiles(EarlierTiles + 1, TTileBitmap(256));
    for (int K = 0; K <= EarlierTiles; ++K)
        PaintPhoto(Tiles[std::size_t(K)], std::uint32_t(K + 1));
    const TTileBitmap& Failing = Tiles.back();
    for (const bool FailedTileFirst : {true, false}) {
        SCOPED_TRACE(FailedTileFirst ? "the tile that failed first" : "the tile that failed last");
        TTempDir Dir;
        TJpegSegmentWriter Writer(EncodeFailingOnce);
        for (int K = 0; K < EarlierTiles; ++K)
            Writer.WriteSegment(Tiles[std::size_t(K)], Dir / "before.jpg", {});
        FailNextEncode = true;
        EXPECT_THROW(Writer.WriteSegment(Failing, Dir / "failed.jpg", {}), EJPEG);
        std::vector<int> Order;
        for (int K = EarlierTiles - 1; K >= 0; --K)
            Order.push_back(K);
        // The order is 20, 19, ..., 0 in the first round and 19, ..., 0, 20 in the second.
        Order.insert(FailedTileFirst ? Order.begin() : Order.end(), EarlierTiles);
        for (const int K : Order) {
            SCOPED_TRACE(K == EarlierTiles ? "the tile that failed"
                                           : "earlier tile " + std::to_string(K));
            const TTileBitmap& Again = Tiles[std::size_t(K)];
            Writer.WriteSegment(Again, Dir / "again.jpg", {});
            const std::string Written = ReadFile(Dir / "again.jpg");
            const std::string Expected = AsString(EncodeJpegSegment(Again));
            EXPECT_EQ(Written.size(), Expected.size());
            // Compared inside EXPECT_TRUE so that a failure does not print two whole files; the
            // sizes above give a short first hint.
            EXPECT_TRUE(Written == Expected);
        }
    }
}

// ---- write failures ----

void SetFileSizeLimit(rlim_t Limit) {
    rlimit Limits{};
    ::getrlimit(RLIMIT_FSIZE, &Limits);
    // Only the soft limit moves. A process may raise that again up to its hard limit without
    // privileges, so asking for RLIM_INFINITY restores as much as is allowed, and the same writer
    // can be tried after the limit is lifted.
    Limits.rlim_cur = Limit == RLIM_INFINITY ? Limits.rlim_max : Limit;
    ::setrlimit(RLIMIT_FSIZE, &Limits);
}

TEST(JpegSegmentWriter, UnwritableFolderFailsWithTheCreateMessage) {
    TTempDir Dir;
    std::filesystem::create_directory(Dir / "Locked");
    WriteFile(Dir / "Locked/S.jpg", "old");
    // Others need to pass through the outer folder, or the child, once it has given up root, would
    // be refused there and not at the locked one.
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(Dir / "Locked", std::filesystem::perms(0555));
    // Root writes into read-only folders, so the child gives up root first.
    const std::string Report = RunInChild(
        [] {
            // The group goes first: after setuid the process no longer has the right to change it.
            // If either call fails, the child leaves with status 2 instead of running the check as
            // root.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
        },
        [&] {
            return MessageOf<EFCreateError>([&] {
                TJpegSegmentWriter().WriteSegment(TTileBitmap(256), Dir / "Locked/S.jpg", {});
            });
        });
    EXPECT_EQ(Report, CreateMessage(Dir / "Locked/S.jpg", "Permission denied"));
    EXPECT_EQ(ReadFile(Dir / "Locked/S.jpg"), "old");
    EXPECT_EQ(ListFolder(Dir / "Locked"), TStrings{"S.jpg"});
    // Gives the owner write access again, without which the files inside could not be removed when
    // Dir is cleaned up by an ordinary user.
    std::filesystem::permissions(Dir / "Locked", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
}

TEST(JpegSegmentWriter, FailingWriteRaisesTheWriteMessageAndLeavesNoPartialFile) {
    TTempDir Dir;
    const std::string Path = Dir / "Segment_0_0_0.jpg";
    WriteFile(Path, "earlier segment");
    TTileBitmap Tile(256);
    PaintPhoto(Tile);
    // Makes sure that the 4000-byte limit below falls inside the file; a smaller encoding would be
    // written without an error.
    ASSERT_GT(EncodeJpegSegment(Tile).size(), 4000u);

    // Writes past the limit fail with EFBIG instead of a signal.
    const auto Prepare = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        SetFileSizeLimit(4000);
    };
    const std::string Report = RunInChild(Prepare, [&] {
        // One writer for all three attempts, so the last also shows that two failed writes leave
        // it usable.
        TJpegSegmentWriter Writer;
        std::string Result = MessageOf<EFWriteError>([&] { Writer.WriteSegment(Tile, Path, {}); });
        // A name not taken yet goes another way to its file; it must fail the same way.
        Result += " | new: " +
                  MessageOf<EFWriteError>([&] { Writer.WriteSegment(Tile, Dir / "New.jpg", {}); });
        // Lift the limit: the same writer works again.
        SetFileSizeLimit(RLIM_INFINITY);
        try {
            Writer.WriteSegment(Tile, Dir / "Again.jpg", {});
        } catch (const std::exception& Error) {
            Result += std::string(" | again: ") + Error.what();
        }
        return Result;
    });
    // The path operator binds tighter than +, so Dir / "New.jpg" is joined before the texts around
    // it.
    EXPECT_EQ(Report, "Cannot write file \"" + Path + "\". File too large | new: " +
                          "Cannot write file \"" + Dir / "New.jpg" + "\". File too large");
    EXPECT_EQ(ReadFile(Path), "earlier segment");
    EXPECT_EQ(ListFolder(Dir.Path()), (TStrings{"Again.jpg", "Segment_0_0_0.jpg"}));
    EXPECT_EQ(ReadFile(Dir / "Again.jpg"), AsString(EncodeJpegSegment(Tile)));
}

// The parallel writer makes real files ahead of its committer, unnamed, on one thread or (with
// many workers) several, and names them in order.
TEST(ParallelSegmentWriter, FilesMadeAheadAreWholeAndReplaceEarlierOnes) {
    for (const unsigned Workers : {1u, 12u}) {
        SCOPED_TRACE(std::to_string(Workers) + " workers");
        TTempDir Dir;
        TTileBitmap Blank(256);
        Blank.Clear(clSilver, clBlack);
        std::vector<TTileBitmap> Photos(3, TTileBitmap(256));
        for (std::uint32_t K = 0; K < Photos.size(); ++K)
            PaintPhoto(Photos[K], K + 1);
        // Every fifth segment is a photograph and the rest are the blank tile: K = 0, 5, 10 and 15
        // give photographs 0, 1, 2 and 0. Cheap and costly tiles thus alternate, and a file given
        // its neighbour's name would show in its bytes.
        const auto TileOf = [&](int K) -> const TTileBitmap& {
            return K % 5 == 0 ? Photos[std::size_t(K / 5) % Photos.size()] : Blank;
        };
        const auto NameOf = [&](int K) { return "S_" + std::to_string(K) + ".jpg"; };
        // One of the 300 names is already taken, so naming must replace a file as well as create
        // new ones.
        WriteFile(Dir / NameOf(7), "earlier segment");
        {
            TParallelSegmentWriter Writer(Workers);
            for (int K = 0; K < 300; ++K)
                Writer.WriteSegment(TileOf(K), Dir / NameOf(K), {});
            Writer.Flush();
        }
        TStrings Expected;
        for (int K = 0; K < 300; ++K)
            Expected.push_back(NameOf(K));
        // Names are sorted as text, where S_10.jpg comes before S_2.jpg, so the list built in
        // number order has to be sorted before the comparison.
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(ListFolder(Dir.Path()), Expected);
        for (int K = 0; K < 300; ++K)
            ASSERT_EQ(ReadFile(Dir / NameOf(K)), AsString(EncodeJpegSegment(TileOf(K)))) << K;
    }
}

// Many workers let more segments wait than the preparer may hold unnamed files for: the pass
// still ends, with every file.
TEST(ParallelSegmentWriter, QueueLongerThanTheUnnamedFilesAllowedStillDrains) {
    TTempDir Dir;
    TTileBitmap Blank(256);
    Blank.Clear(clSilver, clBlack);
    constexpr int Count = 3000;
    {
        TParallelSegmentWriter Writer(12);
        // Guards the premise of the test: with 12 workers the writer must hold more than 512
        // segments, or the long queue would not arise.
        ASSERT_GT(TParallelSegmentWriter::MaxSegmentsHeld(12), 512u);
        for (int K = 0; K < Count; ++K)
            Writer.WriteSegment(Blank, Dir / ("S_" + std::to_string(K) + ".jpg"), {});
        Writer.Flush();
    }
    EXPECT_EQ(ListFolder(Dir.Path()).size(), std::size_t(Count));
}

TEST(ParallelSegmentWriter, FileThatCannotBeMadeAheadStopsThePassAtItsSegment) {
    TTempDir Dir;
    TTileBitmap Blank(256);
    Blank.Clear(clSilver, clBlack);
    TTileBitmap Photo(256);
    PaintPhoto(Photo);
    // Files up to the blank segment's size can be written, the photograph's cannot.
    const rlim_t Limit = EncodeJpegSegment(Blank).size();
    ASSERT_GT(EncodeJpegSegment(Photo).size(), Limit);
    // Adding 100 keeps the numbers at three digits, 100 to 159, so that text order is also the
    // order of the segments.
    const auto NameOf = [&](int K) { return Dir / ("S_" + std::to_string(100 + K) + ".jpg"); };
    const std::string Report = RunInChild(
        [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            SetFileSizeLimit(Limit);
        },
        [&] {
            return MessageOf<EFWriteError>([&] {
                TParallelSegmentWriter Writer(1);
                // The failure of segment 40 may come to light at a later WriteSegment or at Flush,
                // so both stand inside the call whose message is taken.
                for (int K = 0; K < 60; ++K)
                    Writer.WriteSegment(K == 40 ? Photo : Blank, NameOf(K), {});
                Writer.Flush();
            });
        });
    EXPECT_EQ(Report, "Cannot write file \"" + NameOf(40) + "\". File too large");
    TStrings Expected;
    // Segments 0 to 39 must have their names. Neither 40 nor any blank after it may, even if its
    // file had been made ahead.
    for (int K = 0; K < 40; ++K)
        Expected.push_back("S_" + std::to_string(100 + K) + ".jpg");
    EXPECT_EQ(ListFolder(Dir.Path()), Expected);
}

// ---- segment file on its own ----

TEST(SegmentFile, WritesExactlyTheBytesGiven) {
    TTempDir Dir;
    const struct {
        const char* Name;
        std::size_t Size;
    } Cases[] = {{"empty", 0}, {"one", 1}, {"block", 4096}, {"large", 3 << 20}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<std::uint8_t> Bytes(Case.Size);
        // The second term shifts the pattern as it goes on. I * 7 alone repeats every 256 bytes,
        // but here byte 0 is 0 and byte 256 is 1792 + 1, stored as 1, so blocks written in the
        // wrong place show.
        for (std::size_t I = 0; I < Bytes.size(); ++I)
            Bytes[I] = std::uint8_t(I * 7 + I / 251);
        // 5 MiB, longer than the largest case of 3 MiB, so each case must also leave nothing of
        // the earlier file.
        WriteFile(Dir / "F.bin", std::string(5 << 20, 'z'));
        WriteSegmentFile(Dir / "F.bin", Bytes.data(), Bytes.size());
        EXPECT_EQ(ReadFile(Dir / "F.bin"), AsString(Bytes));
        EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"F.bin"});
    }
}

// A kernel that lets a process name its unnamed file by the descriptor gets that; one that
// refuses (ENOENT: older kernels, for all but privileged processes) gets the name through /proc
// instead, here in a child whose seccomp filter refuses it so: the same files either way.
TEST(SegmentFile, NamedTheSameWhetherTheDescriptorMayBeNamedOrNot) {
    TTempDir Dir;
    const std::string Bytes = "\xFF\xD8 segment \xFF\xD9";
    const auto Write = [&](const std::string& Prefix) {
        for (int K = 0; K < 3; ++K)
            WriteSegmentFile(Dir / (Prefix + std::to_string(K) + ".jpg"),
                             reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
        // An empty text, so that the lambda can serve as the child's report; anything else in
        // Report means that the child did not get through.
        return std::string();
    };
    Write("Named_");
    const std::string Report = RunInChild(
        [] {
            // Loads the call number and, unless it is linkat, jumps three ahead to the allowing
            // return. For linkat it loads the fifth argument, the flags: with AT_EMPTY_PATH set
            // the call returns ENOENT, otherwise one instruction is skipped and it is allowed. The
            // way through /proc, which does not use that flag, therefore still works.
            sock_filter Filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            const sock_fprog Program{std::size(Filter), Filter};
            // The kernel lets an unprivileged process install a filter only after it has given up
            // gaining new privileges, so this call comes first. A filter cannot be taken off
            // again, which is why it goes into a child.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) != 0)
                ::_exit(2);
        },
        [&] { return Write("Refused_"); });
    EXPECT_EQ(Report, "");
    const TStrings Names = ListFolder(Dir.Path());
    EXPECT_EQ(Names, (TStrings{"Named_0.jpg", "Named_1.jpg", "Named_2.jpg", "Refused_0.jpg",
                               "Refused_1.jpg", "Refused_2.jpg"}));
    for (const std::string& Name : Names)
        EXPECT_EQ(ReadFile(Dir / Name), Bytes) << Name;
}

// ---- a file written a piece at a time ----

// Appended pieces in order, with the start written over last (as a header is): the file shows
// under its name only at Commit, new or in place of an earlier one, whatever the pieces.
TEST(PendingFile, AppearsWholeUnderItsNameOnlyAtCommit) {
    TTempDir Dir;
    std::vector<std::uint8_t> Bytes(1 << 20);
    for (std::size_t I = 0; I < Bytes.size(); ++I)
        Bytes[I] = std::uint8_t(I * 13 + I / 509);
    std::vector<std::size_t> Many;
    // Every fifth piece is empty and the others hold 1 to 7 bytes: 0, 2, 3, 4, 5, 0, 7 and so on.
    // Together they stay below 3000 * 7 = 21000 bytes, well within Bytes.
    for (std::size_t K = 0; K < 3000; ++K)
        Many.push_back(K % 5 == 0 ? 0 : K % 7 + 1);
    const struct {
        const char* Name;
        std::vector<std::size_t> Sizes;
    } Cases[] = {
        {"nothing", {}}, {"one empty", {0}}, {"a few", {3, 100000, 0, 7}}, {"many small", Many}};
    const std::uint8_t Header[4] = {'H', 'E', 'A', 'D'};
    for (const auto& Case : Cases)
        for (const bool Existing : {false, true}) {
            SCOPED_TRACE(std::string(Case.Name) + (Existing ? ", over an earlier file" : ""));
            const std::string Path = Dir / "F.bin";
            std::filesystem::remove(Path);
            if (Existing)
                WriteFile(Path, "earlier");
            std::string Expected;
            {
                TPendingFile File(Path);
                std::size_t At = 0;
                for (const std::size_t Size : Case.Sizes) {
                    File.Append(Bytes.data() + At, Size);
                    Expected.append(reinterpret_cast<const char*>(Bytes.data() + At), Size);
                    At += Size;
                }
                // The header is written over bytes already appended, so cases with fewer than 4
                // bytes skip it. With many small pieces it covers the second piece and half of the
                // third, 2 + 2 bytes.
                if (Expected.size() >= sizeof Header) {
                    File.WriteAt(0, Header, sizeof Header);
                    Expected.replace(0, sizeof Header, "HEAD");
                }
                // Before Commit the name must be just as it was: absent, or still showing the
                // earlier content.
                EXPECT_EQ(std::filesystem::exists(Path), Existing);
                if (Existing) {
                    EXPECT_EQ(ReadFile(Path), "earlier");
                }
                File.Commit();
            }
            EXPECT_EQ(ReadFile(Path), Expected);
            EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"F.bin"});
        }
}

TEST(PendingFile, TakesTheNameEvenWhenAnotherFileTookItMeanwhile) {
    TTempDir Dir;
    const std::uint8_t Bytes[3] = {7, 8, 9};
    TPendingFile File(Dir / "F.bin");
    File.Append(Bytes, 3);
    // The name was free when File was made and is taken now, so Commit cannot rely on what the
    // constructor found and has to replace the newcomer.
    WriteFile(Dir / "F.bin", "another run's");
    File.Commit();
    EXPECT_EQ(ReadFile(Dir / "F.bin"), "\x07\x08\x09");
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"F.bin"});
}

TEST(PendingFile, LeavesNothingWhenDroppedOrWhenAWriteFails) {
    TTempDir Dir;
    const std::vector<std::uint8_t> Bytes(6000, 0x42);
    {
        // Neither file is committed, so leaving the block has to discard both: the one with a free
        // name and the one over an earlier file.
        TPendingFile New(Dir / "New.bin");
        New.Append(Bytes.data(), Bytes.size());
        WriteFile(Dir / "Old.bin", "earlier");
        TPendingFile Over(Dir / "Old.bin");
        Over.Append(Bytes.data(), Bytes.size());
    }
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"Old.bin"});
    EXPECT_EQ(ReadFile(Dir / "Old.bin"), "earlier");

    // The second piece crosses the file size limit: the write stops part way, then fails.
    const std::string Report = RunInChild(
        [] {
            std::signal(SIGXFSZ, SIG_IGN);
            // The first piece of 6000 bytes fits and the second has room for 4000 of its 6000. The
            // kernel first reports a short write, and only the attempt to write the rest fails
            // with EFBIG.
            SetFileSizeLimit(10000);
        },
        [&] {
            return MessageOf<EFWriteError>([&] {
                TPendingFile File(Dir / "Old.bin");
                File.Append(Bytes.data(), Bytes.size());
                File.Append(Bytes.data(), Bytes.size());
                File.Commit();
            });
        });
    EXPECT_EQ(Report, "Cannot write file \"" + Dir / "Old.bin" + "\". File too large");
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"Old.bin"});
    EXPECT_EQ(ReadFile(Dir / "Old.bin"), "earlier");
}

TEST(SegmentFile, RelativeNameInTheCurrentFolder) {
    TTempDir Dir;
    // Declared after Dir, so it is destroyed first and the process is back in its old folder
    // before the temporary one goes.
    TChangeDir Here(Dir.Path());
    const std::uint8_t Bytes[3] = {1, 2, 3};
    // The name has no folder part, so the file's folder has to be taken as the current one.
    WriteSegmentFile("Plain.jpg", Bytes, 3);
    EXPECT_EQ(ReadFile(Dir / "Plain.jpg"), std::string("\x01\x02\x03"));
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{"Plain.jpg"});
}

TEST(SegmentFile, VeryLongNameStillGetsATemporaryFile) {
    TTempDir Dir;
    // With one character to spare, a temporary name made by adding a longer suffix to this one
    // would be refused as too long.
    const std::string Name = std::string(250, 'n') + ".jpg"; // 254 characters, NAME_MAX 255
    const std::uint8_t Bytes[2] = {0xFF, 0xD9};
    WriteSegmentFile(Dir / Name, Bytes, 2);
    EXPECT_EQ(ListFolder(Dir.Path()), TStrings{Name});
}

// The writer that keeps folders open: files land whole in the folders their names give, also
// interleaved, in a folder made again under the same name, and fail as WriteSegmentFile does.
TEST(SegmentFile, KeptFoldersFollowTheNamesGiven) {
    TTempDir Dir;
    std::filesystem::create_directories(Dir / "A");
    std::filesystem::create_directories(Dir / "B");
    const std::uint8_t Bytes[3] = {7, 8, 9};
    const std::string Content("\x07\x08\x09");
    TSegmentFileWriter Writer;
    Writer(Dir / "A/1.jpg", Bytes, 3);
    Writer(Dir / "B/1.jpg", Bytes, 3);
    // Back to A after B: a writer that kept using the last folder it opened would put this file in
    // the wrong place.
    Writer(Dir / "A/2.jpg", Bytes, 3);
    EXPECT_EQ(ListFolder(Dir / "A"), (TStrings{"1.jpg", "2.jpg"}));
    EXPECT_EQ(ListFolder(Dir / "B"), TStrings{"1.jpg"});
    EXPECT_EQ(ReadFile(Dir / "A/2.jpg"), Content);

    // A descriptor kept open still refers to the removed folder, although the path soon exists
    // again. The writer has to notice this and open the new folder, or 3.jpg would not appear in
    // it.
    std::filesystem::remove_all(Dir / "A");
    std::filesystem::create_directories(Dir / "A");
    Writer(Dir / "A/3.jpg", Bytes, 3);
    EXPECT_EQ(ListFolder(Dir / "A"), TStrings{"3.jpg"});
    EXPECT_EQ(ReadFile(Dir / "A/3.jpg"), Content);
    // Two bytes over three, so the replaced file must also become shorter.
    Writer(Dir / "A/3.jpg", Bytes, 2); // replaces the file
    EXPECT_EQ(ReadFile(Dir / "A/3.jpg"), Content.substr(0, 2));
    EXPECT_EQ(ListFolder(Dir / "A"), TStrings{"3.jpg"});

    // This time the folder is not made again, so the writer must fail with the same message as
    // WriteSegmentFile, which keeps no folder open.
    std::filesystem::remove_all(Dir / "B");
    const std::string Kept = MessageOf<EFCreateError>([&] { Writer(Dir / "B/2.jpg", Bytes, 3); });
    EXPECT_EQ(Kept, CreateMessage(Dir / "B/2.jpg", "No such file or directory"));
    EXPECT_EQ(Kept, MessageOf<EFCreateError>([&] { WriteSegmentFile(Dir / "B/2.jpg", Bytes, 3); }));
}

} // namespace
} // namespace zentrova
