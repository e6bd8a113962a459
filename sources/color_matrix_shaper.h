// TMatrixShaper: the arithmetic lcms2 itself evaluates an 8-bit RGB transform between two
// matrix-shaper profiles with (Adobe RGB, ProPhoto, Display P3 and the like into sRGB), in tables
// of 52 KiB that stay in a core's first two caches: each sample through its input curve into 1.14
// fixed point (256 entries a channel), a 3 x 3 matrix and an offset in the same fixed point, and
// each result clamped to 0..1 through the output curve (16385 entries a channel) to 8 bits.
// lcms2 builds these tables when it optimises such a transform (cmsopt.c, OptimizeMatrixShaper);
// they are derived here from the very pipeline it optimises, as it derives them, so the bytes
// agree with lcms2's as long as the derivation follows lcms2's version. Nothing here assumes it
// does: TRgbConversion (color_rgb_conversion.h) compares every colour with lcms2's before it takes
// these tables.
//
// TShaperEvaluator converts pixels with a TMatrixShaper's arithmetic; immutable, it may convert
// on any number of threads at once.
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
    std::uint8_t Outputs[3][16385];
};

// Where red, green and blue lie in a pixel's 3 bytes.
enum class TRgbOrder { Rgb, Bgr };

class TShaperEvaluator {
  public:
    TShaperEvaluator(const TMatrixShaper& Shaper, TRgbOrder Order);
    // Pixels in the order given into blue, green, red triples in Bgr; In may be Bgr.
    void Convert(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;

  private:
    // By the pixel's bytes in turn: each sample's input curve value times the matrix's column
    // for it, as the red, green and blue sums take it (the first also holds the offset and the
    // rounding), and a fourth number of 0. A pixel's three sums are then three loads and two
    // additions of four lanes, some 5 cycles a pixel; gathering the tables eight pixels at a
    // time (AVX2) took 8 on this machine's cores (bench/RESULTS.md, "Colour"). The products
    // wrap in 32 bits as lcms2's do.
    alignas(16) std::uint32_t FProducts[3][256][4];
    std::uint8_t FOutputs[3][16385];
};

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
