// TSourceReadAhead: streams the bands a pass is about to read into the page cache ahead of it,
// on a thread of its own, and drops the bands it brought in from the cache once the pass has
// left them. A band is a run of image rows; the pass takes bands from the top of the image down,
// and each band is fetched forwards through the file whatever the file's row order: reading a
// bottom-up file backwards defeats the disk and the kernel's own read-ahead. Bands that were
// already cached when fetched are left cached (where the kernel tells, from Linux 6.5 on; an
// older kernel drops every band behind the pass). It gives hints only: the reader still reads every
// byte itself, so a short or shrinking file shows exactly as without it. The thread is stopped
// and joined on destruction; when it cannot be started nothing is read ahead. Its memory is a
// few bands' bookkeeping; the bands themselves are page cache, not the process's memory.
#pragma once

#include "source_chunk.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace zentrova {

// Whether every page of the file's bytes [Offset, Offset + Bytes) is in the page cache (cachestat,
// Linux 6.5 and later); nothing where the kernel cannot tell.
std::optional<bool> IsCached(int Descriptor, std::int64_t Offset, std::int64_t Bytes);
// Whether the page cache holds every row of the band Chunk belongs to, whole rows of the file;
// false where the kernel cannot tell, so that such a band counts as one to read from the disk.
bool BandIsCached(int Descriptor, const TSourceGeometry& Geometry, const TChunkShape& Chunk);

class TSourceReadAhead {
  public:
    // Descriptor stays owned by the caller and open for this object's life. Nothing from
    // Geometry.EndRow down is fetched.
    TSourceReadAhead(int Descriptor, const TSourceGeometry& Geometry);
    ~TSourceReadAhead();
    TSourceReadAhead(const TSourceReadAhead&) = delete;
    TSourceReadAhead& operator=(const TSourceReadAhead&) = delete;

    // The pass now reads the band whose top image row is TopRow: fetch the following ones,
    // drop those above it.
    void Reading(int TopRow);

  private:
    struct TBand {
        int TopRow = 0;
        bool BroughtIn = false; // fetched from disk by us, so ours to drop
    };

    void Run();
    bool HasBandToDrop() const;
    int NextToFetch() const;
    std::int64_t BandBytes(int TopRow) const;
    std::int64_t FileOffsetOf(int TopRow) const;
    bool Fetch(int TopRow);
    void Drop(const TBand& Band) const;

    const int FDescriptor;
    const TSourceGeometry FGeometry;
    const int FBandRows;
    std::mutex FLock;
    std::condition_variable FWake;
    int FReading = -1;
    bool FStopping = false;
    std::deque<TBand> FFetched; // in pass order, from the band the pass reads on
    std::thread FThread;
};

} // namespace zentrova
