#include "jpeg_source.h"

#include "errors.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace zentrova {

namespace {

constexpr std::size_t InputBufferBytes = 64 * 1024;

struct TJpegError {
    jpeg_error_mgr Public;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

// Only formats and jumps: nothing here throws, frees or prints.
extern "C" void OnJpegError(j_common_ptr Info) {
    auto* Error = reinterpret_cast<TJpegError*>(Info->err);
    (*Info->err->format_message)(Info, Error->Message);
    std::longjmp(Error->Jump, 1);
}

// Warnings are not shown; data that ends early is a failure, as a short file of any other
// format is, not a grey bottom.
extern "C" void OnJpegMessage(j_common_ptr Info, int Level) {
    if (Level < 0 && Info->err->msg_code == JWRN_JPEG_EOF)
        OnJpegError(Info);
}

// The file read through a buffer of its own, from its descriptor.
struct TJpegInput {
    jpeg_source_mgr Public;
    int Descriptor;
    std::int64_t Offset;
    std::vector<JOCTET> Buffer;
};

extern "C" void InitSource(j_decompress_ptr) {}

extern "C" boolean FillInputBuffer(j_decompress_ptr Info) {
    auto* Input = reinterpret_cast<TJpegInput*>(Info->src);
    const std::size_t Got =
        ReadAt(Input->Descriptor, Input->Buffer.data(), Input->Buffer.size(), Input->Offset);
    Input->Offset += std::int64_t(Got);
    if (Got == 0) {
        WARNMS(Info, JWRN_JPEG_EOF);
        static const JOCTET EndOfImage[] = {0xFF, JPEG_EOI};
        Input->Public.next_input_byte = EndOfImage;
        Input->Public.bytes_in_buffer = 2;
        return TRUE;
    }
    Input->Public.next_input_byte = Input->Buffer.data();
    Input->Public.bytes_in_buffer = Got;
    return TRUE;
}

extern "C" void SkipInputData(j_decompress_ptr Info, long Bytes) {
    auto* Input = reinterpret_cast<TJpegInput*>(Info->src);
    if (Bytes <= 0)
        return;
    if (std::size_t(Bytes) <= Input->Public.bytes_in_buffer) {
        Input->Public.next_input_byte += Bytes;
        Input->Public.bytes_in_buffer -= std::size_t(Bytes);
        return;
    }
    Input->Offset += Bytes - std::int64_t(Input->Public.bytes_in_buffer);
    Input->Public.bytes_in_buffer = 0;
}

extern "C" void TermSource(j_decompress_ptr) {}

// The libjpeg calls of each step, C-shaped: nothing with a destructor lives across the jump.
// Each returns 0, or 1 with the message in Error.
int ReadJpegHeader(j_decompress_ptr Info, TJpegError* Error) {
    if (setjmp(Error->Jump))
        return 1;
    jpeg_read_header(Info, TRUE);
    return 0;
}

int StartJpegDecompress(j_decompress_ptr Info, TJpegError* Error) {
    if (setjmp(Error->Jump))
        return 1;
    Info->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(Info);
    return 0;
}

int ReadJpegScanlines(j_decompress_ptr Info, TJpegError* Error, JSAMPROW* Rows, int Count) {
    if (setjmp(Error->Jump))
        return 1;
    for (int Done = 0; Done < Count;)
        Done += int(jpeg_read_scanlines(Info, Rows + Done, JDIMENSION(Count - Done)));
    return 0;
}

int SkipJpegScanlines(j_decompress_ptr Info, TJpegError* Error, int Count) {
    if (setjmp(Error->Jump))
        return 1;
    jpeg_skip_scanlines(Info, JDIMENSION(Count));
    return 0;
}

class TJpegDecoder final : public IRowDecoder {
  public:
    explicit TJpegDecoder(TSourceFile File) : FFile(std::move(File)) {
        FInfo.err = jpeg_std_error(&FError.Public);
        FError.Public.error_exit = OnJpegError;
        FError.Public.emit_message = OnJpegMessage;
        jpeg_create_decompress(&FInfo);
        FInput.Public = {
            nullptr,   0, InitSource, FillInputBuffer, SkipInputData, jpeg_resync_to_restart,
            TermSource};
        FInput.Descriptor = FFile.Handle.Get();
        FInput.Offset = 0;
        FInput.Buffer.resize(InputBufferBytes);
        FInfo.src = &FInput.Public;
        FInfo.mem->max_memory_to_use = long(WholeImageMemoryLimit());
    }
    ~TJpegDecoder() override { jpeg_destroy_decompress(&FInfo); }
    TJpegDecoder(const TJpegDecoder&) = delete;
    TJpegDecoder& operator=(const TJpegDecoder&) = delete;

    void ReadHeader() {
        Check(ReadJpegHeader(&FInfo, &FError));
        if (FInfo.jpeg_color_space == JCS_CMYK || FInfo.jpeg_color_space == JCS_YCCK)
            throw EBitmapFormatError("CMYK JPEG is not supported");
        if (jpeg_has_multiple_scans(&FInfo)) {
            // Every coefficient of every component, 2 bytes each, held until the last scan.
            std::uint64_t Coefficients = 0;
            for (int C = 0; C < FInfo.num_components; ++C) {
                const jpeg_component_info& Component = FInfo.comp_info[C];
                Coefficients += std::uint64_t(Component.width_in_blocks + 1) *
                                (Component.height_in_blocks + 1) * DCTSIZE2;
            }
            CheckDecodedWholeFits(FFile.Name, 2 * Coefficients, "This progressive JPEG",
                                  "as a baseline JPEG, or as a TIFF in strips or tiles");
        }
    }
    int Width() const { return int(FInfo.image_width); }
    int Height() const { return int(FInfo.image_height); }

    // Decompression starts at the first read: a progressive JPEG reads all its scans there.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        if (!FStarted) {
            Check(StartJpegDecompress(&FInfo, &FError));
            FStarted = true;
        }
        if (First > int(FInfo.output_scanline))
            Check(SkipJpegScanlines(&FInfo, &FError, First - int(FInfo.output_scanline)));
        FRows.resize(std::size_t(Count));
        for (int Row = 0; Row < Count; ++Row)
            FRows[Row] = Bgr + Row * Stride;
        Check(ReadJpegScanlines(&FInfo, &FError, FRows.data(), Count));
    }

  private:
    void Check(int Status) const {
        if (Status != 0)
            FailDecoding(FFile.Name, FError.Message);
    }

    TSourceFile FFile;
    TJpegError FError{};
    jpeg_decompress_struct FInfo{};
    TJpegInput FInput{};
    std::vector<JSAMPROW> FRows;
    bool FStarted = false;
};

} // namespace

TDecodedImage ReadJpegImage(TSourceFile File) {
    const std::int64_t Size = File.Size, Modified = File.Modified;
    auto Decoder = std::make_unique<TJpegDecoder>(std::move(File));
    Decoder->ReadHeader();
    const int Width = Decoder->Width(), Height = Decoder->Height();
    return {"jpeg", Width, Height, Size, Modified, std::move(Decoder)};
}

} // namespace zentrova
