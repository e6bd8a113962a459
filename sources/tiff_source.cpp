#include "tiff_source.h"

#include "available_cores.h"
#include "bmp_source.h"
#include "color_profile.h"
#include "errors.h"
#include "pixel_conversion.h"
#include "run_on_threads.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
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

// Strips up to this many rows tall, or of separate planes, are blocks; taller strips of
// contiguous samples are read row by row, which libtiff does without holding a whole strip.
constexpr int MostBlockRows = 256;
// What the threads' own blocks may take together: strips of a wide image are large.
constexpr std::uint64_t ThreadBlockBytes = 16 << 20;

// Image rows First ... End - 1 being decoded into Bgr, image row First at Bgr, Stride apart.
struct TBand {
    int First;
    int End;
    std::uint8_t* Bgr;
    std::size_t Stride;
};

// What a thread decodes a block with.
struct TBlockScratch {
    std::vector<std::uint8_t> Block;        // every plane's block, plane after plane
    std::vector<std::uint8_t> Line;         // a line of the block, samples interleaved
    std::vector<const std::uint8_t*> Lines; // per plane, the line being interleaved
};

class TTiffDecoder final : public IRowDecoder {
  public:
    TTiffDecoder(TSourceFile File, TColor Background, TColorHandling Colors)
        : FFile(std::move(File)), FBackground(Background), FColors(Colors),
          FHandle(std::make_unique<TTiffHandle>(FFile)) {
        if (!FHandle->Tiff)
            Fail();
        ReadLayout();
    }

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    std::string ProfileChecksum() const {
        return FLayout.Profile ? FLayout.Profile->Checksum() : "";
    }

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
    // and all in the file, with no profile to convert them through: then they are read as a
    // bitmap's are, straight from the disk.
    std::optional<TRasterLayout> PlainRaster() const {
        TIFF* Tiff = FHandle->Tiff.get();
        if (FLayout.Profile || FTiled || FSeparate || FLayout.Kind != TSampleKind::Rgb ||
            FLayout.BitsPerSample != 8 || FLayout.SamplesPerPixel != 3 || FWidth < 1 ||
            FHeight < 1 || Field<std::uint16_t>(Tiff, TIFFTAG_COMPRESSION, 0) != COMPRESSION_NONE)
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

    // Whether bands are decoded block by block, on several threads.
    bool DecodesInBlocks() const { return FBlocks; }

    // Nothing the header claims is allocated before the first read.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        if (FBlocks)
            return DecodeBlocks(First, Count, Bgr, Stride);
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
        ReadProfile();
        FSeparate = Field<std::uint16_t>(Tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                        PLANARCONFIG_SEPARATE &&
                    FLayout.SamplesPerPixel > 1;
        FTiled = TIFFIsTiled(Tiff);
        CheckDecodedWholeFits(FFile.Name, RowBytesOf(FLayout, FWidth), "A row of this TIFF",
                              "narrower");
        PlanBuffers();
    }

    void ReadKind(int Photometric) {
        const int Colours = Photometric == PHOTOMETRIC_RGB         ? 3
                            : Photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                   : 1;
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
        case PHOTOMETRIC_SEPARATED:
            // Inks other than cyan, magenta, yellow and black have no colours of their own here.
            if (Field<std::uint16_t>(FHandle->Tiff.get(), TIFFTAG_INKSET, INKSET_CMYK) !=
                INKSET_CMYK)
                Refuse("separated pixels of inks other than CMYK");
            FLayout.Kind = TSampleKind::Cmyk;
            break;
        default:
            Refuse(PhotometricName(Photometric));
        }
        if (FLayout.SamplesPerPixel < Colours)
            Refuse(std::to_string(FLayout.SamplesPerPixel) + " samples per " +
                   (Colours == 4 ? "CMYK" : "RGB") + " pixel");
    }

