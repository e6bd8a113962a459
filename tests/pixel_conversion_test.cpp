// The conversion rules every source format shares, on single pixels whose right answer is worked
// out by hand from the rules, at the edges of each range.
#include "pixel_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace zentrova {
namespace {

using TBgr = std::array<std::uint8_t, 3>;

// The three channels differ, so a result that mixes up the channel order cannot pass as the
// background by chance.
constexpr TColor Background = RGB(10, 20, 30); // blue 30, green 20, red 10

// The default of -1 for Alpha means that no sample is alpha.
TPixelLayout LayoutOf(TSampleKind Kind, int Bits, int Samples, int Alpha = -1) {
    TPixelLayout Layout;
    Layout.Kind = Kind;
    Layout.BitsPerSample = Bits;
    Layout.SamplesPerPixel = Samples;
    Layout.AlphaSample = Alpha;
    return Layout;
}

// Converts a row of one pixel, so Samples must hold that pixel's bytes in full. The result is in
// blue, green, red order.
TBgr Convert(const TPixelLayout& Layout, std::vector<std::uint8_t> Samples) {
    TBgr Out{};
    ConvertRow(Layout, Samples.data(), 1, Background, Out.data());
    return Out;
}

// Lays the values out in the machine's own byte order, which is how these tests hand 16-bit
// samples to ConvertRow.
std::vector<std::uint8_t> Sixteen(std::initializer_list<std::uint16_t> Values) {
    std::vector<std::uint8_t> Bytes(2 * Values.size());
    std::memcpy(Bytes.data(), std::data(Values), Bytes.size());
    return Bytes;
}

// 65535 / 255 is 257, so the right answer is In / 257 rounded to nearest. The inputs sit in pairs
// on either side of a rounding point: 128 / 257 is 0.498 and gives 0, 129 / 257 is 0.502 and gives
// 1. Dropping the low byte would fail at 129, which would give 0.
TEST(PixelConversion, SixteenBitsRoundToTheNearestEightBitValue) {
    const struct {
        std::uint16_t In;
        std::uint8_t Out;
    } Cases[] = {{0, 0},       {128, 0},     {129, 1},     {257, 1},     {385, 1},    {386, 2},
                 {65535, 255}, {65407, 255}, {65406, 254}, {32767, 127}, {32768, 128}};
    for (const auto& Case : Cases)
        EXPECT_EQ(SixteenToEight(Case.In), Case.Out) << Case.In;
}

TEST(PixelConversion, EveryKindOfPixel) {
    // The cases below rely on a default layout being 8-bit RGB with three samples and no alpha.
    TPixelLayout Rgb;
    TPixelLayout Rgb16 = Rgb;
    Rgb16.BitsPerSample = 16;
    TPixelLayout Rgba = Rgb;
    Rgba.SamplesPerPixel = 4;
    Rgba.AlphaSample = 3;
    // Copied after Rgba has its fourth sample and alpha index, so the two layouts differ only in
    // whether the colours are already multiplied by alpha.
    TPixelLayout Associated = Rgba;
    Associated.AssociatedAlpha = true;
    TPixelLayout Grey = LayoutOf(TSampleKind::Grey, 8, 1);
    TPixelLayout White = LayoutOf(TSampleKind::GreyMinIsWhite, 8, 1);
    TPixelLayout Bilevel = LayoutOf(TSampleKind::GreyMinIsWhite, 1, 1);
    TPixelLayout TwoBit = LayoutOf(TSampleKind::Grey, 2, 1);
    TPixelLayout FourBit = LayoutOf(TSampleKind::Grey, 4, 1);
    TPixelLayout GreyAlpha16 = LayoutOf(TSampleKind::Grey, 16, 2, 1);
    TPixelLayout RgbExtra = Rgb; // an extra sample that is not alpha
    // AlphaSample stays unset. Were the fourth sample taken for alpha, its 0 in the case below
    // would show the background instead of the pixel.
    RgbExtra.SamplesPerPixel = 4;
    TPixelLayout Palette = LayoutOf(TSampleKind::Palette, 4, 1);
    // Entries are red, green, blue, alpha. Only indexes 0 and 1 exist, though a 4-bit sample can
    // reach 15.
    Palette.Palette = {{1, 2, 3, 255}, {200, 100, 50, 0}};
    TPixelLayout Keyed = Rgb;
    // All three samples must match for a pixel to become background; 7, 8, 10 differs in one and
    // keeps its colour.
    Keyed.TransparentColor = std::array<std::uint16_t, 3>{7, 8, 9};
    const struct {
        const char* Name;
        // A reference, so the layouts above must outlive the table.
        const TPixelLayout& Layout;
        // A sample narrower than a byte sits in the high bits: 0x40 is the 2-bit value 1, and 0xB0
        // is the 4-bit value 11, giving 11 * 17 = 187.
        std::vector<std::uint8_t> Samples;
        TBgr Expected;
    } Cases[] = {
        {"8-bit RGB swaps to BGR", Rgb, {1, 2, 3}, {3, 2, 1}},
        {"16-bit RGB", Rgb16, Sixteen({65535, 129, 128}), {0, 1, 255}},
        {"opaque RGBA", Rgba, {1, 2, 3, 255}, {3, 2, 1}},
        {"clear RGBA shows the background", Rgba, {1, 2, 3, 0}, {30, 20, 10}},
        // (128 * 200 + 127 * 30 + 127) / 255 = 115, (128 * 100 + 127 * 20 + 127) / 255 = 60,
        // (128 * 0 + 127 * 10 + 127) / 255 = 5
        {"half RGBA blends", Rgba, {0, 100, 200, 128}, {115, 60, 5}},
        // (255 * 100 + 127 * 30 + 127) / 255 = 115
        {"associated alpha adds the background", Associated, {0, 0, 100, 128}, {115, 10, 5}},
        {"grey replicates", Grey, {77}, {77, 77, 77}},
        {"min-is-white inverts", White, {0}, {255, 255, 255}},
        {"bilevel min-is-white: the high bit is black", Bilevel, {0x80}, {0, 0, 0}},
        {"bilevel min-is-white: 0 is white", Bilevel, {0x7F}, {255, 255, 255}},
        {"2-bit grey in steps of 85", TwoBit, {0x40}, {85, 85, 85}},
        {"4-bit grey in steps of 17", FourBit, {0xB0}, {187, 187, 187}},
        // grey 65535 -> 255, alpha 32768 -> 128: (128 * 255 + 127 * e + 127) / 255 per colour
        {"16-bit grey with alpha", GreyAlpha16, Sixteen({65535, 32768}), {143, 138, 133}},
        {"an extra sample that is not alpha is ignored", RgbExtra, {1, 2, 3, 0}, {3, 2, 1}},
        {"palette index 0", Palette, {0x00}, {3, 2, 1}},
        {"palette entry with alpha 0", Palette, {0x10}, {30, 20, 10}},
        {"palette index past the entries is black", Palette, {0xF0}, {0, 0, 0}},
        {"the transparent colour", Keyed, {7, 8, 9}, {30, 20, 10}},
        {"a colour next to the transparent one", Keyed, {7, 8, 10}, {10, 8, 7}},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Convert(Case.Layout, Case.Samples), Case.Expected) << Case.Name;
}

// Sub-byte samples are packed across a row from the high bits: the N-th pixel is not the first.
TEST(PixelConversion, PackedSamplesAreTakenInRowOrder) {
    const TPixelLayout FourBit = LayoutOf(TSampleKind::Grey, 4, 1);
    // The nibbles are 0, 15, 3 and 12; times 17 they give 0, 255, 51 and 204, each repeated for
    // three channels. Four different values expose swapped nibbles or a byte read twice.
    const std::uint8_t Row[] = {0x0F, 0x3C};
    std::uint8_t Bgr[12] = {};
    ConvertRow(FourBit, Row, 4, Background, Bgr);
    const std::uint8_t Expected[12] = {0, 0, 0, 255, 255, 255, 51, 51, 51, 204, 204, 204};
    EXPECT_EQ(std::memcmp(Bgr, Expected, sizeof Bgr), 0);
}

} // namespace
} // namespace zentrova
