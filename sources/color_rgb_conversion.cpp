#include "color_rgb_conversion.h"

#include "available_cores.h"
#include "run_on_threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace zentrova {

namespace {

// Work(First, Step) on every core, First from 0, each taking every Step-th part.
template <class TWork> void OnEveryCore(const TWork& Work) {
    const unsigned Threads = std::max(1u, AvailableCores());
    RunOnThreads(Threads, [&](unsigned Thread) { Work(Thread, Threads); });
}

// The 256 x 256 colours of one red value, in Order, green slower than blue.
void ColoursOfRed(TRgbOrder Order, unsigned Red, std::uint8_t* Pixels) {
    for (unsigned Green = 0; Green < 256; ++Green)
        for (unsigned Blue = 0; Blue < 256; ++Blue, Pixels += 3) {
            Pixels[0] = std::uint8_t(Order == TRgbOrder::Rgb ? Red : Blue);
            Pixels[1] = std::uint8_t(Green);
            Pixels[2] = std::uint8_t(Order == TRgbOrder::Rgb ? Blue : Red);
        }
}

constexpr std::size_t ColoursOfOneRed = 1 << 16;

// The colour's number of a pixel's samples loaded as W, the low byte first.
constexpr auto RgbColor = [](std::uint32_t W) {
    return (W & 0xFF) << 16 | (W & 0xFF00) | (W >> 16 & 0xFF);
};
constexpr auto BgrColor = [](std::uint32_t W) { return W & 0xFFFFFF; };

// One load and one store a pixel. Pixels are loaded as 4 bytes, and each pixel's 4-byte store
// reaches into the next one, which has been loaded by then, so that In may be Bgr; no load meets
// a store (a load that overlaps the last store waits for it: reading the store's bytes back held
// the lookups to a quarter of their speed). The last pixel is stored as 3 bytes, so that nothing
// reaches past the buffers.
template <class TColorOf>
void LookUpPixels(const std::uint32_t* Table, const std::uint8_t* In, std::uint8_t* Bgr,
                  std::size_t Pixels, TColorOf ColorOf) {
    if (Pixels == 0)
        return;
    std::uint32_t W = 0;
    std::memcpy(&W, In, Pixels > 1 ? 4 : 3);
    for (std::size_t Pixel = 1; Pixel < Pixels; ++Pixel) {
        std::uint32_t Next = 0;
        std::memcpy(&Next, In + 3 * Pixel, Pixel + 1 < Pixels ? 4 : 3);
        std::memcpy(Bgr + 3 * (Pixel - 1), &Table[ColorOf(W)], 4);
        W = Next;
    }
    std::memcpy(Bgr + 3 * (Pixels - 1), &Table[ColorOf(W)], 3);
}

} // namespace

TRgbConversion::TRgbConversion(cmsHTRANSFORM Transform, TRgbOrder Order,
                               std::unique_ptr<const TMatrixShaper> Shaper)
    : FTransform(Transform), FOrder(Order),
      FShaper(Shaper ? std::make_unique<TShaperEvaluator>(*Shaper, Order) : nullptr) {}

bool TRgbConversion::ShaperMatchesEveryColour() const {
    std::atomic<bool> Differs = false;
    OnEveryCore([&](unsigned First, unsigned Step) {
        std::vector<std::uint8_t> Colours(3 * ColoursOfOneRed), Theirs(Colours.size()),
            Ours(Colours.size());
        for (unsigned Red = First; Red < 256 && !Differs.load(std::memory_order_relaxed);
             Red += Step) {
            ColoursOfRed(FOrder, Red, Colours.data());
            cmsDoTransform(FTransform, Colours.data(), Theirs.data(), ColoursOfOneRed);
            FShaper->Convert(Colours.data(), Ours.data(), ColoursOfOneRed);
            if (Theirs != Ours)
                Differs = true;
        }
    });
    return !Differs;
}

void TRgbConversion::FillTable() const {
    FTable = TLargeBuffer(ColoursOfOneRed * 256 * sizeof(std::uint32_t));
    auto* Table = reinterpret_cast<std::uint32_t*>(FTable.Data());
    OnEveryCore([&](unsigned First, unsigned Step) {
        std::vector<std::uint8_t> Colours(3 * ColoursOfOneRed), Out(Colours.size());
        for (unsigned Red = First; Red < 256; Red += Step) {
            ColoursOfRed(FOrder, Red, Colours.data());
            cmsDoTransform(FTransform, Colours.data(), Out.data(), ColoursOfOneRed);
            std::uint32_t* Row = Table + std::size_t(Red) * ColoursOfOneRed;
            for (std::size_t Colour = 0; Colour < ColoursOfOneRed; ++Colour)
                Row[Colour] = Out[3 * Colour] | Out[3 * Colour + 1] << 8 |
                              std::uint32_t(Out[3 * Colour + 2]) << 16;
        }
    });
}

void TRgbConversion::ThroughLcms(const std::uint8_t* In, std::uint8_t* Bgr,
                                 std::size_t Pixels) const {
    constexpr std::size_t Most = std::size_t(1) << 30; // lcms2 counts pixels in 32 bits
    for (std::size_t Done = 0; Done < Pixels; Done += Most)
        cmsDoTransform(FTransform, In + 3 * Done, Bgr + 3 * Done,
                       cmsUInt32Number(std::min(Most, Pixels - Done)));
}

void TRgbConversion::Settle() const {
    std::call_once(FSettling, [this] {
        if (!FShaper || !ShaperMatchesEveryColour()) {
            FShaper.reset();
            FillTable();
        }
        FSettled.store(true, std::memory_order_release);
    });
}

TRgbConversion::TPath TRgbConversion::Path() const {
    Settle();
    return FShaper ? TPath::MatrixShaper : TPath::Table;
}

void TRgbConversion::ToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const {
    if (!FSettled.load(std::memory_order_acquire)) {
        if (FStarted.exchange(true))
            return ThroughLcms(In, Bgr, Pixels);
        Settle();
    }
    if (FShaper)
        return FShaper->Convert(In, Bgr, Pixels);
    const auto* Table = reinterpret_cast<const std::uint32_t*>(FTable.Data());
    if (FOrder == TRgbOrder::Rgb)
        return LookUpPixels(Table, In, Bgr, Pixels, RgbColor);
    LookUpPixels(Table, In, Bgr, Pixels, BgrColor);
}

} // namespace zentrova
