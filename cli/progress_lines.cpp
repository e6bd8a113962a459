/*
 * Prints progress as separate lines, counted within the run's own band of rows. SetMax restarts
 * the clock, and SetPosition calls Write when the interval has passed or the band is done.
 */
#include "progress_lines.h"

#include "terminal_progress.h"

#include <algorithm>
#include <utility>

namespace zentrova {

TProgressLines::TProgressLines(std::FILE* Stream, int FirstRow, int EndRow,
                               std::chrono::seconds Interval, TClock Clock)
    : FStream(Stream), FFirstRow(FirstRow), FEndRow(EndRow), FInterval(Interval),
      FClock(std::move(Clock)), FStart(FClock()), FLastLine(FStart) {}

void TProgressLines::SetMax(int Value) {
    FMax = Value;
    if (FEndRow < 0)
        FEndRow = Value;
    FStart = FLastLine = FClock();
}

// The pass reports the 0-based index of the grid row just finished, and Max at the end.
void TProgressLines::SetPosition(int Value) {
    // With rows 64 to 128 of 256, position 70 gives 71 - 64 = 7 rows done. The closing position
    // 256 gives 192, clamped to 64.
    const int Done = std::clamp(std::min(Value + 1, FMax) - FFirstRow, 0, FEndRow - FFirstRow);
    const bool Finished = Done == FEndRow - FFirstRow;
    if (Done == FLastWritten || (!Finished && FClock() - FLastLine < FInterval))
        return;
    Write(Done);
}

void TProgressLines::Write(int Done) {
    const int Rows = FEndRow - FFirstRow;
    const auto Elapsed = std::chrono::duration_cast<std::chrono::seconds>(FClock() - FStart);
    std::fprintf(FStream, "zentrova-cli: %d of %d rows, %d%%, elapsed %s\n", Done, Rows,
                 Rows > 0 ? int(100LL * Done / Rows) : 100, FormatDuration(Elapsed).c_str());
    // Flushed so that a reader following the log sees the line at once.
    std::fflush(FStream);
    FLastWritten = Done;
    FLastLine = FClock();
}

} // namespace zentrova
