#include "pyramid_builder.h"
#include "pyramid_sink.h"
#include "segment_writers.h"
#include "support/pass_fakes.h"
#include "support/picture.h"
#include "support/temp_dir.h"
#include "support/utf8_check.h"
#include "viewer_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zentrova {
namespace {

using test::BoxAverage;
using test::TPicture;

// The same seed gives the same bytes on every run, because the standard fixes the output of
// std::mt19937, so a failing comparison can be repeated. Rows are packed at 3 bytes a pixel
// without padding.
TPicture RandomPicture(int Side, unsigned Seed) {
    TPicture Picture{Side, std::vector<std::uint8_t>(3 * std::size_t(Side) * Side)};
    std::mt19937 Random(Seed);
    for (auto& Byte : Picture.Bytes)
        Byte = std::uint8_t(Random());
    return Picture;
}

// Tile must be Size pixels wide. With Size 4, tile column 1, row 2 starts at pixel (4, 8) of the
// picture.
void CutTile(TPicture& Picture, int Size, int Column, int Row, TTileBitmap& Tile) {
    for (int Y = 0; Y < Size; ++Y)
        std::memcpy(Tile.ScanLine(Y), Picture.At(Column * Size, Row * Size + Y), 3 * Size);
}

// Compares just the 3 * Size pixel bytes of each row, so whatever a scan line may hold after its
// pixels has no influence.
bool TileEquals(const TTileBitmap& Tile, TPicture& Picture, int Column, int Row) {
    const int Size = Tile.Width();
    for (int Y = 0; Y < Size; ++Y)
        if (std::memcmp(Tile.ScanLine(Y), Picture.At(Column * Size, Row * Size + Y), 3 * Size))
            return false;
    return true;
}

struct TEmitted {
    int Level, Column, Row;
    std::uint64_t Stamp;
    bool operator==(const TEmitted&) const = default;
};

// Feeds rows FirstRow .. FirstRow + Rows - 1 of the top level to one builder; checks every
// tile it emits against the levels computed here and returns them in order.
std::vector<TEmitted> Build(std::vector<TPicture>& Levels, int Size, int TopLevel, int LowestLevel,
                            int FirstRow, int Rows) {
    std::vector<TEmitted> Emitted;
    TPyramidBuilder Builder(Size, TopLevel, LowestLevel, 1 << TopLevel,
                            [&](const TTileBitmap& Tile, int Level, int Column, int Row) {
                                // EXPECT rather than ASSERT: a wrong tile is still recorded below,
                                // so the order checks of the caller see the full list.
                                EXPECT_TRUE(TileEquals(Tile, Levels[Level], Column, Row))
                                    << "level " << Level << " tile " << Column << "," << Row;
                                Emitted.push_back({Level, Column, Row, Tile.ContentStamp()});
                            });
    // One bitmap is refilled for every input. A builder that kept a reference to it instead of
    // taking over its pixels would average the wrong tiles.
    TTileBitmap Tile(Size);
    for (int Row = FirstRow; Row < FirstRow + Rows; ++Row)
        for (int Column = 0; Column < 1 << TopLevel; ++Column) {
            CutTile(Levels[TopLevel], Size, Column, Row, Tile);
            Builder.Add(Tile, Column, Row);
        }
    // No closing call follows the last Add: the tile that completes a group of four must itself
    // bring out the lower tiles.
    return Emitted;
}

// The index into the result is the level. It is filled from the top down since each level is
// averaged from the one above: Size 8 with TopLevel 2 gives sides of 32, 16 and 8 pixels, so level
// 0 is a single tile.
std::vector<TPicture> RandomPyramid(int Size, int TopLevel, unsigned Seed) {
    std::vector<TPicture> Levels(TopLevel + 1);
    Levels[TopLevel] = RandomPicture(Size << TopLevel, Seed);
    for (int Level = TopLevel - 1; Level >= 0; --Level)
        Levels[Level] = BoxAverage(Levels[Level + 1]);
    return Levels;
}

TEST(PyramidBuilder, EveryLevelIsTheBoxAverageOfTheOneAboveInItsOwnGridOrder) {
    // The pair {6, 0} has no level to derive, so its one tile must simply come through. Size 6
    // covers tiles whose side is not a power of two.
    for (const auto& [Size, TopLevel] :
         {std::pair{2, 3}, {8, 2}, {256, 2}, {6, 0}, {6, 2}, {16, 4}}) {
        SCOPED_TRACE("tile size " + std::to_string(Size) + ", top level " +
                     std::to_string(TopLevel));
        auto Levels = RandomPyramid(Size, TopLevel, Size * 31 + TopLevel);
        const auto Emitted = Build(Levels, Size, TopLevel, 0, 0, 1 << TopLevel);

        // Order keeps the cells of each level in the order they came; Position finds the place of
        // one tile among all that were emitted.
        std::map<int, std::vector<std::pair<int, int>>> Order;
        std::map<std::tuple<int, int, int>, std::size_t> Position;
        for (std::size_t K = 0; K < Emitted.size(); ++K) {
            const auto& [Level, Column, Row, Stamp] = Emitted[K];
            // Row goes first so that the pair's own ordering is grid order, which is_sorted relies
            // on below.
            Order[Level].push_back({Row, Column});
            Position[{Level, Column, Row}] = K;
        }
        ASSERT_EQ(Order.size(), std::size_t(TopLevel + 1));
        for (auto& [Level, Cells] : Order) {
            // A level has 2^Level columns and as many rows, so level 2 has 1 << 4 = 16 tiles.
            ASSERT_EQ(Cells.size(), std::size_t(1) << (2 * Level)) << "level " << Level;
            EXPECT_TRUE(std::is_sorted(Cells.begin(), Cells.end())) << "level " << Level;
        }
        // A lower tile comes right after the last of its four inputs, with nothing between
        // but the lower tiles that the same input completes.
        for (const auto& [Key, K] : Position) {
            const auto [Level, Column, Row] = Key;
            if (Level == TopLevel)
                continue;
            // The last input in grid order is the lower right one of the four: for level 1 tile
            // 1,0 it is level 2 tile 3,1.
            const std::size_t LastInput = Position.at({Level + 1, 2 * Column + 1, 2 * Row + 1});
            // Chains count too. With top level 2 the 21 tiles end with level 2 tile 3,3 at index
            // 18, level 1 tile 1,1 at 19 and level 0 at 20, each one after its last input.
            EXPECT_EQ(K, LastInput + 1) << "level " << Level << " tile " << Column << "," << Row;
        }
    }
}

// Both ways of halving, the wide vectors' and the portable one, against the box average, for
// sizes whose rows fill the wide loops exactly, leave a remainder or are too short for them. The
// bytes past each half row in Target must stay as they were: halves are written side by side.
TEST(HalveTile, BothWaysGiveTheBoxAverageAndWriteNothingBesideTheHalf) {
    using THalve = void (*)(const TTileBitmap&, std::uint8_t*, std::size_t);
    for (const auto& [Name, Halve] :
         {std::pair<const char*, THalve>{"HalveTile", HalveTile}, {"portable", HalveTilePortable}})
        for (const int Size : {2, 6, 16, 32, 34, 96, 256, 258}) {
            SCOPED_TRACE(std::string(Name) + ", size " + std::to_string(Size));
            TPicture Picture = RandomPicture(Size, unsigned(Size));
            const TPicture Expected = BoxAverage(Picture);
            TTileBitmap Tile(Size);
            CutTile(Picture, Size, 0, 0, Tile);
            const std::size_t HalfRow = 3 * std::size_t(Size / 2);
            // Each target row is a guard of HalfRow bytes, the half itself and a guard of 5 bytes.
            // Size 6 gives 9 + 9 + 5 = 23. The stride is odd, so successive rows start at
            // differing alignments.
            const std::size_t Stride = 2 * HalfRow + 5;
            std::vector<std::uint8_t> Target(Stride * (Size / 2), 0xA5);
            // The target starts behind the first guard, and the last half row ends 5 bytes before
            // the end of the buffer, so a small overrun lands in bytes that are checked.
            Halve(Tile, Target.data() + HalfRow, Stride);
            for (int Y = 0; Y < Size / 2; ++Y) {
                const std::uint8_t* Row = Target.data() + Y * Stride;
                ASSERT_EQ(0,
                          std::memcmp(Row + HalfRow, Expected.Bytes.data() + Y * HalfRow, HalfRow))
                    << "row " << Y;
                ASSERT_TRUE(std::all_of(Row, Row + HalfRow, [](auto B) { return B == 0xA5; }))
                    << "before row " << Y;
                ASSERT_TRUE(
                    std::all_of(Row + 2 * HalfRow, Row + Stride, [](auto B) { return B == 0xA5; }))
                    << "after row " << Y;
            }
        }
}

TEST(PyramidBuilder, BandsAlignedToTheirDepthNeedNothingOutsideThem) {
    // A level 2 tile covers 4 x 4 tiles of level 4, so a band of 1 << Depth = 4 rows holds all the
    // inputs of the level 2 tiles in it.
    const int Size = 4, TopLevel = 4, Depth = 2;
    auto Levels = RandomPyramid(Size, TopLevel, 7);
    const auto Whole = Build(Levels, Size, TopLevel, 0, 0, 1 << TopLevel);
    std::vector<TEmitted> Banded;
    for (int FirstRow = 0; FirstRow < 1 << TopLevel; FirstRow += 1 << Depth) {
        // Each band gets a builder of its own, so nothing can carry over from the band before. A
        // band emits 64 + 16 + 4 = 84 tiles.
        const auto Band = Build(Levels, Size, TopLevel, TopLevel - Depth, FirstRow, 1 << Depth);
        Banded.insert(Banded.end(), Band.begin(), Band.end());
    }
    // The same tiles of levels 4 ... 2 in the same order; Build checked their pixels.
    std::vector<std::tuple<int, int, int>> WholeCells, BandedCells;
    // Levels 1 and 0 need inputs from more than one band and are left out: of the 341 tiles of the
    // whole pyramid 336 remain, four bands of 84.
    for (const auto& E : Whole)
        if (E.Level >= TopLevel - Depth)
            WholeCells.emplace_back(E.Level, E.Column, E.Row);
    for (const auto& E : Banded)
        BandedCells.emplace_back(E.Level, E.Column, E.Row);
    EXPECT_EQ(BandedCells, WholeCells);
}

TEST(PyramidBuilder, RefusesTilesOutOfGridOrderAndSizesWithoutAPyramid) {
    int Emitted = 0;
    const auto Count = [&](const TTileBitmap&, int, int, int) { ++Emitted; };
    TTileBitmap Tile(4);
    // The cells before the last one must be acceptable, as they are added outside EXPECT_THROW.
    // The grid is 4 x 4 with a depth of 2, so a builder may start only at a row divisible by 4.
    const struct {
        const char* Name;
        std::vector<std::pair<int, int>> Cells; // the last one is refused
        int LowestLevel;
    } Cases[] = {
        {"a skipped column", {{0, 0}, {2, 0}}, 0},
        {"a repeated tile", {{0, 0}, {0, 0}}, 0},
        {"a row ahead", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 2}}, 0},
        {"a first tile not at a row's start", {{1, 0}}, 0},
        {"a band start not aligned to its depth", {{0, 2}}, 0},
        {"a column beyond the grid", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 0},
    };
    for (const auto& Case : Cases) {
        Emitted = 0;
        TPyramidBuilder Builder(4, 2, Case.LowestLevel, 4, Count);
        for (std::size_t K = 0; K + 1 < Case.Cells.size(); ++K)
            Builder.Add(Tile, Case.Cells[K].first, Case.Cells[K].second);
        // Taken just before the refused tile: the refusal has to come before anything is emitted,
        // the top-level tile included.
        const int Before = Emitted;
        EXPECT_THROW(Builder.Add(Tile, Case.Cells.back().first, Case.Cells.back().second),
                     std::logic_error)
            << Case.Name;
        EXPECT_EQ(Emitted, Before) << Case.Name;
    }
    // A band start at row 2 is fine for a builder one level deep.
    TPyramidBuilder Shallow(4, 2, 1, 4, Count);
    EXPECT_NO_THROW(Shallow.Add(Tile, 0, 2));

    // In turn: an odd size, which cannot be halved, a size of zero, a lowest level above the top,
    // 2 columns where level 2 has 4, and a negative lowest level.
    for (const auto& [Size, Top, Lowest, Columns] :
         {std::tuple{3, 1, 0, 2}, {0, 1, 0, 2}, {4, 1, 2, 2}, {4, 2, 0, 2}, {4, 1, -1, 2}})
        EXPECT_THROW(TPyramidBuilder(Size, Top, Lowest, Columns, Count), std::invalid_argument)
            << Size << " " << Top << " " << Lowest << " " << Columns;
}

