// ReadJpegImage: a JPEG file as a source, decoded by libjpeg-turbo with its default settings, so
// its pixels are exactly what djpeg gives; grey is replicated. A profile in APP2 ICC_PROFILE
// markers converts them into sRGB (color_profile.h) unless Colors keeps them as stored; CMYK is
// read only through one, Adobe's inverted CMYK as Adobe writes it. A baseline JPEG is
// decoded a band of scanlines at a time, each band on Threads cores (0: those this process may
// run on) where parallel_jpeg_decoder.h can cut it; without Threads, on one, unless the
// environment's ZENTROVA_JPEG_DECODING is "slices" (for benchmarks). A progressive one holds the
// whole image's coefficients and is read only when they fit in a quarter of the machine's
// memory. Rows above a part's band are skipped without being decoded where the format allows.
// EXIF orientation is not applied. libjpeg's warnings are not shown; the one that says the data
// ended early, like every error, fails the read with EInvalidGraphic naming the file and the
// cause.
#pragma once

#include "decoded_source.h"
#include "source_file.h"

#include <optional>

namespace zentrova {

TDecodedImage ReadJpegImage(TSourceFile File, std::optional<unsigned> Threads = std::nullopt,
                            TColorHandling Colors = TColorHandling::ToSrgb);

} // namespace zentrova
