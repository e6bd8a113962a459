/*
 * Chooses the output container for a run and carries out the steps of the loose-file one, mostly
 * by handing them to the checkpoint, pyramid and gather functions. The optional record given at
 * construction steers them: without one there is no page to replace, Complete does nothing and the
 * sink writes plain segments.
 */
#include "folder_output.h"

#include "layout_sink.h"
#include "segment_writers.h"
#include "tiff_output.h"

#include <filesystem>
#include <system_error>

namespace zentrova {

std::shared_ptr<TOutputContainer> OutputContainerOf(const std::optional<TRunRecord>& Record) {
    // A run without a record gets the folder container, as does each layout but Tiff.
    if (Record && Record->Layout == TLayoutKind::Tiff)
        return std::make_shared<TTiffOutput>(*Record);
    return std::make_shared<TFolderOutput>(Record);
}

// The segments another run left stay, and are told apart from the page.
std::vector<std::string> TFolderOutput::Replaces(const std::string& Folder) const {
    std::error_code Ignored;
    // The error_code overload keeps exists from throwing on a file system error, which then counts
    // as no page.
    if (FRecord && FRecord->Viewer && std::filesystem::exists(Folder + "/index.html", Ignored))
        return {"index.html"};
    return {};
}

std::unique_ptr<ISegmentSink> TFolderOutput::CreateSink(unsigned Threads,
                                                        std::atomic<std::uint64_t>* EncodedCount) {
    if (!FRecord || !FRecord->Pyramid)
        return CreateSegmentWriter(Threads, EncodedCount);
    return CreateLayoutWriter(LayoutOf(*FRecord, ""), Threads, EncodedCount);
}

TResumePlan TFolderOutput::PlanResume(const std::string& Folder) {
    // Needs a record, as WriteCheckpoint does. The qualified name reaches the free function;
    // unqualified, it would find this method again.
    return zentrova::PlanResume(Folder, *FRecord);
}

void TFolderOutput::WriteCheckpoint(const std::string& Folder, int Row,
                                    const TPyramidState& State) {
    WritePyramidCheckpoint(Folder, *FRecord, Row, State);
}

void TFolderOutput::Complete(const std::string& Folder) {
    if (FRecord)
        WritePyramidDescription(*FRecord, Folder);
}

void TFolderOutput::Gather(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                           std::atomic<std::uint64_t>* EncodedCount) {
    BuildRemainingLevels(Folder, Gathered, Threads, EncodedCount);
}

} // namespace zentrova
