// What the disk under a file gives to direct reads at a given request size and queue depth:
// reads [Offset, Offset + Bytes) of the file with O_DIRECT through io_uring, Depth requests of
// Block bytes in flight, in file order, and prints GB/s. The pass's reader is sized from these
// figures (bench/cold_reads), so they are taken with the same kernel interface it uses. PAGES
// "huge" reads into memory offered transparent huge pages, as the reader's buffers are
// (TLargeBuffer), "small" into 4 KiB pages: a request is cut where the device's scatter list
// (max_segments) ends, so it reaches the device whole only from physically contiguous memory.
//
//   direct_depth FILE BLOCK DEPTH BYTES [OFFSET [small|huge]]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <liburing.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int Fail(const char* What, int Error) {
    std::fprintf(stderr, "direct_depth: %s: error %d\n", What, Error);
    return 1;
}

} // namespace

int main(int Count, char** Arguments) {
    if (Count < 5) {
        std::fprintf(stderr, "usage: direct_depth FILE BLOCK DEPTH BYTES [OFFSET [small|huge]]\n");
        return 2;
    }
    const std::size_t Block = std::strtoull(Arguments[2], nullptr, 10);
    const unsigned Depth = unsigned(std::strtoul(Arguments[3], nullptr, 10));
    const std::uint64_t Bytes = std::strtoull(Arguments[4], nullptr, 10);
    const std::uint64_t Offset = Count > 5 ? std::strtoull(Arguments[5], nullptr, 10) : 0;
    const int File = ::open(Arguments[1], O_RDONLY | O_DIRECT);
    if (File < 0)
        return Fail("open", errno);
    io_uring Ring;
    if (int Error = io_uring_queue_init(Depth, &Ring, 0); Error < 0)
        return Fail("io_uring_queue_init", Error);
    const bool Huge = Count > 6 && std::string(Arguments[6]) == "huge";
    constexpr std::size_t HugePage = 2 << 20;
    const std::size_t Size = Block * Depth + HugePage;
    void* Memory =
        ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED)
        return Fail("mmap", errno);
    auto* Buffers = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(Memory) + HugePage - 1) / HugePage * HugePage);
    ::madvise(Buffers, Block * Depth, Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);

    const auto Start = std::chrono::steady_clock::now();
    std::uint64_t Next = Offset, Done = 0;
    const std::uint64_t End = Offset + Bytes;
    unsigned InFlight = 0;
    auto Queue = [&](unsigned Slot) {
        io_uring_sqe* Entry = io_uring_get_sqe(&Ring);
        io_uring_prep_read(Entry, File, Buffers + Block * Slot, unsigned(Block), Next);
        io_uring_sqe_set_data64(Entry, Slot);
        Next += Block;
        ++InFlight;
    };
    for (unsigned Slot = 0; Slot < Depth && Next < End; ++Slot)
        Queue(Slot);
    io_uring_submit(&Ring);
    while (InFlight > 0) {
        io_uring_cqe* Completion = nullptr;
        if (int Error = io_uring_wait_cqe(&Ring, &Completion); Error < 0)
            return Fail("io_uring_wait_cqe", Error);
        if (Completion->res <= 0)
            return Fail("read", Completion->res);
        Done += std::uint64_t(Completion->res);
        const auto Slot = unsigned(io_uring_cqe_get_data64(Completion));
        io_uring_cqe_seen(&Ring, Completion);
        --InFlight;
        if (Next < End) {
            Queue(Slot);
            io_uring_submit(&Ring);
        }
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    std::printf("%zu\t%u\t%s\t%.3f\n", Block, Depth, Huge ? "huge" : "small",
                double(Done) / Seconds / 1e9);
    return 0;
}
