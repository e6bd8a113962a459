// TTiffOutput: the output container of one file, NAME.tif, a tiled pyramidal TIFF of the whole
// pyramid (tiff_structure.h), everything that differs for it in one place: its writer, its
// resume and its gather.
//
// A run writes the file under the working name ".zentrova-tiff" in its folder, each tile
// appended as it is made, and renames it to NAME.tif once it is whole, so that the final name
// never holds a partial file. Its checkpoints are the pyramid's, with where the file's data
// ends; each is written at once but put in place only once the file is on disk up to there,
// which a thread of its own waits for while the pass goes on (one at a time). A resumed run cuts
// the file back there and goes on, and the file is that of a run that never stopped. A part of an
// image (--part K/N) writes its band's tiles into ".zentrova-tiff-part-K-of-N" the same way, and
// keeps it for the gather. The gather makes the tiles the bands' edges cut, then writes NAME.tif
// from the parts' files and its own tiles in the order one run appends them, so that the file is
// byte for byte that of one run, and removes the parts' files once it has reported.
//
// The order of the data: a run appends each tile as the pyramid completes it, right after the
// top-level tile that completes it, the larger levels first; so every tile has its place in that
// order from its level and position alone (TileOrder), and a part's tiles, appended in the same
// order, interleave with the gather's by it.
#pragma once

#include "output_container.h"
#include "tiff_pyramid_file.h"
#include "tiff_structure.h"
#include "tile_layout.h"

#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace zentrova {

class TTiffOutput final : public TOutputContainer {
  public:
    explicit TTiffOutput(TRunRecord Record);
    // Waits for a checkpoint on its way to disk, and puts it in place.
    ~TTiffOutput() override;

    std::string Refusal(const std::string& Folder) const override;
    std::vector<std::string> Replaces(const std::string& Folder) const override;
    std::unique_ptr<ISegmentSink> CreateSink(unsigned Threads,
                                             std::atomic<std::uint64_t>* EncodedCount) override;
    TResumePlan PlanResume(const std::string& Folder) override;
    void WriteCheckpoint(const std::string& Folder, int Row, const TPyramidState& State) override;
    void Complete(const std::string& Folder) override;
    void FinishPart(const std::string& Folder) override;
    void Gather(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                std::atomic<std::uint64_t>* EncodedCount) override;
    void RemovePartFiles(const std::string& Folder, int Parts) override;

    // ".zentrova-tiff", or ".zentrova-tiff-part-K-of-N" for a part (Parts > 0).
    static std::string WorkingName(int Part, int Parts);
    // Where tile Index of directory Directory comes in the order a run appends the tiles:
    // smaller comes first.
    static std::uint64_t TileOrder(const TTiffStructure& Structure, int Directory,
                                   std::uint64_t Index);

  private:
    class TOpeningSink;

    void Open(const std::string& Folder);
    // Waits until the last checkpoint is in place, or raises why it is not.
    void AwaitCheckpoint();

    TRunRecord FRecord;
    TTileLayout FLayout;
    TTiffStructure FStructure;
    std::optional<std::uint64_t> FResumeAt; // where a stopped run's data ended, to go on from
    std::optional<TTiffPyramidFile> FFile;
    std::array<std::uint8_t, 8> FDataEnd{}; // the checkpoint's own piece
    std::future<void> FCheckpoint;          // the last one, on its way to disk
};

} // namespace zentrova
