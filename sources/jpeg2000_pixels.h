// How the components OpenJPEG decodes become the pixels of a tile, exactly as opj_decompress
// writes them (its PNM output) and then by the rules of pixel_conversion.h:
//   - one or two components are grey, three or more colour; the last of two or four is alpha,
//     where OpenJPEG's reading of the cdef box puts it, blended over the empty colour (associated
//     when cdef says it is premultiplied); components past the fourth are ignored;
//   - sYCC (the colr box says so, or three components whose chroma is subsampled across, as
//     opj_decompress assumes) is turned into RGB by OpenJPEG's own formula and rounding, at the
//     samples' precision, its chroma at 4:4:4, 4:2:2 or 4:2:0 shared as opj_decompress shares it;
//   - other subsampled components are repeated over the pixels they cover (opj_decompress
//     -upsample);
//   - samples of 8 or 16 bits, unsigned, every component used of one precision;
//   - a colr ICC profile converts the colours into sRGB (color_profile.h).
// Everything else (palettes, CMYK, Lab, e-sYCC, signed or other precisions, subsampling that a
// tile edge or an odd origin splits) is refused with one EBitmapFormatError line naming it.
#pragma once

#include "color.h"
#include "color_profile.h"
#include "jpeg2000_codestream.h"
#include "pixel_conversion.h"

#include <openjpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

struct TJ2kPixels {
    int Components = 0; // the components used, the colours first
    bool Sycc = false;
    bool Subsampled = false;
    TPixelLayout Layout; // of the interleaved samples handed to ConvertRow
};

TJ2kPixels PlanJpeg2000Pixels(const TJ2kHeader& Header, const std::string& FileName,
                              TColorHandling Colors);

// What one thread converts rows with; reused from tile to tile.
struct TJ2kScratch {
    std::vector<std::int32_t> Upsampled; // the subsampled components' rows, one sample a pixel
    std::vector<std::uint8_t> Samples;   // the row, interleaved as Layout says
};

// Rows Top ... End - 1 of the reference grid, as far as Image (a decoded tile or area) covers
// them, into Bgr: grid row Top at Bgr, grid column X0 (the image's left) at its first byte.
// False, with nothing converted, when Image is not what the header promised.
bool ConvertJpeg2000Rows(const TJ2kPixels& Pixels, const opj_image_t& Image, std::int64_t X0,
                         std::int64_t Top, std::int64_t End, TColor Background, std::uint8_t* Bgr,
                         std::size_t Stride, TJ2kScratch& Scratch);

} // namespace zentrova
