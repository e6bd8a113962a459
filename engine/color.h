// TColor: $00BBGGRR, the low byte red. A value with the top bit set names a system colour.
#pragma once

#include <cstdint>

namespace zentrova {

using TColor = std::uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clWhite = 0xFFFFFF;

// A plain RGB value for Color: system colours resolve to the classic default scheme, since
// there is no system colour table to ask.
TColor ColorToRGB(TColor Color);

inline constexpr std::uint8_t RedOf(TColor Color) {
    return Color & 0xFF;
}
inline constexpr std::uint8_t GreenOf(TColor Color) {
    return (Color >> 8) & 0xFF;
}
inline constexpr std::uint8_t BlueOf(TColor Color) {
    return (Color >> 16) & 0xFF;
}
inline constexpr TColor RGB(std::uint8_t Red, std::uint8_t Green, std::uint8_t Blue) {
    return TColor(Red) | TColor(Green) << 8 | TColor(Blue) << 16;
}

// How a source's colours are taken: converted through its embedded ICC profile into sRGB, or
// cut as stored (--keep-colors, for users who manage colour themselves).
enum class TColorHandling { ToSrgb, AsStored };

} // namespace zentrova
