#include "jpeg_source.h"

#include "jpeg_decoding.h"
#include "parallel_jpeg_decoder.h"

namespace zentrova {

TDecodedImage ReadJpegImage(TSourceFile File, unsigned Threads) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TJpegDecoder>(std::move(File));
    Decoder->ReadHeader();
    const int Width = Decoder->Width(), Height = Decoder->Height();
    return {"jpeg", Width, Height, Size, Modified, MakeJpegRowDecoder(std::move(Decoder), Threads)};
}

} // namespace zentrova
