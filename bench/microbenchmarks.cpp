// Microbenchmarks, one stage of a pass each: painting a tile, reading a cell of a source whose
// pages are in the cache, encoding a photographic and a flat tile, halving a tile for the level
// below, storing a blank segment as a new file and over an existing one, the checksum of the
// files a gather checks, and the first touch of a large working buffer. The bitmaps come from a
// photograph (bench_files.h) and live in a scratch folder for the binary's run.
#include "bench_files.h"
#include "support/temp_dir.h"

#include "bmp_source.h"
#include "checked_file.h"
#include "jpeg_encoder.h"
#include "large_buffer.h"
#include "pyramid_builder.h"
#include "segment_file.h"
#include "tile_bitmap.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace zentrova::bench {
namespace {

constexpr int SegmentSize = 256;
constexpr int WideSourceRows = 4 * SegmentSize;

class TBenchFiles {
  public:
    TBenchFiles() : FPhotoBmp(FScratch / "photo.bmp") { DecodePhotoToBmp(BenchPhoto(), FPhotoBmp); }
    const std::string& PhotoBmp() const { return FPhotoBmp; }
    std::string Scratch(const std::string& Name) const { return FScratch / Name; }

    // A source Width pixels wide made of the photograph's rows, made on first use.
    std::string WideSource(int Width) const {
        const std::string Path = FScratch / ("wide-" + std::to_string(Width) + ".bmp");
        if (!std::filesystem::exists(Path))
            WidenPhotoBmp(FPhotoBmp, Path, Width, WideSourceRows);
        return Path;
    }

