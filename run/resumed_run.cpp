/*
 * Turns a request into the plan for the rest of its run: it builds the plan of a fresh run, checks
 * that run's record against the one in the folder, and only then asks the output where to
 * continue.
 */
#include "resumed_run.h"

#include "cut.h"

namespace zentrova {

namespace {

// Checks that Folder holds the unfinished run that Wanted would make and plans the rest.
TResumePlan PlanToFinish(const std::string& Folder, const TRunRecord& Wanted,
                         TOutputContainer& Output) {
    const std::optional<TRunRecord> Recorded = TRunRecord::Read(Folder, Wanted.FileName());
    if (!Recorded)
        throw EResumeRefused("there is no unfinished run here (no " + Wanted.FileName() +
                             "; a finished run's folder, or not one this program made)");
    const std::string Difference = Recorded->DifferenceFrom(Wanted);
    if (!Difference.empty())
        throw EResumeRefused(Difference);
    return Output.PlanResume(Folder);
}

} // namespace

TCutPlan PlanResumedRun(const TRunRequest& Request) {
    TCutPlan Plan = PlanWithRecord(Request);
    // Without this return the code below would use a record and an output of a plan that already
    // failed or has nothing to cut.
    if (Plan.Failure || Plan.NothingToCut())
        return Plan;
    try {
        Plan.Resume = PlanToFinish(Request.OutputFolder, *Plan.Record, *Plan.Output);
    } catch (const std::exception& Refusal) {
        // A refusal or any other standard exception becomes the plan's failure, so callers look at
        // Plan.Failure.
        Plan.Failure = TRunRefused{{Refusal.what()}};
        return Plan;
    }
    Plan.PartFinished = Plan.IsPart() && Plan.Resume.FirstRow >= Plan.Band.EndRow &&
                        HasPartRowsOf(Request.OutputFolder, *Plan.Record);
    return Plan;
}

} // namespace zentrova
