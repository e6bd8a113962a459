#include "parallel_segment_writer.h"

#include "available_cores.h"
#include "errors.h"
#include "jpeg_encoder.h"
#include "segment_file.h"

#include <algorithm>
#include <system_error>

namespace zentrova {

namespace {
// Enough queued tiles for a worker to outlast the pass's pauses between hand-overs: the pass
// hands most cells over unpainted, and its sources read ahead of it.
constexpr unsigned TilesPerWorker = 3;
// Blank cells cost no tile, so the files waiting for the committer are bounded on their own.
constexpr std::size_t CommitsPerWorker = 64;
// The committer sleeps until this many segments wait (or the pass flushes or waits for room);
// the preparer likewise, and hands its files over this many at a time.
constexpr std::size_t CommitBatch = 16;
// Files made ahead of the committer each hold a descriptor until named: well below the usual
// limit of 1024 open files.
constexpr std::size_t MostUnnamedFiles = 256;

// Making a file whole but unnamed takes no lock of its folder, so files are made on more than
// one thread where there are cores for them; naming them, which does, stays on the committer.
// Past three, the committer holds a run of blank files (262,144 of them: 5.2 s with one, 4.7
// with two, 4.6 with three or four, 15 cores).
unsigned PreparersFor(unsigned Workers) {
    return std::clamp(Workers / 4, 1u, 3u);
}

// The producer waits while this many segments wait for the committer.
std::size_t MaxQueuedCommits(unsigned Workers) {
    return std::max(CommitsPerWorker * std::max(Workers, 1u), 2 * CommitBatch);
}
} // namespace

// The committer takes a whole queue as its batch, and the producer may fill the queue again
// while that batch is being written.
std::size_t TParallelSegmentWriter::MaxSegmentsHeld(unsigned Workers) {
    return 2 * MaxQueuedCommits(Workers);
}

TParallelSegmentWriter::TParallelSegmentWriter(unsigned Workers)
    : TParallelSegmentWriter(Workers, [](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
          EncodeJpegSegment(Tile, Out);
      }) {}

TParallelSegmentWriter::TParallelSegmentWriter(unsigned Workers, TSegmentEncoder Encoder,
                                               TSegmentStore Store)
    : FEncoder(std::move(Encoder)), FStore(std::move(Store)), FPreparesFiles(!FStore) {
    Workers = std::max(Workers, 1u);
    FMaxCommits = MaxQueuedCommits(Workers);
    FFreeTiles.resize(TilesPerWorker * Workers);
    try {
        for (unsigned K = 0; K < Workers; ++K)
            FThreads.emplace_back(&TParallelSegmentWriter::Encode, this);
        FThreads.emplace_back(&TParallelSegmentWriter::Commit, this);
        for (unsigned K = 0; FPreparesFiles && K < PreparersFor(Workers); ++K)
            FThreads.emplace_back(&TParallelSegmentWriter::Prepare, this);
    } catch (const std::system_error& Error) {
        StopThreads();
        throw EThread("Thread creation error: " + SystemErrorText(Error.code().value()));
    } catch (...) {
        StopThreads();
        throw;
    }
}

TParallelSegmentWriter::~TParallelSegmentWriter() {
    StopThreads();
}

void TParallelSegmentWriter::StopThreads() {
    {
        const std::lock_guard Guard(FLock);
        FStopping = true;
        FEncodeQueue.clear();
        FCommitQueue.clear();
        FClaimed = 0;
    }
    FWorkersWake.notify_all();
    FCommitterWake.notify_all();
    FPreparerWake.notify_all();
    for (auto& Thread : FThreads)
        if (Thread.joinable())
            Thread.join();
}

void TParallelSegmentWriter::RaiseFailure() const {
    if (FFailure)
        std::rethrow_exception(FFailure);
}

// A waiting producer is woken once half the commit queue is free again, not for every single
// segment that leaves.
void TParallelSegmentWriter::WakeProducerIfRoom() {
    if (FProducerWaiting && FCommitQueue.size() <= FMaxCommits / 2)
        FProducerWake.notify_one();
}

bool TParallelSegmentWriter::IsReadyToCommit(const TCommit& Next) const {
    return Next.Segment->Ready && (!Next.File || Next.File->Ready);
}

bool TParallelSegmentWriter::CommitterHasWork() const {
    if (FCommitQueue.empty() || !IsReadyToCommit(FCommitQueue.front()))
        return false;
    return FFlushing || FProducerWaiting || FCommitQueue.size() >= CommitBatch;
}

bool TParallelSegmentWriter::PreparerHasWork() const {
    if (!FPreparesFiles || FClaimed >= std::min(FCommitQueue.size(), MostUnnamedFiles) ||
        !FCommitQueue[FClaimed].Segment->Ready)
        return false;
    return FFlushing || FProducerWaiting || FCommitQueue.size() - FClaimed >= CommitBatch;
}

std::shared_ptr<TParallelSegmentWriter::TEncoded>
TParallelSegmentWriter::HandOverCopy(const TTileBitmap& Tile, std::unique_lock<std::mutex>& Lock) {
    auto Segment = std::make_shared<TEncoded>();
    Segment->Tile = TakeFreeTile(false);
    Lock.unlock();
    try {
        if (Segment->Tile)
            *Segment->Tile = Tile;
        else
            Segment->Tile = std::make_unique<TTileBitmap>(Tile);
    } catch (...) {
        Lock.lock();
        FFreeTiles.push_back(nullptr);
        throw;
    }
    Lock.lock();
    return Segment;
}

// Takes a cleared tile first if Cleared, else a tile of the other kind; the pool is not empty.
std::unique_ptr<TTileBitmap> TParallelSegmentWriter::TakeFreeTile(bool Cleared) {
    auto& First = Cleared ? FClearedTiles : FFreeTiles;
    auto& From = First.empty() ? (Cleared ? FFreeTiles : FClearedTiles) : First;
    std::unique_ptr<TTileBitmap> Tile = std::move(From.back());
    From.pop_back();
    return Tile;
}

TTileBitmap* TParallelSegmentWriter::LendTile(int Size, TColor EmptyColor, TColor BorderColor) {
    std::unique_lock Lock(FLock);
    if (ClearsTiles() && (EmptyColor != FEmptyColor || BorderColor != FBorderColor)) {
        for (auto& Tile : FClearedTiles)
            FFreeTiles.push_back(std::move(Tile));
        FClearedTiles.clear();
    }
    FEmptyColor = EmptyColor;
    FBorderColor = BorderColor;
    ++FLendings;
    for (auto& Tile : FUnreleased)
        FFreeTiles.push_back(std::move(Tile));
    FUnreleased.clear();
    bool Cleared = false;
    if (!FLent) {
        if (!HasFreeTile())
            return nullptr;
        Cleared = !FClearedTiles.empty();
        FLent = TakeFreeTile(true);
    }
    Lock.unlock();
    try {
        if (!FLent || FLent->Width() != Size || FLent->Height() != Size) {
            FLent = std::make_unique<TTileBitmap>(Size);
            Cleared = false;
        }
        if (!Cleared)
            FLent->Clear(EmptyColor, BorderColor);
    } catch (...) {
        Lock.lock();
        FLent.reset();
        FFreeTiles.push_back(nullptr);
        throw;
    }
    return FLent.get();
}

std::shared_ptr<TParallelSegmentWriter::TEncoded> TParallelSegmentWriter::HandOverLent() {
    auto Segment = std::make_shared<TEncoded>();
    Segment->Tile = std::move(FLent);
    Segment->LentAt = FLendings;
    return Segment;
}

// The pass's own thread encodes in place when every pooled tile is in flight: the workers have
// a backlog then, so waiting would only idle this thread, and its tile is still in its cache and
// needs no copy.
std::shared_ptr<TParallelSegmentWriter::TEncoded>
TParallelSegmentWriter::EncodeInPlace(const TTileBitmap& Tile, std::unique_lock<std::mutex>& Lock) {
    auto Segment = std::make_shared<TEncoded>();
    Lock.unlock();
    EncodeInto(*Segment, Tile);
    Lock.lock();
    Segment->Ready = true;
    return Segment;
}

// Runs without the lock; a failure is kept with the segment and raised in grid order.
void TParallelSegmentWriter::EncodeInto(TEncoded& Segment, const TTileBitmap& Tile) const {
    try {
        FEncoder(Tile, Segment.Bytes);
    } catch (...) {
        Segment.Error = std::current_exception();
    }
}

// Without cores to spare the encoders share the pass's cores, and the pass copies a cell best
// itself, while the chunk it lies in is still in its cache (4 to 7 % faster on two cores).
bool TParallelSegmentWriter::PaintsCells() {
    static const bool Paints = CoresToSpare();
    return Paints;
}

// Waits while too many segments wait for the committer; raises the first failure.
void TParallelSegmentWriter::WaitForRoom(std::unique_lock<std::mutex>& Lock) {
    if (!FFailure && FCommitQueue.size() >= FMaxCommits) {
        FProducerWaiting = true;
        if (CommitterHasWork())
            FCommitterWake.notify_one();
        if (PreparerHasWork())
            FPreparerWake.notify_one();
        FProducerWake.wait(Lock, [this] { return FFailure || FCommitQueue.size() < FMaxCommits; });
        FProducerWaiting = false;
    }
    RaiseFailure();
}

void TParallelSegmentWriter::QueueEncoding(const std::shared_ptr<TEncoded>& Segment) {
    FEncodeQueue.push_back(Segment);
    FWorkersWake.notify_one();
}

void TParallelSegmentWriter::QueueCommit(const std::string& FileName,
                                         std::shared_ptr<TEncoded> Segment) {
    FCommitQueue.push_back({FileName, std::move(Segment),
                            FPreparesFiles ? std::make_shared<TPreparedFile>() : nullptr});
    if (CommitterHasWork())
        FCommitterWake.notify_one();
    if (PreparerHasWork())
        FPreparerWake.notify_one();
}

void TParallelSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                          const TGridCell&) {
    std::unique_lock Lock(FLock);
    WaitForRoom(Lock);
    const std::uint64_t Stamp = Tile.ContentStamp();
    std::shared_ptr<TEncoded> Segment;
    if (const auto* Kept = FRecent.Find(Stamp)) {
        Segment = *Kept;
    } else {
        if (FLent && &Tile == FLent.get()) {
            Segment = HandOverLent();
            QueueEncoding(Segment);
        } else if (!HasFreeTile()) {
            Segment = EncodeInPlace(Tile, Lock);
        } else {
            Segment = HandOverCopy(Tile, Lock);
            QueueEncoding(Segment);
        }
        FRecent.Add(Stamp) = Segment;
    }
    QueueCommit(FileName, std::move(Segment));
}

