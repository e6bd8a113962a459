#include "tiff_source.h"

#include "bmp_source.h"
#include "errors.h"
#include "pixel_conversion.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zentrova {

namespace {

// The file, read through its descriptor at an offset of libtiff's own.
struct TTiffInput {
    int Descriptor;
    std::int64_t Size;
    std::int64_t Offset = 0;
    std::string LastError;
};

extern "C" tmsize_t ReadTiffBytes(thandle_t Handle, void* Buffer, tmsize_t Count) {
    auto* Input = static_cast<TTiffInput*>(Handle);
    const std::size_t Got = ReadAt(Input->Descriptor, Buffer, std::size_t(Count), Input->Offset);
    Input->Offset += std::int64_t(Got);
    return tmsize_t(Got);
}

extern "C" tmsize_t WriteTiffBytes(thandle_t, void*, tmsize_t) {
    return 0;
}

extern "C" toff_t SeekTiff(thandle_t Handle, toff_t Offset, int Whence) {
    auto* Input = static_cast<TTiffInput*>(Handle);
    const std::int64_t Base = Whence == SEEK_CUR   ? Input->Offset
                              : Whence == SEEK_END ? Input->Size
                                                   : 0;
    Input->Offset = Base + std::int64_t(Offset);
    return toff_t(Input->Offset);
}

extern "C" int CloseTiff(thandle_t) {
    return 0;
}

extern "C" toff_t TiffSize(thandle_t Handle) {
    return toff_t(static_cast<TTiffInput*>(Handle)->Size);
}

extern "C" int MapTiff(thandle_t, void**, toff_t*) {
    return 0;
}

extern "C" void UnmapTiff(thandle_t, void*, toff_t) {}

// The last error is kept for the failure it causes; warnings go nowhere.
extern "C" int OnTiffError(TIFF*, void* User, const char* Module, const char* Format,
                           va_list Arguments) {
    char Text[512];
    std::vsnprintf(Text, sizeof Text, Format, Arguments);
    static_cast<TTiffInput*>(User)->LastError =
        Module && *Module ? std::string(Module) + ": " + Text : std::string(Text);
    return 1;
}

extern "C" int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TTiffCloser {
    void operator()(TIFF* Tiff) const { TIFFClose(Tiff); }
};

struct TOpenOptions {
    TIFFOpenOptions* Options = TIFFOpenOptionsAlloc();
    ~TOpenOptions() { TIFFOpenOptionsFree(Options); }
};

template <class TValue> TValue Field(TIFF* Tiff, ttag_t Tag, TValue Default) {
    TValue Value = Default;
    TIFFGetFieldDefaulted(Tiff, Tag, &Value);
    return Value;
}

[[noreturn]] void Refuse(const std::string& Kind) {
    throw EBitmapFormatError("TIFF of " + Kind + " is not supported");
}

std::string PhotometricName(int Photometric) {
    switch (Photometric) {
    case PHOTOMETRIC_SEPARATED:
        return "CMYK (separated) pixels";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
        return "Lab pixels";
    case PHOTOMETRIC_YCBCR:
        return "YCbCr pixels without JPEG compression";
    case PHOTOMETRIC_MASK:
        return "transparency-mask pixels";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        return "LogLuv pixels";
    default:
        return "photometric interpretation " + std::to_string(Photometric);
    }
}

// One libtiff handle on the file, with its own offset and its own last error, so that several
// can decode tiles at once.
struct TTiffHandle {
    TTiffInput Input;
    std::unique_ptr<TIFF, TTiffCloser> Tiff;

    TTiffHandle(const TSourceFile& File) : Input{File.Handle.Get(), File.Size, 0, {}} {
        TOpenOptions Options;
        TIFFOpenOptionsSetMaxSingleMemAlloc(Options.Options, tmsize_t(WholeImageMemoryLimit()));
        TIFFOpenOptionsSetErrorHandlerExtR(Options.Options, OnTiffError, &Input);
        TIFFOpenOptionsSetWarningHandlerExtR(Options.Options, OnTiffWarning, &Input);
        // "m": no memory mapping, which a file cut short while open would turn into SIGBUS.
        Tiff.reset(TIFFClientOpenExt(File.Name.c_str(), "rm", &Input, ReadTiffBytes, WriteTiffBytes,
                                     SeekTiff, CloseTiff, TiffSize, MapTiff, UnmapTiff,
                                     Options.Options));
    }
    TTiffHandle(const TTiffHandle&) = delete;
    TTiffHandle& operator=(const TTiffHandle&) = delete;
};

// Tiles are decoded on up to this many threads at once, each with its own handle: a row of
// Deflate tiles decoded on one thread held a 16384-pixel-wide pass to 2.2 times vips' speed.
constexpr unsigned MostTileThreads = 4;

class TTiffDecoder final : public IRowDecoder {
  public:
    TTiffDecoder(TSourceFile File, TColor Background)
        : FFile(std::move(File)), FBackground(Background),
          FHandle(std::make_unique<TTiffHandle>(FFile)) {
        if (!FHandle->Tiff)
            Fail();
        ReadLayout();
    }

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }

