// libFuzzer target for the JPEG decoded on many cores: the entropy-only index pass, the restart
// marker search, the streams made for slices. Each input is a JPEG file as it lies on disk. Its
// bands are decoded twice, by the parallel decoder (4 threads) and by the sequential one, and
// must come out the same: equal rows while both decode, the same failure where one fails. Any
// difference aborts, as does a crash, a hang, a sanitizer report or an allocation without bound.
// Images of more than 2^20 pixels are only opened.
#include "decoded_source.h"
#include "errors.h"
#include "jpeg_source.h"
#include "memory_file.h"
#include "source_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace zentrova {
namespace {

constexpr std::int64_t MostPixels = std::int64_t(1) << 20;
constexpr int BandRows = 48; // three rows of 4:2:0 MCUs, six of grey ones

struct TOutcome {
    std::vector<std::vector<std::uint8_t>> Bands;
    std::optional<std::string> Failure;
};

std::optional<TOutcome> Decode(const std::string& Name, unsigned Threads) {
    TOutcome Outcome;
    std::optional<TDecodedImage> Image;
    try {
        Image = ReadJpegImage(TSourceFile::Open(Name, TSourceLock::Shared), Threads);
    } catch (const Exception&) {
        return std::nullopt;
    }
    if (Image->Width <= 0 || Image->Height <= 0 ||
        std::int64_t(Image->Width) * Image->Height > MostPixels)
        return std::nullopt;
    const std::size_t Stride = 3 * std::size_t(Image->Width);
    for (int Top = 0; Top < Image->Height; Top += BandRows) {
        const int Rows = std::min(BandRows, Image->Height - Top);
        std::vector<std::uint8_t> Band(Stride * Rows, 0x5A);
        try {
            Image->Decoder->DecodeRows(Top, Rows, Band.data(), Stride);
        } catch (const Exception& Error) {
            Outcome.Failure = Error.what();
            break;
        }
        Outcome.Bands.push_back(std::move(Band));
    }
    return Outcome;
}

} // namespace
} // namespace zentrova

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    using namespace zentrova;
    if (Size < 3 || Data[0] != 0xFF || Data[1] != 0xD8 || Data[2] != 0xFF)
        return 0;
    static TMemoryFile File("jpeg");
    File.Hold(Data, Size);
    try {
        const std::optional<TOutcome> Parallel = Decode(File.Name(), 4);
        const std::optional<TOutcome> Sequential = Decode(File.Name(), 1);
        if (Parallel.has_value() != Sequential.has_value())
            std::abort();
        if (!Parallel)
            return 0;
        if (Parallel->Failure != Sequential->Failure) {
            std::fprintf(stderr, "failures differ: parallel \"%s\", sequential \"%s\"\n",
                         Parallel->Failure.value_or("none").c_str(),
                         Sequential->Failure.value_or("none").c_str());
            std::abort();
        }
        if (Parallel->Bands != Sequential->Bands) {
            std::fprintf(stderr, "rows differ\n");
            std::abort();
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
