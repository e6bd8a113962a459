/*
 * Gathers the parts of a divided image: Run checks them, has the container build the remaining
 * tiles and reports the result, and Finish then removes the part files. Run leaves the checked
 * result in FGathered, from which Finish takes the layout and part count, so Finish belongs after
 * a Run that returned TRunDone.
 */
#include "gather_run.h"

#include "division_pass.h"
#include "output_container.h"
#include "pyramid_sink.h"

namespace zentrova {

// The record the parts must hold: the first part's, with the options the request gives in
// place of the recorded ones.
TRunRecord TGatherRun::Wanted(const TRunRecord& Recorded) const {
    TRunRecord Record = Recorded;
    if (!FRequest.Source.empty()) {
        // Only the version and the fields describing the source are taken from Given; the options
        // passed here, such as the false pyramid flag, never reach Record.
        const TRunRecord Given = TRunRecord::Of(
            FRequest.Source,
            {Recorded.SegmentSize, 0, 0, false, false, TLayoutKind::Xyz, "", false, {}},
            ZENTROVA_VERSION, TSourceLock::Shared);
        Record.Version = Given.Version;
        Record.Source = Given.Source;
        Record.SourceSize = Given.SourceSize;
        Record.SourceModified = Given.SourceModified;
        Record.Width = Given.Width;
        Record.StoredHeight = Given.StoredHeight;
        Record.PixelOffset = Given.PixelOffset;
    }
    if (FRequest.EmptyColor)
        Record.EmptyColor = ColorText(*FRequest.EmptyColor);
    if (FRequest.BorderColor)
        Record.BorderColor = ColorText(*FRequest.BorderColor);
    // The flags can only switch an option on: left unset, they keep what the parts recorded. A
    // viewer or a layout brings the pyramid with it.
    if (FRequest.Pyramid || FRequest.Viewer)
        Record.Pyramid = true;
    if (FRequest.Viewer)
        Record.Viewer = true;
    if (FRequest.Layout) {
        Record.Layout = *FRequest.Layout;
        Record.Pyramid = true;
    }
    if (FRequest.IiifId)
        Record.IiifId = *FRequest.IiifId;
    if (FRequest.BigTiff)
        Record.BigTiff = true;
    if (FRequest.TileFormat)
        Record.TileFormat = TTileFormat::Of(*FRequest.TileFormat);
    // Comes after TileFormat, whose assignment replaces the whole format and would overwrite a
    // quality set earlier.
    if (FRequest.Quality)
        Record.TileFormat.Quality = *FRequest.Quality;
    if (FRequest.KeepColors)
        Record.KeepColors = true;
    return Record;
}

TRunOutcome TGatherRun::Run(IMessageBox& MessageBox) {
    const std::string& Folder = FRequest.Folder;
    try {
        FGathered = CheckParts(
            Folder, [this](const TRunRecord& Recorded) { return Wanted(Recorded); },
            ZENTROVA_VERSION, FRequest.Threads);
    } catch (const EGatherRefused& Refusal) {
        return TRunRefused{Refusal.Reasons()};
    } catch (const std::exception& Error) {
        // Still a refusal, since the check changes nothing in the folder; once Gather has begun,
        // errors other than EGatherRefused are reported as failures.
        return TRunRefused{{Error.what()}};
    }
    const std::shared_ptr<TOutputContainer> Output = OutputContainerOf(FGathered.Record);
    if (std::string Why = Output->Refusal(Folder); !Why.empty())
        return TRunRefused{{std::move(Why)}};
    try {
        Output->Gather(Folder, FGathered, FRequest.Threads, nullptr);
    } catch (const EGatherRefused& Refusal) {
        // EGatherRefused is itself a std::exception, so its handler must stand first to keep the
        // full list of reasons.
        return TRunRefused{Refusal.Reasons()};
    } catch (const std::exception& Error) {
        return TRunFailed{Error.what(), ""};
    }
    const TRunRecord& Record = FGathered.Record;
    TRunDone Done;
    Done.Folder = Folder;
    Done.SizePower = Record.SizePower();
    Done.Band = {0, 1 << Done.SizePower, 1};
    // Tiles of the full-size level alone: a SizePower of 3 gives 1 << 6 = 64, a grid of 8 by 8.
    // The 64-bit one matters from 16 on, where the shift reaches 32. A pyramid replaces this count
    // below.
    Done.Segments = std::uint64_t(1) << (2 * Done.SizePower);
    if (Record.Pyramid) {
        Done.Pyramid = TPyramidSummary{Folder, Done.SizePower, PyramidSegments(Done.SizePower)};
        Done.Segments = Done.Pyramid->Segments;
        Done.ViewerPage = Record.Viewer;
        if (Record.Layout != TLayoutKind::Xyz)
            Done.Layout = LayoutOf(Record, Folder);
    }
    MessageBox.ShowMessage(CompletionMessage(Done.SizePower, FGathered.MissingBytes));
    return Done;
}

std::optional<TRunFailed> TGatherRun::Finish() {
    try {
        // The container's own part files go first; if that throws, the parts' rows are untouched
        // and the gather can be run again.
        OutputContainerOf(FGathered.Record)->RemovePartFiles(FRequest.Folder, FGathered.Parts);
        RemovePartFiles(FRequest.Folder, FGathered.Parts, FRequest.Threads);
    } catch (const std::exception& Error) {
        return TRunFailed{Error.what(), ""};
    }
    return std::nullopt;
}

} // namespace zentrova
