// PlanPart: a fresh run over part K of N of the image, into the folder all parts share. Its band
// is GridBandOf the record: the grid rows the pass writes, and with a pyramid the tiles of every
// level that lie wholly within them. A part with an empty band (more parts than the image can
// give) has nothing to cut and is done at once.
// The part holds the source shared with the other parts, shows no completion message (the
// gather shows it for the whole image), writes no viewer page, and ends by writing its rows
// for the gather, whose presence says it has finished. A source that does not read fails the
// plan (TRunFailed, the opening's own message).
#pragma once

#include "cut.h"

namespace zentrova {

TCutPlan PlanPart(const TRunRequest& Request);

} // namespace zentrova
