// --resume: a run stopped anywhere (a failed write, Ctrl-C, SIGKILL) and then resumed leaves
// exactly the files, bytes and stdout of one uninterrupted run; a resume that cannot be trusted
// is refused and changes nothing.
#include "support/bmp_fixture.h"
#include "support/folder_compare.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using test::ExpectSameFiles;
using test::Joined;
using test::RunProcess;
using test::TProcessResult;
using test::TTempDir;
using TStrings = std::vector<std::string>;

const std::string Cli = ZENTROVA_CLI;

TProcessResult Cut(const TStrings& Arguments) {
    return RunProcess(Joined({Cli, "-q"}, Arguments));
}

// A picture of 1100 x 700: an 8 x 8 grid (p = 3), with a pyramid of 85 segments.
std::string WriteSource(const std::string& Path, std::int64_t TruncateTo = -1) {
    test::WriteBmp(Path, {.Width = 1100, .Height = 700, .TruncateTo = TruncateTo});
    return Path;
}

// The run as one uninterrupted pass: its folder and stdout.
struct TReference {
    std::string Folder;
    std::string Stdout;
};

TReference Uninterrupted(const std::string& Folder, const TStrings& Options,
                         const std::string& Source) {
    const TProcessResult Result = Cut(Joined(Options, {"-o", Folder, Source}));
    EXPECT_EQ(Result.ExitCode, 0) << Result.Stderr;
    return {Folder, Result.Stdout};
}

// Runs into Folder with a directory in the way of segment Blocked, so the run fails when it
// reaches that segment, as on a full disk; the directory is gone afterwards.
void StopAt(const std::string& Folder, const std::string& Blocked, const TStrings& Options,
            const std::string& Source) {
    fs::create_directories(Folder + "/" + Blocked);
    const TProcessResult Result = Cut(Joined(Options, {"-o", Folder, Source}));
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Stdout, "");
    EXPECT_NE(Result.Stderr.find("zentrova-cli: to finish the run: " + Cli + " --resume --output " +
                                 Folder),
              std::string::npos)
        << Result.Stderr;
    fs::remove(Folder + "/" + Blocked);
}

TProcessResult Resume(const std::string& Folder, const TStrings& Options,
                      const std::string& Source) {
    return Cut(Joined(Options, {"--resume", "-o", Folder, Source}));
}

void ExpectFinishedLike(const TReference& Reference, const std::string& Folder,
                        const TProcessResult& Result) {
    EXPECT_EQ(Result.ExitCode, 0) << Result.Stderr;
    std::string Stdout = Reference.Stdout; // the viewer's line names the folder
    if (const auto At = Stdout.find(Reference.Folder + "/"); At != std::string::npos)
        Stdout.replace(At, Reference.Folder.size(), Folder);
    EXPECT_EQ(Result.Stdout, Stdout);
    ExpectSameFiles(Reference.Folder, Folder);
}

std::string ResumedAt(int Row) {
    return "zentrova-cli: resuming at grid row " + std::to_string(Row) + " of 8\n";
}

