#include "chunk_prefetch.h"

#include "errors.h"
#include "file_handle.h"
#include "source_read_ahead.h"

#include <algorithm>
#include <sched.h>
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

TChunkPrefetch::TChunkPrefetch(int Descriptor, const TSourceGeometry& Geometry)
    : FDescriptor(Descriptor), FGeometry(Geometry) {
    try {
        FThread = std::thread(&TChunkPrefetch::ReadAhead, this);
    } catch (const std::system_error& Error) {
        throw EThread("Thread creation error: " + SystemErrorText(Error.code().value()));
    }
}

TChunkPrefetch::~TChunkPrefetch() {
    {
        const std::lock_guard Guard(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
}

// The pass's thread, the encoders and this one: with two cores or fewer the read ahead would
// only take an encoder's time.
bool TChunkPrefetch::Worthwhile() {
    cpu_set_t Cores;
    CPU_ZERO(&Cores);
    if (::sched_getaffinity(0, sizeof Cores, &Cores) != 0)
        return false;
    return CPU_COUNT(&Cores) > 2;
}

bool TChunkPrefetch::Load(const TChunkShape& Shape, TChunkBytes& Chunk) {
    std::unique_lock Lock(FLock);
    FWake.wait(Lock, [this] { return !FReading; });
    // A row read short ahead (the file shrank meanwhile) may have grown since: read it all now.
    const bool Ahead =
        FHeld == Shape &&
        std::ranges::all_of(FAhead.Delivered, [&](std::size_t Got) { return Got == Shape.Stride; });
    FHeld.reset();
    if (Ahead) {
        std::swap(Chunk, FAhead);
    } else {
        Lock.unlock();
        if (!BandIsCached(FDescriptor, FGeometry, Shape))
            return false;
        ReadChunkThroughPageCache(FDescriptor, FGeometry, Shape, Chunk);
        Lock.lock();
    }
    FWanted = NextChunkShape(FGeometry, Shape);
    FReading = FWanted.has_value();
    Lock.unlock();
    FWake.notify_one();
    if (Ahead)
        CutToFileSize(Shape, Chunk);
    return true;
}

std::optional<TChunkShape> TChunkPrefetch::ReadAheadChunk() {
    std::unique_lock Lock(FLock);
    FWake.wait(Lock, [this] { return !FReading; });
    return FHeld;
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

void TChunkPrefetch::ReadAhead() {
    std::unique_lock Lock(FLock);
    for (;;) {
        FWake.wait(Lock, [this] { return FStopping || FReading; });
        if (FStopping)
            return;
        const TChunkShape Shape = *FWanted;
        Lock.unlock();
        bool Read = false;
        try {
            // A band the page cache lacks is left to the caller's way of reading the disk.
            if (BandIsCached(FDescriptor, FGeometry, Shape)) {
                ReadChunkThroughPageCache(FDescriptor, FGeometry, Shape, FAhead);
                Read = true;
            }
        } catch (...) {
            // The read is made again when the pass takes the chunk, and fails there if it must.
        }
        Lock.lock();
        if (Read)
            FHeld = Shape;
        FReading = false;
        FWake.notify_all();
    }
}

} // namespace zentrova
