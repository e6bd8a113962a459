// PlanResume: where a stopped run continues. Each level's segments appear whole and in grid
// order, so the finished part of a run is the unbroken run of segments from each level's first
// cell. PlanResume lists the run's folder (names, sizes and times; only the newest files are
// opened, to check that they are whole JPEGs, since a power loss can leave a name whose data
// never reached the disk) and gives the first grid row from which a pass writes everything that
// is missing or damaged. With a pyramid, that row is the last checkpoint, when everything its
// state stands for is on disk, else the first row. It fails with EResumeRefused, having changed
// nothing, when the folder holds a gap in grid order or a file that no run of the record writes.
//
// Pyramid checkpoints: a pass with a pyramid saves, every PyramidCheckpointRows(p) top-level
// rows, the builder's state at that row into the hidden file ".zentrova-pyramid", whole, with a
// checksum; a checkpoint that is not whole is taken as none.
//
// A pyramid in a layout that crops (dzi, iiif), or whose tiles are not JPEG, has no grid order
// to list: its run goes on from the last checkpoint when every file its state stands for is
// there, whole where written last, and else from the first row; files no run writes do not stop
// it.
//
// A part of an image (--part K/N) is planned within its band: only its own segments count, the
// other parts' files are left alone, and its files have names of their own.
#pragma once

#include "checked_file.h"
#include "pyramid_sink.h"
#include "run_record.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrova {

class EResumeRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TResumePlan {
    int FirstRow = 0; // the first grid row to write; the grid's side when nothing is missing
    std::optional<TPyramidStart> PyramidStart;       // for a pyramid run starting past row 0
    std::vector<std::string> LeftoverTemporaryFiles; // full paths, to remove before the pass
    int DamagedSegments = 0;                         // found not whole; the pass rewrites them
};

TResumePlan PlanResume(const std::string& Folder, const TRunRecord& Record);

inline constexpr char PyramidCheckpointName[] = ".zentrova-pyramid";

// Top-level rows between two checkpoints: at most 32 per run, each aligned so that only the
// small lower levels are half done there.
int PyramidCheckpointRows(int SizePower);
// ".zentrova-pyramid", or ".zentrova-pyramid-part-K-of-N" for a part.
std::string PyramidCheckpointNameOf(const TRunRecord& Record);
// The checkpoint written but not yet in place: its Commit puts it there. Fails as
// WriteSegmentFile does.
std::unique_ptr<TCheckedFileWriter> PreparePyramidCheckpoint(const std::string& Folder,
                                                             const TRunRecord& Record, int Row,
                                                             const TPyramidState& State);
// Fails as WriteSegmentFile does.
void WritePyramidCheckpoint(const std::string& Folder, const TRunRecord& Record, int Row,
                            const TPyramidState& State);
std::optional<TPyramidStart> ReadPyramidCheckpoint(const std::string& Folder,
                                                   const TRunRecord& Record);

// Removes the checkpoint, then the record: the last step of a finished run. Fails with EInOutError
// naming the file and the system's reason.
void RemoveRunFiles(const std::string& Folder, const TRunRecord& Record);
// Removes a checkpoint an earlier run left; a missing one is no error.
void RemovePyramidCheckpoint(const std::string& Folder, const TRunRecord& Record);
// The temporary files ".<name>.XXXXXX" in Folder that writes of the hidden files Names (each
// starting with a dot) left when they did not finish, as full paths.
std::vector<std::string> LeftoverTemporaries(const std::string& Folder,
                                             const std::vector<std::string>& Names);
// Removes what an earlier run of the same part, killed while it wrote its checkpoint or its rows
// for the gather, left of them: the temporary files ".<name>.XXXXXX" of those two. Only names
// that start with ".." are looked at. Fails with EInOutError naming the file.
void RemovePartTemporaries(const std::string& Folder, const TRunRecord& Record);

} // namespace zentrova
