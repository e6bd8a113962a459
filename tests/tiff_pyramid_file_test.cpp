// The pyramidal TIFF's writer, judged by libtiff: the directories it reads, the tiles it finds
// in their slots and decodes, of JPEG and of WebP, and that everything it needs comes before the
// first tile.
#include "errors.h"
#include "jpeg_encoder.h"
#include "tiff_pyramid_file.h"
#include "tiff_structure.h"
#include "tile_bitmap.h"
#include "tile_format.h"

#include "support/jpeg_markers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <unistd.h>

#include <tiffio.h>

namespace zentrova {
namespace {

using test::TTempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& FileName) {
    std::ifstream File(FileName, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

// A tile of its own for every directory and index, so a tile in the wrong slot shows.
TTileBitmap TileFor(int Directory, std::uint64_t Index) {
    TTileBitmap Tile(256);
    for (int Y = 0; Y < 256; ++Y) {
        std::uint8_t* Row = Tile.ScanLine(Y);
        // Bytes are in blue, green, red order and wrap at 256. The directory shifts blue, the
        // index shifts green and red: in directory 1, tile 2, the pixel at X 10, Y 20 is 10 + 40 =
        // 50, 20 + 14 = 34 and 30 + 2 = 32.
        for (int X = 0; X < 256; ++X) {
            Row[3 * X] = std::uint8_t(X + 40 * Directory);
            Row[3 * X + 1] = std::uint8_t(Y + 7 * Index);
            Row[3 * X + 2] = std::uint8_t((X ^ Y) + Index);
        }
    }
    return Tile;
}

std::vector<std::uint8_t> Abbreviated(const TTileBitmap& Tile) {
    std::vector<std::uint8_t> Out;
    EncodeJpegSegment(Tile, Out, TJpegStream::Abbreviated);
    return Out;
}

// The tile as the TIFF layout stores it in Format.
std::vector<std::uint8_t> Stored(const TTileBitmap& Tile, TTileFormatKind Format) {
    std::vector<std::uint8_t> Out;
    TTileFormat::Of(Format).Encode(Tile, Out, TJpegStream::Abbreviated);
    return Out;
}

// BigTiff is the caller's choice and not worked out from the size, so a small picture can exercise
// the BigTIFF layout too.
TTiffStructure StructureOf(int Width, int Height, bool BigTiff,
                           TTileFormatKind Format = TTileFormatKind::Jpeg) {
    return TTiffStructure(Width, Height, 256, BigTiff, "Zentrova test",
                          TTileFormat::Of(Format).TiffFields());
}

// unique_ptr calls this only for a non-null pointer, so a failed TIFFOpen closes nothing.
struct TTiffCloser {
    void operator()(TIFF* File) const { TIFFClose(File); }
};
using TTiffFile = std::unique_ptr<TIFF, TTiffCloser>;

// The result is null when libtiff cannot open the file, so callers check it before use. The
// warning handler is one for the whole process and stays off afterwards.
TTiffFile OpenTiff(const std::string& FileName) {
    TIFFSetWarningHandler(nullptr);
    return TTiffFile(TIFFOpen(FileName.c_str(), "r"));
}

// Directories is the expected count, the sides being halved and rounded up until one tile holds
// the picture: 1000 x 700, 500 x 350, 250 x 175 makes 3.
struct TShape {
    int Width, Height;
    bool BigTiff;
    int Directories;
};

class TiffPyramidFile : public ::testing::TestWithParam<std::tuple<TShape, TTileFormatKind>> {};

// What libtiff must read of a directory's tiles in each format.
void ExpectTileFields(TIFF* Tiff, TTileFormatKind Format) {
    std::uint16_t Compression = 0, Photometric = 0, Samples = 0, SubX = 0, SubY = 0;
    std::uint32_t TablesBytes = 0;
    void* Tables = nullptr;
    TIFFGetField(Tiff, TIFFTAG_COMPRESSION, &Compression);
    TIFFGetField(Tiff, TIFFTAG_PHOTOMETRIC, &Photometric);
    TIFFGetField(Tiff, TIFFTAG_SAMPLESPERPIXEL, &Samples);
    // TIFFGetField reports whether the directory holds the tag, so these two flags can prove a
    // field absent as well as present.
    const bool Subsampled = TIFFGetField(Tiff, TIFFTAG_YCBCRSUBSAMPLING, &SubX, &SubY);
    const bool HasTables = TIFFGetField(Tiff, TIFFTAG_JPEGTABLES, &TablesBytes, &Tables);
    if (Format == TTileFormatKind::Jpeg) {
        EXPECT_EQ(Samples, 3);
        EXPECT_EQ(Compression, COMPRESSION_JPEG);
        EXPECT_EQ(Photometric, PHOTOMETRIC_YCBCR);
        EXPECT_TRUE(Subsampled && SubX == 2 && SubY == 2);
        EXPECT_TRUE(HasTables);
        return;
    }
    // Colours and an alpha that no tile holds, which libtiff decodes as opaque.
    std::uint16_t Extra = 0;
    std::uint16_t* ExtraKinds = nullptr;
    EXPECT_EQ(Samples, 4);
    // ASSERT guards the pointer read below. It leaves only this function, so the calling test goes
    // on with its other checks.
    ASSERT_TRUE(TIFFGetField(Tiff, TIFFTAG_EXTRASAMPLES, &Extra, &ExtraKinds));
    ASSERT_EQ(Extra, 1);
    EXPECT_EQ(ExtraKinds[0], EXTRASAMPLE_UNASSALPHA);
    EXPECT_EQ(Compression, COMPRESSION_WEBP);
    EXPECT_EQ(Photometric, PHOTOMETRIC_RGB);
    EXPECT_FALSE(HasTables);
    EXPECT_FALSE(Subsampled);
}

// Every tile of every directory appended in a shuffled order, as the levels of a pyramid
// interleave; libtiff must find each in its own slot, and decode it with its own codec.
TEST_P(TiffPyramidFile, LibtiffReadsEveryDirectoryAndEveryTileFromItsSlot) {
    const auto [Shape, Format] = GetParam();
    const TTempDir Dir;
    const TTiffStructure Structure = StructureOf(Shape.Width, Shape.Height, Shape.BigTiff, Format);
    // The loops below index the directories up to the expected count, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(int(Structure.Directories().size()), Shape.Directories);
    std::vector<std::pair<int, std::uint64_t>> Order;
    for (int Directory = 0; Directory < Shape.Directories; ++Directory)
        for (std::uint64_t Index = 0; Index < Structure.Directories()[Directory].Tiles(); ++Index)
            Order.emplace_back(Directory, Index);
    // A fixed seed, so a failure comes back with the same order when the test is run again.
    std::shuffle(Order.begin(), Order.end(), std::mt19937(7));
    {
        // The scope ends the writer before libtiff opens the result.
        TTiffPyramidFile File(Dir / ".working", Structure);
        for (const auto& [Directory, Index] : Order) {
            const auto Bytes = Stored(TileFor(Directory, Index), Format);
            File.Append(Directory, Index, Bytes.data(), Bytes.size());
        }
        File.Commit(Dir / "out.tif");
    }
    EXPECT_FALSE(std::filesystem::exists(Dir / ".working"));
    const TTiffFile Tiff = OpenTiff(Dir / "out.tif");
    ASSERT_TRUE(Tiff);
    EXPECT_EQ(TIFFIsBigTIFF(Tiff.get()) != 0, Shape.BigTiff);
    ASSERT_EQ(TIFFNumberOfDirectories(Tiff.get()), Shape.Directories);
    // FirstTile starts at the largest value so that the first real offset replaces it.
    std::uint64_t LastStructureByte = 0, FirstTile = ~std::uint64_t(0);
    for (int Directory = 0; Directory < Shape.Directories; ++Directory) {
        SCOPED_TRACE("directory " + std::to_string(Directory));
        ASSERT_TRUE(TIFFSetDirectory(Tiff.get(), tdir_t(Directory)));
        // Subfile starts at 9, which neither expected value equals. Starting from 0, a missing tag
        // would pass for directory 0.
        std::uint32_t Width = 0, Height = 0, TileWidth = 0, Subfile = 9;
        TIFFGetField(Tiff.get(), TIFFTAG_IMAGEWIDTH, &Width);
        TIFFGetField(Tiff.get(), TIFFTAG_IMAGELENGTH, &Height);
        TIFFGetField(Tiff.get(), TIFFTAG_TILEWIDTH, &TileWidth);
        TIFFGetField(Tiff.get(), TIFFTAG_SUBFILETYPE, &Subfile);
        // Halved sizes round up: a width of 257 in directory 1 is 256 / 2 + 1 = 129, and 1000 in
        // directory 2 is 999 / 4 + 1 = 250.
        EXPECT_EQ(Width, std::uint32_t((Shape.Width - 1) / (1 << Directory) + 1));
        EXPECT_EQ(Height, std::uint32_t((Shape.Height - 1) / (1 << Directory) + 1));
        EXPECT_EQ(TileWidth, 256u);
        EXPECT_EQ(Subfile, Directory == 0 ? 0u : std::uint32_t(FILETYPE_REDUCEDIMAGE));
        ExpectTileFields(Tiff.get(), Format);
        LastStructureByte =
            std::max<std::uint64_t>(LastStructureByte, TIFFCurrentDirOffset(Tiff.get()));
        const std::uint64_t Tiles = TIFFNumberOfTiles(Tiff.get());
        ASSERT_EQ(Tiles, Structure.Directories()[Directory].Tiles());
        std::vector<std::uint8_t> Raw(Structure.MostTileBytes());
        for (std::uint64_t Index = 0; Index < Tiles; ++Index) {
            // Raw reading skips the codec, so the stored bytes themselves are compared with a
            // fresh encoding of the tile that belongs in this slot.
            const tmsize_t Read =
                TIFFReadRawTile(Tiff.get(), ttile_t(Index), Raw.data(), tmsize_t(Raw.size()));
            // Cut to what was read, so the comparison covers the length too. A failed read returns
            // -1 and becomes an empty vector, which does not match. The buffer is grown again for
            // the next tile.
            Raw.resize(std::size_t(std::max<tmsize_t>(Read, 0)));
            ASSERT_EQ(Raw, Stored(TileFor(Directory, Index), Format)) << "tile " << Index;
            Raw.resize(Structure.MostTileBytes());
            FirstTile = std::min(FirstTile, TIFFGetStrileOffset(Tiff.get(), std::uint32_t(Index)));
        }
        // libtiff's own codec decodes a tile: JPEG's from the shared tables and its stream.
        if (Format == TTileFormatKind::Jpeg) {
            // Has to come before TIFFTileSize: with RGB output a tile is 256 x 256 x 3 = 196,608
            // bytes, while the 2 x 2 subsampled form would count only half of that.
            ASSERT_TRUE(TIFFSetField(Tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
        }
        std::vector<std::uint8_t> Pixels(std::size_t(TIFFTileSize(Tiff.get())));
        const int Samples = Format == TTileFormatKind::Jpeg ? 3 : 4;
        // Decoding one tile per directory is enough to try the codec, as the raw bytes of every
        // tile were compared above.
        ASSERT_EQ(TIFFReadEncodedTile(Tiff.get(), 0, Pixels.data(), tmsize_t(Pixels.size())),
                  tmsize_t(256 * 256 * Samples));
        const TTileBitmap Expected = TileFor(Directory, 0);
        const std::uint8_t* Bgr = Expected.ScanLine(100);
        // Seven pixels of row 100, from X 0 to 222. The bitmap holds blue first and libtiff
        // returns red first, so the indices cross. Both codecs may change colours, hence the
        // tolerance of 24; alpha must be exact.
        for (int X = 0; X < 256; X += 37) {
            const std::uint8_t* Pixel = &Pixels[std::size_t(Samples) * (100 * 256 + X)];
            EXPECT_NEAR(Pixel[0], Bgr[3 * X + 2], 24) << "red at " << X;
            EXPECT_NEAR(Pixel[2], Bgr[3 * X], 24) << "blue at " << X;
            if (Samples == 4) {
                EXPECT_EQ(Pixel[3], 255) << "alpha at " << X;
            }
        }
    }
    // Everything a reader needs before the data: the arrays end where the data starts.
    EXPECT_LT(LastStructureByte, Structure.DataStart());
    // Whichever tile the shuffle put first, its data starts right at DataStart, with no gap after
    // the arrays.
    EXPECT_EQ(FirstTile, Structure.DataStart());
}

// "1000x700_webp": a name for each case that says what it is.
std::string ShapeName(const ::testing::TestParamInfo<std::tuple<TShape, TTileFormatKind>>& Info) {
    // googletest needs the names to be unique and without spaces or punctuation, hence the plain
    // letters and underscores.
    const TShape& Shape = std::get<0>(Info.param);
    return std::to_string(Shape.Width) + "x" + std::to_string(Shape.Height) +
           (Shape.BigTiff ? "_BigTiff_" : "_") + TTileFormat::Of(std::get<1>(Info.param)).Name();
}

// Six shapes by two formats make 12 tests. The shapes cover a single pixel, one exactly full tile,
// one pixel more than a tile, which adds both a column and a directory, and a picture lower than a
// tile.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TiffPyramidFile,
    ::testing::Combine(::testing::Values(TShape{1, 1, false, 1}, TShape{256, 256, false, 1},
                                         TShape{257, 256, true, 2}, TShape{1000, 700, false, 3},
                                         TShape{300, 2100, true, 5}, TShape{513, 255, false, 3}),
                       ::testing::Values(TTileFormatKind::Jpeg, TTileFormatKind::Webp)),
    ShapeName);

TEST(TiffStructure, IsBigTiffOnlyWhenTheTilesAtTheirMostCouldPassFourGibibytes) {
    // The bound per tile decides. 21,845 tiles of 198,656 bytes come to 4,339,640,320, past the
    // 4,294,967,296 of 4 GiB. The last case is decided by the format: its 18,125 tiles would take
    // 3,600,640,000 bytes at the JPEG bound and fit.
    struct TCase {
        int Width, Height;
        TTileFormatKind Format;
        bool BigTiff;
    } Cases[] = {
        {1000, 700, TTileFormatKind::Jpeg, false},
        {32768, 16384, TTileFormatKind::Jpeg, false}, // 10,923 tiles at most 198,656 bytes: 2.0 GiB
        {32768, 32768, TTileFormatKind::Jpeg, true},  // 21,845 tiles: 4.04 GiB
        {98304, 32768, TTileFormatKind::Jpeg, true},
        {2, 2'000'000, TTileFormatKind::Jpeg, false}, // 15,625 tiles: 2.9 GiB
        {100'000, 100'000, TTileFormatKind::Jpeg, true},
        // A WebP tile's bound is larger: 264,192 bytes.
        {32768, 16384, TTileFormatKind::Webp, false}, // 10,923 tiles: 2.7 GiB
        {2, 2'000'000, TTileFormatKind::Webp, false}, // 15,632 tiles: 3.85 GiB
        {2, 2'300'000, TTileFormatKind::Webp, true},  // 17,978 tiles: 4.42 GiB
        {32768, 27000, TTileFormatKind::Webp, true},  // 18,125 tiles: 4.46 GiB
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(TTiffStructure::NeedsBigTiff(Case.Width, Case.Height, 256,
                                               TTileFormat::Of(Case.Format).TiffFields()),
                  Case.BigTiff)
            << Case.Width << " x " << Case.Height << " " << TTileFormat::Of(Case.Format).Name();
}

// The tile streams leave out exactly what JPEGTables holds: their entropy-coded data is that of
// the segments.
TEST(TiffTileStream, IsTheSegmentWithoutItsTablesAndJfifMarker) {
    // A full tile, and one whose sides are no multiple of the 16 pixels that a 2 x 2 subsampled
    // JPEG codes at a time, so the edge blocks are partly filled.
    for (const auto& [Width, Height] : {std::pair{256, 256}, std::pair{35, 39}}) {
        TTileBitmap Tile(Width, Height);
        for (int Y = 0; Y < Height; ++Y)
            for (int X = 0; X < 3 * Width; ++X)
                Tile.ScanLine(Y)[X] = std::uint8_t(X * 7 + Y * 3);
        const auto Whole = EncodeJpegSegment(Tile);
        const auto Short = Abbreviated(Tile);
        const auto Text = [](const std::vector<std::uint8_t>& Bytes) {
            return std::string(Bytes.begin(), Bytes.end());
        };
        const test::TJpegFile WholeFile = test::ParseJpegMarkers(Text(Whole));
        // The whole segment is sorted into two parts: quantisation and Huffman tables go to
        // Tables, the frame and scan headers to Rest. The JFIF marker goes to neither.
        std::string Tables = "\xFF\xD8", Rest;
        std::size_t Kept = 0;
        for (const test::TJpegMarker& Marker : WholeFile.Markers) {
            // The payload leaves out the marker's two bytes and the length field's two, so a
            // payload of 65 bytes is a segment of 69.
            const std::size_t Length = Marker.Payload.size() + 4;
            const std::string Segment = Text(Whole).substr(Marker.Offset, Length);
            if (Marker.Code == 0xDB || Marker.Code == 0xC4)
                Tables += Segment;
            if (Marker.Code == 0xC0 || Marker.Code == 0xDA)
                Rest += Segment;
            // The entropy-coded data begins right after the scan header; from there the rest of
            // the file is taken as it is, end marker included.
            if (Marker.Code == 0xDA)
                Kept = Marker.Offset + Length;
        }
        Tables += "\xFF\xD9";
        // Compared as a whole, reported by size: the streams are kilobytes of binary.
        EXPECT_TRUE(Text(JpegTables()) == Tables)
            << JpegTables().size() << " bytes of tables, not " << Tables.size();
        const std::string Expected = "\xFF\xD8" + Rest + Text(Whole).substr(Kept);
        EXPECT_TRUE(Text(Short) == Expected) << Width << " x " << Height << ": " << Short.size()
                                             << " bytes, not " << Expected.size();
    }
}

// A stopped run's file taken up where its data was written out: the bytes of one that never
// stopped, though the stopped one wrote more after that and into slots past it.
TEST(TiffPyramidFileResume, GoesOnFromWhereItsDataWasWrittenOutAsIfItHadNotStopped) {
    const TTempDir Dir;
    const TTiffStructure Structure = StructureOf(1000, 700, false);
    // Unshuffled here: 12 tiles, then 4, then 1, so 17 in all, and the first seven are all in
    // directory 0.
    std::vector<std::pair<int, std::uint64_t>> Order;
    for (int Directory = 0; Directory < 3; ++Directory)
        for (std::uint64_t Index = 0; Index < Structure.Directories()[Directory].Tiles(); ++Index)
            Order.emplace_back(Directory, Index);
    // Takes the tiles from From up to, but not including, To.
    const auto AppendRange = [&](TTiffPyramidFile& File, std::size_t From, std::size_t To) {
        for (std::size_t Tile = From; Tile < To; ++Tile) {
            const auto Bytes = Abbreviated(TileFor(Order[Tile].first, Order[Tile].second));
            File.Append(Order[Tile].first, Order[Tile].second, Bytes.data(), Bytes.size());
        }
    };
    {
        TTiffPyramidFile File(Dir / ".one", Structure);
        AppendRange(File, 0, Order.size());
        File.Commit(Dir / "one.tif");
    }
    std::uint64_t DataEnd = 0;
    {
        TTiffPyramidFile Stopped(Dir / ".two", Structure);
        AppendRange(Stopped, 0, 7);
        // The offset to resume from is taken before the junk is appended, so everything after it
        // has to be overwritten.
        DataEnd = Stopped.WriteOut();
        Stopped.WaitForDisk();
        const std::vector<std::uint8_t> Junk(5000, 0xAB);
        // Both slots belong to tiles not yet written, numbers 16 and 8 in Order. The resumed run
        // must put its own offsets and sizes there.
        Stopped.Append(2, 0, Junk.data(), Junk.size());
        Stopped.Append(0, 8, Junk.data(), Junk.size());
        // Puts the junk into the file as well. Its result is dropped, because resuming has to
        // start from the earlier DataEnd.
        Stopped.WriteOut();
    }
    ASSERT_TRUE(std::filesystem::exists(Dir / ".two")) << "a stopped run's file stays for it";
    {
        // Starts at tile 7, the first one after DataEnd. Tiles skipped or repeated here would make
        // the two files differ.
        TTiffPyramidFile Resumed = TTiffPyramidFile::Reopen(Dir / ".two", Structure, DataEnd);
        AppendRange(Resumed, 7, Order.size());
        Resumed.Commit(Dir / "two.tif");
    }
    EXPECT_EQ(Slurp(Dir / "two.tif"), Slurp(Dir / "one.tif"));
    // Reopen does not create a file that is not there.
    EXPECT_THROW(TTiffPyramidFile::Reopen(Dir / ".missing", Structure, DataEnd), EFOpenError);
}

TEST(TiffPyramidFileFailure, AClassicTiffRefusesDataPastFourGibibytesAndLeavesNoFinalFile) {
    const TTempDir Dir;
    const TTiffStructure Structure = StructureOf(1000, 700, false);
    {
        // Written out and dropped without Commit, which leaves a working file for Reopen to find.
        TTiffPyramidFile File(Dir / ".working", Structure);
        File.WriteOut();
    }
    // A sparse file whose data ends just short of 4 GiB, as if most tiles were written.
    const std::uint64_t NearlyFull = 0xFFFFFFFFull - 100;
    ASSERT_EQ(::truncate((Dir / ".working").c_str(), off_t(NearlyFull)), 0);
    TTiffPyramidFile File = TTiffPyramidFile::Reopen(Dir / ".working", Structure, NearlyFull);
    const std::vector<std::uint8_t> Tile(200, 1);
    // A try block instead of EXPECT_THROW, because the message is checked too: it must name the
    // working file.
    try {
        File.Append(0, 0, Tile.data(), Tile.size());
        FAIL() << "a tile past 4 GiB went into a classic TIFF";
    } catch (const EFWriteError& Error) {
        EXPECT_NE(std::string(Error.what()).find(Dir / ".working"), std::string::npos)
            << Error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.tif"));
}

TEST(TiffPyramidFileFailure, ADiscardableFileDroppedUncommittedLeavesNothing) {
    const TTempDir Dir;
    {
        // The last argument makes the file discardable. Without it, as the resume test shows, an
        // uncommitted file stays in the folder.
        TTiffPyramidFile File(Dir / ".gathering", StructureOf(300, 300, false), true);
        const auto Bytes = Abbreviated(TileFor(0, 0));
        File.Append(0, 0, Bytes.data(), Bytes.size());
    }
    EXPECT_TRUE(test::ListFolder(Dir.Path()).empty());
    // The folder is not made on demand, so a path into a missing one fails already in the
    // constructor.
    EXPECT_THROW(TTiffPyramidFile(Dir / "no-such-folder/.x", StructureOf(300, 300, false)),
                 EFCreateError);
}

} // namespace
} // namespace zentrova