    // YCbCr JPEG is decoded to RGB by libtiff; true when Tiff holds such pixels.
    static bool PrepareHandle(TIFF* Tiff) {
        if (Field<std::uint16_t>(Tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) !=
                PHOTOMETRIC_YCBCR ||
            Field<std::uint16_t>(Tiff, TIFFTAG_COMPRESSION, 1) != COMPRESSION_JPEG)
            return false;
        TIFFSetField(Tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        return true;
    }

    // Where the pixels lie when they are plain 8-bit RGB, uncompressed, in strips end to end
    // and all in the file: then they are read as a bitmap's are, straight from the disk.
    std::optional<TRasterLayout> PlainRaster() const {
        TIFF* Tiff = FHandle->Tiff.get();
        if (FTiled || FSeparate || FLayout.Kind != TSampleKind::Rgb || FLayout.BitsPerSample != 8 ||
            FLayout.SamplesPerPixel != 3 || FWidth < 1 || FHeight < 1 ||
            Field<std::uint16_t>(Tiff, TIFFTAG_COMPRESSION, 0) != COMPRESSION_NONE)
            return std::nullopt;
        const std::int64_t RowSize = 3 * std::int64_t(FWidth);
        const std::int64_t StripRows = std::min<std::int64_t>(
            Field<std::uint32_t>(Tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(-1)), FHeight);
        const std::int64_t First = std::int64_t(TIFFGetStrileOffset(Tiff, 0));
        const std::uint32_t Strips = TIFFNumberOfStrips(Tiff);
        if (StripRows < 1 || std::int64_t(Strips) * StripRows < FHeight)
            return std::nullopt;
        for (std::uint32_t Strip = 0; Strip < Strips; ++Strip) {
            const std::int64_t Rows = std::min(StripRows, FHeight - Strip * StripRows);
            if (Rows > 0 && (std::int64_t(TIFFGetStrileOffset(Tiff, Strip)) !=
                                 First + Strip * StripRows * RowSize ||
                             std::int64_t(TIFFGetStrileByteCount(Tiff, Strip)) < Rows * RowSize))
                return std::nullopt;
        }
        if (First < 8 || FFile.Size < First + FHeight * RowSize)
            return std::nullopt;
        return TRasterLayout{"tiff", FWidth, FHeight, true, First, RowSize, true};
    }
    TSourceFile TakeFile() { return std::move(FFile); }

    // Nothing the header claims is allocated before the first read.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        FRow.resize(RowBytesOf(FLayout, FWidth));
        for (int Row = 0; Row < Count; ++Row)
            ConvertRow(FLayout, RowAt(First + Row), FWidth, FBackground, Bgr + Row * Stride);
    }

  private:
    [[noreturn]] void Fail() const {
        FailDecoding(FFile.Name, FHandle->Input.LastError.empty()
                                     ? "It is not a TIFF that can be read"
                                     : FHandle->Input.LastError);
    }