TEST(Resume, AStoppedRunFinishesAsOneUninterruptedRun) {
    TTempDir Dir;
    const std::string Source = WriteSource(Dir / "in.bmp");
    const std::string Short = WriteSource(Dir / "short.bmp", 1100 * 3 * 400);
    const TStrings Plain, Pyramid{"--pyramid"}, Viewer{"--viewer"};
    const struct {
        const char* Name;
        TStrings Options;
        const std::string& Source;
        std::string Blocked; // the segment the first run fails at
        int ResumedRow;      // where the resumed pass starts
    } Cases[] = {
        {"after no segment", Plain, Source, "Segment_3_0_0.jpg", 0},
        {"after one segment", Plain, Source, "Segment_3_1_0.jpg", 0},
        {"in the middle", Plain, Source, "Segment_3_3_4.jpg", 4},
        {"after all but one", Plain, Source, "Segment_3_7_7.jpg", 7},
        {"a source cut short", Plain, Short, "Segment_3_5_2.jpg", 2},
        {"level 2 before its band boundary", Pyramid, Source, "Segment_2_3_0.jpg", 1},
        {"level 2 after its band boundary", Pyramid, Source, "Segment_3_0_2.jpg", 2},
        {"level 1 before its band boundary", Pyramid, Source, "Segment_1_1_0.jpg", 3},
        {"level 1 after its band boundary", Pyramid, Source, "Segment_3_0_4.jpg", 4},
        {"before the last level 0", Viewer, Source, "Segment_0_0_0.jpg", 7},
        {"a viewer in the middle", Viewer, Source, "Segment_3_2_5.jpg", 5},
    };
    std::map<std::string, TReference> References;
    int Index = 0;
    for (const auto& Case : Cases)
        for (const char* Threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(Case.Name) + ", " + Threads + " threads");
            const TStrings Options = Joined(Case.Options, {"-j", Threads});
            std::string Key = Case.Source;
            for (const auto& Option : Case.Options)
                Key += " " + Option;
            if (!References.count(Key))
                References[Key] = Uninterrupted(Dir / ("full" + std::to_string(References.size())),
                                                Case.Options, Case.Source);
            const std::string Folder = Dir / ("run" + std::to_string(Index++));
            StopAt(Folder, Case.Blocked, Options, Case.Source);
            const TProcessResult Resumed = Resume(Folder, Options, Case.Source);
            EXPECT_EQ(Resumed.Stderr, ResumedAt(Case.ResumedRow));
            ExpectFinishedLike(References[Key], Folder, Resumed);
        }
}

// Stops Command by Signal as soon as File is written (the run itself is paused first, so it
// stops right there), and returns how it ended.
TProcessResult StopWhenWritten(const TStrings& Command, const std::string& File, int Signal) {
    test::TChildProcess Run(Command);
    while (Run.Running() && !fs::exists(File))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Run.Signal(SIGSTOP);
    Run.Signal(Signal);
    Run.Signal(SIGCONT);
    return Run.Wait();
}

// A second stop during the resume, then a resume of the resume.
TEST(Resume, AResumedRunThatStopsAgainIsResumedAgain) {
    TTempDir Dir;
    const std::string Source = WriteSource(Dir / "in.bmp");
    const TStrings Options{"--pyramid", "-j", "1"};
    const TReference Reference = Uninterrupted(Dir / "full", Options, Source);
    const std::string Folder = Dir / "run";
    StopAt(Folder, "Segment_3_2_2.jpg", Options, Source);
    const TProcessResult Again =
        StopWhenWritten(Joined(Joined({Cli, "-q"}, Options), {"--resume", "-o", Folder, Source}),
                        Folder + "/Segment_3_0_4.jpg", SIGKILL);
    ASSERT_TRUE(Again.EndedBySignal) << "the resume ended before it was stopped";
    ASSERT_FALSE(fs::exists(Folder + "/Segment_0_0_0.jpg"));
    ExpectFinishedLike(Reference, Folder, Resume(Folder, Options, Source));
}

// Stopped after its last segment, before it removed its record: the resume writes nothing
// again, removes the record and reports the run as done.
TEST(Resume, ARunStoppedAfterItsLastSegmentIsFinishedWithoutWritingAgain) {
    TTempDir Dir;
    const std::string Source = WriteSource(Dir / "in.bmp");
    for (const TStrings& Options : {TStrings{}, TStrings{"--viewer"}}) {
        SCOPED_TRACE(Options.empty() ? "plain" : "viewer");
        const TReference Reference =
            Uninterrupted(Dir / ("full" + std::to_string(Options.size())), Options, Source);
        const std::string Folder = Dir / ("run" + std::to_string(Options.size()));
        StopAt(Folder, Options.empty() ? "Segment_3_7_7.jpg" : "Segment_0_0_0.jpg", Options,
               Source);
        fs::copy_file(Folder + "/.zentrova-run", Dir / "record");
        fs::last_write_time(Dir / "record", fs::last_write_time(Folder + "/.zentrova-run"));
        ExpectFinishedLike(Reference, Folder, Resume(Folder, Options, Source));
        fs::rename(Dir / "record", Folder + "/.zentrova-run");
        std::map<std::string, std::string> Before = test::FolderListing(Folder);
        Before.erase(".zentrova-run");
        if (!Options.empty())
            for (auto Entry = Before.begin(); Entry != Before.end();)
                Entry =
                    Entry->first.starts_with("Segment_") ? std::next(Entry) : Before.erase(Entry);

        const TProcessResult Finished = Resume(Folder, Options, Source);
        EXPECT_EQ(Finished.Stderr, ResumedAt(8));
        ExpectFinishedLike(Reference, Folder, Finished);
        std::map<std::string, std::string> After = test::FolderListing(Folder);
        for (const auto& [Name, State] : Before)
            EXPECT_EQ(After[Name], State) << Name << " was written again";
    }
}

