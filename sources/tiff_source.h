// OpenTiffSource: the first image of a TIFF or BigTIFF file as a source (the full resolution of a
// pyramidal one), decoded by libtiff with every compression it knows and converted by the rules
// of pixel_conversion.h: RGB, grey (min-is-black or min-is-white) and palette, at 1, 2, 4, 8 or
// 16 bits per sample, contiguous or in separate planes, with or without alpha; YCbCr JPEG is
// decoded to RGB by libtiff. An InterColorProfile converts the colours into sRGB unless Colors
// keeps them as stored (color_profile.h); CMYK pixels are read only through one. Other kinds
// (Lab, floating-point or signed samples, ...) are refused with EBitmapFormatError naming the
// kind. Orientation tags are not applied.
//
// Plain 8-bit RGB without a profile to convert through, uncompressed in strips that lie end to end,
// is read as a bitmap's pixels are (bmp_source.h: straight from the disk ahead of the pass, no
// decoding). Tiles, strips of at most 256 rows and strips of separate planes are decoded a band at
// a time on several threads, straight into the band, keeping the row of them that reaches into the
// next band; other strips are read a row at a time in order (a part starts at its band's strip). A
// row of tiles or strips is read only when it fits in a quarter of the machine's memory, as is
// every single allocation libtiff makes, so a hostile header cannot make it allocate without bound.
// libtiff's messages are not shown: its warnings are dropped and its last error names the cause
// of a failed read (EInvalidGraphic, with the file's name).
#pragma once

#include "color.h"
#include "decoded_source.h"
#include "image_source.h"
#include "source_file.h"

namespace zentrova {

std::unique_ptr<IImageSource> OpenTiffSource(TSourceFile File, TColor Background,
                                             TColorHandling Colors);

} // namespace zentrova
