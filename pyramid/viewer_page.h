// WriteViewerPage: the page that shows a pyramid, written into the pyramid's folder: index.html
// and, in openseadragon/, the viewer library with its images and its licence, all embedded in
// the program; for a pyramidal TIFF also, in geotiff-tilesource/, the tile source that reads it
// and its licences. It loads nothing but the files beside it. It names the source and shows the
// image alone, centred, never the grid's padding. Each file is written whole (segment_file.h),
// index.html last, so the page appears only once what it loads is there. A Deep Zoom or IIIF
// pyramid is opened through the library's tile source for it, its description passed inline:
// browsers refuse a page from file:// the .dzi or info.json beside it. A TIFF is read in byte
// ranges, which a page from file:// cannot ask for: it must be served over HTTP by a server that
// answers Range requests, and the page says so otherwise. Fails as WriteSegmentFile does
// (EFCreateError, EFWriteError).
#pragma once

#include "tile_layout.h"

#include <optional>
#include <string>

namespace zentrova {

struct TViewerImage {
    std::string Name; // shown on the page, e.g. the source's file name
    int Width = 0;    // the image's extent in the grid's top-left corner; 0 frames the grid
    int Height = 0;
    int TopLevel = 0; // the pyramid's levels are 0 ... TopLevel
    int TileSize = 256;
    // A layout that crops (dzi, iiif, tiff), whose own tiles the page opens; none: the xyz
    // grid's.
    std::optional<TTileLayout> Layout = std::nullopt;
    std::string TileSuffix = "jpg"; // of the tiles' files
};

void WriteViewerPage(const std::string& Folder, const TViewerImage& Image);

// Image as the JavaScript object the page reads, safe inside a <script> element; bytes of the
// name that are not UTF-8 are replaced, as on the whole page, which stays valid UTF-8.
std::string ViewerImageScript(const TViewerImage& Image);

} // namespace zentrova
