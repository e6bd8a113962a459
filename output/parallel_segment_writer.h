// TParallelSegmentWriter: a segment sink that encodes on worker threads while one committer
// thread writes the files strictly in hand-over order, with no gaps. WriteSegment takes a tile
// it lent (LendTile) as it is, or copies the tile into one of a few pooled tiles (three per
// worker), and returns; a lent tile handed over to paint (WriteSegmentToPaint) is painted by
// the worker that encodes it. While all are in flight it encodes the tile itself on the caller's
// thread, so the caller is one more encoder and memory never grows with the image. It waits
// only while too many segments wait for their files: however slow the disk, at most MaxSegmentsHeld(Workers) encoded segments whose files
// are not yet written are held. A tile with the ContentStamp of one of the last few distinct
// tiles handed over is not copied or encoded again: its bytes are reused (so a pyramid's levels,
// interleaved, each keep their blank tile's encoding). The first failure, of an encoding or of a
// file, stops the committer at that segment, so exactly the segments handed over before it are on
// disk; the failure is raised by the next WriteSegment or by Flush. Writing real files, preparer
// threads (one for every four workers, at most three) make each segment's file ahead of the
// committer, whole but unnamed, so that the committer only names the files, in order: on wide
// sources, where most cells are blank, the files cost more than the pixels, and this halves the
// work of the one thread that must go in order. Destruction without Flush drops what is not yet
// written, waits for the threads and leaves no temporary file. Creation fails with EThread "Thread
// creation error: <system text>" when a thread cannot be started. The sink itself is used from one
// thread.
#pragma once

#include "division_pass.h"
#include "jpeg_encoder.h"
#include "recent_encodings.h"
#include "segment_file.h"
#include "tile_bitmap.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrova {

class TParallelSegmentWriter final : public ISegmentSink {
  public:
    explicit TParallelSegmentWriter(unsigned Workers);
    // Encoder: how a tile is encoded. Without a Store, segments become real files
    // (segment_file.h), made ahead unnamed; with one, the committer hands each segment's bytes
    // to Store, in order.
    TParallelSegmentWriter(unsigned Workers, TSegmentEncoder Encoder, TSegmentStore Store = {});
    ~TParallelSegmentWriter() override;
    TParallelSegmentWriter(const TParallelSegmentWriter&) = delete;
    TParallelSegmentWriter& operator=(const TParallelSegmentWriter&) = delete;

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override;
    // A pooled tile, cleared by the worker that last encoded it: the pass then fills it and the
    // writer takes it as it is, so the pass's thread neither clears nor copies a cell. A tile
    // handed over stays as it is until the next LendTile, so that the sinks the pass's tile
    // goes through on its way here may read it after handing it on.
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override;
    // The worker that encodes the lent tile paints it first, so that the pass's thread does not
    // even copy its cell.
    bool WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                             const TGridCell& Cell) override;

    static std::size_t MaxSegmentsHeld(unsigned Workers);
    // Whether lent tiles are handed over to paint: only where there are cores to spare.
    static bool PaintsCells();

  private:
    struct TEncoded {
        std::unique_ptr<TTileBitmap> Tile; // returned to the pool once encoded
        std::uint64_t LentAt = 0;          // the lending that gave Tile out, if it was lent
        TCellPaint Paint;                  // still to run on Tile before it is encoded
        std::vector<std::uint8_t> Bytes;
        bool Ready = false;
        std::exception_ptr Error;
    };
    struct TPreparedFile {
        TFileHandle Unnamed; // closed where the file system makes no unnamed files
        std::exception_ptr Error;
        bool Ready = false;
    };
    struct TCommit {
        std::string FileName;
        std::shared_ptr<const TEncoded> Segment;
        std::shared_ptr<TPreparedFile> File; // only where the preparer makes the files
    };

    void StopThreads();
    void Encode();
    void Commit();
    void Prepare();
    bool PreparerHasWork() const;
    bool IsReadyToCommit(const TCommit& Next) const;
    bool TakeReadyBatch(std::vector<TCommit>& Batch);
    bool WriteBatch(const std::vector<TCommit>& Batch);
    void Fail(std::exception_ptr Error);
    void WaitForRoom(std::unique_lock<std::mutex>& Lock);
    void QueueEncoding(const std::shared_ptr<TEncoded>& Segment);
    void QueueCommit(const std::string& FileName, std::shared_ptr<TEncoded> Segment);
    void RaiseFailure() const;
    void WakeProducerIfRoom();
    bool CommitterHasWork() const;
    std::shared_ptr<TEncoded> HandOverCopy(const TTileBitmap& Tile,
                                           std::unique_lock<std::mutex>& Lock);
    std::shared_ptr<TEncoded> HandOverLent();
    bool HasFreeTile() const { return !FFreeTiles.empty() || !FClearedTiles.empty(); }
    // Tiles are cleared for lending, with the colours last asked for, once one has been lent.
    bool ClearsTiles() const { return FLendings > 0; }
    std::unique_ptr<TTileBitmap> TakeFreeTile(bool Cleared);
    std::shared_ptr<TEncoded> EncodeInPlace(const TTileBitmap& Tile,
                                            std::unique_lock<std::mutex>& Lock);
    void EncodeInto(TEncoded& Segment, const TTileBitmap& Tile) const;
    void ReturnToPool(std::unique_ptr<TTileBitmap> Tile, std::uint64_t LentAt,
                      std::unique_lock<std::mutex>& Lock);

    TSegmentEncoder FEncoder;
    TSegmentStore FStore;
    const bool FPreparesFiles;
    TSegmentFileWriter FFiles;
    std::size_t FMaxCommits;
    mutable std::mutex FLock;
    // One condition per kind of waiter, and a waiter is woken only when it can go on for a
    // while: every wake-up is a context switch, and there are tens of thousands of segments.
    std::condition_variable FWorkersWake;
    std::condition_variable FCommitterWake;
    std::condition_variable FProducerWake;
    std::condition_variable FPreparerWake;
    std::vector<std::unique_ptr<TTileBitmap>> FFreeTiles; // null: not made yet
    // Free tiles that their worker cleared with the colours of the last lent tile.
    std::vector<std::unique_ptr<TTileBitmap>> FClearedTiles;
    std::unique_ptr<TTileBitmap> FLent;
    std::uint64_t FLendings = 0;
    // Encoded lent tiles the pass's sinks may still read: theirs until the next lending.
    std::vector<std::unique_ptr<TTileBitmap>> FUnreleased;
    TColor FEmptyColor = clWhite;
    TColor FBorderColor = clWhite;
    std::deque<std::shared_ptr<TEncoded>> FEncodeQueue;
    std::deque<TCommit> FCommitQueue;
    std::size_t FClaimed = 0; // commits at the queue's head whose files the preparer took on
    bool FCommitting = false;
    bool FFlushing = false;
    bool FStopping = false;
    bool FProducerWaiting = false;
    std::exception_ptr FFailure;
    TRecentEncodings<std::shared_ptr<TEncoded>> FRecent;
    std::vector<std::thread> FThreads;
};

} // namespace zentrova
