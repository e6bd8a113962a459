#include "cut.h"

#include "color_profile.h"
#include "errors.h"
#include "leftover_segments.h"
#include "output_folder.h"
#include "part_rows.h"
#include "part_run.h"
#include "resumed_run.h"
#include "segment_file.h"
#include "viewer_page.h"
#include "whole_run.h"

#include <filesystem>
#include <system_error>

namespace zentrova {

namespace {

// A part's pass ends without the completion message: the gather shows it for the whole image.
class TNoMessageBox final : public IMessageBox {
  public:
    void ShowMessage(const std::string&) override {}
};

// Makes the output folder with its missing parents, or confirms that the claim made it. Unlike
// the pass's own ForceDirectories it reports why it could not, instead of leaving that to the
// first segment.
std::string MakeFolder(const std::string& Folder) {
    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    if (Error)
        throw EInOutError(FileErrorMessage("Cannot create folder", Folder, Error.value()));
    return Folder;
}

// What the run will do to the files another run left in Folder: segments it does not replace
// stay and mix with its own, and a page is replaced.
void WarnOfOtherRuns(const std::string& Folder, int TopLevel, const TRunRequest& Request,
                     const TOutputContainer& Output, IRunNotes& Notes) {
    const TLeftoverSegments Leftover = LeftoverSegments(Folder, TopLevel, Request.Pyramid);
    if (Leftover.Count == 1)
        Notes.Note("warning: " + Folder +
                   " already holds a segment that this run does not write, " + Leftover.First +
                   "; it stays as it is");
    else if (Leftover.Count > 1)
        Notes.Note("warning: " + Folder + " already holds " + std::to_string(Leftover.Count) +
                   " segments that this run does not write, " + Leftover.First + " to " +
                   Leftover.Last + "; they stay as they are");
    for (const std::string& Replaced : Output.Replaces(Folder))
        Notes.Note("warning: replacing " + Folder + "/" + Replaced);
}

} // namespace

TCutPlan PlanCut(const TRunRequest& Request) {
    TCutPlan Plan = Request.Resume      ? PlanResumedRun(Request)
                    : Request.Parts > 0 ? PlanPart(Request)
                                        : PlanWholeRun(Request);
    if (!Plan.Failure && !Request.OutputFolder.empty())
        if (std::string Why = Plan.Output->Refusal(Request.OutputFolder); !Why.empty())
            Plan.Failure = TRunFailed{std::move(Why), ""};
    // A tile format asked for segments would be dropped without a word.
    const bool Pyramid = Request.Pyramid || Request.Viewer || Request.Layout != TLayoutKind::Xyz;
    if (!Pyramid && !Request.TileFormat.IsDefault())
        Plan.Failure = TRunRefused{{std::string("the segments of a run without a pyramid are JPEG "
                                                "at quality 90, not ") +
                                    Request.TileFormat.Name() + " at " +
                                    std::to_string(Request.TileFormat.Quality)}};
    return Plan;
}

TRunRecord RecordOfRequest(const TRunRequest& Request) {
    TRunRecord Record = TRunRecord::Of(
        Request.Source,
        {RunSegmentSize, Request.EmptyColor, Request.BorderColor, Request.Pyramid, Request.Viewer,
         Request.Layout, Request.IiifId, Request.BigTiff, Request.TileFormat, Request.KeepColors},
        ZENTROVA_VERSION, Request.Parts > 0 ? TSourceLock::Shared : TSourceLock::Exclusive);
    return Request.Parts > 0 ? AsPart(std::move(Record), Request.Part, Request.Parts) : Record;
}

TCutPlan PlanWithRecord(const TRunRequest& Request) {
    TCutPlan Plan;
    Plan.Request = Request;
    try {
        Plan.Record = RecordOfRequest(Request);
    } catch (const Exception& Error) {
        Plan.Failure = TRunFailed{Error.what(), ""};
        return Plan;
    }
    Plan.Output = OutputContainerOf(Plan.Record);
    Plan.Band = GridBandOf(*Plan.Record);
    Plan.Resume.FirstRow = Plan.Band.FirstRow;
    return Plan;
}

TRunOutcome TCut::Run(const TRunServices& Services) {
    if (FPlan.Failure)
        return *FPlan.Failure;
    if (FPlan.NothingToCut())
        return Done(1 << FPlan.Record->SizePower());
    if (FPlan.Request.Resume) {
        if (auto Refusal = TakeOver(Services.Notes))
            return *Refusal;
        if (FPlan.PartFinished)
            return Done(1 << FPlan.Record->SizePower());
    }
    if (auto Ended = Pass(Services))
        return *Ended;
    if (FPlan.IsPart())
        if (auto Failure = FinishPart())
            return *Failure;
    return Done(Services.ProgressBar.Max());
}

// Clears what the stopped run's interrupted writes left, once nothing stands in the way, and
// notes where the run goes on.
std::optional<TRunOutcome> TCut::TakeOver(IRunNotes& Notes) {
    try {
        for (const std::string& Leftover : FPlan.Resume.LeftoverTemporaryFiles)
            std::filesystem::remove(Leftover);
    } catch (const std::exception& Error) {
        return TRunRefused{{Error.what()}};
    }
    std::string Line = "resuming at grid row " + std::to_string(FPlan.Resume.FirstRow) + " of " +
                       std::to_string(1 << FPlan.Record->SizePower());
    if (FPlan.Resume.DamagedSegments > 0)
        Line += "; " + std::to_string(FPlan.Resume.DamagedSegments) +
                " damaged segments are written again";
    Notes.Note(Line);
    return std::nullopt;
}

std::optional<TRunOutcome> TCut::Pass(const TRunServices& Services) {
    const TRunRequest& Request = FPlan.Request;
    TNoMessageBox NoMessageBox;
    TPassServices PassServices{Services.ProgressBar,
                               FPlan.IsPart() ? NoMessageBox : Services.MessageBox,
                               [this] { return CreateSink(); }, Services.CancelRequested};
    PassServices.FirstRow = FPlan.Resume.FirstRow;
    if (FPlan.IsPart()) {
        PassServices.EndRow = FPlan.Band.EndRow;
        PassServices.ShareSource = true;
    }
    PassServices.Colors = Request.KeepColors ? TColorHandling::AsStored : TColorHandling::ToSrgb;
    PassServices.MakeOutputFolder = [&](const std::string& Folder) {
        return MakeOutputFolder(Folder, Services.Notes);
    };
    const std::string Folder =
        Request.OutputFolder.empty() ? NextOutputFolder() : Request.OutputFolder;
    try {
        DivideBitmap(Request.Source, RunSegmentSize, Request.EmptyColor, Request.BorderColor,
                     Folder, PassServices);
    } catch (const EAbort&) {
        return TRunStopped{FRunFolder};
    } catch (const std::exception& Error) {
        // The pass's own failures and anything else the library throws end alike.
        return TRunFailed{Error.what(), FRunFolder};
    }
    return std::nullopt;
}

// Last: the rows for the gather say that the part has finished.
std::optional<TRunOutcome> TCut::FinishPart() {
    try {
        const bool Cuts =
            FPlan.Band.FirstRow > 0 || FPlan.Band.EndRow < 1 << FPlan.Record->SizePower();
        if (FPlan.Request.Pyramid && Cuts && !FBandSlices)
            throw std::logic_error("a part's pyramid ended without its slices");
        FPlan.Output->FinishPart(FRunFolder);
        WritePartRows(FRunFolder, *FPlan.Record, FPlan.Record->SegmentSize,
                      FBandSlices ? *FBandSlices : std::vector<TBandSlice>{});
        RemovePyramidCheckpoint(FRunFolder, *FPlan.Record);
    } catch (const std::exception& Error) {
        return TRunFailed{Error.what(), FRunFolder};
    }
    return std::nullopt;
}

std::optional<TRunFailed> TCut::Finish() {
    if (FPlan.IsPart() || FRunFolder.empty())
        return std::nullopt;
    try {
        RemoveRunFiles(FRunFolder, *FPlan.Record);
    } catch (const std::exception& Error) {
        return TRunFailed{Error.what(), ""};
    }
    return std::nullopt;
}

// The segment writer, and with a pyramid the sink that builds the lower levels from what
// streams past, saves its state for a resumed run and, for a part, hands on the lowest level's
// tiles for the gather.
std::unique_ptr<ISegmentSink> TCut::CreateSink() {
    std::unique_ptr<ISegmentSink> Inner =
        FPlan.Output->CreateSink(FPlan.Request.Threads, &FEncoded);
    if (!FPlan.Request.Pyramid)
        return Inner;
    TPyramidSinkOptions Options;
    Options.Start = FPlan.Resume.PyramidStart;
    if (FPlan.Record) {
        Options.CheckpointRows = PyramidCheckpointRows(FPlan.Record->SizePower());
        Options.OnCheckpoint = [this](int Row, const TPyramidState& State) {
            FPlan.Output->WriteCheckpoint(FRunFolder, Row, State);
        };
        if (const TTileLayout Layout = LayoutOf(*FPlan.Record, ""); Layout.Crops())
            Options.Extent = Layout.Image();
    }
    if (FPlan.IsPart()) {
        Options.BandFirstRow = FPlan.Band.FirstRow;
        Options.BandEndRow = FPlan.Band.EndRow;
        Options.OnBandSlices = [this](std::vector<TBandSlice> Slices) {
            FBandSlices = std::move(Slices);
        };
    }
    // The pyramid is put in place with its description once every tile is written, before the
    // completion message.
    return std::make_unique<TPyramidSink>(
        std::move(Inner),
        [this](const TPyramidSummary& Done) {
            FPyramid = Done;
            if (FPlan.Record && !FPlan.IsPart())
                FPlan.Output->Complete(Done.Folder);
        },
        std::move(Options));
}

// The chosen folder is made atomically when the pass reaches it, so two runs started together
// never share one, and noted once it is there (always, so that a log shows it too). A folder
// given by the caller is used as it is, with a warning about another run's files. Either way
// the run's record goes in first.
std::string TCut::MakeOutputFolder(const std::string& Folder, IRunNotes& Notes) {
    if (FPlan.Request.OutputFolder.empty()) {
        const std::string Claimed = MakeFolder(ClaimOutputFolder(Folder));
        Notes.Note("the segments go to " + Claimed);
        return RecordRun(Claimed);
    }
    // A resumed run's folder holds its own files, a part's the other parts' as well.
    if (FPlan.Record && !FPlan.Request.Resume && !FPlan.IsPart())
        WarnOfOtherRuns(Folder, FPlan.Record->SizePower(), FPlan.Request, *FPlan.Output, Notes);
    return RecordRun(MakeFolder(Folder));
}

std::string TCut::RecordRun(const std::string& Folder) {
    FFolder = Folder;
    if (!FPlan.Record)
        return Folder;
    if (!FPlan.Request.Resume) {
        // Only an earlier run of this part, which left its record, can have left temporary
        // files of its own; a fresh part does not list a folder that may hold every segment.
        std::error_code Ignored;
        if (FPlan.IsPart() &&
            std::filesystem::exists(Folder + "/" + FPlan.Record->FileName(), Ignored))
            RemovePartTemporaries(Folder, *FPlan.Record);
        RemovePyramidCheckpoint(Folder, *FPlan.Record);
        if (FPlan.IsPart())
            RemovePartRows(Folder, FPlan.Record->Part, FPlan.Record->Parts);
        FPlan.Record->Write(Folder);
    }
    FRunFolder = Folder;
    return Folder;
}

TRunDone TCut::Done(int Side) const {
    TRunDone Done;
    Done.Folder = FFolder.empty() ? FPlan.Request.OutputFolder : FFolder;
    while ((1 << Done.SizePower) < Side)
        ++Done.SizePower;
    Done.Band = FPlan.Band;
    Done.Pyramid = FPyramid;
    Done.ViewerPage = FPyramid && FPlan.Request.Viewer && !FPlan.IsPart();
    if (FPyramid && FPlan.Record && FPlan.Record->Layout != TLayoutKind::Xyz && !FPlan.IsPart())
        Done.Layout = LayoutOf(*FPlan.Record, FPyramid->Folder);
    Done.Segments = FPyramid ? FPyramid->Segments : std::uint64_t(Side) * Side;
    Done.EncodedTiles = FEncoded;
    return Done;
}

} // namespace zentrova