// Stopped by a signal at a moment the test does not choose: whatever it left, the resume
// completes it.
TEST(Resume, ARunStoppedBySignalFinishesAsOneUninterruptedRun) {
    TTempDir Dir;
    test::WriteBmp(Dir / "in.bmp", {.Width = 3800, .Height = 3000}); // p = 4
    const std::string Source = Dir / "in.bmp";
    const struct {
        const char* Name;
        int Signal;
        TStrings Options;
        int ExitCode;
    } Cases[] = {
        {"SIGINT", SIGINT, {"-j", "1"}, 130},
        {"SIGTERM", SIGTERM, {"-j", "2", "--pyramid"}, 143},
        {"SIGKILL", SIGKILL, {"-j", "1", "--pyramid"}, 128 + SIGKILL},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TReference Reference =
            Uninterrupted(Dir / (std::string("full-") + Case.Name), Case.Options, Source);
        const std::string Folder = Dir / Case.Name;
        const TProcessResult Stopped =
            StopWhenWritten(Joined(Joined({Cli, "-q"}, Case.Options), {"-o", Folder, Source}),
                            Folder + "/Segment_4_0_0.jpg", Case.Signal);
        ASSERT_EQ(Stopped.ExitCode, Case.ExitCode) << Stopped.Stderr;
        ASSERT_TRUE(fs::exists(Folder + "/.zentrova-run"));
        ASSERT_FALSE(fs::exists(Folder + "/Segment_4_15_15.jpg"));
        // A run that could still speak says how to finish it; a shell runs that line as it is.
        const std::string Finish = "zentrova-cli: to finish the run: ";
        const std::size_t At = Stopped.Stderr.find(Finish);
        if (Case.Signal == SIGKILL) {
            ExpectFinishedLike(Reference, Folder, Resume(Folder, Case.Options, Source));
            continue;
        }
        ASSERT_NE(At, std::string::npos) << Stopped.Stderr;
        const std::string Command = Stopped.Stderr.substr(
            At + Finish.size(), Stopped.Stderr.find('\n', At) - At - Finish.size());
        ExpectFinishedLike(Reference, Folder, RunProcess({"/bin/sh", "-c", Command}));
    }
}

// Files a power loss can leave wrong: a level file cut short is found and written again, and a
// temporary file of a write that never finished goes.
TEST(Resume, DamagedSegmentsAreWrittenAgainAndTemporaryFilesRemoved) {
    TTempDir Dir;
    const std::string Source = WriteSource(Dir / "in.bmp");
    const TStrings Options{"--pyramid"};
    const TReference Reference = Uninterrupted(Dir / "full", Options, Source);
    const struct {
        const char* Name;
        std::string File;
        int KeepBytes; // -1: a temporary file of that name is left instead
        std::string Stderr;
    } Cases[] = {
        // The checkpoint at row 6 stands for that file, so the pyramid starts over.
        {"the newest top-level file cut in half", "Segment_3_7_5.jpg", -2,
         "zentrova-cli: resuming at grid row 0 of 8; 1 damaged segments are written again\n"},
        {"a lower-level file cut to nothing", "Segment_2_0_0.jpg", 0,
         "zentrova-cli: resuming at grid row 0 of 8; 1 damaged segments are written again\n"},
        {"a temporary file", ".Segment_3_0_6.jpg.Ab12Cd", -1, ResumedAt(6)},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Folder = Dir / ("run" + std::to_string(Index++));
        StopAt(Folder, "Segment_3_0_6.jpg", Options, Source);
        const std::string Path = Folder + "/" + Case.File;
        if (Case.KeepBytes == -1)
            test::WriteFile(Path, "half a segment");
        else
            fs::resize_file(Path, Case.KeepBytes >= 0 ? Case.KeepBytes : fs::file_size(Path) / 2);
        const TProcessResult Resumed = Resume(Folder, Options, Source);
        EXPECT_EQ(Resumed.Stderr, Case.Stderr);
        ExpectFinishedLike(Reference, Folder, Resumed);
    }
}