TEST(PyramidBuilder, TilesMadeFromUnchangedInputsAreHandedOverUntouched) {
    // A grid whose top level is one tile handed over unchanged: every lower tile of a level
    // is the same, and keeps its stamp, so a sink can reuse its encoding.
    std::map<int, std::vector<std::uint64_t>> Stamps;
    TPyramidBuilder Builder(8, 3, 0, 8, [&](const TTileBitmap& Tile, int Level, int, int) {
        Stamps[Level].push_back(Tile.ContentStamp());
    });
    // Blank is filled once and not written again in the loops, so all 64 inputs carry the same
    // stamp.
    TTileBitmap Blank(8);
    Blank.Clear(clRed, clBlue);
    for (int Row = 0; Row < 8; ++Row)
        for (int Column = 0; Column < 8; ++Column)
            Builder.Add(Blank, Column, Row);
    // Stamps are compared within a level only; two levels may differ. Level 2, for instance, has
    // 16 tiles that must share one stamp.
    for (const auto& [Level, LevelStamps] : Stamps)
        EXPECT_EQ(std::set(LevelStamps.begin(), LevelStamps.end()).size(), 1u) << "level " << Level;
}

// Runs the paints it takes on threads of its own, starting them in the order it took them, as
// the segment writer's workers do, and keeps every tile it is handed, made or painted.
class TFifoPainter {
  public:
    using TCell = std::tuple<int, int, int>; // level, column, row
    // Declines: the cells whose paints are refused, so that the builder makes them itself.
    TFifoPainter(int Size, int Threads, std::function<bool(const TCell&)> Declines)
        : FSize(Size), FDeclines(std::move(Declines)) {
        for (int K = 0; K < Threads; ++K)
            FThreads.emplace_back([this] { Work(); });
    }
    ~TFifoPainter() { Finish(); }

