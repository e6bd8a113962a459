#include "png_unfilter.h"

#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

namespace zentrova {

namespace {

enum : std::uint8_t { FilterNone, FilterSub, FilterUp, FilterAverage, FilterPaeth };

std::uint8_t PaethPredictor(int Left, int Up, int UpLeft) {
    const int ToLeft = std::abs(Up - UpLeft), ToUp = std::abs(Left - UpLeft),
              ToUpLeft = std::abs(Left + Up - 2 * UpLeft);
    if (ToLeft <= ToUp && ToLeft <= ToUpLeft)
        return std::uint8_t(Left);
    return std::uint8_t(ToUp <= ToUpLeft ? Up : UpLeft);
}

void UnfilterSub(std::uint8_t* Row, std::size_t Bytes, int PixelBytes) {
    for (std::size_t At = PixelBytes; At < Bytes; ++At)
        Row[At] = std::uint8_t(Row[At] + Row[At - PixelBytes]);
}

void UnfilterUp(std::uint8_t* Row, const std::uint8_t* Above, std::size_t Bytes) {
    for (std::size_t At = 0; At < Bytes; ++At)
        Row[At] = std::uint8_t(Row[At] + Above[At]);
}

void UnfilterAverageBytewise(std::uint8_t* Row, const std::uint8_t* Above, std::size_t Bytes,
                             int PixelBytes) {
    for (std::size_t At = 0; At < Bytes; ++At) {
        const int Left = At >= std::size_t(PixelBytes) ? Row[At - PixelBytes] : 0;
        Row[At] = std::uint8_t(Row[At] + ((Left + Above[At]) >> 1));
    }
}

void UnfilterPaethBytewise(std::uint8_t* Row, const std::uint8_t* Above, std::size_t Bytes,
                           int PixelBytes) {
    for (std::size_t At = 0; At < Bytes; ++At) {
        const bool First = At < std::size_t(PixelBytes);
        Row[At] = std::uint8_t(Row[At] + PaethPredictor(First ? 0 : Row[At - PixelBytes], Above[At],
                                                        First ? 0 : Above[At - PixelBytes]));
    }
}

template <class TWord> TWord LoadWord(const std::uint8_t* At) {
    TWord Word;
    std::memcpy(&Word, At, sizeof Word);
    return Word;
}

template <class TWord> void StoreWord(std::uint8_t* At, TWord Word) {
    std::memcpy(At, &Word, sizeof Word);
}

// One pixel's bytes as 16-bit lanes, so that sums and differences of two samples cannot wrap.
// Whole words only, never one of a pixel's bytes past it: a pixel put together in memory from
// smaller stores and loaded as one word would wait for the stores to retire at every pixel.
template <int PixelBytes> __m128i LoadPixel(const std::uint8_t* At) {
    std::uint64_t Bytes;
    if constexpr (PixelBytes == 3)
        Bytes = LoadWord<std::uint16_t>(At) | std::uint32_t(At[2]) << 16;
    else if constexpr (PixelBytes == 4)
        Bytes = LoadWord<std::uint32_t>(At);
    else if constexpr (PixelBytes == 6)
        Bytes = LoadWord<std::uint32_t>(At) | std::uint64_t(LoadWord<std::uint16_t>(At + 4)) << 32;
    else
        Bytes = LoadWord<std::uint64_t>(At);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(std::int64_t(Bytes)), _mm_setzero_si128());
}

// Stores the low byte of each lane: the sum of a filtered byte and its predictor modulo 256.
template <int PixelBytes> void StorePixel(std::uint8_t* At, __m128i Pixel) {
    const __m128i Low = _mm_and_si128(Pixel, _mm_set1_epi16(0xFF));
    const auto Bytes = std::uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(Low, Low)));
    if constexpr (PixelBytes == 3) {
        StoreWord(At, std::uint16_t(Bytes));
        At[2] = std::uint8_t(Bytes >> 16);
    } else if constexpr (PixelBytes == 4) {
        StoreWord(At, std::uint32_t(Bytes));
    } else if constexpr (PixelBytes == 6) {
        StoreWord(At, std::uint32_t(Bytes));
        StoreWord(At + 4, std::uint16_t(Bytes >> 32));
    } else {
        StoreWord(At, Bytes);
    }
}

