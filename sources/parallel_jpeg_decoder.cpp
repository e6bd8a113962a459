#include "parallel_jpeg_decoder.h"

#include "available_cores.h"
#include "jpeg_band_stream.h"
#include "jpeg_entropy_index.h"
#include "run_on_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace zentrova {

namespace {

// One slice: its stream starts at row of MCUs DecodeFirst and ends at image row StreamEnd
// (exclusive); image rows KeepFirst ... StreamEnd - 1 are kept, those above dropped. The rows
// at or past the band's end go to the held row.
struct TSlice {
    int DecodeFirst = 0;
    int DecodeEnd = 0; // row of MCUs after the last one the stream holds
    int KeepFirst = 0;
    int StreamEnd = 0;
};

// C-shaped: the libjpeg calls of one slice, from its stream to its rows. Returns 0, or 1 with
// the message in Error.
int DecodeSliceRows(j_decompress_ptr Info, TJpegError* Error, const TJpegFrame* Frame, int Width,
                    int Height, int Dropped, JSAMPROW Scratch, JSAMPROW* Rows, int Count) {
    if (setjmp(Error->Jump))
        return 1;
    jpeg_read_header(Info, TRUE);
    if (int(Info->image_width) != Width || int(Info->image_height) != Height ||
        Info->jpeg_color_space != Frame->ColorSpace)
        return 1;
    Info->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(Info);
    for (int Row = 0; Row < Dropped; ++Row)
        jpeg_read_scanlines(Info, &Scratch, 1);
    for (int Done = 0; Done < Count;)
        Done += int(jpeg_read_scanlines(Info, Rows + Done, JDIMENSION(Count - Done)));
    return 0;
}

class TParallelJpegDecoder final : public IRowDecoder, private IEntropyIndexSink {
  public:
    TParallelJpegDecoder(std::unique_ptr<TJpegDecoder> Sequential, TJpegScanLayout Layout,
                         TJpegFrame Frame, unsigned Threads)
        : FSequential(std::move(Sequential)), FLayout(std::move(Layout)), FFrame(std::move(Frame)),
          FRestarts(FLayout.RestartInterval != 0), FThreads(Threads),
          FHeld(3 * std::size_t(FLayout.Width)), FStarts(std::size_t(FLayout.McuRows) + 1),
          FKnown(std::size_t(FLayout.McuRows) + 1) {
        FIndexer = std::thread([this] { Index(); });
    }
    ~TParallelJpegDecoder() override {
        FStop = true;
        FIndexer.join();
    }
    TParallelJpegDecoder(const TParallelJpegDecoder&) = delete;
    TParallelJpegDecoder& operator=(const TParallelJpegDecoder&) = delete;

    void DecodeRows(int First, int Count, std::uint8_t* Bgr, std::size_t Stride) override {
        if (FSequentialOnly) {
            FSequential->DecodeRows(First, Count, Bgr, Stride);
            FCounts.SequentialRows += Count;
            return;
        }
        const bool UseHeld = FHeldRow == First;
        if (UseHeld)
            std::memcpy(Bgr, FHeld.data(), FHeld.size());
        const std::vector<TSlice> Slices = Plan(First, Count, UseHeld);
        std::vector<char> Decoded(Slices.size());
        RunOnThreads(unsigned(Slices.size()), [&](unsigned S) {
            Decoded[S] = Decode(Slices[S], First, Count, Bgr, Stride);
        });
        FHeldRow = Slices.back().StreamEnd > First + Count ? First + Count : -1;
        const auto Failed = std::find(Decoded.begin(), Decoded.end(), false);
        if (Failed == Decoded.end()) {
            FCounts.SliceRows += Count;
            return;
        }
        // From here on the rows are the sequential decoder's, as they would be without us.
        FSequentialOnly = true;
        FStop = true;
        const int From = Slices[std::size_t(Failed - Decoded.begin())].KeepFirst;
        FSequential->DecodeRows(From, First + Count - From,
                                Bgr + std::size_t(From - First) * Stride, Stride);
        FCounts.SliceRows += From - First;
        FCounts.SequentialRows += First + Count - From;
    }

    const TJpegDecodeCounts& Counts() const { return FCounts; }

