#include "webp_encoder.h"

#include <new>
#include <string>

#include <webp/encode.h>

namespace zentrova {
namespace {

// bench/webp_quality.py (bench/RESULTS.md), on 160 tiles of the benchmark's photograph: method 4
// (libwebp's default) needs a third fewer bytes than method 2 for the SSIM of JPEG q90, and 6
// saves 6 % of the bytes for twice the time. Spatial noise shaping moves bits towards smooth
// areas for the eye's sake, which SSIM does not reward: without it the tiles are 15 % smaller at
// the same SSIM. At quality 95 the loop filter and the segments (which then share one quantizer)
// buy nothing: without them a tile takes 7 to 8 % less time, 0.2 % fewer bytes at the same SSIM,
// and a decoder has no filter to run.
constexpr int WebpMethod = 4;
constexpr int WebpNoiseShaping = 0;
constexpr int WebpFilterStrength = 0;
constexpr int WebpSegments = 1;

// Owns the picture and the memory writer of one encoding, freed on every path.
struct TWebpEncoding {
    WebPPicture Picture;
    WebPMemoryWriter Writer;
    bool PictureReady = false;

    TWebpEncoding() { WebPMemoryWriterInit(&Writer); }
    TWebpEncoding(const TWebpEncoding&) = delete;
    TWebpEncoding& operator=(const TWebpEncoding&) = delete;
    ~TWebpEncoding() {
        if (PictureReady)
            WebPPictureFree(&Picture);
        WebPMemoryWriterClear(&Writer);
    }
};

[[noreturn]] void Fail(WebPEncodingError Code) {
    if (Code == VP8_ENC_ERROR_OUT_OF_MEMORY || Code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        throw EOutOfMemory("Out of memory");
    throw EWebP("WebP error #" + std::to_string(int(Code)));
}

} // namespace

void EncodeWebpSegment(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out, int Quality) {
    Out.clear();
    WebPConfig Config;
    if (!WebPConfigInit(&Config))
        throw EWebP("WebP error: the library does not match its header");
    Config.quality = float(Quality);
    Config.method = WebpMethod;
    Config.sns_strength = WebpNoiseShaping;
    Config.filter_strength = WebpFilterStrength;
    Config.segments = WebpSegments;
    if (!WebPValidateConfig(&Config))
        throw EWebP("WebP error: quality " + std::to_string(Quality) + " is out of range");
    TWebpEncoding Encoding;
    if (!WebPPictureInit(&Encoding.Picture))
        throw EWebP("WebP error: the library does not match its header");
    Encoding.PictureReady = true;
    WebPPicture& Picture = Encoding.Picture;
    Picture.width = Tile.Width();
    Picture.height = Tile.Height();
    // The tile's rows lie RowStride apart from row 0 down, as libwebp's import reads them.
    if (!WebPPictureImportBGR(&Picture, Tile.ScanLine(0), int(Tile.RowStride())))
        Fail(Picture.error_code);
    Picture.writer = WebPMemoryWrite;
    Picture.custom_ptr = &Encoding.Writer;
    if (!WebPEncode(&Config, &Picture))
        Fail(Picture.error_code);
    try {
        Out.assign(Encoding.Writer.mem, Encoding.Writer.mem + Encoding.Writer.size);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory");
    }
}

} // namespace zentrova
