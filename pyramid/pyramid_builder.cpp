#include "pyramid_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <stdexcept>
#include <string>

namespace zentrova {

TImageExtent TImageExtent::Halved(int Times) const {
    const auto Side = [Times](int Extent) {
        return int((std::int64_t(Extent) + (std::int64_t(1) << Times) - 1) >> Times);
    };
    return {Side(Width), Side(Height)};
}

namespace {

// Target pixel (X, Y) of Source halved: the rounded-half-up mean of the pixels of its 2 x 2 block
// that lie within Source's first ValidWidth x ValidHeight.
void AverageBlockWithin(const TTileBitmap& Source, int ValidWidth, int ValidHeight, int X, int Y,
                        std::uint8_t* Target) {
    const int Columns = std::min(2, ValidWidth - 2 * X), Rows = std::min(2, ValidHeight - 2 * Y);
    const int Count = Columns * Rows;
    for (int Channel = 0; Channel < 3; ++Channel) {
        int Sum = 0;
        for (int Row = 0; Row < Rows; ++Row)
            for (int Column = 0; Column < Columns; ++Column)
                Sum += Source.ScanLine(2 * Y + Row)[3 * (2 * X + Column) + Channel];
        Target[Channel] = std::uint8_t((Sum + Count / 2) / Count);
    }
}

// After HalveTile: the target pixels whose blocks reach past Source's first ValidWidth x
// ValidHeight pixels (an odd extent ending within it) average only the pixels within.
void AverageEdgesWithin(const TTileBitmap& Source, int ValidWidth, int ValidHeight,
                        std::uint8_t* Target, std::size_t Stride) {
    const int Size = Source.Width();
    if (ValidWidth <= 0 || ValidHeight <= 0)
        return;
    const int Columns = std::min(Size, ValidWidth), Rows = std::min(Size, ValidHeight);
    if (Columns % 2 == 1)
        for (int Y = 0; Y < (Rows + 1) / 2; ++Y)
            AverageBlockWithin(Source, Columns, Rows, Columns / 2, Y,
                               Target + Y * Stride + 3 * (Columns / 2));
    if (Rows % 2 == 1)
        for (int X = 0; X < (Columns + 1) / 2; ++X)
            AverageBlockWithin(Source, Columns, Rows, X, Rows / 2,
                               Target + (Rows / 2) * Stride + 3 * X);
}

} // namespace

void HalveTileWithin(const TTileBitmap& Source, int ValidWidth, int ValidHeight,
                     std::uint8_t* Target, std::size_t TargetStride) {
    HalveTile(Source, Target, TargetStride);
    if (ValidWidth < Source.Width() || ValidHeight < Source.Height())
        AverageEdgesWithin(Source, ValidWidth, ValidHeight, Target, TargetStride);
}

TTileBitmap HalveWithin(const TTileBitmap& Source) {
    TTileBitmap Target((Source.Width() + 1) / 2, (Source.Height() + 1) / 2);
    for (int Y = 0; Y < Target.Height(); ++Y) {
        std::uint8_t* Row = Target.ScanLine(Y);
        for (int X = 0; X < Target.Width(); ++X)
            AverageBlockWithin(Source, Source.Width(), Source.Height(), X, Y, Row + 3 * X);
    }
    return Target;
}

// One level below the top: the halved top halves of its current tile row, and the tile being
// completed, into whose lower half the bottom inputs are halved straight away. Each quarter
// slot remembers the ContentStamp of the input it holds, so an input seen again unchanged (the
// blank cells of a grid) is not halved again, and a tile whose four inputs are unchanged is
// handed over untouched.
class TPyramidBuilder::TLevel {
  public:
    // The bytes of the upper halves of a row of Columns tiles.
    static std::size_t TopHalvesSize(int TileSize, int Columns) {
        return std::size_t(Columns) * std::size_t(TileSize / 2) * 3 * std::size_t(TileSize);
    }

    // TopHalves: TopHalvesSize bytes of the builder's memory. InputExtent: the image's extent
    // at the level above, whose pixels alone are averaged.
    TLevel(int TileSize, int Level, int Columns, std::uint8_t* TopHalves, TImageExtent InputExtent)
        : FLevel(Level), FHalf(TileSize / 2), FRowBytes(3 * std::size_t(TileSize)),
          FInputExtent(InputExtent), FTopHalves(TopHalves, TopHalvesSize(TileSize, Columns)),
          FTopStamps(std::size_t(Columns) * 2, 0), FTile(TileSize) {}

    int Level() const { return FLevel; }

