#include "division_pass.h"
#include "errors.h"
#include "jpeg_encoder.h"
#include "jpeg_segment_writer.h"
#include "parallel_segment_writer.h"
#include "segment_file.h"
#include "segment_writers.h"
#include "support/bmp_fixture.h"
#include "support/pass_fakes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

namespace zentrova {
namespace {

using test::TTempDir;

// 1100 x 700 gives a 8 x 8 grid: 15 image cells, the rest blank.
constexpr int Width = 1100, Height = 700, Power = 3;

void Divide(const std::string& Source, const std::string& Folder,
            std::function<std::unique_ptr<ISegmentSink>()> CreateSink) {
    test::TRecordingProgressBar Progress;
    test::TRecordingMessageBox Messages;
    DivideBitmap(Source, 256, clSilver, clBlue, Folder,
                 {Progress, Messages, std::move(CreateSink)});
}

std::vector<std::string> GridOrder(const std::string& Folder, int Cells) {
    std::vector<std::string> Names;
    const int N = 1 << Power;
    for (int K = 0; K < Cells; ++K)
        Names.push_back(SegmentFileName(Folder, Power, K % N, K / N));
    return Names;
}

// The random delays replay from ZENTROVA_TEST_SEED when it is set; the seed in use is printed
// by every test that pauses, so a failing run can be repeated.
std::uint32_t DelaySeed() {
    static const std::uint32_t Seed = [] {
        const char* Given = std::getenv("ZENTROVA_TEST_SEED");
        return Given ? std::uint32_t(std::stoul(Given)) : std::random_device{}();
    }();
    return Seed;
}

// Each thread draws its own sequence from the seed, in the order the threads first pause.
void RandomPause(int MaxMicroseconds) {
    static std::atomic<std::uint32_t> Threads{0};
    thread_local std::seed_seq Seeds{DelaySeed(), Threads++};
    thread_local std::mt19937 Random(Seeds);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, MaxMicroseconds)(Random)));
}

// The grid index of the image cell whose top-left pixel the tile shows, -1 for none.
int ImageCellShownBy(const TTileBitmap& Tile) {
    for (int J = 0; 256 * J < Height; ++J)
        for (int I = 0; 256 * I < Width; ++I) {
            const test::TBgr Corner = test::PatternPixel(256 * I, 256 * J);
            if (std::equal(Corner.begin(), Corner.end(), Tile.ScanLine(0)))
                return I + (J << Power);
        }
    return -1;
}

class ParallelWriter : public testing::Test {
  protected:
    void SetUp() override {
        test::WriteBmp(Source, {.Width = Width, .Height = Height});
        std::printf("random delays: ZENTROVA_TEST_SEED=%u\n", unsigned(DelaySeed()));
        RecordProperty("ZENTROVA_TEST_SEED", std::to_string(DelaySeed()));
    }

    // Runs a pass with stalling workers and records the order in which files were committed.
    // FailEncodeAt is an image cell's grid index, -1 for none; FailWriteAt counts files from 1.
    void DivideStalling(const std::string& Folder, unsigned Workers, int FailEncodeAt,
                        int FailWriteAt) {
        auto Encoder = [FailEncodeAt](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
            RandomPause(3000);
            if (FailEncodeAt >= 0 && ImageCellShownBy(Tile) == FailEncodeAt)
                throw EJPEG("JPEG error #42");
            EncodeJpegSegment(Tile, Out);
        };
        auto FileWriter = [this, FailWriteAt](const std::string& Name, const std::uint8_t* Bytes,
                                              std::size_t Count) {
            RandomPause(500);
            const std::lock_guard Guard(Lock);
            if (int(Committed.size()) + 1 == FailWriteAt)
                throw EFWriteError("Cannot write file \"" + Name + "\". No space left on device");
            WriteSegmentFile(Name, Bytes, Count);
            Committed.push_back(Name);
        };
        Divide(Source, Folder, [&] {
            return std::make_unique<TParallelSegmentWriter>(Workers, Encoder, FileWriter);
        });
    }

    TTempDir Dir;
    const std::string Source = Dir / "source.bmp";
    std::mutex Lock;
    std::vector<std::string> Committed;
};

TEST_F(ParallelWriter, StallingWorkersGiveTheSameFilesInGridOrder) {
    Divide(Source, Dir / "one", [] { return std::make_unique<TJpegSegmentWriter>(); });
    for (const unsigned Workers : {2u, 4u}) {
        const std::string Folder = Dir / ("many" + std::to_string(Workers));
        Committed.clear();
        DivideStalling(Folder, Workers, -1, 0);
        EXPECT_EQ(Committed, GridOrder(Folder, 64));
        const auto Names = test::ListFolder(Dir / "one");
        ASSERT_EQ(test::ListFolder(Folder), Names);
        for (const auto& Name : Names)
            ASSERT_EQ(test::ReadFile(Folder + "/" + Name), test::ReadFile(Dir / "one/" + Name))
                << Name;
    }
}