__m128i Absolute(__m128i Value) {
    return _mm_max_epi16(Value, _mm_sub_epi16(_mm_setzero_si128(), Value));
}

// Where Mask is set, Yes; elsewhere No.
__m128i Select(__m128i Mask, __m128i Yes, __m128i No) {
    return _mm_or_si128(_mm_and_si128(Mask, Yes), _mm_andnot_si128(Mask, No));
}

// A pixel's samples once unfiltered, as 16-bit lanes, from its filtered ones and its neighbours'.
inline __m128i PaethPixel(__m128i Filtered, __m128i Left, __m128i Up, __m128i UpLeft) {
    const __m128i UpLessUpLeft = _mm_sub_epi16(Up, UpLeft);
    const __m128i LeftLessUpLeft = _mm_sub_epi16(Left, UpLeft);
    const __m128i ToLeft = Absolute(UpLessUpLeft), ToUp = Absolute(LeftLessUpLeft);
    const __m128i ToUpLeft = Absolute(_mm_add_epi16(UpLessUpLeft, LeftLessUpLeft));
    const __m128i Least = _mm_min_epi16(ToLeft, _mm_min_epi16(ToUp, ToUpLeft));
    // The format's order of preference on ties: left, then up, then upper left.
    const __m128i Predictor = Select(_mm_cmpeq_epi16(ToLeft, Least), Left,
                                     Select(_mm_cmpeq_epi16(ToUp, Least), Up, UpLeft));
    return _mm_and_si128(_mm_add_epi16(Filtered, Predictor), _mm_set1_epi16(0xFF));
}

// Each pixel depends on the one to its left, so the samples of one pixel are what can go
// together; the lanes past PixelBytes compute zeros that are never stored.
template <int PixelBytes>
void UnfilterPaethPixelwise(std::uint8_t* Row, const std::uint8_t* Above, std::size_t Bytes) {
    __m128i Left = _mm_setzero_si128(), UpLeft = _mm_setzero_si128();
    for (std::size_t At = 0; At < Bytes; At += PixelBytes) {
        const __m128i Up = LoadPixel<PixelBytes>(Above + At);
        Left = PaethPixel(LoadPixel<PixelBytes>(Row + At), Left, Up, UpLeft);
        StorePixel<PixelBytes>(Row + At, Left);
        UpLeft = Up;
    }
}

// Two Paeth rows, one below the other, a pixel of each a step: the lower one's pixel needs only
// the upper one's just computed, so the two chains from left to right run side by side where one
// row alone waits on each pixel in turn.
template <int PixelBytes>
void UnfilterPaethPair(std::uint8_t* Row, std::uint8_t* Below, const std::uint8_t* Above,
                       std::size_t Bytes) {
    __m128i Left = _mm_setzero_si128(), UpLeft = _mm_setzero_si128();
    __m128i BelowLeft = _mm_setzero_si128(), Previous = _mm_setzero_si128();
    for (std::size_t At = 0; At < Bytes; At += PixelBytes) {
        const __m128i Up = LoadPixel<PixelBytes>(Above + At);
        Left = PaethPixel(LoadPixel<PixelBytes>(Row + At), Left, Up, UpLeft);
        StorePixel<PixelBytes>(Row + At, Left);
        BelowLeft = PaethPixel(LoadPixel<PixelBytes>(Below + At), BelowLeft, Left, Previous);
        StorePixel<PixelBytes>(Below + At, BelowLeft);
        UpLeft = Up;
        Previous = Left;
    }
}

