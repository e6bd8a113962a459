#include "pyramid_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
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

// Where a quarter of a lower-level tile waits between the input halved into it and the tile that
// takes it. The caller's thread hands out its makings and takings in turn; a making waits until
// every taking before it is done, a taking until its making is, so a paint on another thread
// never reads a quarter half made or overwrites one still wanted.
struct TPyramidBuilder::TQuarter {
    std::uint8_t* Pixels = nullptr; // half a tile's rows of half its row, a level's row apart
    // On the caller's thread: the content last handed in, and whether a paint makes it later.
    std::uint64_t Stamp = 0;
    bool Later = false;
    int Makings = 0;
    int Takings = 0;
    // Under the builder's lock: the makings and takings done, and whether a paint that would
    // have done its part was dropped instead.
    int Made = 0;
    int Taken = 0;
    bool Broken = false;
};

// What the builder shares with the paints it hands on.
struct TPyramidBuilder::TLaterWork {
    std::mutex Lock;
    std::condition_variable Changed;
    int Outstanding = 0; // paints handed on, neither run nor dropped

    // Waits until Ready holds; false when a quarter it waits for is broken.
    template <typename TReady> bool WaitFor(const TQuarter& Quarter, TReady Ready) {
        std::unique_lock Hold(Lock);
        Changed.wait(Hold, [&] { return Quarter.Broken || Ready(); });
        return !Quarter.Broken;
    }
    // Notifies under the lock: a builder being destroyed waits on it for the last paint, which
    // must be done with it once the lock is free.
    template <typename TChange> void Update(TChange Change) {
        const std::lock_guard Hold(Lock);
        Change();
        Changed.notify_all();
    }
};

namespace {

// A quarter's place in its level's memory: where its rows start, and the bytes between them.
struct TQuarterRows {
    std::uint8_t* Pixels;
    std::size_t Stride;
};

void CopyQuarter(const std::uint8_t* From, std::size_t FromStride, std::uint8_t* To,
                 std::size_t ToStride, int Rows, std::size_t RowBytes) {
    for (int Y = 0; Y < Rows; ++Y)
        std::memcpy(To + Y * ToStride, From + Y * FromStride, RowBytes);
}

} // namespace

// One level below the top: the four quarters of its current tiles, each the halved input it
// came from, and the tile it last made on the builder's thread. Each quarter
// remembers the ContentStamp of the input it holds, so an input seen again unchanged (the blank
// cells of a grid) is not halved again, and a tile whose four inputs are unchanged is handed
// over untouched.
class TPyramidBuilder::TLevel {
  public:
    // The bytes of the upper (or lower) halves of a row of Columns tiles.
    static std::size_t HalvesSize(int TileSize, int Columns) {
        return std::size_t(Columns) * std::size_t(TileSize / 2) * 3 * std::size_t(TileSize);
    }

    // The lower halves of only this many tiles are kept: a tile's lower inputs come in just
    // before it, so a lower half is made again only this many tiles on, when the paint that
    // took it last has long run (the making waits if not). On a wide image this saves most of
    // a tile row per level.
    static int BottomColumns(int Columns) { return std::min(Columns, 32); }

    // TopHalves: HalvesSize(TileSize, Columns) bytes of the builder's memory, BottomHalves
    // HalvesSize(TileSize, BottomColumns(Columns)). InputExtent: the image's extent at the level
    // above, whose pixels alone are averaged.
    TLevel(int TileSize, int Level, int Columns, std::uint8_t* TopHalves,
           std::uint8_t* BottomHalves, TImageExtent InputExtent, TLaterWork& Later)
        : FLevel(Level), FHalf(TileSize / 2), FRowBytes(3 * std::size_t(TileSize)),
          FBottomColumns(BottomColumns(Columns)), FInputExtent(InputExtent),
          FTopHalves(TopHalves, HalvesSize(TileSize, Columns)),
          FQuarters(2 * std::size_t(Columns + FBottomColumns)), FTile(TileSize), FLater(Later) {
        for (std::size_t X = 0; X < std::size_t(Columns); ++X)
            for (int Right = 0; Right < 2; ++Right) {
                Top(int(X), Right).Pixels =
                    TopHalves + X * FHalf * FRowBytes + Right * FRowBytes / 2;
                if (X < std::size_t(FBottomColumns))
                    Bottom(int(X), Right).Pixels =
                        BottomHalves + X * FHalf * FRowBytes + Right * FRowBytes / 2;
            }
    }

