// TDirectSourceReader: reads the chunks of a source (source_chunk.h) straight from the disk,
// past the page cache, into aligned buffers it owns. While the pass works on one chunk, the next
// ones are already being read: each chunk row is one O_DIRECT read, all of a chunk's rows are
// queued at once through io_uring, and the disk serves them side by side. Data read this way is
// never put into the page cache, so a cold pass neither pays for filling it nor leaves it full.
// Bands the page cache already holds (by cachestat) are copied out of it with positioned reads
// when the pass takes them, into the same buffers, unless direct reads are forced: a copy from
// the cache costs less than a read from the disk. The buffers are kept for the reader's life:
// freeing and making them again as bands alternated between cached and not grew the process to
// 56 MiB (the C library keeps such blocks in its heap once it has seen one freed). Every chunk
// comes out exactly as a positioned read at the time the pass takes it would deliver it: a
// row the direct read did not deliver whole (the end of the file, an error) is read again through
// the page cache, and each chunk is cut to the file's size when it is taken, so a file that shrank
// after its chunk was read shows as it would have. Open gives nothing where the file system, the
// kernel or the process refuses direct reads or io_uring (tmpfs, some FUSE and network file
// systems): the caller then reads as before. Reads in flight are waited for on destruction. One
// thread at a time.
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
    // One read of a slot: the file's bytes [Offset, Offset + Length), aligned, land at
    // Buffer + At; the bytes wanted start Head bytes in.
    struct TRead {
        std::int64_t Offset = 0;
        std::size_t Length = 0;
        std::size_t At = 0;
        std::size_t Head = 0;
        std::size_t Wanted = 0;
        int Result = 0; // bytes read, or -errno
    };
    struct TSlot {
        std::optional<TChunkShape> Chunk;
        bool Direct = false;
        int Pending = 0;
        TLargeBuffer Buffer;
        std::vector<TRead> Reads;
    };

    TDirectSourceReader(int Descriptor, TFileHandle DirectFile, const TSourceGeometry& Geometry,
                        TSourceReads Reads, std::size_t Alignment, std::unique_ptr<io_uring> Ring);

    void Restart(const TChunkShape& Chunk);
    void PlanAfterLast(int Slot);
    void Plan(int Slot, const TChunkShape& Chunk);
    bool ReadsDirectly(const TChunkShape& Chunk);
    void LayOut(TSlot& Slot, const TChunkShape& Chunk) const;
    void Submit(int Slot);
    void Reap(bool Wait);
    void WaitFor(int Slot);
    void WaitForAll();
    void Finish(TSlot& Slot, std::vector<std::size_t>& Delivered);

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
