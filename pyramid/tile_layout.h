// TTileLayout: where the tiles of a pyramid go, for each way of laying one out. The pass and the
// pyramid builder make every layout's tiles on the same padded square grid, level p holding the
// image itself and level z the image halved p - z times; a layout says which part of each grid
// tile it keeps and under which names:
//   - xyz: every tile whole, Segment_<z>_<column>_<row>.jpg, as the segments are named;
//   - dzi (Deep Zoom): NAME.dzi, and NAME_files/<level>/<column>_<row>.jpg for the levels 0
//     (1 x 1 pixel) to L = ceil(log2(max(width, height))), level l being the image halved L - l
//     times, each side rounded up;
//   - iiif (IIIF Image API 3.0, level 0): info.json, a tile at scale factor s = 2^(p - z) as
//     <x>,<y>,<w>,<h>/<w'>,<h'>/0/default.jpg (its region clipped to the image, w' = ceil(w / s)),
//     every level that fits one tile as full/<w'>,<h'>/0/default.jpg, and full/max/0/default.jpg.
//   - tiff: one file, NAME.tif, a tiled pyramidal TIFF (tiff_structure.h) of grid levels p ... 0,
//     level z its directory p - z; its tiles are whole and hold the empty colour past the image.
// The three last keep the image's own extent and nothing past it; below grid level 0, dzi and
// iiif have small levels of one tile each, down to 1 x 1 pixel. Names are relative to the folder.
// Files end in their tile format's suffix (.jpg above). IIIF level 0 requires jpg, so an IIIF
// pyramid of WebP tiles holds every image twice, .jpg (JPEG q90) and .webp, and info.json names
// webp as its extra and preferred format.
#pragma once

#include "division_pass.h"
#include "pyramid_builder.h"
#include "tile_format.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova {

enum class TLayoutKind { Xyz, Dzi, Iiif, Tiff };

// "xyz", "dzi", "iiif" or "tiff".
const char* LayoutName(TLayoutKind Kind);
// The layout of that name; false for any other.
bool ParseLayoutName(std::string_view Name, TLayoutKind& Kind);

class TTileLayout {
  public:
    // Image: the image's extent; TopLevel: the grid's p; Name: the source's file name without its
    // extension, which names a Deep Zoom image; IiifId: the IIIF image's id, where its folder is
    // served; Format: how its tiles are encoded.
    TTileLayout(TLayoutKind Kind, TImageExtent Image, int TopLevel, int TileSize, std::string Name,
                std::string IiifId, TTileFormat Format = {});

    TLayoutKind Kind() const { return FKind; }
    bool Crops() const { return FKind != TLayoutKind::Xyz; }
    TImageExtent Image() const { return FImage; }
    int TopLevel() const { return FTopLevel; }
    const TTileFormat& Format() const { return FFormat; }
    // The formats its files are written in, each tile once in each, in this order: the tile
    // format, and for IIIF of another format JPEG before it.
    std::vector<TTileFormat> Formats() const;
    // Whether its files are the pass's own segments, Segment_<z>_<x>_<y>.jpg (xyz in JPEG), so
    // that the tiles need no renaming.
    bool NamesAsSegments() const;

    // The part of grid level Level's tile (Column, Row) that the layout keeps, from its top left
    // corner: the whole tile for xyz, else its part within the image, none (0 x 0) past it.
    TImageExtent KeptExtent(int Level, int Column, int Row) const;
    // The files a kept tile goes to: one, or for IIIF's one-tile level also its full/ names,
    // each in every one of Formats(); none for a TIFF, whose tiles lie in its one file.
    std::vector<std::string> FilesOf(int Level, int Column, int Row) const;

    // The levels below grid level 0, each the one above halved once more (HalveWithin): none
    // for xyz and tiff.
    int SmallLevels() const;
    // The files of the small level Below levels under grid level 0 (1 ... SmallLevels()).
    std::vector<std::string> SmallLevelFiles(int Below) const;

    // The cell a file of the layout stands for, by its name relative to the folder: a small level
    // counts as level -1, -2, ... at column and row 0. False for any other name.
    bool CellOf(const std::string& File, TGridCell& Cell) const;
    // Every file of every level; for a TIFF, every tile of its file.
    std::uint64_t TotalFiles() const;
    // What a run of the layout wrote, for its completion line: "Deep Zoom pyramid (dzi): 5469
    // tiles", "IIIF level 0 pyramid (iiif): 5471 images", "Pyramidal TIFF (tiff): 5461 tiles in
    // 7 levels".
    std::string Summary() const;

    // The file that describes the pyramid to a viewer ("NAME.dzi", "info.json"), or holds it
    // ("NAME.tif"); none for xyz. The text of the first two.
    std::string EntryFile() const;
    std::string EntryText() const;
    // The IIIF info.json with another id: the viewer page's, which passes it inline.
    std::string IiifInfo(const std::string& Id) const;

  private:
    // Deep Zoom's level of grid level Level: L - (p - Level).
    int DziLevel(int Level) const;
    int HighestDziLevel() const;
    std::string IiifSize(TImageExtent Size) const;
    // Names (without their suffix) in every format, format by format.
    std::vector<std::string> InFormats(const std::vector<std::string>& Stems) const;

    TLayoutKind FKind;
    TImageExtent FImage;
    int FTopLevel;
    int FTileSize;
    std::string FName;
    std::string FIiifId;
    TTileFormat FFormat;
};

// Writes Layout's entry file into Folder, whole (WriteSegmentFile).
void WriteEntryFile(const TTileLayout& Layout, const std::string& Folder);

// The IIIF id of a folder served as it is from the disk: its absolute file:// URL, each byte
// outside the unreserved characters and "/" percent-encoded.
std::string FileUrlOf(const std::string& Folder);

} // namespace zentrova
