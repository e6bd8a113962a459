// Faults from outside the program while a pass runs: a full disk, output paths that cannot
// be used, a source that is replaced, cut short or locked by another process, and Ctrl-C.
// Each must end as the failure it is, with every segment on disk complete and nothing half
// written left behind.
#include "division_pass.h"
#include "errors.h"
#include "segment_writers.h"
#include "support/bmp_fixture.h"
#include "support/jpeg_decode.h"
#include "support/pass_fakes.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zentrova {
namespace {

using test::ListFolder;
using test::ReadFile;
using test::RunInChild;
using test::TTempDir;
using TStrings = std::vector<std::string>;

const std::string Cli = ZENTROVA_CLI;
constexpr int S = 256;

// Runs a whole pass into Folder with the writer the command line would use for Threads; returns
// the failure's message, or "" when the pass succeeded.
std::string PassFailure(const std::string& Source, const std::string& Folder, unsigned Threads) {
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    try {
        DivideBitmap(Source, S, clSilver, clBlue, Folder,
                     {Progress, Messages, [Threads] { return CreateSegmentWriter(Threads); }});
    } catch (const Exception& Error) {
        return Error.what();
    }
    return "";
}

// The names of the first Count cells in grid order.
TStrings FirstCells(int Power, int Count) {
    TStrings Names;
    const int N = 1 << Power;
    for (int K = 0; K < Count; ++K)
        Names.push_back("Segment_" + std::to_string(Power) + "_" + std::to_string(K % N) + "_" +
                        std::to_string(K / N) + ".jpg");
    return Names;
}

// The writers hide their temporary files behind a leading dot, as the command line hides the
// record of an unfinished run and its pyramid checkpoint, which a stopped run leaves for
// --resume.
bool IsRunFile(const std::string& Name) {
    return Name == ".zentrova-run" || Name == ".zentrova-pyramid";
}

bool HasTemporaryFile(const std::string& Folder) {
    for (const auto& Name : ListFolder(Folder))
        if (Name.starts_with(".") && !IsRunFile(Name))
            return true;
    return false;
}

TStrings SegmentsIn(const std::string& Folder) {
    TStrings Segments;
    for (const auto& Name : ListFolder(Folder))
        if (!IsRunFile(Name))
            Segments.push_back(Name);
    return Segments;
}

void ExpectDecodesAsSegment(const std::string& Path) {
    try {
        const test::TDecodedImage Image = test::DecodeJpeg(ReadFile(Path));
        EXPECT_EQ(Image.Width, S) << Path;
        EXPECT_EQ(Image.Height, S) << Path;
        EXPECT_EQ(Image.Warnings, 0) << Path;
    } catch (const std::exception& Error) {
        ADD_FAILURE() << Path << ": " << Error.what();
    }
}

// A tmpfs of a few pages on a fresh folder, unmounted when the guard goes. Mounting needs root
// (and a system that lets it mount); Mounted() says whether it worked.
class TSmallDisk {
  public:
    TSmallDisk(const std::string& Path, std::size_t Bytes) : FPath(Path) {
        std::filesystem::create_directory(Path);
        const std::string Options = "size=" + std::to_string(Bytes);
        FMounted = ::geteuid() == 0 && ::mount("tmpfs", Path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                               Options.c_str()) == 0;
    }
    ~TSmallDisk() {
        if (FMounted && ::umount(FPath.c_str()) != 0)
            ::umount2(FPath.c_str(), MNT_DETACH);
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    bool Mounted() const { return FMounted; }

  private:
    std::string FPath;
    bool FMounted = false;
};

// 1100 x 700 gives an 8 x 8 grid whose image segments take a few pages each on disk.
TEST(FaultInjection, DiskFullEndsThePassAtTheSegmentThatDidNotFit) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 1100, .Height = 700});
    ASSERT_EQ(PassFailure(Source, Dir / "reference", 1), "");
    for (const unsigned Threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(Threads) + " threads");
        const std::string Mount = Dir / ("disk" + std::to_string(Threads));
        const TSmallDisk Disk(Mount, 64 * 1024);
        if (!Disk.Mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
        const std::string Folder = Mount + "/out";
        const std::string Failure = PassFailure(Source, Folder, Threads);

        const TStrings Written = ListFolder(Folder);
        ASSERT_GE(Written.size(), 1u) << "the disk held no segment at all";
        ASSERT_LT(Written.size(), 64u) << "the disk never filled";
        const TStrings Grid = FirstCells(3, 64);
        const std::string Failed = Grid[Written.size()];
        EXPECT_EQ(Failure,
                  "Cannot write file \"" + Folder + "/" + Failed + "\". No space left on device");
        TStrings Expected(Grid.begin(), Grid.begin() + std::ptrdiff_t(Written.size()));
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(Written, Expected) << "not the segments before " << Failed;
        for (const auto& Name : Written) {
            EXPECT_EQ(ReadFile(Folder + "/" + Name), ReadFile(Dir / ("reference/" + Name)))
                << Name << " is not complete";
            ExpectDecodesAsSegment(Folder + "/" + Name);
        }
    }
}

