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
// place through the profile, shared out among the cores: the profile costs the photograph of
// bench/sources more CPU than decoding it does.
class TConvertedRows final : public IRowDecoder {
  public:
    TConvertedRows(std::unique_ptr<IRowDecoder> Rows, std::shared_ptr<const TColorProfile> Profile,
                   int Width)
        : FRows(std::move(Rows)), FProfile(std::move(Profile)), FWidth(std::size_t(Width)) {}

    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        FRows->DecodeRows(First, Count, Bgr, Stride);
        const int Threads = std::max(1, std::min(int(AvailableCores()), Count));
        const auto Convert = [&](int Thread) {
            for (int Row = Count * Thread / Threads; Row < Count * (Thread + 1) / Threads; ++Row)
                FProfile->ToBgr(Bgr + Row * Stride, Bgr + Row * Stride, FWidth);
        };
        std::vector<std::future<void>> Others;
        for (int Thread = 1; Thread < Threads; ++Thread)
            Others.push_back(std::async(std::launch::async, Convert, Thread));
        Convert(0);
        for (std::future<void>& Other : Others)
            Other.get();
    }

  private:
    std::unique_ptr<IRowDecoder> FRows;
    std::shared_ptr<const TColorProfile> FProfile;
    std::size_t FWidth;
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
