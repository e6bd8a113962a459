#include "png_inflate.h"

#include "decoded_source.h"
#include "errors.h"
#include "file_handle.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace zentrova {

namespace {

// Four slots of 1 MiB let the thread inflate on while the reader waits for its next band: the
// 16384 x 16384 photograph took 1.79 s with them against 1.86 s with slots and reads of 256 KiB,
// for 6 MiB more peak RSS (bench/RESULTS.md, "PNG decoding").
constexpr std::size_t BlockBytes = std::size_t(1) << 20;
constexpr std::size_t SlotBytes = std::size_t(1) << 20;
constexpr std::uint32_t MostChunkLength = 0x7FFFFFFF;

std::uint32_t BigEndian32(const std::uint8_t* Bytes) {
    return std::uint32_t(Bytes[0]) << 24 | std::uint32_t(Bytes[1]) << 16 |
           std::uint32_t(Bytes[2]) << 8 | Bytes[3];
}

// The data of a PNG's IDAT chunks as one stream, read a block at a time. The chunks before the
// first IDAT have been read and judged by libspng already; they are stepped over.
class TIdatStream {
  public:
    TIdatStream(const std::string& FileName, int Descriptor)
        : FFileName(FileName), FDescriptor(Descriptor), FBlock(BlockBytes) {}

    // The next compressed bytes, valid until the next call; none once the chunk after the last
    // IDAT is reached. Checks each chunk's CRC at its end.
    std::pair<const std::uint8_t*, std::size_t> Next() {
        while (FChunkLeft == 0) {
            if (FInChunk)
                CheckCrc();
            if (FEnded || !NextChunk())
                return {nullptr, 0};
        }
        return Consume();
    }
    // Once the stream has ended: the rest of its last chunk, read for the chunk's CRC.
    void FinishChunk() {
        while (FChunkLeft > 0)
            Consume();
        if (FInChunk)
            CheckCrc();
    }

  private:
    [[noreturn]] void Fail(int Status) const { FailDecoding(FFileName, spng_strerror(Status)); }

    // Bytes ready at the position, reading the block there when there are none.
    std::size_t Available() {
        const std::int64_t End = FBlockStart + std::int64_t(FBlockEnd);
        if (FPosition >= FBlockStart && FPosition < End)
            return std::size_t(End - FPosition);
        FBlockStart = FPosition;
        FBlockEnd = ReadAt(FDescriptor, FBlock.data(), FBlock.size(), FPosition);
        if (FBlockEnd == 0)
            FailDecoding(FFileName, "The file ends before its image does");
        return FBlockEnd;
    }
    std::pair<const std::uint8_t*, std::size_t> Consume() {
        const std::size_t Count = std::min<std::size_t>(Available(), FChunkLeft);
        const std::uint8_t* Bytes = FBlock.data() + (FPosition - FBlockStart);
        FPosition += std::int64_t(Count);
        FChunkLeft -= std::uint32_t(Count);
        FCrc = crc32_z(FCrc, Bytes, Count);
        return {Bytes, Count};
    }
    void Take(std::uint8_t* Out, std::size_t Count) {
        while (Count > 0) {
            const std::size_t Part = std::min(Available(), Count);
            std::memcpy(Out, FBlock.data() + (FPosition - FBlockStart), Part);
            FPosition += std::int64_t(Part);
            Out += Part;
            Count -= Part;
        }
    }
    void CheckCrc() {
        std::uint8_t Stored[4];
        Take(Stored, 4);
        if (BigEndian32(Stored) != FCrc)
            Fail(SPNG_ECHUNK_CRC);
        FInChunk = false;
    }
    // Enters the next IDAT chunk; false at the first other chunk after one.
    bool NextChunk() {
        for (;;) {
            std::uint8_t Header[8];
            Take(Header, 8);
            const std::uint32_t Length = BigEndian32(Header);
            if (Length > MostChunkLength)
                Fail(SPNG_ECHUNK_SIZE);
            if (std::memcmp(Header + 4, "IDAT", 4) == 0) {
                FSeenIdat = FInChunk = true;
                FChunkLeft = Length;
                FCrc = crc32_z(crc32_z(0, nullptr, 0), Header + 4, 4);
                return true;
            }
            if (FSeenIdat) {
                FEnded = true;
                return false;
            }
            FPosition += std::int64_t(Length) + 4;
        }
    }

