// TGatherRun: the last step of an image cut as parts into one folder. Run checks, changing
// nothing, that every part has finished for one source and one set of options (the request's,
// where it gives them), and refuses (TRunRefused, one line per missing, damaged or mismatched
// part) otherwise; it then builds the pyramid levels below the parts' own and the viewer page,
// when the parts asked for them, and shows the whole image's completion message. The parts'
// files stay until Finish, which the caller calls once it has reported the outcome. One thread
// of the caller's, which the checks and the encoding spread over the request's Threads.
#pragma once

#include "gather.h"
#include "run_request.h"

#include <optional>

namespace zentrova {

class TGatherRun {
  public:
    explicit TGatherRun(TGatherRequest Request) : FRequest(std::move(Request)) {}

    TRunOutcome Run(IMessageBox& MessageBox);
    // Removes every part's record, checkpoint and rows. Returns the failure, naming the file,
    // when one cannot be removed.
    std::optional<TRunFailed> Finish();

  private:
    TRunRecord Wanted(const TRunRecord& Recorded) const;

    TGatherRequest FRequest;
    TGathered FGathered;
};

} // namespace zentrova