TEST(FaultInjection, UnusableOutputPathFailsAtTheRightSegmentAndTouchesNothingElse) {
    const struct {
        const char* Name;
        const char* Folder;  // relative to the test's folder
        const char* FailsAt; // the segment whose creation fails
        const char* Reason;
        TStrings WrittenBefore;
    } Cases[] = {
        {"output is a plain file", "taken", "Segment_1_0_0.jpg", "Not a directory", {}},
        {"parent is a plain file", "taken/out", "Segment_1_0_0.jpg", "Not a directory", {}},
        {"segment name taken by a directory",
         "out",
         "Segment_1_1_0.jpg",
         "Is a directory",
         {"Segment_1_0_0.jpg"}},
    };
    for (const unsigned Threads : {1u, 3u})
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + ", " + std::to_string(Threads) + " threads");
            TTempDir Dir;
            const std::string Source = Dir / "source.bmp";
            test::WriteBmp(Source, {.Width = 300, .Height = 200});
            test::WriteFile(Dir / "taken", "not a folder");
            std::filesystem::create_directories(Dir / "out/Segment_1_1_0.jpg");
            const std::string Folder = Dir / Case.Folder;

            EXPECT_EQ(PassFailure(Source, Folder, Threads),
                      "Cannot create file \"" + Folder + "/" + Case.FailsAt + "\". " + Case.Reason);
            EXPECT_EQ(ListFolder(Dir.Path()), (TStrings{"out", "source.bmp", "taken"}));
            EXPECT_EQ(ReadFile(Dir / "taken"), "not a folder");
            TStrings InOut = Case.WrittenBefore;
            InOut.push_back("Segment_1_1_0.jpg");
            EXPECT_EQ(ListFolder(Dir / "out"), InOut);
            EXPECT_EQ(ListFolder(Dir / "out/Segment_1_1_0.jpg"), TStrings{});
            for (const auto& Name : Case.WrittenBefore)
                ExpectDecodesAsSegment(Dir / ("out/" + Name));
        }
}

// Passes the hand-overs on to a recording sink and runs Fault right after hand-over FaultAfter.
class TFaultingSink : public ISegmentSink {
  public:
    TFaultingSink(std::vector<test::THandOver>& HandOvers, int FaultAfter,
                  std::function<void()> Fault)
        : FRecorder(HandOvers), FFaultAfter(FaultAfter), FFault(std::move(Fault)) {}
    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override {
        FRecorder.WriteSegment(Tile, FileName, Cell);
        if (++FCalls == FFaultAfter)
            FFault();
    }
    void Flush() override {}

  private:
    test::TRecordingSink FRecorder;
    int FFaultAfter;
    std::function<void()> FFault;
    int FCalls = 0;
};

struct TPassResult {
    std::vector<test::THandOver> HandOvers;
    TStrings Messages;
};

TPassResult DivideWithFault(const std::string& Source, const std::string& Folder, int FaultAfter,
                            const std::function<void()>& Fault) {
    TPassResult Result;
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    DivideBitmap(Source, S, clSilver, clBlack, Folder,
                 {Progress, Messages, [&] {
                      return std::make_unique<TFaultingSink>(Result.HandOvers, FaultAfter, Fault);
                  }});
    Result.Messages = Messages.Messages;
    return Result;
}

const std::string Completion = "Bitmap was divided successfully\r\n\"Size power of 2\" = 1 "
                               "(remember this number for a segmented image generation).";

