/*
 * Runs the command-line program as a child process and compares its exit code, its two output
 * streams and the files it leaves with exact expectations. Most of those tests work in a temporary
 * folder of their own, write a small bitmap there and decode or list the segments that come out.
 * The terminal bar and the log lines are also driven directly, writing to a stream in memory under
 * a clock that the test sets by hand, so each elapsed time is exact. Throughout, exit code 0 means
 * success, 1 a run that failed and 2 a malformed command line.
 */
#include "progress_lines.h"
#include "support/bmp_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {
namespace {

using test::RunProcess;
using test::TTempDir;

const std::string Cli = ZENTROVA_CLI;

// A copy of the program in Folder, which it makes, so that the copy's Output folder lies there;
// any user may run it.
std::string CopyOfProgramIn(const std::string& Folder) {
    const std::string Program = Folder + "/zentrova-cli";
    std::filesystem::create_directories(Folder);
    // Without copy options this throws if the target exists, so a folder can take one copy only.
    std::filesystem::copy_file(Cli, Program);
    std::filesystem::permissions(Program, std::filesystem::perms(0755));
    return Program;
}

// The whole completion message, final newline included. Power is the exponent p of a square grid
// of 2^p by 2^p segments: 1 stands for 2 x 2, 2 for 4 x 4.
std::string Success(int Power) {
    return "Bitmap was divided successfully\n\"Size power of 2\" = " + std::to_string(Power) +
           " (remember this number for a segmented image generation).\n";
}

// An image as rows from the top down, three bytes a pixel in the order red, green, blue, with no
// padding between rows. Pixel checks no bounds, so X must be in 0..Width-1 and Y in 0..Height-1.
struct TDecoded {
    int Width = 0, Height = 0;
    std::string Rgb;
    test::TBgr Pixel(int X, int Y) const {
        // The row is widened before it is multiplied, so the offset is computed as size_t. In a
        // 256 wide image pixel (100, 100) starts at byte 3 * (100 * 256 + 100) = 77100.
        const char* P = Rgb.data() + 3 * (std::size_t(Y) * Width + X);
        // The bytes are turned round from red, green, blue to the blue, green, red order of TBgr,
        // so results compare directly with the fixture's pixels.
        return {std::uint8_t(P[2]), std::uint8_t(P[1]), std::uint8_t(P[0])};
    }
};

// Decodes with libjpeg's own djpeg into a binary PPM.
TDecoded DecodeWithDjpeg(const std::string& Path) {
    const auto Result = RunProcess({"/usr/bin/djpeg", "-pnm", Path});
    EXPECT_EQ(Result.ExitCode, 0) << Path << ": " << Result.Stderr;
    std::istringstream In(Result.Stdout);
    std::string Magic;
    int MaxValue = 0;
    TDecoded Image;
    In >> Magic >> Image.Width >> Image.Height >> MaxValue;
    // Extracting the maximum value stops at the single whitespace byte that ends the header.
    // Exactly that one byte is dropped: skipping whitespace in general could also eat pixel bytes
    // that happen to have the value of a space or a newline.
    In.get();
    // The stream buffer iterator takes raw bytes and skips nothing, unlike operator>>.
    Image.Rgb.assign(std::istreambuf_iterator<char>(In), {});
    // P6 is the binary colour form; a grey JPEG would come out of djpeg as P5, with one byte a
    // pixel, and Pixel would read it wrongly.
    EXPECT_EQ(Magic, "P6");
    EXPECT_EQ(Image.Rgb.size(), std::size_t(3 * Image.Width * Image.Height));
    return Image;
}

// JPEG is lossy, so pixels are compared channel by channel. The limit is inclusive: with Tolerance
// 4 a channel expected to be 255 may be 251 but not 250.
bool Near(const test::TBgr& A, const test::TBgr& B, int Tolerance) {
    for (int K = 0; K < 3; ++K)
        if (std::abs(A[K] - B[K]) > Tolerance)
            return false;
    return true;
}

TEST(CommandLine, DividesABitmapIntoDecodableSegments) {
    TTempDir Dir;
    // A width of 300 needs two columns of 256 pixels. The height of 200 would fit in one row, but
    // the grid is square, so 2 x 2 = 4 segments are written.
    test::WriteBmp(Dir / "in.bmp", {.Width = 300, .Height = 200});
    // None of a, a/b and a/b/out exists yet, so the program has to make the parent folders too.
    const auto Result = RunProcess({Cli, "--output", Dir / "a/b/out", Dir / "in.bmp"});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Stderr;
    EXPECT_EQ(Result.Stdout, Success(1));
    EXPECT_EQ(Result.Stderr, "");
    EXPECT_EQ(test::ListFolder(Dir / "a/b/out"),
              (std::vector<std::string>{"Segment_1_0_0.jpg", "Segment_1_0_1.jpg",
                                        "Segment_1_1_0.jpg", "Segment_1_1_1.jpg"}));
    const TDecoded Top = DecodeWithDjpeg(Dir / "a/b/out/Segment_1_0_0.jpg");
    EXPECT_EQ(Top.Width, 256);
    EXPECT_EQ(Top.Height, 256);
    // The same coordinates are used on both sides, because segment 0, 0 starts at the top left
    // corner of the source and is not scaled.
    EXPECT_TRUE(Near(Top.Pixel(100, 100), test::PatternPixel(100, 100), 12));
}

TEST(CommandLine, PaintsEmptyAreasInTheChosenColours) {
    TTempDir Dir;
    // One pixel more than 256 forces a second column, and with it a second row that holds no image
    // at all. Both segments of row 1 are therefore blank.
    test::WriteBmp(Dir / "in.bmp", {.Width = 257, .Height = 1});
    // One colour is given with # and capitals, the other bare and in small letters, so both
    // accepted spellings are covered.
    const auto Result = RunProcess({Cli, "-q", "--empty-color", "#FF0000", "--border-color",
                                    "0000ff", "-o", Dir / "out", Dir / "in.bmp"});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
    const TDecoded Blank = DecodeWithDjpeg(Dir / "out/Segment_1_1_1.jpg");
    // TBgr lists blue first: {0, 0, 255} is the #FF0000 of --empty-color and {255, 0, 0} the
    // 0000ff of --border-color. The centre is far from the frame, hence the narrow tolerance here.
    EXPECT_TRUE(Near(Blank.Pixel(128, 128), {0, 0, 255}, 4));
    // 4:2:0 shares chroma between the frame and its neighbours; it dominates at the corners.
    EXPECT_TRUE(Near(Blank.Pixel(255, 255), {255, 0, 0}, 60));
    EXPECT_TRUE(Near(Blank.Pixel(0, 0), {255, 0, 0}, 60));
}

TEST(CommandLine, DefaultColoursAreSilver) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 257, .Height = 1});
    ASSERT_EQ(RunProcess({Cli, "-o", Dir / "out", Dir / "in.bmp"}).ExitCode, 0);
    const TDecoded Blank = DecodeWithDjpeg(Dir / "out/Segment_1_0_1.jpg");
    // Fill and frame have the same colour by default, so no chroma bleeds between them and the
    // corner can be held to the same tolerance of 2 as the centre.
    EXPECT_TRUE(Near(Blank.Pixel(128, 128), {192, 192, 192}, 2));
    EXPECT_TRUE(Near(Blank.Pixel(0, 0), {192, 192, 192}, 2));
}

