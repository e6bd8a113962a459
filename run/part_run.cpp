/*
 * Passes a part's request unchanged to PlanWithRecord and returns its plan.
 */
#include "part_run.h"

namespace zentrova {

TCutPlan PlanPart(const TRunRequest& Request) {
    return PlanWithRecord(Request);
}

} // namespace zentrova
