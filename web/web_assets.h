// The files of the viewer page, embedded in the program when it is built: the page template
// (index.html, with @TITLE@ and @IMAGE@ to fill in), the viewer library npm brought in, with its
// images and its licence, and the tile source that reads a pyramidal TIFF (geotiff-tilesource/),
// with its licences. Each carries the path it takes in an output folder.
#pragma once

#include <cstddef>
#include <span>

namespace zentrova {

struct TWebAsset {
    const char* Path;
    const unsigned char* Bytes;
    std::size_t Size;
};

std::span<const TWebAsset> WebAssets();

} // namespace zentrova