TEST(CommandLine, ReportsFailuresWithTheErrorDisplayText) {
    TTempDir Dir;
    test::WriteBmp(Dir / "eight.bmp", {.Width = 4, .Height = 4, .BitCount = 8});
    const struct {
        std::string Source, Stderr;
    } Cases[] = {
        {Dir / "missing.bmp",
         "Cannot open file \"" + (Dir / "missing.bmp") + "\". No such file or directory.\n"},
        {Dir / "eight.bmp", "Only 24 bit bitmap is supported.\n"},
    };
    // Both cases name the same output folder. The check that it does not exist after each run
    // holds only because a source is refused before the folder is made.
    for (const auto& Case : Cases) {
        const auto Result = RunProcess({Cli, "-o", Dir / "out", Case.Source});
        EXPECT_EQ(Result.ExitCode, 1);
        EXPECT_EQ(Result.Stdout, "");
        EXPECT_EQ(Result.Stderr, Case.Stderr);
        EXPECT_FALSE(std::filesystem::exists(Dir / "out"));
    }
}

TEST(CommandLine, RejectsAMalformedCommandLineWithUsage) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 4, .Height = 4});
    const struct {
        std::vector<std::string> Arguments;
        std::string Error; // the first line on stderr
    } Cases[] = {
        {{"--empty-color", "red", Dir / "in.bmp"},
         "--empty-color: expected a colour as #RRGGBB (or RRGGBB), got 'red'"},
        {{"--border-color", "#12345", Dir / "in.bmp"},
         "--border-color: expected a colour as #RRGGBB (or RRGGBB), got '#12345'"},
        {{"--border-color", "#12345G", Dir / "in.bmp"},
         "--border-color: expected a colour as #RRGGBB (or RRGGBB), got '#12345G'"},
        {{}, "SOURCE is required"},
        {{"--no-such-option", Dir / "in.bmp"}, "unknown option --no-such-option"},
        // The unknown option's value is not taken for the source, nor the source blamed.
        {{"--frobnicate", "3", Dir / "in.bmp"}, "unknown option --frobnicate"},
        {{"--frobnicate=3", Dir / "in.bmp"}, "unknown option --frobnicate"},
        {{"-x", Dir / "in.bmp"}, "unknown option -x"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{Dir / "in.bmp", "extra"}, "The following argument was not expected: extra"},
        {{"--threads", "0", Dir / "in.bmp"}, "--threads: Value 0 not in range 1 to 1024"},
        {{"--threads", "abc", Dir / "in.bmp"}, "--threads: abc is not a number"},
        {{"--threads", "2.5", Dir / "in.bmp"}, "--threads: 2.5 is not a number"},
        {{"--threads", "-3", Dir / "in.bmp"}, "--threads: -3 is not a number"},
    };
    for (const auto& Case : Cases) {
        // The output folder comes first in each command, so that its absence afterwards shows that
        // parsing failed before any work began. The case with no arguments is thus left with -o
        // alone and lacks only the source.
        std::vector<std::string> Command = {Cli, "-o", Dir / "out"};
        Command.insert(Command.end(), Case.Arguments.begin(), Case.Arguments.end());
        const auto Result = RunProcess(Command);
        EXPECT_EQ(Result.ExitCode, 2) << Case.Error;
        // Only the first line is compared here; the usage text after it is checked separately.
        // Were there no newline, find would give npos and substr the whole text.
        EXPECT_EQ(Result.Stderr.substr(0, Result.Stderr.find('\n')), "zentrova-cli: " + Case.Error);
        // The newline before Usage requires it to start a line of its own below the error.
        EXPECT_NE(Result.Stderr.find("\nUsage: zentrova-cli ["), std::string::npos);
        EXPECT_EQ(Result.Stdout, "");
        EXPECT_FALSE(std::filesystem::exists(Dir / "out"));
    }
}

