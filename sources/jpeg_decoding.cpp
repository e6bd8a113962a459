/*
 * Decodes a JPEG in row order through libjpeg. The constructor ties the error handlers and the
 * file input to the decompressor, ReadHeader takes the header, the colour profile and the start of
 * the data, and DecodeRows starts decompression on its first call and then only moves forward.
 * Calls that can fail while reading go through a step that sets its own jump target, because a
 * jump into a function that has returned is undefined. Check then turns a failed step into an
 * error with the file's name.
 */
#include "jpeg_decoding.h"

#include "errors.h"
#include "jpeg_entropy_index.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zentrova {

namespace {

constexpr std::size_t InputBufferBytes = 64 * 1024;

// Only formats and jumps: nothing here throws, frees or prints.
extern "C" void OnJpegError(j_common_ptr Info) {
    // Public is the first member of TJpegError, so libjpeg's pointer to it is also a pointer to
    // the whole.
    auto* Error = reinterpret_cast<TJpegError*>(Info->err);
    (*Info->err->format_message)(Info, Error->Message);
    std::longjmp(Error->Jump, 1);
}

extern "C" void OnJpegMessage(j_common_ptr Info, int Level) {
    // Warnings come with level -1 and trace messages with 0 or more. Only the warning about data
    // ending early becomes an error; the others are dropped.
    if (Level < 0 && Info->err->msg_code == JWRN_JPEG_EOF)
        OnJpegError(Info);
}

// UseFileInput leaves the buffer empty, so the first read already calls FillInputBuffer.
extern "C" void InitSource(j_decompress_ptr) {}

// A marker's number is relative to the first interval the decompressor sees; the state carries
// a 0xFF that ended the previous buffer.
void RenumberRestarts(TJpegInput& Input, JOCTET* Bytes, std::size_t Count) {
    for (std::size_t I = 0; I < Count; ++I) {
        // With a shift of 3, RST5 becomes RST2 and RST1 becomes RST6. A stuffed zero after 0xFF is
        // outside the range and stays as it is.
        if (Input.AfterMarkerByte && Bytes[I] >= JPEG_RST0 && Bytes[I] <= JpegRst7)
            Bytes[I] = JOCTET(JPEG_RST0 + ((Bytes[I] - JPEG_RST0 - Input.RestartShift) & 7));
        // Kept in Input, so a marker split between two buffers is still recognised.
        Input.AfterMarkerByte = Bytes[I] == 0xFF;
    }
}

extern "C" boolean FillInputBuffer(j_decompress_ptr Info) {
    auto* Input = reinterpret_cast<TJpegInput*>(Info->src);
    // The prefix is handed out once, from its own memory and without renumbering; an empty one
    // falls through to the file.
    if (!Input->PrefixServed) {
        Input->PrefixServed = true;
        if (!Input->Prefix.empty()) {
            Input->Public.next_input_byte = Input->Prefix.data();
            Input->Public.bytes_in_buffer = Input->Prefix.size();
            return TRUE;
        }
    }
    const std::size_t Got =
        ReadAt(Input->Descriptor, Input->Buffer.data(), Input->Buffer.size(), Input->Offset);
    // Offset is the file position just past the buffer's contents, which NextInputOffset depends
    // on.
    Input->Offset += std::int64_t(Got);
    if (Got == 0) {
        // With the handlers of UseJpegErrors this does not return but jumps out to the step. Under
        // a handler that does return, libjpeg gets an end marker, static because it keeps the
        // pointer.
        WARNMS(Info, JWRN_JPEG_EOF);
        static const JOCTET EndOfImage[] = {0xFF, JPEG_EOI};
        Input->Public.next_input_byte = EndOfImage;
        Input->Public.bytes_in_buffer = 2;
        return TRUE;
    }
    if (Input->RestartShift != 0)
        RenumberRestarts(*Input, Input->Buffer.data(), Got);
    Input->Public.next_input_byte = Input->Buffer.data();
    Input->Public.bytes_in_buffer = Got;
    return TRUE;
}

extern "C" void SkipInputData(j_decompress_ptr Info, long Bytes) {
    auto* Input = reinterpret_cast<TJpegInput*>(Info->src);
    while (Bytes > 0) {
        if (std::size_t(Bytes) <= Input->Public.bytes_in_buffer) {
            Input->Public.next_input_byte += Bytes;
            Input->Public.bytes_in_buffer -= std::size_t(Bytes);
            return;
        }
        Bytes -= long(Input->Public.bytes_in_buffer);
        Input->Public.bytes_in_buffer = 0;
        // Once the file is being read, the rest of the skip only moves the offset: with 10 bytes
        // in the buffer, a skip of 100 adds 90. Before that, the next buffer has to be fetched so
        // that the prefix is counted too.
        if (Input->PrefixServed) {
            Input->Offset += Bytes;
            return;
        }
        (void)FillInputBuffer(Info);
    }
}

extern "C" void TermSource(j_decompress_ptr) {}

} // namespace

