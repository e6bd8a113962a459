// LeftoverSegments: the segment files in a folder that a run about to write into it will not
// replace, so that a run can warn that the folder will mix two images. A run writes the
// Segment_<z>_<x>_<y>.jpg of its top level and, for a pyramid, of every level below, with x and
// y below 2^z; every other file whose name has the form Segment_*.jpg is left over. Only looks:
// nothing in the folder is changed. A folder that does not exist or cannot be read holds none.
#pragma once

#include <cstddef>
#include <string>

namespace zentrova {

struct TLeftoverSegments {
    std::size_t Count = 0;
    std::string First; // in level, column, row order; names that are not of that form last
    std::string Last;
};

TLeftoverSegments LeftoverSegments(const std::string& Folder, int TopLevel, bool Pyramid);

} // namespace zentrova