    const std::string& FFileName;
    int FDescriptor;
    std::vector<std::uint8_t> FBlock;
    std::int64_t FBlockStart = 0;
    std::size_t FBlockEnd = 0;
    std::int64_t FPosition = 8; // past the signature
    std::uint32_t FChunkLeft = 0;
    std::uint32_t FCrc = 0;
    bool FInChunk = false;
    bool FSeenIdat = false;
    bool FEnded = false;
};

class TZlibStream {
  public:
    // The stream's header is read here and its Adler-32 left to the caller: inflating is what
    // only one thread can do, and the check is an eighth of its time.
    TZlibStream(const std::string& FileName, TIdatStream& Input)
        : FFileName(FileName), FInput(Input) {
        std::uint8_t Header[2];
        Take(Header, 2);
        const bool Deflate = (Header[0] & 0x0F) == Z_DEFLATED && Header[0] >> 4 <= 7;
        const bool NoDictionary = (Header[1] & 0x20) == 0;
        if (!Deflate || !NoDictionary || (Header[0] << 8 | Header[1]) % 31 != 0)
            FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_STREAM));
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK)
            throw EOutOfMemory("Out of memory");
    }
    ~TZlibStream() { inflateEnd(&FStream); }
    TZlibStream(const TZlibStream&) = delete;
    TZlibStream& operator=(const TZlibStream&) = delete;

    // Exactly Count bytes of the image's data into Out.
    void Fill(std::uint8_t* Out, std::size_t Count) {
        while (Count > 0) {
            const auto Part = uInt(std::min<std::size_t>(Count, UINT_MAX));
            FStream.next_out = Out;
            FStream.avail_out = Part;
            while (FStream.avail_out > 0) {
                if (FEnded)
                    FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_TOO_SHORT));
                Step();
            }
            Out += Part;
            Count -= Part;
        }
    }
    // After the image's last row: reads to the stream's end and to the end of its chunk, and
    // gives the Adler-32 stored there. Data beyond the image, which libpng too lets pass, is not
    // inflated, and leaves nothing to check the rows against.
    std::optional<std::uint32_t> Finish() {
        std::uint8_t Beyond;
        while (!FEnded) {
            FStream.next_out = &Beyond;
            FStream.avail_out = 1;
            Step();
            if (FStream.avail_out == 0)
                break;
        }
        std::optional<std::uint32_t> Stored;
        if (FEnded) {
            std::uint8_t Check[4];
            Take(Check, 4);
            Stored = BigEndian32(Check);
        }
        FInput.FinishChunk();
        return Stored;
    }

  private:
    // Bytes of the stream that are not inflated: its header and its check.
    void Take(std::uint8_t* Out, std::size_t Count) {
        for (; Count > 0; --Count, ++Out) {
            if (FStream.avail_in == 0) {
                const auto [Bytes, Got] = FInput.Next();
                if (Got == 0)
                    FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_TOO_SHORT));
                FStream.next_in = const_cast<Bytef*>(Bytes);
                FStream.avail_in = uInt(Got);
            }
            *Out = *FStream.next_in++;
            --FStream.avail_in;
        }
    }
    // zlib may still owe output when its input is used up, so it is asked once more with none
    // before the data is called short.
    void Step() {
        if (FStream.avail_in == 0 && !FInputEnded) {
            const auto [Bytes, Count] = FInput.Next();
            FInputEnded = Count == 0;
            FStream.next_in = const_cast<Bytef*>(Bytes);
            FStream.avail_in = uInt(Count);
        }
        switch (inflate(&FStream, Z_NO_FLUSH)) {
        case Z_OK:
            return;
        case Z_STREAM_END:
            FEnded = true;
            return;
        case Z_MEM_ERROR:
            throw EOutOfMemory("Out of memory");
        case Z_BUF_ERROR:
            if (FInputEnded)
                FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_TOO_SHORT));
            [[fallthrough]];
        default:
            FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_STREAM));
        }
    }

    const std::string& FFileName;
    TIdatStream& FInput;
    z_stream FStream{};
    bool FInputEnded = false;
    bool FEnded = false;
};

} // namespace

TPngInflater::TPngInflater(std::string FileName, int Descriptor, std::size_t RowBytes, int Height)
    : FFileName(std::move(FileName)), FDescriptor(Descriptor), FRowBytes(RowBytes), FHeight(Height),
      FRowsPerSlot(int(std::max<std::size_t>(1, SlotBytes / (RowBytes + 1)))), FSlots(SlotCount),
      FThread([this] { Inflate(); }) {}

TPngInflater::~TPngInflater() {
    {
        std::lock_guard Lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

TPngRows TPngInflater::Next() {
    std::unique_lock Lock(FLock);
    if (FHolding) {
        ++FReleased;
        FHolding = false;
        FChanged.notify_all();
    }
    FChanged.wait(Lock, [this] { return FFilled > FReleased; });
    TSlot& Slot = FSlots[FReleased % SlotCount];
    if (Slot.Failure)
        std::rethrow_exception(Slot.Failure); // again at every later call
    // The slot is this thread's until the next call.
    Lock.unlock();
    FAdler = adler32_z(FAdler, Slot.Bytes.data(), (FRowBytes + 1) * std::size_t(Slot.Count));
    if (Slot.Adler && *Slot.Adler != FAdler) {
        try {
            FailDecoding(FFileName, spng_strerror(SPNG_EIDAT_STREAM));
        } catch (...) {
            Lock.lock();
            Slot.Failure = std::current_exception();
            throw;
        }
    }
    FHolding = true;
    return {Slot.Bytes.data(), Slot.Count};
}

// Only this thread changes FFilled, so it reads it without the lock. A failure takes the slot
// the rows would have filled, which is free: it was waited for, or none was filled yet.
void TPngInflater::Inflate() {
    try {
        TIdatStream Input(FFileName, FDescriptor);
        TZlibStream Stream(FFileName, Input);
        const std::size_t Stride = FRowBytes + 1;
        for (int Row = 0; Row < FHeight;) {
            if (!WaitForFreeSlot())
                return;
            TSlot& Slot = FSlots[FFilled % SlotCount];
            Slot.Count = std::min(FRowsPerSlot, FHeight - Row);
            Slot.Bytes.resize(Stride * std::size_t(FRowsPerSlot));
            Stream.Fill(Slot.Bytes.data(), Stride * std::size_t(Slot.Count));
            Row += Slot.Count;
            if (Row == FHeight)
                Slot.Adler = Stream.Finish();
            Publish();
        }
    } catch (...) {
        FSlots[FFilled % SlotCount].Failure = std::current_exception();
        Publish();
    }
}

bool TPngInflater::WaitForFreeSlot() {
    std::unique_lock Lock(FLock);
    FChanged.wait(Lock, [this] { return FStopping || FFilled - FReleased < SlotCount; });
    return !FStopping;
}

void TPngInflater::Publish() {
    {
        std::lock_guard Lock(FLock);
        ++FFilled;
    }
    FChanged.notify_all();
}

} // namespace zentrova
