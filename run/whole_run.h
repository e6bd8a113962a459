// PlanWholeRun: a fresh run over the whole image. The record is made from the source's header
// (briefly opened for exclusive use); a source that does not read gets none, and the pass then
// reports it in its own words, so a whole run is never refused. The pass writes every grid row.
// Into a folder given by the caller, whose segments from another run stay and would mix with
// this one's, the run notes a warning first (and one before replacing the viewer page);
// without one, it claims the next free Output/Tiles<N> and notes where the segments go.
#pragma once

#include "cut.h"

namespace zentrova {

TCutPlan PlanWholeRun(const TRunRequest& Request);

} // namespace zentrova
