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

// The slots' buffers together stay within this: three chunks of 4 MiB (and their rows'
// alignment) while the device's block is 512 bytes, two where it is 4 KiB.
constexpr std::size_t DirectBudget = 13 << 20;
constexpr int MostSlots = 3;
constexpr unsigned RingEntries = 256;
// Completions of up to two chunks of 256 rows in flight, with room to spare.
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
    const std::size_t ChunkBytes = ChunkShapeAt(FGeometry, 0, FGeometry.BandRows, 0).Stride *
                                   std::size_t(std::max(FGeometry.BandRows, 1));
    const std::size_t SlotBytes = ChunkBytes + 2 * FAlignment * std::size_t(FGeometry.BandRows);
    FSlots.resize(std::size_t(std::clamp<std::size_t>(DirectBudget / SlotBytes, 2, MostSlots)));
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

TDirectSourceReader::TLoad TDirectSourceReader::Load(const TChunkShape& Chunk,
                                                     std::vector<const std::uint8_t*>& RowData,
                                                     std::vector<std::size_t>& Delivered) {
    if (FBroken)
        return TLoad::Failed;
    int Next = FCurrent < 0 ? 0 : (FCurrent + 1) % int(FSlots.size());
    if (FSlots[Next].Chunk != Chunk) {
        Restart(Chunk);
        Next = 0;
    } else if (FCurrent >= 0) {
        FSlots[FCurrent].Chunk.reset();
        PlanAfterLast(FCurrent);
    }
    FCurrent = Next;
    TSlot& Slot = FSlots[Next];
    WaitFor(Next);
    if (FBroken)
        return TLoad::Failed;
    Finish(Slot, Delivered);
    RowData.resize(std::size_t(Chunk.Rows));
    for (int Row = 0; Row < Chunk.Rows; ++Row) {
        const TRead& Read = Slot.Reads[Chunk.WholeRows ? 0 : std::size_t(Row)];
        const std::size_t Into = Chunk.WholeRows ? Chunk.Stride * std::size_t(Row) : 0;
        RowData[std::size_t(Row)] = Slot.Buffer.Data() + Read.At + Read.Head + Into;
    }
    return TLoad::Loaded;
}

// The pass asked for a chunk other than the one planned next: start over from it.
void TDirectSourceReader::Restart(const TChunkShape& Chunk) {
    WaitForAll();
    for (TSlot& Slot : FSlots)
        Slot.Chunk.reset();
    FCurrent = -1;
    Plan(0, Chunk);
    FLast = 0;
    for (int Slot = 1; Slot < int(FSlots.size()); ++Slot)
        PlanAfterLast(Slot);
}

void TDirectSourceReader::PlanAfterLast(int Slot) {
    if (FLast < 0 || !FSlots[FLast].Chunk)
        return;
    const std::optional<TChunkShape> Next = NextChunkShape(FGeometry, *FSlots[FLast].Chunk);
    if (!Next)
        return;
    Plan(Slot, *Next);
    FLast = Slot;
}

void TDirectSourceReader::Plan(int Index, const TChunkShape& Chunk) {
    TSlot& Slot = FSlots[Index];
    Slot.Chunk = Chunk;
    Slot.Direct = ReadsDirectly(Chunk);
    LayOut(Slot, Chunk);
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

// Where each read of the chunk goes: one for a run of whole rows, else one per row, each row at
// an aligned place of its own.
void TDirectSourceReader::LayOut(TSlot& Slot, const TChunkShape& Chunk) const {
    const int Count = Chunk.WholeRows ? 1 : Chunk.Rows;
    const std::size_t Wanted =
        Chunk.WholeRows ? Chunk.Stride * std::size_t(Chunk.Rows) : Chunk.Stride;
    const std::size_t Spacing = RoundUp(Wanted, FAlignment) + FAlignment;
    Slot.Reads.resize(std::size_t(Count));
    for (int Index = 0; Index < Count; ++Index) {
        TRead& Read = Slot.Reads[std::size_t(Index)];
        const std::int64_t Offset = Chunk.RowOffset(FGeometry, Index);
        Read.Offset = Offset / std::int64_t(FAlignment) * std::int64_t(FAlignment);
        Read.Head = std::size_t(Offset - Read.Offset);
        Read.Wanted = Wanted;
        Read.Length = RoundUp(Read.Head + Wanted, FAlignment);
        Read.At = Spacing * std::size_t(Index);
        Read.Result = 0;
    }
    const std::size_t Needed = Spacing * std::size_t(Count);
    // Page-aligned, which is at least the alignment direct reads need.
    if (Slot.Buffer.Size() < Needed) {
        Slot.Buffer = TLargeBuffer(); // the old one goes first: never both held at once
        Slot.Buffer = TLargeBuffer(Needed);
    }
}

void TDirectSourceReader::Submit(int Index) {
    TSlot& Slot = FSlots[Index];
    for (std::size_t Read = 0; Read < Slot.Reads.size(); ++Read) {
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
        const TRead& Into = Slot.Reads[Read];
        io_uring_prep_read(Entry, FDirectFile.Get(), Slot.Buffer.Data() + Into.At,
                           unsigned(Into.Length), __u64(Into.Offset));
        io_uring_sqe_set_data64(Entry, __u64(Index) << 32 | __u64(Read));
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
        Slot.Reads[std::size_t(Data & 0xffffffffu)].Result = Completion->res;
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

// Completes the slot's chunk as a positioned read made now would deliver it.
void TDirectSourceReader::Finish(TSlot& Slot, std::vector<std::size_t>& Delivered) {
    const TChunkShape& Chunk = *Slot.Chunk;
    for (TRead& Read : Slot.Reads) {
        std::size_t Got = 0;
        if (Slot.Direct && Read.Result > 0 && std::size_t(Read.Result) > Read.Head)
            Got = std::min(std::size_t(Read.Result) - Read.Head, Read.Wanted);
        // Refused (EINVAL, EOPNOTSUPP) or failed: the page cache reads the rest, as before.
        if (Slot.Direct && Read.Result < 0 && Read.Result != -EAGAIN && Read.Result != -EINTR)
            FRefused = true;
        if (Slot.Direct && Got == Read.Wanted) {
            FDirectBytes += Got;
        } else {
            Got = ReadAt(FDescriptor, Slot.Buffer.Data() + Read.At + Read.Head, Read.Wanted,
                         Read.Offset + std::int64_t(Read.Head));
        }
        Read.Result = int(Read.Head + Got);
    }
    // Read ahead, a chunk may hold bytes the file has lost since.
    std::int64_t FileSize = INT64_MAX;
    struct stat Status {};
    if (Slot.Direct && ::fstat(FDescriptor, &Status) == 0)
        FileSize = Status.st_size;
    Delivered.assign(std::size_t(Chunk.Rows), 0);
    for (int Row = 0; Row < Chunk.Rows; ++Row) {
        const TRead& Read = Slot.Reads[Chunk.WholeRows ? 0 : std::size_t(Row)];
        const std::size_t Before = Chunk.WholeRows ? Chunk.Stride * std::size_t(Row) : 0;
        const std::size_t Got = std::size_t(Read.Result) - Read.Head;
        const std::size_t Held = Got > Before ? std::min(Got - Before, Chunk.Stride) : 0;
        const std::int64_t RowOffset = Read.Offset + std::int64_t(Read.Head + Before);
        const std::int64_t InFile = std::max<std::int64_t>(FileSize - RowOffset, 0);
        Delivered[std::size_t(Row)] = std::size_t(std::min<std::int64_t>(Held, InFile));
    }
}

} // namespace zentrova
