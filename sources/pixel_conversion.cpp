#include "pixel_conversion.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace zentrova {

namespace {

void CopySwappingRedAndBluePortable(std::uint8_t* Out, const std::uint8_t* In, std::size_t Bytes) {
    std::size_t At = 0;
    for (; At + 3 <= Bytes; At += 3) {
        Out[At] = In[At + 2];
        Out[At + 1] = In[At + 1];
        Out[At + 2] = In[At];
    }
    std::memcpy(Out + At, In + At, Bytes - At);
}

// Five pixels a step with one byte shuffle (SSSE3). Each step's last byte, the next pixel's
// first as it was, is written again by the next step; the loads never meet a store, which would
// stall them (a shuffle in place cost a plain TIFF 10 % against the same pixels as a bitmap).
__attribute__((target("ssse3"))) void
CopySwappingRedAndBlueSsse3(std::uint8_t* Out, const std::uint8_t* In, std::size_t Bytes) {
    const __m128i Swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t At = 0;
    for (; At + 16 <= Bytes; At += 15) {
        const __m128i Pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + At));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + At), _mm_shuffle_epi8(Pixels, Swap));
    }
    CopySwappingRedAndBluePortable(Out + At, In + At, Bytes - At);
}

// Sample Index of a row as stored, widened to 16 bits (sub-byte samples keep their own range).
std::uint16_t SampleAt(const std::uint8_t* Samples, int Bits, std::size_t Index) {
    switch (Bits) {
    case 8:
        return Samples[Index];
    case 16: {
        std::uint16_t Value;
        std::memcpy(&Value, Samples + 2 * Index, 2);
        return Value;
    }
    default: {
        const std::size_t Bit = Index * std::size_t(Bits);
        const int Shift = 8 - Bits - int(Bit % 8);
        return std::uint16_t((Samples[Bit / 8] >> Shift) & ((1 << Bits) - 1));
    }
    }
}

std::uint8_t ToEight(std::uint16_t Value, int Bits) {
    if (Bits == 16)
        return SixteenToEight(Value);
    if (Bits == 8)
        return std::uint8_t(Value);
    return std::uint8_t(Value * 255 / ((1 << Bits) - 1));
}

// The fast cases: 8-bit colour or grey without alpha or profile.
bool ConvertPlainRow(const TPixelLayout& Layout, const std::uint8_t* Samples, int Width,
                     std::uint8_t* Bgr) {
    if (Layout.BitsPerSample != 8 || Layout.AlphaSample >= 0 || Layout.TransparentColor ||
        Layout.Profile)
        return false;
    const int Step = Layout.SamplesPerPixel;
    if (Layout.Kind == TSampleKind::Rgb && Step == 3) {
        CopySwappingRedAndBlue(Bgr, Samples, 3 * std::size_t(Width));
        return true;
    }
    if (Layout.Kind == TSampleKind::Rgb) {
        for (int X = 0; X < Width; ++X, Samples += Step, Bgr += 3) {
            Bgr[0] = Samples[2];
            Bgr[1] = Samples[1];
            Bgr[2] = Samples[0];
        }
        return true;
    }
    if (Layout.Kind == TSampleKind::Grey) {
        for (int X = 0; X < Width; ++X, Samples += Step, Bgr += 3)
            Bgr[0] = Bgr[1] = Bgr[2] = Samples[0];
        return true;
    }
    return false;
}

template <class TSample> bool IsTransparent(const TPixelLayout& Layout, const TSample& Sample) {
    const auto& Key = *Layout.TransparentColor;
    if (Layout.Kind != TSampleKind::Rgb)
        return Sample(0) == Key[0];
    return Sample(0) == Key[0] && Sample(1) == Key[1] && Sample(2) == Key[2];
}

// An index past the entries (a damaged file) is opaque black.
const std::array<std::uint8_t, 4>& PaletteEntry(const TPixelLayout& Layout, std::uint16_t Index) {
    static constexpr std::array<std::uint8_t, 4> Black{0, 0, 0, 255};
    return Index < Layout.Palette.size() ? Layout.Palette[Index] : Black;
}

// A grey sample as black-is-zero.
std::uint16_t GreyOf(const TPixelLayout& Layout, std::uint16_t Grey) {
    const int Bits = Layout.BitsPerSample;
    if (Layout.Kind != TSampleKind::GreyMinIsWhite)
        return Grey;
    return std::uint16_t((Bits == 16 ? 65535 : (1 << Bits) - 1) - Grey);
}

// One pixel's colour as 8-bit samples of its kind (red, green, blue; grey; cyan, magenta,
// yellow, black), before any profile, and its alpha.
struct TDevicePixel {
    std::uint8_t Colors[4];
    std::uint8_t Alpha = 255;
};

TDevicePixel DevicePixelAt(const TPixelLayout& Layout, const std::uint8_t* Samples, int X) {
    const int Bits = Layout.BitsPerSample;
    const std::size_t First = std::size_t(X) * Layout.SamplesPerPixel;
    const auto Sample = [&](int Index) { return SampleAt(Samples, Bits, First + Index); };
    TDevicePixel Pixel;
    switch (Layout.Kind) {
    case TSampleKind::Rgb:
    case TSampleKind::Cmyk:
        for (int C = 0; C < (Layout.Kind == TSampleKind::Cmyk ? 4 : 3); ++C)
            Pixel.Colors[C] = ToEight(Sample(C), Bits);
        break;
    case TSampleKind::Palette: {
        const auto& Entry = PaletteEntry(Layout, Sample(0));
        std::copy(Entry.begin(), Entry.begin() + 3, Pixel.Colors);
        Pixel.Alpha = Entry[3];
        break;
    }
    default:
        Pixel.Colors[0] = ToEight(GreyOf(Layout, Sample(0)), Bits);
    }
    if (Layout.AlphaSample >= 0)
        Pixel.Alpha = ToEight(Sample(Layout.AlphaSample), Bits);
    if (Layout.TransparentColor && IsTransparent(Layout, Sample))
        Pixel.Alpha = 0;
    return Pixel;
}

