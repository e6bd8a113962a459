// TMatrixShaper: the arithmetic lcms2 itself evaluates an 8-bit RGB transform between two
// matrix-shaper profiles with (Adobe RGB, ProPhoto, Display P3 and the like into sRGB), in tables
// of 52 KiB that stay in a core's first caches: each sample through its input curve into 1.14
// fixed point (256 entries a channel), a 3 x 3 matrix and an offset in the same fixed point, and
// each result clamped to 0..1 through the output curve (16385 entries a channel) to 8 bits.
// lcms2 builds these tables when it optimises such a transform (cmsopt.c, OptimizeMatrixShaper);
// they are derived here from the very pipeline it optimises, as it derives them, so the bytes
// agree with lcms2's as long as the derivation follows lcms2's version. Nothing here assumes it
// does: TRgbConversion (color_rgb_conversion.h) compares every colour with lcms2's before it takes
// these tables.
//
// A TMatrixShaper is immutable once derived; ConvertThroughShaper may run on any number of threads.
#pragma once

#include <lcms2.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zentrova {

struct TMatrixShaper {
    // Red, green, blue: an 8-bit sample through its input curve, in 1.14 fixed point.
    std::int32_t Shapers[3][256];
    std::int32_t Matrix[3][3]; // 1.14 fixed point, rows red, green, blue out
    // Added to the sum of the products as lcms2 adds it.
    std::int32_t Offset[3];
    // Red, green, blue: 0..16384 (0 to 1 in 1.14 fixed point) through the output curve to 8 bits.
    // Three spare bytes, so that a 4-byte load at the last entry stays inside.
    std::uint8_t Outputs[3][16385 + 3];
};

// Where red, green and blue lie in a pixel's 3 bytes.
enum class TRgbOrder { Rgb, Bgr };

// Pixels in Order into blue, green, red triples in Bgr, through Shaper; In may be Bgr.
void ConvertThroughShaper(const TMatrixShaper& Shaper, TRgbOrder Order, const std::uint8_t* In,
                          std::uint8_t* Bgr, std::size_t Pixels);

// The lcms2 plugin that lets CreateShapedTransform see the pipeline lcms2 optimises: a context
// made with it (cmsCreateContext(MatrixShaperWatch(), ...)) converts exactly as one without, since
// the plugin only reads the pipeline and leaves its optimisation to lcms2.
void* MatrixShaperWatch();

// cmsCreateTransformTHR, in a context made with MatrixShaperWatch; with it, into Shaper, the
// tables lcms2's matrix-shaper optimisation builds for the transform, or none when lcms2 evaluates
// it otherwise (the formats are not 8-bit RGB both ways, or the pipeline is not input curves,
// one or two matrices and output curves). Null, as lcms2 returns, when lcms2 makes no transform.
cmsHTRANSFORM CreateShapedTransform(cmsContext Context, cmsHPROFILE Input,
                                    cmsUInt32Number InputFormat, cmsHPROFILE Output,
                                    cmsUInt32Number OutputFormat, cmsUInt32Number Intent,
                                    cmsUInt32Number Flags, std::unique_ptr<TMatrixShaper>& Shaper);

} // namespace zentrova