// Each refusal exits 1 with one line naming its cause, and leaves the folder as it was.
TEST(Resume, RefusesWhatCannotBeTrustedAndTouchesNothing) {
    TTempDir Dir;
    const struct {
        const char* Name;
        std::function<void(const std::string& Folder, const std::string& Source)> Change;
        TStrings Options; // of the resume; the run had none
        std::string Cause;
    } Cases[] = {
        {"a finished run",
         [](auto& Folder, auto&) { fs::remove(Folder + "/.zentrova-run"); },
         {},
         "there is no unfinished run here (no .zentrova-run; a finished run's folder, or not one "
         "this program made)"},
        {"a source touched",
         [](auto&, auto& Source) {
             fs::last_write_time(Source, fs::last_write_time(Source) + std::chrono::seconds(1));
         },
         {},
         "the source has changed since the run started (it was modified)"},
        {"a source grown",
         [](auto&, auto& Source) { fs::resize_file(Source, fs::file_size(Source) + 10); },
         {},
         "the source has changed: it was 2310054 bytes long, now it is 2310064"},
        {"another empty colour",
         [](auto&, auto&) {},
         {"--empty-color", "ff0000"},
         "--empty-color differs: the run used #C0C0C0, this command gives #FF0000"},
        {"a pyramid added",
         [](auto&, auto&) {},
         {"--pyramid"},
         "--pyramid differs: the run had it not given, this command has it given"},
        {"a gap",
         [](auto& Folder, auto&) { fs::remove(Folder + "/Segment_3_1_0.jpg"); },
         {},
         "the folder holds a gap in grid order: \"Segment_3_2_0.jpg\" is there, but an earlier "
         "segment of its level is not"},
        {"a file no run writes",
         [](auto& Folder, auto&) { test::WriteFile(Folder + "/notes.txt", "mine"); },
         {},
         "the folder holds \"notes.txt\", which no run writes"},
        {"a segment of another grid",
         [](auto& Folder, auto&) { test::WriteFile(Folder + "/Segment_4_0_0.jpg", "x"); },
         {},
         "the folder holds \"Segment_4_0_0.jpg\", which no run writes"},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Folder = Dir / ("run" + std::to_string(Index));
        const std::string Source = WriteSource(Dir / ("in" + std::to_string(Index++) + ".bmp"));
        StopAt(Folder, "Segment_3_3_4.jpg", {}, Source);
        Case.Change(Folder, Source);
        const auto Before = test::FolderListing(Folder);
        const TProcessResult Refused = Resume(Folder, Case.Options, Source);
        EXPECT_EQ(Refused.ExitCode, 1);
        EXPECT_EQ(Refused.Stdout, "");
        EXPECT_EQ(Refused.Stderr,
                  "zentrova-cli: cannot resume in \"" + Folder + "\": " + Case.Cause + "\n");
        EXPECT_EQ(test::FolderListing(Folder), Before);
    }

    const TProcessResult NoFolder = Cut({"--resume", WriteSource(Dir / "in.bmp")});
    EXPECT_EQ(NoFolder.ExitCode, 2);
    EXPECT_EQ(NoFolder.Stderr.substr(0, NoFolder.Stderr.find('\n')),
              "zentrova-cli: --resume needs --output: the folder of the run to finish");
}

} // namespace
} // namespace zentrova
