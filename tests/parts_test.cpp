// --part K/N and --gather: an image cut as N parts, one after another, then gathered, leaves
// exactly the files, bytes and stdout of one run with the same options, and nothing else; a
// part killed or run twice (one after the other or at the same time) ends the same; a gather
// that cannot be trusted is refused and touches nothing.
#include "gather.h"
#include "part_bands.h"
#include "part_rows.h"
#include "support/bmp_fixture.h"
#include "support/folder_compare.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

TStrings PartCommand(const TStrings& Options, int Part, int Parts, const std::string& Folder,
                     const std::string& Source) {
    return Joined(
        Joined({Cli, "-q"}, Options),
        {"--part", std::to_string(Part) + "/" + std::to_string(Parts), "-o", Folder, Source});
}

// Kills the part with SIGKILL as soon as File is written (the part is paused first, so it
// stops right there), and returns how it ended.
TProcessResult KillWhenWritten(const TStrings& Command, const std::string& File) {
    test::TChildProcess Run(Command);
    while (Run.Running() && !fs::exists(File))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Run.Signal(SIGSTOP);
    Run.Signal(SIGKILL);
    Run.Signal(SIGCONT);
    return Run.Wait();
}

// What happens to the parts between the first part and the gather.
enum class TTwist {
    None,
    KilledThenAgain,   // part 1 is killed after its first segment, then run again
    KilledThenResumed, // the same, then run again with --resume
    RunTwice,          // part 0 runs again after every part has finished
    TwiceAtOnce,       // two copies of part 1 run at the same time
    PartMissing,       // part 1 never runs
    OtherSource,       // part 2 cuts another source of the same size
    OtherOptions,      // part 1 cuts with another empty colour
    GatherOtherOptions,
    DamagedRows,    // a byte in the middle of part 1's rows for the gather is changed
    SourceModified, // the source is touched after the parts
};

struct TSource {
    const char* Name;
    int Width;
    int Height;
    int P; // the grid has 2^P rows
    std::int64_t TruncateTo = -1;
};

const TSource Wide{"wide", 1500, 300, 3}; // rows 2 to 7 blank
const TSource Tall{"tall", 200, 1900, 3};
const TSource Odd{"odd", 777, 1001, 2};
const TSource Large{"large", 3800, 3000, 4};
const TSource Single{"single", 100, 80, 0};
const TSource Short{"short", 1100, 700, 3, 1100 * 3 * 400}; // the file ends early

