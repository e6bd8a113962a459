/*
 * Runs DivideBitmap over generated and corpus bitmaps and compares what comes out with results
 * worked out independently. RunPass passes in recording fakes, so the tiles, progress events and
 * messages of a pass land in a TPassRecord that the test reads once the pass is over.
 * ExpectedSegment rebuilds a tile from the image size, the two paint colours and a pixel function,
 * while GridNames, ProgressFor and SuccessMessage give the names and texts for a grid power.
 * Further tests cover bands of rows, refusals, cancelling, short files and the order in which
 * source, sink and message box are finished with, which a log shared by the fakes makes visible.
 */
#include "division_pass.h"
#include "errors.h"
#include "support/bmp_fixture.h"
#include "support/pass_fakes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/file.h>
#include <unistd.h>

namespace zentrova {
namespace {

using test::THandOver;
using test::TRecordingMessageBox;
using test::TRecordingProgressBar;
using test::TRecordingSink;
using test::TTempDir;

// The side of a tile in pixels. The image sizes in the tests are picked around its multiples: 256
// fits one cell, while 257 needs a second.
constexpr int S = 256;

// The sink made during a pass writes into HandOvers by reference, so a record must outlive its
// pass. Each pass gets a fresh one, which keeps the counts and sequences of different passes
// apart.
struct TPassRecord {
    std::vector<THandOver> HandOvers;
    TRecordingProgressBar Progress;
    TRecordingMessageBox Messages;
};

void RunPass(TPassRecord& Record, const std::string& FileName, const std::string& Folder,
             TColor Empty = clSilver, TColor Border = clBlack) {
    const TPassServices Services{Record.Progress, Record.Messages, [&Record] {
                                     return std::make_unique<TRecordingSink>(Record.HandOvers);
                                 }};
    DivideBitmap(FileName, S, Empty, Border, Folder, Services);
}

// What a segment must show: the cleared paint (or white when the image has no rows at all)
// with the cell's image pixels in its top-left corner.
std::vector<std::uint8_t> ExpectedSegment(int W, int H, int Column, int Row, TColor Empty,
                                          TColor Border, const test::TPixelFunction& Pixel) {
    // The height alone decides this case: 600 x 0 expects white tiles without a frame, whereas 0 x
    // 300 has rows and so expects the paint with its border.
    if (H <= 0)
        return std::vector<std::uint8_t>(3 * S * S, 0xFF);
    std::vector<std::uint8_t> Tile(3 * S * S);
    for (int Y = 0; Y < S; ++Y)
        for (int X = 0; X < S; ++X) {
            // The frame is one pixel wide and belongs to the paint, so image pixels replace it
            // where they overlap. It stays visible only outside the image.
            const bool Frame = X == 0 || Y == 0 || X == S - 1 || Y == S - 1;
            const TColor C = Frame ? Border : Empty;
            test::TBgr Bgr = {BlueOf(C), GreenOf(C), RedOf(C)};
            // Tile coordinates become image coordinates here. For a 600 x 300 image, cell (2, 1)
            // starts at (512, 256), so only X below 88 and Y below 44 take image pixels.
            const int ImageX = Column * S + X, ImageY = Row * S + Y;
            if (ImageX < W && ImageY < H)
                Bgr = Pixel(ImageX, ImageY);
            // Tiles are stored top row first, three bytes a pixel in blue, green, red order and
            // without padding, so a row takes 768 bytes.
            std::copy(Bgr.begin(), Bgr.end(), Tile.begin() + 3 * (Y * S + X));
        }
    return Tile;
}

// The column comes before the row in the name and also varies fastest, so cell (I, J) sits at
// index J * N + I. Power 1 gives 1_0_0, 1_1_0, 1_0_1, 1_1_1.
std::vector<std::string> GridNames(const std::string& Folder, int Power) {
    std::vector<std::string> Names;
    const int N = 1 << Power;
    for (int J = 0; J < N; ++J)
        for (int I = 0; I < N; ++I)
            Names.push_back(Folder + "/Segment_" + std::to_string(Power) + "_" + std::to_string(I) +
                            "_" + std::to_string(J) + ".jpg");
    return Names;
}

// The loop includes N, so a whole pass reports N + 1 positions after the maximum: power 1 gives
// Max=2, 0, 1, 2.
std::vector<std::string> ProgressFor(int Power) {
    const int N = 1 << Power;
    std::vector<std::string> Events = {"Max=" + std::to_string(N)};
    for (int J = 0; J <= N; ++J)
        Events.push_back(std::to_string(J));
    return Events;
}

std::string SuccessMessage(int Power) {
    return "Bitmap was divided successfully\r\n\"Size power of 2\" = " + std::to_string(Power) +
           " (remember this number for a segmented image generation).";
}

TEST(DivisionPass, FitPowerFindsTheSmallestCoveringPower) {
    // Zero and negative extents still take one tile. 513 exceeds 256 << 1 = 512 and so needs power
    // 2, and 1 << 30 is exactly 256 << 22. The smallest int is written as a subtraction because
    // 2147483648 does not fit an int.
    const std::pair<int, int> Cases[] = {{0, 0},   {-1, 0},  {-2147483647 - 1, 0},
                                         {1, 0},   {256, 0}, {257, 1},
                                         {512, 1}, {513, 2}, {1 << 30, 22}};
    for (const auto& [Extent, Power] : Cases) {
        // Starting from -1 makes a power that was not written show up even in the cases that
        // expect 0.
        int Got = -1;
        EXPECT_EQ(FitPower(Extent, S, Got), S << Power) << Extent;
        EXPECT_EQ(Got, Power) << Extent;
    }
}

// Every hand-over of a whole pass: names in grid order, the pixels of each segment, the
// progress sequence and the completion message.
TEST(DivisionPass, HandsOverEveryCellInGridOrder) {
    // The larger side sets the power: 512 x 513 needs 2 because of its height. A side of zero or
    // less adds nothing, so 600 x 0 still gives a 4 x 4 grid and -5 x 300 a 2 x 2 one.
    const struct {
        int Width, Height;
        bool TopDown;
        int Power;
    } Cases[] = {{600, 300, false, 2}, {600, 300, true, 2},  {257, 1, false, 1},
                 {1, 300, false, 1},   {512, 513, false, 2}, {256, 256, false, 0},
                 {0, 300, false, 1},   {-5, 300, false, 1},  {600, 0, false, 2},
                 {0, 0, false, 0}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Width) + "x" + std::to_string(Case.Height) +
                     (Case.TopDown ? " top-down" : ""));
        TTempDir Dir;
        const std::string Source = Dir / "source.bmp";
        test::WriteBmp(
            Source,
            {.Width = std::max(Case.Width, 0), .Height = Case.Height, .TopDown = Case.TopDown});
        // The fixture is written with width 0 and the negative width is put into the header
        // afterwards, at byte 18, where a BMP keeps its 32-bit width. The cast keeps the two's
        // complement bits, so -5 is stored as 0xFFFFFFFB.
        if (Case.Width < 0)
            test::PatchHeader32(Source, 18, std::uint32_t(Case.Width));
        const std::string Folder = Dir / "out";
        TPassRecord Record;
        // Silver and black have three equal channels. The red border does not, so swapped blue and
        // red bytes would show up in the frame.
        RunPass(Record, Source, Folder, clSilver, clRed);