    int Level() const { return FLevel; }
    std::span<const std::uint8_t> TopHalves() const { return FTopHalves; }

    // The upper halves as another builder held them. Each quarter gets a stamp of its own, so
    // that no two restored quarters, and no later input, count as the same content.
    void RestoreTopHalves(const std::uint8_t* Bytes) {
        std::memcpy(FTopHalves.data(), Bytes, FTopHalves.size());
        for (std::size_t Index = 0; Index < FQuarters.size() - 2 * std::size_t(FBottomColumns);
             ++Index) {
            TQuarter& Quarter = FQuarters[Index];
            Quarter.Stamp = NextContentStamp();
            Quarter.Makings = Quarter.Made = 1;
        }
    }

    // Whether input (Column, Row) of the level above is this level's tile's last quarter.
    static bool Completes(int Column, int Row) { return Column % 2 == 1 && Row % 2 == 1; }

    // Input (Column, Row) of the level above, made: halved into its quarter now, unless the
    // quarter holds it already.
    void HalveNow(const TTileBitmap& Input, int Column, int Row) {
        TQuarter& Quarter = QuarterOf(Column, Row);
        const std::uint64_t Stamp = Input.ContentStamp();
        const int Making = Quarter.Makings++;
        if (!Quarter.Later && Quarter.Stamp == Stamp) {
            // The quarter's content is the last making's, made on this thread: nothing to wait for.
            FLater.Update([&] { Quarter.Made = Making + 1; });
            return;
        }
        Quarter.Stamp = Stamp;
        Quarter.Later = false;
        FLater.WaitFor(Quarter, [&] { return Quarter.Taken >= Making; });
        Halve(Input, Column, Row, Quarter);
        FLater.Update([&] { Quarter.Made = Making + 1; });
    }

    // A halving of input (Column, Row) of the level above for a paint to run once it has made
    // the input; nothing is counted until Commit.
    struct THalving {
        TLevel* Level;
        TQuarter* Quarter;
        int Column, Row, Making;
    };
    THalving HalveLater(int Column, int Row) {
        TQuarter& Quarter = QuarterOf(Column, Row);
        return {this, &Quarter, Column, Row, Quarter.Makings};
    }
    static void Commit(const THalving& Halving) {
        TQuarter& Quarter = *Halving.Quarter;
        ++Quarter.Makings;
        Quarter.Stamp = NextContentStamp();
        Quarter.Later = true;
    }
    // On the paint's thread; false when the quarter was broken.
    bool Run(const THalving& Halving, const TTileBitmap& Input) {
        TQuarter& Quarter = *Halving.Quarter;
        if (!FLater.WaitFor(Quarter, [&] { return Quarter.Taken >= Halving.Making; }))
            return false;
        Halve(Input, Halving.Column, Halving.Row, Quarter);
        FLater.Update([&] { Quarter.Made = Halving.Making + 1; });
        return true;
    }

    // Whether every quarter of tile X holds an input made on the builder's thread.
    bool MadeHere(int X) {
        for (const TQuarter* Quarter : QuartersOf(X))
            if (Quarter->Later)
                return false;
        return true;
    }

