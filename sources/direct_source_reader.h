// TDirectSourceReader: reads the chunks of a source (source_chunk.h) straight from the disk,
// past the page cache, into aligned buffers it owns, ahead of the pass. It reads windows: a
// window is the chunks the pass takes next from one band, as many as fit 40 MiB of pixels, and
// the reader holds two to four windows (at most 80 MiB, and each row's alignment); the pass
// takes chunks from one while the others are read. A window that spans its band's whole width
// is one run of the file, read in requests of up to 4 MiB all queued at once through io_uring;
// a narrower one (a band wider than a window, or a pass that starts in a band's middle) is read
// in a request per row. One request per 16 KB chunk row read a cold 9.7 GB source at about the
// rate the pass takes it, and the cold pass lagged the warm one; whole runs read it more than
// twice as fast (bench/RESULTS.md, "Cold reads in windows"). Data read this way is never put
// into the page cache, so a cold pass neither pays for filling it nor leaves it full.
// Bands the page cache already holds (by cachestat) are copied out of it with positioned reads
// when the pass takes them, one chunk at a time into the same buffers, unless direct reads are
// forced: a copy from the cache costs less than a read from the disk. The buffers are kept for
// the reader's life: freeing and making them again as bands alternated between cached and not
// grew the process to 56 MiB (the C library keeps such blocks in its heap once it has seen one
// freed). Every chunk comes out exactly as a positioned read at the time the pass takes it would
// deliver it: the bytes of a chunk row the direct reads did not deliver (the end of the file, a
// short or failed request) are read through the page cache when the pass takes it, and each
// chunk is cut to the file's size then, so a file that shrank after its window was read shows as
// it would have. Open gives nothing where the file system, the kernel or the process refuses
// direct reads or io_uring (tmpfs, some FUSE and network file systems): the caller then reads
// as before. Reads in flight are waited for on destruction. One thread at a time.
#pragma once

#include "file_handle.h"
#include "large_buffer.h"
#include "source_chunk.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct io_uring;

namespace zentrova {

// How the reader takes a source's bytes. Auto: bands in the page cache through it, the others
// straight from the disk. Direct: every band from the disk (where the file system allows it).
// PageCache: every band through the page cache, streamed in ahead of the pass.
enum class TSourceReads { Auto, Direct, PageCache };

// ZENTROVA_SOURCE_READS=direct|page-cache|auto (for benchmarks); Auto when unset or other.
TSourceReads SourceReadsFromEnvironment();

class TDirectSourceReader {
  public:
    // Descriptor stays owned by the caller and open for this object's life. Null where direct
    // reads are refused, or Reads is PageCache.
    static std::unique_ptr<TDirectSourceReader>
    Open(int Descriptor, const TSourceGeometry& Geometry, TSourceReads Reads);
    ~TDirectSourceReader();
    TDirectSourceReader(const TDirectSourceReader&) = delete;
    TDirectSourceReader& operator=(const TDirectSourceReader&) = delete;

    enum class TLoad {
        Loaded, // RowData and Delivered are set
        Failed, // io_uring failed midway: the caller reads every chunk itself from now on
    };
    // Sets RowData and Delivered (bytes delivered, per chunk row) for Chunk; RowData stays valid
    // until the next Load.
    TLoad Load(const TChunkShape& Chunk, std::vector<const std::uint8_t*>& RowData,
               std::vector<std::size_t>& Delivered);
    // Bytes of pixel rows delivered by direct reads so far.
    std::uint64_t DirectBytes() const { return FDirectBytes; }

  private:
    // One request: the file's bytes [Offset, Offset + Length), aligned, land at Buffer + At.
    struct TRequest {
        std::int64_t Offset = 0;
        std::size_t Length = 0;
        std::size_t At = 0;
        int Result = 0; // bytes read, or -errno
    };
    // One contiguous run of the file a window wants, read by its requests [First, First +
    // Count): the wanted bytes start Head bytes into the first one.
    struct TRun {
        std::size_t Head = 0;
        std::size_t Wanted = 0;
        std::size_t At = 0;
        std::size_t First = 0;
        std::size_t Count = 0;
        std::size_t Direct = 0; // wanted bytes the direct reads delivered, from the run's start
    };
    struct TSlot {
        std::optional<TChunkShape> First; // the window's chunks, First to Last, in pass order
        TChunkShape Last;
        bool Contiguous = false; // whole rows of the band: one run
        bool Direct = false;
        bool Finished = false; // Direct of every run is known
        int Pending = 0;
        TLargeBuffer Buffer;
        std::vector<TRun> Runs;
        std::vector<TRequest> Requests;

        bool Holds(const TChunkShape& Chunk) const;
    };

    TDirectSourceReader(int Descriptor, TFileHandle DirectFile, const TSourceGeometry& Geometry,
                        TSourceReads Reads, std::size_t Alignment, std::unique_ptr<io_uring> Ring);

    void Restart(const TChunkShape& Chunk);
    void PlanAfterLast(int Slot);
    void Plan(int Slot, const TChunkShape& Chunk);
    bool ReadsDirectly(const TChunkShape& Chunk);
    void LayOut(TSlot& Slot) const;
    void AddRun(TSlot& Slot, std::int64_t Start, std::size_t Wanted, std::size_t At) const;
    void Submit(int Slot);
    void Reap(bool Wait);
    void WaitFor(int Slot);
    void WaitForAll();
    void Finish(TSlot& Slot);
    void Serve(TSlot& Slot, const TChunkShape& Chunk, std::vector<const std::uint8_t*>& RowData,
               std::vector<std::size_t>& Delivered);

    const int FDescriptor;
    const TFileHandle FDirectFile; // the same file, opened for direct reads
    const TSourceGeometry FGeometry;
    const TSourceReads FReads;
    const std::size_t FAlignment;
    std::unique_ptr<io_uring> FRing;
    std::vector<TSlot> FSlots;
    int FCurrent = -1;     // the slot the pass holds
    int FLast = -1;        // the slot planned last
    bool FRefused = false; // a direct read was refused: read the rest through the page cache
    bool FBroken = false;  // io_uring failed: reads may be in flight that will never be reaped
    int FBandTop = -1;     // the band whose cache state is known, and that state
    bool FBandCached = false;
    std::uint64_t FDirectBytes = 0;
};

} // namespace zentrova
