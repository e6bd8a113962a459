// The kinds of run as library calls, without a process: what each plans (and that planning
// changes nothing), what it refuses, what its outcome says, and which files it leaves to the
// caller's last step. The command line's own behaviour (exit codes, signals, stdout) is in the
// process-level suites.
#include "cut.h"
#include "gather_run.h"
#include "part_rows.h"
#include "resume_plan.h"
#include "support/bmp_fixture.h"
#include "support/folder_compare.h"
#include "support/pass_fakes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using test::TTempDir;
using TStrings = std::vector<std::string>;

class TRecordingNotes : public IRunNotes {
  public:
    void Note(const std::string& Line) override { Lines.push_back(Line); }
    TStrings Lines;
};

// Asks the pass to stop once grid row StopAfter is done; records nothing else.
class TStoppingProgressBar : public IProgressBar {
  public:
    explicit TStoppingProgressBar(int StopAfter) : FStopAfter(StopAfter) {}
    int Max() const override { return FMax; }
    void SetMax(int Value) override { FMax = Value; }
    void SetPosition(int Value) override {
        if (Value >= FStopAfter)
            Stop = true;
    }
    std::atomic<bool> Stop{false};

  private:
    int FStopAfter;
    int FMax = 0;
};

// A run's services, recorded.
struct TRecorded {
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    TRecordingNotes Notes;
    TRunServices Services() { return {Progress, Messages, Notes}; }
};

TRunRequest RequestFor(const std::string& Source, const std::string& Folder) {
    TRunRequest Request;
    Request.Source = Source;
    Request.OutputFolder = Folder;
    Request.Threads = 2;
    return Request;
}

// Cuts Request's grid rows up to StopAfter and stops: the folder of a stopped run. One thread
// writes every segment before the next row starts; more would drop those still in flight.
TRunOutcome StopAfterRow(TRunRequest Request, int StopAfter) {
    Request.Threads = 1;
    TStoppingProgressBar Progress(StopAfter);
    test::TRecordingMessageBox Messages;
    TRecordingNotes Notes;
    TCut Cut(PlanCut(Request));
    return Cut.Run({Progress, Messages, Notes, &Progress.Stop});
}

// Runs Request to its end, Finish included; the outcome of Run.
TRunOutcome RunToTheEnd(const TRunRequest& Request, TRecorded& Recorded) {
    TCut Cut(PlanCut(Request));
    TRunOutcome Outcome = Cut.Run(Recorded.Services());
    if (std::holds_alternative<TRunDone>(Outcome)) {
        EXPECT_FALSE(Cut.Finish().has_value());
    }
    return Outcome;
}

std::string SourceOf(const TTempDir& Dir, int Width, int Height, const std::string& Name = "in") {
    const std::string Path = Dir / (Name + ".bmp");
    test::WriteBmp(Path, {.Width = Width, .Height = Height});
    return Path;
}

// A whole run reports what it wrote and keeps its record until Finish, the caller's last step
// once the outcome is out.
TEST(WholeRun, ReportsWhatItWroteAndKeepsItsRecordUntilFinish) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 600, 300); // p = 2: 16 segments, 21 with levels
    const struct {
        const char* Name;
        bool Pyramid;
        bool Viewer;
        std::uint64_t Segments;
    } Cases[] = {
        {"segments only", false, false, 16},
        {"a pyramid", true, false, 21},
        {"a pyramid and its page", true, true, 21},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Folder = Dir / Case.Name;
        TRunRequest Request = RequestFor(Source, Folder);
        Request.Pyramid = Case.Pyramid;
        Request.Viewer = Case.Viewer;
        TRecorded Recorded;
        TCut Cut(PlanCut(Request));
        const TRunOutcome Outcome = Cut.Run(Recorded.Services());
        ASSERT_TRUE(std::holds_alternative<TRunDone>(Outcome));
        const TRunDone& Done = std::get<TRunDone>(Outcome);
        EXPECT_EQ(Done.Folder, Folder);
        EXPECT_EQ(Done.SizePower, 2);
        EXPECT_EQ(Done.Segments, Case.Segments);
        EXPECT_GT(Done.EncodedTiles, 0u);
        EXPECT_LT(Done.EncodedTiles, Case.Segments); // the blank cells share one encoding
        EXPECT_EQ(Done.Pyramid.has_value(), Case.Pyramid);
        EXPECT_EQ(Done.ViewerPage, Case.Viewer);
        EXPECT_EQ(fs::exists(Folder + "/index.html"), Case.Viewer);
        EXPECT_EQ(Recorded.Messages.Messages.size(), 1u);
        EXPECT_EQ(Recorded.Notes.Lines, TStrings{});
        EXPECT_TRUE(fs::exists(Folder + "/.zentrova-run"));
        EXPECT_FALSE(Cut.Finish().has_value());
        EXPECT_FALSE(fs::exists(Folder + "/.zentrova-run"));
        EXPECT_FALSE(fs::exists(Folder + "/" + PyramidCheckpointName));
    }
}

