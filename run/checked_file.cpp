/*
 * Writes and reads files made of a magic, the body's size, the body's checksum and the body. The
 * writer appends the body while summing it and fills in the header at Commit, when size and sum
 * are known. On the way back, Open checks the magic and the size but not the sum: that takes
 * Check, which reads the whole body, or Confirm with a sum the caller made while reading.
 */
#include "checked_file.h"

#if defined(__x86_64__)
// The library's own choice of the widest vectors the processor has (AVX2, AVX-512): the same
// sums, 2.4 times as fast as its portable build's SSE2 (BM_Checksum).
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

constexpr std::size_t NumberSize = 8;
constexpr std::size_t HeaderSize = std::tuple_size_v<TFileMagic> + 2 * NumberSize;

// Lowest byte first whatever the processor's own order, so 0x0102 is stored as 02 01 and six
// zeros. NumberAt is its inverse.
void PutNumber(std::uint8_t* Bytes, std::uint64_t Value) {
    for (std::size_t Index = 0; Index < NumberSize; ++Index)
        Bytes[Index] = std::uint8_t(Value >> (8 * Index));
}

std::uint64_t NumberAt(const std::uint8_t* Bytes) {
    std::uint64_t Value = 0;
    for (std::size_t Index = 0; Index < NumberSize; ++Index)
        Value |= std::uint64_t(Bytes[Index]) << (8 * Index);
    return Value;
}

// Takes its reason from errno, so it has to be called before anything else can change that.
[[noreturn]] void FailRead() {
    throw EDamagedRunFile(std::string("it cannot be read: ") + std::strerror(errno));
}

[[noreturn]] void FailCutShort() {
    throw EDamagedRunFile("it is cut short");
}

} // namespace

TChecksum::TChecksum() {
    XXH3_64bits_reset(&FState);
}

// The sum does not depend on how the bytes are divided among calls, so a reader may use other
// piece sizes than the writer did, as long as the order is the same.
void TChecksum::Add(const std::uint8_t* Bytes, std::size_t Count) {
    XXH3_64bits_update(&FState, Bytes, Count);
}

std::uint64_t TChecksum::Value() const {
    return XXH3_64bits_digest(&FState);
}

TCheckedFileWriter::TCheckedFileWriter(const std::string& FileName, const TFileMagic& Magic)
    : FFile(FileName), FMagic(Magic) {
    // Holds the header's place with zeros. It goes straight to FFile and not through Bytes, so
    // neither the size nor the sum includes it.
    const std::array<std::uint8_t, HeaderSize> Room{};
    FFile.Append(Room.data(), Room.size());
}

void TCheckedFileWriter::Number(std::uint64_t Value) {
    std::array<std::uint8_t, NumberSize> Bytes{};
    PutNumber(Bytes.data(), Value);
    // The local array hides the method of the same name, hence this->. Going through the method
    // adds the number to the size and the sum.
    this->Bytes(Bytes.data(), Bytes.size());
}

void TCheckedFileWriter::Bytes(const std::uint8_t* Data, std::size_t Count) {
    FFile.Append(Data, Count);
    FSum.Add(Data, Count);
    FBodySize += Count;
}

void TCheckedFileWriter::Commit() {
    std::array<std::uint8_t, HeaderSize> Header{};
    std::copy(FMagic.begin(), FMagic.end(), Header.begin());
    PutNumber(Header.data() + FMagic.size(), FBodySize);
    PutNumber(Header.data() + FMagic.size() + NumberSize, FSum.Value());
    FFile.WriteAt(0, Header.data(), Header.size());
    FFile.Commit();
}

std::uint64_t TBodyReader::Number() {
    return NumberAt(Take(NumberSize));
}

// The count is compared with what is left, not added to FAt first, so a huge number from a damaged
// body cannot carry the pointer past the end. The result points into the body itself and is valid
// only as long as that is.
const std::uint8_t* TBodyReader::Take(std::uint64_t Count) {
    if (Count > std::uint64_t(FEnd - FAt))
        FailCutShort();
    const std::uint8_t* Start = FAt;
    FAt += Count;
    return Start;
}

TCheckedFileReader::TCheckedFileReader(TFileHandle File, std::uint64_t BodySize,
                                       std::uint64_t Checksum)
    : FFile(std::move(File)), FBodySize(BodySize), FChecksum(Checksum) {}

