#include "checked_file.h"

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

constexpr std::size_t NumberSize = 8;
constexpr std::size_t HeaderSize = std::tuple_size_v<TFileMagic> + 2 * NumberSize;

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

[[noreturn]] void FailRead() {
    throw EDamagedRunFile(std::string("it cannot be read: ") + std::strerror(errno));
}

} // namespace

void TBodyWriter::Number(std::uint64_t Value) {
    FBody.resize(FBody.size() + NumberSize);
    PutNumber(FBody.data() + FBody.size() - NumberSize, Value);
}

void TBodyWriter::Bytes(const std::uint8_t* Data, std::size_t Count) {
    FBody.insert(FBody.end(), Data, Data + Count);
}

std::uint64_t TBodyReader::Number() {
    return NumberAt(Take(NumberSize));
}

const std::uint8_t* TBodyReader::Take(std::uint64_t Count) {
    if (Count > std::uint64_t(FEnd - FAt))
        throw EDamagedRunFile("it is cut short");
    const std::uint8_t* Start = FAt;
    FAt += Count;
    return Start;
}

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

void WriteCheckedFile(const std::string& FileName, const TFileMagic& Magic,
                      const std::vector<std::uint8_t>& Body) {
    std::vector<std::uint8_t> File(HeaderSize);
    std::copy(Magic.begin(), Magic.end(), File.begin());
    PutNumber(File.data() + Magic.size(), Body.size());
    PutNumber(File.data() + Magic.size() + NumberSize, Checksum(Body.data(), Body.size()));
    File.insert(File.end(), Body.begin(), Body.end());
    WriteSegmentFile(FileName, File.data(), File.size());
}

std::optional<std::vector<std::uint8_t>> ReadCheckedFile(const std::string& FileName,
                                                         const TFileMagic& Magic) {
    const TFileHandle File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.IsOpen()) {
        if (errno == ENOENT)
            return std::nullopt;
        FailRead();
    }
    struct stat Status {};
    if (::fstat(File.Get(), &Status) != 0)
        FailRead();
    std::vector<std::uint8_t> Bytes(Status.st_size);
    std::size_t Got = 0;
    while (Got < Bytes.size()) {
        const ssize_t Read =
            ::pread(File.Get(), Bytes.data() + Got, Bytes.size() - Got, off_t(Got));
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read < 0)
            FailRead();
        if (Read == 0)
            break;
        Got += std::size_t(Read);
    }
    if (Got < HeaderSize || !std::equal(Magic.begin(), Magic.end(), Bytes.begin()))
        throw EDamagedRunFile("it is not one this program writes");
    if (NumberAt(Bytes.data() + Magic.size()) != Got - HeaderSize)
        throw EDamagedRunFile("it is cut short");
    const std::uint8_t* Body = Bytes.data() + HeaderSize;
    if (Checksum(Body, Got - HeaderSize) != NumberAt(Bytes.data() + Magic.size() + NumberSize))
        throw EDamagedRunFile("its checksum does not match its contents");
    Bytes.resize(Got);
    Bytes.erase(Bytes.begin(), Bytes.begin() + HeaderSize);
    return Bytes;
}

} // namespace zentrova
