// TOutputContainer: how a run's tiles are kept in its folder, and all that differs with it: a
// folder of loose files (the segments, or a pyramid laid out as xyz, dzi or iiif) or one file
// holding the whole pyramid (tiff). A run, a resumed run, a part and the gather ask the
// container of their record (OutputContainerOf) where they would otherwise ask which layout
// they write: it makes the sink the pass's tiles go to, saves and reads what a stopped run
// continues from, puts the finished pyramid in place with its description, and makes the
// tiles the parts left to the gather. One object serves one run, on that run's thread; the
// sink it makes may call back into it from the writer's committer thread, one call at a time.
#pragma once

#include "gather.h"
#include "pyramid_sink.h"
#include "resume_plan.h"
#include "run_record.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

class TOutputContainer {
  public:
    virtual ~TOutputContainer() = default;

    // Why the run cannot write into Folder, in one line, before anything is written; empty
    // when it can. Folder may not be there yet.
    virtual std::string Refusal(const std::string& Folder) const = 0;
    // The files of another run in Folder that this one will replace, relative to Folder (the
    // viewer page, one file of the whole pyramid).
    virtual std::vector<std::string> Replaces(const std::string& Folder) const = 0;
    // The sink below the pyramid sink (or the whole sink of a run without a pyramid), writing
    // with Threads and counting its encodings in EncodedCount.
    virtual std::unique_ptr<ISegmentSink> CreateSink(unsigned Threads,
                                                     std::atomic<std::uint64_t>* EncodedCount) = 0;
    // Where the stopped run recorded in Folder goes on; fails with EResumeRefused.
    virtual TResumePlan PlanResume(const std::string& Folder) = 0;
    // Saves the pyramid's state at top-level row Row, once every tile before it has been handed
    // to the sink and flushed.
    virtual void WriteCheckpoint(const std::string& Folder, int Row,
                                 const TPyramidState& State) = 0;
    // Puts a whole image's finished pyramid in place in Folder with what describes it (the
    // layout's entry file, the viewer page when asked for).
    virtual void Complete(const std::string& Folder) = 0;
    // Makes a finished part's tiles safe for the gather before its rows for the gather say it
    // has finished.
    virtual void FinishPart(const std::string& Folder) = 0;
    // The gather's build of the parts' pyramid (BuildRemainingLevels for loose files), the
    // description included.
    virtual void Gather(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                        std::atomic<std::uint64_t>* EncodedCount) = 0;
    // Removes what the parts kept of their tiles for the gather, beside their records and rows.
    virtual void RemovePartFiles(const std::string& Folder, int Parts) = 0;
};

// The container of a run of Record; loose files when there is no record.
std::shared_ptr<TOutputContainer> OutputContainerOf(const std::optional<TRunRecord>& Record);

} // namespace zentrova