  private:
    void Index() {
        if (FRestarts)
            IndexRestarts(FSequential->File().Handle.Get(), FLayout, *this, FStop);
        else
            IndexEntropy(FSequential->File().Handle.Get(), FLayout, *this, FStop);
        std::lock_guard Lock(FMutex);
        FIndexed = true;
        FChanged.notify_all();
    }
    void RowStart(int Row, const TEntropyPosition& Position) override {
        std::lock_guard Lock(FMutex);
        FStarts[std::size_t(Row)] = Position;
        FKnown[std::size_t(Row)] = true;
    }
    void Covered(int Rows) override {
        std::lock_guard Lock(FMutex);
        FCovered = std::max(FCovered, Rows);
        FChanged.notify_all();
    }

    bool CanStartAt(int Row) const { return !FRestarts || RowStartsInterval(FLayout, Row); }

    // Slices of whole rows of MCUs, as many as there are threads, each starting where a
    // decompressor can. Where the chroma is upsampled from the rows around it, a slice's stream
    // goes one image row into the next row of MCUs: that row, whose chroma neighbours above and
    // below are then both in the stream, is the first row of the next slice, whose own first
    // row lacks the chroma above. So slices overlap by one row, and the band's last row of
    // all is held for the next band. The band's first slice, unless that row is held, starts a
    // row of MCUs higher, as context.
    std::vector<TSlice> Plan(int First, int Count, bool UseHeld) const {
        const int McuHeight = FLayout.McuHeight, End = First + Count;
        const int Context = FLayout.NeedsRowContext ? 1 : 0;
        const int Top = First / McuHeight, Bottom = (End + McuHeight - 1) / McuHeight;
        const int Pieces = std::max(1, std::min(int(FThreads), Bottom - Top));
        std::vector<int> Starts{Top};
        for (int S = 1; S < Pieces; ++S) {
            int Start = Top + S * (Bottom - Top) / Pieces;
            while (Start > Starts.back() && !CanStartAt(Start))
                --Start;
            if (Start > Starts.back())
                Starts.push_back(Start);
        }
        Starts.push_back(Bottom);
        std::vector<TSlice> Slices;
        for (std::size_t S = 0; S + 1 < Starts.size(); ++S) {
            TSlice Slice;
            Slice.DecodeFirst = Starts[S];
            Slice.KeepFirst = Starts[S] * McuHeight + (Starts[S] > 0 ? Context : 0);
            if (S == 0) {
                Slice.KeepFirst = First + (UseHeld ? 1 : 0);
                if (!UseHeld && First > 0 && Context)
                    Slice.DecodeFirst = (First - 1) / McuHeight;
                while (!CanStartAt(Slice.DecodeFirst))
                    --Slice.DecodeFirst;
            }
            Slice.StreamEnd =
                std::min(FLayout.Height, std::min(Starts[S + 1] * McuHeight, End) + Context);
            Slice.DecodeEnd = (Slice.StreamEnd + McuHeight - 1) / McuHeight;
            Slices.push_back(Slice);
        }
        return Slices;
    }

    // Waits for the index to reach the slice; false when it never will.
    bool Reach(const TSlice& Slice, TEntropyPosition& Start, TEntropyPosition& End) {
        std::unique_lock Lock(FMutex);
        FChanged.wait(Lock, [&] { return FCovered >= Slice.DecodeEnd || FIndexed; });
        if (FCovered < Slice.DecodeEnd || !FKnown[std::size_t(Slice.DecodeFirst)] ||
            (!FRestarts && !FKnown[std::size_t(Slice.DecodeEnd)]))
            return false;
        Start = FStarts[std::size_t(Slice.DecodeFirst)];
        End = FStarts[std::size_t(Slice.DecodeEnd)];
        return true;
    }