// Into a folder that holds another run's files, a whole run notes what will stay and what it
// replaces, and leaves those segments alone.
TEST(WholeRun, WarnsOfAnotherRunsFilesInItsFolder) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 600, 300);
    const struct {
        const char* Name;
        TStrings Files;
        bool Viewer;
        TStrings Notes; // after "warning: <folder> "
    } Cases[] = {
        {"none", {"Segment_2_0_0.jpg"}, false, {}},
        {"one",
         {"Segment_7_0_0.jpg"},
         false,
         {"already holds a segment that this run does not write, Segment_7_0_0.jpg; it stays as "
          "it is"}},
        {"several and a page",
         {"Segment_9_1_0.jpg", "Segment_5_0_0.jpg", "Segment_x.jpg", "index.html"},
         true,
         {"already holds 3 segments that this run does not write, Segment_5_0_0.jpg to "
          "Segment_x.jpg; they stay as they are",
          "replacing <folder>/index.html"}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Folder = Dir / Case.Name;
        fs::create_directories(Folder);
        for (const std::string& File : Case.Files)
            test::WriteFile(Folder + "/" + File, "another run's");
        TRunRequest Request = RequestFor(Source, Folder);
        Request.Pyramid = Request.Viewer = Case.Viewer;
        TRecorded Recorded;
        ASSERT_TRUE(std::holds_alternative<TRunDone>(RunToTheEnd(Request, Recorded)));
        TStrings Expected;
        for (std::string Note : Case.Notes) {
            if (const auto At = Note.find("<folder>"); At != std::string::npos)
                Note.replace(At, 8, Folder);
            Expected.push_back(Note.starts_with("replacing") ? "warning: " + Note
                                                             : "warning: " + Folder + " " + Note);
        }
        EXPECT_EQ(Recorded.Notes.Lines, Expected);
        for (const std::string& File : Case.Files) {
            if (File.find("Segment_2") == std::string::npos && File != "index.html") {
                EXPECT_EQ(test::ReadFile(Folder + "/" + File), "another run's") << File;
            }
        }
    }
}

// A pass that ends early says whether there is a run to finish: the folder that holds its record,
// or none when the run never got as far as writing one.
TEST(WholeRun, AnEarlyEndNamesTheFolderToFinishFrom) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 600, 300);
    const std::string Folder = Dir / "stopped";
    const TRunOutcome Stopped = StopAfterRow(RequestFor(Source, Folder), 0);
    ASSERT_TRUE(std::holds_alternative<TRunStopped>(Stopped));
    EXPECT_EQ(std::get<TRunStopped>(Stopped).RunFolder, Folder);
    EXPECT_TRUE(fs::exists(Folder + "/.zentrova-run"));

    const std::string Blocked = Dir / "blocked";
    fs::create_directories(Blocked + "/Segment_2_1_1.jpg");
    TRecorded Recorded;
    const TRunOutcome Failed = RunToTheEnd(RequestFor(Source, Blocked), Recorded);
    ASSERT_TRUE(std::holds_alternative<TRunFailed>(Failed));
    EXPECT_EQ(std::get<TRunFailed>(Failed).Message,
              "Cannot create file \"" + Blocked + "/Segment_2_1_1.jpg\". Is a directory");
    EXPECT_EQ(std::get<TRunFailed>(Failed).RunFolder, Blocked);

    const std::string Unread = Dir / "unread";
    const TRunOutcome NoSource = RunToTheEnd(RequestFor(Dir / "missing.bmp", Unread), Recorded);
    ASSERT_TRUE(std::holds_alternative<TRunFailed>(NoSource));
    EXPECT_EQ(std::get<TRunFailed>(NoSource).RunFolder, "");
    EXPECT_FALSE(fs::exists(Unread));
}