// The painted tile is new content, so it is not among the recent encodings.
bool TParallelSegmentWriter::WriteSegmentToPaint(const TCellPaint& Paint,
                                                 const std::string& FileName, const TGridCell&) {
    if (!PaintsCells())
        return false;
    std::unique_lock Lock(FLock);
    if (!FLent)
        return false;
    WaitForRoom(Lock);
    std::shared_ptr<TEncoded> Segment = HandOverLent();
    Segment->Paint = Paint;
    QueueEncoding(Segment);
    QueueCommit(FileName, std::move(Segment));
    return true;
}

void TParallelSegmentWriter::Flush() {
    std::unique_lock Lock(FLock);
    FFlushing = true;
    FProducerWaiting = true;
    FCommitterWake.notify_one();
    FPreparerWake.notify_one();
    FProducerWake.wait(Lock, [this] { return FFailure || (FCommitQueue.empty() && !FCommitting); });
    FProducerWaiting = false;
    FFlushing = false;
    RaiseFailure();
}

void TParallelSegmentWriter::Encode() {
    std::unique_lock Lock(FLock);
    for (;;) {
        FWorkersWake.wait(Lock, [this] { return FStopping || !FEncodeQueue.empty(); });
        if (FStopping)
            return;
        const std::shared_ptr<TEncoded> Segment = FEncodeQueue.front();
        FEncodeQueue.pop_front();
        Lock.unlock();
        if (Segment->Paint) {
            Segment->Paint(*Segment->Tile);
            // Lets go of what the paint holds of the source at once.
            Segment->Paint = nullptr;
        }
        EncodeInto(*Segment, *Segment->Tile);
        Lock.lock();
        Segment->Ready = true;
        ReturnToPool(std::move(Segment->Tile), Segment->LentAt, Lock);
        if (CommitterHasWork())
            FCommitterWake.notify_one();
        if (PreparerHasWork())
            FPreparerWake.notify_one();
    }
}

