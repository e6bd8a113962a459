// The JPEG decoded on many cores against libjpeg's one sequential decode of the same file: every
// layout the parallel decoder cuts into slices (each chroma subsampling, grey, restart intervals
// of one MCU and of one row of MCUs, tables that lack a DC category, odd sizes) gives the same
// bytes; the layouts it does not understand keep to the sequential decoder; and a damaged file
// gives, band by band, what the sequential decoder gives: the same rows or the same failure.
#include "errors.h"
#include "jpeg_decoding.h"
#include "jpeg_source.h"
#include "parallel_jpeg_decoder.h"
#include "support/jpeg_decode.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace zentrova {
namespace {

constexpr int Band = 256; // the pass's band of rows

struct TLayout {
    const char* Name;
    int Width;
    int Height;
    int Components; // 1 grey, 3 YCbCr
    int LumaH;      // the luma's sampling factors; chroma 1 x 1
    int LumaV;
    unsigned RestartMcus = 0;
    int RestartRows = 0;
    bool Optimize = false; // Huffman tables of the image's own symbols: DC categories go missing
    bool Progressive = false;
    // A slow ramp from grey to dark with faint noise: the DC values grow large while their
    // differences stay small, so that tables of the image's own symbols lack the size category
    // of the DC value a band starts with.
    bool Faint = false;
};

struct TEncodeError {
    jpeg_error_mgr Public;
    std::jmp_buf Jump;
};

extern "C" void OnEncodeError(j_common_ptr Info) {
    std::longjmp(reinterpret_cast<TEncodeError*>(Info->err)->Jump, 1);
}

// Smooth ramps, hard edges between bright and dark areas and noise, so that every row of MCUs
// carries real coefficients.
std::vector<std::uint8_t> Picture(int Width, int Height, int Components, bool Faint) {
    std::vector<std::uint8_t> Samples(std::size_t(Width) * Height * Components);
    std::uint32_t Noise = 12345;
    for (int Y = 0; Y < Height; ++Y)
        for (int X = 0; X < Width; ++X)
            for (int C = 0; C < Components; ++C) {
                Noise = Noise * 1103515245 + 12345;
                const int Area = ((X / 97) + (Y / 61)) % 3 == 0 ? 230 : 20;
                const int Value =
                    Faint ? 128 - 122 * Y / Height + int(Noise >> 30)
                          : Area + (X * (C + 1) + Y * (3 - C)) % 23 + int(Noise >> 28) - 8;
                Samples[(std::size_t(Y) * Width + X) * Components + C] =
                    std::uint8_t(std::clamp(Value, 0, 255));
            }
    return Samples;
}

std::string Encode(const TLayout& Layout) {
    const std::vector<std::uint8_t> Samples =
        Picture(Layout.Width, Layout.Height, Layout.Components, Layout.Faint);
    jpeg_compress_struct Info{};
    TEncodeError Error{};
    Info.err = jpeg_std_error(&Error.Public);
    Error.Public.error_exit = OnEncodeError;
    unsigned char* Bytes = nullptr;
    unsigned long Size = 0;
    if (setjmp(Error.Jump)) {
        jpeg_destroy_compress(&Info);
        std::free(Bytes);
        throw std::runtime_error("libjpeg could not encode the test image");
    }
    jpeg_create_compress(&Info);
    jpeg_mem_dest(&Info, &Bytes, &Size);
    Info.image_width = JDIMENSION(Layout.Width);
    Info.image_height = JDIMENSION(Layout.Height);
    Info.input_components = Layout.Components;
    Info.in_color_space = Layout.Components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&Info);
    jpeg_set_quality(&Info, 92, TRUE);
    if (Layout.Components == 3) {
        Info.comp_info[0].h_samp_factor = Layout.LumaH;
        Info.comp_info[0].v_samp_factor = Layout.LumaV;
    }
    Info.restart_interval = Layout.RestartMcus;
    Info.restart_in_rows = Layout.RestartRows;
    Info.optimize_coding = Layout.Optimize;
    if (Layout.Progressive)
        jpeg_simple_progression(&Info);
    jpeg_start_compress(&Info, TRUE);
    while (Info.next_scanline < Info.image_height) {
        JSAMPROW Row = const_cast<JSAMPROW>(Samples.data()) +
                       std::size_t(Info.next_scanline) * Layout.Width * Layout.Components;
        jpeg_write_scanlines(&Info, &Row, 1);
    }
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    std::string Out(reinterpret_cast<const char*>(Bytes), Size);
    std::free(Bytes);
    return Out;
}

