// zentrova_blank_cost SOURCE FOLDER THREADS: the two costs that a pass over an image with blank
// cells is judged against, each timed on its own:
// - the pass restricted to its image cells: the pass runs with a sink that forwards only the
//   cells inside the image's columns and rows to the writer zentrova-cli uses (THREADS
//   threads);
// - writing the blank files: the blank segment's bytes stored once under the name of every
//   other cell of the grid, one file each, as the pass stores them.
// Both write into FOLDER, which should be empty, so together they leave the pass's files.
// Prints one line of key=value figures.
#include "division_pass.h"
#include "image_source.h"
#include "jpeg_encoder.h"
#include "segment_file.h"
#include "segment_writers.h"
#include "support/pass_fakes.h"
#include "tool_main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentrova::bench {
namespace {

constexpr int SegmentSize = 256;

struct TGridShape {
    int SizePower = 0;
    int ImageColumns = 0; // cells with image data per grid row
    int ImageRows = 0;    // grid rows with image data
};

TGridShape ShapeOf(const std::string& FileName) {
    const std::unique_ptr<IImageSource> Source = OpenImageSource(FileName);
    const int W = Source->Width(), H = Source->Height();
    return {SizePowerFor(W, H, SegmentSize), std::max(0, (W + SegmentSize - 1) / SegmentSize),
            std::max(0, (H + SegmentSize - 1) / SegmentSize)};
}

bool IsImageCell(const TGridShape& Shape, int Column, int Row) {
    return Column < Shape.ImageColumns && Row < Shape.ImageRows;
}

// Forwards the image cells to the real writer and drops the blank ones, which it tells by the
// column and row in the segment's name.
class TImageCellsOnly final : public ISegmentSink {
  public:
    TImageCellsOnly(std::unique_ptr<ISegmentSink> Writer, TGridShape Shape)
        : FWriter(std::move(Writer)), FShape(Shape) {}

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override {
        if (IsImageCell(FShape, Cell.Column, Cell.Row))
            FWriter->WriteSegment(Tile, FileName, Cell);
    }
    void Flush() override { FWriter->Flush(); }

  private:
    std::unique_ptr<ISegmentSink> FWriter;
    TGridShape FShape;
};

template <typename TWork> double SecondsOf(TWork&& Work) {
    const auto Start = std::chrono::steady_clock::now();
    Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double ImageOnlyPass(const std::string& Source, const std::string& Folder, TGridShape Shape,
                     unsigned Threads) {
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    const TPassServices Services{
        Progress, Messages,
        [&] { return std::make_unique<TImageCellsOnly>(CreateSegmentWriter(Threads), Shape); }};
    return SecondsOf(
        [&] { DivideBitmap(Source, SegmentSize, clSilver, clSilver, Folder, Services); });
}

// The timing leaves out the one encoding of the blank tile, which a pass also does only once.
double BlankFiles(const std::string& Folder, TGridShape Shape, long& Files) {
    TTileBitmap Blank(SegmentSize);
    Blank.Clear(clSilver, clSilver);
    const std::vector<std::uint8_t> Bytes = EncodeJpegSegment(Blank);
    const int Side = 1 << Shape.SizePower;
    Files = 0;
    return SecondsOf([&] {
        for (int Row = 0; Row < Side; ++Row)
            for (int Column = 0; Column < Side; ++Column)
                if (!IsImageCell(Shape, Column, Row)) {
                    WriteSegmentFile(SegmentFileName(Folder, Shape.SizePower, Column, Row),
                                     Bytes.data(), Bytes.size());
                    ++Files;
                }
    });
}

int Run(int Argc, char** Argv) {
    if (Argc != 4) {
        std::fprintf(stderr, "Usage: zentrova_blank_cost SOURCE FOLDER THREADS\n");
        return 2;
    }
    const std::string Source = Argv[1], Folder = Argv[2];
    const unsigned Threads = unsigned(std::max(std::stoi(Argv[3]), 1));
    const TGridShape Shape = ShapeOf(Source);
    const double ImageSeconds = ImageOnlyPass(Source, Folder, Shape, Threads);
    long Files = 0;
    const double BlankSeconds = BlankFiles(Folder, Shape, Files);
    std::printf("image_cells=%d image_pass_seconds=%.3f blank_files=%ld blank_seconds=%.3f\n",
                Shape.ImageColumns * Shape.ImageRows, ImageSeconds, Files, BlankSeconds);
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_blank_cost", zentrova::bench::Run, Argc, Argv);
}