// The short usage line printed with a malformed command line names every option --help lists.
TEST(CommandLine, TheUsageLineListsEveryOption) {
    const auto Help = RunProcess({Cli, "--help"});
    const auto Usage = RunProcess({Cli, "--no-such-option"});
    std::smatch Line;
    // The dot does not match a newline, so the pattern also demands that the usage be one line.
    // This is an ASSERT because the code below reads the captured group.
    ASSERT_TRUE(
        std::regex_search(Usage.Stderr, Line, std::regex("Usage: zentrova-cli (.*) SOURCE\n")))
        << Usage.Stderr;
    EXPECT_NE(Usage.Stderr.find(
                  "\nSOURCE: a 24-bit BMP, a TIFF or BigTIFF, a JPEG, a PNG or a JPEG 2000.\n"),
              std::string::npos)
        << Usage.Stderr;
    const std::string Listed = Line[1];
    // Matches a help entry: a newline, two spaces, perhaps a short option with a comma, the long
    // name, then perhaps a value in capitals. From "  -o,--output DIR" it takes the name
    // "--output" and the value " DIR" with its leading space, so that joining them gives
    // "[--output DIR]".
    const std::regex LongOption("\n  (?:-[a-z],)?(--[a-z-]+)( [A-Z/]+)?");
    int Options = 0;
    for (auto It = std::sregex_iterator(Help.Stdout.begin(), Help.Stdout.end(), LongOption);
         It != std::sregex_iterator(); ++It) {
        // An option without a value leaves the second group unmatched, which converts to an empty
        // string, and the entry looked for is then just the name in brackets.
        const std::string Name = (*It)[1], Value = (*It)[2];
        if (Name == "--help" || Name == "--version")
            continue;
        ++Options;
        EXPECT_NE(Listed.find("[" + Name + Value + "]"), std::string::npos)
            << Name << Value << " is not in: " << Listed;
    }
    // Guards the loop itself: if the help's layout changed so that the pattern matched nothing, no
    // check above would run and the test would pass for no reason.
    EXPECT_GE(Options, 8) << Help.Stdout; // --output ... --stats, --pyramid and --viewer
    for (const char* Option : {"[--pyramid]", "[--viewer]", "[--output DIR]", "[--threads N]"})
        EXPECT_NE(Listed.find(Option), std::string::npos) << Option;
}

TEST(CommandLine, StatsCountSegmentsAndEncodings) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 257, .Height = 1});
    // One and three threads cover the singular and the plural, and the counts must not depend on
    // the number. The second run replaces the first one's files in the same folder, which must add
    // no line to stderr.
    for (const char* Threads : {"1", "3"}) {
        const auto Result =
            RunProcess({Cli, "--stats", "--threads", Threads, "-o", Dir / "out", Dir / "in.bmp"});
        EXPECT_EQ(Result.ExitCode, 0);
        // Two image cells, then one cleared tile for the blank grid row.
        EXPECT_EQ(Result.Stderr,
                  std::string("zentrova-cli: 4 segments written, 3 tiles encoded, ") + Threads +
                      (Threads == std::string("1") ? " thread\n" : " threads\n"));
    }
}