    // InterColorProfile, for the colours of the first image: palette entries are RGB.
    void ReadProfile() {
        std::uint32_t Size = 0;
        const std::uint8_t* Icc = nullptr;
        if (!TIFFGetField(FHandle->Tiff.get(), TIFFTAG_ICCPROFILE, &Size, &Icc) || !Icc)
            Size = 0;
        const TProfiledSamples Samples =
            FLayout.Kind == TSampleKind::Cmyk ? TProfiledSamples::Cmyk
            : FLayout.Kind == TSampleKind::Grey || FLayout.Kind == TSampleKind::GreyMinIsWhite
                ? TProfiledSamples::Grey
                : TProfiledSamples::Rgb;
        FLayout.Profile =
            ProfileFor({Icc, Size}, Samples, std::uint64_t(FWidth) * FHeight, FFile.Name, FColors);
        if (FLayout.Kind == TSampleKind::Cmyk && !FLayout.Profile)
            RefuseCmykAsStored("TIFF of CMYK (separated) pixels", Size > 0);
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

    // Tiles, strips no taller than a grid band and strips of separate planes are decoded block
    // by block; taller strips of contiguous samples row by row. What is held at once is refused
    // past the limit.
    void PlanBuffers() {
        TIFF* Tiff = FHandle->Tiff.get();
        const int StripRows = int(std::min<std::uint32_t>(
            Field<std::uint32_t>(Tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(-1)),
            std::uint32_t(FHeight)));
        FBlocks = FTiled || FSeparate || StripRows <= MostBlockRows;
        if (FTiled) {
            FBlockWidth = int(Field<std::uint32_t>(Tiff, TIFFTAG_TILEWIDTH, 0));
            FBlockHeight = int(Field<std::uint32_t>(Tiff, TIFFTAG_TILELENGTH, 0));
            if (FBlockWidth <= 0 || FBlockHeight <= 0)
                Fail();
            FBlockBytes = std::uint64_t(TIFFTileSize64(Tiff));
        } else {
            FBlockWidth = std::max(FWidth, 1);
            FBlockHeight = std::max(StripRows, 1);
            FBlockBytes = std::uint64_t(TIFFStripSize64(Tiff));
        }
        FBlocksAcross = (FWidth + FBlockWidth - 1) / FBlockWidth;
        FBlockLineBytes = (std::size_t(FBlockWidth) * (FSeparate ? 1 : FLayout.SamplesPerPixel) *
                               FLayout.BitsPerSample +
                           7) /
                          8;
        const std::uint64_t Held = FBlocks ? FBlockBytes * Planes() * FBlocksAcross : 0;
        CheckDecodedWholeFits(FFile.Name, Held,
                              FTiled ? "A row of this TIFF's tiles" : "A strip of this TIFF",
                              "with smaller tiles or strips");
    }

    int Planes() const { return FSeparate ? FLayout.SamplesPerPixel : 1; }

    const std::uint8_t* RowAt(int Row) {
        // Most codecs cannot seek within a strip: a row further down the strip is reached by
        // decoding the rows above it, from the strip's top when the last row read is elsewhere.
        const int StripTop = Row / FBlockHeight * FBlockHeight;
        int Next = FNextScanline >= StripTop && FNextScanline <= Row ? FNextScanline : StripTop;
        for (; Next <= Row; ++Next)
            if (TIFFReadScanline(FHandle->Tiff.get(), FRow.data(), std::uint32_t(Next), 0) < 0) {
                FNextScanline = -1;
                Fail();
            }
        FNextScanline = Next;
        return FRow.data();
    }

    // Image rows First ... First + Count - 1 into Bgr, the blocks that hold them shared out among
    // threads, each converted straight into place. The row of blocks that reaches below the band
    // is kept, so that the band below does not decode it again.
    void DecodeBlocks(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) {
        if (Count <= 0 || FBlocksAcross == 0)
            return;
        const TBand Band{First, First + Count, Bgr, Stride};
        int FromRow = First / FBlockHeight;
        const int LastRow = (Band.End - 1) / FBlockHeight;
        const bool KeepLast =
            std::int64_t(LastRow + 1) * FBlockHeight > Band.End && Band.End < FHeight;
        if (std::exchange(FKeptRow, -1) == FromRow) {
            TBlockScratch Scratch = ScratchFor();
            for (int Across = 0; Across < FBlocksAcross; ++Across)
                ConvertBlock(KeptBlock(Across), FromRow, Across, Band, Scratch);
            if (FromRow == LastRow) {
                FKeptRow = KeepLast ? LastRow : -1;
                return;
            }
            ++FromRow;
        }
        if (KeepLast)
            FKept.resize(FBlockBytes * Planes() * FBlocksAcross);
        DecodeBlockRows(FromRow, LastRow, KeepLast, Band);
        if (KeepLast)
            FKeptRow = LastRow;
    }

    // Rows FromRow ... LastRow of blocks into the band, the last into FKept when KeepLast.
    void DecodeBlockRows(int FromRow, int LastRow, bool KeepLast, const TBand& Band) {
        const int Items = (LastRow - FromRow + 1) * FBlocksAcross;
        std::atomic<int> Next = 0;
        RunOnHandles(Items, [&](TTiffHandle& Handle) {
            TBlockScratch Scratch = ScratchFor();
            for (int Item = Next++; Item < Items; Item = Next++) {
                const int BlockRow = FromRow + Item / FBlocksAcross, Across = Item % FBlocksAcross;
                const bool Kept = KeepLast && BlockRow == LastRow;
                if (!Kept)
                    Scratch.Block.resize(FBlockBytes * Planes());
                std::uint8_t* Block = Kept ? KeptBlock(Across) : Scratch.Block.data();
                if (!ReadBlock(Handle, BlockRow, Across, Block)) {
                    Next = Items; // the others stop too
                    return false;
                }
                ConvertBlock(Block, BlockRow, Across, Band, Scratch);
            }
            return true;
        });
    }

    std::uint8_t* KeptBlock(int Across) {
        return FKept.data() + std::size_t(Across) * FBlockBytes * Planes();
    }

    // A thread's block is sized when it decodes one that is not kept.
    TBlockScratch ScratchFor() const {
        TBlockScratch Scratch;
        if (FSeparate) {
            Scratch.Line.resize(RowBytesOf(FLayout, FBlockWidth));
            Scratch.Lines.resize(std::size_t(Planes()));
        }
        return Scratch;
    }

    // Work(handle) on as many threads as Items, the cores and the blocks' memory allow, each with
    // its own handle, this thread with the main one. Work returns false when a block does not
    // decode; the first such handle's error is the failure. Blocks (tiles, or strips no taller
    // than a grid band) are decoded on every core: four at most held a 16384 x 16384 pyramid
    // from Deflate tiles of 256 to 0.90 s on 15 cores, every core to 0.59 s (bench/RESULTS.md).
    // (On one thread, a row of Deflate tiles held a 16384-pixel-wide pass to 2.2 times vips'
    // speed.)
    template <class TWork> void RunOnHandles(int Items, const TWork& Work) {
        const std::uint64_t ByMemory = std::max<std::uint64_t>(
            1, ThreadBlockBytes / std::max<std::uint64_t>(1, FBlockBytes * Planes()));
        const unsigned Threads = unsigned(std::min<std::uint64_t>(
            {std::max(1u, AvailableCores()), std::uint64_t(Items), ByMemory}));
        while (FHelpers.size() + 1 < Threads) {
            FHelpers.push_back(std::make_unique<TTiffHandle>(FFile));
            if (!FHelpers.back()->Tiff)
                Fail();
            PrepareHandle(FHelpers.back()->Tiff.get());
        }
        std::vector<char> Decoded(Threads);
        RunOnThreads(Threads, [&](unsigned Thread) {
            Decoded[Thread] = Work(Thread == 0 ? *FHandle : *FHelpers[Thread - 1]);
        });
        for (unsigned Thread = 1; Thread < Threads && Decoded[0]; ++Thread)
            if (!Decoded[Thread]) {
                Decoded[0] = false;
                FHandle->Input.LastError = FHelpers[Thread - 1]->Input.LastError;
            }
        if (!Decoded[0])
            Fail();
    }

    // Block Across of BlockRow, plane after plane, into Block through Handle; false when it
    // does not decode in full.
    bool ReadBlock(TTiffHandle& Handle, int BlockRow, int Across, std::uint8_t* Block) const {
        TIFF* Tiff = Handle.Tiff.get();
        const auto X = std::uint32_t(Across * FBlockWidth);
        const auto Y = std::uint32_t(BlockRow * FBlockHeight);
        const int Lines = FTiled ? FBlockHeight : std::min(FBlockHeight, FHeight - int(Y));
        for (int Plane = 0; Plane < Planes(); ++Plane) {
            std::uint8_t* Out = Block + Plane * FBlockBytes;
            const auto Sample = std::uint16_t(Plane);
            const tmsize_t Got =
                FTiled ? TIFFReadEncodedTile(Tiff, TIFFComputeTile(Tiff, X, Y, 0, Sample), Out,
                                             tmsize_t(FBlockBytes))
                       : TIFFReadEncodedStrip(Tiff, TIFFComputeStrip(Tiff, Y, Sample), Out,
                                              tmsize_t(FBlockBytes));
            if (Got < 0)
                return false;
            if (std::size_t(Got) < std::size_t(Lines) * FBlockLineBytes) {
                Handle.Input.LastError = std::string(FTiled ? "A tile" : "A strip") +
                                         " decodes to fewer bytes than its rows take";
                return false;
            }
        }
        return true;
    }

    // The rows of the block that lie in the band into it; separate planes are interleaved first.
    void ConvertBlock(const std::uint8_t* Block, int BlockRow, int Across, const TBand& Band,
                      TBlockScratch& Scratch) const {
        const int X = Across * FBlockWidth;
        const int Pixels = std::min(FBlockWidth, FWidth - X);
        const int Top = BlockRow * FBlockHeight;
        const int Last = std::min({Band.End, Top + FBlockHeight, FHeight});
        for (int Row = std::max(Band.First, Top); Row < Last; ++Row) {
            const std::size_t InBlock = std::size_t(Row - Top) * FBlockLineBytes;
            const std::uint8_t* Samples = Block + InBlock;
            if (FSeparate) {
                for (int Plane = 0; Plane < Planes(); ++Plane)
                    Scratch.Lines[Plane] = Block + Plane * FBlockBytes + InBlock;
                Interleave(Scratch.Lines, Pixels, Scratch.Line.data());
                Samples = Scratch.Line.data();
            }
            ConvertRow(FLayout, Samples, Pixels, FBackground,
                       Band.Bgr + std::size_t(Row - Band.First) * Band.Stride + 3 * std::size_t(X));
        }
    }

    // Pixels of one line of every plane (PlaneLines) into Out, samples interleaved.
    void Interleave(const std::vector<const std::uint8_t*>& PlaneLines, int Pixels,
                    std::uint8_t* Out) const {
        const int Bits = FLayout.BitsPerSample;
        const int Samples = FLayout.SamplesPerPixel;
        std::fill(Out, Out + RowBytesOf(FLayout, Pixels), 0);
        for (int X = 0; X < Pixels; ++X)
            for (int Plane = 0; Plane < Samples; ++Plane) {
                const std::size_t In = std::size_t(X) * Bits,
                                  At = (std::size_t(X) * Samples + Plane) * Bits;
                if (Bits >= 8) {
                    std::memcpy(Out + At / 8, PlaneLines[Plane] + In / 8, std::size_t(Bits / 8));
                    continue;
                }
                const int Value =
                    (PlaneLines[Plane][In / 8] >> (8 - Bits - int(In % 8))) & ((1 << Bits) - 1);
                Out[At / 8] |= std::uint8_t(Value << (8 - Bits - int(At % 8)));
            }
    }

    TSourceFile FFile;
    TColor FBackground;
    TColorHandling FColors;
    std::unique_ptr<TTiffHandle> FHandle;
    std::vector<std::unique_ptr<TTiffHandle>> FHelpers; // beside FHandle, opened as needed
    int FWidth = 0;
    int FHeight = 0;
    TPixelLayout FLayout;
    bool FSeparate = false;
    bool FTiled = false;
    bool FBlocks = false;
    int FBlockWidth = 0;  // a tile's, or the image's for strips
    int FBlockHeight = 0; // a tile's, or a strip's rows
    int FBlocksAcross = 0;
    std::uint64_t FBlockBytes = 0;   // one plane's block, decoded
    std::size_t FBlockLineBytes = 0; // one line of one plane's block
    std::vector<std::uint8_t> FRow;  // one row, samples interleaved
    int FNextScanline = 0;           // the row libtiff reads next without seeking
    std::vector<std::uint8_t> FKept; // the row of blocks below the last band
    int FKeptRow = -1;
};

} // namespace

std::unique_ptr<IImageSource> OpenTiffSource(TSourceFile File, TColor Background,
                                             TColorHandling Colors) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TTiffDecoder>(std::move(File), Background, Colors);
    if (const auto Raster = Decoder->PlainRaster()) {
        TSourceFile Plain = Decoder->TakeFile();
        Decoder.reset(); // libtiff lets go of the descriptor first
        return std::make_unique<TSourceBitmap>(std::move(Plain), *Raster);
    }
    const int Width = Decoder->Width(), Height = Decoder->Height();
    const bool DecodeAhead = !Decoder->DecodesInBlocks();
    std::string Checksum = Decoder->ProfileChecksum();
    return std::make_unique<TDecodedSource>(TDecodedImage{"tiff", Width, Height, Size, Modified,
                                                          std::move(Decoder), DecodeAhead,
                                                          std::move(Checksum)});
}

} // namespace zentrova
