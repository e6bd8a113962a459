#include "jpeg2000_source.h"

#include "available_cores.h"
#include "decoded_source.h"
#include "errors.h"
#include "jpeg2000_codestream.h"
#include "jpeg2000_pixels.h"
#include "large_buffer.h"
#include "run_on_threads.h"

#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zentrova {

namespace {

// The file, read through its descriptor at an offset of OpenJPEG's own stream.
struct TOpjInput {
    int Descriptor;
    std::int64_t Size;
    std::int64_t Offset = 0;
    std::string LastError;
};

extern "C" OPJ_SIZE_T ReadOpjBytes(void* Buffer, OPJ_SIZE_T Count, void* User) {
    auto* Input = static_cast<TOpjInput*>(User);
    const std::size_t Got = ReadAt(Input->Descriptor, Buffer, Count, Input->Offset);
    Input->Offset += std::int64_t(Got);
    return Got == 0 ? OPJ_SIZE_T(-1) : Got;
}

extern "C" OPJ_OFF_T SkipOpjBytes(OPJ_OFF_T Count, void* User) {
    auto* Input = static_cast<TOpjInput*>(User);
    if (Input->Offset + Count < 0)
        return -1;
    Input->Offset += Count;
    return Count;
}

extern "C" OPJ_BOOL SeekOpj(OPJ_OFF_T Offset, void* User) {
    auto* Input = static_cast<TOpjInput*>(User);
    if (Offset < 0 || Offset > Input->Size)
        return OPJ_FALSE;
    Input->Offset = Offset;
    return OPJ_TRUE;
}

// The error is kept for the failure it causes; warnings and information go nowhere.
extern "C" void OnOpjError(const char* Message, void* User) {
    std::string Text = Message ? Message : "";
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' '))
        Text.pop_back();
    // The first error names the cause; those after it say what failed with it.
    std::string& Kept = static_cast<TOpjInput*>(User)->LastError;
    if (Kept.empty())
        Kept = Text;
}

extern "C" void IgnoreOpjMessage(const char*, void*) {}

// One OpenJPEG codec and stream on the file, its main header read: what one thread decodes with.
class TOpjCodec {
  public:
    TOpjCodec(const TSourceFile& File, OPJ_CODEC_FORMAT Format, int Threads)
        : FInput{File.Handle.Get(), File.Size, 0, {}} {
        FStream = opj_stream_create(1 << 20, OPJ_TRUE);
        FCodec = opj_create_decompress(Format);
        if (!FStream || !FCodec)
            return;
        opj_stream_set_read_function(FStream, ReadOpjBytes);
        opj_stream_set_skip_function(FStream, SkipOpjBytes);
        opj_stream_set_seek_function(FStream, SeekOpj);
        opj_stream_set_user_data(FStream, &FInput, nullptr);
        opj_stream_set_user_data_length(FStream, OPJ_UINT64(File.Size));
        opj_set_error_handler(FCodec, OnOpjError, &FInput);
        opj_set_warning_handler(FCodec, IgnoreOpjMessage, nullptr);
        opj_set_info_handler(FCodec, IgnoreOpjMessage, nullptr);
        opj_dparameters_t Parameters;
        opj_set_default_decoder_parameters(&Parameters);
        FReady = opj_setup_decoder(FCodec, &Parameters) &&
                 opj_codec_set_threads(FCodec, Threads > 1 ? Threads : 0) &&
                 opj_read_header(FStream, FCodec, &FImage);
    }
    ~TOpjCodec() {
        if (FImage)
            opj_image_destroy(FImage);
        if (FCodec)
            opj_destroy_codec(FCodec);
        if (FStream)
            opj_stream_destroy(FStream);
    }
    TOpjCodec(const TOpjCodec&) = delete;
    TOpjCodec& operator=(const TOpjCodec&) = delete;

    bool Ready() const { return FReady; }
    const std::string& LastError() const { return FInput.LastError; }
    const opj_image_t& Image() const { return *FImage; }

    bool DecodeTile(int Tile) {
        return opj_get_decoded_tile(FCodec, FStream, FImage, OPJ_UINT32(Tile));
    }
    bool DecodeArea(std::int64_t X0, std::int64_t Y0, std::int64_t X1, std::int64_t Y1) {
        return opj_set_decode_area(FCodec, FImage, OPJ_INT32(X0), OPJ_INT32(Y0), OPJ_INT32(X1),
                                   OPJ_INT32(Y1)) &&
               opj_decode(FCodec, FStream, FImage);
    }

  private:
    TOpjInput FInput;
    opj_stream_t* FStream = nullptr;
    opj_codec_t* FCodec = nullptr;
    opj_image_t* FImage = nullptr;
    bool FReady = false;
};

