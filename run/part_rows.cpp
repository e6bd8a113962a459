#include "part_rows.h"

#include "file_handle.h"
#include "segment_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

constexpr char Magic[8] = {'Z', 'N', 'T', 'R', 'P', 'R', 'T', '1'};
constexpr std::size_t HeaderSize = sizeof Magic + 2 * 8; // magic, body size, body checksum

void PutNumber(std::vector<std::uint8_t>& Bytes, std::uint64_t Value) {
    for (int Shift = 0; Shift < 64; Shift += 8)
        Bytes.push_back(std::uint8_t(Value >> Shift));
}

// Reads the numbers and strings of a body in order; past its end every read fails.
class TBodyReader {
  public:
    TBodyReader(const std::uint8_t* Bytes, std::size_t Size) : FAt(Bytes), FEnd(Bytes + Size) {}
    std::uint64_t Number() {
        Need(8);
        std::uint64_t Value = 0;
        for (int Shift = 0; Shift < 64; Shift += 8)
            Value |= std::uint64_t(*FAt++) << Shift;
        return Value;
    }
    const std::uint8_t* Take(std::uint64_t Count) {
        Need(Count);
        const std::uint8_t* Start = FAt;
        FAt += Count;
        return Start;
    }
    bool AtEnd() const { return FAt == FEnd; }

  private:
    void Need(std::uint64_t Count) const {
        if (Count > std::uint64_t(FEnd - FAt))
            throw EPartRowsDamaged("it is cut short");
    }
    const std::uint8_t* FAt;
    const std::uint8_t* FEnd;
};

} // namespace

// FNV-1a taken 8 bytes at a time: the rows for the gather run to megabytes per part, which a
// byte at a time would take longer to check than to read.
std::uint64_t Checksum(const std::uint8_t* Bytes, std::size_t Count) {
    std::uint64_t Hash = 1469598103934665603ull;
    std::size_t Index = 0;
    for (; Index + 8 <= Count; Index += 8) {
        std::uint64_t Word;
        std::memcpy(&Word, Bytes + Index, 8);
        Hash = (Hash ^ Word) * 1099511628211ull;
    }
    for (; Index < Count; ++Index)
        Hash = (Hash ^ Bytes[Index]) * 1099511628211ull;
    return Hash;
}

std::string PartRowsName(int Part, int Parts) {
    return ".zentrova-gather-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

void WritePartRows(const std::string& Folder, const TPartRows& Rows) {
    std::vector<std::uint8_t> Body;
    const std::string Record = Rows.Record.Text();
    PutNumber(Body, Record.size());
    Body.insert(Body.end(), Record.begin(), Record.end());
    PutNumber(Body, std::uint64_t(Rows.Level));
    PutNumber(Body, std::uint64_t(Rows.Row));
    PutNumber(Body, std::uint64_t(Rows.TileSize));
    PutNumber(Body, Rows.Pixels.size());
    Body.insert(Body.end(), Rows.Pixels.begin(), Rows.Pixels.end());
    std::vector<std::uint8_t> File(std::begin(Magic), std::end(Magic));
    PutNumber(File, Body.size());
    PutNumber(File, Checksum(Body.data(), Body.size()));
    File.insert(File.end(), Body.begin(), Body.end());
    WriteSegmentFile(Folder + "/" + PartRowsName(Rows.Record.Part, Rows.Record.Parts), File.data(),
                     File.size());
}

std::optional<TPartRows> ReadPartRows(const std::string& Folder, int Part, int Parts) {
    const std::string FileName = Folder + "/" + PartRowsName(Part, Parts);
    const TFileHandle File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.IsOpen()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw EPartRowsDamaged(std::string("it cannot be read: ") + std::strerror(errno));
    }
    struct stat Status {};
    if (::fstat(File.Get(), &Status) != 0)
        throw EPartRowsDamaged(std::string("it cannot be read: ") + std::strerror(errno));
    std::vector<std::uint8_t> Bytes(Status.st_size);
    std::size_t Got = 0;
    while (Got < Bytes.size()) {
        const ssize_t Read = ::pread(File.Get(), Bytes.data() + Got, Bytes.size() - Got, Got);
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read < 0)
            throw EPartRowsDamaged(std::string("it cannot be read: ") + std::strerror(errno));
        if (Read == 0)
            break;
        Got += std::size_t(Read);
    }
    if (Got < HeaderSize || !std::equal(std::begin(Magic), std::end(Magic), Bytes.begin()))
        throw EPartRowsDamaged("it is not one this program writes");
    TBodyReader Header(Bytes.data() + sizeof Magic, 16);
    const std::uint64_t BodySize = Header.Number();
    const std::uint64_t BodyChecksum = Header.Number();
    if (BodySize != Got - HeaderSize)
        throw EPartRowsDamaged("it is cut short");
    const std::uint8_t* Body = Bytes.data() + HeaderSize;
    if (Checksum(Body, BodySize) != BodyChecksum)
        throw EPartRowsDamaged("its checksum does not match its contents");
    TBodyReader Reader(Body, BodySize);
    TPartRows Rows;
    const std::uint64_t RecordSize = Reader.Number();
    const std::uint8_t* Record = Reader.Take(RecordSize);
    try {
        Rows.Record = TRunRecord::Parse(std::string(Record, Record + RecordSize), FileName);
    } catch (const std::runtime_error& Error) {
        throw EPartRowsDamaged(Error.what());
    }
    Rows.Level = int(std::min<std::uint64_t>(Reader.Number(), 31));
    Rows.Row = int(std::min<std::uint64_t>(Reader.Number(), 1u << 30));
    Rows.TileSize = int(std::min<std::uint64_t>(Reader.Number(), 1u << 16));
    const std::uint64_t PixelBytes = Reader.Number();
    const std::uint8_t* Pixels = Reader.Take(PixelBytes);
    Rows.Pixels.assign(Pixels, Pixels + PixelBytes);
    if (!Reader.AtEnd())
        throw EPartRowsDamaged("it is not one this program writes");
    return Rows;
}

} // namespace zentrova
