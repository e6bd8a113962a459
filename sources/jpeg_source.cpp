#include "jpeg_source.h"

#include "jpeg_decoding.h"
#include "parallel_jpeg_decoder.h"

#include <cstdlib>
#include <string>

namespace zentrova {

namespace {

// Slices stay off unless ZENTROVA_JPEG_DECODING=slices: they were to be on only if they cut the
// q95 photograph at least 1.8 times as fast on 8 cores, and bench/jpeg_parallel measured less
// (bench/RESULTS.md), the pass itself being close to its bound there.
unsigned ThreadsFromEnvironment() {
    const char* Value = std::getenv("ZENTROVA_JPEG_DECODING");
    return Value && std::string(Value) == "slices" ? 0 : 1;
}

} // namespace

TDecodedImage ReadJpegImage(TSourceFile File, std::optional<unsigned> Threads) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TJpegDecoder>(std::move(File));
    Decoder->ReadHeader();
    const int Width = Decoder->Width(), Height = Decoder->Height();
    return {"jpeg",
            Width,
            Height,
            Size,
            Modified,
            MakeJpegRowDecoder(std::move(Decoder), Threads.value_or(ThreadsFromEnvironment()))};
}

} // namespace zentrova