TEST(Parts, PartsThenGatherLeaveExactlyOneRun) {
    TTempDir Dir;
    const TStrings Plain, Pyramid{"--pyramid"}, Viewer{"--viewer"};
    const std::string Clash = "#FF0000";
    const struct {
        const char* Name;
        const TSource& Source;
        TStrings Options;
        int Parts;
        TTwist Twist = TTwist::None;
        TStrings Refusals = {}; // of the gather, for a twist that must be refused
    } Cases[] = {
        {"one part", Wide, Viewer, 1},
        {"two parts", Wide, Plain, 2},
        {"four parts", Tall, Pyramid, 4},
        {"2^p parts", Tall, Viewer, 8},
        {"2^(p+1) parts", Odd, Viewer, 8},
        {"2^(p+1) parts, no pyramid", Odd, Plain, 8},
        {"2^p parts of a wide image", Wide, Pyramid, 8},
        {"a file that ends early", Short, Viewer, 4},
        {"a file that ends early, no pyramid", Short, Plain, 2},
        {"one tile", Single, Viewer, 2},
        {"a larger grid", Large, Viewer, 4},
        {"a killed part run again", Large, Pyramid, 2, TTwist::KilledThenAgain},
        {"a killed part resumed", Large, Viewer, 2, TTwist::KilledThenResumed},
        {"a part run twice", Tall, Viewer, 4, TTwist::RunTwice},
        {"a part twice at once", Large, Pyramid, 4, TTwist::TwiceAtOnce},
        {"a part missing",
         Tall,
         Pyramid,
         4,
         TTwist::PartMissing,
         {"part 1 of 4 has not finished (it has not started)"}},
        {"a part from another source",
         Tall,
         Plain,
         4,
         TTwist::OtherSource,
         {"part 2 of 4 does not match: the run was made from \"$other\", not \"$source\""}},
        {"a part with other options",
         Tall,
         Pyramid,
         4,
         TTwist::OtherOptions,
         {"part 1 of 4 does not match: --empty-color differs: the run used #FF0000, this "
          "command gives #C0C0C0"}},
        {"a gather with other options",
         Wide,
         Plain,
         2,
         TTwist::GatherOtherOptions,
         {"part 0 of 2 does not match: --border-color differs: the run used #C0C0C0, this "
          "command gives #FF0000",
          "part 1 of 2 does not match: --border-color differs: the run used #C0C0C0, this "
          "command gives #FF0000"}},
        {"damaged rows for the gather",
         Tall,
         Viewer,
         4,
         TTwist::DamagedRows,
         {"part 1 of 4: its rows for the gather (.zentrova-gather-part-1-of-4) are damaged: its "
          "checksum does not match its contents"}},
        {"damaged rows without a pyramid: the record itself",
         Wide,
         Plain,
         2,
         TTwist::DamagedRows,
         {"part 1 of 2: its rows for the gather (.zentrova-gather-part-1-of-2) are damaged: its "
          "checksum does not match its contents"}},
        {"a source modified after the parts",
         Tall,
         Pyramid,
         2,
         TTwist::SourceModified,
         {"the source has changed since the run started (it was modified)"}},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Id = std::to_string(Index++);
        const std::string Source = Dir / (Id + "-" + Case.Source.Name + ".bmp");
        test::WriteBmp(Source, {.Width = Case.Source.Width,
                                .Height = Case.Source.Height,
                                .TruncateTo = Case.Source.TruncateTo});
        const std::string Reference = Dir / (Id + "-one-run");
        const TProcessResult One = Cut(Joined(Case.Options, {"-o", Reference, Source}));
        ASSERT_EQ(One.ExitCode, 0) << One.Stderr;

        const std::string Folder = Dir / (Id + "-parts");
        const std::string Other = Dir / (Id + "-other.bmp");
        for (int Part = 0; Part < Case.Parts; ++Part) {
            SCOPED_TRACE("part " + std::to_string(Part));
            TStrings Command = PartCommand(Case.Options, Part, Case.Parts, Folder, Source);
            if (Case.Twist == TTwist::PartMissing && Part == 1)
                continue;
            if (Case.Twist == TTwist::OtherSource && Part == 2) {
                test::WriteBmp(Other, {.Width = Case.Source.Width, .Height = Case.Source.Height},
                               [](int X, int Y) { return test::PatternPixel(Y, X); });
                Command.back() = Other;
            }
            if (Case.Twist == TTwist::OtherOptions && Part == 1)
                Command = PartCommand(Joined(Case.Options, {"--empty-color", Clash}), Part,
                                      Case.Parts, Folder, Source);
            if (Part == 1 && (Case.Twist == TTwist::KilledThenAgain ||
                              Case.Twist == TTwist::KilledThenResumed)) {
                const TProcessResult Killed =
                    KillWhenWritten(Command, Folder + "/Segment_4_0_8.jpg");
                ASSERT_TRUE(Killed.EndedBySignal) << "the part ended before it was killed";
                ASSERT_FALSE(fs::exists(Folder + "/Segment_4_15_15.jpg"));
                if (Case.Twist == TTwist::KilledThenResumed)
                    Command.insert(Command.end() - 1, "--resume");
            }
            if (Case.Twist == TTwist::TwiceAtOnce && Part == 1) {
                test::TChildProcess First(Command), Second(Command);
                const TProcessResult A = First.Wait(), B = Second.Wait();
                EXPECT_EQ(A.ExitCode, 0) << A.Stderr;
                EXPECT_EQ(B.ExitCode, 0) << B.Stderr;
                continue;
            }
            const TProcessResult Result = RunProcess(Command);
            ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
            const int Side = 1 << Case.Source.P;
            if (Part >= Side)
                EXPECT_EQ(Result.Stdout,
                          "Part " + std::to_string(Part) + " of " + std::to_string(Case.Parts) +
                              ": nothing to do, the grid has " + std::to_string(Side) +
                              (Side == 1 ? " row\n" : " rows\n"));
            else
                EXPECT_TRUE(Result.Stdout.starts_with("Part " + std::to_string(Part) + " of " +
                                                      std::to_string(Case.Parts) + " done"))
                    << Result.Stdout;
        }
        if (Case.Twist == TTwist::RunTwice) {
            const TProcessResult Again =
                RunProcess(PartCommand(Case.Options, 0, Case.Parts, Folder, Source));
            ASSERT_EQ(Again.ExitCode, 0) << Again.Stderr;
        }
        if (Case.Twist == TTwist::DamagedRows) {
            const std::string Rows =
                Folder + "/.zentrova-gather-part-1-of-" + std::to_string(Case.Parts);
            std::string Bytes = test::ReadFile(Rows);
            Bytes[Bytes.size() / 2] ^= 1;
            test::WriteFile(Rows, Bytes);
        }
        if (Case.Twist == TTwist::SourceModified)
            fs::last_write_time(Source, fs::last_write_time(Source) + std::chrono::seconds(1));

        TStrings Gather{"--gather", "-o", Folder};
        if (Case.Twist == TTwist::GatherOtherOptions)
            Gather = Joined(Gather, {"--border-color", Clash, Source});
        const auto Before = test::FolderListing(Folder);
        const TProcessResult Gathered = Cut(Gather);
        if (!Case.Refusals.empty()) {
            std::string Expected;
            for (std::string Refusal : Case.Refusals) {
                for (const auto& [Key, Value] :
                     {std::pair<std::string, std::string>{"$other", Other}, {"$source", Source}})
                    if (const auto At = Refusal.find(Key); At != std::string::npos)
                        Refusal.replace(At, Key.size(), Value);
                Expected += "zentrova-cli: cannot gather in \"" + Folder + "\": " + Refusal + "\n";
            }
            EXPECT_EQ(Gathered.ExitCode, 1);
            EXPECT_EQ(Gathered.Stdout, "");
            EXPECT_EQ(Gathered.Stderr, Expected);
            EXPECT_EQ(test::FolderListing(Folder), Before);
            continue;
        }
        EXPECT_EQ(Gathered.ExitCode, 0) << Gathered.Stderr;
        EXPECT_EQ(Gathered.Stderr, "");
        std::string Stdout = One.Stdout; // the viewer's line names the folder
        if (const auto At = Stdout.find(Reference + "/"); At != std::string::npos)
            Stdout.replace(At, Reference.size(), Folder);
        EXPECT_EQ(Gathered.Stdout, Stdout);
        ExpectSameFiles(Reference, Folder);
    }
}

