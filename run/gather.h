// GatherParts: the last step of an image cut as N parts (--part K/N) into one folder. It first
// checks, changing nothing, that every part with rows to cut has finished for one source and
// one set of options (its rows for the gather are there, whole, and made by the same run as
// the others, and the source is as it was), and refuses with EGatherRefused, one line per
// missing or mismatched part, otherwise. With a pyramid it then builds the levels below the
// parts' lowest ones from the parts' rows and writes the viewer page when the run asked for
// one. The parts' files (records, checkpoints and rows) stay: the caller removes them once it
// has reported the run (RemovePartFiles). Memory: one part's rows and the builder's rows.
#pragma once

#include "run_record.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrova {

class EGatherRefused : public std::runtime_error {
  public:
    explicit EGatherRefused(std::vector<std::string> Reasons);
    const std::vector<std::string>& Reasons() const { return FReasons; }

  private:
    std::vector<std::string> FReasons;
};

struct TGathered {
    TRunRecord Record;              // the run's record, as part 0 of Parts
    int Parts = 0;                  // N
    std::uint64_t MissingBytes = 0; // of the whole image, as one pass over it counts them
};

// The parts in Folder, checked against the record that Wanted makes of the first part's: the
// same, or with the options given again on the command line in place of the recorded ones.
TGathered CheckParts(const std::string& Folder,
                     const std::function<TRunRecord(const TRunRecord& Recorded)>& Wanted,
                     const std::string& Version);

// Builds the remaining lower levels and the viewer page, named as a run would name them in
// Folder. Threads and EncodedCount as for CreateSegmentWriter. Fails as the segment writer and
// WriteViewerPage do.
void BuildRemainingLevels(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                          std::atomic<std::uint64_t>* EncodedCount);

// Removes every part's checkpoint and record, then every part's rows. Fails with
// EInOutError naming the file.
void RemovePartFiles(const std::string& Folder, int Parts);

} // namespace zentrova