// What OpenJPEG takes beside the pixels (peak RSS of opj_dump and opj_decompress, OpenJPEG 2.5.0):
// the coding parameters a codec holds for every tile-component once the main header is read
// (776 MB for 65280 tiles of 3 components: 3.96 KB each), and a decoded sample, the image's, the
// tile's and the wavelet's together.
constexpr std::uint64_t HeaderBytesPerTileComponent = 4096;
constexpr std::uint64_t DecodedBytesPerSample = 12;
// A band of a single tile: opj_decompress -d of bands 256, 1024 and 4096 rows tall out of the
// 16384-pixel-wide single tile of bench/sources --jpeg2000 peaked at 295, 674 and 2170 MB: 10
// bytes a sample of the rows decoded, beside the compressed tile and some 130 MB of code-block
// state for the tile's 268 million samples. So a band is charged a window of 320 rows at 12 bytes
// a sample, the compressed tile, and a byte for every four samples of the tile.
constexpr std::uint64_t SingleTileWindowRows = 320;
constexpr std::uint64_t TileSamplesPerStateByte = 4;
constexpr int BandRows = 256;

class TJ2kDecoder final : public IRowDecoder {
  public:
    TJ2kDecoder(TSourceFile File, TJ2kHeader Header, TJ2kPixels Pixels, TColor Background)
        : FFile(std::move(File)), FHeader(std::move(Header)), FPixels(std::move(Pixels)),
          FBackground(Background), FFormat(FHeader.Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K) {
        CheckMemory();
        FCodecs.push_back(OpenCodec(1));
    }

    ~TJ2kDecoder() override {
        FAhead.clear();
        if (FNextDone.valid())
            FNextDone.wait();
    }

