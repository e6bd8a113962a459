// TColorProfile: the conversion of a source's pixels, as its embedded ICC profile describes them,
// into the sRGB that tiles hold, through lcms2: lcms2's built-in sRGB profile, relative
// colorimetric intent with black-point compensation, 8 bits a sample in and out. It owns its
// lcms2 context, profiles and transform and releases them together; made once per source, it is
// immutable, and ToBgr may be called from any number of threads at once (the transform keeps no
// cache of the last pixel, which would be shared state).
//
// lcms2 converts some 80 million 8-bit RGB pixels a second on one core of the benchmark machine:
// 3.2 CPU seconds for the 16384 x 16384 photograph of bench/sources, more than its whole cut takes
// as stored. So an RGB image of at least as many pixels as there are colours (2^24) converts
// through TRgbConversion (color_rgb_conversion.h): lcms2's own matrix-shaper arithmetic where every
// colour checks out against lcms2 at the first conversion, a table of every colour that lcms2 fills
// otherwise; both give exactly lcms2's bytes. Grey always looks its 256 colours up. Smaller RGB
// images and CMYK pixels go through lcms2 itself (bench/RESULTS.md, "Colour"). Opening a source
// for its header alone converts no colour.
// Every reader asks ProfileFor with the profile's bytes and the kind of samples it stores; the
// readers differ only in where the bytes lie (a TIFF's InterColorProfile, a JPEG's APP2 ICC_PROFILE
// markers, a PNG's iCCP).
//
// A profile is outside input: one larger than MostProfileBytes is refused before lcms2 sees it,
// as is one lcms2 will not parse or build a transform from, and one whose colour space is not
// that of the pixels (an RGB profile on grey pixels). Each refusal is one EBitmapFormatError line
// that names the file and, where it can be read, the profile's description.
#pragma once

#include "color.h"
#include "color_rgb_conversion.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zentrova {

// What a reader hands the profile: its samples, 8 bits each, laid out as one of these.
enum class TProfiledSamples {
    Rgb,          // red, green, blue
    Bgr,          // blue, green, red, as libjpeg gives them (the rows convert in place)
    Grey,         // one sample a pixel
    GreyInBgr,    // grey replicated to blue, green and red (in place)
    Cmyk,         // cyan, magenta, yellow, black; 0 is no ink
    InvertedCmyk, // the same, 255 is no ink, as Adobe's CMYK JPEGs store it
};

// The largest profile a source may carry: 8 MiB, above every profile a real file carries (the
// largest print profiles take 2 to 4 MiB) and below what a JPEG's APP2 markers can hold (16 MiB).
inline constexpr std::size_t MostProfileBytes = std::size_t(8) << 20;

class TColorProfile {
  public:
    ~TColorProfile();
    TColorProfile(const TColorProfile&) = delete;
    TColorProfile& operator=(const TColorProfile&) = delete;

    // Pixels samples laid out as the profile was made for, into Pixels blue, green, red triples;
    // In and Bgr may be the same buffer when the samples take 3 bytes a pixel.
    void ToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;
    TProfiledSamples Samples() const { return FSamples; }
    // The bytes one pixel of the samples takes.
    int SampleBytes() const;
    // A checksum of the profile's bytes (16 hexadecimal digits), for a run's record.
    const std::string& Checksum() const { return FChecksum; }
    // How the pixels go into sRGB: through lcms2 pixel by pixel, through a table of every colour
    // lcms2 converted, or through the matrix-shaper arithmetic; settles it for a large RGB image.
    enum class TPath { Lcms, Table, MatrixShaper };
    TPath Path() const;

    friend std::shared_ptr<const TColorProfile>
    ProfileFor(std::span<const std::uint8_t> Icc, TProfiledSamples Samples, std::uint64_t Pixels,
               const std::string& FileName, TColorHandling Handling);

  private:
    struct THandles;
    TColorProfile(std::unique_ptr<THandles> Handles, TProfiledSamples Samples,
                  std::string Checksum);
    bool IsGrey() const;
    void FillGrey();
    void GreyToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;

    std::unique_ptr<THandles> FHandles;
    TProfiledSamples FSamples;
    std::string FChecksum;
    // Blue, green, red of each grey level; grey sources only.
    std::array<std::array<std::uint8_t, 3>, 256> FGrey{};
    // Large RGB images only.
    std::unique_ptr<TRgbConversion> FRgb;
};

// The conversion of FileName's pixels, as many as Pixels, through its embedded profile Icc; none
// (the pixels are cut as stored) when Icc is empty or Handling is AsStored. Refuses, naming
// FileName, a profile that is too large, damaged or of another colour space than Samples.
std::shared_ptr<const TColorProfile> ProfileFor(std::span<const std::uint8_t> Icc,
                                                TProfiledSamples Samples, std::uint64_t Pixels,
                                                const std::string& FileName,
                                                TColorHandling Handling);

// Refuses CMYK pixels (What names them) that come without a profile, or with one that
// --keep-colors leaves aside (HasProfile); nothing else says which colours their inks make.
[[noreturn]] void RefuseCmykAsStored(const std::string& What, bool HasProfile);

} // namespace zentrova
