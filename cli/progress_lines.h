// TProgressLines: the pass's progress as plain lines for a log that nobody watches live (a
// batch job's output, read with tail -f): rows done of the rows this run cuts, the percentage
// and the elapsed time, one line at most every Interval, and one when the last row is done.
#pragma once

#include "division_pass.h"

#include <chrono>
#include <cstdio>
#include <functional>

namespace zentrova {

class TProgressLines : public IProgressBar {
  public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // The run cuts grid rows [FirstRow, EndRow); EndRow < 0 stands for the grid's last row.
    TProgressLines(
        std::FILE* Stream, int FirstRow, int EndRow,
        std::chrono::seconds Interval = std::chrono::seconds(5),
        TClock Clock = [] { return std::chrono::steady_clock::now(); });

    int Max() const override { return FMax; }
    void SetMax(int Value) override;
    void SetPosition(int Value) override;

  private:
    void Write(int Done);

    std::FILE* FStream;
    int FFirstRow;
    int FEndRow;
    std::chrono::seconds FInterval;
    TClock FClock;
    int FMax = 0;
    int FLastWritten = -1;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastLine;
};

} // namespace zentrova
