/*
 * Picks a reader by the file's first bytes and hands it the open file. The file is opened and
 * locked once, its head is read, and only then is it moved into the chosen reader, so nothing here
 * may use File after that.
 */
#include "image_source.h"

#include "bmp_source.h"
#include "decoded_source.h"
#include "jpeg2000_codestream.h"
#include "jpeg2000_source.h"
#include "jpeg_source.h"
#include "png_source.h"
#include "tiff_source.h"

#include <cstring>

namespace zentrova {

// Whatever is none of the others goes to the bitmap reader, which says why it will not read it,
// as it always has.
const char* FormatOfContent(const std::uint8_t* Head, std::size_t Size) {
    const auto Starts = [&](const char* Magic, std::size_t Length) {
        return Size >= Length && std::memcmp(Head, Magic, Length) == 0;
    };
    // The magic holds a zero byte, so its length is passed and not measured. The star (42) is
    // classic TIFF, the plus (43) BigTIFF, in either byte order.
    if (Starts("II*\0", 4) || Starts("MM\0*", 4) || Starts("II+\0", 4) || Starts("MM\0+", 4))
        return "tiff";
    if (Starts("\xFF\xD8\xFF", 3))
        return "jpeg";
    if (Starts("\x89PNG\r\n\x1A\n", 8))
        return "png";
    // The kind is an empty string for other content, so its first character is the test.
    if (*Jpeg2000KindOfContent(Head, Size))
        return "jpeg2000";
    return "bmp";
}

std::unique_ptr<IImageSource> OpenImageSource(const std::string& FileName,
                                              const TSourceOptions& Options) {
    TSourceFile File = TSourceFile::Open(FileName, Options.Lock);
    std::uint8_t Head[12] = {};
    // Got may be under 12: an empty file matches no magic and goes to the bitmap reader.
    const std::size_t Got = ReadAt(File.Handle.Get(), Head, sizeof Head, 0);
    const std::string Format = FormatOfContent(Head, Got);
    if (Format == "tiff")
        return OpenTiffSource(std::move(File), Options.Background, Options.Colors);
    if (Format == "jpeg")
        return std::make_unique<TDecodedSource>(
            ReadJpegImage(std::move(File), std::nullopt, Options.Colors));
    if (Format == "jpeg2000")
        return OpenJpeg2000Source(std::move(File), Options.Background, Options.Colors);
    if (Format == "png")
        return std::make_unique<TDecodedSource>(
            ReadPngImage(std::move(File), Options.Background, Options.Colors));
    return std::make_unique<TSourceBitmap>(std::move(File));
}

} // namespace zentrova
