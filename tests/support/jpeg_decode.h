// Decoding a JPEG file for tests with the library's own decompressor, independent of the
// writer's code path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova::test {

struct TDecodedImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgb; // rows from the top, 3 bytes a pixel: red, green, blue
    long Warnings = 0;             // the library's count of corrupt-data warnings

    const std::uint8_t* Pixel(int X, int Y) const {
        return Rgb.data() + (std::size_t(Y) * std::size_t(Width) + std::size_t(X)) * 3;
    }
};

// Throws std::runtime_error with the library's message code when it cannot decode Bytes.
TDecodedImage DecodeJpeg(const std::string& Bytes);

} // namespace zentrova::test
