#include "jpeg_encoder.h"

#include "errors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <new>
#include <string>

#include <jpeglib.h>

#include <jerror.h> // after jpeglib.h, whose types its macros use

namespace zentrova {
namespace {

constexpr std::size_t StagingSize = 4096;
constexpr std::size_t GrowthStep = 8192;

// The library sees only Pub; error_exit finds the jump buffer behind it.
struct TErrorManager {
    jpeg_error_mgr Pub;
    std::jmp_buf JumpBuffer;
};

struct TDestination {
    jpeg_destination_mgr Pub;
    JOCTET* Staging;
    std::vector<std::uint8_t>* Out;
    std::size_t MaxBytes;
    bool StreamFull; // the memory buffer could not take the bytes handed to it
};

// error_exit only jumps: it must not return into the library, and no exception may cross the
// library's frames. msg_code is already set by the library's ERREXIT.
void ErrorExit(j_common_ptr Info) {
    std::longjmp(reinterpret_cast<TErrorManager*>(Info->err)->JumpBuffer, 1);
}

void EmitMessage(j_common_ptr, int) {}

void OutputMessage(j_common_ptr) {}

void ResetErrorManager(j_common_ptr Info) {
    Info->err->num_warnings = 0;
    Info->err->msg_code = 0;
}

TDestination& DestinationOf(j_compress_ptr Info) {
    return *reinterpret_cast<TDestination*>(Info->dest);
}

// Called from library frames: reports failure instead of throwing.
bool Append(TDestination& Destination, const JOCTET* Bytes, std::size_t Count) noexcept {
    std::vector<std::uint8_t>& Out = *Destination.Out;
    if (Count > Destination.MaxBytes - Out.size())
        return false;
    try {
        if (Out.size() + Count > Out.capacity()) {
            const std::size_t Wanted = std::max(Out.capacity() * 2, Out.size() + Count);
            Out.reserve((Wanted + GrowthStep - 1) / GrowthStep * GrowthStep);
        }
        Out.insert(Out.end(), Bytes, Bytes + Count);
        return true;
    } catch (...) {
        return false;
    }
}

void ResetStaging(TDestination& Destination) {
    Destination.Pub.next_output_byte = Destination.Staging;
    Destination.Pub.free_in_buffer = StagingSize;
}

void InitDestination(j_compress_ptr Info) {
    TDestination& Destination = DestinationOf(Info);
    Destination.Staging = static_cast<JOCTET*>((*Info->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(Info), JPOOL_IMAGE, StagingSize * sizeof(JOCTET)));
    ResetStaging(Destination);
}

boolean EmptyOutputBuffer(j_compress_ptr Info) {
    TDestination& Destination = DestinationOf(Info);
    if (!Append(Destination, Destination.Staging, StagingSize)) {
        Destination.StreamFull = true;
        ERREXIT(Info, JERR_FILE_WRITE);
    }
    ResetStaging(Destination);
    return TRUE;
}

void TermDestination(j_compress_ptr Info) {
    TDestination& Destination = DestinationOf(Info);
    const std::size_t Count = StagingSize - Destination.Pub.free_in_buffer;
    if (Count > 0 && !Append(Destination, Destination.Staging, Count)) {
        Destination.StreamFull = true;
        ERREXIT(Info, JERR_FILE_WRITE);
    }
}

// The one function that holds the jump target. It makes every library call of one image in
// the writer's fixed order, and returns false when the library jumped back. Nothing
// here has a destructor, and no local assigned after setjmp is read after the jump. The caller
// owns the compression object and destroys it on both outcomes.
// The writer's settings, the same for a whole stream, an abbreviated one and the tables.
void SetUp(jpeg_compress_struct* Info, TDestination* Destination, int Width, int Height,
           int Quality) {
    jpeg_create_compress(Info);
    Info->dest = &Destination->Pub;
    Info->image_width = static_cast<JDIMENSION>(Width);
    Info->image_height = static_cast<JDIMENSION>(Height);
    Info->input_components = 3;
    Info->in_color_space = JCS_EXT_BGR; // the tile's byte order; the JPEG is the same YCbCr
    jpeg_set_defaults(Info);
    jpeg_set_quality(Info, Quality, TRUE);
    Info->dct_method = JDCT_FLOAT;
}

bool CompressRows(jpeg_compress_struct* Info, TErrorManager* Errors, TDestination* Destination,
                  int Width, int Height, const std::uint8_t* const* Rows, TJpegStream Stream,
                  int Quality) {
    if (setjmp(Errors->JumpBuffer))
        return false;
    SetUp(Info, Destination, Width, Height, Quality);
    // An abbreviated stream leaves the tables, and with them the JFIF marker, to its container.
    const bool Whole = Stream == TJpegStream::Interchange;
    Info->write_JFIF_header = Whole ? TRUE : FALSE;
    if (!Whole)
        jpeg_suppress_tables(Info, TRUE);
    jpeg_start_compress(Info, Whole ? TRUE : FALSE);
    while (Info->next_scanline < Info->image_height) {
        JSAMPROW Row = const_cast<JSAMPROW>(Rows[Info->next_scanline]); // only read
        jpeg_write_scanlines(Info, &Row, 1);
    }
    jpeg_finish_compress(Info);
    return true;
}

// The tables-only stream of the same settings, as jpeg_write_tables makes it.
bool CompressTables(jpeg_compress_struct* Info, TErrorManager* Errors, TDestination* Destination,
                    int Quality) {
    if (setjmp(Errors->JumpBuffer))
        return false;
    SetUp(Info, Destination, 16, 16, Quality);
    jpeg_write_tables(Info);
    return true;
}

// Owns the compression object of one image: the one place that calls jpeg_destroy_compress,
// which is safe on an object that jpeg_create_compress never finished.
struct TCompressObject {
    jpeg_compress_struct Info{};
    TCompressObject() = default;
    TCompressObject(const TCompressObject&) = delete;
    TCompressObject& operator=(const TCompressObject&) = delete;
    ~TCompressObject() { jpeg_destroy_compress(&Info); }
};

enum class TOutcome { Done, LibraryError, StreamFull };

} // namespace

namespace {

// Runs Compress (one of the C-shaped functions above) with the writer's error and destination
// managers into Out, and turns the library's failure into the system's exception.
template <class TCompress>
void RunCompression(std::vector<std::uint8_t>& Out, std::size_t MaxBytes, TCompress Compress) {
    Out.clear();
    TErrorManager Errors;
    jpeg_std_error(&Errors.Pub);
    Errors.Pub.error_exit = ErrorExit;
    Errors.Pub.emit_message = EmitMessage;
    Errors.Pub.output_message = OutputMessage;
    Errors.Pub.reset_error_mgr = ResetErrorManager;
    Errors.Pub.trace_level = 0;
    Errors.Pub.num_warnings = 0;

    TDestination Destination{};
    Destination.Pub.init_destination = InitDestination;
    Destination.Pub.empty_output_buffer = EmptyOutputBuffer;
    Destination.Pub.term_destination = TermDestination;
    Destination.Out = &Out;
    Destination.MaxBytes = MaxBytes;

    TOutcome Outcome;
    {
        TCompressObject Object;
        Object.Info.err = &Errors.Pub;
        if (Compress(&Object.Info, &Errors, &Destination))
            Outcome = TOutcome::Done;
        else
            Outcome = Destination.StreamFull ? TOutcome::StreamFull : TOutcome::LibraryError;
    }
    if (Outcome == TOutcome::Done)
        return;
    Out.clear();
    if (Outcome == TOutcome::StreamFull)
        throw EStreamError("Out of memory while expanding memory stream");
    if (Errors.Pub.msg_code == JERR_OUT_OF_MEMORY)
        throw EOutOfMemory("Out of memory");
    throw EJPEG("JPEG error #" + std::to_string(Errors.Pub.msg_code));
}

} // namespace

void EncodeJpegRows(int Width, int Height, const std::uint8_t* const* Rows,
                    std::vector<std::uint8_t>& Out, std::size_t MaxBytes, TJpegStream Stream,
                    int Quality) {
    RunCompression(
        Out, MaxBytes, [&](jpeg_compress_struct* Info, TErrorManager* Errors, TDestination* Dest) {
            return CompressRows(Info, Errors, Dest, Width, Height, Rows, Stream, Quality);
        });
}

std::vector<std::uint8_t> JpegTables(int Quality) {
    std::vector<std::uint8_t> Out;
    RunCompression(Out, std::numeric_limits<std::size_t>::max(),
                   [&](jpeg_compress_struct* Info, TErrorManager* Errors, TDestination* Dest) {
                       return CompressTables(Info, Errors, Dest, Quality);
                   });
    return Out;
}

void EncodeJpegSegment(const TTileBitmap& Tile, std::vector<std::uint8_t>& Out, TJpegStream Stream,
                       int Quality) {
    std::vector<const std::uint8_t*> Rows;
    try {
        Rows.resize(static_cast<std::size_t>(Tile.Height()));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory");
    }
    for (int Row = 0; Row < Tile.Height(); ++Row)
        Rows[static_cast<std::size_t>(Row)] = Tile.ScanLine(Row);
    EncodeJpegRows(Tile.Width(), Tile.Height(), Rows.data(), Out,
                   std::numeric_limits<std::size_t>::max(), Stream, Quality);
}

std::vector<std::uint8_t> EncodeJpegSegment(const TTileBitmap& Tile) {
    std::vector<std::uint8_t> Out;
    EncodeJpegSegment(Tile, Out);
    return Out;
}

} // namespace zentrova