        const auto Names = GridNames(Folder, Case.Power);
        // This has to be an ASSERT, because the loop below indexes HandOvers by the number of
        // names.
        ASSERT_EQ(Record.HandOvers.size(), Names.size());
        const int N = 1 << Case.Power;
        for (std::size_t K = 0; K < Names.size(); ++K) {
            EXPECT_EQ(Record.HandOvers[K].FileName, Names[K]);
            // Inverts the grid order: with N = 4, hand-over 5 is column 1, row 1.
            const int Column = int(K) % N, Row = int(K) / N;
            ASSERT_EQ(Record.HandOvers[K].Pixels,
                      ExpectedSegment(Case.Width, Case.Height, Column, Row, clSilver, clRed,
                                      test::PatternPixel))
                << "cell " << Column << "," << Row;
        }
        EXPECT_EQ(Record.Progress.Events, ProgressFor(Case.Power));
        EXPECT_EQ(Record.Messages.Messages, std::vector<std::string>{SuccessMessage(Case.Power)});
        EXPECT_TRUE(std::filesystem::is_directory(Folder));
    }
}

// Drops the file's pages from the page cache, so the next pass reads it from the disk (where the
// temporary folder is on a disk: on tmpfs the pages stay).
void DropFromPageCache(const std::string& Path) {
    const int File = ::open(Path.c_str(), O_RDONLY);
    ASSERT_GE(File, 0);
    ::fsync(File);
    // The advice does not drop dirty pages, so the fsync has to come first for a file that was
    // just written. Offset 0 with length 0 means the whole file, and the call returns its error
    // number instead of setting errno.
    EXPECT_EQ(::posix_fadvise(File, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(File);
}

// The reader streams bands ahead of the pass and drops them behind it; whether the source was
// cached or not, wide (several reads per band) or narrow, in either row order, every image cell
// carries exactly its pixels, twice over the same open file included.
TEST(DivisionPass, ImageCellsAreTheSameReadColdOrWarm) {
    // The first two bytes repeat every 256 pixels, which is one tile, so they alone could not tell
    // neighbouring cells apart. The third mixes in the higher bits: on row 0 it is 0 at x = 5 and
    // 1 at x = 261.
    const auto Pixel = [](int X, int Y) {
        return test::TBgr{std::uint8_t(X), std::uint8_t(Y), std::uint8_t((X >> 8) ^ (Y >> 4))};
    };
    // A row of the wide image takes 18,004 bytes with padding, so 256 rows come to about 4.6 MB.
    // The narrow one needs 900 bytes a row, about 230 KB for the same band.
    const struct { int Width, Height, Power; } Sizes[] = {{6001, 700, 5}, {300, 1500, 3}};
    for (const auto& Size : Sizes)
        for (const bool TopDown : {false, true})
            for (const bool Cold : {true, false}) {
                SCOPED_TRACE(std::to_string(Size.Width) + "x" + std::to_string(Size.Height) +
                             (TopDown ? " top-down" : "") + (Cold ? " cold" : " warm"));
                TTempDir Dir;
                const std::string Source = Dir / "source.bmp";
                test::WriteBmp(Source,
                               {.Width = Size.Width, .Height = Size.Height, .TopDown = TopDown},
                               Pixel);
                if (Cold)
                    DropFromPageCache(Source);
                TPassRecord Record;
                RunPass(Record, Source, Dir / "out");
                const int N = 1 << Size.Power;
                ASSERT_EQ(Record.HandOvers.size(), std::size_t(N) * N);
                // Only cells that touch the image are compared, but the index still counts the
                // full grid width. For 6001 x 700 that is 24 columns by 3 rows out of 32 x 32
                // cells.
                for (int Row = 0; Row * S < Size.Height; ++Row)
                    for (int Column = 0; Column * S < Size.Width; ++Column)
                        ASSERT_EQ(Record.HandOvers[std::size_t(Row) * N + Column].Pixels,
                                  ExpectedSegment(Size.Width, Size.Height, Column, Row, clSilver,
                                                  clBlack, Pixel))
                            << "cell " << Column << "," << Row;
                EXPECT_EQ(Record.Messages.Messages,
                          std::vector<std::string>{SuccessMessage(Size.Power)});
            }
}

// A pass over a band of grid rows hands over exactly that band's cells, as the whole pass
// hands them over (a band below the image paints its blank tile first), and its message counts
// the whole image's missing bytes, so the bands of a cut-short file report what one pass does.
TEST(DivisionPass, ABandOfRowsIsCutAsTheWholePassCutsIt) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    // 600 x 1500: p = 3, image rows in grid rows 0 to 5; the file ends in grid row 2.
    test::WriteBmp(Source, {.Width = 600, .Height = 1500, .TruncateTo = 54 + 1800 * 1000});
    TPassRecord Whole;
    RunPass(Whole, Source, Dir / "whole");
    ASSERT_EQ(Whole.HandOvers.size(), 64u);
    ASSERT_EQ(Whole.Messages.Messages.size(), 1u);
    ASSERT_NE(Whole.Messages.Messages[0].find("bytes of pixel data were missing"),
              std::string::npos);
    // Bands are half open. The image's 1500 rows end in grid row 5, so {4, 8} runs across its
    // lower edge, {6, 8} and {7, 8} hold blank tiles only, and {3, 3} is empty.
    const struct { int First, End; } Bands[] = {{0, 2}, {2, 4}, {4, 8}, {6, 8}, {7, 8}, {3, 3}};
    for (const auto& Band : Bands) {
        SCOPED_TRACE(std::to_string(Band.First) + " to " + std::to_string(Band.End));
        TPassRecord Record;
        TPassServices Services{Record.Progress, Record.Messages, [&Record] {
                                   return std::make_unique<TRecordingSink>(Record.HandOvers);
                               }};
        Services.FirstRow = Band.First;
        Services.EndRow = Band.End;
        Services.ShareSource = true;
        // File names carry the folder, so the band has to use the whole pass's folder for its
        // names to compare equal.
        DivideBitmap(Source, S, clSilver, clBlack, Dir / "whole", Services);
        ASSERT_EQ(Record.HandOvers.size(), std::size_t(8 * (Band.End - Band.First)));
        for (std::size_t K = 0; K < Record.HandOvers.size(); ++K) {
            // A grid row has 8 cells, so band {2, 4} starts at hand-over 16 of the whole pass.
            const THandOver& Expected = Whole.HandOvers[8 * Band.First + K];
            EXPECT_EQ(Record.HandOvers[K].FileName, Expected.FileName);
            EXPECT_TRUE(Record.HandOvers[K].Pixels == Expected.Pixels) << Expected.FileName;
        }
        // The file lacks 500 rows of 1,800 bytes, 900,000 bytes in all. Even the empty band and
        // those below the image must report that same total.
        EXPECT_EQ(Record.Messages.Messages, Whole.Messages.Messages);
    }
}

TEST(DivisionPass, CreatesTheOutputFolderWithItsParents) {
    TTempDir Dir;
    test::WriteBmp(Dir / "source.bmp", {.Width = 2, .Height = 2});
    TPassRecord Record;
    RunPass(Record, Dir / "source.bmp", Dir / "a/b/c");
    EXPECT_TRUE(std::filesystem::is_directory(Dir / "a/b/c"));
    // With at(), a pass that handed over nothing fails the test through an exception instead of
    // reading past the end.
    EXPECT_EQ(Record.HandOvers.at(0).FileName, Dir / "a/b/c/Segment_0_0_0.jpg");
}

// A front end that makes the folder itself names the folder the segments go to, and is asked
// only once the source has been accepted.
TEST(DivisionPass, FolderMadeByTheFrontEndNamesTheSegments) {
    TTempDir Dir;
    test::WriteBmp(Dir / "source.bmp", {.Width = 300, .Height = 2});
    for (const std::string& Source : {Dir / "source.bmp", Dir / "missing.bmp"}) {
        SCOPED_TRACE(Source);
        TPassRecord Record;
        std::vector<std::string> Asked;
        TPassServices Services{Record.Progress, Record.Messages, [&Record] {
                                   return std::make_unique<TRecordingSink>(Record.HandOvers);
                               }};
        // The answer differs from the folder asked for, so segment names can only match below if
        // the pass uses the returned path.
        Services.MakeOutputFolder = [&](const std::string& Folder) {
            Asked.push_back(Folder);
            return Dir / "taken";
        };
        // The missing source is expected to throw. The exception is dropped here because the
        // checks below tell the two sources apart through Accepted.
        try {
            DivideBitmap(Source, S, clSilver, clBlack, Dir / "asked", Services);
        } catch (const Exception&) {
        }
        const bool Accepted = Source == Dir / "source.bmp";
        EXPECT_EQ(Asked,
                  Accepted ? std::vector<std::string>{Dir / "asked"} : std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(Dir / "asked"));
        EXPECT_EQ(Record.HandOvers.size(), Accepted ? 4u : 0u);
        for (const auto& HandOver : Record.HandOvers)
            EXPECT_TRUE(HandOver.FileName.starts_with(Dir / "taken/Segment_1_"))
                << HandOver.FileName;
    }
}

// A refused source or folder leaves no folder, no segment and an untouched progress bar.
TEST(DivisionPass, RefusalsLeaveNothingBehind) {
    TTempDir Dir;
    const std::string Good = Dir / "good.bmp";
    test::WriteBmp(Good, {.Width = 300, .Height = 300});
    const std::string Bad = Dir / "eight.bmp";
    test::WriteBmp(Bad, {.Width = 4, .Height = 4, .BitCount = 8});
    const std::string Huge = Dir / "huge.bmp";
    test::WriteBmp(Huge, {});
    // One pixel over the limit. The next grid side after 256 << 22 would be 2^31, which an int
    // cannot hold. Patching only the header keeps the file itself small.
    test::PatchHeader32(Huge, 18, (1u << 30) + 1);
    const struct {
        std::string Source, Folder, Message;
    } Cases[] = {
        {Bad, Dir / "out", "Only 24 bit bitmap is supported"},
        {Dir / "missing.bmp", Dir / "out",
         "Cannot open file \"" + (Dir / "missing.bmp") + "\". No such file or directory"},
        {"", Dir / "out", "Cannot open file \"\". No such file or directory"},
        {Huge, Dir / "out",
         "Bitmap is too large: width and height must not exceed 1073741824 pixels"},
        {Good, "", "Unable to create directory"},
    };
    for (const auto& Case : Cases) {
        TPassRecord Record;
        try {
            RunPass(Record, Case.Source, Case.Folder);
            ADD_FAILURE() << Case.Message << ": the pass succeeded";
        } catch (const Exception& Error) {
            EXPECT_EQ(Error.what(), Case.Message);
        }
        EXPECT_FALSE(std::filesystem::exists(Dir / "out")) << Case.Message;
        EXPECT_TRUE(Record.HandOvers.empty()) << Case.Message;
        // This also fixes an order for the case with a good source and an unusable folder: the
        // folder must be made before the progress maximum is set.
        EXPECT_TRUE(Record.Progress.Events.empty()) << Case.Message;
        EXPECT_TRUE(Record.Messages.Messages.empty()) << Case.Message;
    }
}

// Uses the lock as a sign that the pass still has the source open. flock locks belong to an open
// file description, so this second open conflicts with a lock held through another one, even in
// the same process. LOCK_NB makes the probe return at once, and closing the descriptor gives up
// the probe's own lock. A path that cannot be opened counts as not free.
bool FileIsFree(const std::string& Path) {
    const int Descriptor = ::open(Path.c_str(), O_RDONLY);
    const bool Free = ::flock(Descriptor, LOCK_EX | LOCK_NB) == 0;
    ::close(Descriptor);
    return Free;
}

// Records when the sink goes, whether the source was closed by then, and fails on request.
class TWatchingSink : public ISegmentSink {
  public:
    // FailAt counts calls from 1, so 0 means that no call fails.
    TWatchingSink(std::vector<std::string>& Log, std::string Source, int FailAt)
        : FLog(Log), FSource(std::move(Source)), FFailAt(FailAt) {}
    // The probe runs inside the destructor, so the entry describes the source at the very moment
    // the sink goes.
    ~TWatchingSink() override {
        FLog.push_back(FileIsFree(FSource) ? "sink released, source closed"
                                           : "sink released, source open");
    }
    void WriteSegment(const TTileBitmap&, const std::string& FileName, const TGridCell&) override {
        // The throw comes before the log entry, so a failed segment leaves no name in the log.
        if (++FCalls == FFailAt)
            throw EFCreateError("Cannot create file \"" + FileName + "\". Disk on fire");
        FLog.push_back(FileName.substr(FileName.rfind('/') + 1));
    }
    void Flush() override { FLog.push_back("flush"); }

  private:
    std::vector<std::string>& FLog;
    std::string FSource;
    int FFailAt;
    int FCalls = 0;
};

// Writes into the same log as the sink, which lets one comparison check the order of events across
// both objects.
class TLoggingMessageBox : public IMessageBox {
  public:
    explicit TLoggingMessageBox(std::vector<std::string>& Log) : FLog(Log) {}
    void ShowMessage(const std::string&) override { FLog.push_back("message"); }

  private:
    std::vector<std::string>& FLog;
};

TEST(DivisionPass, ReleasesSourceThenSinkBeforeTheMessage) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 300, .Height = 10});
    std::vector<std::string> Log;
    TRecordingProgressBar Progress;
    TLoggingMessageBox Messages(Log);
    DivideBitmap(
        Source, S, clSilver, clBlack, Dir / "out",
        {Progress, Messages, [&] { return std::make_unique<TWatchingSink>(Log, Source, 0); }});
    // The flush follows the last segment, the source closes while the sink still exists, and the
    // message comes once both are gone.
    EXPECT_EQ(Log, (std::vector<std::string>{"Segment_1_0_0.jpg", "Segment_1_1_0.jpg",
                                             "Segment_1_0_1.jpg", "Segment_1_1_1.jpg", "flush",
                                             "sink released, source closed", "message"}));
}