void BlendPixel(const TPixelLayout& Layout, std::uint8_t Alpha, const std::uint8_t Back[3],
                std::uint8_t* Bgr) {
    for (int C = 0; C < 3; ++C)
        Bgr[C] =
            Layout.AssociatedAlpha
                ? std::uint8_t(std::min((255 * Bgr[C] + (255 - Alpha) * Back[C] + 127) / 255, 255))
                : BlendOver(Alpha, Bgr[C], Back[C]);
}

// Samples the profile takes as they are stored: 8 bits, none but the colour's, nothing to invert.
bool ProfileTakesSamples(const TPixelLayout& Layout) {
    return Layout.BitsPerSample == 8 && Layout.AlphaSample < 0 && !Layout.TransparentColor &&
           Layout.Kind != TSampleKind::Palette && Layout.Kind != TSampleKind::GreyMinIsWhite &&
           Layout.SamplesPerPixel == Layout.Profile->SampleBytes();
}

// A run of pixels at a time: the profile's calls cost little beside its pixels.
void ConvertProfiledRow(const TPixelLayout& Layout, const std::uint8_t* Samples, int Width,
                        const std::uint8_t Back[3], std::uint8_t* Bgr) {
    const TColorProfile& Profile = *Layout.Profile;
    if (ProfileTakesSamples(Layout))
        return Profile.ToBgr(Samples, Bgr, std::size_t(Width));
    constexpr int Run = 256;
    const int Bytes = Profile.SampleBytes();
    std::uint8_t Device[4 * Run];
    std::uint8_t Alpha[Run];
    for (int From = 0; From < Width; From += Run) {
        const int Count = std::min(Run, Width - From);
        bool Opaque = true;
        for (int I = 0; I < Count; ++I) {
            const TDevicePixel Pixel = DevicePixelAt(Layout, Samples, From + I);
            std::copy(Pixel.Colors, Pixel.Colors + Bytes, Device + I * Bytes);
            Alpha[I] = Pixel.Alpha;
            Opaque = Opaque && Pixel.Alpha == 255;
        }
        std::uint8_t* Out = Bgr + 3 * std::size_t(From);
        Profile.ToBgr(Device, Out, std::size_t(Count));
        for (int I = 0; I < Count && !Opaque; ++I)
            if (Alpha[I] != 255)
                BlendPixel(Layout, Alpha[I], Back, Out + 3 * I);
    }
}

} // namespace

void CopySwappingRedAndBlue(std::uint8_t* Out, const std::uint8_t* In, std::size_t Bytes) {
    static const bool HasSsse3 = __builtin_cpu_supports("ssse3");
    if (HasSsse3)
        CopySwappingRedAndBlueSsse3(Out, In, Bytes);
    else
        CopySwappingRedAndBluePortable(Out, In, Bytes);
}

std::size_t RowBytesOf(const TPixelLayout& Layout, int Width) {
    return (std::size_t(Width) * Layout.SamplesPerPixel * Layout.BitsPerSample + 7) / 8;
}

void ConvertRow(const TPixelLayout& Layout, const std::uint8_t* Samples, int Width,
                TColor Background, std::uint8_t* Bgr) {
    if (ConvertPlainRow(Layout, Samples, Width, Bgr))
        return;
    const int Bits = Layout.BitsPerSample;
    const std::uint8_t Back[3] = {std::uint8_t(Background >> 16), std::uint8_t(Background >> 8),
                                  std::uint8_t(Background)}; // blue, green, red
    if (Layout.Profile)
        return ConvertProfiledRow(Layout, Samples, Width, Back, Bgr);
    // The samples are read here rather than through DevicePixelAt: its pixel of four colours
    // doubled the time of this loop, which every source without a profile runs per pixel.
    for (int X = 0; X < Width; ++X, Bgr += 3) {
        const std::size_t First = std::size_t(X) * Layout.SamplesPerPixel;
        const auto Sample = [&](int Index) { return SampleAt(Samples, Bits, First + Index); };
        std::uint8_t Red, Green, Blue, Alpha = 255;
        switch (Layout.Kind) {
        case TSampleKind::Rgb:
            Red = ToEight(Sample(0), Bits);
            Green = ToEight(Sample(1), Bits);
            Blue = ToEight(Sample(2), Bits);
            break;
        case TSampleKind::Palette: {
            const auto& Entry = PaletteEntry(Layout, Sample(0));
            Red = Entry[0], Green = Entry[1], Blue = Entry[2], Alpha = Entry[3];
            break;
        }
        default:
            Red = Green = Blue = ToEight(GreyOf(Layout, Sample(0)), Bits);
        }
        if (Layout.AlphaSample >= 0)
            Alpha = ToEight(Sample(Layout.AlphaSample), Bits);
        if (Layout.TransparentColor && IsTransparent(Layout, Sample))
            Alpha = 0;
        Bgr[0] = Blue, Bgr[1] = Green, Bgr[2] = Red;
        if (Alpha != 255)
            BlendPixel(Layout, Alpha, Back, Bgr);
    }
}

} // namespace zentrova
