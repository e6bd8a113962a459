// The command line of zentrova-cli: its options with their help, and their translation into the
// request of a run. ParseCommandLine either fills a TCommandLine or says that the program ends
// here, with help or the version on stdout, or a usage error on stderr, and the exit status.
#pragma once

#include "run_request.h"

#include <optional>
#include <string>

namespace zentrova {

// The options as given, for the messages that repeat them.
struct TOptions {
    std::string Source;
    std::string OutputFolder;
    std::string EmptyColorText = "#C0C0C0";
    std::string BorderColorText = "#C0C0C0";
    bool Quiet = false;
    bool Stats = false;
    bool Pyramid = false;
    bool Viewer = false;
    std::string Layout; // "xyz", "dzi", "iiif", "tiff"; empty: not given
    std::string IiifId;
    bool BigTiff = false;
    std::string TileFormat; // "jpeg", "webp"; empty: not given
    int Quality = 0;        // 0: not given
    bool KeepColors = false;
    bool Resume = false;
    std::string PartText; // "K/N" or "auto/N"
    bool Gather = false;
    std::string Progress; // "bar", "lines", "none"; empty: as the run's stderr suits
    unsigned Threads = DefaultWriterThreads();
};

struct TCommandLine {
    TOptions Options;
    TRunRequest Run;       // unless Options.Gather
    TGatherRequest Gather; // with Options.Gather
};

// The exit status when the program ends here; nothing when Command holds a run to make.
std::optional<int> ParseCommandLine(int Argc, char** Argv, TCommandLine& Command);

} // namespace zentrova