    // The takings of tile X's quarters by a paint, counted at Commit.
    struct TAssembly {
        TLevel* Level;
        std::array<TQuarter*, 4> Quarters;
        std::array<int, 4> Takings;
    };
    TAssembly AssembleLater(int X) {
        TAssembly Assembly{this, QuartersOf(X), {}};
        for (int Quarter = 0; Quarter < 4; ++Quarter)
            Assembly.Takings[Quarter] = Assembly.Quarters[Quarter]->Takings;
        return Assembly;
    }
    static void Commit(const TAssembly& Assembly) {
        for (TQuarter* Quarter : Assembly.Quarters)
            ++Quarter->Takings;
    }
    // On the paint's thread: makes the tile of the quarters into Tile; false when one was broken.
    bool Run(const TAssembly& Assembly, TTileBitmap& Tile) {
        for (int Index = 0; Index < 4; ++Index) {
            TQuarter& Quarter = *Assembly.Quarters[Index];
            const int Taking = Assembly.Takings[Index];
            if (!FLater.WaitFor(Quarter, [&] { return Quarter.Made > Taking; }))
                return false;
            const TQuarterRows Rows = TileQuarter(Tile, Index);
            CopyQuarter(Quarter.Pixels, FRowBytes, Rows.Pixels, Rows.Stride, FHalf, FRowBytes / 2);
            FLater.Update([&] { ++Quarter.Taken; });
        }
        return true;
    }

    // Tile X made on this thread, once the paints that make its quarters have run: the tile
    // last made here, untouched where its quarters hold the same inputs.
    const TTileBitmap& AssembleNow(int X) {
        const std::array<TQuarter*, 4> Quarters = QuartersOf(X);
        for (int Index = 0; Index < 4; ++Index) {
            TQuarter& Quarter = *Quarters[Index];
            const int Taking = Quarter.Takings++;
            FLater.WaitFor(Quarter, [&] { return Quarter.Made > Taking; });
            if (FTileStamps[Index] != Quarter.Stamp) {
                // Only a write changes the tile's stamp: its ScanLine is asked for only to write.
                const TQuarterRows Rows = TileQuarter(FTile, Index);
                CopyQuarter(Quarter.Pixels, FRowBytes, Rows.Pixels, Rows.Stride, FHalf,
                            FRowBytes / 2);
                FTileStamps[Index] = Quarter.Stamp;
            }
            FLater.Update([&] { ++Quarter.Taken; });
        }
        return FTile;
    }

  private:
    TQuarter& Top(int X, int Right) { return FQuarters[2 * std::size_t(X) + Right]; }
    // Shared by the tiles X apart by a multiple of FBottomColumns, which take it in turn.
    TQuarter& Bottom(int X, int Right) {
        return FQuarters[FQuarters.size() - 2 * std::size_t(FBottomColumns) +
                         2 * std::size_t(X % FBottomColumns) + Right];
    }
    TQuarter& QuarterOf(int Column, int Row) {
        return Row % 2 == 0 ? Top(Column / 2, Column % 2) : Bottom(Column / 2, Column % 2);
    }
    // Upper left, upper right, lower left, lower right.
    std::array<TQuarter*, 4> QuartersOf(int X) {
        return {&Top(X, 0), &Top(X, 1), &Bottom(X, 0), &Bottom(X, 1)};
    }

    TQuarterRows TileQuarter(TTileBitmap& Tile, int Index) const {
        return {Tile.ScanLine(Index < 2 ? 0 : FHalf) + (Index % 2) * FRowBytes / 2,
                Tile.RowStride()};
    }

    // Halves Input, of which only the pixels within the image's extent count, into Quarter.
    void Halve(const TTileBitmap& Input, int Column, int Row, TQuarter& Quarter) const {
        const int Size = 2 * FHalf;
        const int ValidWidth = int(std::min<std::int64_t>(Size, std::int64_t(FInputExtent.Width) -
                                                                    std::int64_t(Column) * Size));
        const int ValidHeight = int(std::min<std::int64_t>(Size, std::int64_t(FInputExtent.Height) -
                                                                     std::int64_t(Row) * Size));
        HalveTileWithin(Input, ValidWidth, ValidHeight, Quarter.Pixels, FRowBytes);
    }

