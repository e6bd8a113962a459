// zentrova-cli: the division pass from a shell. Parses the options, runs one pass with a
// terminal progress bar, prints the completion message on stdout or the error on stderr.
#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "exit_status.h"
#include "output_folder.h"
#include "pyramid_sink.h"
#include "segment_writers.h"
#include "terminal_progress.h"
#include "viewer_page.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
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
    bool Pyramid = false;
    bool Viewer = false;
    unsigned Threads = DefaultWriterThreads();
};

// Where the segments go without --output, as NextOutputFolder chooses.
std::string OutputHelp() {
    std::string BinFolders = InstalledBinFolders;
    std::replace(BinFolders.begin(), BinFolders.end(), ':', ' ');
    return "Folder for the segments, created with its missing parents (default: the next free "
           "Output/Tiles<N> in <pictures>/Zentrova for the installed program, run from one of " +
           BinFolders +
           "; beside this program for a copy run from any other folder. <pictures> is the XDG "
           "pictures folder, else the home folder)";
}

void AddOptions(CLI::App& App, TOptions& Options) {
    App.add_option("SOURCE", Options.Source, "The 24-bit BMP file to divide")->required();
    App.add_option("-o,--output", Options.OutputFolder, OutputHelp());
    App.add_option("--empty-color", Options.EmptyColorText,
                   "Colour of the empty parts of segments, #RRGGBB")
        ->capture_default_str();
    App.add_option("--border-color", Options.BorderColorText,
                   "Colour of the one-pixel frame of empty parts, #RRGGBB")
        ->capture_default_str();
    App.add_option("-j,--threads", Options.Threads,
                   "Threads that encode segments; 1 encodes and writes on the pass's own thread "
                   "(default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    App.add_flag("-q,--quiet", Options.Quiet, "Draw no progress bar");
    App.add_flag("--pyramid", Options.Pyramid,
                 "Also write every lower level z = p-1 ... 0 of the tile pyramid into the folder, "
                 "Segment_<z>_<x>_<y>.jpg, each tile the 2x2 average of four of the level above");
    App.add_flag("--viewer", Options.Viewer,
                 "Also write index.html (implies --pyramid): open it from the folder in a browser "
                 "to pan and zoom the image, offline");
    App.add_flag("--stats", Options.Stats,
                 "After a pass, print on stderr how many segments were written and how many "
                 "distinct tiles were encoded");
    App.get_formatter()->column_width(32);
    App.set_version_flag("--version", std::string("zentrova-cli ") + ZENTROVA_VERSION);
    App.footer("On success the completion message, with the \"Size power of 2\", goes to stdout.\n"
               "Exit status: 0 done, 1 the pass failed (the reason is on stderr), 2 the command "
               "line was malformed, 130 interrupted.");
}

// The page names the source and frames the image, whose size the pass does not report. A source
// that cannot be read is the pass's to report, in its own words.
TViewerImage ViewerImageOf(const std::string& Source) {
    TViewerImage Image;
    Image.Name = std::filesystem::path(Source).filename().string();
    try {
        const TSourceBitmap Bitmap(Source);
        Image.Width = std::max(Bitmap.ImageWidth(), 0);
        Image.Height = Bitmap.ImageHeight();
    } catch (const Exception&) {
    }
    return Image;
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
    Options.Pyramid = Options.Pyramid || Options.Viewer;
    const TViewerImage Viewer = Options.Viewer ? ViewerImageOf(Options.Source) : TViewerImage{};

    std::signal(SIGINT, OnInterrupt);
    TTerminalProgress Progress(stderr, !Options.Quiet && ::isatty(STDERR_FILENO));
    TStdoutMessageBox Messages(Progress);
    std::atomic<std::uint64_t> Encoded{0};
    TPyramidSummary Pyramid;
    const auto CreateSink = [&]() -> std::unique_ptr<ISegmentSink> {
        auto Writer = CreateSegmentWriter(Options.Threads, &Encoded);
        if (!Options.Pyramid)
            return Writer;
        // The page is written once every segment is on disk, before the completion message.
        return std::make_unique<TPyramidSink>(std::move(Writer), [&](const TPyramidSummary& Done) {
            Pyramid = Done;
            if (Options.Viewer)
                WriteViewerPage(Done.Folder, {Viewer.Name, Viewer.Width, Viewer.Height,
                                              Done.TopLevel, Viewer.TileSize});
        });
    };
    TPassServices Services{Progress, Messages, CreateSink, &InterruptRequested};
    // The chosen folder is made atomically when the pass reaches it, so two runs started
    // together never share one; a folder given with --output is used as it is.
    if (Options.OutputFolder.empty())
        Services.MakeOutputFolder = ClaimOutputFolder;
    try {
        DivideBitmap(Options.Source, 256, EmptyColor, BorderColor, Folder, Services);
    } catch (const EAbort&) {
        Progress.EndLine();
        std::cerr << "zentrova-cli: interrupted; the segments written so far are complete\n";
        return ExitInterrupted;
    } catch (const std::exception& Error) {
        // The pass's own failures and anything else the library throws end alike.
        Progress.EndLine();
        std::cerr << ErrorDisplayText(Error.what()) << std::endl;
        return ExitFailure;
    }
    if (Options.Pyramid) {
        std::cout << "Pyramid: levels 0 to " << Pyramid.TopLevel << ", " << Pyramid.Segments
                  << " segments";
        if (Options.Viewer)
            std::cout << "; viewer " << Pyramid.Folder << "/index.html";
        std::cout << std::endl;
    }
    if (Options.Stats) {
        const long long Side = Progress.Max();
        const std::uint64_t Written = Options.Pyramid ? Pyramid.Segments : Side * Side;
        std::cerr << "zentrova-cli: " << Written << " segments written, " << Encoded
                  << " tiles encoded, " << Options.Threads << " threads\n";
    }
    return ExitSuccess;
}

} // namespace
} // namespace zentrova

int main(int Argc, char** Argv) {
    return zentrova::Run(Argc, Argv);
}