    bool Take(const TCellPaint& Paint, int Level, int Column, int Row) {
        if (FDeclines({Level, Column, Row}))
            return false;
        const std::lock_guard Hold(FLock);
        Order.push_back({Level, Column, Row});
        FQueue.push_back({Paint, {Level, Column, Row}});
        FWake.notify_one();
        return true;
    }
    void Made(const TTileBitmap& Tile, int Level, int Column, int Row) {
        const std::lock_guard Hold(FLock);
        Order.push_back({Level, Column, Row});
        Tiles.insert_or_assign({Level, Column, Row}, Tile);
    }
    void Finish() {
        {
            const std::lock_guard Hold(FLock);
            FStopping = true;
        }
        FWake.notify_all();
        for (auto& Thread : FThreads)
            if (Thread.joinable())
                Thread.join();
    }

    std::vector<TCell> Order;
    std::map<TCell, TTileBitmap> Tiles;
    std::set<std::thread::id> PaintingThreads;

  private:
    void Work() {
        std::unique_lock Hold(FLock);
        for (;;) {
            FWake.wait(Hold, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty())
                return;
            auto [Paint, Cell] = std::move(FQueue.front());
            FQueue.pop_front();
            Hold.unlock();
            TTileBitmap Tile(FSize);
            Tile.Clear(clLime, clMaroon); // what a recycled tile might hold
            Paint(Tile);
            Paint = nullptr;
            Hold.lock();
            Tiles.insert_or_assign(Cell, Tile);
            PaintingThreads.insert(std::this_thread::get_id());
        }
    }