// The gather reads each part's rows once and holds the segments it makes until every part has
// proved whole; past the memory it may hold (here none), it checks the parts it has not read
// before anything goes to disk. Either way, damaged rows are refused, every damaged part is
// named and nothing is written; whole rows give one run's files.
TEST(Parts, GatherWritesNothingUntilEveryPartHasProvedWhole) {
    TTempDir Dir;
    const std::string Source = Dir / "large.bmp";
    test::WriteBmp(Source, {.Width = Large.Width, .Height = Large.Height});
    const std::string Reference = Dir / "one-run";
    ASSERT_EQ(Cut({"--pyramid", "-o", Reference, Source}).ExitCode, 0);
    const int Parts = 4;
    // Where the damage goes: into the pixels, or into a digit of the record, which still reads
    // as a record, of another run.
    enum TWhere { Pixels, RecordDigit };
    const struct {
        const char* Name;
        std::size_t MostHeldBytes;
        std::vector<int> Damaged;
        TWhere Where = Pixels;
    } Cases[] = {
        {"all held", MostHeldSegmentBytes, {}},
        {"none held", 0, {}},
        {"all held, two parts damaged", MostHeldSegmentBytes, {1, 3}},
        {"none held, the first part damaged", 0, {0, 2}},
        {"none held, a later part damaged", 0, {2}},
        {"a record damaged into another run's", MostHeldSegmentBytes, {1}, RecordDigit},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Folder = Dir / std::to_string(Index++);
        for (int Part = 0; Part < Parts; ++Part)
            ASSERT_EQ(RunProcess(PartCommand({"--pyramid"}, Part, Parts, Folder, Source)).ExitCode,
                      0);
        std::vector<std::string> Expected;
        for (const int Part : Case.Damaged) {
            const std::string Rows = Folder + "/" + PartRowsName(Part, Parts);
            std::string Bytes = test::ReadFile(Rows);
            const std::size_t Digit = Bytes.find("source-size ") + std::strlen("source-size ");
            Bytes[Case.Where == Pixels ? Bytes.size() - 1000 : Digit] ^= 0x01;
            test::WriteFile(Rows, Bytes);
            Expected.push_back("part " + std::to_string(Part) + " of 4: its rows for the gather (" +
                               PartRowsName(Part, Parts) +
                               ") are damaged: its checksum does not match its contents");
        }
        const auto Before = test::FolderListing(Folder);
        try {
            const TGathered Gathered = CheckParts(
                Folder, [](const TRunRecord& Recorded) { return Recorded; }, ZENTROVA_VERSION, 2);
            // One thread: each segment is stored as it is made, so the bound is met on time.
            BuildRemainingLevels(Folder, Gathered, 1, nullptr, Case.MostHeldBytes);
            EXPECT_TRUE(Expected.empty()) << "damaged rows were not refused";
            RemovePartFiles(Folder, Parts, 2);
            ExpectSameFiles(Reference, Folder);
        } catch (const EGatherRefused& Refusal) {
            EXPECT_EQ(Refusal.Reasons(), Expected);
            EXPECT_EQ(test::FolderListing(Folder), Before);
        }
    }
}