void UseJpegErrors(jpeg_decompress_struct& Info, TJpegError& Error) {
    // jpeg_std_error fills in every handler, so ours are set after it. This comes before
    // jpeg_create_decompress, which keeps the err pointer. Error must stay in place as long as
    // Info is used.
    Info.err = jpeg_std_error(&Error.Public);
    Error.Public.error_exit = OnJpegError;
    Error.Public.emit_message = OnJpegMessage;
}

void UseFileInput(jpeg_decompress_struct& Info, TJpegInput& Input, int Descriptor,
                  std::int64_t Offset) {
    // Prefix, PrefixServed and RestartShift are left as the caller has them. Info keeps a pointer
    // to Input, which therefore must not move.
    Input.Public = {
        nullptr, 0, InitSource, FillInputBuffer, SkipInputData, jpeg_resync_to_restart, TermSource};
    Input.Descriptor = Descriptor;
    Input.Offset = Offset;
    Input.Buffer.resize(InputBufferBytes);
    Info.src = &Input.Public;
}

std::int64_t NextInputOffset(const TJpegInput& Input) {
    // Holds while the buffer has bytes of the file in it, not of the prefix: with Offset at 65536
    // and 65000 bytes unread, the answer is 536.
    return Input.Offset - std::int64_t(Input.Public.bytes_in_buffer);
}

// The libjpeg calls of each step, C-shaped: nothing with a destructor lives across the jump.
int ReadJpegHeader(j_decompress_ptr Info, TJpegError* Error) {
    // setjmp gives 0 when it is armed and 1 when OnJpegError jumps back here.
    if (setjmp(Error->Jump))
        return 1;
    jpeg_read_header(Info, TRUE);
    return 0;
}

int StartJpegDecompress(j_decompress_ptr Info, TJpegError* Error, J_COLOR_SPACE Output) {
    if (setjmp(Error->Jump))
        return 1;
    // Set between the two calls because reading the header puts libjpeg's default here, and
    // starting fixes the choice.
    Info->out_color_space = Output;
    jpeg_start_decompress(Info);
    return 0;
}

