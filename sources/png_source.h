// ReadPngImage: a PNG file as a source, decoded by libspng a row at a time and converted by the
// rules of pixel_conversion.h (every colour type and bit depth; tRNS and alpha blended over the
// background). An interlaced PNG can only be decoded whole and is read only when it fits in a
// quarter of the machine's memory. Chunks are held to bounded sizes, so a hostile file cannot
// make the reader allocate without end. Fails with EInvalidGraphic naming the file and the cause.
#pragma once

#include "color.h"
#include "decoded_source.h"
#include "source_file.h"

namespace zentrova {

TDecodedImage ReadPngImage(TSourceFile File, TColor Background);

} // namespace zentrova