    int FLevel;
    int FHalf;
    std::size_t FRowBytes;
    int FBottomColumns;
    TImageExtent FInputExtent;
    std::span<std::uint8_t> FTopHalves;
    std::vector<TQuarter> FQuarters; // the upper ones per column, left and right, then the lower
    TTileBitmap FTile;
    std::array<std::uint64_t, 4> FTileStamps{}; // the stamps of the quarters in FTile
    TLaterWork& FLater;
};

// A paint's part of the builder's work: the quarters it takes, the one it halves its tile into,
// or both. Dropped unrun once committed, it marks them broken, so that no other paint waits for
// it in vain.
class TPyramidBuilder::TLaterJob {
  public:
    TLaterJob(TLaterWork& Later, std::optional<TLevel::TAssembly> Assembly,
              std::optional<TLevel::THalving> Halving)
        : FLater(Later), FAssembly(Assembly), FHalving(Halving) {
        FLater.Update([this] { ++FLater.Outstanding; });
    }
    ~TLaterJob() {
        FLater.Update([this] {
            if (FCommitted && !FRan) {
                if (FAssembly)
                    for (TQuarter* Quarter : FAssembly->Quarters)
                        Quarter->Broken = true;
                if (FHalving)
                    FHalving->Quarter->Broken = true;
            }
            --FLater.Outstanding;
        });
    }
    TLaterJob(const TLaterJob&) = delete;
    TLaterJob& operator=(const TLaterJob&) = delete;

    void Commit() {
        FCommitted = true;
        if (FAssembly)
            TLevel::Commit(*FAssembly);
        if (FHalving)
            TLevel::Commit(*FHalving);
    }
    // Tile: the tile being made, the job's input. Runs once.
    void Run(TTileBitmap& Tile) {
        if (FAssembly && !FAssembly->Level->Run(*FAssembly, Tile))
            return;
        if (FHalving && !FHalving->Level->Run(*FHalving, Tile))
            return;
        FRan = true;
    }

  private:
    TLaterWork& FLater;
    std::optional<TLevel::TAssembly> FAssembly;
    std::optional<TLevel::THalving> FHalving;
    bool FCommitted = false;
    bool FRan = false;
};