// 300 x 300: a 2 x 2 grid whose bottom grid row holds file rows 0 to 43.
TEST(FaultInjection, SourceReplacedDuringThePassIsReadFromTheFileThatWasOpened) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 300, .Height = 300});
    const TPassResult Reference = DivideWithFault(Source, Dir / "reference", 0, [] {});
    const std::string Replacement = Dir / "replacement.bmp";
    test::WriteBmp(Replacement, {.Width = 300, .Height = 300}, [](int X, int Y) {
        return test::TBgr{0, std::uint8_t(X + Y), 255};
    });

    const TPassResult Result = DivideWithFault(Source, Dir / "out", 1, [&] {
        ASSERT_EQ(std::rename(Replacement.c_str(), Source.c_str()), 0);
    });
    ASSERT_EQ(Result.HandOvers.size(), 4u);
    for (std::size_t K = 0; K < 4; ++K)
        EXPECT_EQ(Result.HandOvers[K].Pixels, Reference.HandOvers[K].Pixels) << "cell " << K;
    EXPECT_EQ(Result.Messages, TStrings{Completion});
}

// Cut after the top grid row: whatever reads ahead, the bottom row is read from the short file.
TEST(FaultInjection, SourceTruncatedDuringThePassIsWrittenWholeWithTheWarning) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 300, .Height = 300});
    const TPassResult Reference = DivideWithFault(Source, Dir / "reference", 0, [] {});
    // Rows are 900 bytes; keep file rows 0 to 19 and the first 150 pixels of row 20.
    const std::int64_t Kept = 54 + 900 * 20 + 450;
    const TPassResult Result = DivideWithFault(
        Source, Dir / "out", 2, [&] { ASSERT_EQ(::truncate(Source.c_str(), Kept), 0); });

    // Missing: file rows 21 to 43 whole (23 x 900 bytes) and the last 450 bytes of row 20.
    EXPECT_EQ(Result.Messages, TStrings{Completion + "\r\nWarning: the file ended early; 21150 "
                                                     "bytes of pixel data were missing."});
    ASSERT_EQ(Result.HandOvers.size(), 4u);
    EXPECT_EQ(Result.HandOvers[0].Pixels, Reference.HandOvers[0].Pixels);
    EXPECT_EQ(Result.HandOvers[1].Pixels, Reference.HandOvers[1].Pixels);
    TTileBitmap Cleared(S);
    Cleared.Clear(clSilver, clBlack);
    for (int Column = 0; Column < 2; ++Column) {
        const auto& Got = Result.HandOvers[2 + Column].Pixels;
        const auto& Intact = Reference.HandOvers[2 + Column].Pixels;
        for (int TileRow = 0; TileRow < S; ++TileRow)
            for (int Byte = 0; Byte < 3 * S; ++Byte) {
                const int FileRow = 43 - TileRow;
                const std::int64_t At = 54 + 900 * FileRow + 3 * S * Column + Byte;
                const bool Delivered = TileRow < 44 && Byte < 3 * (300 - S * Column) && At < Kept;
                const std::size_t K = std::size_t(3 * S * TileRow + Byte);
                const std::uint8_t Want = Delivered ? Intact[K] : Cleared.ScanLine(TileRow)[Byte];
                ASSERT_EQ(Got[K], Want)
                    << "cell " << Column << ",1 tile row " << TileRow << " byte " << Byte;
            }
    }
}

// A tall, narrow source whose bands are all streamed into the cache ahead of the pass before it
// shrinks: what the file no longer holds is still missed, and counted, byte for byte.
TEST(FaultInjection, SourceShrinkingAfterItsBandsWereReadAheadCountsEveryMissingByte) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    // 300 x 2600: rows of 900 bytes, 11 bands, 16 x 16 cells, 2 image cells per grid row.
    test::WriteBmp(Source, {.Width = 300, .Height = 2600});
    const TPassResult Reference = DivideWithFault(Source, Dir / "reference", 0, [] {});
    // After grid row 0 (file rows 2344 to 2599), keep file rows 0 to 999 and half of row 1000.
    const std::int64_t Kept = 54 + 900 * 1000 + 450;
    const TPassResult Result = DivideWithFault(Source, Dir / "out", 2, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::truncate(Source.c_str(), Kept), 0);
    });

    // Missing: file rows 1001 to 2343 whole and the last 450 bytes of row 1000.
    const std::uint64_t Missing = 1343 * 900 + 450;
    EXPECT_EQ(Result.Messages,
              TStrings{"Bitmap was divided successfully\r\n\"Size power of 2\" = 4 (remember "
                       "this number for a segmented image generation).\r\nWarning: the file "
                       "ended early; " +
                       std::to_string(Missing) + " bytes of pixel data were missing."});
    ASSERT_EQ(Result.HandOvers.size(), 256u);
    // Grid rows 0 (read before the cut) and 7 to 10 (file rows 0 to 791) are intact; rows 1 to 5
    // (file rows 1064 to 2343) hold none of the image.
    TTileBitmap Cleared(S);
    Cleared.Clear(clSilver, clBlack);
    std::vector<std::uint8_t> Blank;
    for (int TileRow = 0; TileRow < S; ++TileRow)
        Blank.insert(Blank.end(), Cleared.ScanLine(TileRow), Cleared.ScanLine(TileRow) + 3 * S);
    for (int Row = 0; Row < 11; ++Row)
        for (int Column = 0; Column < 2; ++Column) {
            const std::size_t K = std::size_t(16 * Row + Column);
            if (Row == 0 || Row >= 7) {
                EXPECT_EQ(Result.HandOvers[K].Pixels, Reference.HandOvers[K].Pixels)
                    << "cell " << Column << "," << Row;
            } else if (Row <= 5) {
                EXPECT_EQ(Result.HandOvers[K].Pixels, Blank) << "cell " << Column << "," << Row;
            }
        }
}