// A stopped run is planned from the row after its last whole one; planning changes nothing,
// running the plan clears the interrupted writes' temporary files, notes where it resumes, and
// ends with the files of one uninterrupted run.
TEST(ResumedRun, GoesOnFromTheStoppedRunsLastWholeRow) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 1500, 1100); // p = 3
    const struct {
        const char* Name;
        bool Pyramid;
        int Part;
        int Parts;
        int StopAfter;
        int FirstRow; // with a pyramid, the last checkpoint's row
    } Cases[] = {
        {"segments", false, 0, 0, 2, 3},
        {"a pyramid", true, 0, 0, 5, 5},
        {"part 1 of 2", false, 1, 2, 5, 6},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRunRequest Request = RequestFor(Source, Dir / Case.Name);
        Request.Pyramid = Case.Pyramid;
        Request.Part = Case.Part;
        Request.Parts = Case.Parts;
        ASSERT_TRUE(std::holds_alternative<TRunStopped>(StopAfterRow(Request, Case.StopAfter)));
        const std::string Temporary = Request.OutputFolder + "/.Segment_3_0_7.jpg.AbC123";
        test::WriteFile(Temporary, "half");
        const auto Before = test::FolderListing(Request.OutputFolder);

        Request.Resume = true;
        TCut Resumed(PlanCut(Request));
        EXPECT_FALSE(Resumed.Plan().Failure.has_value());
        EXPECT_EQ(Resumed.Plan().Resume.FirstRow, Case.FirstRow);
        EXPECT_EQ(test::FolderListing(Request.OutputFolder), Before);
        TRecorded Recorded;
        ASSERT_TRUE(std::holds_alternative<TRunDone>(Resumed.Run(Recorded.Services())));
        EXPECT_EQ(Recorded.Notes.Lines,
                  TStrings{"resuming at grid row " + std::to_string(Case.FirstRow) + " of 8"});
        EXPECT_FALSE(fs::exists(Temporary));
        EXPECT_FALSE(Resumed.Finish().has_value());

        TRunRequest Whole = Request;
        Whole.Resume = false;
        Whole.OutputFolder = Dir / (std::string(Case.Name) + " in one run");
        TRecorded OneRun;
        ASSERT_TRUE(std::holds_alternative<TRunDone>(RunToTheEnd(Whole, OneRun)));
        test::ExpectSameFiles(Whole.OutputFolder, Request.OutputFolder);
    }
}

// What a resumed run will not go on from is refused while planning, in one line that names it,
// and running the refused plan returns that refusal having changed nothing.
TEST(ResumedRun, RefusesWhatItCannotGoOnFromAndChangesNothing) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 600, 300);
    const std::string Other = SourceOf(Dir, 600, 300, "other");
    const struct {
        const char* Name;
        std::function<void(const std::string& Folder, TRunRequest& Request)> Change;
        std::string Reason;
    } Cases[] = {
        {"a finished run", [](auto& Folder, auto&) { fs::remove(Folder + "/.zentrova-run"); },
         "there is no unfinished run here (no .zentrova-run; a finished run's folder, or not one "
         "this program made)"},
        {"another border colour", [](auto&, auto& Request) { Request.BorderColor = RGB(1, 2, 3); },
         "--border-color differs: the run used #C0C0C0, this command gives #010203"},
        {"another source", [&](auto&, auto& Request) { Request.Source = Other; },
         "the run was made from \"" + Source + "\", not \"" + Other + "\""},
        {"a part of a whole run", [](auto&, auto& Request) { Request.Parts = 2; },
         "there is no unfinished run here (no .zentrova-run-part-0-of-2; a finished run's folder, "
         "or not one this program made)"},
        {"a file no run writes",
         [](auto& Folder, auto&) { test::WriteFile(Folder + "/notes.txt", "mine"); },
         "the folder holds \"notes.txt\", which no run writes"},
    };
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRunRequest Request = RequestFor(Source, Dir / std::to_string(Index++));
        ASSERT_TRUE(std::holds_alternative<TRunStopped>(StopAfterRow(Request, 0)));
        test::WriteFile(Request.OutputFolder + "/.Segment_2_0_1.jpg.AbC123", "half");
        Request.Resume = true;
        Case.Change(Request.OutputFolder, Request);
        const auto Before = test::FolderListing(Request.OutputFolder);
        TCut Refused(PlanCut(Request));
        ASSERT_TRUE(Refused.Plan().Failure.has_value());
        TRecorded Recorded;
        const TRunOutcome Outcome = Refused.Run(Recorded.Services());
        ASSERT_TRUE(std::holds_alternative<TRunRefused>(Outcome));
        EXPECT_EQ(std::get<TRunRefused>(Outcome).Reasons, TStrings{Case.Reason});
        EXPECT_EQ(Recorded.Notes.Lines, TStrings{});
        EXPECT_EQ(Recorded.Progress.Events, TStrings{});
        EXPECT_EQ(test::FolderListing(Request.OutputFolder), Before);
    }
}