TEST(DivisionPass, SinkFailureEndsThePassAndReleasesEverything) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 600, .Height = 300});
    std::vector<std::string> Log;
    TRecordingProgressBar Progress;
    TLoggingMessageBox Messages(Log);
    try {
        // 600 x 300 gives a 4 x 4 grid, so the sixth call is column 1 of the second row.
        DivideBitmap(
            Source, S, clSilver, clBlack, Dir / "out",
            {Progress, Messages, [&] { return std::make_unique<TWatchingSink>(Log, Source, 6); }});
        ADD_FAILURE() << "the pass succeeded";
    } catch (const EFCreateError& Error) {
        EXPECT_EQ(std::string(Error.what()),
                  "Cannot create file \"" + Dir.Path() + "/out/Segment_2_1_1.jpg\". Disk on fire");
    }
    // A failure skips both the flush and the message, yet unwinding still closes the source before
    // it releases the sink.
    EXPECT_EQ(Log, (std::vector<std::string>{"Segment_2_0_0.jpg", "Segment_2_1_0.jpg",
                                             "Segment_2_2_0.jpg", "Segment_2_3_0.jpg",
                                             "Segment_2_0_1.jpg", "sink released, source closed"}));
    // The failure hits the second grid row, so position 1 must not have been reported yet.
    EXPECT_EQ(Progress.Events, (std::vector<std::string>{"Max=4", "0"}));
}

