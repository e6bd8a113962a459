// OpenJpeg2000Source: a JPEG 2000 file (JP2 boxes or a raw codestream) as a source, decoded by
// OpenJPEG and converted as jpeg2000_pixels.h says, so that its cut is the cut of what
// opj_decompress writes. The header is read and bounded by jpeg2000_codestream.h first: every
// tile present and whole, the tile count, sizes and what decoding them takes checked against a
// quarter of the machine's memory, before OpenJPEG allocates anything.
//
// A tiled codestream decodes, for each band the pass asks for, the rows of tiles it crosses, on
// as many threads as there are cores and tiles (each with its own OpenJPEG codec and stream on
// the file), straight into a buffer of whole tile rows kept for the bands below it; the next band
// is decoded while the pass encodes this one (decoded_source.h). Memory: that buffer, 3 x Width x
// (TileHeight + 256) bytes, and a decoded tile on each thread. A single-tile codestream decodes
// each band alone through a decode area, with OpenJPEG's own threads on the code-blocks; OpenJPEG
// holds the tile's compressed bytes and its code-blocks' state beside the band.
//
// OpenJPEG's messages go to a handler of ours: its warnings are dropped and its last error names
// the cause of a failed decode (EInvalidGraphic, with the file's name); the bands before it are
// whole.
#pragma once

#include "color.h"
#include "color_profile.h"
#include "image_source.h"
#include "source_file.h"

#include <memory>

namespace zentrova {

std::unique_ptr<IImageSource> OpenJpeg2000Source(TSourceFile File, TColor Background,
                                                 TColorHandling Colors);

} // namespace zentrova
