// A whole pyramid level as one picture, and the level below it worked out pixel by pixel, for
// judging the pyramid against a computation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrova::test {

// Side x Side pixels of 3 bytes, rows from the top; the byte order is the caller's.
struct TPicture {
    int Side = 0;
    std::vector<std::uint8_t> Bytes;
    std::uint8_t* At(int X, int Y) { return Bytes.data() + 3 * (std::size_t(Y) * Side + X); }
};

// Each pixel, per channel, (a + b + c + d + 2) div 4 of the four it covers.
inline TPicture BoxAverage(TPicture& Upper) {
    TPicture Lower{Upper.Side / 2, std::vector<std::uint8_t>(Upper.Bytes.size() / 4)};
    for (int Y = 0; Y < Lower.Side; ++Y)
        for (int X = 0; X < Lower.Side; ++X)
            for (int C = 0; C < 3; ++C)
                Lower.At(X, Y)[C] = std::uint8_t(
                    (Upper.At(2 * X, 2 * Y)[C] + Upper.At(2 * X + 1, 2 * Y)[C] +
                     Upper.At(2 * X, 2 * Y + 1)[C] + Upper.At(2 * X + 1, 2 * Y + 1)[C] + 2) /
                    4);
    return Lower;
}

} // namespace zentrova::test
