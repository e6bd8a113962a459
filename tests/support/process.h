// Runs a program to its end and captures what it printed.
#pragma once

#include "temp_dir.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zentrova::test {

struct TProcessResult {
    int ExitCode = -1; // 128 + signal number when a signal ended it
    bool EndedBySignal = false;
    std::string Stdout;
    std::string Stderr;
};

TProcessResult RunProcess(const std::vector<std::string>& Arguments);

// Runs a program on a pseudo-terminal, as from an interactive shell, and returns in Stdout
// everything the terminal received (no line-ending translation). With StderrFile set, the
// program's stderr goes to that file instead of the terminal.
TProcessResult RunInTerminal(const std::vector<std::string>& Arguments,
                             const std::string& StderrFile = "");

// A program started in the background, with stdin from /dev/null and its output captured;
// Wait returns once it has ended. One still running on destruction is killed and waited for.
class TChildProcess {
  public:
    explicit TChildProcess(const std::vector<std::string>& Arguments);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    bool Running();
    void Signal(int Number);
    // Waits up to Limit for the program to end; false if it is still running.
    bool WaitFor(std::chrono::milliseconds Limit);
    TProcessResult Wait();

  private:
    TTempDir FCaptures;
    int FPid = -1;
    bool FEnded = false;
    int FStatus = 0;
};

// Runs Body in a forked child after Prepare and returns what Body returned, with " [child
// failed]" added when the child did not end normally (a crash, an uncaught exception).
std::string RunInChild(const std::function<void()>& Prepare,
                       const std::function<std::string()>& Body);

} // namespace zentrova::test