// The segments get 0666 less the umask of the process that writes them.
TEST(CommandLine, SegmentsFollowTheUmask) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 4, .Height = 4});
    // The two masks give different modes: 0666 less 027 is 0640, and 0666 less 002 is 0664. A mode
    // fixed in the program could not satisfy both.
    for (const mode_t Mask : {mode_t(027), mode_t(002)}) {
        // The mask appears here in decimal, so the folders are out23 and out2.
        const std::string Out = Dir / ("out" + std::to_string(Mask));
        char Umask[8];
        std::snprintf(Umask, sizeof Umask, "%03o", unsigned(Mask));
        // The umask is set in a shell of its own, so the test process keeps its own mask. After
        // the script the arguments fill $0 to $3: the program, the mask, the output folder and the
        // source. With exec the program takes the shell's place, and its exit code is the one
        // returned.
        const auto Result =
            RunProcess({"/bin/sh", "-c", "umask $1 && exec \"$0\" -q -o \"$2\" \"$3\"", Cli, Umask,
                        Out, Dir / "in.bmp"});
        ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
        struct stat Info {};
        // A 4 x 4 source fits in a single segment, so the power is 0 and this is the only name.
        ASSERT_EQ(::stat((Out + "/Segment_0_0_0.jpg").c_str(), &Info), 0);
        EXPECT_EQ(Info.st_mode & 0777, 0666 & ~Mask) << Umask;
    }
}

TEST(CommandLine, HelpAndVersion) {
    const auto Help = RunProcess({Cli, "--help"});
    EXPECT_EQ(Help.ExitCode, 0);
    for (const char* Option :
         {"--output", "--empty-color", "--border-color", "--threads", "--quiet", "--stats",
          "SOURCE", "Exit status", "<pictures>/Zentrova", "/usr/bin /usr/local/bin"})
        EXPECT_NE(Help.Stdout.find(Option), std::string::npos) << Option;
    const auto Version = RunProcess({Cli, "--version"});
    EXPECT_EQ(Version.ExitCode, 0);
    // With position 0, rfind can match only at the start, so this tests a prefix and leaves the
    // version number open.
    EXPECT_EQ(Version.Stdout.rfind("zentrova-cli ", 0), 0u) << Version.Stdout;
}

TEST(CommandLine, TruncatedSourceSucceedsWithAWarningLine) {
    TTempDir Dir;
    // The header takes 54 bytes and a row 300 * 3 = 900, already a multiple of 4 and so without
    // padding. The full file has 54 + 180000 bytes; cutting it to 180004 leaves exactly the 50
    // missing bytes that the warning must name.
    test::WriteBmp(Dir / "cut.bmp",
                   {.Width = 300, .Height = 200, .TruncateTo = 54 + 900 * 200 - 50});
    const auto Result = RunProcess({Cli, "-o", Dir / "out", Dir / "cut.bmp"});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Stdout,
              Success(1) + "Warning: the file ended early; 50 bytes of pixel data were missing.\n");
}

// ---- the terminal progress bar ----

// What a stream opened on memory has received so far.
class TMemoryStream {
  public:
    // The stream keeps the addresses of FBuffer and FSize and updates both when it is flushed or
    // closed, so the object has to stay where it was made.
    TMemoryStream() : FStream(::open_memstream(&FBuffer, &FSize)) {}
    ~TMemoryStream() {
        // The order matters: closing may still write to the buffer and update FBuffer, and only
        // after that does the buffer belong to the caller, who must free it.
        std::fclose(FStream);
        std::free(FBuffer);
    }
    std::FILE* Get() const { return FStream; }
    std::string Text() {
        // Buffer and size are only certain to be current after a flush.
        std::fflush(FStream);
        return std::string(FBuffer, FSize);
    }

  private:
    // FBuffer and FSize are declared before FStream, so their initialisers run before
    // open_memstream receives their addresses and cannot overwrite what it stores there.
    char* FBuffer = nullptr;
    std::size_t FSize = 0;
    std::FILE* FStream;
};