    std::span<const std::uint8_t> TopHalves() const { return FTopHalves; }
    // The upper halves as another builder held them. Each slot gets a stamp of its own, so
    // that no two restored slots, and no later input, count as the same content.
    void RestoreTopHalves(const std::uint8_t* Bytes) {
        std::memcpy(FTopHalves.data(), Bytes, FTopHalves.size());
        for (std::uint64_t& Stamp : FTopStamps)
            Stamp = NextContentStamp();
    }

    // Input is tile (Column, Row) of the level above; returns this level's tile (Column / 2,
    // Row / 2) when Input was its last quarter, else nullptr.
    const TTileBitmap* Take(const TTileBitmap& Input, int Column, int Row) {
        const std::size_t X = Column / 2;
        const int Right = Column % 2;
        const std::uint64_t Stamp = Input.ContentStamp();
        const int Size = 2 * FHalf;
        const int ValidWidth = int(std::min<std::int64_t>(Size, std::int64_t(FInputExtent.Width) -
                                                                    std::int64_t(Column) * Size));
        const int ValidHeight = int(std::min<std::int64_t>(Size, std::int64_t(FInputExtent.Height) -
                                                                     std::int64_t(Row) * Size));
        if (Row % 2 == 0) {
            if (FTopStamps[2 * X + Right] != Stamp)
                Halve(Input, Stamp, FTopStamps[2 * X + Right],
                      FTopHalves.data() + X * FHalf * FRowBytes + Right * FRowBytes / 2, FRowBytes,
                      ValidWidth, ValidHeight);
            return nullptr;
        }
        // Only a write changes the tile's stamp: its ScanLine is asked for only to write.
        if (FBottomStamps[Right] != Stamp)
            Halve(Input, Stamp, FBottomStamps[Right], FTile.ScanLine(FHalf) + Right * FRowBytes / 2,
                  FTile.RowStride(), ValidWidth, ValidHeight);
        if (!Right)
            return nullptr;
        const std::array<std::uint64_t, 2> Top{FTopStamps[2 * X], FTopStamps[2 * X + 1]};
        if (Top != FTileTop) {
            const std::uint8_t* Halves = FTopHalves.data() + X * FHalf * FRowBytes;
            for (int Y = 0; Y < FHalf; ++Y)
                std::memcpy(FTile.ScanLine(Y), Halves + Y * FRowBytes, FRowBytes);
            FTileTop = Top;
        }
        return &FTile;
    }

  private:
    // Halves Input, of which ValidWidth x ValidHeight pixels lie in the image, into Slot, rows
    // Stride bytes apart; the slot holds nothing known meanwhile. An input seen again has the
    // same valid pixels: only blank inputs, wholly past the image, repeat.
    static void Halve(const TTileBitmap& Input, std::uint64_t Stamp, std::uint64_t& SlotStamp,
                      std::uint8_t* Slot, std::size_t Stride, int ValidWidth, int ValidHeight) {
        SlotStamp = 0;
        HalveTileWithin(Input, ValidWidth, ValidHeight, Slot, Stride);
        SlotStamp = Stamp;
    }