// One worker held at a gate until the pass's own thread has encoded a tile: the pool fills, so
// the pass must encode in place rather than wait, and its segments still land in grid order
// with the bytes of a one-thread pass; a failure there leaves exactly the segments before it.
TEST_F(ParallelWriter, PassThreadEncodesInPlaceWhileWorkersAreBusy) {
    Divide(Source, Dir / "one", [] { return std::make_unique<TJpegSegmentWriter>(); });
    for (const bool FailInPlace : {false, true}) {
        const std::string Folder = Dir / (FailInPlace ? "failed" : "whole");
        const std::thread::id PassThread = std::this_thread::get_id();
        std::promise<void> Gate;
        const std::shared_future<void> GateOpen = Gate.get_future().share();
        std::atomic<int> InPlace{0}, OnWorker{0}, FailedCell{-1};
        const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto Encoder = [&](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
            if (std::this_thread::get_id() != PassThread) {
                // Bounded, so that a writer that waits for the worker fails instead of hanging.
                GateOpen.wait_until(GiveUp);
                ++OnWorker;
            } else if (InPlace++ == 0) {
                Gate.set_value();
                if (FailInPlace) {
                    FailedCell = ImageCellShownBy(Tile);
                    throw EJPEG("JPEG error #42");
                }
            }
            EncodeJpegSegment(Tile, Out);
        };
        Committed.clear();
        auto FileWriter = [&](const std::string& Name, const std::uint8_t* Bytes,
                              std::size_t Count) {
            WriteSegmentFile(Name, Bytes, Count);
            Committed.push_back(Name);
        };
        auto Pass = [&] {
            Divide(Source, Folder, [&] {
                return std::make_unique<TParallelSegmentWriter>(1, Encoder, FileWriter);
            });
        };
        if (!FailInPlace) {
            Pass();
            EXPECT_GT(InPlace, 0);
            EXPECT_GT(OnWorker, 0);
            EXPECT_EQ(Committed, GridOrder(Folder, 64));
            for (const auto& Name : test::ListFolder(Dir / "one"))
                ASSERT_EQ(test::ReadFile(Folder + "/" + Name), test::ReadFile(Dir / "one/" + Name))
                    << Name;
            continue;
        }
        EXPECT_THROW(Pass(), EJPEG);
        ASSERT_GT(FailedCell, 0) << "the first tile encoded in place shows no image cell";
        EXPECT_EQ(Committed, GridOrder(Folder, FailedCell));
        EXPECT_EQ(test::ListFolder(Folder).size(), std::size_t(FailedCell.load()));
    }
}

TEST_F(ParallelWriter, EncodesEachRunOfUnchangedHandOversOnce) {
    for (const unsigned Threads : {1u, 2u}) {
        std::atomic<std::uint64_t> Encoded{0};
        const std::string Folder = Dir / ("out" + std::to_string(Threads));
        Divide(Source, Folder, [&] { return CreateSegmentWriter(Threads, &Encoded); });
        EXPECT_EQ(test::ListFolder(Folder).size(), 64u);
        // Three grid rows hold image: 5 image cells and one cleared tile for the blanks each.
        EXPECT_EQ(Encoded, 3u * (5 + 1)) << Threads << " threads";
    }
}

TEST_F(ParallelWriter, FailureLeavesExactlyTheSegmentsBeforeIt) {
    const struct {
        const char* Name;
        int FailEncodeAt;
        int FailWriteAt;
        std::string Message;
        int FilesBefore;
    } Cases[] = {
        // Cell (1, 1) has grid index 9: nine segments come before it.
        {"encoding", 9, 0, "JPEG error #42", 9},
        {"writing", -1, 20, "Cannot write file", 19},
    };
    for (const auto& Case : Cases) {
        const std::string Folder = Dir / Case.Name;
        Committed.clear();
        try {
            DivideStalling(Folder, 3, Case.FailEncodeAt, Case.FailWriteAt);
            ADD_FAILURE() << Case.Name << ": the pass succeeded";
        } catch (const Exception& Error) {
            EXPECT_EQ(std::string(Error.what()).rfind(Case.Message, 0), 0u) << Error.what();
        }
        EXPECT_EQ(Committed, GridOrder(Folder, Case.FilesBefore)) << Case.Name;
        std::vector<std::string> Expected;
        for (const auto& Path : Committed)
            Expected.push_back(Path.substr(Folder.size() + 1));
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(test::ListFolder(Folder), Expected) << Case.Name << ": files left on disk";
    }
}

