// zentrova_jpeg_index FILE [ROUNDS]: times the entropy-only index pass of a JPEG
// (jpeg_entropy_index.h: the Huffman walk, or the search for restart markers) against one
// sequential libjpeg decode of the same file in the same process, so that the pass's share of
// a decode can be read off. Prints the best of ROUNDS (default 5) of each, in seconds.
#include "jpeg_decoding.h"
#include "jpeg_entropy_index.h"
#include "tool_main.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace zentrova::bench {
namespace {

class TCountingSink final : public IEntropyIndexSink {
  public:
    void RowStart(int, const TEntropyPosition&) override { ++Starts; }
    void Covered(int Rows) override { Covered_ = Rows; }
    int Starts = 0;
    int Covered_ = 0;
};

double Seconds(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

int Run(int Argc, char** Argv) {
    if (Argc < 2)
        throw std::runtime_error("usage: zentrova_jpeg_index FILE [ROUNDS]");
    const int Rounds = Argc > 2 ? std::atoi(Argv[2]) : 5;
    double BestIndex = 1e9, BestDecode = 1e9;
    int Rows = 0, Covered = 0;
    for (int Round = 0; Round < Rounds; ++Round) {
        TJpegDecoder Decoder(TSourceFile::Open(Argv[1], TSourceLock::Shared));
        Decoder.ReadHeader();
        const auto Layout = ScanLayoutOf(Decoder.Info(), Decoder.DataStart());
        if (!Layout)
            throw std::runtime_error("this JPEG keeps to the sequential decoder");
        TCountingSink Sink;
        const std::atomic<bool> Stop = false;
        auto Start = std::chrono::steady_clock::now();
        if (Layout->RestartInterval)
            IndexRestarts(Decoder.File().Handle.Get(), *Layout, Sink, Stop);
        else
            IndexEntropy(Decoder.File().Handle.Get(), *Layout, Sink, Stop);
        BestIndex = std::min(BestIndex, Seconds(Start));
        Rows = Sink.Starts;
        Covered = Sink.Covered_;
        std::vector<std::uint8_t> Band(3 * std::size_t(Decoder.Width()) * 256);
        Start = std::chrono::steady_clock::now();
        for (int Top = 0; Top < Decoder.Height(); Top += 256)
            Decoder.DecodeRows(Top, std::min(256, Decoder.Height() - Top), Band.data(),
                               3 * std::size_t(Decoder.Width()));
        BestDecode = std::min(BestDecode, Seconds(Start));
    }
    std::printf("rows of MCUs reported %d, covered %d\nindex pass %.3f s\nsequential decode "
                "%.3f s\nshare %.1f %%\n",
                Rows, Covered, BestIndex, BestDecode, 100 * BestIndex / BestDecode);
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_jpeg_index", zentrova::bench::Run, Argc, Argv);
}
