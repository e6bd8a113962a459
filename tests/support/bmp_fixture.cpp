/*
 * Builds BMP files in memory, writes them to disk and reads files back for the tests. WriteBmp
 * lays out header and pixels in one buffer and stores it through WriteFile. WriteSparseBmp starts
 * from such a file with no pixels, corrects its dimensions through PatchHeader32 and then extends
 * it. Failed opens, writes or resizes that are detected throw std::runtime_error.
 */
#include "bmp_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace zentrova::test {

namespace {
void Put16(std::vector<std::uint8_t>& Bytes, std::size_t At, std::uint32_t Value) {
    Bytes[At] = Value & 0xFF;
    Bytes[At + 1] = (Value >> 8) & 0xFF;
}
void Put32(std::vector<std::uint8_t>& Bytes, std::size_t At, std::uint32_t Value) {
    Put16(Bytes, At, Value & 0xFFFF);
    Put16(Bytes, At + 2, Value >> 16);
}
} // namespace

TBgr PatternPixel(int X, int Y) {
    // The third byte holds bits 8 to 11 of X in its low half and those of Y in its high half: X =
    // 300, Y = 513 gives {44, 1, 33}.
    return {std::uint8_t(X & 0xFF), std::uint8_t(Y & 0xFF), std::uint8_t((X >> 8) | (Y >> 8) << 4)};
}

void WriteBmp(const std::string& Path, const TBmpLayout& Layout, const TPixelFunction& Pixel) {
    // Width % 4 is exactly the padding that rounds 3 * Width up to a multiple of 4: width 5 gives
    // 15 + 1 = 16.
    const std::size_t RowSize = 3 * std::size_t(Layout.Width) + Layout.Width % 4;
    const std::size_t PixelBytes = RowSize * std::size_t(Layout.Height);
    std::vector<std::uint8_t> Bytes(Layout.PixelOffset + PixelBytes, 0);
    for (std::size_t At = 54; At < Layout.PixelOffset; ++At)
        Bytes[At] = 0x5A;
    Bytes[0] = Layout.Signature ? 'B' : 'X';
    Bytes[1] = Layout.Signature ? 'M' : 'X';
    Put32(Bytes, 2, std::uint32_t(Bytes.size()));
    Put32(Bytes, 10, Layout.PixelOffset);
    Put32(Bytes, 14, Layout.InfoHeaderSize);
    Put32(Bytes, 18, std::uint32_t(Layout.Width));
    Put32(Bytes, 22, std::uint32_t(Layout.TopDown ? -Layout.Height : Layout.Height));
    Put16(Bytes, 26, 1);
    Put16(Bytes, 28, Layout.BitCount);
    Put32(Bytes, 30, Layout.Compression);
    Put32(Bytes, 34, std::uint32_t(PixelBytes));
    for (int Y = 0; Y < Layout.Height; ++Y) {
        // Bottom-up files store the last picture row first, so with Height 3 row 0 lands in file
        // row 2.
        const int FileRow = Layout.TopDown ? Y : Layout.Height - 1 - Y;
        std::uint8_t* Row = Bytes.data() + Layout.PixelOffset + RowSize * std::size_t(FileRow);
        for (int X = 0; X < Layout.Width; ++X) {
            const TBgr Bgr = Pixel(X, Y);
            std::copy(Bgr.begin(), Bgr.end(), Row + 3 * X);
        }
    }
    // Cutting comes last, so the header still states the full sizes.
    if (Layout.TruncateTo >= 0)
        Bytes.resize(std::size_t(Layout.TruncateTo));
    WriteFile(Path, std::string(Bytes.begin(), Bytes.end()));
}

void WriteSparseBmp(const std::string& Path, std::int32_t Width, std::int32_t Height,
                    std::int64_t Size) {
    WriteBmp(Path, {.Width = 0, .Height = 0});
    // Patching rewrites the whole file, so it has to precede the growth below, or the zeros would
    // be read and written out.
    PatchHeader32(Path, 18, std::uint32_t(Width));
    PatchHeader32(Path, 22, std::uint32_t(Height));
    // Widened to 64 bits before multiplying, so large dimensions don't overflow; a negative Height
    // counts by its magnitude.
    if (Size < 0)
        Size = 54 + (3 * std::int64_t(Width) + 3) / 4 * 4 * std::abs(std::int64_t(Height));
    if (::truncate(Path.c_str(), off_t(Size)) != 0)
        throw std::runtime_error("cannot size test file " + Path);
}

void PatchHeader32(const std::string& Path, std::size_t Offset, std::uint32_t Value) {
    std::string Bytes = ReadFile(Path);
    if (Bytes.size() < Offset + 4)
        Bytes.resize(Offset + 4, '\0');
    for (int I = 0; I < 4; ++I)
        Bytes[Offset + I] = char((Value >> (8 * I)) & 0xFF);
    WriteFile(Path, Bytes);
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
    if (!Out)
        throw std::runtime_error("cannot write test file " + Path);
}

std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In)
        throw std::runtime_error("cannot read test file " + Path);
    std::ostringstream Bytes;
    // An empty file sets only the failbit of Bytes, and the result is an empty string.
    Bytes << In.rdbuf();
    return Bytes.str();
}

} // namespace zentrova::test
