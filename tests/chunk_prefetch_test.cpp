#include "chunk_prefetch.h"
#include "file_handle.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace zentrova {
namespace {

using test::TTempDir;

std::vector<std::uint8_t> Pattern(std::size_t Bytes) {
    std::vector<std::uint8_t> Data(Bytes);
    for (std::size_t K = 0; K < Bytes; ++K)
        Data[K] = std::uint8_t(K * 7 + K / 997);
    return Data;
}

// A top-down raster of Width x 600 three-byte pixels from offset 0: bands of 256 rows, each one
// chunk of whole rows when narrow, or chunks of a few cells each when wide.
TSourceGeometry GeometryOf(int Width) {
    return {0, 3 * std::int64_t(Width), Width, 600, true, 256, 256};
}

// What a positioned read of each of the chunk's rows made now delivers.
std::vector<std::vector<std::uint8_t>> ReadNow(int Descriptor, const TSourceGeometry& Geometry,
                                               const TChunkShape& Shape) {
    TChunkBytes Now;
    ReadChunkThroughPageCache(Descriptor, Geometry, Shape, Now);
    std::vector<std::vector<std::uint8_t>> Rows;
    for (int Row = 0; Row < Shape.Rows; ++Row)
        Rows.emplace_back(Now.RowData[Row], Now.RowData[Row] + Now.Delivered[Row]);
    return Rows;
}

std::vector<std::vector<std::uint8_t>> RowsOf(const TChunkBytes& Chunk, const TChunkShape& Shape) {
    std::vector<std::vector<std::uint8_t>> Rows;
    for (int Row = 0; Row < Shape.Rows; ++Row)
        Rows.emplace_back(Chunk.RowData[Row], Chunk.RowData[Row] + Chunk.Delivered[Row]);
    return Rows;
}

// The file changes after the pass took the first chunk, which started the read ahead of the
// second: the second must come out as a read made when it is taken.
TEST(ChunkPrefetch, ChunkReadAheadShowsTheFileAsItIsWhenTaken) {
    const struct {
        const char* Name;
        int Width;
        double StartsAt; // of the second chunk, the share of it the file first holds
        double EndsAt;   // and the share it holds once the chunk has been read ahead
    } Cases[] = {
        {"whole rows, shrinks", 100, 1.0, 0.3},
        {"cells, shrinks", 6001, 1.0, 0.55},
        {"cells, unchanged", 6001, 1.0, 1.0},
        // Not read ahead, since the file did not hold it: read when taken.
        {"whole rows, grows", 100, 0.0, 1.0},
    };
    for (const auto& Case : Cases) {
        TTempDir Dir;
        const std::string Path = Dir / "raster";
        const TSourceGeometry Geometry = GeometryOf(Case.Width);
        const TChunkShape First = ChunkShapeAt(Geometry, 0, 256, 0);
        const TChunkShape Second = *NextChunkShape(Geometry, First);
        const auto SizeAt = [&](double Share) {
            const std::int64_t End =
                Second.RowOffset(Geometry, Second.Rows - 1) + std::int64_t(Second.Stride);
            return Second.FileOffset + std::int64_t(double(End - Second.FileOffset) * Share);
        };
        const std::vector<std::uint8_t> Whole = Pattern(std::size_t(3 * Case.Width * 600));
        TFileHandle File(::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(File.IsOpen());
        ASSERT_EQ(::pwrite(File.Get(), Whole.data(), std::size_t(SizeAt(Case.StartsAt)), 0),
                  SizeAt(Case.StartsAt));

        TChunkPrefetch Prefetch(File.Get(), Geometry);
        TChunkBytes Chunk;
        ASSERT_TRUE(Prefetch.Load(First, Chunk)) << Case.Name;
        const bool HeldWhole = Case.StartsAt == 1.0;
        const std::vector<TChunkShape> Ahead = Prefetch.ReadAheadChunks();
        ASSERT_EQ(!Ahead.empty() && Ahead.front() == Second, HeldWhole) << Case.Name;
        ASSERT_EQ(::ftruncate(File.Get(), SizeAt(Case.EndsAt)), 0);
        if (Case.EndsAt > Case.StartsAt) {
            ASSERT_EQ(::pwrite(File.Get(), Whole.data(), std::size_t(SizeAt(Case.EndsAt)), 0),
                      SizeAt(Case.EndsAt));
        }
        ASSERT_TRUE(Prefetch.Load(Second, Chunk)) << Case.Name;
        // Compared as a whole: a difference shows no bytes, only where the rows part.
        const auto Taken = RowsOf(Chunk, Second), Now = ReadNow(File.Get(), Geometry, Second);
        const auto Parting = std::mismatch(Taken.begin(), Taken.end(), Now.begin(), Now.end());
        EXPECT_TRUE(Parting.first == Taken.end() && Parting.second == Now.end())
            << Case.Name << ": row " << (Parting.first - Taken.begin()) << " differs";
    }
}

// The pass takes every chunk in order, each from one of the readers ahead, which hold the
// chunks right after it, however many they are.
TEST(ChunkPrefetch, EveryChunkInOrderComesOutAsReadNow) {
    for (const auto& [Width, Readers] : {std::pair{100, 2}, {6001, 2}, {6001, 3}}) {
        TTempDir Dir;
        const std::string Path = Dir / "raster";
        TSourceGeometry Geometry = GeometryOf(Width);
        Geometry.ImageHeight = 1100;
        const std::vector<std::uint8_t> Whole = Pattern(3 * std::size_t(Width) * 1100);
        TFileHandle File(::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_EQ(::pwrite(File.Get(), Whole.data(), Whole.size(), 0), ssize_t(Whole.size()));
        TChunkPrefetch Prefetch(File.Get(), Geometry, Readers);
        TChunkBytes Chunk;
        int Taken = 0;
        for (std::optional<TChunkShape> Shape = ChunkShapeAt(Geometry, 0, 256, 0); Shape;
             Shape = NextChunkShape(Geometry, *Shape), ++Taken) {
            ASSERT_TRUE(Prefetch.Load(*Shape, Chunk));
            ASSERT_TRUE(RowsOf(Chunk, *Shape) == ReadNow(File.Get(), Geometry, *Shape))
                << Width << ": chunk " << Taken;
            std::vector<TChunkShape> Following;
            for (auto Next = NextChunkShape(Geometry, *Shape);
                 Next && Following.size() < std::size_t(Readers);
                 Next = NextChunkShape(Geometry, *Next))
                Following.push_back(*Next);
            ASSERT_EQ(Prefetch.ReadAheadChunks(), Following)
                << Width << " wide, " << Readers << " readers, chunk " << Taken;
        }
        EXPECT_EQ(Taken, Width == 100 ? 5 : 9); // the last band, 76 rows, is one chunk
    }
}

// A pass that skips a chunk (a band of the grid cut apart) gets the chunk it asks for.
TEST(ChunkPrefetch, ChunkOtherThanTheOneReadAheadIsReadWhenTaken) {
    TTempDir Dir;
    const std::string Path = Dir / "raster";
    TSourceGeometry Geometry = GeometryOf(100);
    Geometry.ImageHeight = 1100;
    const std::vector<std::uint8_t> Whole = Pattern(3 * 100 * 1100);
    TFileHandle File(::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(::pwrite(File.Get(), Whole.data(), Whole.size(), 0), ssize_t(Whole.size()));
    const TChunkShape First = ChunkShapeAt(Geometry, 0, 256, 0);
    const TChunkShape Second = *NextChunkShape(Geometry, First);
    const TChunkShape Fifth = ChunkShapeAt(Geometry, 1024, 76, 0);
    TChunkPrefetch Prefetch(File.Get(), Geometry);
    TChunkBytes Chunk;
    ASSERT_TRUE(Prefetch.Load(First, Chunk));
    ASSERT_EQ(Prefetch.ReadAheadChunks(), (std::vector{Second, *NextChunkShape(Geometry, Second)}));
    ASSERT_TRUE(Prefetch.Load(Fifth, Chunk));
    EXPECT_TRUE(RowsOf(Chunk, Fifth) == ReadNow(File.Get(), Geometry, Fifth));
    EXPECT_TRUE(Prefetch.ReadAheadChunks().empty()) << "nothing lies below the last band";
}

} // namespace
} // namespace zentrova