std::optional<TCheckedFileReader> TCheckedFileReader::Open(const std::string& FileName,
                                                           const TFileMagic& Magic) {
    TFileHandle File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.IsOpen()) {
        // Only a missing file gives an empty result; one that exists but cannot be opened throws.
        if (errno == ENOENT)
            return std::nullopt;
        FailRead();
    }
    struct stat Status {};
    if (::fstat(File.Get(), &Status) != 0)
        FailRead();
    std::array<std::uint8_t, HeaderSize> Header{};
    // A short count may mean an error or the file's end, and errno tells which only if it was
    // cleared before the call.
    errno = 0;
    const std::size_t Got = ReadAt(File.Get(), Header.data(), Header.size(), 0);
    if (errno != 0 && Got < Header.size())
        FailRead();
    if (Got < Header.size() || !std::equal(Magic.begin(), Magic.end(), Header.begin()))
        throw EDamagedRunFile("it is not one this program writes");
    const std::uint64_t BodySize = NumberAt(Header.data() + Magic.size());
    // Any difference fails, so from here on BodySize is the real length, and a caller can allocate
    // that much without relying on the header alone.
    if (std::uint64_t(Status.st_size) - HeaderSize != BodySize)
        FailCutShort();
    return TCheckedFileReader(std::move(File), BodySize,
                              NumberAt(Header.data() + Magic.size() + NumberSize));
}

void TCheckedFileReader::Read(std::uint64_t Offset, void* Target, std::size_t Count) const {
    // The first test keeps the subtraction from wrapping. In a body of 100 bytes, 20 from offset
    // 90 fail, as only 10 are left.
    if (Offset > FBodySize || Count > FBodySize - Offset)
        FailCutShort();
    errno = 0;
    if (ReadAt(FFile.Get(), Target, Count, std::int64_t(HeaderSize + Offset)) == Count)
        return;
    if (errno != 0)
        FailRead();
    FailCutShort();
}

void TCheckedFileReader::ReadInto(std::uint64_t Offset, const iovec* Pieces, int Count) const {
    std::uint64_t Total = 0;
    for (int Index = 0; Index < Count; ++Index)
        Total += Pieces[Index].iov_len;
    if (Offset > FBodySize || Total > FBodySize - Offset)
        FailCutShort();
    std::uint64_t At = HeaderSize + Offset;
    // A copy, because the loop moves each piece's start and length as it fills, and the caller's
    // array is const.
    std::vector<iovec> Left(Pieces, Pieces + Count);
    for (std::size_t First = 0; First < Left.size();) {
        // One call takes at most IOV_MAX pieces; the rest wait for the next round.
        const int Batch = int(std::min<std::size_t>(Left.size() - First, IOV_MAX));
        const ssize_t Got = ::preadv(FFile.Get(), Left.data() + First, Batch, off_t(At));
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0)
            FailRead();
        if (Got == 0)
            FailCutShort();
        At += std::uint64_t(Got);
        // Step past the pieces filled, and into the one filled in part.
        for (std::size_t Filled = std::size_t(Got); Filled > 0;) {
            // With pieces of 100 and 50 bytes and 120 read, the first is used up and the second
            // moves on by 20, leaving 30 for the next call.
            iovec& Piece = Left[First];
            const std::size_t Step = std::min(Filled, Piece.iov_len);
            Piece.iov_base = static_cast<std::uint8_t*>(Piece.iov_base) + Step;
            Piece.iov_len -= Step;
            Filled -= Step;
            if (Piece.iov_len == 0)
                ++First;
        }
        // Empty pieces that follow are stepped over, since a call given only those would return 0
        // and be taken for the file's end.
        while (First < Left.size() && Left[First].iov_len == 0)
            ++First;
    }
}

void TCheckedFileReader::Check() const {
    // Small enough to stay in the processor's cache between the read and the sum.
    constexpr std::size_t PieceSize = 256 << 10;
    // No larger than the body: 600000 bytes are read as 262144, 262144 and 75712. An empty body
    // gives an empty buffer, but then the loop does not run, and the sum of nothing is confirmed.
    std::vector<std::uint8_t> Piece(std::min<std::uint64_t>(FBodySize, PieceSize));
    TChecksum Sum;
    for (std::uint64_t Offset = 0; Offset < FBodySize; Offset += Piece.size()) {
        const std::size_t Count =
            std::size_t(std::min<std::uint64_t>(Piece.size(), FBodySize - Offset));
        Read(Offset, Piece.data(), Count);
        Sum.Add(Piece.data(), Count);
    }
    Confirm(Sum);
}

// Sum has to cover the whole body from first byte to last; a sum over part of it would not match.
void TCheckedFileReader::Confirm(const TChecksum& Sum) const {
    if (Sum.Value() != FChecksum)
        throw EDamagedRunFile("its checksum does not match its contents");
}

std::optional<std::vector<std::uint8_t>> ReadCheckedFile(const std::string& FileName,
                                                         const TFileMagic& Magic) {
    const auto File = TCheckedFileReader::Open(FileName, Magic);
    if (!File)
        return std::nullopt;
    std::vector<std::uint8_t> Body(File->BodySize());
    File->Read(0, Body.data(), Body.size());
    // Summed from the bytes just read, where Check would read the body a second time. Nothing is
    // returned before the sum is confirmed.
    TChecksum Sum;
    Sum.Add(Body.data(), Body.size());
    File->Confirm(Sum);
    return Body;
}

} // namespace zentrova