TEST(TerminalProgress, DrawsRowsPercentElapsedAndRemainingOnOneLine) {
    using std::chrono::seconds;
    std::chrono::steady_clock::time_point Now{};
    TMemoryStream Stream;
    // The length of the output already checked, so that each step compares only what it added.
    std::size_t Seen = 0;
    {
        // The bar lives in a block of its own, so that its destructor has run before the last
        // check on the stream. Its clock reads Now by reference and moves only when the test
        // assigns it.
        TTerminalProgress Progress(Stream.Get(), true, [&] { return Now; });
        // A position is the index of the row just finished, so position 2 shows 3/4 rows, and 30 *
        // 3 / 4 = 22 cells are filled. The remaining time is the elapsed time per row done times
        // the rows left: at 3700 s that is 3700 / 3 * 1 = 1233 s, or 20:33.
        const struct {
            int AtSeconds;
            int Position; // -1: SetMax(4), 4: the pass's final SetPosition(Max)
            std::string Frame;
        } Steps[] = {
            {0, -1,
             "[..............................] 0/4 rows   0%  elapsed 0:00  remaining --:-- "},
            {10, 0,
             "[#######.......................] 1/4 rows  25%  elapsed 0:10  remaining 0:30 "},
            {20, 1,
             "[###############...............] 2/4 rows  50%  elapsed 0:20  remaining 0:20 "},
            {3700, 2,
             "[######################........] 3/4 rows  75%  elapsed 1:01:40  remaining 20:33 "},
            {3720, 4,
             "[##############################] 4/4 rows 100%  elapsed 1:02:00  remaining 0:00 "},
        };
        for (const auto& Step : Steps) {
            Now = std::chrono::steady_clock::time_point(seconds(Step.AtSeconds));
            Step.Position < 0 ? Progress.SetMax(4) : Progress.SetPosition(Step.Position);
            const std::string Text = Stream.Text();
            EXPECT_EQ(Text.substr(Seen), "\r" + Step.Frame) << "at " << Step.AtSeconds << " s";
            Seen = Text.size();
        }
        Progress.EndLine();
        Progress.EndLine();
        EXPECT_EQ(Stream.Text().substr(Seen), "\n") << "the line is ended once";
    }
    EXPECT_EQ(Stream.Text().size(), Seen + 1) << "nothing more when the bar goes";

    // A resumed run: the bar starts at the rows done before, the estimate counts only this
    // run's rows.
    TMemoryStream Resumed;
    {
        // Now still stands at 3720 s when this bar is made and is set back to 0 before SetMax; the
        // elapsed times below hold only if time is counted from there and not from construction.
        TTerminalProgress Progress(Resumed.Get(), true, [&] { return Now; });
        Progress.SetRowsBefore(2);
        Now = std::chrono::steady_clock::time_point(seconds(0));
        Progress.SetMax(4);
        Progress.SetPosition(1);
        Now = std::chrono::steady_clock::time_point(seconds(10));
        // The count is 3 of 4 rows, but only one was done in this run, in 10 s. With one row left
        // the estimate is 0:10; counting the two earlier rows would make it about 3 s. EndLine is
        // not called here, so the closing newline comes from the destructor.
        Progress.SetPosition(2);
    }
    EXPECT_EQ(Resumed.Text(),
              "\r[..............................] 0/4 rows   0%  elapsed 0:00  remaining --:-- "
              "\r[###############...............] 2/4 rows  50%  elapsed 0:00  remaining --:-- "
              "\r[######################........] 3/4 rows  75%  elapsed 0:10  remaining 0:10 \n");

    TMemoryStream Quiet;
    {
        // With false as its second argument the bar writes nothing at all, not even the newline of
        // EndLine.
        TTerminalProgress Progress(Quiet.Get(), false);
        Progress.SetMax(4);
        Progress.SetPosition(0);
        Progress.EndLine();
    }
    EXPECT_EQ(Quiet.Text(), "");
}

// Lines for a batch log: the rows of the band the run cuts, at most one line per interval, and
// always the last row.
TEST(ProgressLines, WritesALineNowAndThenAndTheLast) {
    using std::chrono::seconds;
    std::chrono::steady_clock::time_point Now{};
    TMemoryStream Stream;
    // The band is rows 8 to 15 of 32, so position 10 is the third of its 8 rows, and 3 / 8 = 37.5
    // is cut to 37%.
    TProgressLines Progress(Stream.Get(), 8, 16, seconds(5), [&] { return Now; });
    const struct {
        int AtSeconds;
        int Position; // -1: SetMax(32)
    } Steps[] = {{0, -1},  {0, 7},   {1, 8},   {4, 9},   {6, 10}, {7, 11},
                 {12, 12}, {13, 13}, {14, 14}, {15, 15}, {16, 32}};
    for (const auto& Step : Steps) {
        Now = std::chrono::steady_clock::time_point(seconds(Step.AtSeconds));
        Step.Position < 0 ? Progress.SetMax(32) : Progress.SetPosition(Step.Position);
    }
    EXPECT_EQ(Stream.Text(), "zentrova-cli: 3 of 8 rows, 37%, elapsed 0:06\n"
                             "zentrova-cli: 5 of 8 rows, 62%, elapsed 0:12\n"
                             "zentrova-cli: 8 of 8 rows, 100%, elapsed 0:15\n");
}

