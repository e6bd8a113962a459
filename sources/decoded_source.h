// TDecodedSource: a source of a format that must be decoded (TIFF, JPEG, PNG) as the pass reads
// it. Its row decoder turns the image's rows, in order from the top, into blue, green, red; the
// source holds the decoded grid band the pass's cells are copied from. A decoder that decodes
// on one thread gets the next band to decode on a thread of its own while the pass encodes one,
// so that decoding overlaps encoding; memory: two bands of the image's width (3 x Width x 256
// bytes each) beside what the decoder holds. A decoder that shares a band out among threads
// keeps every core busy by itself, and its source holds one band. Cells taken to paint later
// (TakeCell) hold their band until painted: one band more while the pass moves on to the next,
// so only bands of at most 32 MiB (images up to 43690 pixels wide) are painted from. A
// decoding failure surfaces from the ReadCell that needs its band; the cells before it are whole.
// The decoder is used by one thread at a time and goes after its last use.
#pragma once

#include "image_source.h"
#include "large_buffer.h"
#include "recycling_pool.h"

#include <future>
#include <memory>
#include <string>

namespace zentrova {

class IRowDecoder {
  public:
    virtual ~IRowDecoder() = default;
    // Decodes image rows First ... First + Count - 1 into Bgr, 3 x Width bytes a row, Stride
    // apart. First lies at or below every row asked for before, so a sequential format skips
    // the rows in between. Fails with EInvalidGraphic naming the file and the cause.
    virtual void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) = 0;
};

// What a format's reader hands over once it has read the file's header.
struct TDecodedImage {
    const char* Format = "";
    int Width = 0;
    int Height = 0;
    std::int64_t FileSize = 0;
    std::int64_t Modified = 0;
    std::unique_ptr<IRowDecoder> Decoder;
    bool DecodeAhead = true;     // false for a decoder that decodes each band on several threads
    std::string ProfileChecksum; // of the profile the decoder converts through, if any
};

// Fails with EInvalidGraphic: "Cannot read file "<FileName>". <Cause>".
[[noreturn]] void FailDecoding(const std::string& FileName, const std::string& Cause);

// What a source may hold of an image that can only be decoded whole (a progressive JPEG, an
// interlaced PNG, one compressed strip): a quarter of the machine's memory. Refuses a larger
// one with EBitmapFormatError, saying what is too large (What) and how to save it instead.
void CheckDecodedWholeFits(const std::string& FileName, std::uint64_t Bytes,
                           const std::string& What, const std::string& SaveInstead);
std::uint64_t WholeImageMemoryLimit();

class TDecodedSource final : public IImageSource {
  public:
    explicit TDecodedSource(TDecodedImage Image);
    ~TDecodedSource() override;

    const char* Format() const override { return FFormat; }
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    std::int64_t FileSize() const override { return FFileSize; }
    std::int64_t ModifiedNanoseconds() const override { return FModified; }
    void ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override;
    TCellPaint TakeCell(const TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) override;
    void LimitReadAhead(int Rows) override { FReadEnd = Rows; }
    std::string ProfileChecksum() const override { return FProfileChecksum; }

  private:
    struct TBand {
        TLargeBuffer Pixels;
        int Top = -1;
        int Rows = 0;
    };
    void Decode(TBand& Band, int Top, int Rows);
    static bool Holds(const std::shared_ptr<TBand>& Band, int Top, int Rows);
    void Reach(int Top, int Rows);
    std::size_t MostBandsOut() const;
    void LoadBand(int Top, int Rows);
    void DecodeAhead(int Top, int Rows);

    const char* FFormat;
    int FWidth;
    int FHeight;
    std::int64_t FFileSize;
    std::int64_t FModified;
    std::unique_ptr<IRowDecoder> FDecoder;
    bool FDecodeAhead;
    std::string FProfileChecksum;
    int FReadEnd;
    // A band stays while cells taken from it are still to be painted, so the next one is
    // decoded into another.
    std::shared_ptr<TRecyclingPool<TBand>> FBands = TRecyclingPool<TBand>::Create();
    std::shared_ptr<TBand> FBand;
    std::shared_ptr<TBand> FNext;
    std::future<void> FPending; // decoding FNext
};

} // namespace zentrova
