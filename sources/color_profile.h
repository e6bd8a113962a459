// TColorProfile: the conversion of a source's pixels, as its embedded ICC profile describes them,
// into the sRGB that tiles hold, through lcms2: lcms2's built-in sRGB profile, relative
// colorimetric intent with black-point compensation, 8 bits a sample in and out. It owns its
// lcms2 context, profiles and transform and releases them together; made once per source, it is
// immutable, and ToBgr may be called from any number of threads at once (the transform keeps no
// cache of the last pixel, which would be shared state).
//
// lcms2 converts some 80 million 8-bit RGB pixels a second on one core of the benchmark machine:
// 3.2 CPU seconds for the 16384 x 16384 photograph of bench/sources, more than its whole cut takes
// as stored. So the conversion of every colour is looked up instead, from a table lcms2 fills:
// for grey always (256 colours), for RGB when the image has at least as many pixels as the table
// has colours (2^24). That table takes 64 MiB, 4 bytes a colour so that a lookup is one load, and
// is filled at the first conversion, on every core (0.2 CPU seconds, 0.03 s on 15 cores): opening
// a source for its header alone fills none. lcms2's conversion of a pixel depends on that pixel
// alone, so the table gives exactly its bytes. CMYK pixels go through lcms2 itself
// (bench/RESULTS.md, "Colour").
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
#include "large_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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

    friend std::shared_ptr<const TColorProfile>
    ProfileFor(std::span<const std::uint8_t> Icc, TProfiledSamples Samples, std::uint64_t Pixels,
               const std::string& FileName, TColorHandling Handling);

  private:
    struct THandles;
    TColorProfile(std::unique_ptr<THandles> Handles, TProfiledSamples Samples,
                  std::string Checksum);
    bool UsesTable() const;
    void FillTable() const;
    void LookUp(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;

    std::unique_ptr<THandles> FHandles;
    TProfiledSamples FSamples;
    std::string FChecksum;
    std::uint64_t FPixels = 0;
    mutable std::once_flag FFilled;
    // Blue, green, red of every colour from the low byte up (uint32_t), by its samples as one
    // number (red the highest); empty: lcms2 converts each pixel. In huge pages: the lookups
    // jump about the table, and one core looked the photograph's rows up 1.5 times as fast as
    // in 4 KiB pages (a microbenchmark on the side; on fifteen cores within the noise).
    mutable TLargeBuffer FTable;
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
