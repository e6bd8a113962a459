// Runs a program to its end and captures what it printed.
#pragma once

#include <string>
#include <vector>

namespace zentrova::test {

struct TProcessResult {
    int ExitCode = -1; // 128 + signal number when a signal ended it
    std::string Stdout;
    std::string Stderr;
};

TProcessResult RunProcess(const std::vector<std::string>& Arguments);

} // namespace zentrova::test
