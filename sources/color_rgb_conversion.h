// TRgbConversion: 8-bit RGB (or BGR) pixels into blue, green, red triples, exactly as one lcms2
// transform converts them, for images with as many pixels as there are colours (2^24) or more,
// where lcms2's own pace (some 80 million pixels a second on one core) would cost more than the
// whole cut. At the first conversion it settles how:
//   - through the matrix-shaper tables it was given (color_matrix_shaper.h), if all 2^24 colours
//     come out of them as out of lcms2: the check runs on every core (about 0.3 CPU seconds, a
//     few hundredths of a second in all), so a derivation that does not follow lcms2 costs
//     speed, never bytes;
//   - otherwise through a table of every colour's conversion that lcms2 fills, also on every
//     core (64 MiB; its lookups miss the caches, bench/RESULTS.md, "Colour").
// lcms2's conversion of a pixel depends on that pixel alone, so both give exactly its bytes.
// Pixels that other threads convert while the first settles go through lcms2 itself rather than
// wait for the check. Immutable once settled; ToBgr may be called from any number of threads at
// once. The transform stays its owner's and must outlive this.
#pragma once

#include "color_matrix_shaper.h"
#include "large_buffer.h"

#include <lcms2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zentrova {

class TRgbConversion {
  public:
    enum class TPath { MatrixShaper, Table };

    // Transform takes pixels in Order to TYPE_BGR_8; Shaper may be none.
    TRgbConversion(cmsHTRANSFORM Transform, TRgbOrder Order,
                   std::unique_ptr<const TMatrixShaper> Shaper);

    // In may be Bgr.
    void ToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;
    // How the pixels are converted; settles it if no pixel has been yet.
    TPath Path() const;

  private:
    void ThroughLcms(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const;
    void Settle() const;
    bool ShaperMatchesEveryColour() const;
    void FillTable() const;

    cmsHTRANSFORM FTransform;
    TRgbOrder FOrder;
    mutable std::unique_ptr<const TShaperEvaluator> FShaper; // none once it has failed the check
    mutable std::once_flag FSettling;
    mutable std::atomic<bool> FStarted = false, FSettled = false;
    // Blue, green, red of every colour from the low byte up (uint32_t), by its samples as one
    // number (the first sample the highest); filled only if the shaper fails. In huge pages: the
    // lookups jump about the table, and one core looked the photograph's rows up 1.5 times as
    // fast as in 4 KiB pages (a microbenchmark on the side; on fifteen cores within the noise).
    mutable TLargeBuffer FTable;
};

} // namespace zentrova