TEST(FaultInjection, SourceLockedByAnotherProcessCannotBeOpened) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 4, .Height = 4});
    // Locked: the holder says it has the lock. Release: its end of file lets the holder go.
    int Locked[2], Release[2];
    ASSERT_EQ(::pipe2(Locked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(Release, O_CLOEXEC), 0);
    const pid_t Holder = ::fork();
    ASSERT_GE(Holder, 0);
    if (Holder == 0) {
        ::close(Locked[0]);
        ::close(Release[1]);
        const int File = ::open(Source.c_str(), O_RDONLY);
        const char Done = ::flock(File, LOCK_EX) == 0 ? 'y' : 'n';
        char Ignored;
        const bool Told = ::write(Locked[1], &Done, 1) == 1;
        ::_exit(Told && ::read(Release[0], &Ignored, 1) == 0 ? 0 : 1);
    }
    ::close(Locked[1]);
    ::close(Release[0]);
    char Done = 0;
    ASSERT_EQ(::read(Locked[0], &Done, 1), 1);
    ASSERT_EQ(Done, 'y');

    const auto Refused = test::RunProcess({Cli, "-q", "-o", Dir / "out", Source});
    ::close(Release[1]);
    ::close(Locked[0]);
    int Status = 0;
    ::waitpid(Holder, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the holder failed";
    EXPECT_EQ(Refused.ExitCode, 1);
    EXPECT_EQ(Refused.Stderr,
              "Cannot open file \"" + Source + "\". Resource temporarily unavailable.\n");
    EXPECT_FALSE(std::filesystem::exists(Dir / "out"));

    EXPECT_EQ(test::RunProcess({Cli, "-q", "-o", Dir / "out", Source}).ExitCode, 0);
}

// No thread can be started: the parallel writer's failure is a message like any other, and
// the one-thread writer needs none.
TEST(FaultInjection, NoThreadsLeftIsAFailureWithItsReason) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 300, .Height = 200});
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms::all);
    std::filesystem::permissions(Source, std::filesystem::perms::all);
    // The process limit holds for everyone but root, so a root child becomes nobody first.
    const auto OutOfThreads = [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        const rlimit None{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &None) != 0)
            ::_exit(3);
    };
    const std::string Report = RunInChild(OutOfThreads, [&] {
        return PassFailure(Source, Dir / "parallel", 4) + " | " +
               PassFailure(Source, Dir / "single", 1);
    });
    EXPECT_EQ(Report, "Thread creation error: Resource temporarily unavailable | ");
    EXPECT_FALSE(std::filesystem::exists(Dir / "parallel"));
    EXPECT_EQ(ListFolder(Dir / "single").size(), 4u);
}

TEST(FaultInjection, FailedAllocationEndsThePassAsOutOfMemory) {
    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    test::WriteBmp(Source, {.Width = 300, .Height = 200});
    try {
        DivideWithFault(Source, Dir / "out", 2, [] { throw std::bad_alloc(); });
        ADD_FAILURE() << "the pass succeeded";
    } catch (const EOutOfMemory& Error) {
        EXPECT_EQ(std::string(Error.what()), "Out of memory");
    }
}

// A sparse 24000 x 24000 source: 16,384 segments, several seconds of work, no disk space.
std::string WriteLargeSparseSource(const std::string& Path) {
    test::WriteSparseBmp(Path, 24000, 24000);
    return Path;
}

