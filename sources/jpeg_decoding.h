// The libjpeg-turbo plumbing every JPEG decoder here shares, and the sequential decoder itself.
// TJpegError's error_exit only formats the message and jumps back into the C-shaped step that
// made the call; no C++ exception crosses a libjpeg frame. TJpegInput feeds a decompressor from
// a file descriptor, optionally after a prefix held in memory (a header made for one band) and
// with its restart markers renumbered, so that a band may start at any marker. A step returns 0,
// or 1 with libjpeg's message in the error's Message.
#pragma once

#include "color_profile.h"
#include "decoded_source.h"
#include "source_file.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace zentrova {

struct TJpegError {
    jpeg_error_mgr Public;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

// Warnings are not shown; data that ends early is a failure, as a short file of any other format
// is, not a grey bottom.
void UseJpegErrors(jpeg_decompress_struct& Info, TJpegError& Error);

struct TJpegInput {
    jpeg_source_mgr Public;
    int Descriptor = -1;
    std::int64_t Offset = 0;
    std::vector<JOCTET> Buffer;
    std::vector<JOCTET> Prefix; // served before the file's bytes
    bool PrefixServed = false;
    int RestartShift = 0; // RSTn is handed on as RST((n - RestartShift) mod 8)
    bool AfterMarkerByte = false;
};

void UseFileInput(jpeg_decompress_struct& Info, TJpegInput& Input, int Descriptor,
                  std::int64_t Offset);
// Where the next byte libjpeg has not consumed lies in the file.
std::int64_t NextInputOffset(const TJpegInput& Input);

int ReadJpegHeader(j_decompress_ptr Info, TJpegError* Error);
int StartJpegDecompress(j_decompress_ptr Info, TJpegError* Error,
                        J_COLOR_SPACE Output = JCS_EXT_BGR);
int ReadJpegScanlines(j_decompress_ptr Info, TJpegError* Error, JSAMPROW* Rows, int Count);
int SkipJpegScanlines(j_decompress_ptr Info, TJpegError* Error, int Count);

// The whole image on one thread, in order, as djpeg decodes it: the path every JPEG can take.
// Its rows are blue, green, red as libjpeg gives them, except for CMYK, whose rows it converts
// itself through the profile, since libjpeg gives no colours for them.
class TJpegDecoder final : public IRowDecoder {
  public:
    explicit TJpegDecoder(TSourceFile File);
    ~TJpegDecoder() override;
    TJpegDecoder(const TJpegDecoder&) = delete;
    TJpegDecoder& operator=(const TJpegDecoder&) = delete;

    // Reads the profile of the APP2 ICC_PROFILE markers unless Colors keeps the colours as
    // stored; refuses a damaged one, CMYK without one, and a progressive JPEG whose coefficients
    // would not fit.
    void ReadHeader(TColorHandling Colors = TColorHandling::ToSrgb);
    int Width() const { return int(FInfo.image_width); }
    int Height() const { return int(FInfo.image_height); }
    const jpeg_decompress_struct& Info() const { return FInfo; }
    const TSourceFile& File() const { return FFile; }
    std::int64_t DataStart() const { return FDataStart; }
    // What the rows are to go through; none when they are cut as stored.
    const std::shared_ptr<const TColorProfile>& Profile() const { return FProfile; }
    bool Cmyk() const {
        return FInfo.jpeg_color_space == JCS_CMYK || FInfo.jpeg_color_space == JCS_YCCK;
    }

    // Decompression starts at the first read: a progressive JPEG reads all its scans there.
    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override;

  private:
    void Check(int Status) const;
    void ReadProfile(TColorHandling Colors);
    void DecodeCmykRows(int Count, std::uint8_t* Bgr, std::size_t Stride);

    TSourceFile FFile;
    TJpegError FError{};
    jpeg_decompress_struct FInfo{};
    TJpegInput FInput{};
    std::vector<JSAMPROW> FRows;
    std::vector<std::uint8_t> FCmyk; // rows of CMYK samples, on their way to the profile
    std::shared_ptr<const TColorProfile> FProfile;
    std::int64_t FDataStart = 0;
    bool FStarted = false;
};

} // namespace zentrova
