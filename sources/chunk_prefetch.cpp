#include "chunk_prefetch.h"

#include "errors.h"
#include "file_handle.h"
#include "source_read_ahead.h"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace zentrova {

void ReadChunkThroughPageCache(int Descriptor, const TSourceGeometry& Geometry,
                               const TChunkShape& Shape, TChunkBytes& Chunk) {
    const std::size_t Bytes = Shape.Stride * std::size_t(Shape.Rows);
    if (Chunk.Bytes.Size() < Bytes)
        Chunk.Bytes = TLargeBuffer(Bytes);
    Chunk.Delivered.assign(std::size_t(Shape.Rows), 0);
    Chunk.RowData.resize(std::size_t(Shape.Rows));
    for (int Row = 0; Row < Shape.Rows; ++Row)
        Chunk.RowData[Row] = Chunk.Bytes.Data() + Row * Shape.Stride;
    if (Shape.WholeRows) {
        std::size_t Got = ReadAt(Descriptor, Chunk.Bytes.Data(), Bytes, Shape.FileOffset);
        for (auto& Delivered : Chunk.Delivered) {
            Delivered = std::min(Got, Shape.Stride);
            Got -= Delivered;
        }
    } else {
        for (int Row = 0; Row < Shape.Rows; ++Row)
            Chunk.Delivered[Row] = ReadAt(Descriptor, Chunk.Bytes.Data() + Row * Shape.Stride,
                                          Shape.Stride, Shape.RowOffset(Geometry, Row));
    }
}

// Two readers keep ahead of the pass: one alone copies out of the page cache more slowly than
// the pass hands the cells on.
TChunkPrefetch::TChunkPrefetch(int Descriptor, const TSourceGeometry& Geometry, std::size_t Readers)
    : FDescriptor(Descriptor), FGeometry(Geometry), FSlots(std::max<std::size_t>(Readers, 1)) {
    try {
        for (TSlot& Slot : FSlots)
            Slot.Thread = std::thread(&TChunkPrefetch::ReadAhead, this, std::ref(Slot));
    } catch (const std::system_error& Error) {
        StopThreads();
        throw EThread("Thread creation error: " + SystemErrorText(Error.code().value()));
    }
}

TChunkPrefetch::~TChunkPrefetch() {
    StopThreads();
}

void TChunkPrefetch::StopThreads() {
    {
        const std::lock_guard Guard(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    for (TSlot& Slot : FSlots)
        if (Slot.Thread.joinable())
            Slot.Thread.join();
}

void TChunkPrefetch::WaitForReads(std::unique_lock<std::mutex>& Lock) {
    FWake.wait(Lock, [this] {
        return std::ranges::none_of(FSlots, [](const TSlot& Slot) { return Slot.Reading; });
    });
}

bool TChunkPrefetch::Load(const TChunkShape& Shape, TChunkBytes& Chunk) {
    std::unique_lock Lock(FLock);
    const auto Slot =
        std::ranges::find_if(FSlots, [&](const TSlot& Each) { return Each.Wanted == Shape; });
    if (Slot != FSlots.end())
        FWake.wait(Lock, [&] { return !Slot->Reading; });
    // A row read short ahead (the file shrank meanwhile) may have grown since: read it all now.
    const bool Ahead = Slot != FSlots.end() && Slot->Held &&
                       std::ranges::all_of(Slot->Bytes.Delivered,
                                           [&](std::size_t Got) { return Got == Shape.Stride; });
    if (Ahead) {
        std::swap(Chunk, Slot->Bytes);
        Slot->Wanted.reset();
        Slot->Held = false;
    } else {
        // Not the chunk the readers expected: whatever they hold is of no use.
        WaitForReads(Lock);
        for (TSlot& Each : FSlots) {
            Each.Wanted.reset();
            Each.Held = false;
        }
        Lock.unlock();
        if (!BandIsCached(FDescriptor, FGeometry, Shape))
            return false;
        ReadChunkThroughPageCache(FDescriptor, FGeometry, Shape, Chunk);
        Lock.lock();
    }
    Schedule(Shape);
    Lock.unlock();
    FWake.notify_all();
    if (Ahead)
        CutToFileSize(Shape, Chunk);
    return true;
}

// Gives each free slot the first chunk after Taken that no slot has yet. The slots hold the
// chunks right after Taken, in no order of theirs.
void TChunkPrefetch::Schedule(const TChunkShape& Taken) {
    const auto Held = [&](const TChunkShape& Shape) {
        return std::ranges::any_of(FSlots, [&](const TSlot& Slot) { return Slot.Wanted == Shape; });
    };
    std::optional<TChunkShape> Next = NextChunkShape(FGeometry, Taken);
    for (TSlot& Slot : FSlots) {
        while (Next && Held(*Next))
            Next = NextChunkShape(FGeometry, *Next);
        if (!Next)
            return;
        if (Slot.Wanted)
            continue;
        Slot.Wanted = Next;
        Slot.Reading = true;
        Next = NextChunkShape(FGeometry, *Next);
    }
}

std::vector<TChunkShape> TChunkPrefetch::ReadAheadChunks() {
    std::unique_lock Lock(FLock);
    WaitForReads(Lock);
    std::vector<TChunkShape> Held;
    for (const TSlot& Slot : FSlots)
        if (Slot.Held)
            Held.push_back(*Slot.Wanted);
    std::ranges::sort(Held, [&](const TChunkShape& A, const TChunkShape& B) {
        return TopImageRowOf(FGeometry, A) != TopImageRowOf(FGeometry, B)
                   ? TopImageRowOf(FGeometry, A) < TopImageRowOf(FGeometry, B)
                   : A.X < B.X;
    });
    return Held;
}

// Read ahead, a chunk may hold bytes the file has lost since.
void TChunkPrefetch::CutToFileSize(const TChunkShape& Shape, TChunkBytes& Chunk) const {
    struct stat Status {};
    if (::fstat(FDescriptor, &Status) != 0)
        return;
    for (int Row = 0; Row < Shape.Rows; ++Row) {
        std::size_t& Delivered = Chunk.Delivered[std::size_t(Row)];
        const std::int64_t Held = Status.st_size - Shape.RowOffset(FGeometry, Row);
        Delivered = std::size_t(std::clamp<std::int64_t>(Held, 0, std::int64_t(Delivered)));
    }
}

void TChunkPrefetch::ReadAhead(TSlot& Slot) {
    std::unique_lock Lock(FLock);
    for (;;) {
        FWake.wait(Lock, [&] { return FStopping || Slot.Reading; });
        if (FStopping)
            return;
        const TChunkShape Shape = *Slot.Wanted;
        Lock.unlock();
        bool Read = false;
        try {
            // A band the page cache lacks is left to the caller's way of reading the disk.
            if (BandIsCached(FDescriptor, FGeometry, Shape)) {
                ReadChunkThroughPageCache(FDescriptor, FGeometry, Shape, Slot.Bytes);
                Read = true;
            }
        } catch (...) {
            // The read is made again when the pass takes the chunk, and fails there if it must.
        }
        Lock.lock();
        Slot.Held = Read;
        Slot.Reading = false;
        FWake.notify_all();
    }
}

} // namespace zentrova
