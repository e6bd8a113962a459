// ReadPngImage: a PNG file as a source, its chunks read and judged by libspng, its rows inflated
// by zlib on a thread of their own (png_inflate.h), unfiltered (png_unfilter.h) and converted by
// the rules of pixel_conversion.h (every colour type and bit depth; tRNS and alpha blended over
// the background) on the reader's. An iCCP profile converts the colours into sRGB unless Colors
// keeps them as stored (color_profile.h); an sRGB chunk says they are sRGB already. An interlaced
// PNG can only be decoded whole, by libspng, and is read only when it fits in a quarter of the
// machine's memory. Chunks are held to bounded sizes, so a hostile file cannot make the reader
// allocate without end. Fails with EInvalidGraphic naming the file and the cause.
#pragma once

#include "color.h"
#include "decoded_source.h"
#include "source_file.h"

namespace zentrova {

TDecodedImage ReadPngImage(TSourceFile File, TColor Background, TColorHandling Colors);

} // namespace zentrova
