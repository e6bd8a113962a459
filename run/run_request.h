// What a front end asks of a run and what it gets back. A run is an operation with declared
// arguments: the front end fills a plain request, implements the services through which the run
// reports as it goes, and presents the outcome: what was written, or one of three typed
// failures. Nothing here parses arguments or prints; every text a run hands over is the
// system's own, for the front end to show its own way.
#pragma once

#include "color.h"
#include "division_pass.h"
#include "pyramid_sink.h"
#include "run_record.h"
#include "segment_writers.h"
#include "tile_layout.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zentrova {

inline constexpr int RunSegmentSize = 256;

// A run that cuts the grid: the whole image, a part of it, or the rest of a stopped one.
struct TRunRequest {
    std::string Source;
    // Empty: the next free Output/Tiles<N> (NextOutputFolder), claimed as the pass reaches it.
    std::string OutputFolder;
    TColor EmptyColor = clSilver;
    TColor BorderColor = clSilver;
    bool Pyramid = false;
    bool Viewer = false; // with Pyramid
    // With Pyramid: how the pyramid is laid out, and for IIIF where its folder will be served
    // (empty: the folder's own file:// URL).
    TLayoutKind Layout = TLayoutKind::Xyz;
    std::string IiifId;
    bool BigTiff = false; // with the TIFF layout: BigTIFF whatever the image's size
    // With Pyramid: how its tiles are encoded (a run without one writes JPEG q90 segments).
    TTileFormat TileFormat;
    // The source's pixels as stored, not converted through its embedded profile into sRGB.
    bool KeepColors = false;
    bool Resume = false; // finish the stopped run in OutputFolder
    int Part = 0;        // with Parts > 0: the part of the image to cut, 0 ... Parts - 1
    int Parts = 0;       // 0: the whole image
    unsigned Threads = DefaultWriterThreads();
};

// The last step of an image cut as parts into Folder. The options given here stand for the
// ones the parts recorded and must match them; those not given are taken from the parts.
struct TGatherRequest {
    std::string Folder;
    std::string Source; // empty: the parts' own
    std::optional<TColor> EmptyColor;
    std::optional<TColor> BorderColor;
    bool Pyramid = false;              // true: the parts must have cut a pyramid
    bool Viewer = false;               // true: ... and asked for the viewer page
    std::optional<TLayoutKind> Layout; // the layout the parts must have written
    std::optional<std::string> IiifId;
    bool BigTiff = false; // true: the parts must have asked for BigTIFF
    // The tile format and quality the parts must have used.
    std::optional<TTileFormatKind> TileFormat;
    std::optional<int> Quality;
    bool KeepColors = false; // true: the parts must have kept the source's colours as stored
    unsigned Threads = DefaultWriterThreads();
};

// Lines for the user beside the progress: where the segments go, where a run resumes, what it
// will do to another run's files ("warning: ..."). One line each, without a line break.
class IRunNotes {
  public:
    virtual ~IRunNotes() = default;
    virtual void Note(const std::string& Line) = 0;
};

struct TRunServices {
    IProgressBar& ProgressBar;
    IMessageBox& MessageBox; // the completion message; a part shows none
    IRunNotes& Notes;
    // When set and it becomes true, the pass stops before its next cell (TRunStopped).
    const std::atomic<bool>* CancelRequested = nullptr;
};

struct TRunDone {
    std::string Folder; // where the segments are
    int SizePower = 0;
    TGridBand Band; // the grid rows this run was to cut: all of them but for a part
    std::optional<TPyramidSummary> Pyramid;
    bool ViewerPage = false; // Folder/index.html was written
    // The layout of a whole image's pyramid that crops (dzi, iiif); none for xyz.
    std::optional<TTileLayout> Layout;
    std::uint64_t Segments = 0;     // of the grid, all levels, those of earlier runs included
    std::uint64_t EncodedTiles = 0; // by this run: unchanged tiles reuse the last encoding
};

// The run would not start: one line per cause. It has changed nothing.
struct TRunRefused {
    std::vector<std::string> Reasons;
};

// The pass stopped on request; the segments written so far are whole. RunFolder holds the
// run's record, to finish it with a resumed run; empty when the run wrote none.
struct TRunStopped {
    std::string RunFolder;
};

// The run failed with Message, the system's text for it (the error display adds the full
// stop). RunFolder as for TRunStopped.
struct TRunFailed {
    std::string Message;
    std::string RunFolder;
};

using TRunOutcome = std::variant<TRunDone, TRunRefused, TRunStopped, TRunFailed>;

} // namespace zentrova