// Each usage error exits 2 with one line naming it; auto takes K from the scheduler.
TEST(Parts, PartOptions) {
    TTempDir Dir;
    const std::string Source = Dir / "in.bmp";
    test::WriteBmp(Source, {.Width = 600, .Height = 600}); // p = 2
    const std::string Folder = Dir / "out";
    const struct {
        const char* Name;
        TStrings Arguments;
        std::map<std::string, std::string> Environment;
        int ExitCode;
        std::string FirstLine; // of stdout when it succeeds, else of stderr
    } Cases[] = {
        {"no --output",
         {"--part", "0/2", Source},
         {},
         2,
         "zentrova-cli: --part needs --output: the folder all parts share"},
        {"no parts",
         {"--part", "0/0", "-o", Folder, Source},
         {},
         2,
         "zentrova-cli: --part: expected K/N, N from 1 and K from 0 to N-1 (or auto/N), got "
         "'0/0'"},
        {"K past N",
         {"--part", "2/2", "-o", Folder, Source},
         {},
         2,
         "zentrova-cli: --part: expected K/N, N from 1 and K from 0 to N-1 (or auto/N), got "
         "'2/2'"},
        {"auto without a scheduler",
         {"--part", "auto/4", "-o", Folder, Source},
         {},
         2,
         "zentrova-cli: --part auto/4: neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is "
         "set"},
        {"auto from Slurm",
         {"--part", "auto/4", "-o", Folder, Source},
         {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "1"}},
         0,
         "Part 3 of 4 done: grid rows 3 to 3 of 4"},
        {"auto from Kubernetes",
         {"--part", "auto/2", "-o", Folder, Source},
         {{"JOB_COMPLETION_INDEX", "1"}},
         0,
         "Part 1 of 2 done: grid rows 2 to 3 of 4"},
        {"SOURCE after --, as zentrova-slurm gives it",
         {"--part", "0/2", "-o", Folder, "--", Source},
         {},
         0,
         "Part 0 of 2 done: grid rows 0 to 1 of 4"},
        {"auto out of range",
         {"--part", "auto/2", "-o", Folder, Source},
         {{"SLURM_ARRAY_TASK_ID", "2"}},
         2,
         "zentrova-cli: --part auto/2: SLURM_ARRAY_TASK_ID is '2', not a part from 0 to 1"},
        {"--gather without --output",
         {"--gather"},
         {},
         2,
         "zentrova-cli: --gather needs --output: the folder the parts share"},
        {"--gather with --part",
         {"--gather", "--part", "0/2", "-o", Folder},
         {},
         2,
         "zentrova-cli: --gather takes neither --part nor --resume"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const auto& [Name, Value] : Case.Environment)
            ::setenv(Name.c_str(), Value.c_str(), 1);
        const TProcessResult Result = Cut(Case.Arguments);
        for (const auto& [Name, Value] : Case.Environment)
            ::unsetenv(Name.c_str());
        EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Result.Stderr;
        const std::string& Output = Case.ExitCode == 0 ? Result.Stdout : Result.Stderr;
        EXPECT_EQ(Output.substr(0, Output.find('\n')), Case.FirstLine);
    }
    fs::create_directory(Dir / "empty");
    const TProcessResult Nothing = Cut({"--gather", "-o", Dir / "empty"});
    EXPECT_EQ(Nothing.ExitCode, 1);
    EXPECT_EQ(Nothing.Stderr, "zentrova-cli: cannot gather in \"" + Dir / "empty" +
                                  "\": there are no parts here (no .zentrova-run-part-K-of-N; a "
                                  "gathered run's folder, or not one of parts)\n");
}