    // Nothing at or below Rows is decoded ahead.
    void LimitReadAhead(int Rows) { FReadEnd = Rows; }

    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        if (Count <= 0)
            return;
        if (SingleTile())
            return DecodeBand(First, Count, Bgr, Stride);
        DecodeTileRows(First, First + Count, Bgr, Stride);
    }

  private:
    bool SingleTile() const { return FHeader.Tiles() == 1; }
    std::size_t RowBytes() const { return 3 * std::size_t(FHeader.Width()); }

    [[noreturn]] void Fail(const std::string& Error) const {
        FailDecoding(FFile.Name, Error.empty() ? "The JPEG 2000 codestream does not decode"
                                               : "OpenJPEG: " + Error);
    }

    std::unique_ptr<TOpjCodec> OpenCodec(int Threads) const {
        auto Codec = std::make_unique<TOpjCodec>(FFile, FFormat, Threads);
        if (!Codec->Ready())
            Fail(Codec->LastError());
        if (int(Codec->Image().numcomps) != int(FHeader.Components.size()))
            Fail("the components decoded are not those of the header");
        return Codec;
    }

    std::uint64_t TileSamples() const {
        return std::uint64_t(std::min(FHeader.TileWidth, FHeader.Width())) *
               std::uint64_t(std::min(FHeader.TileHeight, FHeader.Height())) *
               FHeader.Components.size();
    }
    std::uint64_t HeaderBytes() const {
        return std::uint64_t(FHeader.Tiles()) * FHeader.Components.size() *
               HeaderBytesPerTileComponent;
    }
    // What one thread holds decoding a tile.
    std::uint64_t ThreadBytes() const {
        return HeaderBytes() + TileSamples() * DecodedBytesPerSample +
               std::uint64_t(FHeader.LargestTileBytes);
    }
    // The tile rows the bands are copied from and those decoded ahead, each at most the tile
    // rows a band crosses.
    std::uint64_t HeldBytes() const {
        return 2 * RowBytes() *
               std::uint64_t(BandRows + 2 * std::min(FHeader.TileHeight, FHeader.Height()));
    }
    std::uint64_t BandBytes() const {
        const std::uint64_t Samples = std::uint64_t(FHeader.Width()) * FHeader.Components.size();
        return HeaderBytes() + std::uint64_t(FHeader.LargestTileBytes) +
               Samples * SingleTileWindowRows * DecodedBytesPerSample +
               Samples * std::uint64_t(FHeader.Height()) / TileSamplesPerStateByte +
               RowBytes() * BandRows;
    }

    void CheckMemory() const {
        const std::uint64_t Bytes = SingleTile() ? BandBytes() : HeldBytes() + ThreadBytes();
        const std::uint64_t Limit = WholeImageMemoryLimit();
        if (Bytes <= Limit)
            return;
        constexpr std::uint64_t MiB = 1 << 20;
        throw EBitmapFormatError(
            "Cannot read file \"" + FFile.Name + "\". " +
            (SingleTile() ? "A band of this single-tile JPEG 2000"
                          : "A row of this JPEG 2000's tiles") +
            " takes " + std::to_string(Bytes / MiB) +
            " MiB to decode, more than a quarter of this machine's memory (" +
            std::to_string(Limit / MiB) + " MiB); save it " +
            (SingleTile() ? "in tiles (opj_compress -t 1024,1024)" : "with smaller tiles"));
    }

    // Band First ... First + Count - 1 through codec Codec's decode area, into Bgr.
    void DecodeArea(TOpjCodec& Codec, TJ2kScratch& Scratch, int First, int Count, std::uint8_t* Bgr,
                    std::size_t Stride) const {
        const std::int64_t Top = FHeader.Y0 + First, End = Top + Count;
        if (!Codec.DecodeArea(FHeader.X0, Top, FHeader.X1, End))
            Fail(Codec.LastError());
        if (!ConvertJpeg2000Rows(FPixels, Codec.Image(), FHeader.X0, Top, End, FBackground, Bgr,
                                 Stride, Scratch))
            Fail("the decoded area is not what the header describes");
    }

    // OpenJPEG decodes an area on one core, whatever its threads (2.5.0), and reads the whole
    // tile's packets for each: so the bands below are decoded ahead, each on a codec of its own,
    // as many at once as there are cores and memory for.
    struct TBandAhead {
        int First = 0;
        int Count = 0;
        TLargeBuffer Bgr;
        std::future<void> Done;
    };

    // Codecs each hold the compressed tile and the state of its code-blocks (some 440 MB for
    // the 16384-pixel-wide photograph): an eighth of memory for all of them, six codecs on a
    // 23 GiB machine, cut it in 8.9 s at 3.3 GB peak, where vips takes some 80 s and 2.4 GB; a
    // quarter, twelve codecs, in 6.8 s at 5.7 GB; a sixteenth, three, in 19 s at 1.6 GB (single
    // runs on 15 cores; the series are in bench/RESULTS.md).
    // On two cores a band decoded ahead only takes the encoders' core: the photograph took 32 s
    // on two against 23 s on one, and 22 s on two with no band ahead (bench/RESULTS.md).
    unsigned BandCodecs() const {
        if (!CoresToSpare())
            return 1;
        const std::uint64_t ByMemory =
            std::max<std::uint64_t>(1, WholeImageMemoryLimit() / 2 / BandBytes());
        return unsigned(std::min<std::uint64_t>(AvailableCores(), ByMemory));
    }

    void DecodeBand(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) {
        while (!FAhead.empty() && FAhead.front().First < First) {
            FAhead.front().Done.wait();
            FAhead.pop_front();
        }
        if (!FAhead.empty() && FAhead.front().First == First && FAhead.front().Count == Count) {
            TBandAhead& Band = FAhead.front();
            Band.Done.get(); // its failure surfaces here, with the band that needs it
            for (int Row = 0; Row < Count; ++Row)
                std::memcpy(Bgr + std::size_t(Row) * Stride, Band.Bgr.Data() + Row * RowBytes(),
                            RowBytes());
            FAhead.pop_front();
        } else {
            FAhead.clear();
            DecodeArea(Codec(First / BandRows), FScratch, First, Count, Bgr, Stride);
        }
        StartAhead(First + Count, Count);
    }

    TOpjCodec& Codec(int Band) {
        const std::size_t Index = std::size_t(Band) % BandCodecs();
        while (FCodecs.size() <= Index)
            FCodecs.push_back(OpenCodec(1));
        return *FCodecs[Index];
    }

    void StartAhead(int Next, int Count) {
        const unsigned Most = BandCodecs() - 1;
        int First = FAhead.empty() ? Next : FAhead.back().First + FAhead.back().Count;
        while (FAhead.size() < Most && First < std::min(FReadEnd, int(FHeader.Height()))) {
            const int Rows = std::min<int>(Count, int(FHeader.Height()) - First);
            TBandAhead& Band = FAhead.emplace_back();
            Band.First = First;
            Band.Count = Rows;
            Band.Bgr = TLargeBuffer(RowBytes() * std::size_t(Rows));
            TOpjCodec& On = Codec(First / BandRows);
            Band.Done =
                std::async(std::launch::async, [this, &On, Out = Band.Bgr.Data(), First, Rows] {
                    TJ2kScratch Scratch;
                    DecodeArea(On, Scratch, First, Rows, Out, RowBytes());
                });
            First += Rows;
        }
    }

    // The reference grid's tile row of image row Row, and the image rows of tile row Tile.
    int TileRowOf(std::int64_t Row) const {
        return int((FHeader.Y0 + Row - FHeader.TileY0) / FHeader.TileHeight);
    }
    std::int64_t TileRowTop(int TileRow) const {
        return std::max(FHeader.Y0, FHeader.TileY0 + TileRow * FHeader.TileHeight) - FHeader.Y0;
    }
    std::int64_t TileRowEnd(int TileRow) const {
        return std::min(FHeader.Y1, FHeader.TileY0 + (TileRow + 1) * FHeader.TileHeight) -
               FHeader.Y0;
    }

    // Decoded rows of whole tile rows: image rows Top ... End - 1.
    struct TTileRows {
        TLargeBuffer Bgr;
        std::int64_t Top = 0;
        std::int64_t End = 0;
    };

    // Image rows From ... End - 1 that Rows covers into the band at First.
    void CopyRows(const TTileRows& Rows, std::int64_t From, std::int64_t End, std::int64_t First,
                  std::uint8_t* Bgr, std::size_t Stride) const {
        for (std::int64_t Row = std::max(From, Rows.Top); Row < std::min(End, Rows.End); ++Row)
            std::memcpy(Bgr + std::size_t(Row - First) * Stride,
                        Rows.Bgr.Data() + std::size_t(Row - Rows.Top) * RowBytes(), RowBytes());
    }

    // The band is copied from the tile rows decoded before it; what it reaches below them comes
    // from the batch decoded ahead, or, when none holds it (the first band, or one a part jumps
    // to), is decoded now. Then the tile rows below start decoding while the pass encodes: tiles
    // taller than a band would otherwise stall the encoders at every row of them, and leave
    // cores idle when the tiles across do not share out evenly among them.
    void DecodeTileRows(std::int64_t First, std::int64_t End, std::uint8_t* Bgr,
                        std::size_t Stride) {
        CopyRows(FHeld, First, End, First, Bgr, Stride);
        std::int64_t From = FHeld.Top <= First && First < FHeld.End ? FHeld.End : First;
        while (From < End) {
            if (FNextDone.valid()) {
                std::exchange(FNextDone, {}).get(); // its failure surfaces with the band
                std::swap(FHeld, FNext);
            }
            if (!(FHeld.Top <= From && From < FHeld.End))
                DecodeBatch(From, FHeld);
            CopyRows(FHeld, From, End, First, Bgr, Stride);
            From = FHeld.End;
        }
        const std::int64_t Below = FHeld.End;
        if (!FNextDone.valid() && Below < std::min<std::int64_t>(FReadEnd, FHeader.Height()))
            FNextDone =
                std::async(std::launch::async, [this, Below] { DecodeBatch(Below, FNext); });
    }

    // The tile rows that image rows From ... From + 255 cross, into Rows.
    void DecodeBatch(std::int64_t From, TTileRows& Rows) {
        const std::int64_t Last = std::min<std::int64_t>(From + BandRows, FHeader.Height()) - 1;
        const int FromRow = TileRowOf(From), LastRow = TileRowOf(Last);
        Rows.Top = Rows.End = 0;
        const std::int64_t Top = TileRowTop(FromRow), Bottom = TileRowEnd(LastRow);
        if (Rows.Bgr.Size() < RowBytes() * std::size_t(Bottom - Top))
            Rows.Bgr = TLargeBuffer(RowBytes() * std::size_t(Bottom - Top));
        DecodeTiles(FromRow, LastRow, Top, Bottom, Rows.Bgr.Data());
        Rows.Top = Top;
        Rows.End = Bottom;
    }

    // Tile rows FromRow ... LastRow, image rows Top ... Bottom - 1, into Bgr, the tiles shared
    // out among threads.
    void DecodeTiles(int FromRow, int LastRow, std::int64_t Top, std::int64_t Bottom,
                     std::uint8_t* Bgr) {
        const int Across = FHeader.TilesAcross;
        const int Items = (LastRow - FromRow + 1) * Across;
        std::atomic<int> Next = 0;
        RunOnCodecs(Items, [&](TOpjCodec& Codec, TJ2kScratch& Scratch, std::string& Error) {
            for (int Item = Next++; Item < Items; Item = Next++) {
                const int Tile = (FromRow + Item / Across) * Across + Item % Across;
                if (!Codec.DecodeTile(Tile) ||
                    !ConvertJpeg2000Rows(FPixels, Codec.Image(), FHeader.X0, FHeader.Y0 + Top,
                                         FHeader.Y0 + Bottom, FBackground, Bgr, RowBytes(),
                                         Scratch)) {
                    Error = Codec.LastError().empty()
                                ? "tile " + std::to_string(Tile) + " does not decode"
                                : Codec.LastError();
                    Next = Items; // the others stop too
                    return;
                }
            }
        });
    }

    // Work(codec, scratch, error) on as many threads as Items, the cores and memory allow,
    // each with a codec of its own; the first error found is the failure.
    template <class TWork> void RunOnCodecs(int Items, const TWork& Work) {
        const std::uint64_t Limit = WholeImageMemoryLimit();
        const std::uint64_t ByMemory =
            std::max<std::uint64_t>(1, (Limit - std::min(Limit, HeldBytes())) / ThreadBytes());
        const unsigned Threads =
            unsigned(std::min<std::uint64_t>({AvailableCores(), std::uint64_t(Items), ByMemory}));
        while (FCodecs.size() < Threads)
            FCodecs.push_back(OpenCodec(1));
        FScratches.resize(Threads);
        std::vector<std::string> Errors(Threads);
        RunOnThreads(Threads, [&](unsigned Thread) {
            Work(*FCodecs[Thread], FScratches[Thread], Errors[Thread]);
        });
        for (const std::string& Error : Errors)
            if (!Error.empty())
                Fail(Error);
    }

    TSourceFile FFile;
    TJ2kHeader FHeader;
    TJ2kPixels FPixels;
    TColor FBackground;
    OPJ_CODEC_FORMAT FFormat;
    std::vector<std::unique_ptr<TOpjCodec>> FCodecs; // one a thread
    std::vector<TJ2kScratch> FScratches;
    TJ2kScratch FScratch;
    TTileRows FHeld;             // what the bands are copied from
    TTileRows FNext;             // the batch below, decoded ahead
    std::future<void> FNextDone; // decoding FNext; goes before what it decodes with
    int FReadEnd = std::numeric_limits<int>::max();
    // Bands of a single tile being decoded ahead, in order from the top; they go before the
    // codecs they decode on (a future of std::async waits in its destructor).
    std::deque<TBandAhead> FAhead;
};