// The whole command on a terminal: the bar is drawn on stderr only when that is a terminal and
// --quiet is not given, and it ends its line before the completion message.
TEST(CommandLine, DrawsTheProgressBarOnlyOnATerminal) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 600, .Height = 300}); // p = 2: four grid rows
    // Builds a frame for Done of 4 rows, with the times already reduced to T. The filled cells are
    // 0, 7, 15, 22 and 30 for Done from 0 to 4, since 30 * Done / 4 is cut to a whole number.
    auto Frame = [](int Done) {
        char Rows[32];
        std::snprintf(Rows, sizeof Rows, "%d/4 rows %3d%%", Done, 25 * Done);
        const int Filled = 30 * Done / 4;
        return "\r[" + std::string(Filled, '#') + std::string(30 - Filled, '.') + "] " + Rows +
               "  elapsed T  remaining " + (Done == 0 ? "--:--" : "T") + " ";
    };
    // The full frame appears twice: once for the last row and once for the final position, which
    // equals the maximum.
    const std::string Bar = Frame(0) + Frame(1) + Frame(2) + Frame(3) + Frame(4) + Frame(4) + "\n";
    const struct {
        const char* Name;
        bool Quiet;
        bool StderrToFile;
        std::string Terminal;
    } Cases[] = {
        {"terminal", false, false, Bar + Success(2)},
        {"--quiet", true, false, Success(2)},
        {"stderr not a terminal", false, true, Success(2)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<std::string> Arguments{Cli, "--output", Dir / Case.Name, Dir / "in.bmp"};
        if (Case.Quiet)
            Arguments.push_back("--quiet");
        const std::string ErrFile = Case.StderrToFile ? Dir / "stderr" : "";
        const auto Result = test::RunInTerminal(Arguments, ErrFile);
        EXPECT_EQ(Result.ExitCode, 0);
        // Times depend on the machine: only their form is checked.
        const std::regex Time("[0-9]+:[0-9][0-9](:[0-9][0-9])?");
        // The bar goes to stderr and the message to stdout, but the terminal receives both, so
        // their order is checked too. The --:-- of the first frame has no digits and is left as it
        // is.
        EXPECT_EQ(std::regex_replace(Result.Stdout, Time, "T"), Case.Terminal);
        if (Case.StderrToFile) {
            EXPECT_EQ(test::ReadFile(ErrFile), "");
        }
    }
}