// Part K of N cuts a band of grid rows that meets the others' neither in a row nor in a tile of
// the levels it writes: together the parts cover the grid once, in order; parts past the grid's
// last row have nothing to cut.
TEST(PartRun, TheBandsOfAllPartsCoverTheGridOnceInOrder) {
    TTempDir Dir;
    const struct {
        int Width;
        int Height;
        int P;
    } Sources[] = {{100, 80, 0}, {600, 300, 2}, {1500, 300, 3}, {200, 1900, 3}};
    for (const auto& Size : Sources)
        for (const int Parts : {1, 2, 4, 8, 16}) {
            SCOPED_TRACE(std::to_string(Size.Width) + "x" + std::to_string(Size.Height) + " in " +
                         std::to_string(Parts));
            const int Side = 1 << Size.P;
            const std::string Source = SourceOf(Dir, Size.Width, Size.Height);
            int Next = 0;
            for (int Part = 0; Part < Parts; ++Part) {
                TRunRequest Request = RequestFor(Source, Dir / "parts");
                Request.Pyramid = true;
                Request.Part = Part;
                Request.Parts = Parts;
                const TCutPlan Plan = PlanCut(Request);
                ASSERT_FALSE(Plan.Failure.has_value());
                const TGridBand& Band = Plan.Band;
                EXPECT_EQ(Band.FirstRow, Next);
                EXPECT_EQ(Plan.NothingToCut(), Band.Empty());
                EXPECT_EQ(Plan.Resume.FirstRow, Band.FirstRow);
                // The record names the band, for the gather to hold the part to it.
                EXPECT_EQ(Plan.Record->BandFirstRow, Band.FirstRow);
                EXPECT_EQ(Plan.Record->BandEndRow, Band.EndRow);
                Next = Band.EndRow;
            }
            EXPECT_EQ(Next, Side);
            EXPECT_FALSE(fs::exists(Dir / "parts")); // planning makes nothing
        }
}

// A part shows no completion message and writes no page: the gather does both for the image. It
// leaves its record and its rows for the gather, which Finish keeps; run again with --resume
// once those are there, it is done at once and changes nothing.
TEST(PartRun, LeavesItsRowsForTheGatherAndNothingElseToShow) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 1500, 1100);
    TRunRequest Request = RequestFor(Source, Dir / "parts");
    Request.Pyramid = Request.Viewer = true;
    Request.Part = 1;
    Request.Parts = 4;
    TRecorded Recorded;
    TCut Cut(PlanCut(Request));
    const TRunOutcome Outcome = Cut.Run(Recorded.Services());
    ASSERT_TRUE(std::holds_alternative<TRunDone>(Outcome));
    const TRunDone& Done = std::get<TRunDone>(Outcome);
    EXPECT_EQ(Done.Band.FirstRow, 2);
    EXPECT_EQ(Done.Band.EndRow, 4);
    EXPECT_EQ(Done.SizePower, 3);
    EXPECT_FALSE(Done.ViewerPage);
    EXPECT_EQ(Recorded.Messages.Messages, TStrings{});
    EXPECT_FALSE(Cut.Finish().has_value());
    const auto Files = test::ListFolder(Request.OutputFolder);
    EXPECT_EQ(std::count(Files.begin(), Files.end(), "index.html"), 0);
    EXPECT_EQ(std::count(Files.begin(), Files.end(), PartRecordName(1, 4)), 1);
    EXPECT_TRUE(HasPartRowsOf(Request.OutputFolder, *Cut.Plan().Record));

    const auto Before = test::FolderListing(Request.OutputFolder);
    Request.Resume = true;
    TCut Again(PlanCut(Request));
    EXPECT_TRUE(Again.Plan().PartFinished);
    TRecorded AgainRecorded;
    ASSERT_TRUE(std::holds_alternative<TRunDone>(Again.Run(AgainRecorded.Services())));
    EXPECT_EQ(AgainRecorded.Progress.Events, TStrings{});
    EXPECT_EQ(test::FolderListing(Request.OutputFolder), Before);
}

