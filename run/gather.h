// GatherParts: the last step of an image cut as N parts (--part K/N) into one folder.
// CheckParts checks, changing nothing, that every part with rows to cut has finished for one
// source and one set of options (its rows for the gather are there, laid out as written and
// made by the same run as the others, and the source is as it was), and refuses with
// EGatherRefused, one line per missing or mismatched part, otherwise. BuildRemainingLevels then
// checks the parts' rows whole and, with a pyramid, stacks the pixel rows the parts computed of
// the tile rows their bands' edges cut into whole rows, encodes those, and writes the viewer
// page when the run asked for one. It reads each part's rows once, checking them as it stacks
// them, and holds the segments it makes in memory until every part has proved whole, so that
// damaged rows are refused with nothing written. The parts' files (records, checkpoints and
// rows) stay: the caller removes them once it has reported the run (RemovePartFiles). Memory:
// one tile row per level being stacked, the segments held (up to a bound, past which the parts
// not yet read are checked before they are stacked: a second read of them) and 256 KiB per
// checking thread.
#pragma once

#include "run_record.h"
#include "tile_bitmap.h"

#include <atomic>
#include <cstddef>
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
// Threads: how many parts are checked at once (0: one per processor).
TGathered CheckParts(const std::string& Folder,
                     const std::function<TRunRecord(const TRunRecord& Recorded)>& Wanted,
                     const std::string& Version, unsigned Threads);

// The bytes of segments a gather holds before it checks the parts it has not read yet.
constexpr std::size_t MostHeldSegmentBytes = std::size_t(64) << 20;

// Makes the tiles the parts left to the gather and the viewer page, named as a run would name
// them in Folder. Threads and EncodedCount as for CreateSegmentWriter. Refuses with EGatherRefused,
// having written nothing, when a part's rows are not whole; fails as the segment writer and
// WriteViewerPage do.
void BuildRemainingLevels(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                          std::atomic<std::uint64_t>* EncodedCount,
                          std::size_t MostHeldBytes = MostHeldSegmentBytes);

// Stacks the slices the parts left, part by part in order, into the lower tile rows that the
// parts' bands cut, and hands each whole tile to Emit with its grid level, column and row. Each
// part's rows are checked as they are read; rows that are damaged or do not go on from the
// parts' before them fail with EGatherRefused, which also names the damaged parts not yet read
// while Hooks.Holding says nothing has been written. Hooks.BeforePart(Index) is called before
// the Index-th part that cuts is read.
using TStackedTileEmit =
    std::function<void(const TTileBitmap& Tile, int Level, int Column, int Row)>;
struct TStackHooks {
    std::function<void(std::size_t Index)> BeforePart;
    std::function<bool()> Holding;
};
void StackPartRows(const std::string& Folder, const TGathered& Gathered, unsigned Threads,
                   const TStackedTileEmit& Emit, const TStackHooks& Hooks = {});
// "part K of N", as the gather's refusals name a part.
std::string PartName(int Part, int Parts);
// The parts of Record's image whose bands hold rows, in order.
std::vector<int> CuttingParts(const TRunRecord& Record);

// Removes every part's checkpoint and record, then every part's rows, on up to Threads threads
// (0: one per processor). Fails with EInOutError naming the file.
void RemovePartFiles(const std::string& Folder, int Parts, unsigned Threads);

} // namespace zentrova
