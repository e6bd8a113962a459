#include "jpeg_source.h"

#include "available_cores.h"
#include "jpeg_decoding.h"
#include "parallel_jpeg_decoder.h"
#include "run_on_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// Converts the slices handed to it in turn on one thread of its own, started at the first: a
// thread started for every slice of 16 rows cost the photograph of bench/sources 0.14 s. Without
// a thread, each slice is converted as it is handed over.
class TSliceConverter {
  public:
    using TConvert = std::function<void(std::uint8_t* Top, int Rows, std::size_t Stride)>;
    explicit TSliceConverter(TConvert Convert) : FConvert(std::move(Convert)) {}
    ~TSliceConverter() {
        {
            const std::lock_guard Hold(FLock);
            FStopping = true;
        }
        FWake.notify_all();
        if (FThread.joinable())
            FThread.join();
    }
    TSliceConverter(const TSliceConverter&) = delete;
    TSliceConverter& operator=(const TSliceConverter&) = delete;

    void Hand(std::uint8_t* Top, int Rows, std::size_t Stride) {
        if (!Started() && !Start())
            return FConvert(Top, Rows, Stride);
        const std::lock_guard Hold(FLock);
        FSlices.push_back({Top, Rows, Stride});
        FWake.notify_all();
    }
    // Returns once every slice handed over is converted.
    void Wait() {
        std::unique_lock Hold(FLock);
        FWake.wait(Hold, [this] { return FSlices.empty() && !FConverting; });
    }

  private:
    struct TSlice {
        std::uint8_t* Top;
        int Rows;
        std::size_t Stride;
    };

    bool Started() const { return FThread.joinable(); }
    bool Start() {
        try {
            FThread = std::thread([this] { Run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    void Run() {
        std::unique_lock Hold(FLock);
        for (;;) {
            FWake.wait(Hold, [this] { return FStopping || !FSlices.empty(); });
            if (FSlices.empty())
                return;
            const TSlice Slice = FSlices.front();
            FSlices.pop_front();
            FConverting = true;
            Hold.unlock();
            FConvert(Slice.Top, Slice.Rows, Slice.Stride);
            Hold.lock();
            FConverting = false;
            FWake.notify_all();
        }
    }

    TConvert FConvert;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TSlice> FSlices;
    bool FConverting = false;
    bool FStopping = false;
    std::thread FThread;
};

// The rows of a decoder that gives them as blue, green, red (or grey in all three), converted in
// place through the profile. The profile costs the photograph of bench/sources more CPU than
// decoding it does, and decoding is serial: so the sequential decoder's rows are decoded a slice
// at a time and each slice is converted on the converter's thread while the next is decoded,
// and only the band's last slice, shared among the cores, waits. Rows decoded on many cores
// are converted once their band is, shared among the cores.
class TConvertedRows final : public IRowDecoder {
  public:
    TConvertedRows(std::unique_ptr<IRowDecoder> Rows, std::shared_ptr<const TColorProfile> Profile,
                   int Width)
        : FRows(std::move(Rows)), FProfile(std::move(Profile)), FWidth(std::size_t(Width)),
          FSliceRows(JpegDecodeCountsOf(*FRows) ? 0 : 16),
          FConverter([this](std::uint8_t* Top, int Rows, std::size_t Stride) {
              Convert(Top, 0, Rows, Stride);
          }) {}

    // A failure leaves once the slices handed over are converted: they lie in Bgr.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        struct TWaitForSlices {
            TSliceConverter& Converter;
            ~TWaitForSlices() { Converter.Wait(); }
        } WaitForSlices{FConverter};
        const int Slice = FSliceRows > 0 ? FSliceRows : Count;
        for (int Done = 0; Done < Count; Done += Slice) {
            const int Rows = std::min(Slice, Count - Done);
            std::uint8_t* Top = Bgr + std::size_t(Done) * Stride;
            FRows->DecodeRows(First + Done, Rows, Top, Stride);
            if (Done + Rows == Count)
                ConvertOnEveryCore(Top, Rows, Stride);
            else
                FConverter.Hand(Top, Rows, Stride);
        }
    }

  private:
    void Convert(std::uint8_t* Bgr, int From, int To, std::size_t Stride) const {
        for (int Row = From; Row < To; ++Row)
            FProfile->ToBgr(Bgr + Row * Stride, Bgr + Row * Stride, FWidth);
    }
    void ConvertOnEveryCore(std::uint8_t* Bgr, int Count, std::size_t Stride) const {
        const int Threads = std::max(1, std::min(int(AvailableCores()), Count));
        RunOnThreads(unsigned(Threads), [&](unsigned Thread) {
            Convert(Bgr, Count * int(Thread) / Threads, Count * (int(Thread) + 1) / Threads,
                    Stride);
        });
    }

    std::unique_ptr<IRowDecoder> FRows;
    std::shared_ptr<const TColorProfile> FProfile;
    std::size_t FWidth;
    int FSliceRows; // 0: the whole band at once
    TSliceConverter FConverter;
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
