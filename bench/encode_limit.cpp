// zentrova_encode_limit SOURCE THREADS: the most a pass could reach if reading and writing
// files cost nothing. Reads every image cell of SOURCE into a tile of its own, painted as the
// pass paints it (cleared, then the image part), then encodes all the tiles in memory on
// THREADS threads and times the encoding alone. Prints one line of key=value figures.
#include "image_source.h"
#include "jpeg_encoder.h"
#include "tile_bitmap.h"
#include "tool_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace zentrova::bench {
namespace {

constexpr int SegmentSize = 256;

std::vector<TTileBitmap> ReadImageCells(const std::string& FileName) {
    const std::unique_ptr<IImageSource> Source = OpenImageSource(FileName);
    const int W = Source->Width(), H = Source->Height();
    std::vector<TTileBitmap> Tiles;
    for (int J = 0; std::int64_t(SegmentSize) * J < H; ++J) {
        const int Top = SegmentSize * J;
        for (int X = 0; X < W; X += SegmentSize) {
            TTileBitmap& Tile = Tiles.emplace_back(SegmentSize);
            Tile.Clear(clSilver, clSilver);
            Source->ReadCell(Tile, X, std::min(W - X, SegmentSize), Top,
                             std::min(SegmentSize, H - Top));
        }
    }
    return Tiles;
}

struct TEncodeRun {
    double Seconds = 0;
    std::uint64_t Bytes = 0;
};

// Workers take the next tile until none is left, each with its own output buffer.
TEncodeRun EncodeAll(const std::vector<TTileBitmap>& Tiles, unsigned Threads) {
    std::atomic<std::size_t> Next{0};
    std::atomic<std::uint64_t> Bytes{0};
    const auto Start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> Workers;
        for (unsigned Index = 0; Index < Threads; ++Index)
            Workers.emplace_back([&] {
                std::vector<std::uint8_t> Out;
                for (std::size_t Tile = Next++; Tile < Tiles.size(); Tile = Next++) {
                    EncodeJpegSegment(Tiles[Tile], Out);
                    Bytes += Out.size();
                }
            });
    }
    const std::chrono::duration<double> Elapsed = std::chrono::steady_clock::now() - Start;
    return {Elapsed.count(), Bytes.load()};
}

int Run(int Argc, char** Argv) {
    if (Argc != 3) {
        std::fprintf(stderr, "Usage: zentrova_encode_limit SOURCE THREADS\n");
        return 2;
    }
    const unsigned Threads = std::max(std::stoi(Argv[2]), 1);
    const std::vector<TTileBitmap> Tiles = ReadImageCells(Argv[1]);
    const TEncodeRun Result = EncodeAll(Tiles, Threads);
    std::printf("tiles=%zu threads=%u seconds=%.3f tiles_per_second=%.1f bytes=%llu\n",
                Tiles.size(), Threads, Result.Seconds, double(Tiles.size()) / Result.Seconds,
                static_cast<unsigned long long>(Result.Bytes));
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_encode_limit", zentrova::bench::Run, Argc, Argv);
}