bool UnfilterPaethPair(std::uint8_t* Row, std::uint8_t* Below, const std::uint8_t* Above,
                       std::size_t Bytes, int PixelBytes) {
    switch (PixelBytes) {
    case 3:
        return UnfilterPaethPair<3>(Row, Below, Above, Bytes), true;
    case 4:
        return UnfilterPaethPair<4>(Row, Below, Above, Bytes), true;
    case 6:
        return UnfilterPaethPair<6>(Row, Below, Above, Bytes), true;
    case 8:
        return UnfilterPaethPair<8>(Row, Below, Above, Bytes), true;
    default:
        return false;
    }
}

template <int PixelBytes>
void UnfilterAveragePixelwise(std::uint8_t* Row, const std::uint8_t* Above, std::size_t Bytes) {
    __m128i Left = _mm_setzero_si128();
    for (std::size_t At = 0; At < Bytes; At += PixelBytes) {
        const __m128i Up = LoadPixel<PixelBytes>(Above + At);
        const __m128i Predictor = _mm_srli_epi16(_mm_add_epi16(Left, Up), 1);
        Left = _mm_and_si128(_mm_add_epi16(LoadPixel<PixelBytes>(Row + At), Predictor),
                             _mm_set1_epi16(0xFF));
        StorePixel<PixelBytes>(Row + At, Left);
    }
}

template <int PixelBytes>
void UnfilterPixelwise(std::uint8_t Filter, std::uint8_t* Row, const std::uint8_t* Above,
                       std::size_t Bytes) {
    if (Filter == FilterPaeth)
        UnfilterPaethPixelwise<PixelBytes>(Row, Above, Bytes);
    else
        UnfilterAveragePixelwise<PixelBytes>(Row, Above, Bytes);
}

// Paeth or Average a pixel at a time; false for pixels of 1 or 2 bytes, which go a byte at a time.
bool UnfilterPixelwise(std::uint8_t Filter, std::uint8_t* Row, const std::uint8_t* Above,
                       std::size_t Bytes, int PixelBytes) {
    switch (PixelBytes) {
    case 3:
        return UnfilterPixelwise<3>(Filter, Row, Above, Bytes), true;
    case 4:
        return UnfilterPixelwise<4>(Filter, Row, Above, Bytes), true;
    case 6:
        return UnfilterPixelwise<6>(Filter, Row, Above, Bytes), true;
    case 8:
        return UnfilterPixelwise<8>(Filter, Row, Above, Bytes), true;
    default:
        return false;
    }
}

} // namespace

int UnfilterPngRows(std::uint8_t* Rows, int Count, std::size_t Stride, const std::uint8_t* Above,
                    std::size_t Bytes, int PixelBytes) {
    for (int Row = 0; Row < Count;) {
        std::uint8_t* Line = Rows + std::size_t(Row) * Stride;
        if (Row + 1 < Count && Line[0] == FilterPaeth && Line[Stride] == FilterPaeth &&
            UnfilterPaethPair(Line + 1, Line + Stride + 1, Above, Bytes, PixelBytes)) {
            Above = Line + Stride + 1;
            Row += 2;
            continue;
        }
        if (!UnfilterPngRow(Line[0], Line + 1, Above, Bytes, PixelBytes))
            return Row;
        Above = Line + 1;
        ++Row;
    }
    return Count;
}

bool UnfilterPngRow(std::uint8_t Filter, std::uint8_t* Row, const std::uint8_t* Above,
                    std::size_t Bytes, int PixelBytes) {
    switch (Filter) {
    case FilterNone:
        return true;
    case FilterSub:
        UnfilterSub(Row, Bytes, PixelBytes);
        return true;
    case FilterUp:
        UnfilterUp(Row, Above, Bytes);
        return true;
    case FilterAverage:
        if (!UnfilterPixelwise(Filter, Row, Above, Bytes, PixelBytes))
            UnfilterAverageBytewise(Row, Above, Bytes, PixelBytes);
        return true;
    case FilterPaeth:
        if (!UnfilterPixelwise(Filter, Row, Above, Bytes, PixelBytes))
            UnfilterPaethBytewise(Row, Above, Bytes, PixelBytes);
        return true;
    default:
        return false;
    }
}

} // namespace zentrova