TEST(DivisionPass, StopsBeforeTheNextCellWhenCancelled) {
    TTempDir Dir;
    test::WriteBmp(Dir / "source.bmp", {.Width = 2, .Height = 2});
    // The flag is set before the pass starts, so the pass has to look at it before the first
    // hand-over. It can be const because the pass only reads it.
    const std::atomic<bool> Cancel{true};
    TPassRecord Record;
    const TPassServices Services{
        Record.Progress, Record.Messages,
        [&Record] { return std::make_unique<TRecordingSink>(Record.HandOvers); }, &Cancel};
    EXPECT_THROW(DivideBitmap(Dir / "source.bmp", S, clSilver, clBlack, Dir / "out", Services),
                 EAbort);
    EXPECT_TRUE(Record.HandOvers.empty());
    EXPECT_TRUE(Record.Messages.Messages.empty());
}

TEST(DivisionPass, TruncatedSourceIsWrittenWholeWithAWarning) {
    TTempDir Dir;
    const std::string Source = Dir / "cut.bmp";
    // Rows are 1,800 bytes without padding; the file loses the last 1,000 bytes of its top row.
    test::WriteBmp(Source, {.Width = 600, .Height = 300, .TruncateTo = 54 + 1800 * 300 - 1000});
    TPassRecord Record;
    RunPass(Record, Source, Dir / "out");
    EXPECT_EQ(Record.HandOvers.size(), 16u);
    EXPECT_EQ(Record.Messages.Messages,
              std::vector<std::string>{SuccessMessage(2) +
                                       "\r\nWarning: the file ended early; 1000 bytes of pixel "
                                       "data were missing."});
    // The top row's missing pixels keep the paint: here the frame of cell (1, 0) from x 267 on.
    const auto& Cell = Record.HandOvers[1].Pixels;
    // The top row keeps 800 of its 1,800 bytes: 266 whole pixels (x 0 to 265) plus the blue and
    // green of x 266. Tile pixel 10 is x 266, so its blue byte is still image data.
    EXPECT_EQ(Cell[3 * 10], test::PatternPixel(256 + 10, 0)[0]);
    // Tile pixel 100 is x 356, well past the cut. It lies in the tile's first row, so the black
    // border shows rather than silver.
    EXPECT_EQ((std::vector<std::uint8_t>(Cell.begin() + 3 * 100, Cell.begin() + 3 * 101)),
              (std::vector<std::uint8_t>{0, 0, 0}));
}

