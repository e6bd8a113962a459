// TPyramidSink: a segment sink that makes the whole tile pyramid out of a pass's segments.
// Every segment goes on to the inner sink unchanged; from what streams past, a TPyramidBuilder
// makes levels p-1 ... 0, whose tiles go to the same inner sink, named as the pass names the
// top level (Segment_<level>_<column>_<row>.jpg in the same folder), each right after the last
// segment it averages. So files appear in the inner sink's order: each level in its own grid
// order, the lower levels interleaved with the top one, never all of a level held back. The
// first segment's cell tells p, and its name the folder; a segment of another level or folder,
// or out of grid order, fails with std::logic_error. Flush raises the inner sink's failure, then
// fails with std::logic_error if the grid was not complete, and only then calls OnComplete,
// whose failure it passes on. One thread.
#pragma once

#include "division_pass.h"
#include "pyramid_builder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zentrova {

struct TPyramidSummary {
    std::string Folder;
    int TopLevel = 0;
    std::uint64_t Segments = 0; // files handed over, all levels
};

class TPyramidSink final : public ISegmentSink {
  public:
    using TOnComplete = std::function<void(const TPyramidSummary&)>;

    TPyramidSink(std::unique_ptr<ISegmentSink> Inner, TOnComplete OnComplete = {});

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override;

  private:
    std::unique_ptr<ISegmentSink> FInner;
    TOnComplete FOnComplete;
    std::unique_ptr<TPyramidBuilder> FBuilder;
    TPyramidSummary FSummary;
};

// Splits "<Folder>/Segment_<Level>_<Column>_<Row>.jpg" as SegmentFileName makes it; false for
// any other name.
bool ParseSegmentFileName(const std::string& FileName, std::string& Folder, int& Level, int& Column,
                          int& Row);

// Segments in a pyramid whose top level is TopLevel: (4^(TopLevel+1) - 1) / 3.
std::uint64_t PyramidSegments(int TopLevel);

} // namespace zentrova