    void ReadLayout() {
        TIFF* Tiff = FHandle->Tiff.get();
        FWidth = int(std::min<std::uint32_t>(Field<std::uint32_t>(Tiff, TIFFTAG_IMAGEWIDTH, 0),
                                             MaxImageExtent + 1u));
        FHeight = int(std::min<std::uint32_t>(Field<std::uint32_t>(Tiff, TIFFTAG_IMAGELENGTH, 0),
                                              MaxImageExtent + 1u));
        if (FWidth > MaxImageExtent || FHeight > MaxImageExtent)
            throw EBitmapFormatError(
                "Bitmap is too large: width and height must not exceed 1073741824 pixels");
        const int Format = Field<std::uint16_t>(Tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        if (Format == SAMPLEFORMAT_IEEEFP || Format == SAMPLEFORMAT_COMPLEXIEEEFP)
            Refuse("floating-point samples");
        if (Format != SAMPLEFORMAT_UINT)
            Refuse("signed or complex samples");
        int Photometric = Field<std::uint16_t>(Tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        if (PrepareHandle(Tiff))
            Photometric = PHOTOMETRIC_RGB;
        FLayout.BitsPerSample = Field<std::uint16_t>(Tiff, TIFFTAG_BITSPERSAMPLE, 1);
        FLayout.SamplesPerPixel = Field<std::uint16_t>(Tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        const int Bits = FLayout.BitsPerSample;
        if (Bits != 1 && Bits != 2 && Bits != 4 && Bits != 8 && Bits != 16)
            Refuse(std::to_string(Bits) + "-bit samples");
        ReadKind(Photometric);
        ReadAlpha();
        FSeparate = Field<std::uint16_t>(Tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                        PLANARCONFIG_SEPARATE &&
                    FLayout.SamplesPerPixel > 1;
        FTiled = TIFFIsTiled(Tiff);
        CheckDecodedWholeFits(FFile.Name, RowBytesOf(FLayout, FWidth), "A row of this TIFF",
                              "narrower");
        FPlaneRows.resize(std::size_t(Planes()));
        PlanBuffers();
    }

    void ReadKind(int Photometric) {
        const int Colours = Photometric == PHOTOMETRIC_RGB ? 3 : 1;
        switch (Photometric) {
        case PHOTOMETRIC_MINISBLACK:
            FLayout.Kind = TSampleKind::Grey;
            break;
        case PHOTOMETRIC_MINISWHITE:
            FLayout.Kind = TSampleKind::GreyMinIsWhite;
            break;
        case PHOTOMETRIC_RGB:
            FLayout.Kind = TSampleKind::Rgb;
            break;
        case PHOTOMETRIC_PALETTE:
            FLayout.Kind = TSampleKind::Palette;
            ReadPalette();
            break;
        default:
            Refuse(PhotometricName(Photometric));
        }
        if (FLayout.SamplesPerPixel < Colours)
            Refuse(std::to_string(FLayout.SamplesPerPixel) + " samples per RGB pixel");
    }

    void ReadPalette() {
        std::uint16_t *Red = nullptr, *Green = nullptr, *Blue = nullptr;
        if (FLayout.BitsPerSample > 8 ||
            !TIFFGetField(FHandle->Tiff.get(), TIFFTAG_COLORMAP, &Red, &Green, &Blue))
            Refuse("palette pixels without a colour map of 8 bits or fewer");
        for (int Index = 0; Index < 1 << FLayout.BitsPerSample; ++Index)
            FLayout.Palette.push_back({std::uint8_t(Red[Index] >> 8),
                                       std::uint8_t(Green[Index] >> 8),
                                       std::uint8_t(Blue[Index] >> 8), 255});
    }

    // The first extra sample that is alpha; any others are ignored.
    void ReadAlpha() {
        std::uint16_t Count = 0;
        std::uint16_t* Kinds = nullptr;
        if (!TIFFGetField(FHandle->Tiff.get(), TIFFTAG_EXTRASAMPLES, &Count, &Kinds))
            return;
        const int FirstExtra = FLayout.SamplesPerPixel - Count;
        for (int Extra = 0; Extra < Count; ++Extra)
            if (Kinds[Extra] == EXTRASAMPLE_ASSOCALPHA || Kinds[Extra] == EXTRASAMPLE_UNASSALPHA) {
                FLayout.AlphaSample = FirstExtra + Extra;
                FLayout.AssociatedAlpha = Kinds[Extra] == EXTRASAMPLE_ASSOCALPHA;
                return;
            }
    }

    // What a separate plane's strip or a row of tiles holds decoded, refused past the limit.
    void PlanBuffers() {
        TIFF* Tiff = FHandle->Tiff.get();
        std::uint64_t Bytes = 0;
        if (FTiled) {
            FTileWidth = int(Field<std::uint32_t>(Tiff, TIFFTAG_TILEWIDTH, 0));
            FTileHeight = int(Field<std::uint32_t>(Tiff, TIFFTAG_TILELENGTH, 0));
            if (FTileWidth <= 0 || FTileHeight <= 0)
                Fail();
            FTilesAcross = (FWidth + FTileWidth - 1) / FTileWidth;
            Bytes = std::uint64_t(TIFFTileSize64(Tiff)) * FTilesAcross * Planes();
        } else if (FSeparate) {
            FStripRows = int(std::min<std::uint32_t>(
                Field<std::uint32_t>(Tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(-1)),
                std::uint32_t(FHeight)));
            Bytes = std::uint64_t(TIFFStripSize64(Tiff)) * Planes();
        }
        CheckDecodedWholeFits(FFile.Name, Bytes,
                              FTiled ? "A row of this TIFF's tiles" : "A strip of this TIFF",
                              "with smaller tiles or strips");
    }

    int Planes() const { return FSeparate ? FLayout.SamplesPerPixel : 1; }

    const std::uint8_t* RowAt(int Row) {
        if (FTiled)
            return TiledRow(Row);
        if (FSeparate)
            return SeparateStripRow(Row);
        if (TIFFReadScanline(FHandle->Tiff.get(), FRow.data(), std::uint32_t(Row), 0) < 0)
            Fail();
        return FRow.data();
    }

    // Row of the strip that holds it, each plane's decoded once, its samples interleaved.
    const std::uint8_t* SeparateStripRow(int Row) {
        const int Strip = Row / FStripRows;
        const std::size_t PlaneRowBytes = (std::size_t(FWidth) * FLayout.BitsPerSample + 7) / 8;
        if (Strip != FHeldBlock) {
            FHeldBlock = -1;
            const tmsize_t StripBytes = TIFFStripSize(FHandle->Tiff.get());
            FBlock.resize(std::size_t(StripBytes) * Planes());
            const std::uint32_t StripsPerPlane = TIFFNumberOfStrips(FHandle->Tiff.get()) / Planes();
            for (int Plane = 0; Plane < Planes(); ++Plane)
                if (TIFFReadEncodedStrip(FHandle->Tiff.get(),
                                         std::uint32_t(Plane) * StripsPerPlane + Strip,
                                         FBlock.data() + Plane * StripBytes, StripBytes) < 0)
                    Fail();
            FHeldBlock = Strip;
        }
        const std::size_t StripBytes = FBlock.size() / Planes();
        const std::size_t InStrip = std::size_t(Row - Strip * FStripRows) * PlaneRowBytes;
        for (int Plane = 0; Plane < Planes(); ++Plane)
            FPlaneRows[Plane] = FBlock.data() + Plane * StripBytes + InStrip;
        Interleave();
        return FRow.data();
    }

    // Row of the row of tiles that holds it, decoded once, its tiles' pieces side by side.
    const std::uint8_t* TiledRow(int Row) {
        const int TileRow = Row / FTileHeight;
        TIFF* Tiff = FHandle->Tiff.get();
        const std::size_t TileBytes = std::size_t(TIFFTileSize(Tiff));
        if (TileRow != FHeldBlock) {
            FHeldBlock = -1;
            FBlock.resize(TileBytes * FTilesAcross * Planes());
            DecodeTileRow(TileRow, TileBytes);
            FHeldBlock = TileRow;
        }
        const int SamplesPerPlanePixel = FSeparate ? 1 : FLayout.SamplesPerPixel;
        const std::size_t TileRowBytes =
            (std::size_t(FTileWidth) * SamplesPerPlanePixel * FLayout.BitsPerSample + 7) / 8;
        const std::size_t RowInTile = std::size_t(Row - TileRow * FTileHeight) * TileRowBytes;
        std::vector<std::uint8_t>& Target = FSeparate ? FPlaneRow : FRow;
        const std::size_t PlaneRowBytes =
            (std::size_t(FWidth) * SamplesPerPlanePixel * FLayout.BitsPerSample + 7) / 8;
        Target.resize(PlaneRowBytes * Planes());
        for (int Plane = 0; Plane < Planes(); ++Plane) {
            std::uint8_t* Out = Target.data() + Plane * PlaneRowBytes;
            for (int Across = 0; Across < FTilesAcross; ++Across) {
                const std::size_t At = Across * TileRowBytes;
                const std::size_t Bytes = std::min(TileRowBytes, PlaneRowBytes - At);
                std::memcpy(Out + At,
                            FBlock.data() + (Plane * FTilesAcross + Across) * TileBytes + RowInTile,
                            Bytes);
            }
            FPlaneRows[Plane] = Out;
        }
        if (FSeparate)
            Interleave();
        return FRow.data();
    }

    // Every tile of TileRow into FBlock, plane after plane, the tiles shared out among handles.
    void DecodeTileRow(int TileRow, std::size_t TileBytes) {
        const int Tiles = FTilesAcross * Planes();
        const unsigned Threads = std::min<unsigned>(
            {std::max(1u, std::thread::hardware_concurrency()), MostTileThreads, unsigned(Tiles)});
        while (FTileHandles.size() + 1 < Threads) {
            FTileHandles.push_back(std::make_unique<TTiffHandle>(FFile));
            if (!FTileHandles.back()->Tiff)
                Fail();
            PrepareHandle(FTileHandles.back()->Tiff.get());
        }
        std::vector<std::future<bool>> Helpers;
        for (unsigned Thread = 1; Thread < Threads; ++Thread)
            Helpers.push_back(std::async(std::launch::async, [=, this] {
                return DecodeTiles(FTileHandles[Thread - 1]->Tiff.get(), TileRow, TileBytes,
                                   int(Thread), int(Threads));
            }));
        bool Decoded = DecodeTiles(FHandle->Tiff.get(), TileRow, TileBytes, 0, int(Threads));
        for (unsigned Thread = 1; Thread < Threads; ++Thread)
            if (!Helpers[Thread - 1].get() && Decoded) {
                Decoded = false;
                FHandle->Input.LastError = FTileHandles[Thread - 1]->Input.LastError;
            }
        if (!Decoded)
            Fail();
    }

    // Tiles First, First + Step, ... of TileRow through Tiff; false when one does not decode.
    bool DecodeTiles(TIFF* Tiff, int TileRow, std::size_t TileBytes, int First, int Step) {
        for (int Index = First; Index < FTilesAcross * Planes(); Index += Step) {
            const int Plane = Index / FTilesAcross, Across = Index % FTilesAcross;
            const std::uint32_t Tile =
                TIFFComputeTile(Tiff, std::uint32_t(Across * FTileWidth),
                                std::uint32_t(TileRow * FTileHeight), 0, std::uint16_t(Plane));
            if (TIFFReadEncodedTile(Tiff, Tile, FBlock.data() + std::size_t(Index) * TileBytes,
                                    tmsize_t(TileBytes)) < 0)
                return false;
        }
        return true;
    }

    // The planes' rows in FPlaneRows into FRow, pixel by pixel.
    void Interleave() {
        const int Bits = FLayout.BitsPerSample;
        const int Samples = FLayout.SamplesPerPixel;
        std::fill(FRow.begin(), FRow.end(), 0);
        for (int X = 0; X < FWidth; ++X)
            for (int Plane = 0; Plane < Samples; ++Plane) {
                const std::size_t In = std::size_t(X) * Bits,
                                  Out = (std::size_t(X) * Samples + Plane) * Bits;
                if (Bits >= 8) {
                    std::memcpy(&FRow[Out / 8], FPlaneRows[Plane] + In / 8, std::size_t(Bits / 8));
                    continue;
                }
                const int Value =
                    (FPlaneRows[Plane][In / 8] >> (8 - Bits - int(In % 8))) & ((1 << Bits) - 1);
                FRow[Out / 8] |= std::uint8_t(Value << (8 - Bits - int(Out % 8)));
            }
    }

    TSourceFile FFile;
    TColor FBackground;
    std::unique_ptr<TTiffHandle> FHandle;
    std::vector<std::unique_ptr<TTiffHandle>> FTileHandles; // beside FHandle, opened as needed
    int FWidth = 0;
    int FHeight = 0;
    TPixelLayout FLayout;
    bool FSeparate = false;
    bool FTiled = false;
    int FStripRows = 0;
    int FTileWidth = 0;
    int FTileHeight = 0;
    int FTilesAcross = 0;
    std::vector<std::uint8_t> FRow;      // one row, samples interleaved
    std::vector<std::uint8_t> FBlock;    // a separate strip of every plane, or a row of tiles
    std::vector<std::uint8_t> FPlaneRow; // one row of every plane, from tiles
    std::vector<const std::uint8_t*> FPlaneRows; // per plane
    int FHeldBlock = -1;
};

} // namespace

std::unique_ptr<IImageSource> OpenTiffSource(TSourceFile File, TColor Background) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TTiffDecoder>(std::move(File), Background);
    if (const auto Raster = Decoder->PlainRaster()) {
        TSourceFile Plain = Decoder->TakeFile();
        Decoder.reset(); // libtiff lets go of the descriptor first
        return std::make_unique<TSourceBitmap>(std::move(Plain), *Raster);
    }
    const int Width = Decoder->Width(), Height = Decoder->Height();
    return std::make_unique<TDecodedSource>(
        TDecodedImage{"tiff", Width, Height, Size, Modified, std::move(Decoder)});
}

} // namespace zentrova
