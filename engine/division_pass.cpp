/*
 * Cuts one image into a square grid of tiles and reports how it went. DivideBitmap runs RunPass
 * and shows the text it returns, so the message box opens only for a pass that finished. RunPass
 * sizes the grid through SizePowerFor, then goes down it in two loops: rows that meet the image,
 * each ended by blank cells where the image is narrower, and rows wholly below it. SegmentFileName
 * and ParseSegmentFileName mirror each other, so a change to the name's form has to be made in
 * both.
 */
#include "division_pass.h"

#include "errors.h"
#include "image_source.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <new>

namespace zentrova {

namespace {

// Runs the pass up to its last segment; the tile, sink and source are released on return.
std::string RunPass(const std::string& FileName, int S, TColor EmptyColor, TColor BorderColor,
                    const std::string& RequestedFolder, const TPassServices& Services) {
    TTileBitmap Tile(S);
    const std::unique_ptr<ISegmentSink> Sink = Services.CreateSegmentSink();
    const std::unique_ptr<IImageSource> SourceImage = OpenImageSource(
        FileName, {Services.ShareSource ? TSourceLock::Shared : TSourceLock::Exclusive, EmptyColor,
                   Services.Colors});
    IImageSource& Source = *SourceImage;

    const int W = Source.Width();
    const int H = Source.Height();
    const int SizePower = SizePowerFor(W, H, S);
    const int N = 1 << SizePower;
    // The folder is made only after the source has been opened and measured, so an exception from
    // either leaves no new folder from this step.
    std::string OutputFolder = RequestedFolder;
    if (Services.MakeOutputFolder)
        OutputFolder = Services.MakeOutputFolder(RequestedFolder);
    else
        ForceDirectories(OutputFolder);
    IProgressBar& Progress = Services.ProgressBar;
    Progress.SetMax(N);
    const int FirstRow = std::clamp(Services.FirstRow, 0, N);
    // FirstRow is the lower bound here, so a smaller EndRow gives an empty band in which neither
    // loop runs.
    const int EndRow = Services.EndRow < 0 ? N : std::clamp(Services.EndRow, FirstRow, N);
    if (FirstRow > 0)
        Progress.SetPosition(FirstRow - 1);
    Source.LimitReadAhead(int(std::min<std::int64_t>(std::int64_t(S) * EndRow, H)));

    const auto CheckCancel = [&] {
        if (Services.CancelRequested && Services.CancelRequested->load())
            throw EAbort("Interrupted");
    };
    const auto Write = [&](const TTileBitmap& Filled, int Column, int Row) {
        CheckCancel();
        Sink->WriteSegment(Filled, SegmentFileName(OutputFolder, SizePower, Column, Row),
                           {SizePower, Column, Row});
    };
    // A lent tile goes to the sink unpainted where the source and the sink allow it, so that the
    // thread that encodes it copies its cell; until either of them declines.
    bool HandOverUnpainted = true;
    const auto WriteUnpainted = [&](TTileBitmap& Lent, int X, int RunWidth, int Top, int Rows,
                                    int Column, int Row) {
        const TCellPaint Paint = Source.TakeCell(Lent, X, RunWidth, Top, Rows);
        // The assignment is also the result: false sends this cell on to ReadCell, and later cells
        // skip the attempt.
        if (!Paint)
            return HandOverUnpainted = false;
        CheckCancel();
        if (!Sink->WriteSegmentToPaint(Paint, SegmentFileName(OutputFolder, SizePower, Column, Row),
                                       {SizePower, Column, Row})) {
            // The cell was already taken from the source, so its paint runs here, once, and
            // returning true keeps the caller from cutting it again.
            HandOverUnpainted = false;
            Paint(Lent);
            Write(Lent, Column, Row);
        }
        return true;
    };
    int J = FirstRow;
    for (; J < EndRow && std::int64_t(S) * J < H; ++J) {
        const int Top = S * J;
        const int Rows = std::min(S, H - Top);
        int I = 0;
        for (int X = 0; X < W; X += S, ++I) {
            const int RunWidth = std::min(W - X, S);
            TTileBitmap* Lent = Sink->LendTile(S, EmptyColor, BorderColor);
            if (Lent && HandOverUnpainted && WriteUnpainted(*Lent, X, RunWidth, Top, Rows, I, J))
                continue;
            TTileBitmap& Cell = Lent ? *Lent : Tile;
            // A lent tile arrives cleared; Tile still holds what was last put in it, which would
            // show beside a narrower or shorter cell.
            if (!Lent)
                Tile.Clear(EmptyColor, BorderColor);
            Source.ReadCell(Cell, X, RunWidth, Top, Rows);
            Write(Cell, I, J);
        }
        // Needed even when the image fills the row and no blank cell follows, because the rows
        // below the image write this tile as it stands.
        Tile.Clear(EmptyColor, BorderColor);
        for (; I < N; ++I)
            Write(Tile, I, J);
        Progress.SetPosition(J);
    }
    // The blank rows reuse the last image row's blank tile; a pass that starts below the
    // image paints it first.
    if (J == FirstRow && H > 0)
        Tile.Clear(EmptyColor, BorderColor);
    for (; J < EndRow; ++J) {
        for (int I = 0; I < N; ++I)
            Write(Tile, I, J);
        Progress.SetPosition(J);
    }
    // Stores may still be pending, so a late failure has to surface here, before the success text
    // is built.
    Sink->Flush();
    Progress.SetPosition(Progress.Max());
    const auto ImageRowsAbove = [&](int Row) {
        return int(std::min<std::int64_t>(std::int64_t(S) * Row, H));
    };
    // Rows outside the band are added by difference. With S = 256, H = 1000 and a band of grid row
    // 1 alone, these are pixel rows 0 to 255 and then 512 to 999.
    std::uint64_t Unread = Source.MissingBytesOfTopRows(ImageRowsAbove(FirstRow));
    if (EndRow < N)
        Unread +=
            Source.MissingBytesOfTopRows(H) - Source.MissingBytesOfTopRows(ImageRowsAbove(EndRow));
    return CompletionMessage(SizePower, Source.MissingBytes() + Unread);
}

// A decimal number without sign or leading zero, as std::to_string writes it; Text moves past it.
bool TakeNumber(std::string_view& Text, int& Value) {
    // A lone 0 passes while 07 fails, a spelling std::to_string does not produce.
    if (Text.empty() || (Text[0] == '0' && Text.size() > 1 && Text[1] >= '0' && Text[1] <= '9'))
        return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End == Text.data())
        return false;
    Text.remove_prefix(End - Text.data());
    return true;
}

bool TakeText(std::string_view& Text, std::string_view Expected) {
    if (!Text.starts_with(Expected))
        return false;
    Text.remove_prefix(Expected.size());
    return true;
}

} // namespace