// Cuts every part of Request's image into its folder.
void CutParts(TRunRequest Request, int Parts) {
    Request.Parts = Parts;
    for (Request.Part = 0; Request.Part < Parts; ++Request.Part) {
        TRecorded Recorded;
        ASSERT_TRUE(std::holds_alternative<TRunDone>(RunToTheEnd(Request, Recorded)));
    }
}

// Rewrites Part of Parts' rows for the gather in Folder with Change made to its record and its
// slices: whole files, as a part that cut otherwise would have left them.
void RewritePartRows(const std::string& Folder, int Part, int Parts,
                     const std::function<void(TRunRecord&, std::vector<TBandSlice>&)>& Change) {
    const auto File = TPartRowsFile::Open(Folder, Part, Parts);
    TRunRecord Record = File->Record();
    std::vector<TBandSlice> Slices;
    TChecksum Sum = File->HeadSum();
    for (std::size_t Index = 0; Index < File->Slices().size(); ++Index) {
        const TSliceHead& Head = File->Slices()[Index];
        Slices.push_back({Head.Level, Head.Row, Head.FirstRow, Head.EndRow,
                          std::vector<std::uint8_t>(Head.Bytes)});
        File->ReadSlice(Index, Slices.back().Pixels.data(), Sum);
    }
    Change(Record, Slices);
    WritePartRows(Folder, Record, 256, Slices);
}

// The gather refuses, one line per cause and changing nothing, parts that are missing or were
// cut with other options than the ones given again, or under another rule of sharing out the
// grid, or whose rows do not make whole tile rows with the others'; it gathers whole parts into
// one run's outcome, and leaves the parts' files until Finish.
TEST(GatherRun, RefusesPartsItCannotTrustAndGathersWholeOnes) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 1500, 1100);
    TRunRequest Cut = RequestFor(Source, Dir / "parts");
    Cut.Pyramid = true;
    CutParts(Cut, 4);
    const struct {
        const char* Name;
        std::function<void(TGatherRequest& Request)> Change;
        TStrings Reasons;
    } Cases[] = {
        {"another empty colour",
         [](auto& Request) { Request.EmptyColor = RGB(0, 0, 0); },
         {"part 0 of 4 does not match: --empty-color differs: the run used #C0C0C0, this command "
          "gives #000000",
          "part 1 of 4 does not match: --empty-color differs: the run used #C0C0C0, this command "
          "gives #000000",
          "part 2 of 4 does not match: --empty-color differs: the run used #C0C0C0, this command "
          "gives #000000",
          "part 3 of 4 does not match: --empty-color differs: the run used #C0C0C0, this command "
          "gives #000000"}},
        {"a viewer the parts did not ask for",
         [](auto& Request) { Request.Viewer = true; },
         {"part 0 of 4 does not match: --viewer differs: the run had it not given, this command "
          "has it given",
          "part 1 of 4 does not match: --viewer differs: the run had it not given, this command "
          "has it given",
          "part 2 of 4 does not match: --viewer differs: the run had it not given, this command "
          "has it given",
          "part 3 of 4 does not match: --viewer differs: the run had it not given, this command "
          "has it given"}},
        {"a part missing",
         [&](auto&) { fs::remove(Cut.OutputFolder + "/" + PartRowsName(2, 4)); },
         {"part 2 of 4 has not finished"}},
        {"no parts",
         [&](auto& Request) { Request.Folder = Dir.Path(); },
         {"there are no parts here (no .zentrova-run-part-K-of-N; a gathered run's folder, or not "
          "one of parts)"}},
        // As an earlier version's part would read: its record names no band.
        {"a part cut under another rule",
         [&](auto&) {
             CutParts(Cut, 4);
             RewritePartRows(Cut.OutputFolder, 1, 4, [](auto& Record, auto&) {
                 Record.BandFirstRow = Record.BandEndRow = -1;
             });
         },
         {"part 1 of 4 does not match: the band differs: the run cut a band of an earlier rule, "
          "this command cuts grid rows $band (the parts were shared out by another rule)"}},
        // Whole and of its band by its record, but a slice short: the next part's slice of the
        // tile row they share does not go on from where part 2's left it.
        {"a part's rows that do not fit the others'",
         [&](auto&) {
             CutParts(Cut, 4);
             RewritePartRows(Cut.OutputFolder, 2, 4,
                             [](auto&, auto& Slices) { Slices.erase(Slices.begin()); });
         },
         {"part 3 of 4: its rows for the gather (.zentrova-gather-part-3-of-4) do not go on "
          "from those of the parts before it"}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TGatherRequest Request;
        Request.Folder = Cut.OutputFolder;
        Request.Threads = 2;
        Case.Change(Request);
        const auto Before = test::FolderListing(Request.Folder);
        test::TRecordingMessageBox Messages;
        TGatherRun Gather(Request);
        const TRunOutcome Outcome = Gather.Run(Messages);
        ASSERT_TRUE(std::holds_alternative<TRunRefused>(Outcome));
        TStrings Reasons = Case.Reasons;
        const TRunRecord Part1 = *TRunRecord::Read(Cut.OutputFolder, PartRecordName(1, 4));
        for (std::string& Reason : Reasons)
            if (const auto At = Reason.find("$band"); At != std::string::npos)
                Reason.replace(At, 5,
                               std::to_string(Part1.BandFirstRow) + " to " +
                                   std::to_string(Part1.BandEndRow - 1));
        EXPECT_EQ(std::get<TRunRefused>(Outcome).Reasons, Reasons);
        EXPECT_EQ(Messages.Messages, TStrings{});
        EXPECT_EQ(test::FolderListing(Request.Folder), Before);
    }

    CutParts(Cut, 4);
    TGatherRequest Request;
    Request.Folder = Cut.OutputFolder;
    test::TRecordingMessageBox Messages;
    TGatherRun Gather(Request);
    const TRunOutcome Outcome = Gather.Run(Messages);
    ASSERT_TRUE(std::holds_alternative<TRunDone>(Outcome));
    const TRunDone& Done = std::get<TRunDone>(Outcome);
    EXPECT_EQ(Done.SizePower, 3);
    ASSERT_TRUE(Done.Pyramid.has_value());
    EXPECT_EQ(Done.Pyramid->Segments, 64u + 16 + 4 + 1);
    EXPECT_FALSE(Done.ViewerPage);
    EXPECT_EQ(Messages.Messages.size(), 1u);
    EXPECT_TRUE(fs::exists(Cut.OutputFolder + "/" + PartRowsName(3, 4)));
    EXPECT_FALSE(Gather.Finish().has_value());

    TRunRequest Whole = Cut;
    Whole.OutputFolder = Dir / "one run";
    TRecorded Recorded;
    ASSERT_TRUE(std::holds_alternative<TRunDone>(RunToTheEnd(Whole, Recorded)));
    test::ExpectSameFiles(Whole.OutputFolder, Cut.OutputFolder);
    EXPECT_EQ(Messages.Messages, Recorded.Messages.Messages);
}

