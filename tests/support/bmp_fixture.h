// Small 24-bit BMP files written the way common producers write them, for tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zentrova::test {

using TBgr = std::array<std::uint8_t, 3>;
// The pixel at image column X, image row Y counted from the top, as blue, green, red.
using TPixelFunction = std::function<TBgr(int X, int Y)>;

// A pattern that tells every pixel of an image up to 4096 x 4096 apart.
TBgr PatternPixel(int X, int Y);

struct TBmpLayout {
    int Width = 1;
    int Height = 1; // rows of the picture; stored negated when TopDown
    bool TopDown = false;
    std::uint32_t PixelOffset = 54; // bytes between 54 and this are filled with 0x5A
    std::uint16_t BitCount = 24;
    std::uint32_t Compression = 0;
    std::uint32_t InfoHeaderSize = 40;
    bool Signature = true;        // "BM", else "XX"
    std::int64_t TruncateTo = -1; // cut the file to this many bytes when >= 0
};

void WriteBmp(const std::string& Path, const TBmpLayout& Layout,
              const TPixelFunction& Pixel = PatternPixel);
// A header-only 24-bit bitmap of Width x Height (negative: top-down) grown to Size bytes without
// writing them (by default to the header and the whole pixel array): a sparse file, so
// gigabytes of black pixels cost no disk space.
void WriteSparseBmp(const std::string& Path, std::int32_t Width, std::int32_t Height,
                    std::int64_t Size = -1);
// Overwrites the 32-bit little-endian header field at Offset.
void PatchHeader32(const std::string& Path, std::size_t Offset, std::uint32_t Value);
// A file holding exactly Bytes.
void WriteFile(const std::string& Path, const std::string& Bytes);
std::string ReadFile(const std::string& Path);

} // namespace zentrova::test
