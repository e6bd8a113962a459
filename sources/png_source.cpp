#include "png_source.h"

#include "errors.h"
#include "pixel_conversion.h"
#include "png_inflate.h"
#include "png_unfilter.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace zentrova {

namespace {

// The largest chunk, and all ancillary chunks together, that a source may hold: text and
// profiles far beyond any real file's, so that a length field alone cannot claim memory.
constexpr std::size_t MostChunkBytes = std::size_t(64) << 20;

struct TPngInput {
    int Descriptor;
    std::int64_t Offset;
};

extern "C" int ReadPngBytes(spng_ctx*, void* User, void* Destination, std::size_t Length) {
    auto* Input = static_cast<TPngInput*>(User);
    const std::size_t Got = ReadAt(Input->Descriptor, Destination, Length, Input->Offset);
    Input->Offset += std::int64_t(Got);
    return Got == Length ? 0 : SPNG_IO_EOF;
}

TPixelLayout LayoutOf(spng_ctx* Context, const spng_ihdr& Header) {
    TPixelLayout Layout;
    Layout.BitsPerSample = Header.bit_depth;
    spng_trns Transparency{};
    const bool HasTransparency = spng_get_trns(Context, &Transparency) == 0;
    switch (Header.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        Layout.Kind = TSampleKind::Grey;
        Layout.SamplesPerPixel = 1;
        if (HasTransparency)
            Layout.TransparentColor = std::array<std::uint16_t, 3>{Transparency.gray, 0, 0};
        break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        Layout.Kind = TSampleKind::Grey;
        Layout.SamplesPerPixel = 2;
        Layout.AlphaSample = 1;
        break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        Layout.SamplesPerPixel = 3;
        if (HasTransparency)
            Layout.TransparentColor = std::array<std::uint16_t, 3>{
                Transparency.red, Transparency.green, Transparency.blue};
        break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        Layout.SamplesPerPixel = 4;
        Layout.AlphaSample = 3;
        break;
    default: { // indexed
        Layout.Kind = TSampleKind::Palette;
        Layout.SamplesPerPixel = 1;
        spng_plte Palette{};
        spng_get_plte(Context, &Palette);
        for (std::uint32_t Index = 0; Index < Palette.n_entries; ++Index) {
            const spng_plte_entry& Entry = Palette.entries[Index];
            const std::uint8_t Alpha = HasTransparency && Index < Transparency.n_type3_entries
                                           ? Transparency.type3_alpha[Index]
                                           : 255;
            Layout.Palette.push_back({Entry.red, Entry.green, Entry.blue, Alpha});
        }
    }
    }
    return Layout;
}

// The iCCP profile of the colours (a palette's entries are RGB); an sRGB chunk says the colours are
// sRGB already, whatever profile a writer put beside it.
std::shared_ptr<const TColorProfile> ProfileOf(spng_ctx* Context, const TPixelLayout& Layout,
                                               std::uint64_t Pixels, const std::string& FileName,
                                               TColorHandling Colors) {
    std::uint8_t Intent = 0;
    spng_iccp Iccp{};
    if (spng_get_srgb(Context, &Intent) == 0 || spng_get_iccp(Context, &Iccp) != 0)
        return nullptr;
    const auto* Bytes = reinterpret_cast<const std::uint8_t*>(Iccp.profile);
    return ProfileFor({Bytes, Bytes ? Iccp.profile_len : 0},
                      Layout.Kind == TSampleKind::Grey ? TProfiledSamples::Grey
                                                       : TProfiledSamples::Rgb,
                      Pixels, FileName, Colors);
}

class TPngDecoder final : public IRowDecoder {
  public:
    TPngDecoder(TSourceFile File, TColor Background, TColorHandling Colors)
        : FFile(std::move(File)), FBackground(Background), FOwner(spng_ctx_new(0), spng_ctx_free),
          FContext(FOwner.get()) {
        if (!FContext)
            throw EOutOfMemory("Out of memory");
        FInput = {FFile.Handle.Get(), 0};
        spng_set_chunk_limits(FContext, MostChunkBytes, MostChunkBytes);
        spng_set_image_limits(FContext, MaxImageExtent, MaxImageExtent);
        Check(spng_set_png_stream(FContext, ReadPngBytes, &FInput));
        Check(spng_get_ihdr(FContext, &FHeader));
        FLayout = LayoutOf(FContext, FHeader);
        FLayout.Profile =
            ProfileOf(FContext, FLayout, std::uint64_t(Width()) * Height(), FFile.Name, Colors);
        CheckDecodedWholeFits(FFile.Name, RowBytesOf(FLayout, Width()), "A row of this PNG",
                              "narrower");
        if (FHeader.interlace_method != SPNG_INTERLACE_NONE)
            CheckDecodedWholeFits(
                FFile.Name, RowBytesOf(FLayout, Width()) * std::uint64_t(Height()),
                "This interlaced PNG", "without interlacing, or as a TIFF in strips or tiles");
        else
            Check(spng_decode_image(FContext, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
    }
    TPngDecoder(const TPngDecoder&) = delete;
    TPngDecoder& operator=(const TPngDecoder&) = delete;

    int Width() const { return int(FHeader.width); }
    int Height() const { return int(FHeader.height); }
    std::string ProfileChecksum() const {
        return FLayout.Profile ? FLayout.Profile->Checksum() : "";
    }

    // Nothing the header claims is allocated before the first read.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        FRow.resize(RowBytesOf(FLayout, Width()));
        for (int Row = 0; Row < Count; ++Row)
            ConvertRow(FLayout, RowAt(First + Row), Width(), FBackground, Bgr + Row * Stride);
    }

  private:
    void Check(int Status) const {
        if (Status != 0)
            FailDecoding(FFile.Name, Status == SPNG_IO_EOF ? "The file ends before its image does"
                                                           : spng_strerror(Status));
    }
    // Adam7 spreads every row over seven passes through the file: decoded whole, at the first
    // read.
    void DecodeWhole() {
        std::size_t Bytes = 0;
        Check(spng_decoded_image_size(FContext, SPNG_FMT_PNG, &Bytes));
        FWhole.resize(Bytes);
        Check(spng_decode_image(FContext, FWhole.data(), Bytes, SPNG_FMT_PNG, 0));
    }
    const std::uint8_t* RowAt(int Row) {
        if (FHeader.interlace_method != SPNG_INTERLACE_NONE) {
            if (FWhole.empty())
                DecodeWhole();
            return FWhole.data() + std::size_t(Row) * FRow.size();
        }
        for (; FNextRow <= Row; ++FNextRow)
            UnfilterNextRow();
        return FLayout.BitsPerSample == 16 ? InMachineOrder(FLast) : FLast;
    }
    // libspng cannot hand out its rows filtered, and unfilters them a byte at a time: 4.7 s of
    // the 16384 x 16384 photograph's 6.9 s. Inflated on a thread of their own and unfiltered
    // here, the cut takes 1.8 s (bench/RESULTS.md, "PNG decoding").
    void UnfilterNextRow() {
        const std::size_t Bytes = FRow.size();
        if (!FInflater) {
            FAbove.assign(Bytes, 0);
            FInflater =
                std::make_unique<TPngInflater>(FFile.Name, FFile.Handle.Get(), Bytes, Height());
        }
        if (FRowInRows == FRows.Count) {
            if (FRows.Count > 0)
                std::memcpy(FAbove.data(), FLast, Bytes); // its rows go back to the inflater
            FRows = FInflater->Next();
            FRowInRows = 0;
            const int PixelBytes = std::max(1, FLayout.SamplesPerPixel * FLayout.BitsPerSample / 8);
            FUnfiltered = UnfilterPngRows(FRows.Data, FRows.Count, Bytes + 1, FAbove.data(), Bytes,
                                          PixelBytes);
        }
        if (FRowInRows == FUnfiltered)
            Check(SPNG_EFILTER);
        FLast = FRows.Data + std::size_t(FRowInRows++) * (Bytes + 1) + 1;
    }
    // The format stores 16-bit samples with their high byte first. Swapped as whole samples,
    // which the compiler turns into byte shuffles, an 8192 x 8192 16-bit RGBA image's take 0.17 s
    // (perf) where a byte at a time took 0.38 s.
    const std::uint8_t* InMachineOrder(const std::uint8_t* Samples) {
        for (std::size_t At = 0; At + 1 < FRow.size(); At += 2) {
            std::uint16_t Sample;
            std::memcpy(&Sample, Samples + At, 2);
            Sample = std::uint16_t(Sample >> 8 | Sample << 8);
            std::memcpy(FRow.data() + At, &Sample, 2);
        }
        return FRow.data();
    }

    TSourceFile FFile;
    TColor FBackground;
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> FOwner;
    spng_ctx* FContext;
    TPngInput FInput{};
    spng_ihdr FHeader{};
    TPixelLayout FLayout;
    std::vector<std::uint8_t> FRow;
    std::vector<std::uint8_t> FWhole;
    int FNextRow = 0;
    std::unique_ptr<TPngInflater> FInflater;
    TPngRows FRows;
    int FRowInRows = 0;
    int FUnfiltered = 0;                 // of FRows; the next one's filter type is not the format's
    std::vector<std::uint8_t> FAbove;    // the last row of the rows before FRows, unfiltered
    const std::uint8_t* FLast = nullptr; // the row last taken
};

} // namespace

TDecodedImage ReadPngImage(TSourceFile File, TColor Background, TColorHandling Colors) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TPngDecoder>(std::move(File), Background, Colors);
    const int Width = Decoder->Width(), Height = Decoder->Height();
    std::string Checksum = Decoder->ProfileChecksum();
    return {"png", Width, Height, Size, Modified, std::move(Decoder), true, std::move(Checksum)};
}

} // namespace zentrova