// A part says first which rows it cuts and its share of the work, then, when its stderr is not
// a terminal, writes plain progress lines: rows of its band, percentage, elapsed time; a whole
// run without a terminal stays quiet.
TEST(Parts, ProgressLinesInABatchLog) {
    TTempDir Dir;
    const std::string Source = Dir / "in.bmp";
    test::WriteBmp(Source, {.Width = 600, .Height = 600}); // p = 2
    const TProcessResult Part = RunProcess({Cli, "--part", "1/2", "-o", Dir / "parts", Source});
    EXPECT_EQ(Part.ExitCode, 0);
    // Rows 0 to 2 hold three image cells and a blank one, row 3 four blank ones.
    const double ImageRow = 3 * ImageCellCost + BlankCellCost, BlankRow = 4 * BlankCellCost;
    char Share[16];
    std::snprintf(Share, sizeof Share, "%.1f",
                  100 * (ImageRow + BlankRow) / (3 * ImageRow + BlankRow));
    EXPECT_TRUE(Part.Stderr.starts_with("zentrova-cli: part 1 of 2: grid rows 2 to 3 of 4, " +
                                        std::string(Share) +
                                        "% of the image's work\n"
                                        "zentrova-cli: 2 of 2 rows, 100%, elapsed 0:0"))
        << Part.Stderr;
    const TProcessResult Whole = RunProcess({Cli, "-o", Dir / "whole", Source});
    EXPECT_EQ(Whole.Stderr, "");
    const TProcessResult Asked =
        RunProcess({Cli, "--progress", "lines", "-o", Dir / "asked", Source});
    EXPECT_TRUE(Asked.Stderr.starts_with("zentrova-cli: 4 of 4 rows, 100%, elapsed 0:0"))
        << Asked.Stderr;
}

} // namespace
} // namespace zentrova