    int FLevel;
    int FHalf;
    std::size_t FRowBytes;
    TImageExtent FInputExtent;
    std::span<std::uint8_t> FTopHalves;    // per column, FHalf rows of FRowBytes
    std::vector<std::uint64_t> FTopStamps; // per column, left and right quarter
    TTileBitmap FTile;
    std::array<std::uint64_t, 2> FBottomStamps{}; // the inputs of FTile's lower half
    std::array<std::uint64_t, 2> FTileTop{};      // the stamps of the top halves in FTile
};

TPyramidBuilder::TPyramidBuilder(int TileSize, int TopLevel, int LowestLevel, int Columns,
                                 TEmit Emit, std::optional<TImageExtent> Extent)
    : FTopLevel(TopLevel), FColumns(Columns), FEmit(std::move(Emit)) {
    const int Depth = TopLevel - LowestLevel;
    if (TileSize < 2 || TileSize % 2 != 0 || LowestLevel < 0 || Depth < 0 || Depth > 30 ||
        Columns < 1 || Columns % (1 << Depth) != 0)
        throw std::invalid_argument("no tile pyramid has these sizes");
    // The levels' upper halves share one area: a few large pages to touch, not one per level.
    std::size_t HalvesSize = 0;
    for (int Level = TopLevel - 1; Level >= LowestLevel; --Level)
        HalvesSize += TLevel::TopHalvesSize(TileSize, Columns >> (TopLevel - Level));
    FHalves = TLargeBuffer(HalvesSize);
    std::uint8_t* Halves = FHalves.Data();
    for (int Level = TopLevel - 1; Level >= LowestLevel; --Level) {
        const int LevelColumns = Columns >> (TopLevel - Level);
        // Without an extent every input pixel counts: an extent past any tile's.
        const TImageExtent InputExtent =
            Extent ? Extent->Halved(TopLevel - Level - 1)
                   : TImageExtent{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
        FLevels.push_back(
            std::make_unique<TLevel>(TileSize, Level, LevelColumns, Halves, InputExtent));
        Halves += TLevel::TopHalvesSize(TileSize, LevelColumns);
    }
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

TPyramidState TPyramidBuilder::SaveState() const {
    if (FNextColumn != 0)
        throw std::logic_error("pyramid state saved in the middle of a row");
    const int Row = std::max(FNextRow, 0);
    TPyramidState State;
    for (std::size_t Index = 0; Index < FLevels.size(); ++Index)
        if (HalfDone(Index, Row))
            State.push_back(FLevels[Index]->TopHalves());
    return State;
}

void TPyramidBuilder::RestoreState(int Row, const std::vector<std::uint8_t>& State) {
    std::size_t Expected = 0;
    for (std::size_t Index = 0; Index < FLevels.size(); ++Index)
        if (HalfDone(Index, Row))
            Expected += FLevels[Index]->TopHalves().size();
    if (FNextRow >= 0 || Row < 0 || Row > FColumns || State.size() != Expected)
        throw std::invalid_argument("no pyramid state for row " + std::to_string(Row));
    const std::uint8_t* Bytes = State.data();
    for (std::size_t Index = 0; Index < FLevels.size(); ++Index)
        if (HalfDone(Index, Row)) {
            FLevels[Index]->RestoreTopHalves(Bytes);
            Bytes += FLevels[Index]->TopHalves().size();
        }
    FNextRow = Row;
    FNextColumn = 0;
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

namespace {

// Sum[K] = Upper[K] + Lower[K], then Average[K] = (Sum[K] + Sum[K + 3] + 2) / 4: the four
// pixels' rounded mean, exact, at every byte whose pixel starts a pair. Sum has Count + 3
// entries (the last 3 zero) so that the second loop needs no end case.
void AverageRowPair(const std::uint8_t* Upper, const std::uint8_t* Lower, int Count,
                    std::uint16_t* Sum, std::uint8_t* Average) {
    int K = 0;
#ifdef __SSE2__
    const __m128i Zero = _mm_setzero_si128();
    for (; K + 16 <= Count; K += 16) {
        const __m128i U = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Upper + K));
        const __m128i L = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Lower + K));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Sum + K),
                         _mm_add_epi16(_mm_unpacklo_epi8(U, Zero), _mm_unpacklo_epi8(L, Zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Sum + K + 8),
                         _mm_add_epi16(_mm_unpackhi_epi8(U, Zero), _mm_unpackhi_epi8(L, Zero)));
    }
#endif
    for (; K < Count; ++K)
        Sum[K] = std::uint16_t(Upper[K] + Lower[K]);
    K = 0;
#ifdef __SSE2__
    const __m128i Two = _mm_set1_epi16(2);
    const auto Quarter = [&](int At) {
        const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sum + At));
        const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sum + At + 3));
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(A, B), Two), 2);
    };
    for (; K + 16 <= Count; K += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Average + K),
                         _mm_packus_epi16(Quarter(K), Quarter(K + 8)));
#endif
    for (; K < Count; ++K)
        Average[K] = std::uint8_t((Sum[K] + Sum[K + 3] + 2) >> 2);
}

// Keeps the first pixel of every pair of Average (3 x Pixels bytes of pairs) in Out, from pixel
// From of Out on.
void KeepFirstOfPairs(const std::uint8_t* Average, int Pixels, std::uint8_t* Out, int From) {
    // 4-byte moves, the last byte of each overwritten by the next pixel, except for the last.
    for (int X = From; X + 1 < Pixels; ++X)
        std::memcpy(Out + 3 * X, Average + 6 * X, 4);
    if (From < Pixels)
        std::memcpy(Out + 3 * (Pixels - 1), Average + 6 * (Pixels - 1), 3);
}

void KeepFirstOfAllPairs(const std::uint8_t* Average, int Pixels, std::uint8_t* Out) {
    KeepFirstOfPairs(Average, Pixels, Out, 0);
}

// One way of halving a row pair: the rounded average at every byte, then the first pixel of
// each pair kept.
struct THalving {
    void (*AverageRowPair)(const std::uint8_t* Upper, const std::uint8_t* Lower, int Count,
                           std::uint16_t* Sum, std::uint8_t* Average);
    void (*KeepFirstOfPairs)(const std::uint8_t* Average, int Pixels, std::uint8_t* Out);
};