// A tile goes back cleared for lending, unless the pass's sinks may still read it.
void TParallelSegmentWriter::ReturnToPool(std::unique_ptr<TTileBitmap> Tile, std::uint64_t LentAt,
                                          std::unique_lock<std::mutex>& Lock) {
    if (LentAt != 0 && LentAt == FLendings) {
        FUnreleased.push_back(std::move(Tile));
        return;
    }
    if (!ClearsTiles()) {
        FFreeTiles.push_back(std::move(Tile));
        return;
    }
    const TColor EmptyColor = FEmptyColor, BorderColor = FBorderColor;
    Lock.unlock();
    Tile->Clear(EmptyColor, BorderColor);
    Lock.lock();
    const bool Cleared = EmptyColor == FEmptyColor && BorderColor == FBorderColor;
    (Cleared ? FClearedTiles : FFreeTiles).push_back(std::move(Tile));
}

// Makes the files of the encoded segments at the head of the queue, in order, a batch at a time.
void TParallelSegmentWriter::Prepare() {
    std::vector<TCommit> Batch;
    std::unique_lock Lock(FLock);
    for (;;) {
        FPreparerWake.wait(Lock, [this] { return FStopping || PreparerHasWork(); });
        if (FStopping)
            return;
        Batch.clear();
        while (Batch.size() < CommitBatch &&
               FClaimed < std::min(FCommitQueue.size(), MostUnnamedFiles) &&
               FCommitQueue[FClaimed].Segment->Ready)
            Batch.push_back(FCommitQueue[FClaimed++]);
        if (PreparerHasWork())
            FPreparerWake.notify_one();
        Lock.unlock();
        for (TCommit& Next : Batch) {
            if (Next.Segment->Error)
                continue;
            try {
                const std::vector<std::uint8_t>& Bytes = Next.Segment->Bytes;
                Next.File->Unnamed =
                    MakeUnnamedSegmentFile(Next.FileName, Bytes.data(), Bytes.size());
            } catch (...) {
                Next.File->Error = std::current_exception();
            }
        }
        Lock.lock();
        for (TCommit& Next : Batch)
            Next.File->Ready = true;
        if (CommitterHasWork())
            FCommitterWake.notify_one();
    }
}