std::string Write(const test::TTempDir& Folder, const std::string& Name, const std::string& Bytes) {
    const std::string Path = Folder / Name;
    std::ofstream(Path, std::ios::binary).write(Bytes.data(), std::streamsize(Bytes.size()));
    return Path;
}

TDecodedImage Open(const std::string& Path, unsigned Threads) {
    return ReadJpegImage(TSourceFile::Open(Path, TSourceLock::Shared), Threads);
}

// The rows of each band from First on, as the pass asks for them; a band that fails ends the
// list with its message.
struct TBands {
    std::vector<std::vector<std::uint8_t>> Rows;
    std::optional<std::string> Failure;
    std::optional<TJpegDecodeCounts> Counts;
};

TBands DecodeBands(const std::string& Path, unsigned Threads, int First = 0) {
    TDecodedImage Image = Open(Path, Threads);
    TBands Bands;
    const std::size_t Stride = 3 * std::size_t(Image.Width);
    for (int Top = First; Top < Image.Height; Top += Band) {
        const int Rows = std::min(Band, Image.Height - Top);
        std::vector<std::uint8_t> Pixels(Stride * Rows, 0x5A);
        try {
            Image.Decoder->DecodeRows(Top, Rows, Pixels.data(), Stride);
        } catch (const EInvalidGraphic& Error) {
            Bands.Failure = Error.what();
            break;
        }
        Bands.Rows.push_back(std::move(Pixels));
    }
    Bands.Counts = JpegDecodeCountsOf(*Image.Decoder);
    return Bands;
}

// The first row where Got differs from libjpeg's own decode, or -1.
int FirstDifferentRow(const TBands& Got, const std::string& Bytes, int First = 0) {
    const test::TDecodedImage Oracle = test::DecodeJpeg(Bytes);
    const std::size_t Stride = 3 * std::size_t(Oracle.Width);
    int Row = First;
    for (const std::vector<std::uint8_t>& Pixels : Got.Rows)
        for (std::size_t At = 0; At < Pixels.size(); At += Stride, ++Row)
            for (int X = 0; X < Oracle.Width; ++X) {
                const std::uint8_t* Rgb = Oracle.Pixel(X, Row);
                const std::uint8_t* Bgr = Pixels.data() + At + 3 * std::size_t(X);
                if (Bgr[0] != Rgb[2] || Bgr[1] != Rgb[1] || Bgr[2] != Rgb[0])
                    return Row;
            }
    return Row == Oracle.Height ? -1 : Row;
}

TJpegDecoding DecodingOf(const std::string& Path) {
    TJpegDecoder Decoder(TSourceFile::Open(Path, TSourceLock::Shared));
    Decoder.ReadHeader();
    return JpegDecodingOf(Decoder);
}

struct TCase {
    TLayout Layout;
    TJpegDecoding Expected;
};

void PrintTo(const TCase& Case, std::ostream* Out) {
    *Out << Case.Layout.Name;
}

