// The hidden files a run keeps for a later step (a pyramid checkpoint, a part's rows for the
// gather): written whole (WriteSegmentFile) as an 8-byte magic, the body's size, the body's
// 64-bit FNV-1a checksum and the body, so that a file cut short or changed is told from a whole
// one. TBodyWriter and TBodyReader lay out a body as little-endian 64-bit numbers and runs of
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrova {

// Why a file that is there is not whole, in words that follow its name.
class EDamagedRunFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using TFileMagic = std::array<char, 8>;

class TBodyWriter {
  public:
    void Number(std::uint64_t Value);
    void Bytes(const std::uint8_t* Data, std::size_t Count);
    const std::vector<std::uint8_t>& Body() const { return FBody; }

  private:
    std::vector<std::uint8_t> FBody;
};

// Reads a body's numbers and runs of bytes in order; past its end every read fails with
// EDamagedRunFile.
class TBodyReader {
  public:
    explicit TBodyReader(const std::vector<std::uint8_t>& Body)
        : FAt(Body.data()), FEnd(Body.data() + Body.size()) {}
    std::uint64_t Number();
    const std::uint8_t* Take(std::uint64_t Count);
    std::size_t Left() const { return std::size_t(FEnd - FAt); }
    bool AtEnd() const { return FAt == FEnd; }

  private:
    const std::uint8_t* FAt;
    const std::uint8_t* FEnd;
};

// Fails as WriteSegmentFile does.
void WriteCheckedFile(const std::string& FileName, const TFileMagic& Magic,
                      const std::vector<std::uint8_t>& Body);
// The body of FileName; nothing when there is no such file. Fails with EDamagedRunFile when it
// cannot be read, is not one with Magic, is cut short or its checksum does not match.
std::optional<std::vector<std::uint8_t>> ReadCheckedFile(const std::string& FileName,
                                                         const TFileMagic& Magic);

// A 64-bit FNV-1a checksum of Count bytes.
std::uint64_t Checksum(const std::uint8_t* Bytes, std::size_t Count);

} // namespace zentrova
