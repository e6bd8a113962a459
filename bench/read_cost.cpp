// zentrova_read_cost SOURCE: the pass's read path alone. Reads every image cell of SOURCE into
// one tile in the pass's order (grid rows from the top, cells from the left), with no encoding
// and no files, and times it: run on a cold cache, it shows how fast the reader streams the
// source from the disk. Prints one line of key=value figures, among them the bytes read straight
// from the disk (ZENTROVA_SOURCE_READS chooses the way, as for zentrova-cli).
#include "bmp_source.h"
#include "tile_bitmap.h"
#include "tool_main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace zentrova::bench {
namespace {

constexpr int SegmentSize = 256;

int Run(int Argc, char** Argv) {
    if (Argc != 2) {
        std::fprintf(stderr, "Usage: zentrova_read_cost SOURCE\n");
        return 2;
    }
    const auto Start = std::chrono::steady_clock::now();
    TSourceBitmap Source(Argv[1]);
    const int W = Source.ImageWidth(), H = Source.ImageHeight();
    TTileBitmap Tile(SegmentSize);
    std::uint64_t Cells = 0;
    for (int J = 0; std::int64_t(SegmentSize) * J < H; ++J) {
        const int Bottom = H - SegmentSize * (J + 1);
        for (int X = 0; X < W; X += SegmentSize, ++Cells)
            Source.ReadSegment(Tile, X, std::min(W - X, SegmentSize), std::max(Bottom, 0),
                               std::max(-Bottom, 0));
    }
    const std::chrono::duration<double> Elapsed = std::chrono::steady_clock::now() - Start;
    const double Bytes = double(Source.FileRowSize()) * H;
    std::printf("cells=%llu seconds=%.3f MB_per_second=%.0f missing=%llu direct_bytes=%llu\n",
                static_cast<unsigned long long>(Cells), Elapsed.count(),
                Bytes / Elapsed.count() / 1e6,
                static_cast<unsigned long long>(Source.MissingBytes()),
                static_cast<unsigned long long>(Source.DirectBytes()));
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_read_cost", zentrova::bench::Run, Argc, Argv);
}
