#include "webp_encoder.h"

#include <new>
#include <string>

#include <webp/encode.h>

namespace zentrova {
namespace {

// bench/webp_quality (bench/RESULTS.md): on the photograph's tiles, method 4 (libwebp's default)
// gives 6 % fewer bytes than 2 at the same SSIM for 1.4 times the time, and 6 costs 1.6 times
// the time for no gain. Spatial noise shaping moves bits towards smooth areas for the eye's sake,
// which costs SSIM: without it the tiles are 10 % smaller at the same SSIM.
constexpr int WebpMethod = 4;
constexpr int WebpNoiseShaping = 0;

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
