// zentrova-cli: the division pass from a shell. Parses the options, runs one pass with a
// terminal progress bar, prints the completion message on stdout or the error on stderr.
#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "exit_status.h"
#include "leftover_segments.h"
#include "output_folder.h"
#include "pyramid_sink.h"
#include "resume_plan.h"
#include "run_record.h"
#include "segment_writers.h"
#include "terminal_progress.h"
#include "viewer_page.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace zentrova {
namespace {

constexpr int SegmentSize = 256;

std::atomic<bool> InterruptRequested{false};
std::atomic<int> StopSignal{0};

extern "C" void OnInterrupt(int Signal) {
    StopSignal = Signal;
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
    bool Resume = false;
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

// Digits only, so that a word is "not a number" rather than a number out of range.
CLI::Validator DecimalNumber() {
    return CLI::Validator(
        [](const std::string& Value) {
            const bool Digits =
                !Value.empty() && Value.find_first_not_of("0123456789") == std::string::npos;
            return Digits ? std::string() : Value + " is not a number";
        },
        "");
}

void AddOptions(CLI::App& App, TOptions& Options) {
    App.add_option("SOURCE", Options.Source, "The 24-bit BMP file to divide")->required();
    App.add_option("-o,--output", Options.OutputFolder, OutputHelp())->type_name("DIR");
    App.add_option("--empty-color", Options.EmptyColorText,
                   "Colour of the empty parts of segments, #RRGGBB")
        ->type_name("COLOR")
        ->capture_default_str();
    App.add_option("--border-color", Options.BorderColorText,
                   "Colour of the one-pixel frame of empty parts, #RRGGBB")
        ->type_name("COLOR")
        ->capture_default_str();
    App.add_option("-j,--threads", Options.Threads,
                   "Threads that encode segments; 1 encodes and writes on the pass's own thread "
                   "(default: one per core)")
        ->type_name("N")
        ->check(DecimalNumber())
        ->check(CLI::Range(1u, 1024u));
    App.add_flag("-q,--quiet", Options.Quiet, "Draw no progress bar");
    App.add_flag("--pyramid", Options.Pyramid,
                 "Also write every lower level z = p-1 ... 0 of the tile pyramid into the folder, "
                 "Segment_<z>_<x>_<y>.jpg, each tile the 2x2 average of four of the level above");
    App.add_flag("--viewer", Options.Viewer,
                 "Also write index.html (implies --pyramid): open it from the folder in a browser "
                 "to pan and zoom the image, offline");
    App.add_flag("--resume", Options.Resume,
                 "Finish a run into --output that was stopped (Ctrl-C, SIGTERM, a crash, a full "
                 "disk), given the same options and source: writes only what is missing");
    App.add_flag("--stats", Options.Stats,
                 "After a pass, print on stderr how many segments were written and how many "
                 "distinct tiles were encoded");
    App.get_formatter()->column_width(32);
    App.set_version_flag("--version", std::string("zentrova-cli ") + ZENTROVA_VERSION);
    App.footer("On success the completion message, with the \"Size power of 2\", goes to stdout.\n"
               "Exit status: 0 done, 1 the pass failed (the reason is on stderr), 2 the command "
               "line was malformed, 130 interrupted (SIGINT), 143 terminated (SIGTERM).\n"
               "Until a run is finished, its folder holds the hidden file .zentrova-run, which "
               "--resume reads.");
}

// The source's width and height from the run's record; nothing when the source could not be
// read, which the pass then reports in its own words.
std::optional<std::pair<int, int>> SourceSizeOf(const std::optional<TRunRecord>& Record) {
    if (!Record)
        return std::nullopt;
    return std::make_pair(std::max(Record->Width, 0), std::abs(Record->StoredHeight));
}

// The page names the source and frames the image, whose size the pass does not report.
TViewerImage ViewerImageOf(const std::string& Source,
                           const std::optional<std::pair<int, int>>& Size) {
    TViewerImage Image;
    Image.Name = std::filesystem::path(Source).filename().string();
    if (Size)
        std::tie(Image.Width, Image.Height) = *Size;
    return Image;
}

// "Usage: zentrova-cli [--output DIR] ... SOURCE", from the options the parser knows.
std::string ShortUsage(const CLI::App& App) {
    std::string Usage = "Usage: " + App.get_name(), Positionals;
    for (const CLI::Option* Option : App.get_options()) {
        if (Option == App.get_help_ptr() || Option == App.get_version_ptr() ||
            Option->get_group().empty())
            continue;
        if (!Option->nonpositional()) {
            Positionals += " " + Option->get_name(true);
            continue;
        }
        Usage += " [" + Option->get_name();
        if (Option->get_items_expected_max() > 0) {
            const std::string Type = Option->get_type_name(); // "N:<validator descriptions>"
            Usage += " " + Type.substr(0, Type.find(':'));
        }
        Usage += "]";
    }
    return Usage + Positionals;
}

int UsageError(const CLI::App& App, const std::string& Message) {
    std::cerr << "zentrova-cli: " << Message << "\n"
              << ShortUsage(App) << "\n"
              << "Run '" << App.get_name() << " --help' for more information.\n";
    return ExitUsage;
}

// Quoted for a POSIX shell when it holds anything a shell would read otherwise.
std::string ShellQuoted(const std::string& Text) {
    const bool Plain =
        !Text.empty() &&
        Text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij"
                               "klmnopqrstuvwxyz0123456789_@%+=:,./-") == std::string::npos;
    if (Plain)
        return Text;
    std::string Quoted = "'";
    for (const char C : Text)
        Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Quoted + "'";
}

std::string AbsolutePath(const std::string& Path) {
    return std::filesystem::absolute(Path).lexically_normal().string();
}

// One line with the command that finishes a stopped run, when it left a record.
void TellHowToFinish(const std::string& Program, const std::string& RunFolder,
                     const TOptions& Options) {
    if (RunFolder.empty())
        return;
    std::string Command =
        ShellQuoted(Program) + " --resume --output " + ShellQuoted(AbsolutePath(RunFolder));
    if (Options.Viewer)
        Command += " --viewer";
    else if (Options.Pyramid)
        Command += " --pyramid";
    Command += " --empty-color " + ShellQuoted(Options.EmptyColorText) + " --border-color " +
               ShellQuoted(Options.BorderColorText) + " -- " +
               ShellQuoted(AbsolutePath(Options.Source));
    std::cerr << "zentrova-cli: to finish the run: " << Command << "\n";
}

// Checks that Folder holds the unfinished run that Wanted would make and plans the rest;
// removes what interrupted writes left only once nothing stands in the way.
TResumePlan PlanToFinish(const std::string& Folder, const TRunRecord& Wanted) {
    const std::optional<TRunRecord> Recorded = TRunRecord::Read(Folder);
    if (!Recorded)
        throw EResumeRefused("there is no unfinished run here (no " + std::string(RunRecordName) +
                             "; a finished run's folder, or not one this program made)");
    const std::string Difference = Recorded->DifferenceFrom(Wanted);
    if (!Difference.empty())
        throw EResumeRefused(Difference);
    TResumePlan Plan = PlanResume(Folder, *Recorded);
    for (const std::string& Leftover : Plan.LeftoverTemporaryFiles)
        std::filesystem::remove(Leftover);
    const int Side = 1 << Recorded->SizePower();
    std::cerr << "zentrova-cli: resuming at grid row " << Plan.FirstRow << " of " << Side;
    if (Plan.DamagedSegments > 0)
        std::cerr << "; " << Plan.DamagedSegments << " damaged segments are written again";
    std::cerr << "\n";
    return Plan;
}

// The first argument the parser set aside that looks like an option, without its "=value": an
// option it does not know. Its value, if any, was taken as a positional argument.
std::optional<std::string> UnknownOption(const CLI::App& App) {
    for (const std::string& Argument : App.remaining())
        if (Argument.size() > 1 && Argument[0] == '-')
            return Argument.substr(0, Argument.find('='));
    return std::nullopt;
}

// Parses the command line; the exit status when the run ends here (help, version, an error).
std::optional<int> ParseCommandLine(CLI::App& App, int Argc, char** Argv) {
    // Arguments the parser does not know are kept aside rather than refused at once, so that an
    // unknown option is named as such instead of its value being blamed.
    App.allow_extras();
    try {
        App.parse(Argc, Argv);
    } catch (const CLI::CallForHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::CallForVersion& Version) {
        return App.exit(Version);
    } catch (const CLI::ParseError& Error) {
        if (const auto Unknown = UnknownOption(App))
            return UsageError(App, "unknown option " + *Unknown);
        return UsageError(App, Error.what());
    }
    if (const auto Unknown = UnknownOption(App))
        return UsageError(App, "unknown option " + *Unknown);
    if (!App.remaining().empty())
        return UsageError(App, CLI::ExtrasError(App.remaining()).what());
    return std::nullopt;
}

// Makes the output folder with its missing parents, or confirms that the claim made it. Unlike
// the pass's own ForceDirectories it reports why it could not, instead of leaving that to the
// first segment.
std::string MakeFolder(const std::string& Folder) {
    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    if (Error)
        throw EInOutError(FileErrorMessage("Cannot create folder", Folder, Error.value()));
    return Folder;
}

// Says on stderr what the run will do to the files another run left in a folder given with
// --output: segments it does not replace stay and mix with its own, and a page is replaced.
void WarnOfOtherRuns(const std::string& Folder, int TopLevel, bool Pyramid, bool Viewer) {
    const TLeftoverSegments Leftover = LeftoverSegments(Folder, TopLevel, Pyramid);
    if (Leftover.Count == 1)
        std::cerr << "zentrova-cli: warning: " << Folder
                  << " already holds a segment that this run does not write, " << Leftover.First
                  << "; it stays as it is\n";
    else if (Leftover.Count > 1)
        std::cerr << "zentrova-cli: warning: " << Folder << " already holds " << Leftover.Count
                  << " segments that this run does not write, " << Leftover.First << " to "
                  << Leftover.Last << "; they stay as they are\n";
    std::error_code Ignored;
    if (Viewer && std::filesystem::exists(Folder + "/index.html", Ignored))
        std::cerr << "zentrova-cli: warning: replacing " << Folder << "/index.html\n";
}

int Run(int Argc, char** Argv) {
    CLI::App App("Cuts a 24-bit BMP into a square, power-of-two grid of 256x256 JPEG segments "
                 "named Segment_<power>_<column>_<row>.jpg.",
                 "zentrova-cli");
    TOptions Options;
    AddOptions(App, Options);
    if (const auto Exit = ParseCommandLine(App, Argc, Argv))
        return *Exit;
    TColor EmptyColor = clSilver, BorderColor = clSilver;
    if (!ParseColor(Options.EmptyColorText, EmptyColor))
        return UsageError(App, "--empty-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
                                   Options.EmptyColorText + "'");
    if (!ParseColor(Options.BorderColorText, BorderColor))
        return UsageError(App, "--border-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
                                   Options.BorderColorText + "'");
    Options.Pyramid = Options.Pyramid || Options.Viewer;
    if (Options.Resume && Options.OutputFolder.empty())
        return UsageError(App, "--resume needs --output: the folder of the run to finish");
    const std::string Folder =
        Options.OutputFolder.empty() ? NextOutputFolder() : Options.OutputFolder;
    // What this run makes, recorded in its folder until it is finished. A source that cannot
    // be read gets no record: the pass reports it in its own words.
    std::optional<TRunRecord> Record;
    try {
        Record = TRunRecord::Of(Options.Source,
                                {256, EmptyColor, BorderColor, Options.Pyramid, Options.Viewer},
                                ZENTROVA_VERSION);
    } catch (const Exception& Error) {
        if (Options.Resume) {
            std::cerr << ErrorDisplayText(Error.what()) << std::endl;
            return ExitFailure;
        }
    }
    // The page and the warnings about a given folder need the grid before the pass starts.
    const auto SourceSize = SourceSizeOf(Record);
    const TViewerImage Viewer =
        Options.Viewer ? ViewerImageOf(Options.Source, SourceSize) : TViewerImage{};
    TResumePlan Plan;
    if (Options.Resume) {
        try {
            Plan = PlanToFinish(Folder, *Record);
        } catch (const std::exception& Refusal) {
            std::cerr << "zentrova-cli: cannot resume in \"" << Folder << "\": " << Refusal.what()
                      << "\n";
            return ExitFailure;
        }
    }

    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    TTerminalProgress Progress(stderr, !Options.Quiet && ::isatty(STDERR_FILENO));
    Progress.SetRowsBefore(Plan.FirstRow);
    TStdoutMessageBox Messages(Progress);
    std::atomic<std::uint64_t> Encoded{0};
    TPyramidSummary Pyramid;
    std::string RunFolder; // where the record went, once it is there
    const auto CreateSink = [&]() -> std::unique_ptr<ISegmentSink> {
        auto Writer = CreateSegmentWriter(Options.Threads, &Encoded);
        if (!Options.Pyramid)
            return Writer;
        TPyramidSinkOptions PyramidOptions;
        PyramidOptions.Start = Plan.PyramidStart;
        if (Record) {
            PyramidOptions.CheckpointRows = PyramidCheckpointRows(Record->SizePower());
            PyramidOptions.OnCheckpoint = [&](int Row, const std::vector<std::uint8_t>& State) {
                WritePyramidCheckpoint(RunFolder, Record->SizePower(), Row, State);
            };
        }
        // The page is written once every segment is on disk, before the completion message.
        return std::make_unique<TPyramidSink>(
            std::move(Writer),
            [&](const TPyramidSummary& Done) {
                Pyramid = Done;
                if (Options.Viewer)
                    WriteViewerPage(Done.Folder, {Viewer.Name, Viewer.Width, Viewer.Height,
                                                  Done.TopLevel, Viewer.TileSize});
            },
            std::move(PyramidOptions));
    };
    TPassServices Services{Progress, Messages, CreateSink, &InterruptRequested};
    Services.FirstRow = Plan.FirstRow;
    // The chosen folder is made atomically when the pass reaches it, so two runs started
    // together never share one, and named on stderr once it is there (always, so that a log
    // shows it too). A folder given with --output is used as it is, with a warning about
    // another run's files. Either way the run's record goes in first.
    const auto RecordRun = [&](const std::string& Made) {
        if (Record && !Options.Resume) {
            RemovePyramidCheckpoint(Made);
            Record->Write(Made);
        }
        if (Record)
            RunFolder = Made;
        return Made;
    };
    if (Options.OutputFolder.empty()) {
        Services.MakeOutputFolder = [&](const std::string& Candidate) {
            const std::string Claimed = MakeFolder(ClaimOutputFolder(Candidate));
            std::cerr << "zentrova-cli: the segments go to " << Claimed << std::endl;
            return RecordRun(Claimed);
        };
    } else {
        Services.MakeOutputFolder = [&](const std::string& Given) {
            // A resumed run's folder holds its own files.
            if (SourceSize && !Options.Resume)
                WarnOfOtherRuns(Given,
                                SizePowerFor(SourceSize->first, SourceSize->second, SegmentSize),
                                Options.Pyramid, Options.Viewer);
            return RecordRun(MakeFolder(Given));
        };
    }
    try {
        DivideBitmap(Options.Source, SegmentSize, EmptyColor, BorderColor, Folder, Services);
    } catch (const EAbort&) {
        Progress.EndLine();
        const bool Terminated = StopSignal == SIGTERM;
        std::cerr << "zentrova-cli: " << (Terminated ? "terminated" : "interrupted")
                  << "; the segments written so far are complete\n";
        TellHowToFinish(Argv[0], RunFolder, Options);
        return Terminated ? ExitTerminated : ExitInterrupted;
    } catch (const std::exception& Error) {
        // The pass's own failures and anything else the library throws end alike.
        Progress.EndLine();
        std::cerr << ErrorDisplayText(Error.what()) << std::endl;
        TellHowToFinish(Argv[0], RunFolder, Options);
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
                  << " tiles encoded, " << Options.Threads
                  << (Options.Threads == 1 ? " thread\n" : " threads\n");
    }
    // Last: a folder without a record holds a finished run.
    if (!RunFolder.empty()) {
        try {
            RemoveRunFiles(RunFolder);
        } catch (const std::exception& Error) {
            std::cerr << ErrorDisplayText(Error.what()) << std::endl;
            return ExitFailure;
        }
    }
    return ExitSuccess;
}

} // namespace
} // namespace zentrova

int main(int Argc, char** Argv) {
    return zentrova::Run(Argc, Argv);
}