// A tile format the run cannot write is refused before anything is written, never dropped: the
// segments of a run without a pyramid are JPEG q90.
TEST(WholeRun, RefusesATileFormatItCannotWriteAndWritesNothing) {
    TTempDir Dir;
    const std::string Source = SourceOf(Dir, 600, 300);
    const TTileFormat Webp = TTileFormat::Of(TTileFormatKind::Webp);
    const struct {
        const char* Name;
        bool Pyramid;
        TLayoutKind Layout;
        TTileFormat Format;
        const char* Reason;
    } Cases[] = {
        {"segments in webp", false, TLayoutKind::Xyz, Webp,
         "the segments of a run without a pyramid are JPEG at quality 90, not webp at 95"},
        {"segments in jpeg at 75",
         false,
         TLayoutKind::Xyz,
         {TTileFormatKind::Jpeg, 75},
         "the segments of a run without a pyramid are JPEG at quality 90, not jpeg at 75"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRunRequest Request = RequestFor(Source, Dir / Case.Name);
        Request.Pyramid = Case.Pyramid;
        Request.Layout = Case.Layout;
        Request.TileFormat = Case.Format;
        TRecorded Recorded;
        const TRunOutcome Outcome = RunToTheEnd(Request, Recorded);
        ASSERT_TRUE(std::holds_alternative<TRunRefused>(Outcome));
        EXPECT_EQ(std::get<TRunRefused>(Outcome).Reasons, TStrings{Case.Reason});
        EXPECT_FALSE(fs::exists(Request.OutputFolder));
    }
}

} // namespace
} // namespace zentrova
