#include "jpeg_source.h"

#include "available_cores.h"
#include "jpeg_decoding.h"
#include "parallel_jpeg_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace zentrova {

namespace {

// Slices stay off unless ZENTROVA_JPEG_DECODING=slices: they were to be on only if they cut the
// q95 photograph at least 1.8 times as fast on 8 cores, and bench/jpeg_parallel measured less
// (bench/RESULTS.md), the pass itself being close to its bound there.
unsigned ThreadsFromEnvironment() {
    const char* Value = std::getenv("ZENTROVA_JPEG_DECODING");
    return Value && std::string(Value) == "slices" ? 0 : 1;
}

// The rows of a decoder that gives them as blue, green, red (or grey in all three), converted in
// place through the profile. The profile costs the photograph of bench/sources more CPU than
// decoding it does, and decoding is serial: so the sequential decoder's rows are decoded a slice
// at a time and each slice is converted on a thread of its own while the next is decoded, and
// only the band's last slice, shared among the cores, waits. Rows decoded on many cores are
// converted once their band is, shared among the cores.
class TConvertedRows final : public IRowDecoder {
  public:
    TConvertedRows(std::unique_ptr<IRowDecoder> Rows, std::shared_ptr<const TColorProfile> Profile,
                   int Width)
        : FRows(std::move(Rows)), FProfile(std::move(Profile)), FWidth(std::size_t(Width)),
          FSliceRows(JpegDecodeCountsOf(*FRows) ? 0 : 16) {}

    // A failure leaves once the slices converting have finished: the futures wait as they go.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        const int Slice = FSliceRows > 0 ? FSliceRows : Count;
        std::vector<std::future<void>> Converting;
        for (int Done = 0; Done < Count; Done += Slice) {
            const int Rows = std::min(Slice, Count - Done);
            std::uint8_t* Top = Bgr + std::size_t(Done) * Stride;
            FRows->DecodeRows(First + Done, Rows, Top, Stride);
            if (Done + Rows == Count)
                ConvertOnEveryCore(Top, Rows, Stride);
            else
                Converting.push_back(std::async(std::launch::async, [this, Top, Rows, Stride] {
                    Convert(Top, 0, Rows, Stride);
                }));
        }
        for (std::future<void>& Slice : Converting)
            Slice.get();
    }

  private:
    void Convert(std::uint8_t* Bgr, int From, int To, std::size_t Stride) const {
        for (int Row = From; Row < To; ++Row)
            FProfile->ToBgr(Bgr + Row * Stride, Bgr + Row * Stride, FWidth);
    }
    void ConvertOnEveryCore(std::uint8_t* Bgr, int Count, std::size_t Stride) const {
        const int Threads = std::max(1, std::min(int(AvailableCores()), Count));
        const auto Share = [&](int Thread) {
            Convert(Bgr, Count * Thread / Threads, Count * (Thread + 1) / Threads, Stride);
        };
        std::vector<std::future<void>> Others;
        for (int Thread = 1; Thread < Threads; ++Thread)
            Others.push_back(std::async(std::launch::async, Share, Thread));
        Share(0);
        for (std::future<void>& Other : Others)
            Other.get();
    }

    std::unique_ptr<IRowDecoder> FRows;
    std::shared_ptr<const TColorProfile> FProfile;
    std::size_t FWidth;
    int FSliceRows; // 0: the whole band at once
};

std::unique_ptr<IRowDecoder> ConvertedInPlace(std::unique_ptr<IRowDecoder> Rows,
                                              std::shared_ptr<const TColorProfile> Profile,
                                              int Width) {
    return std::make_unique<TConvertedRows>(std::move(Rows), std::move(Profile), Width);
}

} // namespace

TDecodedImage ReadJpegImage(TSourceFile File, std::optional<unsigned> Threads,
                            TColorHandling Colors) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TJpegDecoder>(std::move(File));
    Decoder->ReadHeader(Colors);
    const int Width = Decoder->Width(), Height = Decoder->Height();
    std::shared_ptr<const TColorProfile> Profile = Decoder->Profile();
    std::string Checksum = Profile ? Profile->Checksum() : "";
    // A CMYK JPEG's rows come out of the sequential decoder converted already.
    std::unique_ptr<IRowDecoder> Rows =
        Decoder->Cmyk()
            ? std::move(Decoder)
            : MakeJpegRowDecoder(std::move(Decoder), Threads.value_or(ThreadsFromEnvironment()));
    if (Profile && Profile->Samples() != TProfiledSamples::Cmyk &&
        Profile->Samples() != TProfiledSamples::InvertedCmyk)
        Rows = ConvertedInPlace(std::move(Rows), std::move(Profile), Width);
    return {"jpeg", Width, Height, Size, Modified, std::move(Rows), true, std::move(Checksum)};
}

} // namespace zentrova