// Doubles the cover until it reaches Extent: 1000 with segments of 256 goes 256, 512, 1024 and
// gives Power 2, while exactly 256 gives 0. SegmentSize must be positive, as doubling zero gets
// nowhere.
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
    // Both covers are SegmentSize doubled, so comparing them compares the powers: 1000 x 300 at
    // 256 gives 1024 against 512, hence 2 and a grid of 4 x 4.
    return CoverW < CoverH ? PowerH : PowerW;
}

std::string SegmentFileName(const std::string& OutputFolder, int SizePower, int Column, int Row) {
    return OutputFolder + "/Segment_" + std::to_string(SizePower) + "_" + std::to_string(Column) +
           "_" + std::to_string(Row) + ".jpg";
}

// Folder is set only on success, but the numbers may already be overwritten when a later part
// fails to match.
bool ParseSegmentFileName(const std::string& FileName, std::string& Folder, int& Level, int& Column,
                          int& Row) {
    const std::size_t Slash = FileName.rfind('/');
    if (Slash == std::string::npos)
        return false;
    std::string_view Name = std::string_view(FileName).substr(Slash + 1);
    if (!TakeText(Name, "Segment_") || !TakeNumber(Name, Level) || !TakeText(Name, "_") ||
        !TakeNumber(Name, Column) || !TakeText(Name, "_") || !TakeNumber(Name, Row) ||
        Name != ".jpg")
        return false;
    Folder = FileName.substr(0, Slash);
    return true;
}

void ForceDirectories(const std::string& Folder) {
    if (Folder.empty())
        throw EInOutError("Unable to create directory");
    // The error code keeps create_directories from throwing a filesystem error, and its value is
    // dropped, so a return does not prove that the folder exists.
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