    bool Decode(const TSlice& Slice, int First, int Count, std::uint8_t* Bgr, std::size_t Stride) {
        TEntropyPosition Start, End;
        if (!Reach(Slice, Start, End))
            return false;
        const int Height = Slice.StreamEnd - Slice.DecodeFirst * FLayout.McuHeight;
        TJpegError Error{};
        jpeg_decompress_struct Info{};
        UseJpegErrors(Info, Error);
        jpeg_create_decompress(&Info);
        TJpegInput Input;
        std::vector<std::uint8_t> Raw, Stream;
        const int Descriptor = FSequential->File().Handle.Get();
        bool Ready = true;
        if (FRestarts) {
            UseFileInput(Info, Input, Descriptor, Start.Byte);
            Input.Prefix = BandHeader(FFrame, FLayout, Height, FLayout.Dc, true);
            const std::int64_t Interval =
                std::int64_t(Slice.DecodeFirst) * FLayout.McusPerRow / FLayout.RestartInterval;
            Input.RestartShift = int(Interval & 7);
        } else {
            Ready = MakeIndexedBand(Descriptor, FFrame, FLayout, Height, Start, End, Raw, Stream);
            if (Ready)
                jpeg_mem_src(&Info, Stream.data(), static_cast<unsigned long>(Stream.size()));
        }
        std::vector<std::uint8_t> Scratch(3 * std::size_t(FLayout.Width));
        std::vector<JSAMPROW> Rows;
        for (int Row = Slice.KeepFirst; Row < Slice.StreamEnd; ++Row)
            Rows.push_back(Row < First + Count ? Bgr + std::size_t(Row - First) * Stride
                                               : FHeld.data());
        const bool Decoded =
            Ready && DecodeSliceRows(&Info, &Error, &FFrame, FLayout.Width, Height,
                                     Slice.KeepFirst - Slice.DecodeFirst * FLayout.McuHeight,
                                     Scratch.data(), Rows.data(), int(Rows.size())) == 0;
        jpeg_destroy_decompress(&Info);
        return Decoded;
    }

    std::unique_ptr<TJpegDecoder> FSequential;
    const TJpegScanLayout FLayout;
    const TJpegFrame FFrame;
    const bool FRestarts;
    const unsigned FThreads;
    bool FSequentialOnly = false;
    TJpegDecodeCounts FCounts;
    std::vector<std::uint8_t> FHeld; // the first row of the next band, decoded with this one
    int FHeldRow = -1;

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TEntropyPosition> FStarts; // by row of MCUs, where known
    std::vector<bool> FKnown;
    int FCovered = 0;
    bool FIndexed = false;
    std::atomic<bool> FStop = false;
    std::thread FIndexer; // last: it starts once everything it uses is made
};

std::optional<std::pair<TJpegScanLayout, TJpegFrame>> PlanOf(const TJpegDecoder& Decoder) {
    std::optional<TJpegScanLayout> Layout = ScanLayoutOf(Decoder.Info(), Decoder.DataStart());
    std::optional<TJpegFrame> Frame = FrameOf(Decoder.Info());
    if (!Layout || !Frame)
        return std::nullopt;
    // Restart intervals that start no row of MCUs, or too few of them, leave no slices to cut.
    if (Layout->RestartInterval != 0) {
        int Row = 1;
        while (Row <= Layout->McuRows && !RowStartsInterval(*Layout, Row))
            ++Row;
        if (Row > 2)
            return std::nullopt;
    }
    return std::pair{std::move(*Layout), std::move(*Frame)};
}

} // namespace

std::optional<TJpegDecodeCounts> JpegDecodeCountsOf(const IRowDecoder& Decoder) {
    if (const auto* Parallel = dynamic_cast<const TParallelJpegDecoder*>(&Decoder))
        return Parallel->Counts();
    return std::nullopt;
}

TJpegDecoding JpegDecodingOf(const TJpegDecoder& Decoder) {
    const auto Plan = PlanOf(Decoder);
    if (!Plan)
        return TJpegDecoding::Sequential;
    return Plan->first.RestartInterval ? TJpegDecoding::RestartMarkers
                                       : TJpegDecoding::EntropyIndex;
}

std::unique_ptr<IRowDecoder> MakeJpegRowDecoder(std::unique_ptr<TJpegDecoder> Decoder,
                                                unsigned Threads) {
    if (Threads == 0)
        Threads = AvailableCores();
    if (Threads <= 2)
        return Decoder;
    auto Plan = PlanOf(*Decoder);
    if (!Plan)
        return Decoder;
    return std::make_unique<TParallelJpegDecoder>(std::move(Decoder), std::move(Plan->first),
                                                  std::move(Plan->second), Threads);
}

} // namespace zentrova
