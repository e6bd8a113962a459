/*
 * Decodes a JPEG held in memory to RGB rows and turns libjpeg's fatal errors into an exception.
 * DecodeJpeg wires up the error manager, then runs ReadHeader and ReadRows. Each of them sets its
 * own jump target, because a target is dead once the function that set it has returned. ErrorExit
 * jumps there, and DecodeJpeg throws only after the library has been left.
 */
#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace zentrova::test {
namespace {

// Pub must stay the first member: ErrorExit receives only the jpeg_error_mgr pointer and casts it
// back to the whole struct.
struct TErrorManager {
    jpeg_error_mgr Pub;
    std::jmp_buf JumpBuffer;
};

void ErrorExit(j_common_ptr Info) {
    std::longjmp(reinterpret_cast<TErrorManager*>(Info->err)->JumpBuffer, 1);
}

// Replaces the library's printing to stderr; warnings are still counted in num_warnings.
void OutputMessage(j_common_ptr) {}

// The two setjmp functions hold nothing with a destructor.
bool ReadHeader(jpeg_decompress_struct* Info, TErrorManager* Errors, const std::string* Bytes) {
    if (setjmp(Errors->JumpBuffer))
        return false;
    jpeg_create_decompress(Info);
    jpeg_mem_src(Info, reinterpret_cast<const unsigned char*>(Bytes->data()),
                 static_cast<unsigned long>(Bytes->size()));
    jpeg_read_header(Info, TRUE);
    Info->out_color_space = JCS_RGB;
    jpeg_start_decompress(Info);
    return true;
}

bool ReadRows(jpeg_decompress_struct* Info, TErrorManager* Errors, std::uint8_t* Rgb) {
    if (setjmp(Errors->JumpBuffer))
        return false;
    while (Info->output_scanline < Info->output_height) {
        // Row 3 of an image 20 pixels wide starts at byte 3 * 20 * 3 = 180.
        JSAMPROW Row = Rgb + std::size_t(Info->output_scanline) * Info->output_width * 3;
        jpeg_read_scanlines(Info, &Row, 1);
    }
    jpeg_finish_decompress(Info);
    return true;
}

struct TDecompressObject {
    jpeg_decompress_struct Info{};
    ~TDecompressObject() { jpeg_destroy_decompress(&Info); }
};

} // namespace

TDecodedImage DecodeJpeg(const std::string& Bytes) {
    TErrorManager Errors;
    jpeg_std_error(&Errors.Pub);
    Errors.Pub.error_exit = ErrorExit;
    Errors.Pub.output_message = OutputMessage;
    // Declared after Errors, so it is destroyed first, while err still points to a live object.
    TDecompressObject Decompress;
    Decompress.Info.err = &Errors.Pub;
    TDecodedImage Image;
    bool Done = ReadHeader(&Decompress.Info, &Errors, &Bytes);
    if (Done) {
        Image.Width = int(Decompress.Info.output_width);
        Image.Height = int(Decompress.Info.output_height);
        Image.Rgb.resize(std::size_t(Image.Width) * std::size_t(Image.Height) * 3);
        Done = ReadRows(&Decompress.Info, &Errors, Image.Rgb.data());
    }
    Image.Warnings = Errors.Pub.num_warnings;
    if (!Done)
        throw std::runtime_error("JPEG decode error #" + std::to_string(Errors.Pub.msg_code));
    return Image;
}

} // namespace zentrova::test