// A lent tile comes cleared however it was last used: after a worker encoded a cell in it,
// after the colours changed, and when asked for again before it was handed over.
TEST(ParallelWriterLending, LentTilesAreClearedWithTheColoursAskedFor) {
    TTileBitmap Expected(256);
    const auto ShowsCleared = [&](const TTileBitmap& Tile, TColor Empty, TColor Border) {
        Expected.Clear(Empty, Border);
        for (int Row = 0; Row < 256; ++Row)
            if (!std::equal(Tile.ScanLine(Row), Tile.ScanLine(Row) + 3 * 256,
                            Expected.ScanLine(Row)))
                return false;
        return true;
    };
    std::mutex Lock;
    std::vector<std::uint8_t> Corners;
    auto Encoder = [&](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
        Out.assign(1, Tile.ScanLine(1)[3]);
        const std::lock_guard Guard(Lock);
        Corners.push_back(Out[0]);
    };
    TParallelSegmentWriter Writer(1, Encoder,
                                  [](const std::string&, const std::uint8_t*, std::size_t) {});
    const struct {
        TColor Empty, Border;
    } Rounds[] = {{clSilver, clBlue}, {clSilver, clBlue}, {clRed, clLime}, {clRed, clLime}};
    for (int K = 0; K < 4 * 8 + 1; ++K) {
        const auto& Colours = Rounds[(K / 8) % 4];
        TTileBitmap* Lent = Writer.LendTile(256, Colours.Empty, Colours.Border);
        ASSERT_NE(Lent, nullptr) << "round " << K;
        ASSERT_TRUE(ShowsCleared(*Lent, Colours.Empty, Colours.Border)) << "round " << K;
        std::fill(Lent->ScanLine(1), Lent->ScanLine(1) + 6, std::uint8_t(K));
        if (K % 8 == 7) {
            // Asked again before the hand-over: the same tile, cleared again.
            ASSERT_EQ(Writer.LendTile(256, Colours.Empty, Colours.Border), Lent);
            ASSERT_TRUE(ShowsCleared(*Lent, Colours.Empty, Colours.Border)) << "round " << K;
            std::fill(Lent->ScanLine(1), Lent->ScanLine(1) + 6, std::uint8_t(K));
        }
        Writer.WriteSegment(*Lent, "S" + std::to_string(K), {});
        if (K % 3 == 0)
            Writer.Flush(); // the tile goes through the worker and back into the pool
    }
    Writer.Flush();
    std::vector<std::uint8_t> Sent(4 * 8 + 1);
    std::iota(Sent.begin(), Sent.end(), 0);
    std::sort(Corners.begin(), Corners.end());
    EXPECT_EQ(Corners, Sent) << "each lent tile is encoded as it was filled";
}

// A sink between the pass and the writer may read the pass's tile after handing it on (the
// pyramid halves it then): its encoding done, the tile is still not cleared until the next
// lending.
TEST(ParallelWriterLending, HandedOverTileStaysUntilTheNextLending) {
    TParallelSegmentWriter Writer(
        2, [](const TTileBitmap&, std::vector<std::uint8_t>& Out) { Out.assign(1, 0); },
        [](const std::string&, const std::uint8_t*, std::size_t) {});
    for (int K = 0; K < 3; ++K) {
        TTileBitmap* Lent = Writer.LendTile(256, clSilver, clBlue);
        ASSERT_NE(Lent, nullptr);
        for (int Row = 0; Row < 256; ++Row)
            std::fill_n(Lent->ScanLine(Row), 3 * 256, std::uint8_t(40 + K));
        Writer.WriteSegment(*Lent, "S" + std::to_string(K), {});
        Writer.Flush(); // encoded and on disk
        for (int Row = 0; Row < 256; ++Row)
            ASSERT_TRUE(std::all_of(Lent->ScanLine(Row), Lent->ScanLine(Row) + 3 * 256,
                                    [&](std::uint8_t Byte) { return Byte == 40 + K; }))
                << "lending " << K << ", row " << Row;
    }
}

