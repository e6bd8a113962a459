// TTiffStructure: the directories of a tiled, pyramidal TIFF, worked out from the image's size
// and its tiles' encoding alone, so that they can be written before any tile and never move.
// Directory 0 is the full resolution and each next one, in the main chain, the one before halved
// with each side rounded up, marked as reduced resolution, down to the first that fits in one
// tile. Every tile is a whole tile of 256 x 256 (by default) in the encoding TTiffTileFields
// describes: an abbreviated JPEG stream (YCbCr, 4:2:0) whose tables lie once in JPEGTables, or a
// WebP file of RGB with an opaque alpha. The file begins with its whole structure: the header,
// every directory, the values they share, then each directory's tile offsets and byte counts (zero
// until a tile is written into its slot), then the tiles' data from DataStart on. Nothing in it
// depends on the run beyond the image's size, the tiles' encoding and the Software text. Classic
// TIFF or BigTIFF is the caller's choice; NeedsBigTiff gives the rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

// What the directories say of the tiles' encoding; TTileFormat::TiffFields gives it.
struct TTiffTileFields {
    std::uint16_t Compression = 0;
    std::uint16_t Photometric = 0;
    // 3, or 4 when the tiles have an alpha beside their colours (ExtraSamples: unassociated).
    std::uint16_t Samples = 3;
    // JPEG's: the tables the abbreviated tiles leave out, and its YCbCr fields. WebP has neither.
    std::vector<std::uint8_t> JpegTables;
    bool YCbCr = false;
    // The most bytes one tile of 256 x 256 takes, per pixel and above that.
    std::uint64_t MostBytesPerPixel = 0;
    std::uint64_t MostBytesBeyond = 0;
};

struct TTiffDirectory {
    int Width = 0;
    int Height = 0;
    std::uint64_t Across = 0; // tiles in a row
    std::uint64_t Down = 0;
    std::uint64_t OffsetsAt = 0; // where the tile offsets lie in the file, row by row
    std::uint64_t CountsAt = 0;  // and the byte counts
    std::uint64_t Tiles() const { return Across * Down; }
};

class TTiffStructure {
  public:
    // Whether a file of the image's tiles could reach 4 GiB, the most a classic TIFF addresses:
    // every tile of every directory at its most, with the structure.
    static bool NeedsBigTiff(int Width, int Height, int TileSize, const TTiffTileFields& Tiles);

    TTiffStructure(int Width, int Height, int TileSize, bool BigTiff, std::string Software,
                   TTiffTileFields Tiles);

    // The most bytes one tile takes.
    std::uint64_t MostTileBytes() const;

    bool BigTiff() const { return FBigTiff; }
    int TileSize() const { return FTileSize; }
    const std::vector<TTiffDirectory>& Directories() const { return FDirectories; }
    // Where the first tile's data goes: the structure's size.
    std::uint64_t DataStart() const { return FDataStart; }
    // The structure's bytes up to the first tile offset; the arrays after them are zero.
    const std::vector<std::uint8_t>& Head() const { return FHead; }
    // The width in bytes of a tile's offset (4 in a classic TIFF, 8 in a BigTIFF) and of its
    // byte count.
    unsigned OffsetBytes() const { return FBigTiff ? 8 : 4; }
    unsigned CountBytes() const { return FBigTiff ? 8 : 4; }
    // The most an offset may be.
    std::uint64_t MostOffset() const;
    // Slots of tile Index (row by row) of directory Directory.
    std::uint64_t OffsetSlot(int Directory, std::uint64_t Index) const;
    std::uint64_t CountSlot(int Directory, std::uint64_t Index) const;
    std::uint64_t TotalTiles() const;

  private:
    void Lay(const std::string& Software);

    bool FBigTiff;
    int FTileSize;
    TTiffTileFields FTiles;
    std::vector<TTiffDirectory> FDirectories;
    std::uint64_t FDataStart = 0;
    std::vector<std::uint8_t> FHead;
};

} // namespace zentrova
