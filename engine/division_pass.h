// DivideBitmap: one division pass. Cuts a 24-bit BMP into SegmentsPerSide x SegmentsPerSide
// segments of SegmentSize pixels, a power of two per side, and hands each finished tile with
// its file name "<OutputFolder>/Segment_<p>_<i>_<j>.jpg" to a segment sink, row by row from the
// top and left to right. The pass owns a tile, a sink and the source, created in that order and
// released in reverse on every path; only then does it show the completion message. It catches
// nothing: every failure leaves it as the exception that caused it, except that a failed
// allocation (std::bad_alloc) leaves as EOutOfMemory "Out of memory". The progress bar, message
// box and sink are the caller's, reached through the interfaces below; the pass runs on the
// calling thread, and only a sink that asks for them (WriteSegmentToPaint) copies cells on its.
#pragma once

#include "color.h"
#include "tile_bitmap.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zentrova {

// The bar the pass drives: Max := grid rows, Position := each finished row, finally Max.
class IProgressBar {
  public:
    virtual ~IProgressBar() = default;
    virtual int Max() const = 0;
    virtual void SetMax(int Value) = 0;
    virtual void SetPosition(int Value) = 0;
};

// The plain message box: shows Text and returns once the user has closed it.
class IMessageBox {
  public:
    virtual ~IMessageBox() = default;
    virtual void ShowMessage(const std::string& Text) = 0;
};

// A cell of one level of the grid: Column and Row count from the top left.
struct TGridCell {
    int Level = 0;
    int Column = 0;
    int Row = 0;
};

// Receives every cell's tile in grid order.
class ISegmentSink {
  public:
    virtual ~ISegmentSink() = default;
    // Stores the tile's current pixels as FileName, replacing a file of that name. Reads the
    // tile only during the call. May return before the file exists, provided files still appear
    // in call order and a failure surfaces from a later call or from Flush. Cell is the cell
    // FileName names, for sinks that place tiles by their cell; writers need only the name.
    virtual void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                              const TGridCell& Cell) = 0;
    // Returns once every segment handed over is on disk, or raises the first failure.
    virtual void Flush() = 0;
    // A tile of Size pixels a side, already cleared with EmptyColor inside a BorderColor frame,
    // for the pass to fill and hand to the next WriteSegment, which then takes it without a
    // copy; null when the sink has none to lend. Asked again before that WriteSegment, it gives
    // the same tile, cleared again. Once handed over, the tile stays as it is until the next
    // LendTile, so that a sink between the pass and the lender may read it after passing it on.
    virtual TTileBitmap* LendTile(int /*Size*/, TColor /*EmptyColor*/, TColor /*BorderColor*/) {
        return nullptr;
    }
    // As WriteSegment of the tile LendTile last gave, before its cell is painted into it: the
    // sink runs Paint on that tile, on a thread of its own choice, before storing it. A paint may
    // wait for the paints handed over before it, so the sink starts them in the order it takes
    // them. False when the sink paints no cells: Paint has not run then, and the caller paints
    // the tile itself and hands it to WriteSegment.
    virtual bool WriteSegmentToPaint(const TCellPaint& /*Paint*/, const std::string& /*FileName*/,
                                     const TGridCell& /*Cell*/) {
        return false;
    }
};

struct TPassServices {
    IProgressBar& ProgressBar;
    IMessageBox& MessageBox;
    std::function<std::unique_ptr<ISegmentSink>()> CreateSegmentSink;
    // When set and it becomes true, the pass stops before its next cell with EAbort.
    const std::atomic<bool>* CancelRequested = nullptr;
    // When set, makes the output folder in place of ForceDirectories and returns the folder the
    // segments go to, which may differ from the one asked for: a front end that claims a fresh
    // folder moves on when another run has taken it.
    std::function<std::string(const std::string& OutputFolder)> MakeOutputFolder = nullptr;
    // The grid row the pass starts at, for a run that continues an earlier one: the rows above
    // are taken as written, the bar starts past them, and the completion message still counts
    // the whole image's missing bytes. Clamped to 0 ... SegmentsPerSide.
    int FirstRow = 0;
    // The grid row the pass stops before, for a run that cuts one band of the grid: the source
    // is read only down to it, and the rows below count as unread, so the completion message
    // still counts the whole image's missing bytes. Negative: the grid's last row. Clamped to
    // FirstRow ... SegmentsPerSide.
    int EndRow = -1;
    // Whether other readers may hold the source at the same time (the bands of one image cut
    // by separate processes); otherwise the pass holds it for exclusive use.
    bool ShareSource = false;
    // Whether a source's pixels go through its embedded colour profile into sRGB, or are cut as
    // stored.
    TColorHandling Colors = TColorHandling::ToSrgb;
};

void DivideBitmap(const std::string& FileName, int SegmentSize, TColor EmptyColor,
                  TColor BorderColor, const std::string& OutputFolder,
                  const TPassServices& Services);

// SegmentSize * 2^Power for the smallest Power >= 0 that covers Extent.
int FitPower(int Extent, int SegmentSize, int& Power);

// The grid exponent p: the larger of the two FitPower exponents, the width's when they are equal.
int SizePowerFor(int Width, int Height, int SegmentSize);

std::string SegmentFileName(const std::string& OutputFolder, int SizePower, int Column, int Row);

// Splits "<Folder>/Segment_<Level>_<Column>_<Row>.jpg" as SegmentFileName makes it; false for
// any other name.
bool ParseSegmentFileName(const std::string& FileName, std::string& Folder, int& Level, int& Column,
                          int& Row);

// Creates Folder with its missing parents; only an empty name is an error.
void ForceDirectories(const std::string& Folder);

std::string CompletionMessage(int SizePower, std::uint64_t MissingBytes);

} // namespace zentrova
