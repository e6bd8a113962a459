#include "tile_format.h"

#include "file_handle.h"
#include "webp_encoder.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zentrova {

namespace {

bool IsWholeJpeg(int File, std::int64_t Size) {
    std::uint8_t Start[2] = {}, End[2] = {};
    return ::pread(File, Start, 2, 0) == 2 && ::pread(File, End, 2, Size - 2) == 2 &&
           Start[0] == 0xFF && Start[1] == 0xD8 && End[0] == 0xFF && End[1] == 0xD9;
}

// A WebP's RIFF header gives the length of all that follows it, so a file cut short, or one
// whose data never reached the disk (zeros), does not match its own header.
bool IsWholeWebp(int File, std::int64_t Size) {
    std::uint8_t Header[12] = {};
    if (::pread(File, Header, sizeof Header, 0) != sizeof Header ||
        std::memcmp(Header, "RIFF", 4) != 0 || std::memcmp(Header + 8, "WEBP", 4) != 0)
        return false;
    const std::int64_t Length = std::int64_t(Header[4]) | std::int64_t(Header[5]) << 8 |
                                std::int64_t(Header[6]) << 16 | std::int64_t(Header[7]) << 24;
    return Length + 8 == Size;
}

} // namespace

TTileFormat TTileFormat::Of(TTileFormatKind Kind) {
    return {Kind, Kind == TTileFormatKind::Webp ? WebpQuality : JpegQuality};
}

const char* TTileFormat::Name() const {
    return Kind == TTileFormatKind::Webp ? "webp" : "jpeg";
}

const char* TTileFormat::Suffix() const {
    return Kind == TTileFormatKind::Webp ? "webp" : "jpg";
}

bool TTileFormat::Names(std::string_view File) const {
    const std::string Ending = std::string(".") + Suffix();
    return File.ends_with(Ending);
}

// A JPEG's headers and tables alone are longer than 300 bytes. A WebP's RIFF, chunk and frame
// headers take 30 bytes; libwebp writes 60 for one pixel.
std::int64_t TTileFormat::MinimumBytes() const {
    return Kind == TTileFormatKind::Webp ? 40 : 300;
}

bool TTileFormat::LooksWhole(const std::string& Path, std::int64_t Size) const {
    const TFileHandle File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.IsOpen() || Size < 2)
        return false;
    return Kind == TTileFormatKind::Webp ? IsWholeWebp(File.Get(), Size)
                                         : IsWholeJpeg(File.Get(), Size);
}

TTiffTileFields TTileFormat::TiffFields() const {
    enum : std::uint16_t { Jpeg = 7, Webp = 50001, Rgb = 2, YCbCr = 6 };
    // geotiff.js, the viewer page's tile source, takes a WebP tile as the browser decodes it,
    // four samples a pixel, whatever the file says: a file of three shows stripes there. A
    // fourth, an alpha that no tile has (libtiff then gives 255), makes every reader agree.
    // libwebp writes at most 3.3 bytes a pixel, for random black and white pixels at method 0
    // and quality 100, and far less at the methods that weigh rate against distortion.
    if (Kind == TTileFormatKind::Webp)
        return {Webp, Rgb, 4, {}, false, 4, 2048};
    // libjpeg-turbo's bound for a 4:2:0 image (tj3JPEGBufSize: 3 bytes a pixel and 2048 for
    // headers), which no stream of the writer's settings exceeds.
    return {Jpeg, YCbCr, 3, JpegTables(Quality), true, 3, 2048};
}

void TTileFormat::Encode(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out,
                         TJpegStream Stream) const {
    if (Kind == TTileFormatKind::Webp)
        return EncodeWebpSegment(Tile, Out, Quality);
    EncodeJpegSegment(Tile, Out, Stream, Quality);
}

bool ParseTileFormatName(std::string_view Name, TTileFormatKind& Kind) {
    for (const TTileFormatKind Each : {TTileFormatKind::Jpeg, TTileFormatKind::Webp})
        if (Name == TTileFormat{Each}.Name()) {
            Kind = Each;
            return true;
        }
    return false;
}

} // namespace zentrova
