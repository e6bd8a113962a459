#include "decoded_source.h"

#include "errors.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace zentrova {

void FailDecoding(const std::string& FileName, const std::string& Cause) {
    throw EInvalidGraphic("Cannot read file \"" + FileName + "\". " + Cause);
}

std::uint64_t WholeImageMemoryLimit() {
    return std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGESIZE)) / 4;
}

void CheckDecodedWholeFits(const std::string& FileName, std::uint64_t Bytes,
                           const std::string& What, const std::string& SaveInstead) {
    const std::uint64_t Limit = WholeImageMemoryLimit();
    if (Bytes <= Limit)
        return;
    constexpr std::uint64_t MiB = 1 << 20;
    throw EBitmapFormatError("Cannot read file \"" + FileName + "\". " + What +
                             " is decoded whole, which takes " + std::to_string(Bytes / MiB) +
                             " MiB, more than a quarter of this machine's memory (" +
                             std::to_string(Limit / MiB) + " MiB); save it " + SaveInstead);
}

TDecodedSource::TDecodedSource(TDecodedImage Image)
    : FFormat(Image.Format), FWidth(Image.Width), FHeight(Image.Height), FFileSize(Image.FileSize),
      FModified(Image.Modified), FDecoder(std::move(Image.Decoder)),
      FDecodeAhead(Image.DecodeAhead), FProfileChecksum(std::move(Image.ProfileChecksum)),
      FReadEnd(Image.Height) {}

// The decoder must not outlive a decode still under way on the other thread.
TDecodedSource::~TDecodedSource() {
    if (FPending.valid())
        FPending.wait();
}

void TDecodedSource::Decode(TBand& Band, int Top, int Rows) {
    const std::size_t Stride = 3 * std::size_t(FWidth);
    if (Band.Pixels.Size() < Stride * Rows)
        Band.Pixels = TLargeBuffer(Stride * Rows);
    Band.Top = -1;
    FDecoder->DecodeRows(Top, Rows, Band.Pixels.Data(), Stride);
    Band.Top = Top;
    Band.Rows = Rows;
}

void TDecodedSource::LoadBand(int Top, int Rows) {
    if (FPending.valid()) {
        FPending.get(); // the next band's failure surfaces here, when its cells are asked for
        FBand = std::move(FNext);
    }
    if (!Holds(FBand, Top, Rows)) {
        FBand.reset();
        FBand = FBands->Take(MostBandsOut());
        Decode(*FBand, Top, Rows);
    }
    DecodeAhead(Top + Rows, std::min(Rows, std::min(FReadEnd, FHeight) - (Top + Rows)));
}

void TDecodedSource::DecodeAhead(int Top, int Rows) {
    if (!FDecodeAhead || Rows <= 0)
        return;
    FNext = FBands->Take(MostBandsOut());
    FPending = std::async(std::launch::async, [this, Top, Rows] { Decode(*FNext, Top, Rows); });
}

// The band read, the one decoded ahead, and the one before, whose cells may still be painting:
// a band more would let the pass run further ahead of the encoders, which gains nothing.
std::size_t TDecodedSource::MostBandsOut() const {
    return FDecodeAhead ? 3 : 2;
}

bool TDecodedSource::Holds(const std::shared_ptr<TBand>& Band, int Top, int Rows) {
    return Band && Band->Top == Top && Band->Rows == Rows;
}

void TDecodedSource::Reach(int Top, int Rows) {
    if (!Holds(FBand, Top, Rows))
        LoadBand(Top, Rows);
}

namespace {

void CopyCell(const std::uint8_t* Band, std::size_t Stride, TTileBitmap& Tile, int X, int RunWidth,
              int Rows) {
    for (int Row = 0; Row < Rows; ++Row)
        std::memcpy(Tile.ScanLine(Row), Band + Row * Stride + 3 * std::size_t(X),
                    3 * std::size_t(RunWidth));
}

} // namespace

void TDecodedSource::ReadCell(TTileBitmap& Tile, int X, int RunWidth, int Top, int Rows) {
    Reach(Top, Rows);
    CopyCell(FBand->Pixels.Data(), 3 * std::size_t(FWidth), Tile, X, RunWidth, Rows);
}

namespace {
// Painting cells on the encoders' threads costs a band more; past this, the pass's thread copies.
constexpr std::size_t MostPaintedBandBytes = 32 << 20;
} // namespace

TCellPaint TDecodedSource::TakeCell(const TTileBitmap& Tile, int X, int RunWidth, int Top,
                                    int Rows) {
    if (3 * std::size_t(FWidth) * std::size_t(Tile.Height()) > MostPaintedBandBytes)
        return {};
    Reach(Top, Rows);
    return [Band = std::shared_ptr<const TBand>(FBand), Stride = 3 * std::size_t(FWidth), X,
            RunWidth, Rows](TTileBitmap& Tile) {
        CopyCell(Band->Pixels.Data(), Stride, Tile, X, RunWidth, Rows);
    };
}

} // namespace zentrova