  private:
    test::TTempDir FScratch;
    std::string FPhotoBmp;
};

TBenchFiles& Files() {
    static TBenchFiles Instance;
    return Instance;
}

struct TCell {
    int X;
    int BottomRow;
};

// The full cells of Source in the order a pass reads them: bands from the top of the image,
// cells from the left.
std::vector<TCell> FullCellsInPassOrder(const TSourceBitmap& Source) {
    std::vector<TCell> Cells;
    const int Bands = Source.ImageHeight() / SegmentSize;
    for (int Band = 0; Band < Bands; ++Band)
        for (int X = 0; X + SegmentSize <= Source.ImageWidth(); X += SegmentSize)
            Cells.push_back({X, Source.ImageHeight() - SegmentSize * (Band + 1)});
    return Cells;
}

std::vector<TTileBitmap> PhotoTiles() {
    TSourceBitmap Source(Files().PhotoBmp());
    std::vector<TTileBitmap> Tiles;
    for (const TCell& Cell : FullCellsInPassOrder(Source)) {
        TTileBitmap& Tile = Tiles.emplace_back(SegmentSize);
        Source.ReadSegment(Tile, Cell.X, SegmentSize, Cell.BottomRow, 0);
    }
    return Tiles;
}

std::vector<std::uint8_t> BlankSegmentBytes() {
    TTileBitmap Tile(SegmentSize);
    Tile.Clear(clSilver, clSilver);
    return EncodeJpegSegment(Tile);
}

void ReportTiles(benchmark::State& State, std::size_t EncodedBytes) {
    State.SetItemsProcessed(State.iterations());
    State.counters["bytes_per_tile"] =
        benchmark::Counter(double(EncodedBytes) / double(State.iterations()));
}

void BM_Clear(benchmark::State& State) {
    TTileBitmap Tile(SegmentSize);
    for (auto _ : State) {
        Tile.Clear(clSilver, clGray);
        benchmark::DoNotOptimize(Tile.ScanLine(SegmentSize / 2));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * SegmentSize * SegmentSize * 3);
}
BENCHMARK(BM_Clear);

// Cycles through every full cell, so the reader's positioned reads of a few cells at a time
// are part of the cost just as in a pass. Argument: the source's width in pixels.
void BM_ReadSegment(benchmark::State& State) {
    TSourceBitmap Source(Files().WideSource(int(State.range(0))));
    const std::vector<TCell> Cells = FullCellsInPassOrder(Source);
    TTileBitmap Tile(SegmentSize);
    for (const TCell& Cell : Cells)
        Source.ReadSegment(Tile, Cell.X, SegmentSize, Cell.BottomRow, 0);
    std::size_t Next = 0;
    for (auto _ : State) {
        const TCell& Cell = Cells[Next];
        Source.ReadSegment(Tile, Cell.X, SegmentSize, Cell.BottomRow, 0);
        benchmark::ClobberMemory();
        Next = (Next + 1) % Cells.size();
    }
    State.SetItemsProcessed(State.iterations());
    State.SetBytesProcessed(State.iterations() * SegmentSize * SegmentSize * 3);
}
// 2048: a band's rows fit one read; 16384: a band is read a few cells at a time.
BENCHMARK(BM_ReadSegment)->Arg(2048)->Arg(16384);

// Cycles through every full cell of the photograph, so the figure is an average over the
// detail of a real picture rather than one lucky tile.
void BM_EncodePhotoTile(benchmark::State& State) {
    const std::vector<TTileBitmap> Tiles = PhotoTiles();
    std::vector<std::uint8_t> Out;
    std::size_t Next = 0, EncodedBytes = 0;
    for (auto _ : State) {
        EncodeJpegSegment(Tiles[Next], Out);
        EncodedBytes += Out.size();
        Next = (Next + 1) % Tiles.size();
    }
    ReportTiles(State, EncodedBytes);
}
BENCHMARK(BM_EncodePhotoTile)->UseRealTime();

void BM_EncodeFlatTile(benchmark::State& State) {
    TTileBitmap Tile(SegmentSize);
    Tile.Clear(clSilver, clSilver);
    std::vector<std::uint8_t> Out;
    std::size_t EncodedBytes = 0;
    for (auto _ : State) {
        EncodeJpegSegment(Tile, Out);
        EncodedBytes += Out.size();
    }
    ReportTiles(State, EncodedBytes);
}
BENCHMARK(BM_EncodeFlatTile)->UseRealTime();

void BM_HalveTile(benchmark::State& State) {
    const std::vector<TTileBitmap> Tiles = PhotoTiles();
    std::vector<std::uint8_t> Half(3 * SegmentSize * SegmentSize / 4);
    std::size_t Next = 0;
    for (auto _ : State) {
        HalveTile(Tiles[Next], Half.data(), 3 * SegmentSize / 2);
        benchmark::DoNotOptimize(Half.data());
        Next = (Next + 1) % Tiles.size();
    }
    State.SetBytesProcessed(State.iterations() * 3 * SegmentSize * SegmentSize);
}
BENCHMARK(BM_HalveTile)->UseRealTime();

// A megabyte at a time, as a gather checks a part's rows.
void BM_Checksum(benchmark::State& State) {
    std::vector<std::uint8_t> Bytes(1 << 20);
    for (std::size_t Index = 0; Index < Bytes.size(); ++Index)
        Bytes[Index] = std::uint8_t(Index * 7);
    for (auto _ : State) {
        TChecksum Sum;
        Sum.Add(Bytes.data(), Bytes.size());
        benchmark::DoNotOptimize(Sum.Value());
    }
    State.SetBytesProcessed(State.iterations() * std::int64_t(Bytes.size()));
}
BENCHMARK(BM_Checksum);

// A 4 MiB working buffer mapped fresh, written once through and released, as a process that
// cuts a small part of an image uses its source chunk and its pyramid's half rows: in 4 KiB
// pages (what the memory allocator hands out for a fresh process), then as a TLargeBuffer, in
// huge pages where the system grants them. Per byte first touched.
void BM_FirstTouch_SmallPages(benchmark::State& State) {
    constexpr std::size_t Size = 4 << 20;
    for (auto _ : State) {
        void* Area =
            ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::madvise(Area, Size, MADV_NOHUGEPAGE);
        std::memset(Area, 1, Size);
        benchmark::DoNotOptimize(Area);
        ::munmap(Area, Size);
    }
    State.SetBytesProcessed(State.iterations() * std::int64_t(Size));
}
BENCHMARK(BM_FirstTouch_SmallPages)->UseRealTime();

void BM_FirstTouch_LargeBuffer(benchmark::State& State) {
    constexpr std::size_t Size = 4 << 20;
    for (auto _ : State) {
        TLargeBuffer Buffer(Size);
        std::memset(Buffer.Data(), 1, Size);
        benchmark::DoNotOptimize(Buffer.Data());
    }
    State.SetBytesProcessed(State.iterations() * std::int64_t(Size));
}
BENCHMARK(BM_FirstTouch_LargeBuffer)->UseRealTime();

// Every iteration creates a file under a name not used before, as a pass into an empty folder
// does.
void BM_WriteSegmentFile_New(benchmark::State& State) {
    const std::vector<std::uint8_t> Bytes = BlankSegmentBytes();
    const std::string Folder = Files().Scratch("new");
    std::filesystem::create_directory(Folder);
    long Next = 0;
    for (auto _ : State) {
        WriteSegmentFile(Folder + "/Segment_9_" + std::to_string(Next) + "_0.jpg", Bytes.data(),
                         Bytes.size());
        ++Next;
    }
    State.SetItemsProcessed(State.iterations());
    std::filesystem::remove_all(Folder);
}
BENCHMARK(BM_WriteSegmentFile_New)->UseRealTime();

// Every iteration replaces one of a few hundred existing files, as a rerun into the same
// folder does.
void BM_WriteSegmentFile_Replace(benchmark::State& State) {
    constexpr int Names = 256;
    const std::vector<std::uint8_t> Bytes = BlankSegmentBytes();
    const std::string Folder = Files().Scratch("replace");
    std::filesystem::create_directory(Folder);
    std::vector<std::string> Paths;
    for (int Index = 0; Index < Names; ++Index) {
        Paths.push_back(Folder + "/Segment_4_" + std::to_string(Index) + "_0.jpg");
        WriteSegmentFile(Paths.back(), Bytes.data(), Bytes.size());
    }
    std::size_t Next = 0;
    for (auto _ : State) {
        WriteSegmentFile(Paths[Next], Bytes.data(), Bytes.size());
        Next = (Next + 1) % Paths.size();
    }
    State.SetItemsProcessed(State.iterations());
    std::filesystem::remove_all(Folder);
}
BENCHMARK(BM_WriteSegmentFile_Replace)->UseRealTime();

} // namespace
} // namespace zentrova::bench

BENCHMARK_MAIN();
