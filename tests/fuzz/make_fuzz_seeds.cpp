// Writes small source files that reach the readers' and the pass's distinct paths, as a
// starting corpus for the fuzz targets. Bitmaps for division_pass_fuzzer: odd widths (every row
// padding), both row orders, colour tables and long information headers, files cut short, and
// headers that are refused. TIFF, JPEG, PNG and JPEG 2000 files for image_source_fuzzer, written
// with the codecs' own encoders: strips and tiles, separate planes, every pixel kind, progressive
// JPEG, tiled and single-tile codestreams, raw and in JP2 boxes, and ICC profiles of every kind in
// every format (support/test_profiles.h), whole and damaged.
#include "support/bmp_fixture.h"
#include "support/test_profiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <openjpeg.h>
#include <spng.h>
#include <tiffio.h>

namespace {

// Neither side is a multiple of 8 or 16, so the last tiles, strips and MCUs are partly filled:
// 16x16 tiles cover the image in 3 columns and 2 rows, and a 1-bit row ends in 3 padding bits.
// Both sides must stay below 256, because WrapInJp2 writes just their low bytes into the ihdr box.
constexpr int SeedWidth = 37, SeedHeight = 29;

// The sum is cut to its low 8 bits, so SampleAt(10, 20, 1) is 70 + 260 + 101 = 431, stored as 175.
// The value depends on the arguments alone, which keeps the samples the same from run to run.
std::uint8_t SampleAt(int X, int Y, int Sample) {
    return std::uint8_t(X * 7 + Y * 13 + Sample * 101);
}

// The tables in WriteOtherFormats fill this by position, so a new field belongs at the end with a
// default. Put anywhere else, it would shift the values of the existing rows.
struct TTiffSeed {
    const char* Name;
    int Photometric;
    int Bits;
    int Samples;
    int Compression;
    bool Tiled = false;
    bool Separate = false;
    int ExtraAlpha = 0; // EXTRASAMPLE_* of the last sample, or 0
    std::vector<std::uint8_t> Profile = {};
};

// The tags that shape the data are set before the first tile or scanline, since libtiff fixes the
// layout and codec when writing starts. Tiled and stripped files then take separate branches.
void WriteTiff(const std::string& Folder, const TTiffSeed& Seed) {
    TIFF* Tiff = TIFFOpen((Folder + "/" + Seed.Name + ".tif").c_str(), "w");
    TIFFSetField(Tiff, TIFFTAG_IMAGEWIDTH, SeedWidth);
    TIFFSetField(Tiff, TIFFTAG_IMAGELENGTH, SeedHeight);
    TIFFSetField(Tiff, TIFFTAG_BITSPERSAMPLE, Seed.Bits);
    TIFFSetField(Tiff, TIFFTAG_SAMPLESPERPIXEL, Seed.Samples);
    TIFFSetField(Tiff, TIFFTAG_PHOTOMETRIC, Seed.Photometric);
    TIFFSetField(Tiff, TIFFTAG_COMPRESSION, Seed.Compression);
    TIFFSetField(Tiff, TIFFTAG_PLANARCONFIG,
                 Seed.Separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // The tag takes a count and a pointer to 16-bit values. A count of 1 describes the last sample
    // alone: with 4 RGB samples, the first three stay colour and the fourth becomes alpha.
    if (Seed.ExtraAlpha) {
        const std::uint16_t Extra = std::uint16_t(Seed.ExtraAlpha);
        TIFFSetField(Tiff, TIFFTAG_EXTRASAMPLES, 1, &Extra);
    }
    // TIFFSetField is variadic and converts nothing, so the size has to be cast to the 32-bit
    // count this tag expects.
    if (!Seed.Profile.empty())
        TIFFSetField(Tiff, TIFFTAG_ICCPROFILE, std::uint32_t(Seed.Profile.size()),
                     Seed.Profile.data());
    // libtiff takes the map length from the bits per sample, which must therefore be set already:
    // 16 entries at 4 bits, 256 at 8. One array serves red, green and blue, so the palette is
    // grey. Its values wrap at 16 bits: entry 15 is 61485, and entry 16 is 65584 - 65536 = 48.
    if (Seed.Photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> Map(std::size_t(1) << Seed.Bits);
        for (std::size_t Index = 0; Index < Map.size(); ++Index)
            Map[Index] = std::uint16_t(Index * 4099);
        TIFFSetField(Tiff, TIFFTAG_COLORMAP, Map.data(), Map.data(), Map.data());
    }
    // With separate planes a row carries one sample per pixel, otherwise all of them. Bits are
    // rounded up to whole bytes: 37 pixels take 5 bytes at 1 bit, 10 bytes at 2 bits, and 74 bytes
    // for one 16-bit plane.
    const int PlanesSamples = Seed.Separate ? 1 : Seed.Samples;
    const std::size_t RowBytes = (std::size_t(SeedWidth) * PlanesSamples * Seed.Bits + 7) / 8;
    if (Seed.Tiled) {
        // TIFF wants tile sides that are multiples of 16. They have to be set before TIFFTileSize
        // and TIFFNumberOfTiles are asked, as both compute from them.
        TIFFSetField(Tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(Tiff, TIFFTAG_TILELENGTH, 16);
        std::vector<std::uint8_t> Tile(std::size_t(TIFFTileSize(Tiff)));
        // The count includes planes: 6 tiles for contiguous samples, 18 for three separate planes.
        // The pattern follows the byte's place in the tile, not in the image, with the tile number
        // as Y: byte 100 of tile 2 is SampleAt(39, 2, 1), which is 400 cut to 144.
        for (std::uint32_t Index = 0; Index < TIFFNumberOfTiles(Tiff); ++Index) {
            for (std::size_t At = 0; At < Tile.size(); ++At)
                Tile[At] = SampleAt(int(At % 61), int(Index), int(At % 3));
            TIFFWriteEncodedTile(Tiff, Index, Tile.data(), tmsize_t(Tile.size()));
        }
    } else {
        // 29 rows in strips of 5 give six strips, the last holding 4 rows.
        TIFFSetField(Tiff, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<std::uint8_t> Row(RowBytes);
        // Planes are written one after another with their rows in order, because a compressed
        // strip can be extended only sequentially. Contiguous files make a single pass as plane 0.
        for (int Plane = 0; Plane < (Seed.Separate ? Seed.Samples : 1); ++Plane)
            for (int Y = 0; Y < SeedHeight; ++Y) {
                for (std::size_t At = 0; At < RowBytes; ++At)
                    Row[At] = SampleAt(int(At), Y, Plane);
                TIFFWriteScanline(Tiff, Row.data(), std::uint32_t(Y), std::uint16_t(Plane));
            }
    }
    // Closing writes out the pending data and the image directory, without which a reader would
    // find no image.
    TIFFClose(Tiff);
}

// Tall enough for several slices of MCU rows in jpeg_entropy_index_fuzzer's bands.
struct TSliceJpeg {
    // Sampling factors of the first component, while the other two keep 1x1. So 2x2 gives 4:2:0,
    // 2x1 gives 4:2:2 and 1x1 gives 4:4:4. Grey files ignore both.
    int LumaH = 2, LumaV = 2;
    // MCUs between restart markers, 0 for none. A positive RestartRows takes precedence, as
    // libjpeg then works out the interval from the MCUs in a row.
    unsigned RestartMcus = 0;
    int RestartRows = 0;
    // Builds Huffman tables from the image's own statistics in place of libjpeg's default ones.
    bool Optimize = false;
};
// At 4:2:0 an MCU is 16x16 pixels, so this is 3 MCUs across and 10 MCU rows down. Bands of 48 rows
// split it into three full ones and a last one of 6 rows.
constexpr int SliceSeedWidth = 45, SliceSeedHeight = 150;

// Slices selects the taller image as well as the sampling, restart and Huffman settings. Without
// it the file has the common seed size and libjpeg's defaults.
void WriteJpeg(const std::string& Folder, const char* Name, int Components, bool Progressive,
               const std::optional<TSliceJpeg>& Slices = std::nullopt,
               const std::vector<std::uint8_t>& Profile = {}) {
    std::FILE* File = std::fopen((Folder + "/" + Name + ".jpg").c_str(), "wb");
    jpeg_compress_struct Info{};
    jpeg_error_mgr Error{};
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error.
    Info.err = jpeg_std_error(&Error);
    jpeg_create_compress(&Info);
    jpeg_stdio_dest(&Info, File);
    Info.image_width = Slices ? SliceSeedWidth : SeedWidth;
    Info.image_height = Slices ? SliceSeedHeight : SeedHeight;
    Info.input_components = Components;
    // jpeg_set_defaults derives the file's colour space from this, so it comes first: RGB is
    // stored as YCbCr, while grey and CMYK stay as they are.
    Info.in_color_space = Components == 4 ? JCS_CMYK : Components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&Info);
    // These follow jpeg_set_defaults, which would otherwise overwrite them.
    if (Slices) {
        if (Components == 3) {
            Info.comp_info[0].h_samp_factor = Slices->LumaH;
            Info.comp_info[0].v_samp_factor = Slices->LumaV;
        }
        Info.restart_interval = Slices->RestartMcus;
        Info.restart_in_rows = Slices->RestartRows;
        Info.optimize_coding = Slices->Optimize;
    }
    // The scan script is built from the component count that jpeg_set_defaults has settled, so
    // this cannot move above it.
    if (Progressive)
        jpeg_simple_progression(&Info);
    jpeg_start_compress(&Info, TRUE);
    // libjpeg accepts a profile only between jpeg_start_compress and the first scanline. One
    // longer than 65519 bytes is split over several APP2 markers.
    if (!Profile.empty())
        jpeg_write_icc_profile(&Info, Profile.data(), unsigned(Profile.size()));
    std::vector<std::uint8_t> Row(std::size_t(Info.image_width) * Components);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and serves as Y.
    // Samples are numbered along the row by byte, so the first RGB pixel of row 0 is 0, 7, 14.
    while (Info.next_scanline < Info.image_height) {
        for (std::size_t At = 0; At < Row.size(); ++At)
            Row[At] = SampleAt(int(At), int(Info.next_scanline), 0);
        JSAMPROW Rows[] = {Row.data()};
        jpeg_write_scanlines(&Info, Rows, 1);
    }
    // Finishing writes the last MCU rows and the end marker, so it precedes the destroy call. The
    // stdio destination leaves File open, hence the separate fclose after both.
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    std::fclose(File);
}

// Profile is taken by value because spng_iccp holds a non-const char pointer. The copy lives until
// the function returns, past the encoding that reads it.
void WritePng(const std::string& Folder, const char* Name, std::uint8_t ColourType, int Bits,
              std::vector<std::uint8_t> Profile = {}) {
    std::FILE* File = std::fopen((Folder + "/" + Name + ".png").c_str(), "wb");
    spng_ctx* Context = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(Context, File);
    spng_ihdr Header{};
    Header.width = SeedWidth;
    Header.height = SeedHeight;
    Header.bit_depth = std::uint8_t(Bits);
    Header.color_type = ColourType;
    spng_set_ihdr(Context, &Header);
    if (!Profile.empty()) {
        spng_iccp Iccp{"seed", Profile.size(), reinterpret_cast<char*>(Profile.data())};
        spng_set_iccp(Context, &Iccp);
    }
    if (ColourType == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte Palette{};
        // There is an entry for each value a pixel can hold, 4 at 2 bits, so no index in the image
        // falls outside the palette. The entries array has room for 256, which limits Bits to 8.
        Palette.n_entries = 1u << Bits;
        for (std::uint32_t Index = 0; Index < Palette.n_entries; ++Index)
            Palette.entries[Index] = {std::uint8_t(Index * 9), std::uint8_t(Index * 5),
                                      std::uint8_t(255 - Index), 255};
        spng_set_plte(Context, &Palette);
    }
    const int Samples = ColourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                        : ColourType == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                        : ColourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                        : 1;
    // The division comes before the multiplication by height because PNG rows start on byte
    // boundaries: at 1 bit, 5 bytes times 29 rows is 145, whereas packing the rows together would
    // give 135.
    std::vector<std::uint8_t> Image((std::size_t(SeedWidth) * Samples * Bits + 7) / 8 * SeedHeight);
    for (std::size_t At = 0; At < Image.size(); ++At)
        Image[At] = SampleAt(int(At % 97), int(At / 97), 1);
    // SPNG_FMT_PNG says the buffer already has the layout of the header's colour type and depth,
    // so nothing is converted. The finalize flag adds the closing chunk.
    spng_encode_image(Context, Image.data(), Image.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(Context);
    std::fclose(File);
}

// Filled by position from the table in WriteJpeg2000s, so the order of the fields matters.
struct TJpeg2000Seed {
    const char* Name;
    bool Jp2;
    int Components;
    // At least 8, since Jpeg2000Image shifts its samples left by Bits - 8. Seeds with a profile
    // need exactly 8, the depth WrapInJp2 puts in its header.
    int Bits = 8;
    int TileSide = 0; // 0: a single tile
    // Chooses the lossy 9-7 wavelet at a compression ratio of 8 over the lossless 5-3 one.
    bool Irreversible = false;
    int ChromaDx = 1; // of the second and third components
    int ChromaDy = 1;
    OPJ_COLOR_SPACE Space = OPJ_CLRSPC_SRGB;
    // When not empty, the encoder writes a raw codestream and WrapInJp2 makes the .jp2 from it.
    // CutTo is then ignored.
    std::vector<std::uint8_t> Profile = {};
    // Must be below the encoded length, as resize_file would otherwise lengthen the file with
    // zeros.
    std::int64_t CutTo = 0; // bytes kept, 0: all
};

// The caller owns the returned image and releases it with opj_image_destroy.
opj_image_t* Jpeg2000Image(const TJpeg2000Seed& Seed) {
    std::vector<opj_image_cmptparm_t> Parameters(std::size_t(Seed.Components));
    for (int C = 0; C < Seed.Components; ++C) {
        opj_image_cmptparm_t& P = Parameters[std::size_t(C)];
        const bool Chroma = C == 1 || C == 2;
        P.dx = OPJ_UINT32(Chroma ? Seed.ChromaDx : 1);
        P.dy = OPJ_UINT32(Chroma ? Seed.ChromaDy : 1);
        // Rounded up, as the standard sizes a subsampled component: with steps of 2, 37x29 becomes
        // 19x15. Rounding down would disagree with the extent set below and lose the last column
        // and row.
        P.w = OPJ_UINT32((SeedWidth + int(P.dx) - 1) / int(P.dx));
        P.h = OPJ_UINT32((SeedHeight + int(P.dy) - 1) / int(P.dy));
        P.prec = OPJ_UINT32(Seed.Bits);
    }
    opj_image_t* Image =
        opj_image_create(OPJ_UINT32(Seed.Components), Parameters.data(), Seed.Space);
    // opj_image_create does not derive the extent from the components, so it is given here. The
    // origin stays at 0.
    Image->x1 = SeedWidth;
    Image->y1 = SeedHeight;
    for (int C = 0; C < Seed.Components; ++C) {
        opj_image_comp_t& Comp = Image->comps[C];
        // Samples are 8-bit values moved to the top of the precision: at 16 bits, 175 becomes
        // 44800. Coordinates count the component's own grid, so a subsampled one has its own
        // pattern.
        for (std::uint32_t At = 0; At < Comp.w * Comp.h; ++At)
            Comp.data[At] = SampleAt(int(At % Comp.w), int(At / Comp.w), C) << (Seed.Bits - 8);
    }
    // Two components are read as grey with alpha and four as RGB with alpha. A raw codestream has
    // no field for this mark, so it can matter only to JP2 output.
    if (Seed.Components == 2 || Seed.Components == 4)
        Image->comps[Seed.Components - 1].alpha = 1;
    return Image;
}

// The length is big-endian and counts its own 8 bytes of length and type: the 14-byte ihdr body
// gives 22. Type must have at least four characters, of which the first four are used.
void AppendBox(std::vector<std::uint8_t>& Out, const char* Type,
               const std::vector<std::uint8_t>& Body) {
    const std::uint32_t Length = std::uint32_t(8 + Body.size());
    for (int Shift = 24; Shift >= 0; Shift -= 8)
        Out.push_back(std::uint8_t(Length >> Shift));
    Out.insert(Out.end(), Type, Type + 4);
    Out.insert(Out.end(), Body.begin(), Body.end());
}

// OpenJPEG 2.5.0's JP2 writer asserts on an ICC profile, so a profiled seed is its codestream
// in JP2 boxes written here: the signature, the file type, ihdr and a colr box of the profile.
void WrapInJp2(const std::string& Codestream, const std::string& Path, int Components,
               const std::vector<std::uint8_t>& Profile) {
    std::ifstream In(Codestream, std::ios::binary);
    const std::vector<std::uint8_t> Data((std::istreambuf_iterator<char>(In)),
                                         std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> Header, File;
    // Height comes before width, both in 4 bytes, then the component count in 2. The first 7 is
    // the bit depth less one, so 8 bits, and the second is the code for JPEG 2000 compression. The
    // zeros declare the colour space known and no rights information.
    const std::vector<std::uint8_t> Size = {0, 0,
                                            0, std::uint8_t(SeedHeight),
                                            0, 0,
                                            0, std::uint8_t(SeedWidth),
                                            0, std::uint8_t(Components),
                                            7, 7,
                                            0, 0};
    AppendBox(Header, "ihdr", Size);
    // Method 2 announces an ICC profile, which follows the precedence and approximation bytes.
    std::vector<std::uint8_t> Colour = {2, 0, 0};
    Colour.insert(Colour.end(), Profile.begin(), Profile.end());
    AppendBox(Header, "colr", Colour);
    // The order is fixed by the format: signature first, file type next, and the header box ahead
    // of the codestream. Header is complete by now, so its outer length covers both inner boxes.
    AppendBox(File, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    AppendBox(File, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    AppendBox(File, "jp2h", Header);
    AppendBox(File, "jp2c", Data);
    // The temporary stream closes at the end of the statement. The intermediate .j2k is then
    // removed, leaving one file for the seed.
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(File.data()), std::streamsize(File.size()));
    std::filesystem::remove(Codestream);
}

void WriteJpeg2000(const std::string& Folder, const TJpeg2000Seed& Seed) {
    // A profiled seed is encoded as a bare codestream under .j2k, whatever Jp2 says, and gets its
    // .jp2 name from WrapInJp2. The codec chosen below must follow the same condition as the
    // extension.
    const bool Wrapped = !Seed.Profile.empty();
    const std::string Path = Folder + "/" + Seed.Name + (Seed.Jp2 && !Wrapped ? ".jp2" : ".j2k");
    opj_cparameters_t Parameters;
    opj_set_default_encoder_parameters(&Parameters);
    Parameters.tcp_numlayers = 1;
    // A rate of 0 means no limit, which keeps the reversible path lossless. The rates count only
    // because cp_disto_alloc is set.
    Parameters.tcp_rates[0] = Seed.Irreversible ? 8 : 0;
    Parameters.cp_disto_alloc = 1;
    Parameters.irreversible = Seed.Irreversible;
    // Three resolutions mean two halvings, which a 16x16 tile allows. Code blocks of 16 let even
    // this small image hold several.
    Parameters.numresolution = 3;
    Parameters.cblockw_init = Parameters.cblockh_init = 16;
    // The colour transform mixes the first three components sample by sample, so they must exist
    // and have equal size. Subsampled seeds go without it.
    Parameters.tcp_mct = Seed.Components >= 3 && Seed.ChromaDx == 1 && Seed.ChromaDy == 1;
    if (Seed.TileSide) {
        Parameters.tile_size_on = OPJ_TRUE;
        Parameters.cp_tdx = Parameters.cp_tdy = Seed.TileSide;
    }
    opj_image_t* Image = Jpeg2000Image(Seed);
    opj_codec_t* Codec = opj_create_compress(Seed.Jp2 && !Wrapped ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_stream_t* Stream = opj_stream_create_default_file_stream(Path.c_str(), OPJ_FALSE);
    // The chain stops at the first step that fails, so no later step runs on a codec in a bad
    // state.
    const bool Written = opj_setup_encoder(Codec, &Parameters, Image) &&
                         opj_start_compress(Codec, Image, Stream) && opj_encode(Codec, Stream) &&
                         opj_end_compress(Codec, Stream);
    // Destroying the stream closes the file, so this has to happen before WrapInJp2 reads it or
    // resize_file cuts it.
    opj_stream_destroy(Stream);
    opj_destroy_codec(Codec);
    opj_image_destroy(Image);
    if (!Written)
        std::fprintf(stderr, "make_fuzz_seeds: OpenJPEG did not write %s\n", Path.c_str());
    else if (Wrapped)
        WrapInJp2(Path, Folder + "/" + Seed.Name + ".jp2", Seed.Components, Seed.Profile);
    else if (Seed.CutTo)
        std::filesystem::resize_file(Path, std::uintmax_t(Seed.CutTo));
}

void WriteJpeg2000s(const std::string& Folder, const std::vector<std::uint8_t>& Wide,
                    const std::vector<std::uint8_t>& Grey) {
    // The subsampled seeds declare sYCC, with steps 2x2 and 2x1. The cut ones keep 900 bytes of a
    // tiled codestream and 300 of a single-tile JP2.
    const TJpeg2000Seed Seeds[] = {
        {"rgb-tiles16", false, 3, 8, 16},
        {"rgb-single-97", true, 3, 8, 0, true},
        {"rgba-tiles16-cdef", true, 4, 8, 16},
        {"grey-alpha-single", true, 2},
        {"grey16-tiles16-97", false, 1, 16, 16, true},
        {"rgb16-single", true, 3, 16},
        {"sycc420-tiles16", false, 3, 8, 16, false, 2, 2, OPJ_CLRSPC_SYCC},
        {"sycc422-single", true, 3, 8, 0, true, 2, 1, OPJ_CLRSPC_SYCC},
        {"rgb-profiled-tiles16", true, 3, 8, 16, false, 1, 1, OPJ_CLRSPC_SRGB, Wide},
        {"grey-profiled-single", true, 1, 8, 0, false, 1, 1, OPJ_CLRSPC_GRAY, Grey},
        {"rgb-tiles16-cut", false, 3, 8, 16, false, 1, 1, OPJ_CLRSPC_SRGB, {}, 900},
        {"rgb-single-cut", true, 3, 8, 0, true, 1, 1, OPJ_CLRSPC_SRGB, {}, 300},
    };
    for (const TJpeg2000Seed& Seed : Seeds)
        WriteJpeg2000(Folder, Seed);
}

void WriteOtherFormats(const std::string& Folder) {
    using namespace zentrova::test;
    const std::vector<std::uint8_t> Wide = WideRgbProfile(), Grey = GreyProfile(),
                                    Cmyk = CmykProfile();
    // Cut where its tags lie, so that the header reads and a tag does not.
    const std::vector<std::uint8_t> Cut(Wide.begin(),
                                        Wide.begin() + std::ptrdiff_t(Wide.size() / 2));
    // Some rows pair a profile with pixels of another colour model, such as the last one, grey
    // samples with an RGB profile. The separate CMYK tiles come to 24, six for each of four
    // planes.
    const TTiffSeed Tiffs[] = {
        {"rgb-lzw-strips", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_LZW},
        {"rgb-none-strips", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE},
        {"rgb-deflate-tiles", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_ADOBE_DEFLATE, true},
        {"rgb-separate-tiles", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_PACKBITS, true, true},
        {"rgba16-separate-strips", PHOTOMETRIC_RGB, 16, 4, COMPRESSION_LZW, false, true,
         EXTRASAMPLE_UNASSALPHA},
        {"rgba-associated", PHOTOMETRIC_RGB, 8, 4, COMPRESSION_NONE, false, false,
         EXTRASAMPLE_ASSOCALPHA},
        {"bilevel-g4", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_CCITTFAX4},
        {"grey2", PHOTOMETRIC_MINISBLACK, 2, 1, COMPRESSION_NONE},
        {"palette4-tiles", PHOTOMETRIC_PALETTE, 4, 1, COMPRESSION_LZW, true},
        {"grey16-zstd", PHOTOMETRIC_MINISBLACK, 16, 1, COMPRESSION_ZSTD},
        {"cmyk", PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_NONE},
        {"rgb-profiled-tiles", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_ADOBE_DEFLATE, true, false, 0,
         Wide},
        {"rgb16-profiled-strips", PHOTOMETRIC_RGB, 16, 3, COMPRESSION_LZW, false, false, 0, Wide},
        {"rgba-profiled", PHOTOMETRIC_RGB, 8, 4, COMPRESSION_NONE, false, false,
         EXTRASAMPLE_UNASSALPHA, Wide},
        {"palette-profiled", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_NONE, false, false, 0, Wide},
        {"grey-profiled", PHOTOMETRIC_MINISWHITE, 4, 1, COMPRESSION_NONE, false, false, 0, Grey},
        {"cmyk-profiled", PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_LZW, false, false, 0, Cmyk},
        {"cmyk16-profiled-tiles", PHOTOMETRIC_SEPARATED, 16, 4, COMPRESSION_NONE, true, true, 0,
         Cmyk},
        {"rgb-profile-cut", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE, false, false, 0, Cut},
        {"grey-rgb-profile", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE, false, false, 0, Wide},
    };
    for (const TTiffSeed& Seed : Tiffs)
        WriteTiff(Folder, Seed);
    WriteJpeg(Folder, "rgb-baseline", 3, false);
    WriteJpeg(Folder, "grey-baseline", 1, false);
    WriteJpeg(Folder, "rgb-progressive", 3, true);
    WriteJpeg(Folder, "rgb-420-tall", 3, false, TSliceJpeg{});
    // One restart marker between MCUs: 4:2:2 MCUs are 16x8, so 3 across and 19 down make 57 MCUs
    // and 56 markers.
    WriteJpeg(Folder, "rgb-422-restart-mcu", 3, false, TSliceJpeg{2, 1, 1});
    // One MCU row to an interval, here 3 MCUs, so the 10 rows are parted by 9 markers.
    WriteJpeg(Folder, "rgb-420-restart-row", 3, false, TSliceJpeg{2, 2, 0, 1});
    WriteJpeg(Folder, "rgb-444-optimised", 3, false, TSliceJpeg{1, 1, 0, 0, true});
    WriteJpeg(Folder, "grey-tall-optimised", 1, false, TSliceJpeg{1, 1, 0, 0, true});
    // 70000 is above the 65519 profile bytes that one APP2 marker can carry.
    WriteJpeg(Folder, "rgb-profiled-padded", 3, false, std::nullopt, WideRgbProfile(70000));
    WriteJpeg(Folder, "rgb-profiled-restart-row", 3, false, TSliceJpeg{2, 2, 0, 1}, Wide);
    WriteJpeg(Folder, "grey-profiled-progressive", 1, true, std::nullopt, Grey);
    WriteJpeg(Folder, "cmyk-adobe-profiled", 4, false, std::nullopt, Cmyk);
    WriteJpeg(Folder, "cmyk-bare", 4, false);
    WriteJpeg(Folder, "rgb-profile-cut", 3, false, std::nullopt, Cut);
    WritePng(Folder, "rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8);
    WritePng(Folder, "rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16);
    WritePng(Folder, "palette2", SPNG_COLOR_TYPE_INDEXED, 2);
    WritePng(Folder, "grey-alpha8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8);
    WritePng(Folder, "grey1", SPNG_COLOR_TYPE_GRAYSCALE, 1);
    WritePng(Folder, "rgb8-profiled", SPNG_COLOR_TYPE_TRUECOLOR, 8, Wide);
    WritePng(Folder, "rgba16-profiled", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, Wide);
    WritePng(Folder, "palette2-profiled", SPNG_COLOR_TYPE_INDEXED, 2, Wide);
    WritePng(Folder, "grey-alpha8-profiled", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, Grey);
    WritePng(Folder, "grey8-cmyk-profile", SPNG_COLOR_TYPE_GRAYSCALE, 8, Cmyk);
    WritePng(Folder, "rgb8-profile-cut", SPNG_COLOR_TYPE_TRUECOLOR, 8, Cut);
    WriteJpeg2000s(Folder, Wide, Grey);
}

} // namespace

int main(int Argc, char** Argv) {
    using zentrova::test::TBmpLayout;
    if (Argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", Argv[0]);
        return 2;
    }
    // Done before any writer runs, since opening a file does not create its folder. A folder that
    // already exists is accepted.
    std::filesystem::create_directories(Argv[1]);
    // The offsets and cuts follow from the format. 1078 is 54 header bytes plus 256 colours of 4
    // bytes, and 138 is 14 + 124. A 33-pixel row is 99 bytes padded to 100, so the cut keeps 12
    // rows and 7 bytes of the next. 54 + 15 stops just before the first row's single padding byte.
    const struct {
        const char* Name;
        TBmpLayout Layout;
    } Seeds[] = {
        {"1x1", {.Width = 1, .Height = 1}},
        {"2x3", {.Width = 2, .Height = 3}},
        {"3x2-top-down", {.Width = 3, .Height = 2, .TopDown = true}},
        {"5x4-colour-table", {.Width = 5, .Height = 4, .PixelOffset = 1078}},
        {"7x2-v5-header", {.Width = 7, .Height = 2, .PixelOffset = 138, .InfoHeaderSize = 124}},
        {"257x1", {.Width = 257, .Height = 1}},
        {"1x300", {.Width = 1, .Height = 300}},
        {"1x257-top-down", {.Width = 1, .Height = 257, .TopDown = true}},
        {"33x20-cut", {.Width = 33, .Height = 20, .TruncateTo = 54 + 100 * 12 + 7}},
        {"0x0", {.Width = 0, .Height = 0}},
        {"0x300", {.Width = 0, .Height = 300}},
        {"300x0", {.Width = 300, .Height = 0}},
        {"no-signature", {.Width = 3, .Height = 3, .Signature = false}},
        {"8-bit", {.Width = 4, .Height = 4, .BitCount = 8}},
        {"rle24", {.Width = 4, .Height = 4, .Compression = 4}},
        {"header-only", {.Width = 4, .Height = 4, .TruncateTo = 54}},
        {"first-row-only", {.Width = 5, .Height = 2, .TruncateTo = 54 + 15}},
        {"10-bytes", {.Width = 4, .Height = 4, .TruncateTo = 10}},
    };
    for (const auto& Seed : Seeds)
        zentrova::test::WriteBmp(std::string(Argv[1]) + "/" + Seed.Name + ".bmp", Seed.Layout);
    // Headers whose grid is too large to walk: only corner cells are read.
    const std::string Wide = std::string(Argv[1]) + "/wide-header.bmp";
    zentrova::test::WriteBmp(Wide, {.Width = 3, .Height = 2});
    // Offset 18 is the width field. Patching a finished 3x2 file leaves its few pixel bytes in
    // place under a header that claims rows of 9000000 bytes.
    zentrova::test::PatchHeader32(Wide, 18, 3000000);
    const std::string Tall = std::string(Argv[1]) + "/tall-top-down-header.bmp";
    zentrova::test::WriteBmp(Tall, {.Width = 3, .Height = 2});
    // Offset 22 is the height, where a negative value means rows from the top down. The cast keeps
    // the two's complement bits of -5000.
    zentrova::test::PatchHeader32(Tall, 22, std::uint32_t(-5000));
    WriteOtherFormats(Argv[1]);
    return 0;
}
