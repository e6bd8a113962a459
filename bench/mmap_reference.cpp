// zentrova_mmap_reference SOURCE FOLDER THREADS: the pass with the cheapest possible read path,
// to judge the real one against. It maps the whole source into memory (the pass may not: a
// mapping's pages count in its memory) and copies each image cell from the mapping into the
// tile, then hands every cell in grid order to the same segment writer zentrova-cli uses, on
// THREADS threads, so the files written into FOLDER are the pass's own. Takes a bottom-up or
// top-down 24-bit BMP whose pixel rows are all in the file. Prints one line of key=value figures.
#include "bmp_source.h"
#include "division_pass.h"
#include "file_handle.h"
#include "segment_writers.h"
#include "tile_bitmap.h"
#include "tool_main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace zentrova::bench {
namespace {

constexpr int SegmentSize = 256;

class TMappedFile {
  public:
    explicit TMappedFile(const std::string& FileName)
        : FFile(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat Status {};
        if (!FFile.IsOpen() || ::fstat(FFile.Get(), &Status) != 0)
            throw std::runtime_error("cannot open " + FileName);
        FSize = std::size_t(Status.st_size);
        void* Address = ::mmap(nullptr, FSize, PROT_READ, MAP_SHARED, FFile.Get(), 0);
        if (Address == MAP_FAILED)
            throw std::runtime_error("cannot map " + FileName);
        FBytes = static_cast<const std::uint8_t*>(Address);
    }
    ~TMappedFile() { ::munmap(const_cast<std::uint8_t*>(FBytes), FSize); }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    const std::uint8_t* Bytes() const { return FBytes; }
    std::size_t Size() const { return FSize; }

  private:
    TFileHandle FFile;
    const std::uint8_t* FBytes = nullptr;
    std::size_t FSize = 0;
};

int Run(int Argc, char** Argv) {
    if (Argc != 4) {
        std::fprintf(stderr, "Usage: zentrova_mmap_reference SOURCE FOLDER THREADS\n");
        return 2;
    }
    const std::string Folder = Argv[2];
    const unsigned Threads = unsigned(std::max(std::stoi(Argv[3]), 1));
    const auto Start = std::chrono::steady_clock::now();
    int W = 0, H = 0;
    bool TopDown = false;
    std::int64_t PixelOffset = 0, RowSize = 0;
    {
        const TSourceBitmap Header(Argv[1]);
        W = Header.ImageWidth();
        H = Header.ImageHeight();
        TopDown = Header.TopDown();
        PixelOffset = Header.PixelOffset();
        RowSize = Header.FileRowSize();
    }
    const TMappedFile Source(Argv[1]);
    if (W >= 1 && std::uint64_t(PixelOffset + RowSize * H) > Source.Size())
        throw std::runtime_error("the source's pixel rows are not all in the file");

    const int S = SegmentSize;
    const int SizePower = SizePowerFor(W, H, S);
    const int N = 1 << SizePower;
    ForceDirectories(Folder);
    TTileBitmap Tile(S);
    const auto Sink = CreateSegmentWriter(Threads);
    const auto Write = [&](int Column, int Row) {
        Sink->WriteSegment(Tile, SegmentFileName(Folder, SizePower, Column, Row),
                           {SizePower, Column, Row});
    };
    int J = 0;
    for (; std::int64_t(S) * J < H; ++J) {
        const int Rows = std::min(S, H - S * J);
        int I = 0;
        for (int X = 0; X < W; X += S, ++I) {
            Tile.Clear(clSilver, clSilver);
            const std::size_t RunBytes = 3 * std::size_t(std::min(S, W - X));
            for (int Row = 0; Row < Rows; ++Row) {
                const std::int64_t ImageRow = std::int64_t(S) * J + Row;
                const std::int64_t FileRow = TopDown ? ImageRow : H - 1 - ImageRow;
                std::memcpy(Tile.ScanLine(Row),
                            Source.Bytes() + PixelOffset + RowSize * FileRow + 3 * std::int64_t(X),
                            RunBytes);
            }
            Write(I, J);
        }
        Tile.Clear(clSilver, clSilver);
        for (; I < N; ++I)
            Write(I, J);
    }
    for (; J < N; ++J)
        for (int I = 0; I < N; ++I)
            Write(I, J);
    Sink->Flush();
    const std::chrono::duration<double> Elapsed = std::chrono::steady_clock::now() - Start;
    std::printf("segments=%lld threads=%u seconds=%.3f\n", static_cast<long long>(N) * N, Threads,
                Elapsed.count());
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_mmap_reference", zentrova::bench::Run, Argc, Argv);
}
