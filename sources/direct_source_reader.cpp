#include "direct_source_reader.h"

#include "file_handle.h"
#include "source_read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <liburing.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

// A window holds at most this much of a band's pixels. Read alone cold, the 9.7 GB source 98304
// pixels wide (a band of 72 MiB) took 2.52 s with windows of 80 MiB (a band each, one run of the
// file), 2.94 s with 40 MiB and 3.56 s with 20 MiB (a request per row of 145 and 80 KB), and the
// cold pass 6.54, 6.65 and 8.45 s (bench/cold_reads, bench/RESULTS.md); in a later paired series
// the passes with 40 and 80 MiB took the same time cold and warm, and 40 MiB hold half the memory.
// Requests of 4 MiB: the most this disk takes in one (max_sectors_kb); the block layer would cut
// larger ones.
constexpr std::size_t WindowBudget = 40 << 20;
constexpr std::size_t ReaderBudget = 2 * WindowBudget;
constexpr int MostSlots = 4;
constexpr std::size_t RequestBytes = 4 << 20;
constexpr unsigned RingEntries = 256;
// Completions of two windows read a request per row (256 rows, a request each or a few more
// where a row piece exceeds RequestBytes), with room to spare; more wait in the kernel's
// overflow list.
constexpr unsigned CompletionEntries = 2048;

std::size_t RoundUp(std::size_t Value, std::size_t Step) {
    return (Value + Step - 1) / Step * Step;
}

// The alignment of offsets, lengths and memory that direct reads of Descriptor's file need; 0
// where the file system does not read from a device directly. File systems that take O_DIRECT
// without reading past the page cache (tmpfs since Linux 6.6) do not report an alignment, and
// neither does a kernel before 6.1: both are read through the page cache.
std::size_t DirectAlignment(int Descriptor) {
    struct statx Status {};
    if (::statx(Descriptor, "", AT_EMPTY_PATH, STATX_DIOALIGN, &Status) != 0 ||
        !(Status.stx_mask & STATX_DIOALIGN) || Status.stx_dio_mem_align == 0 ||
        Status.stx_dio_offset_align == 0)
        return 0;
    return std::max<std::size_t>(Status.stx_dio_mem_align, Status.stx_dio_offset_align);
}

} // namespace

TSourceReads SourceReadsFromEnvironment() {
    const char* Value = std::getenv("ZENTROVA_SOURCE_READS");
    const std::string Reads = Value ? Value : "";
    if (Reads == "direct")
        return TSourceReads::Direct;
    if (Reads == "page-cache")
        return TSourceReads::PageCache;
    return TSourceReads::Auto;
}

