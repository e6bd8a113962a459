// TTiffStructure: the directories of a tiled, pyramidal TIFF of JPEG tiles, worked out from the
// image's size alone, so that they can be written before any tile and never move. Directory 0
// is the full resolution and each next one, in the main chain, the one before halved with each
// side rounded up, marked as reduced resolution, down to the first that fits in one tile. Every
// tile is a 256 x 256 abbreviated JPEG stream (YCbCr, 4:2:0) whose tables lie once in
// JPEGTables. The file begins with its whole structure: the header, every directory, the values
// they share, then each directory's tile offsets and byte counts (zero until a tile is written
// into its slot), then the tiles' data from DataStart on. Nothing in it depends on the run
// beyond the image's size and the Software text. Classic TIFF or BigTIFF is the caller's
// choice; NeedsBigTiff gives the rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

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
    // The most bytes one tile's JPEG stream takes: libjpeg-turbo's bound for a 4:2:0 image of
    // that size (tj3JPEGBufSize: 3 bytes a pixel and 2048 for headers), which no stream
    // of the writer's settings exceeds.
    static std::uint64_t MostTileBytes(int TileSize);
    // Whether a file of the image's tiles could reach 4 GiB, the most a classic TIFF addresses:
    // every tile of every directory at its most, with the structure.
    static bool NeedsBigTiff(int Width, int Height, int TileSize);

    TTiffStructure(int Width, int Height, int TileSize, bool BigTiff, std::string Software,
                   std::vector<std::uint8_t> JpegTables);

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
    void Lay(const std::string& Software, const std::vector<std::uint8_t>& JpegTables);

    bool FBigTiff;
    int FTileSize;
    std::vector<TTiffDirectory> FDirectories;
    std::uint64_t FDataStart = 0;
    std::vector<std::uint8_t> FHead;
};

} // namespace zentrova
