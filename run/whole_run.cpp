#include "whole_run.h"

#include "errors.h"

namespace zentrova {

TCutPlan PlanWholeRun(const TRunRequest& Request) {
    TCutPlan Plan;
    Plan.Request = Request;
    try {
        Plan.Record = RecordOfRequest(Request);
        Plan.Output = OutputContainerOf(Plan.Record);
        Plan.Band = GridBandOf(*Plan.Record);
    } catch (const Exception&) {
        // The pass meets the same source and says why it does not read.
    }
    return Plan;
}

} // namespace zentrova
