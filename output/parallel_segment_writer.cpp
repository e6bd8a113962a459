#include "parallel_segment_writer.h"

#include "errors.h"
#include "jpeg_encoder.h"
#include "segment_file.h"

#include <algorithm>
#include <system_error>

namespace zentrova {

namespace {
constexpr unsigned TilesPerWorker = 3;
// Blank cells cost no tile, so the files waiting for the committer are bounded on their own.
constexpr std::size_t CommitsPerTile = 8;
} // namespace

TParallelSegmentWriter::TParallelSegmentWriter(unsigned Workers)
    : TParallelSegmentWriter(
          Workers,
          [](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
              EncodeJpegSegment(Tile, Out);
          },
          WriteSegmentFile) {}

TParallelSegmentWriter::TParallelSegmentWriter(unsigned Workers, TSegmentEncoder Encoder,
                                               TFileWriter FileWriter)
    : FEncoder(std::move(Encoder)), FFileWriter(std::move(FileWriter)) {
    Workers = std::max(Workers, 1u);
    FMaxCommits = CommitsPerTile * TilesPerWorker * Workers;
    FFreeTiles.resize(TilesPerWorker * Workers);
    try {
        for (unsigned K = 0; K < Workers; ++K)
            FThreads.emplace_back(&TParallelSegmentWriter::Encode, this);
        FThreads.emplace_back(&TParallelSegmentWriter::Commit, this);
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
    }
    FChanged.notify_all();
    for (auto& Thread : FThreads)
        if (Thread.joinable())
            Thread.join();
}

void TParallelSegmentWriter::RaiseFailure() const {
    if (FFailure)
        std::rethrow_exception(FFailure);
}

std::shared_ptr<TParallelSegmentWriter::TEncoded>
TParallelSegmentWriter::HandOverCopy(const TTileBitmap& Tile, std::unique_lock<std::mutex>& Lock) {
    FChanged.wait(Lock, [this] { return FFailure || !FFreeTiles.empty(); });
    RaiseFailure();
    auto Segment = std::make_shared<TEncoded>();
    Segment->Tile = std::move(FFreeTiles.back());
    FFreeTiles.pop_back();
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

void TParallelSegmentWriter::WriteSegment(const TTileBitmap& Tile, const std::string& FileName) {
    std::unique_lock Lock(FLock);
    RaiseFailure();
    FChanged.wait(Lock, [this] { return FFailure || FCommitQueue.size() < FMaxCommits; });
    RaiseFailure();
    if (!FLast || Tile.ContentStamp() != FLastStamp) {
        FLast = HandOverCopy(Tile, Lock);
        FLastStamp = Tile.ContentStamp();
        FEncodeQueue.push_back(FLast);
    }
    FCommitQueue.push_back({FileName, FLast});
    Lock.unlock();
    FChanged.notify_all();
}

void TParallelSegmentWriter::Flush() {
    std::unique_lock Lock(FLock);
    FChanged.wait(Lock, [this] { return FFailure || (FCommitQueue.empty() && !FCommitting); });
    RaiseFailure();
}

void TParallelSegmentWriter::Encode() {
    std::unique_lock Lock(FLock);
    for (;;) {
        FChanged.wait(Lock, [this] { return FStopping || !FEncodeQueue.empty(); });
        if (FStopping)
            return;
        const std::shared_ptr<TEncoded> Segment = FEncodeQueue.front();
        FEncodeQueue.pop_front();
        Lock.unlock();
        try {
            FEncoder(*Segment->Tile, Segment->Bytes);
        } catch (...) {
            Segment->Error = std::current_exception();
        }
        Lock.lock();
        FFreeTiles.push_back(std::move(Segment->Tile));
        Segment->Ready = true;
        FChanged.notify_all();
    }
}

void TParallelSegmentWriter::Commit() {
    std::unique_lock Lock(FLock);
    while (CommitOne(Lock)) {
    }
}

// Writes the oldest waiting segment once it is encoded; false when the committer must stop.
bool TParallelSegmentWriter::CommitOne(std::unique_lock<std::mutex>& Lock) {
    FChanged.wait(Lock, [this] { return FStopping || !FCommitQueue.empty(); });
    if (FStopping)
        return false;
    const TCommit Next = FCommitQueue.front();
    FChanged.wait(Lock, [this, &Next] { return FStopping || Next.Segment->Ready; });
    if (FStopping)
        return false;
    if (Next.Segment->Error) {
        Fail(Next.Segment->Error);
        return false;
    }
    FCommitting = true;
    FCommitQueue.pop_front();
    Lock.unlock();
    FChanged.notify_all();
    std::exception_ptr Error;
    try {
        FFileWriter(Next.FileName, Next.Segment->Bytes.data(), Next.Segment->Bytes.size());
    } catch (...) {
        Error = std::current_exception();
    }
    Lock.lock();
    FCommitting = false;
    if (Error) {
        Fail(Error);
        return false;
    }
    FChanged.notify_all();
    return true;
}

void TParallelSegmentWriter::Fail(std::exception_ptr Error) {
    FFailure = std::move(Error);
    FCommitQueue.clear();
    FEncodeQueue.clear();
    FChanged.notify_all();
}

} // namespace zentrova
