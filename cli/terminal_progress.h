// TTerminalProgress: the pass's progress bar drawn on one line of a terminal, with grid rows
// done, the percentage, the elapsed and the estimated remaining time. Draws nothing when
// disabled (stderr not a terminal, or --quiet). EndLine leaves the line so that later output
// starts on a fresh one.
#pragma once

#include "division_pass.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace zentrova {

class TTerminalProgress : public IProgressBar {
  public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Clock is where the elapsed time is read; a test gives its own.
    TTerminalProgress(
        std::FILE* Stream, bool Enabled,
        TClock Clock = [] { return std::chrono::steady_clock::now(); });
    ~TTerminalProgress() override { EndLine(); }

    int Max() const override { return FMax; }
    void SetMax(int Value) override;
    void SetPosition(int Value) override;
    void EndLine();
    // Rows an earlier run finished: the bar starts past them, and the remaining time is
    // estimated from the rows this run does.
    void SetRowsBefore(int Rows) { FRowsBefore = Rows; }

  private:
    void Draw();

    std::FILE* FStream;
    bool FEnabled;
    TClock FClock;
    bool FLineOpen = false;
    int FMax = 100;
    int FRowsDone = 0;
    int FRowsBefore = 0;
    std::chrono::steady_clock::time_point FStart;
};

// A duration as m:ss, or h:mm:ss from an hour on.
std::string FormatDuration(std::chrono::seconds Duration);

} // namespace zentrova
