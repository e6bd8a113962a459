// TCut: a run that cuts grid rows of a source into a folder: a whole run, a part of an image or
// the rest of a stopped run, as planned by PlanWholeRun, PlanPart or PlanResumedRun (PlanCut
// picks by the request). Planning only reads; Run acts.
//
// Run makes the folder, writes the run's record into it before anything else, passes the
// planned rows through the segment writer (with a pyramid, the pyramid sink, its checkpoints and,
// for a whole image, the viewer page), and returns what was written or why not. A refusal
// found while planning is returned having changed nothing. A stopped or failed pass leaves the
// segments written so far and the record, which the outcome names for a resumed run to finish.
// A part ends by writing its rows for the gather. The run's record stays until Finish, which the
// caller calls once it has reported the outcome: a folder without one holds a finished run.
// One thread; the pass's notes, progress and completion message reach the caller's services.
#pragma once

#include "output_container.h"
#include "part_rows.h"
#include "resume_plan.h"
#include "run_record.h"
#include "run_request.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

struct TCutPlan {
    TRunRequest Request;
    // What the run records; none for a whole run whose source does not read, which the pass
    // then reports in its own words.
    std::optional<TRunRecord> Record;
    // How the run's tiles are kept in its folder, which the run asks whatever differs with it.
    std::shared_ptr<TOutputContainer> Output = OutputContainerOf(std::nullopt);
    TGridBand Band;
    // Where the pass starts (FirstRow), with what a stopped run left to clear first.
    TResumePlan Resume;
    // A resumed part whose rows for the gather are there already: nothing is left to do.
    bool PartFinished = false;
    // Why the run cannot start (TRunRefused or TRunFailed).
    std::optional<TRunOutcome> Failure;

    bool IsPart() const { return Request.Parts > 0; }
    // A part past the grid's last row cuts nothing.
    bool NothingToCut() const { return IsPart() && Record && Band.Empty(); }
};

TCutPlan PlanCut(const TRunRequest& Request);

// The record of a run of Request. Opens the source briefly (shared with the other parts of an
// image, else for exclusive use), so it fails as opening it for a pass would.
TRunRecord RecordOfRequest(const TRunRequest& Request);
// The plan of a run that cannot go on without its record: the record and the band, the pass to
// start at the band's first row; a source that does not read fails it (TRunFailed).
TCutPlan PlanWithRecord(const TRunRequest& Request);

class TCut {
  public:
    explicit TCut(TCutPlan Plan) : FPlan(std::move(Plan)) {}
    TCut(const TCut&) = delete;
    TCut& operator=(const TCut&) = delete;

    const TCutPlan& Plan() const { return FPlan; }
    TRunOutcome Run(const TRunServices& Services);
    // Removes the record and checkpoint of a run that is done; a part's files stay for the
    // gather. Returns the failure, naming the file, when one cannot be removed.
    std::optional<TRunFailed> Finish();

  private:
    std::optional<TRunOutcome> TakeOver(IRunNotes& Notes);
    std::optional<TRunOutcome> Pass(const TRunServices& Services);
    std::optional<TRunOutcome> FinishPart();
    std::unique_ptr<ISegmentSink> CreateSink();
    std::string MakeOutputFolder(const std::string& Folder, IRunNotes& Notes);
    std::string RecordRun(const std::string& Folder);
    TRunDone Done(int Side) const;

    TCutPlan FPlan;
    std::string FFolder;    // where the segments go, once the pass has made it
    std::string FRunFolder; // where the record went
    std::atomic<std::uint64_t> FEncoded{0};
    std::optional<TPyramidSummary> FPyramid;
    std::optional<std::vector<TBandSlice>> FBandSlices; // a part's, once its pyramid is done
};

} // namespace zentrova
