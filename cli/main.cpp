// zentrova-cli: the division pass from a shell. Parses the options, runs one pass with a
// terminal progress bar, prints the completion message on stdout or the error on stderr.
#include "division_pass.h"
#include "errors.h"
#include "exit_status.h"
#include "output_folder.h"
#include "segment_writers.h"
#include "terminal_progress.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace zentrova {
namespace {

std::atomic<bool> InterruptRequested{false};

extern "C" void OnInterrupt(int) {
    InterruptRequested = true;
}

class TStdoutMessageBox : public IMessageBox {
  public:
    explicit TStdoutMessageBox(TTerminalProgress& Progress) : FProgress(Progress) {}
    void ShowMessage(const std::string& Text) override {
        FProgress.EndLine();
        std::string Lines;
        for (const char C : Text)
            if (C != '\r')
                Lines += C;
        std::cout << Lines << std::endl;
    }

  private:
    TTerminalProgress& FProgress;
};

// "#RRGGBB" or "RRGGBB" as a TColor; false when Text is neither.
bool ParseColor(const std::string& Text, TColor& Color) {
    const std::string Hex = !Text.empty() && Text[0] == '#' ? Text.substr(1) : Text;
    if (Hex.size() != 6 || Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long Value = std::stoul(Hex, nullptr, 16);
    Color = RGB((Value >> 16) & 0xFF, (Value >> 8) & 0xFF, Value & 0xFF);
    return true;
}

struct TOptions {
    std::string Source;
    std::string OutputFolder;
    std::string EmptyColorText = "#C0C0C0";
    std::string BorderColorText = "#C0C0C0";
    bool Quiet = false;
    bool Stats = false;
    unsigned Threads = DefaultWriterThreads();
};

void AddOptions(CLI::App& App, TOptions& Options) {
    App.add_option("SOURCE", Options.Source, "The 24-bit BMP file to divide")->required();
    App.add_option("-o,--output", Options.OutputFolder,
                   "Folder for the segments, created with its missing parents (default: the "
                   "next free Output/Tiles<N> beside this program)");
    App.add_option("--empty-color", Options.EmptyColorText,
                   "Colour of the empty parts of segments, #RRGGBB")
        ->capture_default_str();
    App.add_option("--border-color", Options.BorderColorText,
                   "Colour of the one-pixel frame of empty parts, #RRGGBB")
        ->capture_default_str();
    App.add_option("-j,--threads", Options.Threads,
                   "Threads that encode segments; 1 encodes and writes on the pass's own thread "
                   "(default: one per core)")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    App.add_flag("-q,--quiet", Options.Quiet, "Draw no progress bar");
    App.add_flag("--stats", Options.Stats,
                 "After a pass, print on stderr how many segments were written and how many "
                 "distinct tiles were encoded");
    App.set_version_flag("--version", std::string("zentrova-cli ") + ZENTROVA_VERSION);
    App.footer("On success the completion message, with the \"Size power of 2\", goes to stdout.\n"
               "Exit status: 0 done, 1 the pass failed (the reason is on stderr), 2 the command "
               "line was malformed, 130 interrupted.");
}

int UsageError(const CLI::App& App, const std::string& Message) {
    std::cerr << "zentrova-cli: " << Message << "\n"
              << "Usage: zentrova-cli [--output DIR] [--empty-color COLOR] [--border-color COLOR] "
                 "[--threads N] [--quiet] [--stats] SOURCE\n"
              << "Run '" << App.get_name() << " --help' for more information.\n";
    return ExitUsage;
}

int Run(int Argc, char** Argv) {
    CLI::App App("Cuts a 24-bit BMP into a square, power-of-two grid of 256x256 JPEG segments "
                 "named Segment_<power>_<column>_<row>.jpg.",
                 "zentrova-cli");
    TOptions Options;
    AddOptions(App, Options);
    try {
        App.parse(Argc, Argv);
    } catch (const CLI::CallForHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::CallForVersion& Version) {
        return App.exit(Version);
    } catch (const CLI::ParseError& Error) {
        return UsageError(App, Error.what());
    }
    TColor EmptyColor = clSilver, BorderColor = clSilver;
    if (!ParseColor(Options.EmptyColorText, EmptyColor))
        return UsageError(App, "--empty-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
                                   Options.EmptyColorText + "'");
    if (!ParseColor(Options.BorderColorText, BorderColor))
        return UsageError(App, "--border-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
                                   Options.BorderColorText + "'");
    const std::string Folder =
        Options.OutputFolder.empty() ? NextOutputFolder() : Options.OutputFolder;

    std::signal(SIGINT, OnInterrupt);
    TTerminalProgress Progress(stderr, !Options.Quiet && ::isatty(STDERR_FILENO));
    TStdoutMessageBox Messages(Progress);
    std::atomic<std::uint64_t> Encoded{0};
    const TPassServices Services{Progress, Messages,
                                 [&] { return CreateSegmentWriter(Options.Threads, &Encoded); },
                                 &InterruptRequested};
    try {
        DivideBitmap(Options.Source, 256, EmptyColor, BorderColor, Folder, Services);
    } catch (const EAbort&) {
        Progress.EndLine();
        std::cerr << "zentrova-cli: interrupted; the segments written so far are complete\n";
        return ExitInterrupted;
    } catch (const Exception& Error) {
        Progress.EndLine();
        std::cerr << ErrorDisplayText(Error.what()) << std::endl;
        return ExitFailure;
    }
    if (Options.Stats) {
        const long long Side = Progress.Max();
        std::cerr << "zentrova-cli: " << Side * Side << " segments written, " << Encoded
                  << " tiles encoded, " << Options.Threads << " threads\n";
    }
    return ExitSuccess;
}

} // namespace
} // namespace zentrova

int main(int Argc, char** Argv) {
    return zentrova::Run(Argc, Argv);
}