int ReadJpegScanlines(j_decompress_ptr Info, TJpegError* Error, JSAMPROW* Rows, int Count) {
    if (setjmp(Error->Jump))
        return 1;
    // libjpeg may give fewer rows than asked for, so the loop goes on from where it stopped. Count
    // must stay within the rows left in the image.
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

namespace {

// The profile of the markers, in Icc (malloc's, for the caller to free), and whether they make
// one (Read).
int ReadJpegProfile(j_decompress_ptr Info, TJpegError* Error, JOCTET** Icc, unsigned* Size,
                    int* Read) {
    if (setjmp(Error->Jump))
        return 1;
    *Read = jpeg_read_icc_profile(Info, Icc, Size);
    return 0;
}

// An APP2 marker that holds a piece of an ICC profile, whether or not the pieces make one.
bool HasProfileMarker(const jpeg_decompress_struct& Info) {
    static const char Name[] = "ICC_PROFILE"; // with its NUL, the marker's first 12 bytes
    // The list holds only markers that jpeg_save_markers asked for before the header was read, as
    // the constructor does.
    for (jpeg_saved_marker_ptr Marker = Info.marker_list; Marker; Marker = Marker->next)
        if (Marker->marker == JPEG_APP0 + 2 && Marker->data_length >= sizeof Name &&
            std::memcmp(Marker->data, Name, sizeof Name) == 0)
            return true;
    return false;
}

struct TMallocFree {
    void operator()(JOCTET* Bytes) const { std::free(Bytes); }
};

} // namespace

TJpegDecoder::TJpegDecoder(TSourceFile File) : FFile(std::move(File)) {
    UseJpegErrors(FInfo, FError);
    // Creation clears the structure except for the error manager, so the input is attached after
    // it.
    jpeg_create_decompress(&FInfo);
    UseFileInput(FInfo, FInput, FFile.Handle.Get(), 0);
    // There is no prefix here, so reads and skips go straight to the file.
    FInput.PrefixServed = true;
    FInfo.mem->max_memory_to_use = long(WholeImageMemoryLimit());
    // A marker holds at most 65533 bytes, so the profile's pieces are kept whole.
    jpeg_save_markers(&FInfo, JPEG_APP0 + 2, 0xFFFF);
}

TJpegDecoder::~TJpegDecoder() {
    jpeg_destroy_decompress(&FInfo);
}

void TJpegDecoder::ReadHeader(TColorHandling Colors) {
    Check(ReadJpegHeader(&FInfo, &FError));
    // libjpeg stops reading right after the SOS segment, so this is the first byte of
    // entropy-coded data. It has to be taken before decompression consumes more.
    FDataStart = NextInputOffset(FInput);
    ReadProfile(Colors);
    // True for progressive files and for sequential ones that keep components in separate scans;
    // libjpeg then holds the whole image as coefficients.
    if (jpeg_has_multiple_scans(&FInfo)) {
        // Every coefficient of every component, 2 bytes each, held until the last scan.
        std::uint64_t Coefficients = 0;
        for (int C = 0; C < FInfo.num_components; ++C) {
            const jpeg_component_info& Component = FInfo.comp_info[C];
            // One block more each way than the component covers. At 4000 x 3000 without
            // subsampling that is 501 x 376 x 64 coefficients a component, some 72 MB for three.
            Coefficients += std::uint64_t(Component.width_in_blocks + 1) *
                            (Component.height_in_blocks + 1) * DCTSIZE2;
        }
        CheckDecodedWholeFits(FFile.Name, 2 * Coefficients, "This progressive JPEG",
                              "as a baseline JPEG, or as a TIFF in strips or tiles");
    }
}

// Adobe's applications write CMYK inverted, 255 for no ink, and mark it with their APP14 marker,
// which Pillow and libvips read the same way.
void TJpegDecoder::ReadProfile(TColorHandling Colors) {
    // Grey is also decoded to three equal channels, since DecodeRows asks for BGR, so its profile
    // is applied to rows of that shape.
    const TProfiledSamples Samples =
        Cmyk() ? FInfo.saw_Adobe_marker ? TProfiledSamples::InvertedCmyk : TProfiledSamples::Cmyk
        : FInfo.num_components == 1 ? TProfiledSamples::GreyInBgr
                                    : TProfiledSamples::Bgr;
    const bool Marked = HasProfileMarker(FInfo);
    if (Marked && Colors == TColorHandling::ToSrgb) {
        JOCTET* Bytes = nullptr;
        unsigned Size = 0;
        int Read = 0;
        Check(ReadJpegProfile(&FInfo, &FError, &Bytes, &Size, &Read));
        // Takes over the bytes before anything below can throw, so they are freed on every way
        // out.
        const std::unique_ptr<JOCTET, TMallocFree> Owned(Bytes);
        if (!Read)
            throw EBitmapFormatError("Cannot read file \"" + FFile.Name +
                                     "\". Its embedded ICC profile is damaged (its APP2 markers do "
                                     "not make one); cut it with --keep-colors to take the pixels "
                                     "as stored");
        FProfile = ProfileFor({Bytes, Size}, Samples, std::uint64_t(Width()) * Height(), FFile.Name,
                              Colors);
    }
    // Also reached when the colours are to be kept as stored, since no profile is loaded then.
    if (Cmyk() && !FProfile)
        RefuseCmykAsStored("CMYK JPEG", Marked);
}

void TJpegDecoder::DecodeCmykRows(int Count, std::uint8_t* Bgr, std::size_t Stride) {
    constexpr int Batch = 16;
    const std::size_t RowBytes = 4 * std::size_t(Width());
    // The CMYK samples, 4 bytes a pixel, pass through a buffer of 16 rows that is used again for
    // each batch, so its size does not depend on Count.
    FCmyk.resize(RowBytes * Batch);
    FRows.resize(Batch);
    for (int Row = 0; Row < Batch; ++Row)
        FRows[Row] = FCmyk.data() + Row * RowBytes;
    for (int Done = 0; Done < Count; Done += Batch) {
        // The last batch may be shorter: 40 rows are read as 16, 16 and 8.
        const int Rows = std::min(Batch, Count - Done);
        Check(ReadJpegScanlines(&FInfo, &FError, FRows.data(), Rows));
        for (int Row = 0; Row < Rows; ++Row)
            FProfile->ToBgr(FRows[Row], Bgr + (Done + Row) * Stride, std::size_t(Width()));
    }
}

void TJpegDecoder::DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) {
    if (!FStarted) {
        Check(StartJpegDecompress(&FInfo, &FError, Cmyk() ? JCS_CMYK : JCS_EXT_BGR));
        FStarted = true;
    }
    // Rows can only be asked for in ascending order, as libjpeg does not go back. After rows 0 to
    // 99, a First of 150 skips 50.
    if (First > int(FInfo.output_scanline))
        Check(SkipJpegScanlines(&FInfo, &FError, First - int(FInfo.output_scanline)));
    if (Cmyk())
        return DecodeCmykRows(Count, Bgr, Stride);
    // libjpeg writes straight into the caller's buffer, so Stride must be at least 3 bytes a
    // pixel.
    FRows.resize(std::size_t(Count));
    for (int Row = 0; Row < Count; ++Row)
        FRows[Row] = Bgr + Row * Stride;
    Check(ReadJpegScanlines(&FInfo, &FError, FRows.data(), Count));
}

void TJpegDecoder::Check(int Status) const {
    if (Status != 0)
        FailDecoding(FFile.Name, FError.Message);
}

} // namespace zentrova