// Real files: the public BMP suite and bitmaps written by common producers.
const std::string Corpus = ZENTROVA_CORPUS_DIR;

// Turns success and refusal into one string, so a single comparison covers both. Exceptions of
// other types pass through and fail the test.
std::string Outcome(const std::string& Path, TPassRecord& Record, const std::string& Folder) {
    try {
        RunPass(Record, Path, Folder);
    } catch (const Exception& Error) {
        return Error.what();
    }
    return "divided into " + std::to_string(Record.HandOvers.size());
}

TEST(DivisionPass, ReadsOrRefusesEveryCorpusFile) {
    if (!std::filesystem::is_directory(Corpus))
        GTEST_SKIP() << "no corpus at " << Corpus << " (it sits beside the repository)";
    // Lists only the files that end differently from the rest; a corpus file not named here must
    // be refused for its bit depth.
    const std::map<std::string, std::string> Expected = {
        {"bmpsuite/g/rgb24.bmp", "divided into 1"},
        {"bmpsuite/g/rgb24pal.bmp", "divided into 1"},
        {"bmpsuite/q/rgb24largepal.bmp", "divided into 1"},
        {"bmpsuite/q/rgb24lprof.bmp", "divided into 1"},
        {"bmpsuite/q/rgb24rle24.bmp", "Compressed bitmaps are not supported"},
        {"bmpsuite/b/reallybig.bmp", "Bitmap file holds no pixel data"},
        {"producers/im_bmp.bmp", "divided into 4"},
        {"producers/im_bmp3.bmp", "divided into 4"},
        {"producers/netpbm_ppmtobmp_299x201.bmp", "divided into 4"},
        {"producers/pil_rgb_300x200.bmp", "divided into 4"},
        {"producers/pil_rgb_301x199.bmp", "divided into 4"},
    };
    int Files = 0;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Corpus)) {
        if (Entry.path().extension() != ".bmp")
            continue;
        ++Files;
        const std::string Name = std::filesystem::relative(Entry.path(), Corpus).string();
        const auto Found = Expected.find(Name);
        const std::string Want =
            Found != Expected.end() ? Found->second : "Only 24 bit bitmap is supported";
        TTempDir Dir;
        TPassRecord Record;
        EXPECT_EQ(Outcome(Entry.path().string(), Record, Dir / "out"), Want) << Name;
    }
    // Guards against a corpus folder that is empty or incomplete, with which the loop would pass
    // after checking little or nothing.
    EXPECT_GE(Files, 90);
}