    int FSize;
    std::function<bool(const TCell&)> FDeclines;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::pair<TCellPaint, TCell>> FQueue;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};

// Paints made on four threads give every level's tiles as the builder makes them on its own,
// handed over in the same order: with every tile painted, with some of the pass's cells or of
// the lower tiles declined (made here, once the paints of their inputs have run), and with a
// blank area whose tiles are made here from unchanged inputs.
TEST(PyramidBuilder, TilesHandedOnToPaintComeOutAsTheTilesMadeHere) {
    using TCell = TFifoPainter::TCell;
    const auto None = [](const TCell&) { return false; };
    const auto Some = [](const TCell& Cell) {
        const auto [Level, Column, Row] = Cell;
        return Level > 0 && (Column + Row + Level) % 3 == 0;
    };
    const struct {
        const char* Name;
        int Size, TopLevel;
        std::function<bool(const TCell&)> Declines;
        bool BlankBottom;
    } Cases[] = {
        {"every tile painted", 8, 4, None, false},
        {"some cells declined", 8, 4,
         [](const TCell& Cell) {
             const auto [Level, Column, Row] = Cell;
             return Level == 4 && (Column * 7 + Row * 3) % 5 == 0;
         },
         false},
        {"some cells and lower tiles declined", 8, 4, Some, false},
        {"a blank bottom half", 8, 4, None, true},
        // Levels wider than the lower halves kept, which their tiles then share.
        {"a wide grid", 2, 7, Some, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const int Size = Case.Size, TopLevel = Case.TopLevel;
        auto Levels = RandomPyramid(Size, TopLevel, 99);
        const int Side = Size << TopLevel;
        TTileBitmap Blank(Size);
        Blank.Clear(clNavy, clNavy);
        if (Case.BlankBottom) {
            for (int Y = Side / 2; Y < Side; ++Y)
                for (int X = 0; X < Side; ++X)
                    std::memcpy(Levels[TopLevel].At(X, Y), Blank.ScanLine(0), 3);
            for (int Level = TopLevel - 1; Level >= 0; --Level)
                Levels[Level] = BoxAverage(Levels[Level + 1]);
        }
        const auto Expected = Build(Levels, Size, TopLevel, 0, 0, 1 << TopLevel);

        TFifoPainter Painter(Size, 4, Case.Declines);
        {
            TPyramidBuilder Builder(
                Size, TopLevel, 0, 1 << TopLevel,
                [&](const TTileBitmap& Tile, int Level, int Column, int Row) {
                    Painter.Made(Tile, Level, Column, Row);
                },
                std::nullopt,
                [&](const TCellPaint& Paint, int Level, int Column, int Row) {
                    return Painter.Take(Paint, Level, Column, Row);
                });
            TTileBitmap Cell(Size);
            for (int Row = 0; Row < 1 << TopLevel; ++Row)
                for (int Column = 0; Column < 1 << TopLevel; ++Column) {
                    if (Case.BlankBottom && Row >= (1 << TopLevel) / 2) {
                        Builder.Add(Blank, Column, Row);
                        continue;
                    }
                    const auto Paint = [&Top = Levels[TopLevel], Size, Column,
                                        Row](TTileBitmap& Tile) {
                        CutTile(Top, Size, Column, Row, Tile);
                    };
                    if (Builder.AddToPaint(Paint, Column, Row))
                        continue;
                    CutTile(Levels[TopLevel], Size, Column, Row, Cell);
                    Builder.Add(Cell, Column, Row);
                }
        }
        Painter.Finish();

        std::vector<TCell> ExpectedOrder;
        for (const TEmitted& E : Expected)
            ExpectedOrder.emplace_back(E.Level, E.Column, E.Row);
        EXPECT_EQ(Painter.Order, ExpectedOrder);
        for (auto& [Cell, Tile] : Painter.Tiles) {
            const auto [Level, Column, Row] = Cell;
            EXPECT_TRUE(TileEquals(Tile, Levels[Level], Column, Row))
                << "level " << Level << " tile " << Column << "," << Row;
        }
        EXPECT_FALSE(Painter.PaintingThreads.empty());
        EXPECT_FALSE(Painter.PaintingThreads.contains(std::this_thread::get_id()));
    }
}

// A paint dropped unrun (the writer failed and cleared its queue) must not leave the paints
// that wait for it waiting for ever, nor the builder's destruction.
TEST(PyramidBuilder, PaintsDroppedUnrunLeaveNoneWaiting) {
    std::vector<TCellPaint> Paints;
    auto Builder = std::make_unique<TPyramidBuilder>(
        4, 1, 0, 2, [](const TTileBitmap&, int, int, int) {}, std::nullopt,
        [&](const TCellPaint& Paint, int, int, int) {
            Paints.push_back(Paint);
            return true;
        });
    const TCellPaint Nothing = [](TTileBitmap&) {};
    for (int Row = 0; Row < 2; ++Row)
        for (int Column = 0; Column < 2; ++Column)
            ASSERT_TRUE(Builder->AddToPaint(Nothing, Column, Row));
    ASSERT_EQ(Paints.size(), 5u); // four cells, then the tile below them
    TCellPaint Lower = std::move(Paints.back());
    Paints.pop_back();
    std::thread Waiting([&Lower] {
        TTileBitmap Tile(4);
        Lower(Tile);
    });
    Paints.clear();
    Waiting.join();
    Lower = nullptr;
    Builder.reset();
}

TEST(PyramidSink, NamesEveryLevelBesideTheTopAndReportsTheWholePyramidOnFlush) {
    // Both lists are declared before the sink so that they outlive it, as its inner sink and its
    // callback write to them.
    std::vector<test::THandOver> HandOvers;
    std::vector<TPyramidSummary> Completed;
    TPyramidSink Sink(std::make_unique<test::TRecordingSink>(HandOvers),
                      [&](const TPyramidSummary& Summary) { Completed.push_back(Summary); });
    TTileBitmap Tile(4);
    for (int Row = 0; Row < 2; ++Row)
        for (int Column = 0; Column < 2; ++Column) {
            // Each tile gets a colour of its own, so no two inputs have the same content.
            Tile.Clear(RGB(Row, Column, 0), clWhite);
            Sink.WriteSegment(Tile, SegmentFileName("/out/a b", 1, Column, Row), {1, Column, Row});
        }
    // All four top-level tiles are in by now, yet the summary must wait for Flush.
    EXPECT_TRUE(Completed.empty());
    Sink.Flush();
    std::vector<std::string> Names;
    for (const auto& HandOver : HandOvers)
        Names.push_back(HandOver.FileName);
    // Names give level, column, row, so the second tile is 1_1_0. Level 0 comes last because it
    // needs all four tiles.
    EXPECT_EQ(Names,
              (std::vector<std::string>{"/out/a b/Segment_1_0_0.jpg", "/out/a b/Segment_1_1_0.jpg",
                                        "/out/a b/Segment_1_0_1.jpg", "/out/a b/Segment_1_1_1.jpg",
                                        "/out/a b/Segment_0_0_0.jpg"}));
    ASSERT_EQ(Completed.size(), 1u);
    EXPECT_EQ(Completed[0].Folder, "/out/a b");
    EXPECT_EQ(Completed[0].TopLevel, 1);
    EXPECT_EQ(Completed[0].Segments, 5u);
}

TEST(PyramidSink, RefusesForeignCellsAndAnIncompleteGrid) {
    TTileBitmap Tile(4);
    std::vector<test::THandOver> HandOvers;
    bool Completed = false;
    TPyramidSink Sink(std::make_unique<test::TRecordingSink>(HandOvers),
                      [&](const TPyramidSummary&) { Completed = true; });
    // This first tile settles the folder, /o, and the top level, 1, that the calls below are held
    // against.
    Sink.WriteSegment(Tile, "/o/Segment_1_0_0.jpg", {1, 0, 0});
    // In turn: another level, another folder, a name that disagrees with its cell, a column with a
    // leading zero, a name without the folder, and a cell of row 1 while row 0 still lacks column
    // 1.
    const std::vector<std::pair<std::string, TGridCell>> Foreign{
        {"/o/Segment_2_1_0.jpg", {2, 1, 0}}, {"/p/Segment_1_1_0.jpg", {1, 1, 0}},
        {"/o/Segment_1_1_0.jpg", {1, 0, 1}}, {"/o/Segment_1_01_0.jpg", {1, 1, 0}},
        {"Segment_1_1_0.jpg", {1, 1, 0}},    {"/o/Segment_1_0_1.jpg", {1, 0, 1}}};
    for (const auto& [Name, Cell] : Foreign)
        EXPECT_THROW(Sink.WriteSegment(Tile, Name, Cell), std::logic_error) << Name;
    // None of the refused tiles reached the inner sink. With 1 of 4 cells filled, Flush must throw
    // too, and without calling the callback.
    EXPECT_EQ(HandOvers.size(), 1u);
    EXPECT_THROW(Sink.Flush(), std::logic_error);
    EXPECT_FALSE(Completed);
}

TEST(PyramidSink, SegmentFileNamesParseBack) {
    std::string Folder;
    int Level = -1, Column = -1, Row = -1;
    // The folder itself ends in an underscore and a digit, which must not be taken for part of the
    // segment's numbers. Column 4095 is the last one of level 12.
    ASSERT_TRUE(
        ParseSegmentFileName(SegmentFileName("rel/x_1", 12, 4095, 0), Folder, Level, Column, Row));
    EXPECT_EQ(std::tie(Folder, Level, Column, Row),
              std::make_tuple(std::string("rel/x_1"), 12, 4095, 0));
    EXPECT_EQ(PyramidSegments(0), 1u);
    // The sum of 4^L for L from 0 to 6, which is (4^7 - 1) / 3 = 5461.
    EXPECT_EQ(PyramidSegments(6), 5461u);
}

// The writers keep the encodings of a few recent tiles, so the blank tile of each level is
// encoded once although the levels take turns.
TEST(PyramidSink, BlankTilesOfInterleavedLevelsAreEncodedOnce) {
    for (const unsigned Threads : {1u, 3u}) {
        test::TTempDir Dir;
        // Atomic because the writer may count from several threads.
        std::atomic<std::uint64_t> Encoded{0};
        {
            // The inner scope destroys the sink and its writer before the folder is listed and the
            // count is read.
            TPyramidSink Sink(CreateSegmentWriter(Threads, &Encoded));
            TTileBitmap Blank(256);
            Blank.Clear(clSilver, clRed);
            for (int Row = 0; Row < 8; ++Row)
                for (int Column = 0; Column < 8; ++Column)
                    Sink.WriteSegment(Blank, SegmentFileName(Dir.Path(), 3, Column, Row),
                                      {3, Column, Row});
            Sink.Flush();
        }
        // 64 + 16 + 4 + 1 files, although just four tiles, one per level, were encoded.
        EXPECT_EQ(test::ListFolder(Dir.Path()).size(), 85u) << Threads << " threads";
        EXPECT_EQ(Encoded, 4u) << Threads << " threads";
    }
}

// A file name is any bytes; the page's copy of it is UTF-8, each maximal part of a sequence that
// is not UTF-8 replaced by one U+FFFD, as a browser decodes it.
TEST(ViewerPage, NamesThatAreNotUtf8AreReplacedSoThePageStaysValid) {
    const std::string Replacement = "\xEF\xBF\xBD";
    const struct {
        // A hex escape swallows every hex digit after it, so a new case with a letter from a to f
        // or a digit right after an escaped byte needs the literal split there.
        std::string Name, Shown;
    } Cases[] = {
        {"plain.bmp", "plain.bmp"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x9E.bmp",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x9E.bmp"},
        {"a\xFF\xFE.bmp", "a" + Replacement + Replacement + ".bmp"}, // Latin-1 leftovers
        {"a\xE9t\xE9.bmp", "a" + Replacement + "t" + Replacement + ".bmp"},
        {"end\xE2\x82", "end" + Replacement},                      // cut short
        {"\xE2\x82x", Replacement + "x"},                          // cut short inside
        {"\xC0\xAF", Replacement + Replacement},                   // overlong
        {"\xED\xA0\x80", Replacement + Replacement + Replacement}, // a surrogate
        {"\xF4\x90\x80\x80", Replacement + Replacement + Replacement + Replacement}, // > U+10FFFF
        {"\x80", Replacement}, // a lone continuation
    };
    // How many replacements appear depends on how far a sequence was valid. E2 82 is a proper
    // beginning, so it gives one for both bytes; ED may not be followed by A0, so ED A0 80 gives
    // one for each byte.
    for (const auto& Case : Cases) {
        const std::string Script = ViewerImageScript({.Name = Case.Name});
        // Compares everything up to the width field. Were that field absent, find would return
        // npos and the whole script would be compared, which fails.
        EXPECT_EQ(Script.substr(0, Script.find(", \"width\"")), "{\"name\": \"" + Case.Shown + "\"")
            << Case.Name;
        EXPECT_TRUE(test::IsValidUtf8(Script)) << Case.Name;
    }
}

} // namespace
} // namespace zentrova