const TCase Cases[] = {
    {{"4:2:0", 700, 1100, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    {{"4:2:2", 700, 1100, 3, 2, 1}, TJpegDecoding::EntropyIndex},
    {{"4:4:4", 700, 1100, 3, 1, 1}, TJpegDecoding::EntropyIndex},
    {{"4:4:0", 300, 900, 3, 1, 2}, TJpegDecoding::EntropyIndex},
    {{"grey", 700, 1100, 1, 1, 1}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 1000 x 777", 1000, 777, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    // The last row of MCUs holds one image row, the first of the second band.
    {{"4:2:0 300 x 257", 300, 257, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 300 x 529", 300, 529, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 257 x 1", 257, 1, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 1 x 300", 1, 300, 3, 2, 2}, TJpegDecoding::EntropyIndex},
    {{"grey 1 x 300", 1, 300, 1, 1, 1}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 optimised tables", 700, 1100, 3, 2, 2, 0, 0, true}, TJpegDecoding::EntropyIndex},
    {{"4:2:0 optimised tables, faint", 700, 1100, 3, 2, 2, 0, 0, true, false, true},
     TJpegDecoding::EntropyIndex},
    {{"grey optimised tables, faint", 517, 1100, 1, 1, 1, 0, 0, true, false, true},
     TJpegDecoding::EntropyIndex},
    {{"4:2:0 restart every MCU", 700, 1100, 3, 2, 2, 1}, TJpegDecoding::RestartMarkers},
    {{"4:2:0 restart every row", 700, 1100, 3, 2, 2, 0, 1}, TJpegDecoding::RestartMarkers},
    {{"4:2:2 restart every row", 1000, 777, 3, 2, 1, 0, 1}, TJpegDecoding::RestartMarkers},
    {{"grey restart every MCU", 700, 1100, 1, 1, 1, 1}, TJpegDecoding::RestartMarkers},
    {{"4:2:0 restart every 2 rows", 700, 1100, 3, 2, 2, 0, 2}, TJpegDecoding::RestartMarkers},
    // 44 MCUs a row: intervals of 3 MCUs start a row only every third row.
    {{"4:2:0 restart every 3 MCUs", 700, 1100, 3, 2, 2, 3}, TJpegDecoding::Sequential},
    {{"progressive", 700, 1100, 3, 2, 2, 0, 0, false, true}, TJpegDecoding::Sequential},
};

class JpegParallelDecodeTest : public testing::TestWithParam<TCase> {};

TEST_P(JpegParallelDecodeTest, GivesTheSequentialDecodesBytesOnAnyNumberOfThreads) {
    const TLayout& Layout = GetParam().Layout;
    test::TTempDir Folder;
    const std::string Bytes = Encode(Layout);
    const std::string Path = Write(Folder, "image.jpg", Bytes);
    EXPECT_EQ(DecodingOf(Path), GetParam().Expected);
    for (const unsigned Threads : {3u, 5u, 16u}) {
        const TBands Bands = DecodeBands(Path, Threads);
        ASSERT_FALSE(Bands.Failure) << *Bands.Failure;
        EXPECT_EQ(FirstDifferentRow(Bands, Bytes), -1) << Threads << " threads";
        // Every row from slices: no fallback hides a slice that would have gone wrong.
        if (GetParam().Expected != TJpegDecoding::Sequential) {
            ASSERT_TRUE(Bands.Counts);
            EXPECT_EQ(Bands.Counts->SliceRows, Layout.Height) << Threads << " threads";
            EXPECT_EQ(Bands.Counts->SequentialRows, 0) << Threads << " threads";
        }
    }
}

// The layouts more than two bands tall.
class JpegPartDecodeTest : public testing::TestWithParam<TCase> {};

TEST_P(JpegPartDecodeTest, StartsAtALaterBandAsAPartDoes) {
    const TLayout& Layout = GetParam().Layout;
    test::TTempDir Folder;
    const std::string Bytes = Encode(Layout);
    const std::string Path = Write(Folder, "image.jpg", Bytes);
    const TBands Bands = DecodeBands(Path, 4, 2 * Band);
    ASSERT_FALSE(Bands.Failure) << *Bands.Failure;
    EXPECT_EQ(FirstDifferentRow(Bands, Bytes, 2 * Band), -1);
    if (GetParam().Expected != TJpegDecoding::Sequential) {
        ASSERT_TRUE(Bands.Counts);
        EXPECT_EQ(Bands.Counts->SequentialRows, 0);
    }
}

std::vector<TCase> TallCases() {
    std::vector<TCase> Tall;
    for (const TCase& Case : Cases)
        if (Case.Layout.Height > 2 * Band)
            Tall.push_back(Case);
    return Tall;
}

std::string CaseName(const testing::TestParamInfo<TCase>& Info) {
    std::string Name = Info.param.Layout.Name;
    for (char& C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C)))
            C = '_';
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegParallelDecodeTest, testing::ValuesIn(Cases), CaseName);
INSTANTIATE_TEST_SUITE_P(Layouts, JpegPartDecodeTest, testing::ValuesIn(TallCases()), CaseName);

TEST(JpegParallelDecode, KeepsToTheSequentialDecoderOnTwoCores) {
    test::TTempDir Folder;
    const std::string Path = Write(Folder, "image.jpg", Encode({"4:2:0", 300, 600, 3, 2, 2}));
    EXPECT_NE(dynamic_cast<TJpegDecoder*>(Open(Path, 2).Decoder.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TJpegDecoder*>(Open(Path, 3).Decoder.get()), nullptr);
}

// The position of the first entropy-coded byte: after the first SOS segment.
std::size_t DataStart(const std::string& Bytes) {
    const std::size_t Sos = Bytes.find("\xFF\xDA");
    return Sos + 2 +
           (std::size_t(std::uint8_t(Bytes[Sos + 2])) << 8 | std::uint8_t(Bytes[Sos + 3]));
}

struct TDamage {
    const char* Name;
    std::string (*Apply)(std::string Bytes);
};

const TDamage Damages[] = {
    {"cut at a third", [](std::string B) { return B.substr(0, B.size() / 3); }},
    {"cut before its end of image", [](std::string B) { return B.substr(0, B.size() - 2); }},
    {"cut in the first row", [](std::string B) { return B.substr(0, DataStart(B) + 40); }},
    {"garbage in the middle",
     [](std::string B) {
         std::uint32_t Noise = 99;
         for (std::size_t At = B.size() / 2; At < B.size() / 2 + 64; ++At) {
             Noise = Noise * 1103515245 + 12345;
             B[At] = char(Noise >> 24 == 0xFF ? 0x12 : Noise >> 24);
         }
         return B;
     }},
    {"a marker amid the data",
     [](std::string B) {
         B[B.size() * 2 / 3] = char(0xFF);
         B[B.size() * 2 / 3 + 1] = char(0xD9);
         return B;
     }},
    {"a restart marker out of turn",
     [](std::string B) {
         for (std::size_t At = B.size() / 2; At + 1 < B.size(); ++At)
             if (std::uint8_t(B[At]) == 0xFF && (std::uint8_t(B[At + 1]) & 0xF8) == 0xD0) {
                 B[At + 1] = char(0xD0 | ((B[At + 1] + 3) & 7));
                 break;
             }
         return B;
     }},
    {"zeros for the second half",
     [](std::string B) {
         std::fill(B.begin() + std::ptrdiff_t(B.size() / 2), B.end() - 2, 0);
         return B;
     }},
};

TEST(JpegParallelDecode, ADamagedFileGivesWhatTheSequentialDecoderGives) {
    test::TTempDir Folder;
    for (const TLayout& Layout : {TLayout{"4:2:0", 700, 1100, 3, 2, 2},
                                  TLayout{"4:2:0 restart every row", 700, 1100, 3, 2, 2, 0, 1},
                                  TLayout{"grey restart every MCU", 700, 1100, 1, 1, 1, 1}}) {
        const std::string Bytes = Encode(Layout);
        for (const TDamage& Damage : Damages) {
            const std::string Path = Write(Folder, "damaged.jpg", Damage.Apply(Bytes));
            const TBands Sequential = DecodeBands(Path, 1);
            const TBands Parallel = DecodeBands(Path, 5);
            SCOPED_TRACE(std::string(Layout.Name) + ", " + Damage.Name);
            EXPECT_EQ(Parallel.Failure, Sequential.Failure);
            ASSERT_EQ(Parallel.Rows.size(), Sequential.Rows.size());
            for (std::size_t B = 0; B < Parallel.Rows.size(); ++B)
                EXPECT_TRUE(Parallel.Rows[B] == Sequential.Rows[B]) << "band " << B;
        }
    }
}

} // namespace
} // namespace zentrova
