// TChunkPrefetch: reads the chunks of a source the page cache holds (source_chunk.h) a few ahead
// of the pass, each on a thread of its own, so that while the pass copies the cells of one chunk
// the system copies the next ones out of the page cache: a copy out of the page cache takes one
// thread longer than the pass takes to copy the cells on. Every chunk comes out as a positioned
// read made when the pass takes it would deliver it, as far as the file's size can tell: a
// chunk read ahead short is read again, and each chunk is cut to the file's size when it is
// taken. A chunk the page cache does not hold (by cachestat) is not read ahead: the caller
// then decides how to read it. Memory: two chunks beside the caller's. Used by one thread.
#pragma once

#include "large_buffer.h"
#include "recycling_pool.h"
#include "source_chunk.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zentrova {

// A chunk's bytes as read, and where each of its rows lies.
struct TChunkBytes {
    TLargeBuffer Bytes;
    std::vector<const std::uint8_t*> RowData; // per chunk row
    std::vector<std::size_t> Delivered;       // bytes actually read, per chunk row
};

// Chunks that cells taken from them may still be painted from.
using TChunkPool = TRecyclingPool<TChunkBytes>;

// Reads Shape through the page cache into Chunk: one positioned read for a chunk of whole rows,
// else one per row.
void ReadChunkThroughPageCache(int Descriptor, const TSourceGeometry& Geometry,
                               const TChunkShape& Shape, TChunkBytes& Chunk);

class TChunkPrefetch {
  public:
    // Descriptor stays owned by the caller and open for this object's life; Readers threads
    // read a chunk ahead each. Fails with EThread when no thread can be started.
    TChunkPrefetch(int Descriptor, const TSourceGeometry& Geometry, std::size_t Readers = 2);
    ~TChunkPrefetch();
    TChunkPrefetch(const TChunkPrefetch&) = delete;
    TChunkPrefetch& operator=(const TChunkPrefetch&) = delete;

    // Puts Shape into Chunk, from the read ahead when it has it, else read now; then starts
    // reading the chunks after it. False when Shape was neither read ahead nor is in the page
    // cache, and Chunk is untouched.
    bool Load(const TChunkShape& Shape, TChunkBytes& Chunk);
    // Waits for the reads in flight; the chunks then held ahead, in the order they come.
    std::vector<TChunkShape> ReadAheadChunks();

  private:
    // One chunk ahead, read by a thread of its own.
    struct TSlot {
        std::optional<TChunkShape> Wanted; // being read, or read
        bool Reading = false;
        bool Held = false; // Bytes hold Wanted
        TChunkBytes Bytes;
        std::thread Thread;
    };

    void ReadAhead(TSlot& Slot);
    void StopThreads();
    void WaitForReads(std::unique_lock<std::mutex>& Lock);
    void Schedule(const TChunkShape& Taken);
    void CutToFileSize(const TChunkShape& Shape, TChunkBytes& Chunk) const;

    const int FDescriptor;
    const TSourceGeometry FGeometry;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::vector<TSlot> FSlots;
};

} // namespace zentrova
