// How the samples of every kind of source pixel become the 8-bit blue, green and red that tiles
// hold. Every format's reader converts through here, so the same pixels always give the same
// bytes:
//   - a 16-bit sample v becomes (v * 255 + 32767) / 65535, in integers;
//   - a sample of 1, 2 or 4 bits becomes v * 255 / (2^bits - 1): 0 and 255, steps of 85, of 17;
//   - grey is replicated to blue, green and red, min-is-white grey inverted first;
//   - a palette index picks its entry; a TIFF's 16-bit colour map gives its high bytes, as
//     libtiff's own RGBA reading takes them, so that the writers that scale 8-bit colours by 257
//     and those that scale them by 256 both give the colours they meant;
//   - with alpha a (after the above), each colour c is blended over the background e, the colour
//     outside the image: (a * c + (255 - a) * e + 127) / 255; a colour already multiplied by its
//     alpha (associated alpha, as a TIFF may store it) gives (255 * c + (255 - a) * e + 127) / 255;
//   - a pixel of the transparent colour (PNG's tRNS) has alpha 0, every other one 255;
//   - other extra samples are ignored;
//   - with an embedded profile (color_profile.h), the 8-bit colours the rules above give (grey,
//     RGB, a palette's entries or CMYK) go through it into sRGB, and alpha is blended after that,
//     over the background as it is: the background is sRGB already.
#pragma once

#include "color.h"
#include "color_profile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zentrova {

// Cmyk only with a profile: nothing else says which colours its inks make.
enum class TSampleKind { Grey, GreyMinIsWhite, Rgb, Palette, Cmyk };

struct TPixelLayout {
    TSampleKind Kind = TSampleKind::Rgb;
    int BitsPerSample = 8;   // 1, 2, 4, 8 or 16
    int SamplesPerPixel = 3; // every sample stored per pixel, extra ones included
    int AlphaSample = -1;    // the alpha sample's index, or -1 for none
    bool AssociatedAlpha = false;
    // Palette entries as 8-bit red, green, blue and alpha (255: opaque).
    std::vector<std::array<std::uint8_t, 4>> Palette;
    // The stored samples of the one colour that is transparent (a PNG's tRNS of grey or RGB):
    // grey in the first; a pixel of exactly these samples has alpha 0.
    std::optional<std::array<std::uint16_t, 3>> TransparentColor;
    // The conversion of the colours into sRGB; none: they are sRGB as stored.
    std::shared_ptr<const TColorProfile> Profile;
};

constexpr std::uint8_t SixteenToEight(std::uint16_t Value) {
    return std::uint8_t((std::uint32_t(Value) * 255 + 32767) / 65535);
}

constexpr std::uint8_t BlendOver(std::uint8_t Alpha, std::uint8_t Color, std::uint8_t Background) {
    return std::uint8_t((Alpha * Color + (255 - Alpha) * Background + 127) / 255);
}

// Bytes of red, green, blue pixels from In as blue, green, red into Out; a pixel cut short is
// copied as it is.
void CopySwappingRedAndBlue(std::uint8_t* Out, const std::uint8_t* In, std::size_t Bytes);

// The bytes one row of Width pixels of Layout takes: samples packed from the high bits of each
// byte when narrower than 8 bits, 16-bit ones in the machine's byte order.
std::size_t RowBytesOf(const TPixelLayout& Layout, int Width);

// Converts one row of Width pixels stored as Layout says into Width blue, green, red triples.
void ConvertRow(const TPixelLayout& Layout, const std::uint8_t* Samples, int Width,
                TColor Background, std::uint8_t* Bgr);

} // namespace zentrova
