#include "division_pass.h"

#include "bmp_source.h"
#include "errors.h"

#include <algorithm>
#include <filesystem>
#include <new>

namespace zentrova {

namespace {

// Runs the pass up to its last segment; the tile, sink and source are released on return.
std::string RunPass(const std::string& FileName, int S, TColor EmptyColor, TColor BorderColor,
                    const std::string& RequestedFolder, const TPassServices& Services) {
    TTileBitmap Tile(S);
    const std::unique_ptr<ISegmentSink> Sink = Services.CreateSegmentSink();
    TSourceBitmap Source(FileName);

    const int W = Source.ImageWidth();
    const int H = Source.ImageHeight();
    const int SizePower = SizePowerFor(W, H, S);
    const int N = 1 << SizePower;
    std::string OutputFolder = RequestedFolder;
    if (Services.MakeOutputFolder)
        OutputFolder = Services.MakeOutputFolder(RequestedFolder);
    else
        ForceDirectories(OutputFolder);
    IProgressBar& Progress = Services.ProgressBar;
    Progress.SetMax(N);

    const auto Write = [&](int Column, int Row) {
        if (Services.CancelRequested && Services.CancelRequested->load())
            throw EAbort("Interrupted");
        Sink->WriteSegment(Tile, SegmentFileName(OutputFolder, SizePower, Column, Row),
                           {SizePower, Column, Row});
    };
    int J = 0;
    for (; std::int64_t(S) * J < H; ++J) {
        int BottomRow = H - S * (J + 1);
        int SkipRows = 0;
        if (BottomRow < 0) {
            SkipRows = -BottomRow;
            BottomRow = 0;
        }
        int I = 0;
        for (int X = 0; X < W; X += S, ++I) {
            Tile.Clear(EmptyColor, BorderColor);
            Source.ReadSegment(Tile, X, std::min(W - X, S), BottomRow, SkipRows);
            Write(I, J);
        }
        Tile.Clear(EmptyColor, BorderColor);
        for (; I < N; ++I)
            Write(I, J);
        Progress.SetPosition(J);
    }
    for (; J < N; ++J) {
        for (int I = 0; I < N; ++I)
            Write(I, J);
        Progress.SetPosition(J);
    }
    Sink->Flush();
    Progress.SetPosition(Progress.Max());
    return CompletionMessage(SizePower, Source.MissingBytes());
}

} // namespace

int FitPower(int Extent, int SegmentSize, int& Power) {
    Power = 0;
    int Cover = SegmentSize;
    while (Extent > Cover) {
        Cover *= 2;
        ++Power;
    }
    return Cover;
}

int SizePowerFor(int Width, int Height, int SegmentSize) {
    int PowerW = 0;
    int PowerH = 0;
    const int CoverW = FitPower(Width, SegmentSize, PowerW);
    const int CoverH = FitPower(Height, SegmentSize, PowerH);
    return CoverW < CoverH ? PowerH : PowerW;
}

std::string SegmentFileName(const std::string& OutputFolder, int SizePower, int Column, int Row) {
    return OutputFolder + "/Segment_" + std::to_string(SizePower) + "_" + std::to_string(Column) +
           "_" + std::to_string(Row) + ".jpg";
}

void ForceDirectories(const std::string& Folder) {
    if (Folder.empty())
        throw EInOutError("Unable to create directory");
    std::error_code Ignored;
    std::filesystem::create_directories(Folder, Ignored);
}

std::string CompletionMessage(int SizePower, std::uint64_t MissingBytes) {
    std::string Message =
        "Bitmap was divided successfully\r\n\"Size power of 2\" = " + std::to_string(SizePower) +
        " (remember this number for a segmented image generation).";
    if (MissingBytes > 0)
        Message += "\r\nWarning: the file ended early; " + std::to_string(MissingBytes) +
                   " bytes of pixel data were missing.";
    return Message;
}

void DivideBitmap(const std::string& FileName, int SegmentSize, TColor EmptyColor,
                  TColor BorderColor, const std::string& OutputFolder,
                  const TPassServices& Services) {
    std::string Message;
    try {
        Message = RunPass(FileName, SegmentSize, EmptyColor, BorderColor, OutputFolder, Services);
    } catch (const std::bad_alloc&) {
        // Front ends report the system's failures; running out of memory is one of them. By now
        // RunPass has released the source, the sink and the tile.
        throw EOutOfMemory("Out of memory");
    }
    Services.MessageBox.ShowMessage(Message);
}

} // namespace zentrova
