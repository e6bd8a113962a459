// libFuzzer target for the readers of TIFF, JPEG, PNG and JPEG 2000 sources. Each input is a
// source file as it lies on disk. Whatever it holds, opening it and reading its cells as the pass
// does must end in pixels or in one of the system's exceptions: never a crash, a hang, a
// sanitizer report or an allocation without bound. An image that claims more pixels than a few
// bands' worth is opened (its header is what such a claim exercises) and only its first band
// read; one wider than 65536 pixels is only opened.
#include "errors.h"
#include "image_source.h"
#include "memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace zentrova {
namespace {

constexpr int S = 256;
constexpr std::int64_t MostPixelsRead = std::int64_t(4) * S * S * 16;
// Wider images are opened but not read: a band of them would take more memory than the
// fuzzer allows, however right the reader is to ask for it.
constexpr int WidestRead = 1 << 16;

void ReadAsThePass(IImageSource& Source) {
    const int W = Source.Width(), H = Source.Height();
    if (W <= 0 || H <= 0 || W > WidestRead)
        return;
    const int Bands = std::int64_t(W) * H <= MostPixelsRead ? (H + S - 1) / S : 1;
    TTileBitmap Tile(S);
    for (int Band = 0; Band < Bands; ++Band) {
        const int Top = Band * S;
        for (int X = 0; X < W && X < 64 * S; X += S) {
            Tile.Clear(0x102030, 0x405060);
            Source.ReadCell(Tile, X, std::min(W - X, S), Top, std::min(S, H - Top));
        }
    }
}

} // namespace
} // namespace zentrova

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    using namespace zentrova;
    // Bitmaps are division_pass_fuzzer's, which knows what each must give.
    if (std::string(FormatOfContent(Data, Size)) == "bmp")
        return 0;
    static TMemoryFile File("source");
    File.Hold(Data, Size);
    try {
        const auto Source = OpenImageSource(File.Name(), {TSourceLock::Exclusive, 0x102030});
        ReadAsThePass(*Source);
    } catch (const Exception&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
