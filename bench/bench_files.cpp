/*
 * Produces the bitmaps the benchmarks read. A JPEG is first turned into a BMP by running djpeg as
 * a child process and waiting for it. That BMP can then be widened: its geometry comes from
 * TSourceBitmap, its bytes are loaded whole, and its rows are tiled under a newly built header.
 * Each failure detected on the way is thrown as std::runtime_error.
 */
#include "bench_files.h"

#include "bmp_source.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace zentrova::bench {
namespace {

constexpr std::size_t BmpHeaderSize = 54;

// Stores the lowest byte first whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void PutLittleEndian(std::uint8_t* Out, std::uint32_t Value, int Bytes) {
    for (int Index = 0; Index < Bytes; ++Index)
        Out[Index] = std::uint8_t(Value >> (8 * Index));
}

std::array<std::uint8_t, BmpHeaderSize> BmpHeader(int Width, int Height, std::uint32_t RowSize) {
    std::array<std::uint8_t, BmpHeaderSize> Header{};
    const std::uint64_t PixelBytes = std::uint64_t(RowSize) * std::uint64_t(Height);
    Header[0] = 'B';
    Header[1] = 'M';
    PutLittleEndian(&Header[2], std::uint32_t(BmpHeaderSize + PixelBytes), 4);
    PutLittleEndian(&Header[10], BmpHeaderSize, 4);
    PutLittleEndian(&Header[14], 40, 4);
    PutLittleEndian(&Header[18], std::uint32_t(Width), 4);
    // A positive height marks the rows as bottom-up; the fields not set here stay zero, which for
    // compression means plain pixels.
    PutLittleEndian(&Header[22], std::uint32_t(Height), 4);
    PutLittleEndian(&Header[26], 1, 2);
    PutLittleEndian(&Header[28], 24, 2);
    PutLittleEndian(&Header[34], std::uint32_t(PixelBytes), 4);
    return Header;
}

void RunProgram(const std::vector<std::string>& Arguments) {
    std::vector<char*> Argv;
    // The pointers borrow from Arguments, which outlives the child's start.
    for (const std::string& Argument : Arguments)
        Argv.push_back(const_cast<char*>(Argument.c_str()));
    Argv.push_back(nullptr);
    pid_t Child = 0;
    if (::posix_spawnp(&Child, Argv[0], nullptr, nullptr, Argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + Arguments[0]);
    int Status = 0;
    // A child ended by a signal counts as failed too, since WIFEXITED is then false.
    if (::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        throw std::runtime_error(Arguments[0] + " failed");
}

} // namespace

std::string BenchPhoto() {
    if (const char* Chosen = std::getenv("ZENTROVA_BENCH_PHOTO"))
        return Chosen;
    return "/usr/share/backgrounds/mate/nature/TwoWings.jpg";
}

void DecodePhotoToBmp(const std::string& Photo, const std::string& Bitmap) {
    if (!std::filesystem::exists(Photo))
        throw std::runtime_error(Photo + " is missing (install mate-backgrounds, or set "
                                         "ZENTROVA_BENCH_PHOTO to a JPEG photograph)");
    RunProgram({"djpeg", "-bmp", "-outfile", Bitmap, Photo});
}

void WidenPhotoBmp(const std::string& Photo, const std::string& Bitmap, int Width, int Height) {
    std::int64_t PhotoOffset = 0, PhotoRowBytes = 0;
    int PhotoRows = 0;
    {
        const TSourceBitmap Source(Photo);
        PhotoOffset = Source.PixelOffset();
        PhotoRowBytes = 3 * std::int64_t(Source.ImageWidth());
        PhotoRows = Source.ImageHeight();
    }
    std::ifstream In(Photo, std::ios::binary);
    const std::vector<char> PhotoBytes{std::istreambuf_iterator<char>(In), {}};

    const auto RowSize = std::uint32_t(FileRowSizeOf(Width));
    std::ofstream Out(Bitmap, std::ios::binary | std::ios::trunc);
    const auto Header = BmpHeader(Width, Height, RowSize);
    Out.write(reinterpret_cast<const char*>(Header.data()), Header.size());
    // Only the first 3 * Width bytes are overwritten below, so any padding stays zero.
    std::vector<char> Row(RowSize, 0);
    for (int FileRow = 0; FileRow < Height; ++FileRow) {
        // Rows wrap around: with 600 photo rows, file row 600 starts again at row 0.
        const char* Source = PhotoBytes.data() + PhotoOffset +
                             (FileRow % PhotoRows) * FileRowSizeOf(PhotoRowBytes / 3);
        // Wrapping at the unpadded row length keeps padding out of the pixels and the colour bytes
        // in step: for a 100-pixel photo, byte 300 takes byte 0 again.
        for (std::int64_t Byte = 0; Byte < 3 * std::int64_t(Width); ++Byte)
            Row[Byte] = Source[Byte % PhotoRowBytes];
        Out.write(Row.data(), Row.size());
    }
    // A failed stream stays failed, so this one check also catches earlier write errors.
    if (!Out.flush())
        throw std::runtime_error("cannot write " + Bitmap);
}

} // namespace zentrova::bench
