#include "source_read_ahead.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace zentrova {

namespace {

// The bands fetched and not yet left, the one the pass reads included, stay within this: three
// bands of a 98304-column image (75 MB each), many bands of smaller ones. bench/huge_sources
// shows the disk streaming with it.
constexpr std::int64_t ReadAheadBudget = 256 << 20;
// One readahead() call fetches at most the larger of the device's read-ahead window and its
// largest request (128 KiB and 1280 KiB by default), so a band goes in pieces no larger.
constexpr std::int64_t PieceBytes = 1 << 20;

// cachestat(2), Linux 6.5 and later; the C library may not wrap it yet.
struct TCacheStatRange {
    __u64 Offset;
    __u64 Length;
};
struct TCacheStat {
    __u64 Cached;
    __u64 Dirty;
    __u64 Writeback;
    __u64 Evicted;
    __u64 RecentlyEvicted;
};
#ifdef __NR_cachestat
constexpr long CacheStatCall = __NR_cachestat;
#else
constexpr long CacheStatCall = 451; // the same on every architecture
#endif

} // namespace

std::optional<bool> IsCached(int Descriptor, std::int64_t Offset, std::int64_t Bytes) {
    TCacheStatRange Range{__u64(Offset), __u64(Bytes)};
    TCacheStat Status{};
    if (::syscall(CacheStatCall, Descriptor, &Range, &Status, 0) != 0)
        return std::nullopt;
    const long PageSize = ::sysconf(_SC_PAGESIZE);
    const std::int64_t FirstPage = Offset / PageSize;
    const std::int64_t EndPage = (Offset + Bytes + PageSize - 1) / PageSize;
    return std::int64_t(Status.Cached) >= EndPage - FirstPage;
}

bool BandIsCached(int Descriptor, const TSourceGeometry& Geometry, const TChunkShape& Chunk) {
    return IsCached(Descriptor, Geometry.PixelOffset + Geometry.FileRowSize * Chunk.FirstFileRow,
                    Geometry.FileRowSize * Chunk.Rows)
        .value_or(false);
}

TSourceReadAhead::TSourceReadAhead(int Descriptor, const TSourceGeometry& Geometry)
    : FDescriptor(Descriptor), FGeometry(Geometry), FBandRows(std::max(Geometry.BandRows, 1)) {
    try {
        FThread = std::thread(&TSourceReadAhead::Run, this);
        // The kernel's own read-ahead would follow the pass's reads forwards through the file,
        // past the band they read: into a band already left and dropped, for a bottom-up file,
        // which then stays cached. The bands are fetched here; readahead() still works.
        ::posix_fadvise(FDescriptor, 0, 0, POSIX_FADV_RANDOM);
    } catch (const std::system_error&) {
        // Reading ahead only speeds the pass up; without a thread the reader reads as it goes.
    }
}

TSourceReadAhead::~TSourceReadAhead() {
    {
        const std::lock_guard Guard(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    if (FThread.joinable())
        FThread.join();
}

void TSourceReadAhead::Reading(int TopRow) {
    {
        const std::lock_guard Guard(FLock);
        if (TopRow == FReading)
            return;
        FReading = TopRow;
    }
    FWake.notify_one();
}

std::int64_t TSourceReadAhead::BandBytes(int TopRow) const {
    return FGeometry.FileRowSize * std::min(FBandRows, FGeometry.ImageHeight - TopRow);
}

std::int64_t TSourceReadAhead::FileOffsetOf(int TopRow) const {
    const int Rows = std::min(FBandRows, FGeometry.ImageHeight - TopRow);
    const std::int64_t FirstFileRow =
        FGeometry.TopDown ? TopRow : FGeometry.ImageHeight - TopRow - Rows;
    return FGeometry.PixelOffset + FGeometry.FileRowSize * FirstFileRow;
}

// Under the lock: a band was left, or the reader went back up the image.
bool TSourceReadAhead::HasBandToDrop() const {
    return FReading >= 0 && !FFetched.empty() && FFetched.front().TopRow != FReading;
}

// Under the lock: the next band to fetch while the budget allows, or -1.
int TSourceReadAhead::NextToFetch() const {
    if (FReading < 0)
        return -1;
    std::int64_t Held = 0;
    for (const TBand& Band : FFetched)
        Held += BandBytes(Band.TopRow);
    const int Next =
        FFetched.empty() ? FReading : std::max(FReading, FFetched.back().TopRow + FBandRows);
    if (Next >= std::min(FGeometry.ImageHeight, FGeometry.EndRow) ||
        Held + BandBytes(Next) > ReadAheadBudget)
        return -1;
    return Next;
}

void TSourceReadAhead::Run() {
    std::unique_lock Lock(FLock);
    for (;;) {
        FWake.wait(Lock, [this] { return FStopping || HasBandToDrop() || NextToFetch() >= 0; });
        if (FStopping)
            break;
        if (HasBandToDrop()) {
            // Bands are fetched in pass order from the one being read, so everything before the
            // band now read was left; when the reader went back up, that is every band.
            std::deque<TBand> Left;
            while (!FFetched.empty() && FFetched.front().TopRow != FReading) {
                Left.push_back(FFetched.front());
                FFetched.pop_front();
            }
            Lock.unlock();
            for (const TBand& Band : Left)
                Drop(Band);
            Lock.lock();
            continue;
        }
        const int Next = NextToFetch();
        Lock.unlock();
        const bool BroughtIn = Fetch(Next);
        Lock.lock();
        FFetched.push_back({Next, BroughtIn});
    }
    Lock.unlock();
    // The pass is over or gone: what it did not reach, or read last, leaves the cache as well.
    for (const TBand& Band : FFetched)
        Drop(Band);
}

// Forwards through the band, in pieces, stopping early when the reader goes.
bool TSourceReadAhead::Fetch(int TopRow) {
    const std::int64_t Offset = FileOffsetOf(TopRow);
    const std::int64_t Bytes = BandBytes(TopRow);
    // Where the kernel cannot tell, the band counts as ours to drop.
    if (IsCached(FDescriptor, Offset, Bytes).value_or(false))
        return false;
    for (std::int64_t Done = 0; Done < Bytes; Done += PieceBytes) {
        {
            const std::lock_guard Guard(FLock);
            if (FStopping)
                break;
        }
        ::readahead(FDescriptor, Offset + Done, std::size_t(std::min(PieceBytes, Bytes - Done)));
    }
    return true;
}

void TSourceReadAhead::Drop(const TBand& Band) const {
    if (Band.BroughtIn)
        ::posix_fadvise(FDescriptor, FileOffsetOf(Band.TopRow), BandBytes(Band.TopRow),
                        POSIX_FADV_DONTNEED);
}

} // namespace zentrova