void HalveRows(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride,
               const THalving& Way) {
    const int Size = Source.Width();
    const int RowBytes = 3 * Size;
    // Room past the row for the widest loads, 16 entries; the sums past it stay 0.
    std::vector<std::uint16_t> Sum(RowBytes + 3 + 16, 0);
    std::vector<std::uint8_t> Average(RowBytes + 16);
    for (int Y = 0; Y < Size / 2; ++Y) {
        Way.AverageRowPair(Source.ScanLine(2 * Y), Source.ScanLine(2 * Y + 1), RowBytes, Sum.data(),
                           Average.data());
        Way.KeepFirstOfPairs(Average.data(), Size / 2, Target + Y * TargetStride);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)

// As AverageRowPair, 16 bytes to a 256-bit register.
__attribute__((target("avx2"))) void AverageRowPairAvx2(const std::uint8_t* Upper,
                                                        const std::uint8_t* Lower, int Count,
                                                        std::uint16_t* Sum, std::uint8_t* Average) {
    int K = 0;
    for (; K + 16 <= Count; K += 16) {
        const __m256i U =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Upper + K)));
        const __m256i L =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Lower + K)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Sum + K), _mm256_add_epi16(U, L));
    }
    for (; K < Count; ++K)
        Sum[K] = std::uint16_t(Upper[K] + Lower[K]);
    const __m256i Two = _mm256_set1_epi16(2);
    K = 0;
    for (; K + 16 <= Count; K += 16) {
        const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Sum + K));
        const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Sum + K + 3));
        const __m256i Quarter = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(A, B), Two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Average + K),
                         _mm_packus_epi16(_mm256_castsi256_si128(Quarter),
                                          _mm256_extracti128_si256(Quarter, 1)));
    }
    for (; K < Count; ++K)
        Average[K] = std::uint8_t((Sum[K] + Sum[K + 3] + 2) >> 2);
}

// As KeepFirstOfPairs, 16 pixels (48 bytes out of 96) at a time: each 16 bytes out gathered
// from two 16-byte loads by byte shuffles.
__attribute__((target("avx2"))) void KeepFirstOfPairsAvx2(const std::uint8_t* Average, int Pixels,
                                                          std::uint8_t* Out) {
    // Out byte J comes from Average byte J / 3 * 6 + J % 3; block B of a period's three starts
    // at source byte First[B].
    static constexpr int First[3] = {0, 31, 62};
    const auto Mask = [](int Block, int Half) {
        alignas(16) std::uint8_t Bytes[16];
        for (int J = 0; J < 16; ++J) {
            const int Out = 16 * Block + J;
            const int From = Out / 3 * 6 + Out % 3 - First[Block] - 16 * Half;
            Bytes[J] = From >= 0 && From < 16 ? std::uint8_t(From) : 0x80;
        }
        return _mm_load_si128(reinterpret_cast<const __m128i*>(Bytes));
    };
    static const __m128i Masks[3][2] = {
        {Mask(0, 0), Mask(0, 1)}, {Mask(1, 0), Mask(1, 1)}, {Mask(2, 0), Mask(2, 1)}};
    int X = 0;
    for (; X + 16 <= Pixels; X += 16) {
        const std::uint8_t* Pairs = Average + 6 * X;
        for (int Block = 0; Block < 3; ++Block) {
            const std::uint8_t* From = Pairs + First[Block];
            const __m128i Low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From));
            const __m128i High = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 3 * X + 16 * Block),
                             _mm_or_si128(_mm_shuffle_epi8(Low, Masks[Block][0]),
                                          _mm_shuffle_epi8(High, Masks[Block][1])));
        }
    }
    KeepFirstOfPairs(Average, Pixels, Out, X);
}

#endif

} // namespace

// Done pixel by pixel in one loop, the 3-byte stride keeps the work scalar and it costs about
// as much as encoding the tile (bench/pyramid); as whole rows it runs on vector registers.
void HalveTilePortable(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride) {
    HalveRows(Source, Target, TargetStride, {AverageRowPair, KeepFirstOfAllPairs});
}

void HalveTile(const TTileBitmap& Source, std::uint8_t* Target, std::size_t TargetStride) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool HasAvx2 = __builtin_cpu_supports("avx2");
    if (HasAvx2)
        return HalveRows(Source, Target, TargetStride, {AverageRowPairAvx2, KeepFirstOfPairsAvx2});
#endif
    HalveTilePortable(Source, Target, TargetStride);
}

} // namespace zentrova