// A lent tile handed over with its cell still to paint is painted by a worker, before it is
// encoded, over the cleared tile; between such hand-overs the pass's own blank tile keeps its one
// encoding, and a writer with no tile lent out declines the hand-over without painting.
TEST(ParallelWriterLending, WorkersPaintTheCellsHandedOverUnpainted) {
    if (!TParallelSegmentWriter::PaintsCells()) {
        TParallelSegmentWriter Writer(1);
        ASSERT_NE(Writer.LendTile(256, clSilver, clBlue), nullptr);
        bool Painted = false;
        EXPECT_FALSE(Writer.WriteSegmentToPaint([&](TTileBitmap&) { Painted = true; }, "S", {}));
        EXPECT_FALSE(Painted);
        GTEST_SKIP() << "two cores or fewer: the pass paints every cell itself";
    }
    std::mutex Lock;
    std::map<std::string, std::vector<std::uint8_t>> Stored;
    std::set<std::thread::id> PaintThreads;
    std::atomic<int> Encodings{0};
    TTileBitmap Blank(256);
    Blank.Clear(clSilver, clBlue);
    const auto Encoder = [&](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
        EncodeJpegSegment(Tile, Out);
        ++Encodings;
    };
    TParallelSegmentWriter Writer(3, Encoder,
                                  [&](const std::string& Name, const std::uint8_t* Bytes,
                                      std::size_t Size) {
                                      const std::lock_guard Guard(Lock);
                                      Stored[Name].assign(Bytes, Bytes + Size);
                                  });
    const auto Paint = [](TTileBitmap& Tile, int K) {
        for (int Row = 0; Row < 100 + K; ++Row)
            for (int Column = 0; Column < 3 * (50 + K); ++Column)
                Tile.ScanLine(Row)[Column] = std::uint8_t(K * 31 + Row + Column);
    };
    const auto PaintOf = [&](int K) {
        return [&, K](TTileBitmap& Tile) {
            {
                const std::lock_guard Guard(Lock);
                PaintThreads.insert(std::this_thread::get_id());
            }
            Paint(Tile, K);
        };
    };
    ASSERT_FALSE(Writer.WriteSegmentToPaint(PaintOf(0), "unlent", {}));
    std::map<std::string, std::vector<std::uint8_t>> Expected;
    for (int K = 0; K < 40; ++K) {
        TTileBitmap* Lent = Writer.LendTile(256, clSilver, clBlue);
        ASSERT_NE(Lent, nullptr);
        const std::string Name = "S" + std::to_string(K);
        ASSERT_TRUE(Writer.WriteSegmentToPaint(PaintOf(K), Name, {}));
        TTileBitmap Painted(256);
        Painted.Clear(clSilver, clBlue);
        Paint(Painted, K);
        Expected[Name] = EncodeJpegSegment(Painted);
        Writer.WriteSegment(Blank, "B" + std::to_string(K), {});
        Expected["B" + std::to_string(K)] = EncodeJpegSegment(Blank);
    }
    Writer.Flush();
    EXPECT_FALSE(Stored.contains("unlent"));
    EXPECT_TRUE(Stored == Expected) << "each cell painted over its cleared tile, in its file";
    EXPECT_EQ(Encodings.load(), 40 + 1) << "the blank tile's encoding is reused throughout";
    const std::lock_guard Guard(Lock);
    EXPECT_FALSE(PaintThreads.contains(std::this_thread::get_id()));
}

// A disk slower than the encoders: the pass must wait for the files instead of piling up
// encoded segments, so memory stays bounded whatever the number of segments.
TEST(ParallelWriterMemory, SlowFilesHoldBackTheProducer) {
    for (const unsigned Workers : {1u, 3u}) {
        std::mutex Lock;
        std::size_t Encoded = 0, Written = 0, MostHeld = 0;
        auto Encoder = [&](const TTileBitmap& Tile, std::vector<std::uint8_t>& Out) {
            Out.assign(64, Tile.ScanLine(0)[0]);
            const std::lock_guard Guard(Lock);
            MostHeld = std::max(MostHeld, ++Encoded - Written);
        };
        auto SlowFile = [&](const std::string&, const std::uint8_t*, std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const std::lock_guard Guard(Lock);
            ++Written;
        };
        const std::size_t Bound = TParallelSegmentWriter::MaxSegmentsHeld(Workers);
        const std::size_t Segments = 4 * Bound;
        TParallelSegmentWriter Writer(Workers, Encoder, SlowFile);
        TTileBitmap Tile(256);
        for (std::size_t K = 0; K < Segments; ++K) {
            Tile.ScanLine(0)[0] = std::uint8_t(K); // a new stamp: every segment is encoded
            Writer.WriteSegment(Tile, "S" + std::to_string(K), {});
        }
        Writer.Flush();
        EXPECT_EQ(Encoded, Segments);
        EXPECT_EQ(Written, Segments);
        EXPECT_LE(MostHeld, Bound) << Workers << " workers";
    }
}

} // namespace
} // namespace zentrova