// The decoded source, with the read-ahead limit passed on to the decoder, which decodes ahead
// bands of its own.
class TJpeg2000Source final : public IImageSource {
  public:
    TJpeg2000Source(std::unique_ptr<TDecodedSource> Source, TJ2kDecoder& Decoder)
        : FSource(std::move(Source)), FDecoder(Decoder) {}

    const char* Format() const override { return FSource->Format(); }
    int Width() const override { return FSource->Width(); }
    int Height() const override { return FSource->Height(); }
    std::int64_t FileSize() const override { return FSource->FileSize(); }
    std::int64_t ModifiedNanoseconds() const override { return FSource->ModifiedNanoseconds(); }
    void ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override {
        FSource->ReadCell(Tile, X, RunWidth, Top, Rows);
    }
    TCellPaint TakeCell(const TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override {
        return FSource->TakeCell(Tile, X, RunWidth, Top, Rows);
    }
    void LimitReadAhead(int Rows) override {
        FDecoder.LimitReadAhead(Rows);
        FSource->LimitReadAhead(Rows);
    }
    std::string ProfileChecksum() const override { return FSource->ProfileChecksum(); }

  private:
    std::unique_ptr<TDecodedSource> FSource;
    TJ2kDecoder& FDecoder; // owned by FSource
};

} // namespace

std::unique_ptr<IImageSource> OpenJpeg2000Source(TSourceFile File, TColor Background,
                                                 TColorHandling Colors) {
    const int Descriptor = File.Handle.Get();
    const TReadAt Read = [Descriptor](void* Buffer, std::size_t Count, std::int64_t Offset) {
        return ReadAt(Descriptor, Buffer, Count, Offset);
    };
    TJ2kHeader Header = ReadJpeg2000Header(Read, File.Size, File.Name);
    TJ2kPixels Pixels = PlanJpeg2000Pixels(Header, File.Name, Colors);
    const int Width = int(Header.Width()), Height = int(Header.Height());
    const std::int64_t Size = File.Size, Modified = File.Modified;
    std::string Checksum = Pixels.Layout.Profile ? Pixels.Layout.Profile->Checksum() : "";
    auto Decoder = std::make_unique<TJ2kDecoder>(std::move(File), std::move(Header),
                                                 std::move(Pixels), Background);
    return std::make_unique<TDecodedSource>(TDecodedImage{
        "jpeg2000", Width, Height, Size, Modified, std::move(Decoder), true, std::move(Checksum)});
}

} // namespace zentrova
