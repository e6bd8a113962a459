// TTerminalProgress: the pass's progress bar drawn on one line of a terminal, with grid rows
// done, the percentage, the elapsed and the estimated remaining time. Draws nothing when
// disabled (stderr not a terminal, or --quiet). EndLine leaves the line so that later output
// starts on a fresh one.
#pragma once

#include "division_pass.h"

#include <chrono>
#include <cstdio>

namespace zentrova {

class TTerminalProgress : public IProgressBar {
  public:
    TTerminalProgress(std::FILE* Stream, bool Enabled);
    ~TTerminalProgress() override { EndLine(); }

    int Max() const override { return FMax; }
    void SetMax(int Value) override;
    void SetPosition(int Value) override;
    void EndLine();

  private:
    void Draw();

    std::FILE* FStream;
    bool FEnabled;
    bool FLineOpen = false;
    int FMax = 100;
    int FRowsDone = 0;
    std::chrono::steady_clock::time_point FStart;
};

// A duration as m:ss, or h:mm:ss from an hour on.
std::string FormatDuration(std::chrono::seconds Duration);

} // namespace zentrova