// The output folder is removed on return, but the recorded tiles live in memory and are returned
// by value.
std::vector<THandOver> Divide(const std::string& Path) {
    TTempDir Dir;
    TPassRecord Record;
    RunPass(Record, Path, Dir / "out");
    return Record.HandOvers;
}

// The suite's four 24-bit files hold one picture behind different headers.
TEST(DivisionPass, SuiteFilesWithDifferentHeadersGiveTheSameSegment) {
    if (!std::filesystem::is_directory(Corpus))
        GTEST_SKIP() << "no corpus at " << Corpus;
    // The pixels are copied out because the vector Divide returns is gone at the end of this
    // statement.
    const auto Reference = Divide(Corpus + "/bmpsuite/g/rgb24.bmp").at(0).Pixels;
    for (const char* Other : {"g/rgb24pal.bmp", "q/rgb24largepal.bmp", "q/rgb24lprof.bmp"})
        EXPECT_EQ(Divide(Corpus + "/bmpsuite/" + Other).at(0).Pixels, Reference) << Other;
}

// Pillow's and Netpbm's files carry a pattern that tells every pixel's value.
TEST(DivisionPass, ProducerFilesGiveTheirKnownPixels) {
    if (!std::filesystem::is_directory(Corpus))
        GTEST_SKIP() << "no corpus at " << Corpus;
    const struct {
        const char* Name;
        int Width, Height;
    } Cases[] = {{"pil_rgb_300x200.bmp", 300, 200},
                 {"pil_rgb_301x199.bmp", 301, 199},
                 {"netpbm_ppmtobmp_299x201.bmp", 299, 201}};
    for (const auto& Case : Cases) {
        // Blue stays constant, while green grows with y and red with x, each from 0 to 255 in
        // truncating integer division. At width 300, x = 150 gives 38250 / 299 = 127.
        const auto Pattern = [&Case](int X, int Y) {
            return test::TBgr{64, std::uint8_t(Y * 255 / (Case.Height - 1)),
                              std::uint8_t(X * 255 / (Case.Width - 1))};
        };
        const auto HandOvers = Divide(Corpus + "/producers/" + Case.Name);
        // All three images are wider than one tile but lower than 256 rows, so they make 2 x 2
        // grids whose cells 2 and 3 are blank paint.
        for (int K = 0; K < 4; ++K)
            EXPECT_EQ(HandOvers.at(K).Pixels, ExpectedSegment(Case.Width, Case.Height, K % 2, K / 2,
                                                              clSilver, clBlack, Pattern))
                << Case.Name << " cell " << K;
    }
    const auto V5 = Divide(Corpus + "/producers/im_bmp.bmp");
    const auto Plain = Divide(Corpus + "/producers/im_bmp3.bmp");
    for (int K = 0; K < 4; ++K)
        EXPECT_EQ(V5.at(K).Pixels, Plain.at(K).Pixels) << K;
    // Equal tiles alone would also pass if both files were misread in the same way, so one pixel
    // is pinned to fixed values: x 0 of row 100, at byte 76,800, in blue, green, red order.
    const std::uint8_t* Row100 = V5.at(0).Pixels.data() + 3 * S * 100;
    EXPECT_EQ((std::vector<std::uint8_t>(Row100, Row100 + 3)),
              (std::vector<std::uint8_t>{128, 0, 127}));
}

} // namespace
} // namespace zentrova
