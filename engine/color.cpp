/*
 * Turns a colour value into plain RGB, looking system colours up in a fixed table by their low
 * byte.
 */
#include "color.h"

#include <array>

namespace zentrova {

namespace {
// The classic Windows default colours, by system colour index (COLOR_SCROLLBAR = 0 onwards).
constexpr std::array<TColor, 31> ClassicSystemColors = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0};
} // namespace

TColor ColorToRGB(TColor Color) {
    // Bits 24 to 30 are dropped from a plain colour.
    if ((Color & 0x80000000u) == 0)
        return Color & 0xFFFFFF;
    // 0x80000005 gives index 5, which is 0xFFFFFF; an index of 31 or more gives black.
    const auto Index = Color & 0xFF;
    return Index < ClassicSystemColors.size() ? ClassicSystemColors[Index] : clBlack;
}

} // namespace zentrova
