#include "pyramid_builder.h"

#include <cstring>
#include <stdexcept>

namespace zentrova {

// One level below the top: the halved top halves of its current tile row, the halved bottom
// half of the tile being completed, and that tile. Each quarter slot remembers the
// ContentStamp of the input it holds, so an input seen again unchanged (the blank cells of a
// grid) is not halved again.
class TPyramidBuilder::TLevel {
  public:
    TLevel(int TileSize, int Level, int Columns)
        : FLevel(Level), FHalf(TileSize / 2), FRowBytes(3 * std::size_t(TileSize)),
          FTopHalves(std::size_t(Columns) * FHalf * FRowBytes),
          FTopStamps(std::size_t(Columns) * 2, 0), FBottom(FHalf * FRowBytes), FTile(TileSize) {}

    int Level() const { return FLevel; }

    // Input is tile (Column, Row) of the level above; returns this level's tile (Column / 2,
    // Row / 2) when Input was its last quarter, else nullptr.
    const TTileBitmap* Take(const TTileBitmap& Input, int Column, int Row) {
        const std::size_t X = Column / 2;
        const int Right = Column % 2;
        const std::uint64_t Stamp = Input.ContentStamp();
        if (Row % 2 == 0) {
            HalveOnce(Input, Stamp, FTopStamps[2 * X + Right],
                      FTopHalves.data() + X * FHalf * FRowBytes + Right * FRowBytes / 2);
            return nullptr;
        }
        HalveOnce(Input, Stamp, FBottomStamps[Right], FBottom.data() + Right * FRowBytes / 2);
        if (!Right)
            return nullptr;
        const std::array<std::uint64_t, 4> Inputs{FTopStamps[2 * X], FTopStamps[2 * X + 1],
                                                  FBottomStamps[0], FBottomStamps[1]};
        if (Inputs != FTileInputs) {
            FTileInputs = {};
            const std::uint8_t* Top = FTopHalves.data() + X * FHalf * FRowBytes;
            for (int Y = 0; Y < FHalf; ++Y) {
                std::memcpy(FTile.ScanLine(Y), Top + Y * FRowBytes, FRowBytes);
                std::memcpy(FTile.ScanLine(FHalf + Y), FBottom.data() + Y * FRowBytes, FRowBytes);
            }
            FTileInputs = Inputs;
        }
        return &FTile;
    }

  private:
    void HalveOnce(const TTileBitmap& Input, std::uint64_t Stamp, std::uint64_t& SlotStamp,
                   std::uint8_t* Slot) {
        if (SlotStamp == Stamp)
            return;
        SlotStamp = 0;
        HalveTile(Input, Slot, FRowBytes);
        SlotStamp = Stamp;
    }

    int FLevel;
    int FHalf;
    std::size_t FRowBytes;
    std::vector<std::uint8_t> FTopHalves;  // per column, FHalf rows of FRowBytes
    std::vector<std::uint64_t> FTopStamps; // per column, left and right quarter
    std::vector<std::uint8_t> FBottom;
    std::array<std::uint64_t, 2> FBottomStamps{};
    TTileBitmap FTile;
    std::array<std::uint64_t, 4> FTileInputs{}; // the stamps FTile was made from
};

TPyramidBuilder::TPyramidBuilder(int TileSize, int TopLevel, int LowestLevel, int Columns,
                                 TEmit Emit)
    : FTopLevel(TopLevel), FColumns(Columns), FEmit(std::move(Emit)) {
    const int Depth = TopLevel - LowestLevel;
    if (TileSize < 2 || TileSize % 2 != 0 || LowestLevel < 0 || Depth < 0 || Depth > 30 ||
        Columns < 1 || Columns % (1 << Depth) != 0)
        throw std::invalid_argument("no tile pyramid has these sizes");
    for (int Level = TopLevel - 1; Level >= LowestLevel; --Level)
        FLevels.push_back(std::make_unique<TLevel>(TileSize, Level, Columns >> (TopLevel - Level)));
}

TPyramidBuilder::~TPyramidBuilder() = default;

void TPyramidBuilder::Add(const TTileBitmap& Tile, int Column, int Row) {
    const int BandRows = 1 << FLevels.size();
    const bool InOrder = FNextRow < 0 ? Column == 0 && Row >= 0 && Row % BandRows == 0
                                      : Column == FNextColumn && Row == FNextRow;
    if (!InOrder)
        throw std::logic_error("pyramid tile " + std::to_string(Column) + "," +
                               std::to_string(Row) + " out of grid order");
    FNextColumn = Column + 1 < FColumns ? Column + 1 : 0;
    FNextRow = FNextColumn == 0 ? Row + 1 : Row;
    FEmit(Tile, FTopLevel, Column, Row);
    if (!FLevels.empty())
        AddTo(0, Tile, Column, Row);
}

void TPyramidBuilder::AddTo(std::size_t Index, const TTileBitmap& Tile, int Column, int Row) {
    TLevel& Level = *FLevels[Index];
    const TTileBitmap* Done = Level.Take(Tile, Column, Row);
    if (!Done)
        return;
    FEmit(*Done, Level.Level(), Column / 2, Row / 2);
    if (Index + 1 < FLevels.size())
        AddTo(Index + 1, *Done, Column / 2, Row / 2);
}

// Rows are summed in pairs first, which runs over contiguous bytes, then neighbouring pixels'
// sums are added: (a + b + c + d + 2) / 4 exactly, in at most 10 bits.
void HalveTile(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride) {
    const int Size = Source.Width();
    const int RowBytes = 3 * Size;
    std::vector<std::uint16_t> Sums(RowBytes);
    for (int Y = 0; Y < Size / 2; ++Y) {
        const std::uint8_t* Upper = Source.ScanLine(2 * Y);
        const std::uint8_t* Lower = Source.ScanLine(2 * Y + 1);
        for (int K = 0; K < RowBytes; ++K)
            Sums[K] = std::uint16_t(Upper[K] + Lower[K]);
        std::uint8_t* Out = Target + Y * TargetStride;
        for (int X = 0; X < Size / 2; ++X) {
            const std::uint16_t* Pair = Sums.data() + 6 * X;
            Out[3 * X] = std::uint8_t((Pair[0] + Pair[3] + 2) >> 2);
            Out[3 * X + 1] = std::uint8_t((Pair[1] + Pair[4] + 2) >> 2);
            Out[3 * X + 2] = std::uint8_t((Pair[2] + Pair[5] + 2) >> 2);
        }
    }
}

} // namespace zentrova
