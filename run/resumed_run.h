// PlanResumedRun: the rest of a stopped run (a whole run, or part K of N) in the request's
// OutputFolder, given the same source and options. It refuses (TRunRefused, one line naming the
// cause) when the folder holds no unfinished run of the request's kind, when the record differs
// from what the request would make (another source, a source changed, another option or
// version), or when the folder holds what no such run leaves (a gap in grid order, a file no run
// writes); a source that does not read fails it (TRunFailed). A plan changes nothing: Run first
// removes the temporary files of interrupted writes and notes the row it resumes at, then writes
// everything from there that is missing or damaged. A part whose rows for the gather are already
// there, from this very run, is done at once.
#pragma once

#include "cut.h"

namespace zentrova {

TCutPlan PlanResumedRun(const TRunRequest& Request);

} // namespace zentrova