TPyramidBuilder::TPyramidBuilder(int TileSize, int TopLevel, int LowestLevel, int Columns,
                                 TEmit Emit, std::optional<TImageExtent> Extent,
                                 TEmitToPaint EmitToPaint)
    : FTopLevel(TopLevel), FColumns(Columns), FEmit(std::move(Emit)),
      FEmitToPaint(std::move(EmitToPaint)), FLater(std::make_unique<TLaterWork>()) {
    const int Depth = TopLevel - LowestLevel;
    if (TileSize < 2 || TileSize % 2 != 0 || LowestLevel < 0 || Depth < 0 || Depth > 30 ||
        Columns < 1 || Columns % (1 << Depth) != 0)
        throw std::invalid_argument("no tile pyramid has these sizes");
    // The levels' quarters share one area: a few large pages to touch, not one per level.
    std::size_t HalvesSize = 0;
    for (int Level = TopLevel - 1; Level >= LowestLevel; --Level) {
        const int LevelColumns = Columns >> (TopLevel - Level);
        HalvesSize += TLevel::HalvesSize(TileSize, LevelColumns) +
                      TLevel::HalvesSize(TileSize, TLevel::BottomColumns(LevelColumns));
    }
    FHalves = TLargeBuffer(HalvesSize);
    std::uint8_t* Halves = FHalves.Data();
    for (int Level = TopLevel - 1; Level >= LowestLevel; --Level) {
        const int LevelColumns = Columns >> (TopLevel - Level);
        // Without an extent every input pixel counts: an extent past any tile's.
        const TImageExtent InputExtent =
            Extent ? Extent->Halved(TopLevel - Level - 1)
                   : TImageExtent{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
        const std::size_t TopSize = TLevel::HalvesSize(TileSize, LevelColumns);
        FLevels.push_back(std::make_unique<TLevel>(TileSize, Level, LevelColumns, Halves,
                                                   Halves + TopSize, InputExtent, *FLater));
        Halves += TopSize + TLevel::HalvesSize(TileSize, TLevel::BottomColumns(LevelColumns));
    }
}

TPyramidBuilder::~TPyramidBuilder() {
    std::unique_lock Hold(FLater->Lock);
    FLater->Changed.wait(Hold, [this] { return FLater->Outstanding == 0; });
}

void TPyramidBuilder::CheckOrder(int Column, int Row) const {
    const int BandRows = 1 << FLevels.size();
    const bool InOrder = FNextRow < 0 ? Column == 0 && Row >= 0 && Row % BandRows == 0
                                      : Column == FNextColumn && Row == FNextRow;
    if (!InOrder)
        throw std::logic_error("pyramid tile " + std::to_string(Column) + "," +
                               std::to_string(Row) + " out of grid order");
}

void TPyramidBuilder::Advance(int Column, int Row) {
    FNextColumn = Column + 1 < FColumns ? Column + 1 : 0;
    FNextRow = FNextColumn == 0 ? Row + 1 : Row;
}

void TPyramidBuilder::Add(const TTileBitmap& Tile, int Column, int Row) {
    CheckOrder(Column, Row);
    Advance(Column, Row);
    FEmit(Tile, FTopLevel, Column, Row);
    if (!FLevels.empty())
        AddTo(0, Tile, Column, Row);
}

bool TPyramidBuilder::AddToPaint(const TCellPaint& Paint, int Column, int Row) {
    CheckOrder(Column, Row);
    if (!FEmitToPaint)
        return false;
    std::optional<TLevel::THalving> Halving;
    if (!FLevels.empty())
        Halving = FLevels[0]->HalveLater(Column, Row);
    const auto Job = std::make_shared<TLaterJob>(*FLater, std::nullopt, Halving);
    if (!FEmitToPaint(
            [Paint, Job](TTileBitmap& Tile) {
                Paint(Tile);
                Job->Run(Tile);
            },
            FTopLevel, Column, Row))
        return false;
    Job->Commit();
    Advance(Column, Row);
    if (!FLevels.empty() && TLevel::Completes(Column, Row))
        Complete(0, Column / 2, Row / 2);
    return true;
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
    FLevels[Index]->HalveNow(Tile, Column, Row);
    if (TLevel::Completes(Column, Row))
        Complete(Index, Column / 2, Row / 2);
}

// A tile whose quarters are all made here is made here too: these are the blank tiles, which
// cost nothing once their encoding is kept. Any other goes to a paint where the sink takes one.
void TPyramidBuilder::Complete(std::size_t Index, int Column, int Row) {
    TLevel& Level = *FLevels[Index];
    if (!Level.MadeHere(Column) && CompleteLater(Index, Column, Row))
        return;
    const TTileBitmap& Done = Level.AssembleNow(Column);
    FEmit(Done, Level.Level(), Column, Row);
    if (Index + 1 < FLevels.size())
        AddTo(Index + 1, Done, Column, Row);
}

bool TPyramidBuilder::CompleteLater(std::size_t Index, int Column, int Row) {
    if (!FEmitToPaint)
        return false;
    TLevel& Level = *FLevels[Index];
    const bool Lowest = Index + 1 == FLevels.size();
    std::optional<TLevel::THalving> Halving;
    if (!Lowest)
        Halving = FLevels[Index + 1]->HalveLater(Column, Row);
    const auto Job = std::make_shared<TLaterJob>(*FLater, Level.AssembleLater(Column), Halving);
    if (!FEmitToPaint([Job](TTileBitmap& Tile) { Job->Run(Tile); }, Level.Level(), Column, Row))
        return false;
    Job->Commit();
    if (!Lowest && TLevel::Completes(Column, Row))
        Complete(Index + 1, Column / 2, Row / 2);
    return true;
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