// Runs zentrova-cli with Arguments, sends SIGINT half a second after its first segment in
// Folder (the handler is in place once the pass runs) and checks that it ended as interrupted.
void InterruptMidPass(const TStrings& Arguments, const std::string& Folder) {
    TStrings Command{Cli};
    Command.insert(Command.end(), Arguments.begin(), Arguments.end());
    test::TChildProcess Run(Command);
    while (Run.Running() && ListFolder(Folder).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Run.Running()) << "the pass ended before it could be interrupted";
    Run.Signal(SIGINT);
    ASSERT_TRUE(Run.WaitFor(std::chrono::seconds(1))) << "still running a second after SIGINT";

    const test::TProcessResult Result = Run.Wait();
    ASSERT_FALSE(Result.EndedBySignal) << "ended by a signal, not by its own exit";
    EXPECT_EQ(Result.ExitCode, 130);
    const std::string Interrupted =
        "zentrova-cli: interrupted; the segments written so far are complete\n"
        "zentrova-cli: to finish the run: " +
        Cli + " --resume --output " + Folder;
    EXPECT_EQ(Result.Stderr.substr(0, Interrupted.size()), Interrupted) << Result.Stderr;
    EXPECT_EQ(std::count(Result.Stderr.begin(), Result.Stderr.end(), '\n'), 2) << Result.Stderr;
    EXPECT_TRUE(std::filesystem::exists(Folder + "/.zentrova-run"))
        << "the record of the unfinished run is gone";
}

TEST(FaultInjection, InterruptStopsTheCommandLineWithOnlyCompleteSegments) {
    TTempDir Dir;
    const std::string Source = WriteLargeSparseSource(Dir / "large.bmp");
    for (const char* Threads : {"1", "2"}) {
        SCOPED_TRACE(std::string(Threads) + " threads");
        const std::string Folder = Dir / (std::string("out") + Threads);
        InterruptMidPass({"-q", "--threads", Threads, "-o", Folder, Source}, Folder);
        if (HasFatalFailure())
            return;
        const TStrings Written = SegmentsIn(Folder);
        EXPECT_FALSE(HasTemporaryFile(Folder));
        ASSERT_LT(Written.size(), 128u * 128u);
        TStrings Expected = FirstCells(7, int(Written.size()));
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(Written, Expected) << "segments missing before the last one written";
        for (const auto& Name : Written)
            ExpectDecodesAsSegment(Folder + "/" + Name);
    }
}

// With the pyramid, every level written so far is a gapless start of its own grid order, and
// no lower tile is there without the four it averages.
TEST(FaultInjection, InterruptLeavesEveryPyramidLevelAsAStartOfItsGridOrder) {
    TTempDir Dir;
    const std::string Source = WriteLargeSparseSource(Dir / "large.bmp");
    for (const char* Threads : {"1", "2"}) {
        SCOPED_TRACE(std::string(Threads) + " threads");
        const std::string Folder = Dir / (std::string("out") + Threads);
        InterruptMidPass({"-q", "--pyramid", "--threads", Threads, "-o", Folder, Source}, Folder);
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(HasTemporaryFile(Folder));
        std::map<int, TStrings> Levels;
        for (const auto& Name : SegmentsIn(Folder)) {
            Levels[std::stoi(Name.substr(std::string("Segment_").size()))].push_back(Name);
            ExpectDecodesAsSegment(Folder + "/" + Name);
        }
        ASSERT_LT(Levels[7].size(), 128u * 128u);
        EXPECT_GT(Levels[6].size(), 0u) << "no lower level was written before the interrupt";
        for (auto& [Power, Written] : Levels) {
            TStrings Expected = FirstCells(Power, int(Written.size()));
            std::sort(Expected.begin(), Expected.end());
            EXPECT_EQ(Written, Expected) << "level " << Power << " has a gap";
            // Tile (x, y) of this level needs row 2y + 1 of the level above up to column 2x + 1.
            if (Power < 7 && !Written.empty()) {
                const int Count = int(Written.size()) - 1, N = 1 << Power;
                const int Needed = (2 * (Count / N) + 1) * 2 * N + 2 * (Count % N) + 2;
                EXPECT_GE(int(Levels[Power + 1].size()), Needed) << "level " << Power;
            }
        }
    }
}

} // namespace
} // namespace zentrova
