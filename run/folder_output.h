// TFolderOutput: the output container of loose files: each tile a file of its own, named as the
// segments are (xyz) or as a layout that crops says (dzi, iiif), with the layout's entry file and
// the viewer page beside them once the pyramid is whole. A stopped run is planned from the files
// in the folder (PlanResume), and the gather writes the tiles the parts left as files
// (BuildRemainingLevels).
#pragma once

#include "output_container.h"

namespace zentrova {

class TFolderOutput final : public TOutputContainer {
  public:
    // Record: none for a run whose source does not read, which writes plain segments.
    explicit TFolderOutput(std::optional<TRunRecord> Record) : FRecord(std::move(Record)) {}

    std::string Refusal(const std::string&) const override { return ""; }
    std::vector<std::string> Replaces(const std::string& Folder) const override;
    std::unique_ptr<ISegmentSink> CreateSink(unsigned Threads,
                                             std::atomic<std::uint64_t>* EncodedCount) override;
    TResumePlan PlanResume(const std::string& Folder) override;
    void WriteCheckpoint(const std::string& Folder, int Row, const TPyramidState& State) override;
    void Complete(const std::string& Folder) override;
    void FinishPart(const std::string&) override {}
    void Gather(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                std::atomic<std::uint64_t>* EncodedCount) override;
    void RemovePartFiles(const std::string&, int) override {}

  private:
    std::optional<TRunRecord> FRecord;
};

} // namespace zentrova
