// The main() of a benchmark tool: runs it, and reports a failure on stderr under the tool's
// name with exit status 1.
#pragma once

#include <cstdio>
#include <exception>

namespace zentrova::bench {

inline int RunTool(const char* Name, int (*Run)(int, char**), int Argc, char** Argv) {
    try {
        return Run(Argc, Argv);
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "%s: %s\n", Name, Error.what());
        return 1;
    }
}

} // namespace zentrova::bench
