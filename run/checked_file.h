// The hidden files a run keeps for a later step (a pyramid checkpoint, a part's rows for the
// gather): written whole (TPendingFile) as an 8-byte magic, the body's size, the body's
// checksum (TChecksum) and the body, so that a file cut short or changed is told from a whole
// one. TCheckedFileWriter and TBodyReader lay out a body as little-endian 64-bit numbers and
// runs of bytes. TCheckedFileReader reads a body in pieces, for files too large to hold whole.
#pragma once

#include "file_handle.h"
#include "segment_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/uio.h>
#include <vector>

// XXH3_state_t's layout, so that a sum can live in place.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zentrova {

// Why a file that is there is not whole, in words that follow its name.
class EDamagedRunFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using TFileMagic = std::array<char, 8>;

// A 64-bit checksum of bytes added in pieces: XXH3 (Debian's libxxhash), which runs at the
// speed of memory; a gather checks hundreds of megabytes of parts' rows as it reads them.
class TChecksum {
  public:
    TChecksum();
    void Add(const std::uint8_t* Bytes, std::size_t Count);
    std::uint64_t Value() const;

  private:
    XXH3_state_t FState;
};

// Writes a checked file as its body comes, straight from the caller's bytes, so that a large
// body (a part's rows, a pyramid's state) is never gathered in memory first: each number and
// run of bytes goes to the file as it is given, its checksum taken on the way, and the header
// goes in at Commit, when the file takes its name, whole. Dropped uncommitted, it leaves
// nothing behind. Fails as WriteSegmentFile does.
class TCheckedFileWriter {
  public:
    TCheckedFileWriter(const std::string& FileName, const TFileMagic& Magic);

    void Number(std::uint64_t Value);
    void Bytes(const std::uint8_t* Data, std::size_t Count);
    void Commit();

  private:
    TPendingFile FFile;
    TFileMagic FMagic;
    TChecksum FSum;
    std::uint64_t FBodySize = 0;
};

// Reads a body's numbers and runs of bytes in order; past its end every read fails with
// EDamagedRunFile.
class TBodyReader {
  public:
    TBodyReader(const std::uint8_t* Body, std::size_t Size) : FAt(Body), FEnd(Body + Size) {}
    explicit TBodyReader(const std::vector<std::uint8_t>& Body)
        : TBodyReader(Body.data(), Body.size()) {}
    std::uint64_t Number();
    const std::uint8_t* Take(std::uint64_t Count);
    std::size_t Left() const { return std::size_t(FEnd - FAt); }
    bool AtEnd() const { return FAt == FEnd; }

  private:
    const std::uint8_t* FAt;
    const std::uint8_t* FEnd;
};

// One checked file, open: its header read and its size checked against the header's. The
// body stays on disk until asked for. Every read fails with EDamagedRunFile when the file
// cannot be read or proves shorter than its header says.
class TCheckedFileReader {
  public:
    // Nothing when there is no such file. Fails with EDamagedRunFile when it is not one with
    // Magic or is cut short.
    static std::optional<TCheckedFileReader> Open(const std::string& FileName,
                                                  const TFileMagic& Magic);

    std::uint64_t BodySize() const { return FBodySize; }
    // Reads the body through, a piece at a time; fails with EDamagedRunFile when its checksum
    // does not match.
    void Check() const;
    // The same for a checksum that the caller took over the whole body as it read it.
    void Confirm(const TChecksum& Sum) const;
    // Count bytes of the body from Offset into Target.
    void Read(std::uint64_t Offset, void* Target, std::size_t Count) const;
    // The body's bytes from Offset into the Count pieces of Pieces, in order.
    void ReadInto(std::uint64_t Offset, const iovec* Pieces, int Count) const;

  private:
    TCheckedFileReader(TFileHandle File, std::uint64_t BodySize, std::uint64_t Checksum);

    TFileHandle FFile;
    std::uint64_t FBodySize;
    std::uint64_t FChecksum;
};

// The whole body of FileName, checked; nothing when there is no such file. Fails as
// TCheckedFileReader does.
std::optional<std::vector<std::uint8_t>> ReadCheckedFile(const std::string& FileName,
                                                         const TFileMagic& Magic);

} // namespace zentrova
