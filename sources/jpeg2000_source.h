// OpenJpeg2000Source: a JPEG 2000 file (JP2 boxes or a raw codestream) as a source, decoded by
// OpenJPEG and converted as jpeg2000_pixels.h says, so that its cut is the cut of what
// opj_decompress writes. The header is read and bounded by jpeg2000_codestream.h first: every
// tile present and whole, the tile count, sizes and what decoding them takes checked against a
// quarter of the machine's memory, before OpenJPEG allocates anything.
//
// A tiled codestream decodes the rows of tiles a band crosses on as many threads as there are
// cores, tiles and memory (each thread with its own OpenJPEG codec and stream on the file),
// straight into a buffer of whole tile rows that the bands below are copied from; while the pass
// encodes them, the next tile rows decode into a second such buffer. Memory: the two buffers, at
// most 3 x Width x (2 x TileHeight + 256) bytes each, a decoded tile on each thread, and the main
// header's coding parameters in each codec (some 4 KB a tile-component). A single-tile
// codestream decodes each band alone through a decode area (OpenJPEG 2.5 decodes an area on one
// core and reads the whole tile's packets for it), several bands below at once on codecs of their
// own, as many as an eighth of memory holds: each holds the compressed tile, the state of its
// code-blocks and a window some 320 rows tall around its band (see BandBytes in the source for the
// measurements), and a file where one band alone takes more than a quarter of memory is refused.
// Parts decode only their band: nothing at or below the read-ahead limit is decoded ahead.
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