std::unique_ptr<TDirectSourceReader>
TDirectSourceReader::Open(int Descriptor, const TSourceGeometry& Geometry, TSourceReads Reads) {
    if (Reads == TSourceReads::PageCache)
        return nullptr;
    // A second open file description of the same file, whatever its name is by now.
    const std::string Path = "/proc/self/fd/" + std::to_string(Descriptor);
    TFileHandle Direct(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    if (!Direct.IsOpen())
        return nullptr;
    const std::size_t Alignment = DirectAlignment(Direct.Get());
    if (Alignment == 0)
        return nullptr;
    auto Ring = std::make_unique<io_uring>();
    io_uring_params Parameters{};
    Parameters.flags = IORING_SETUP_CQSIZE;
    Parameters.cq_entries = CompletionEntries;
    if (io_uring_queue_init_params(RingEntries, Ring.get(), &Parameters) != 0)
        return nullptr;
    return std::unique_ptr<TDirectSourceReader>(new TDirectSourceReader(
        Descriptor, std::move(Direct), Geometry, Reads, Alignment, std::move(Ring)));
}

TDirectSourceReader::TDirectSourceReader(int Descriptor, TFileHandle DirectFile,
                                         const TSourceGeometry& Geometry, TSourceReads Reads,
                                         std::size_t Alignment, std::unique_ptr<io_uring> Ring)
    : FDescriptor(Descriptor), FDirectFile(std::move(DirectFile)), FGeometry(Geometry),
      FReads(Reads), FAlignment(Alignment), FRing(std::move(Ring)) {
    const std::size_t Rows = std::size_t(std::max(FGeometry.BandRows, 1));
    const std::size_t BandBytes = std::size_t(FGeometry.FileRowSize) * Rows;
    const std::size_t WindowBytes = std::min(BandBytes, WindowBudget) + 2 * FAlignment * Rows;
    FSlots.resize(std::size_t(std::clamp<std::size_t>(ReaderBudget / WindowBytes, 2, MostSlots)));
}

TDirectSourceReader::~TDirectSourceReader() {
    if (FBroken) {
        // Reads may still land in the buffers: they are left to the process's end.
        for (TSlot& Slot : FSlots)
            Slot.Buffer.Abandon();
    } else {
        WaitForAll();
    }
    io_uring_queue_exit(FRing.get());
}

bool TDirectSourceReader::TSlot::Holds(const TChunkShape& Chunk) const {
    if (!First || Chunk.FirstFileRow != First->FirstFileRow || Chunk.Rows != First->Rows)
        return false;
    if (Contiguous)
        return true;
    return !Chunk.WholeRows && Chunk.X >= First->X &&
           std::int64_t(Chunk.X) + Chunk.Columns <= std::int64_t(Last.X) + Last.Columns;
}

TDirectSourceReader::TLoad TDirectSourceReader::Load(const TChunkShape& Chunk,
                                                     std::vector<const std::uint8_t*>& RowData,
                                                     std::vector<std::size_t>& Delivered) {
    if (FBroken)
        return TLoad::Failed;
    if (FCurrent < 0 || !FSlots[FCurrent].Holds(Chunk)) {
        const int Next = FCurrent < 0 ? 0 : (FCurrent + 1) % int(FSlots.size());
        if (FCurrent >= 0 && FSlots[Next].Holds(Chunk)) {
            FSlots[FCurrent].First.reset();
            PlanAfterLast(FCurrent);
            FCurrent = Next;
        } else {
            Restart(Chunk);
        }
    }
    TSlot& Slot = FSlots[FCurrent];
    WaitFor(FCurrent);
    if (FBroken)
        return TLoad::Failed;
    if (!Slot.Finished)
        Finish(Slot);
    Serve(Slot, Chunk, RowData, Delivered);
    return TLoad::Loaded;
}

// The pass asked for a chunk no window holds next: start over from it.
void TDirectSourceReader::Restart(const TChunkShape& Chunk) {
    WaitForAll();
    for (TSlot& Slot : FSlots)
        Slot.First.reset();
    Plan(0, Chunk);
    FCurrent = 0;
    FLast = 0;
    for (int Slot = 1; Slot < int(FSlots.size()); ++Slot)
        PlanAfterLast(Slot);
}

void TDirectSourceReader::PlanAfterLast(int Slot) {
    if (FLast < 0 || !FSlots[FLast].First)
        return;
    const std::optional<TChunkShape> Next = NextChunkShape(FGeometry, FSlots[FLast].Last);
    if (!Next)
        return;
    Plan(Slot, *Next);
    FLast = Slot;
}

// A window read directly takes the chunks that follow Chunk in its band while they fit the
// budget; one read through the page cache is the chunk alone, copied when the pass takes it.
void TDirectSourceReader::Plan(int Index, const TChunkShape& Chunk) {
    TSlot& Slot = FSlots[Index];
    Slot.First = Chunk;
    Slot.Last = Chunk;
    Slot.Direct = ReadsDirectly(Chunk);
    Slot.Finished = false;
    while (Slot.Direct) {
        const std::optional<TChunkShape> Next = NextChunkShape(FGeometry, Slot.Last);
        if (!Next || Next->FirstFileRow != Chunk.FirstFileRow || Next->Rows != Chunk.Rows ||
            3 * (std::size_t(Next->X) + std::size_t(Next->Columns) - std::size_t(Chunk.X)) *
                    std::size_t(Chunk.Rows) >
                WindowBudget)
            break;
        Slot.Last = *Next;
    }
    Slot.Contiguous = Chunk.WholeRows ||
                      (Chunk.X == 0 && Slot.Last.X + Slot.Last.Columns == FGeometry.ImageWidth);
    LayOut(Slot);
    if (Slot.Direct)
        Submit(Index);
}

bool TDirectSourceReader::ReadsDirectly(const TChunkShape& Chunk) {
    if (FRefused)
        return false;
    if (FReads == TSourceReads::Direct)
        return true;
    const int Top = TopImageRowOf(FGeometry, Chunk);
    if (Top != FBandTop) {
        FBandCached = BandIsCached(FDescriptor, FGeometry, Chunk);
        FBandTop = Top;
    }
    return !FBandCached;
}

// The window's runs: its band's rows end to end where it spans their whole width, else one per
// row, each at an aligned place of its own.
void TDirectSourceReader::LayOut(TSlot& Slot) const {
    const TChunkShape& First = *Slot.First;
    Slot.Runs.clear();
    Slot.Requests.clear();
    if (Slot.Contiguous) {
        AddRun(Slot, First.FileOffset, std::size_t(FGeometry.FileRowSize) * std::size_t(First.Rows),
               0);
    } else {
        const std::size_t Wanted = 3 * (std::size_t(Slot.Last.X) + Slot.Last.Columns - First.X);
        const std::size_t Spacing = RoundUp(Wanted, FAlignment) + FAlignment;
        for (int Row = 0; Row < First.Rows; ++Row)
            AddRun(Slot, First.RowOffset(FGeometry, Row), Wanted, Spacing * std::size_t(Row));
    }
    const TRequest& End = Slot.Requests.back();
    const std::size_t Needed = End.At + End.Length;
    // Page-aligned, which is at least the alignment direct reads need, and offered huge pages:
    // into 4 KiB pages this disk took direct reads at 0.9 to 1.7 GB/s at depths of 4 and more
    // whatever their size, into huge pages at 2.6 to 6.1 GB/s at depths of 8 and more
    // (bench/cold_reads --disk).
    if (Slot.Buffer.Size() < Needed) {
        Slot.Buffer = TLargeBuffer(); // the old one goes first: never both held at once
        Slot.Buffer = TLargeBuffer(Needed);
    }
}

// A run of Wanted bytes from the file's Start, its aligned reads laid out from At, in requests of
// equal size up to RequestBytes.
void TDirectSourceReader::AddRun(TSlot& Slot, std::int64_t Start, std::size_t Wanted,
                                 std::size_t At) const {
    TRun Run;
    const std::int64_t Offset = Start / std::int64_t(FAlignment) * std::int64_t(FAlignment);
    Run.Head = std::size_t(Start - Offset);
    Run.Wanted = Wanted;
    Run.At = At;
    Run.First = Slot.Requests.size();
    const std::size_t Length = RoundUp(Run.Head + Wanted, FAlignment);
    Run.Count = (Length + RequestBytes - 1) / RequestBytes;
    const std::size_t Piece = RoundUp((Length + Run.Count - 1) / Run.Count, FAlignment);
    for (std::size_t Done = 0; Done < Length; Done += Piece)
        Slot.Requests.push_back(
            {Offset + std::int64_t(Done), std::min(Piece, Length - Done), At + Done, 0});
    Run.Count = Slot.Requests.size() - Run.First;
    Slot.Runs.push_back(Run);
}

void TDirectSourceReader::Submit(int Index) {
    TSlot& Slot = FSlots[Index];
    for (std::size_t Request = 0; Request < Slot.Requests.size(); ++Request) {
        io_uring_sqe* Entry = io_uring_get_sqe(FRing.get());
        while (!Entry) {
            if (int Error = io_uring_submit(FRing.get());
                Error < 0 && Error != -EINTR && Error != -EAGAIN && Error != -EBUSY) {
                FBroken = true;
                return;
            }
            Reap(false);
            Entry = io_uring_get_sqe(FRing.get());
        }
        TRequest& Read = Slot.Requests[Request];
        Read.Result = 0;
        io_uring_prep_read(Entry, FDirectFile.Get(), Slot.Buffer.Data() + Read.At,
                           unsigned(Read.Length), __u64(Read.Offset));
        io_uring_sqe_set_data64(Entry, __u64(Index) << 32 | __u64(Request));
        ++Slot.Pending;
    }
    for (;;) {
        const int Error = io_uring_submit(FRing.get());
        if (Error >= 0)
            return;
        if (Error != -EINTR && Error != -EAGAIN && Error != -EBUSY) {
            FBroken = true;
            return;
        }
        Reap(false);
    }
}

// Takes the completions there are; with Wait, at least one.
void TDirectSourceReader::Reap(bool Wait) {
    io_uring_cqe* Completion = nullptr;
    if (Wait) {
        int Error;
        while ((Error = io_uring_wait_cqe(FRing.get(), &Completion)) == -EINTR) {
        }
        if (Error < 0) {
            FBroken = true;
            return;
        }
    }
    unsigned Head;
    unsigned Seen = 0;
    io_uring_for_each_cqe(FRing.get(), Head, Completion) {
        const __u64 Data = io_uring_cqe_get_data64(Completion);
        TSlot& Slot = FSlots[std::size_t(Data >> 32)];
        Slot.Requests[std::size_t(Data & 0xffffffffu)].Result = Completion->res;
        --Slot.Pending;
        ++Seen;
    }
    io_uring_cq_advance(FRing.get(), Seen);
}

void TDirectSourceReader::WaitFor(int Index) {
    while (FSlots[Index].Pending > 0 && !FBroken)
        Reap(true);
}

void TDirectSourceReader::WaitForAll() {
    for (int Index = 0; Index < int(FSlots.size()); ++Index)
        WaitFor(Index);
}

// How much of each run the direct reads delivered: its requests in order, up to the first that
// fell short (the end of the file) or failed.
void TDirectSourceReader::Finish(TSlot& Slot) {
    for (TRun& Run : Slot.Runs) {
        std::size_t Read = 0;
        for (std::size_t Index = Run.First; Slot.Direct && Index < Run.First + Run.Count; ++Index) {
            const TRequest& Request = Slot.Requests[Index];
            // Refused (EINVAL, EOPNOTSUPP) or failed: the page cache reads the rest, as before.
            if (Request.Result < 0 && Request.Result != -EAGAIN && Request.Result != -EINTR)
                FRefused = true;
            if (Request.Result <= 0)
                break;
            Read += std::size_t(Request.Result);
            if (std::size_t(Request.Result) < Request.Length)
                break;
        }
        Run.Direct = Read > Run.Head ? std::min(Read - Run.Head, Run.Wanted) : 0;
    }
    Slot.Finished = true;
}

// Completes Chunk's rows as a positioned read made now would deliver them: what the direct reads
// left out comes through the page cache, and the file's size cuts what they read ahead.
void TDirectSourceReader::Serve(TSlot& Slot, const TChunkShape& Chunk,
                                std::vector<const std::uint8_t*>& RowData,
                                std::vector<std::size_t>& Delivered) {
    std::int64_t FileSize = INT64_MAX;
    struct stat Status {};
    if (Slot.Direct && ::fstat(FDescriptor, &Status) == 0)
        FileSize = Status.st_size;
    RowData.resize(std::size_t(Chunk.Rows));
    Delivered.assign(std::size_t(Chunk.Rows), 0);
    for (int Row = 0; Row < Chunk.Rows; ++Row) {
        const TRun& Run = Slot.Runs[Slot.Contiguous ? 0 : std::size_t(Row)];
        const std::int64_t RunStart = Slot.Requests[Run.First].Offset + std::int64_t(Run.Head);
        const std::int64_t Offset = Chunk.RowOffset(FGeometry, Row);
        const std::size_t Into = std::size_t(Offset - RunStart);
        std::uint8_t* Data = Slot.Buffer.Data() + Run.At + Run.Head + Into;
        std::size_t Held = Run.Direct > Into ? std::min(Run.Direct - Into, Chunk.Stride) : 0;
        FDirectBytes += Held;
        if (Held < Chunk.Stride)
            Held +=
                ReadAt(FDescriptor, Data + Held, Chunk.Stride - Held, Offset + std::int64_t(Held));
        RowData[std::size_t(Row)] = Data;
        Delivered[std::size_t(Row)] =
            std::size_t(std::min<std::int64_t>(Held, std::max<std::int64_t>(FileSize - Offset, 0)));
    }
}

} // namespace zentrova