void TParallelSegmentWriter::Commit() {
    std::vector<TCommit> Batch;
    while (TakeReadyBatch(Batch) && WriteBatch(Batch)) {
    }
}

// Takes the encoded segments at the head of the queue, in order; false when the committer
// must stop (the writer goes, or the head's encoding failed).
bool TParallelSegmentWriter::TakeReadyBatch(std::vector<TCommit>& Batch) {
    std::unique_lock Lock(FLock);
    FCommitting = false;
    WakeProducerIfRoom();
    if (FFlushing && FCommitQueue.empty())
        FProducerWake.notify_one();
    FCommitterWake.wait(Lock, [this] { return FStopping || CommitterHasWork(); });
    if (FStopping)
        return false;
    Batch.clear();
    while (!FCommitQueue.empty() && IsReadyToCommit(FCommitQueue.front())) {
        const TCommit& Next = FCommitQueue.front();
        const std::exception_ptr Error = Next.Segment->Error ? Next.Segment->Error
                                         : Next.File         ? Next.File->Error
                                                             : nullptr;
        if (Error) {
            if (Batch.empty()) {
                Fail(Error);
                return false;
            }
            break;
        }
        Batch.push_back(std::move(FCommitQueue.front()));
        FCommitQueue.pop_front();
        if (FPreparesFiles)
            --FClaimed;
    }
    FCommitting = true;
    WakeProducerIfRoom();
    // The preparer may have stopped at its limit of unnamed files, which this batch frees.
    if (PreparerHasWork())
        FPreparerWake.notify_one();
    return true;
}

// Writes the batch in order; false, with the failure recorded, when a file fails.
bool TParallelSegmentWriter::WriteBatch(const std::vector<TCommit>& Batch) {
    for (const TCommit& Next : Batch) {
        try {
            const std::vector<std::uint8_t>& Bytes = Next.Segment->Bytes;
            if (Next.File)
                FFiles.Place(Next.FileName, std::move(Next.File->Unnamed), Bytes.data(),
                             Bytes.size());
            else
                FStore(Next.FileName, Bytes.data(), Bytes.size());
        } catch (...) {
            const std::lock_guard Guard(FLock);
            FCommitting = false;
            Fail(std::current_exception());
            return false;
        }
    }
    return true;
}

void TParallelSegmentWriter::Fail(std::exception_ptr Error) {
    FFailure = std::move(Error);
    FCommitQueue.clear();
    FClaimed = 0;
    FEncodeQueue.clear();
    FProducerWake.notify_all();
}

} // namespace zentrova
