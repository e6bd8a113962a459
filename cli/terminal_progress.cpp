/*
 * Redraws one progress line in place, with a bar and the elapsed and estimated remaining time.
 * SetMax starts the clock, SetPosition redraws, and EndLine must run before other text is printed,
 * or that text would join the bar's line.
 */
#include "terminal_progress.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zentrova {

namespace {
constexpr int BarWidth = 30;
}

// 75 seconds give "1:15", 3725 give "1:02:05".
std::string FormatDuration(std::chrono::seconds Duration) {
    const long long Total = Duration.count();
    char Text[32];
    if (Total >= 3600)
        std::snprintf(Text, sizeof Text, "%lld:%02lld:%02lld", Total / 3600, Total / 60 % 60,
                      Total % 60);
    else
        std::snprintf(Text, sizeof Text, "%lld:%02lld", Total / 60, Total % 60);
    return Text;
}

TTerminalProgress::TTerminalProgress(std::FILE* Stream, bool Enabled, TClock Clock)
    : FStream(Stream), FEnabled(Enabled), FClock(std::move(Clock)), FStart(FClock()) {}

void TTerminalProgress::SetMax(int Value) {
    FMax = Value;
    FRowsDone = 0;
    FStart = FClock();
    Draw();
}

// The pass reports the 0-based index of the grid row just finished, and Max at the end.
void TTerminalProgress::SetPosition(int Value) {
    FRowsDone = std::min(Value + 1, FMax);
    Draw();
}

void TTerminalProgress::Draw() {
    if (!FEnabled)
        return;
    const int Done = FRowsDone;
    const double Fraction = FMax > 0 ? double(Done) / FMax : 1.0;
    const auto Elapsed = std::chrono::duration_cast<std::chrono::seconds>(FClock() - FStart);
    std::string Remaining = "--:--";
    // Rows done before this run cost it no time, so they are left out of the speed. With 100 rows,
    // 40 before, 60 done and 10 seconds elapsed, 20 rows took 10 seconds and the remaining 40 need
    // 20.
    const int DoneHere = Done - std::min(FRowsBefore, Done);
    if (DoneHere > 0)
        Remaining = FormatDuration(std::chrono::seconds(
            static_cast<long long>(Elapsed.count() * double(FMax - Done) / DoneHere + 0.5)));
    const int Filled = static_cast<int>(Fraction * BarWidth);
    std::fprintf(FStream, "\r[%s%s] %d/%d rows %3d%%  elapsed %s  remaining %s ",
                 std::string(Filled, '#').c_str(), std::string(BarWidth - Filled, '.').c_str(),
                 Done, FMax, static_cast<int>(Fraction * 100), FormatDuration(Elapsed).c_str(),
                 Remaining.c_str());
    std::fflush(FStream);
    FLineOpen = true;
}

// A second call prints nothing until the bar is drawn again.
void TTerminalProgress::EndLine() {
    if (FLineOpen)
        std::fputc('\n', FStream);
    FLineOpen = false;
}

} // namespace zentrova