// The names of one level, 4^Power of them, the column before the row.
std::vector<std::string> SegmentNames(int Power) {
    std::vector<std::string> Names;
    for (int Column = 0; Column < 1 << Power; ++Column)
        for (int Row = 0; Row < 1 << Power; ++Row)
            Names.push_back("Segment_" + std::to_string(Power) + "_" + std::to_string(Column) +
                            "_" + std::to_string(Row) + ".jpg");
    // Sorted as text for comparison with folder listings. The loops alone would differ from that
    // order from Power 4 on, where column 10 sorts before column 2.
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Without --output each run claims a folder of its own, even when two start at the same moment
// and choose the same one.
TEST(CommandLine, RunsStartedTogetherWithoutOutputNeverShareAFolder) {
    TTempDir Dir;
    const std::string Program = CopyOfProgramIn(Dir.Path());
    test::WriteBmp(Dir / "one.bmp", {.Width = 300, .Height = 200});
    test::WriteBmp(Dir / "two.bmp", {.Width = 600, .Height = 300});
    // The two sources give 4 and 16 segments with different names, so files that landed in the
    // wrong folder would show.
    const auto One = SegmentNames(1), Two = SegmentNames(2);

    constexpr int Rounds = 20;
    for (int Round = 1; Round <= Rounds; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        test::TChildProcess First({Program, Dir / "one.bmp"});
        // The second run is started before the first is waited for, so that the two can compete
        // for the same folder number.
        test::TChildProcess Second({Program, Dir / "two.bmp"});
        const auto FirstResult = First.Wait(), SecondResult = Second.Wait();
        EXPECT_EQ(FirstResult.Stdout, Success(1)) << FirstResult.Stderr;
        EXPECT_EQ(SecondResult.Stdout, Success(2)) << SecondResult.Stderr;
        EXPECT_EQ(test::ListFolder(Dir / "Output").size(), std::size_t(2 * Round));
        auto Older = test::ListFolder(Dir / ("Output/Tiles" + std::to_string(2 * Round - 1)));
        auto Newer = test::ListFolder(Dir / ("Output/Tiles" + std::to_string(2 * Round)));
        // Either run may have claimed the lower number. The sizes tell whose folder is whose: the
        // one with fewer files must be that of one.bmp.
        if (Older.size() > Newer.size())
            std::swap(Older, Newer);
        EXPECT_EQ(Older, One);
        EXPECT_EQ(Newer, Two);
    }
    // A source that cannot be opened claims no folder.
    EXPECT_EQ(RunProcess({Program, Dir / "missing.bmp"}).ExitCode, 1);
    // The failed run leaves the count at 2 * 20 = 40.
    EXPECT_EQ(test::ListFolder(Dir / "Output").size(), std::size_t(2 * Rounds));
}

// Without --output the chosen folder is named on stderr, one line, so that stdout keeps only the
// completion message; with --output, or when the source fails before a folder is chosen, nothing.
TEST(CommandLine, NamesTheFolderItChoseOnStderr) {
    TTempDir Dir;
    const std::string Program = CopyOfProgramIn(Dir.Path());
    test::WriteBmp(Dir / "in.bmp", {.Width = 300, .Height = 200});
    // The order of the cases matters: the second expects Tiles2 because the first has made Tiles1.
    // That second case also shows that -q does not silence the line naming the folder.
    const struct {
        std::vector<std::string> Arguments;
        int ExitCode;
        std::string Stderr;
    } Cases[] = {
        {{Dir / "in.bmp"}, 0, "zentrova-cli: the segments go to " + (Dir / "Output/Tiles1") + "\n"},
        {{"-q", "--pyramid", Dir / "in.bmp"},
         0,
         "zentrova-cli: the segments go to " + (Dir / "Output/Tiles2") + "\n"},
        {{"-o", Dir / "given", Dir / "in.bmp"}, 0, ""},
        {{Dir / "missing.bmp"},
         1,
         "Cannot open file \"" + (Dir / "missing.bmp") + "\". No such file or directory.\n"},
    };
    for (const auto& Case : Cases) {
        std::vector<std::string> Command = {Program};
        Command.insert(Command.end(), Case.Arguments.begin(), Case.Arguments.end());
        const auto Result = RunProcess(Command);
        EXPECT_EQ(Result.ExitCode, Case.ExitCode);
        EXPECT_EQ(Result.Stderr, Case.Stderr);
        // Only the start of stdout is compared, which leaves open what a run prints after the
        // completion message.
        if (Case.ExitCode == 0) {
            EXPECT_EQ(Result.Stdout.substr(0, Success(1).size()), Success(1));
        }
    }
    // The run with -o and the failed one took no number, so exactly two folders exist.
    EXPECT_EQ(test::ListFolder(Dir / "Output"), (std::vector<std::string>{"Tiles1", "Tiles2"}));
    EXPECT_EQ(test::ListFolder(Dir / "Output/Tiles1"), SegmentNames(1));
}

// A folder given with --output that holds files of another run: the segments this run will not
// replace are counted and named on stderr, and a page it replaces is named too; nothing is
// deleted. The small source makes a 2 x 2 grid (p = 1), the large one a 4 x 4 grid (p = 2).
TEST(CommandLine, WarnsOfAnotherRunsFilesInTheGivenFolder) {
    TTempDir Dir;
    test::WriteBmp(Dir / "small.bmp", {.Width = 300, .Height = 200});
    test::WriteBmp(Dir / "large.bmp", {.Width = 600, .Height = 300});
    const std::string Warning = "zentrova-cli: warning: " + (Dir / "out");
    // Each case starts with no output folder, may make an earlier run with Before, adds the
    // Planted files and then checks the stderr of Run. For example, a pyramid of large.bmp leaves
    // 1 + 4 + 16 segments; one of small.bmp replaces the first 5, and the warning counts the other
    // 16. Of the planted names three count: column 2 is outside a 2 x 2 grid, 01 is not how a
    // column is written, and notes is no number. The .png and other.jpg are ignored.
    const struct {
        std::string Name;
        std::vector<std::string> Before; // the earlier run's arguments, or files planted by hand
        std::vector<std::string> Planted;
        std::vector<std::string> Run;
        std::string Stderr;
    } Cases[] = {
        {"a new folder", {}, {}, {"small.bmp"}, ""},
        {"the same run again", {"small.bmp"}, {}, {"small.bmp"}, ""},
        {"a larger grid left over",
         {"large.bmp"},
         {},
         {"small.bmp"},
         Warning + " already holds 16 segments that this run does not write, Segment_2_0_0.jpg to "
                   "Segment_2_3_3.jpg; they stay as they are\n"},
        {"a larger pyramid under a smaller one",
         {"--pyramid", "large.bmp"},
         {},
         {"--pyramid", "small.bmp"},
         Warning + " already holds 16 segments that this run does not write, Segment_2_0_0.jpg to "
                   "Segment_2_3_3.jpg; they stay as they are\n"},
        {"lower levels left over",
         {"--pyramid", "small.bmp"},
         {},
         {"small.bmp"},
         Warning + " already holds a segment that this run does not write, Segment_0_0_0.jpg; "
                   "it stays as it is\n"},
        {"a smaller pyramid under a larger one",
         {"--pyramid", "small.bmp"},
         {},
         {"--pyramid", "large.bmp"},
         ""},
        {"names no run writes",
         {},
         {"Segment_1_2_0.jpg", "Segment_1_01_0.jpg", "Segment_notes.jpg", "Segment_1_0_0.png",
          "other.jpg"},
         {"small.bmp"},
         Warning + " already holds 3 segments that this run does not write, Segment_1_2_0.jpg to "
                   "Segment_notes.jpg; they stay as they are\n"},
        {"a page replaced",
         {"--viewer", "small.bmp"},
         {},
         {"--viewer", "small.bmp"},
         "zentrova-cli: warning: replacing " + (Dir / "out/index.html") + "\n"},
        {"a page left alone", {"--viewer", "small.bmp"}, {}, {"--pyramid", "small.bmp"}, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::filesystem::remove_all(Dir / "out");
        const auto RunWith = [&](const std::vector<std::string>& Arguments) {
            std::vector<std::string> Command = {Cli, "-q", "-o", Dir / "out"};
            // A table entry ending in .bmp is a file in Dir and gets its path; options pass
            // unchanged.
            for (const std::string& Argument : Arguments)
                Command.push_back(Argument.ends_with(".bmp") ? Dir / Argument : Argument);
            return RunProcess(Command);
        };
        if (!Case.Before.empty()) {
            ASSERT_EQ(RunWith(Case.Before).ExitCode, 0);
        }
        // The earlier run may already have made the folder, which is no error here. When there was
        // none, the planted files still need it.
        std::filesystem::create_directories(Dir / "out");
        for (const std::string& Name : Case.Planted)
            test::WriteFile(Dir / ("out/" + Name), "x");
        const auto Before = test::ListFolder(Dir / "out");
        const auto Result = RunWith(Case.Run);
        EXPECT_EQ(Result.ExitCode, 0);
        EXPECT_EQ(Result.Stderr, Case.Stderr);
        const auto After = test::ListFolder(Dir / "out");
        // std::includes needs both lists sorted. It compares names only, so a file replaced under
        // the same name passes and one that vanished fails.
        EXPECT_TRUE(std::includes(After.begin(), After.end(), Before.begin(), Before.end()))
            << "a file of the earlier run was removed";
    }
}

// The output folder cannot be made: the folder and the system's reason are reported, not the
// first segment that could then not be created.
TEST(CommandLine, ReportsAFolderThatCannotBeMade) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 4, .Height = 4});
    std::filesystem::create_directories(Dir / "locked");
    test::WriteFile(Dir / "plain", "x");
    std::vector<std::string> AsUser;
    if (::geteuid() == 0) {
        // Root may write anywhere: the program runs as the unprivileged user nobody, which may
        // read the source but write nothing in Dir.
        if (!std::filesystem::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "running as root without setpriv to drop the privileges";
        AsUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The other user must be able to pass through Dir and read the source; otherwise the run
        // would fail on the source and not on the folder.
        std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0755));
        std::filesystem::permissions(Dir / "in.bmp", std::filesystem::perms(0644));
    }
    // Mode 0555 allows listing and entering the folder but no new entries, and it binds the
    // folder's owner as well unless that is root.
    std::filesystem::permissions(Dir / "locked", std::filesystem::perms(0555));
    // The message names the whole folder asked for, even where a parent is what could not be made,
    // as with locked/new/deeper. In the last case a plain file stands where a folder is needed, so
    // the system gives another reason.
    const struct {
        std::string Folder, Reason;
    } Cases[] = {
        {Dir / "locked/new", "Permission denied"},
        {Dir / "locked/new/deeper", "Permission denied"},
        {Dir / "plain/new", "Not a directory"},
    };
    for (const auto& Case : Cases) {
        std::vector<std::string> Command = AsUser;
        Command.insert(Command.end(), {Cli, "-q", "-o", Case.Folder, Dir / "in.bmp"});
        const auto Result = RunProcess(Command);
        EXPECT_EQ(Result.ExitCode, 1);
        EXPECT_EQ(Result.Stdout, "");
        EXPECT_EQ(Result.Stderr,
                  "Cannot create folder \"" + Case.Folder + "\". " + Case.Reason + ".\n");
    }
    EXPECT_TRUE(test::ListFolder(Dir / "locked").empty());

    // Without --output, the folder chosen beside a copy of the program in a locked folder.
    const std::string Program = CopyOfProgramIn(Dir / "locked-bin");
    // The folder can be locked only once the copy is in it.
    std::filesystem::permissions(Dir / "locked-bin", std::filesystem::perms(0555));
    std::vector<std::string> Command = AsUser;
    Command.insert(Command.end(), {Program, "-q", Dir / "in.bmp"});
    const auto Result = RunProcess(Command);
    // Deleting the copy needs write permission on the folder that holds it. The folder named
    // locked can keep its mode, since it is empty and its removal changes only Dir.
    std::filesystem::permissions(Dir / "locked-bin", std::filesystem::perms(0755)); // to clean up
    EXPECT_EQ(Result.ExitCode, 1);
    // Output does not exist either, yet the folder reported is the one chosen inside it.
    EXPECT_EQ(Result.Stderr, "Cannot create folder \"" + (Dir / "locked-bin/Output/Tiles1") +
                                 "\". Permission denied.\n");
}

} // namespace
} // namespace zentrova
