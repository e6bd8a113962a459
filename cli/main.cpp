// zentrova-cli: the division pass from a shell. Parses the options, runs one pass with a
// terminal progress bar, prints the completion message on stdout or the error on stderr.
#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "exit_status.h"
#include "gather.h"
#include "leftover_segments.h"
#include "output_folder.h"
#include "part_rows.h"
#include "progress_lines.h"
#include "pyramid_sink.h"
#include "resume_plan.h"
#include "run_record.h"
#include "segment_writers.h"
#include "terminal_progress.h"
#include "viewer_page.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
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

// A part's pass ends without the completion message: the gather shows it for the whole image.
class TStdoutMessageBox : public IMessageBox {
  public:
    TStdoutMessageBox(TTerminalProgress& Progress, bool Show = true)
        : FProgress(Progress), FShow(Show) {}
    void ShowMessage(const std::string& Text) override {
        FProgress.EndLine();
        if (FShow)
            PrintMessage(Text);
    }
    static void PrintMessage(const std::string& Text) {
        std::string Lines;
        for (const char C : Text)
            if (C != '\r')
                Lines += C;
        std::cout << Lines << std::endl;
    }

  private:
    TTerminalProgress& FProgress;
    bool FShow;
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
    std::string PartText; // "K/N" or "auto/N"
    bool Gather = false;
    std::string Progress; // "bar", "lines", "none"; empty: as the run's stderr suits
    unsigned Threads = DefaultWriterThreads();
    int Part = 0;
    int Parts = 0; // 0: the whole image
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
    App.add_option("SOURCE", Options.Source, "The 24-bit BMP file to divide");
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
    App.add_option("--part", Options.PartText,
                   "Cut only part K of N (N a power of two; K from 0 to N-1, or auto: from "
                   "SLURM_ARRAY_TASK_ID, else JOB_COMPLETION_INDEX) into --output, which all "
                   "parts share: grid rows K*R to (K+1)*R-1, R = 2^p/N, and the pyramid levels "
                   "that lie wholly within them. --gather finishes the run")
        ->type_name("K/N");
    App.add_flag("--gather", Options.Gather,
                 "Finish a run cut as parts into --output: check that every part has finished "
                 "for the same source and options, build the remaining pyramid levels and the "
                 "viewer page, print the run's completion message and remove the parts' files. "
                 "SOURCE and the options come from the parts' records; given again, they must "
                 "match");
    App.add_option("--progress", Options.Progress,
                   "bar: a bar redrawn on one line (the default on a terminal); lines: a plain "
                   "line every few seconds, for a batch job's log (the default for --part "
                   "without a terminal); none")
        ->type_name("MODE")
        ->check(CLI::IsMember({"bar", "lines", "none"}));
    App.add_flag("--stats", Options.Stats,
                 "After a pass, print on stderr how many segments were written and how many "
                 "distinct tiles were encoded");
    App.get_formatter()->column_width(32);
    App.set_version_flag("--version", std::string("zentrova-cli ") + ZENTROVA_VERSION);
    App.footer("On success the completion message, with the \"Size power of 2\", goes to stdout.\n"
               "Exit status: 0 done, 1 the pass failed (the reason is on stderr), 2 the command "
               "line was malformed, 130 interrupted (SIGINT), 143 terminated (SIGTERM: how a "
               "batch scheduler stops or preempts a job).\n"
               "Until a run is finished, its folder holds the hidden file .zentrova-run, which "
               "--resume reads; a part's is .zentrova-run-part-K-of-N, and a finished part "
               "leaves .zentrova-gather-part-K-of-N for --gather.");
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
    if (Options.Parts > 0)
        Command += " --part " + std::to_string(Options.Part) + "/" + std::to_string(Options.Parts);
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
    const std::optional<TRunRecord> Recorded = TRunRecord::Read(Folder, Wanted.FileName());
    if (!Recorded)
        throw EResumeRefused("there is no unfinished run here (no " + Wanted.FileName() +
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

// A decimal number from 0 up, all of Text.
bool ParseCount(std::string_view Text, int& Value) {
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return !Text.empty() && Error == std::errc() && End == Text.data() + Text.size() && Value >= 0;
}

// "K/N" or "auto/N" into Options.Part and Options.Parts; the usage error's text otherwise. K
// comes from the scheduler's task index, N only from the command line: a scheduler's count of
// tasks changes when a few failed ones are submitted again.
std::string ParsePart(TOptions& Options) {
    const std::string& Text = Options.PartText;
    const std::size_t Slash = Text.find('/');
    const std::string Expected = "--part: expected K/N, N a power of two and K from 0 to N-1 "
                                 "(or auto/N), got '" +
                                 Text + "'";
    int Parts = 0;
    if (Slash == std::string::npos || !ParseCount(Text.substr(Slash + 1), Parts) || Parts < 1 ||
        Parts > (1 << 30) || (Parts & (Parts - 1)) != 0)
        return Expected;
    std::string Index = Text.substr(0, Slash);
    std::string From;
    if (Index == "auto") {
        for (const char* Variable : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"})
            if (const char* Value = std::getenv(Variable); Value && *Value) {
                Index = Value;
                From = Variable;
                break;
            }
        if (From.empty())
            return "--part auto/" + std::to_string(Parts) +
                   ": neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set";
    }
    int Part = 0;
    if (!ParseCount(Index, Part) || Part >= Parts)
        return From.empty() ? Expected
                            : "--part auto/" + std::to_string(Parts) + ": " + From + " is '" +
                                  Index + "', not a part from 0 to " + std::to_string(Parts - 1);
    Options.Part = Part;
    Options.Parts = Parts;
    return "";
}

// The line after the completion message of a run with a pyramid.
void PrintPyramidLine(const TPyramidSummary& Pyramid, bool Viewer) {
    std::cout << "Pyramid: levels 0 to " << Pyramid.TopLevel << ", " << Pyramid.Segments
              << " segments";
    if (Viewer)
        std::cout << "; viewer " << Pyramid.Folder << "/index.html";
    std::cout << std::endl;
}

int RefuseGather(const std::string& Folder, const EGatherRefused& Refusal) {
    for (const std::string& Reason : Refusal.Reasons())
        std::cerr << "zentrova-cli: cannot gather in \"" << Folder << "\": " << Reason << "\n";
    return ExitFailure;
}

// --gather: checks the parts, builds what is left and reports the run as one run would.
int Gather(const CLI::App& App, const TOptions& Options, TColor EmptyColor, TColor BorderColor) {
    const std::string& Folder = Options.OutputFolder;
    const auto Wanted = [&](const TRunRecord& Recorded) {
        TRunRecord Record = Recorded;
        if (!Options.Source.empty()) {
            const TRunRecord Given =
                TRunRecord::Of(Options.Source, {Recorded.SegmentSize, 0, 0, false, false},
                               ZENTROVA_VERSION, TSourceLock::Shared);
            Record.Version = Given.Version;
            Record.Source = Given.Source;
            Record.SourceSize = Given.SourceSize;
            Record.SourceModified = Given.SourceModified;
            Record.Width = Given.Width;
            Record.StoredHeight = Given.StoredHeight;
            Record.PixelOffset = Given.PixelOffset;
        }
        if (App.count("--empty-color"))
            Record.EmptyColor = ColorText(EmptyColor);
        if (App.count("--border-color"))
            Record.BorderColor = ColorText(BorderColor);
        if (App.count("--pyramid") || App.count("--viewer"))
            Record.Pyramid = Options.Pyramid;
        if (App.count("--viewer"))
            Record.Viewer = true;
        return Record;
    };
    TGathered Gathered;
    try {
        Gathered = CheckParts(Folder, Wanted, ZENTROVA_VERSION, Options.Threads);
    } catch (const EGatherRefused& Refusal) {
        return RefuseGather(Folder, Refusal);
    } catch (const std::exception& Error) {
        std::cerr << "zentrova-cli: cannot gather in \"" << Folder << "\": " << Error.what()
                  << "\n";
        return ExitFailure;
    }
    try {
        BuildRemainingLevels(Folder, Gathered, Options.Threads, nullptr);
        const int P = Gathered.Record.SizePower();
        TStdoutMessageBox::PrintMessage(CompletionMessage(P, Gathered.MissingBytes));
        if (Gathered.Record.Pyramid)
            PrintPyramidLine({Folder, P, PyramidSegments(P)}, Gathered.Record.Viewer);
        RemovePartFiles(Folder, Gathered.Parts, Options.Threads);
    } catch (const EGatherRefused& Refusal) {
        return RefuseGather(Folder, Refusal);
    } catch (const std::exception& Error) {
        std::cerr << ErrorDisplayText(Error.what()) << std::endl;
        return ExitFailure;
    }
    return ExitSuccess;
}

// The record of a run of Options, or nothing when the source cannot be read: a pass reports
// that in its own words.
std::optional<TRunRecord> RecordOf(const TOptions& Options, TColor EmptyColor, TColor BorderColor) {
    TRunRecord Record = TRunRecord::Of(
        Options.Source, {SegmentSize, EmptyColor, BorderColor, Options.Pyramid, Options.Viewer},
        ZENTROVA_VERSION, Options.Parts > 0 ? TSourceLock::Shared : TSourceLock::Exclusive);
    Record.Part = Options.Part;
    Record.Parts = Options.Parts;
    return Record;
}

std::string PartName(const TOptions& Options) {
    return "Part " + std::to_string(Options.Part) + " of " + std::to_string(Options.Parts);
}

// The arguments the parser set aside, less the "--" that ends the options (before SOURCE, as a
// stopped run's command to finish it and zentrova-slurm put it), which allowing extras keeps
// among them.
std::vector<std::string> Extras(const CLI::App& App) {
    std::vector<std::string> Arguments = App.remaining();
    std::erase(Arguments, "--");
    return Arguments;
}

// The first argument the parser set aside that looks like an option, without its "=value": an
// option it does not know. Its value, if any, was taken as a positional argument.
std::optional<std::string> UnknownOption(const CLI::App& App) {
    for (const std::string& Argument : Extras(App))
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
    if (!Extras(App).empty())
        return UsageError(App, CLI::ExtrasError(Extras(App)).what());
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
    if (Options.Source.empty() && !Options.Gather)
        return UsageError(App, "SOURCE is required");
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
    if (Options.Gather) {
        if (Options.OutputFolder.empty())
            return UsageError(App, "--gather needs --output: the folder the parts share");
        if (Options.Resume || !Options.PartText.empty())
            return UsageError(App, "--gather takes neither --part nor --resume");
        return Gather(App, Options, EmptyColor, BorderColor);
    }
    if (!Options.PartText.empty()) {
        if (const std::string Error = ParsePart(Options); !Error.empty())
            return UsageError(App, Error);
        if (Options.OutputFolder.empty())
            return UsageError(App, "--part needs --output: the folder all parts share");
    }
    const bool IsPart = Options.Parts > 0;
    const std::string Folder =
        Options.OutputFolder.empty() ? NextOutputFolder() : Options.OutputFolder;
    // What this run makes, recorded in its folder until it is finished. A source that cannot
    // be read gets no record: the pass reports it in its own words.
    std::optional<TRunRecord> Record;
    try {
        Record = RecordOf(Options, EmptyColor, BorderColor);
    } catch (const Exception& Error) {
        if (Options.Resume || IsPart) {
            std::cerr << ErrorDisplayText(Error.what()) << std::endl;
            return ExitFailure;
        }
    }
    const TGridBand Band = Record ? GridBandOf(*Record) : TGridBand{};
    if (IsPart && Band.Empty()) {
        const int Side = 1 << Record->SizePower();
        std::cout << PartName(Options) << ": nothing to do, the grid has " << Side
                  << (Side == 1 ? " row" : " rows") << std::endl;
        return ExitSuccess;
    }
    // The page and the warnings about a given folder need the grid before the pass starts.
    const auto SourceSize = SourceSizeOf(Record);
    const TViewerImage Viewer =
        Options.Viewer && !IsPart ? ViewerImageOf(Options.Source, SourceSize) : TViewerImage{};
    TResumePlan Plan;
    Plan.FirstRow = Band.FirstRow;
    if (Options.Resume) {
        try {
            Plan = PlanToFinish(Folder, *Record);
        } catch (const std::exception& Refusal) {
            std::cerr << "zentrova-cli: cannot resume in \"" << Folder << "\": " << Refusal.what()
                      << "\n";
            return ExitFailure;
        }
    }
    const auto PartDone = [&] {
        std::cout << PartName(Options) << " done: grid rows " << Band.FirstRow << " to "
                  << Band.EndRow - 1 << " of " << (1 << Record->SizePower()) << std::endl;
        return ExitSuccess;
    };
    // A part found finished stops at once when its rows for the gather are there, from this run.
    if (IsPart && Options.Resume && Plan.FirstRow >= Band.EndRow && HasPartRowsOf(Folder, *Record))
        return PartDone();

    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const bool Terminal = ::isatty(STDERR_FILENO);
    std::string ProgressMode = Options.Progress;
    if (ProgressMode.empty())
        ProgressMode = Options.Quiet ? "none" : Terminal ? "bar" : IsPart ? "lines" : "none";
    TTerminalProgress Bar(stderr, ProgressMode == "bar");
    Bar.SetRowsBefore(Plan.FirstRow);
    TProgressLines Lines(stderr, Band.FirstRow, Record ? Band.EndRow : -1);
    IProgressBar& Progress = ProgressMode == "lines" ? static_cast<IProgressBar&>(Lines) : Bar;
    TStdoutMessageBox Messages(Bar, !IsPart);
    std::atomic<std::uint64_t> Encoded{0};
    TPyramidSummary Pyramid;
    std::string RunFolder; // where the record went, once it is there
    // What a part leaves for the gather, in the run's folder: begun at the first tile of its
    // lowest level, or at its end.
    std::optional<TPartRowsWriter> Rows;
    const auto PartRows = [&]() -> TPartRowsWriter& {
        if (!Rows) {
            const int P = Record->SizePower();
            const int Level = Options.Pyramid ? Band.LowestLevel : P;
            Rows.emplace(RunFolder, *Record, Level, Band.FirstRow >> (P - Level));
        }
        return *Rows;
    };
    const auto CreateSink = [&]() -> std::unique_ptr<ISegmentSink> {
        auto Writer = CreateSegmentWriter(Options.Threads, &Encoded);
        if (!Options.Pyramid)
            return Writer;
        TPyramidSinkOptions PyramidOptions;
        PyramidOptions.Start = Plan.PyramidStart;
        if (Record) {
            PyramidOptions.CheckpointRows = PyramidCheckpointRows(Record->SizePower());
            PyramidOptions.OnCheckpoint = [&](int Row, const TPyramidState& State) {
                WritePyramidCheckpoint(RunFolder, *Record, Row, State);
            };
        }
        if (IsPart) {
            PyramidOptions.BandFirstRow = Band.FirstRow;
            PyramidOptions.BandEndRow = Band.EndRow;
            PyramidOptions.LowestLevel = Band.LowestLevel;
            PyramidOptions.OnLowestLevelTile = [&](const TTileBitmap& Tile, const TGridCell& Cell) {
                PartRows().AddTile(Tile, Cell.Column);
            };
        }
        // The page is written once every segment is on disk, before the completion message.
        return std::make_unique<TPyramidSink>(
            std::move(Writer),
            [&](const TPyramidSummary& Done) {
                Pyramid = Done;
                if (Options.Viewer && !IsPart)
                    WriteViewerPage(Done.Folder, {Viewer.Name, Viewer.Width, Viewer.Height,
                                                  Done.TopLevel, Viewer.TileSize});
            },
            std::move(PyramidOptions));
    };
    TPassServices Services{Progress, Messages, CreateSink, &InterruptRequested};
    Services.FirstRow = Plan.FirstRow;
    if (IsPart) {
        Services.EndRow = Band.EndRow;
        Services.ShareSource = true;
    }
    // The chosen folder is made atomically when the pass reaches it, so two runs started
    // together never share one, and named on stderr once it is there (always, so that a log
    // shows it too). A folder given with --output is used as it is, with a warning about
    // another run's files. Either way the run's record goes in first.
    const auto RecordRun = [&](const std::string& Made) {
        if (Record && !Options.Resume) {
            RemovePyramidCheckpoint(Made, *Record);
            if (IsPart)
                RemovePartRows(Made, Record->Part, Record->Parts);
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
            // A resumed run's folder holds its own files, a part's the other parts' as well.
            if (SourceSize && !Options.Resume && !IsPart)
                WarnOfOtherRuns(Given,
                                SizePowerFor(SourceSize->first, SourceSize->second, SegmentSize),
                                Options.Pyramid, Options.Viewer);
            return RecordRun(MakeFolder(Given));
        };
    }
    try {
        DivideBitmap(Options.Source, SegmentSize, EmptyColor, BorderColor, Folder, Services);
    } catch (const EAbort&) {
        Bar.EndLine();
        const bool Terminated = StopSignal == SIGTERM;
        std::cerr << "zentrova-cli: " << (Terminated ? "terminated" : "interrupted")
                  << "; the segments written so far are complete\n";
        TellHowToFinish(Argv[0], RunFolder, Options);
        return Terminated ? ExitTerminated : ExitInterrupted;
    } catch (const std::exception& Error) {
        // The pass's own failures and anything else the library throws end alike.
        Bar.EndLine();
        std::cerr << ErrorDisplayText(Error.what()) << std::endl;
        TellHowToFinish(Argv[0], RunFolder, Options);
        return ExitFailure;
    }
    if (IsPart) {
        // Last: the rows for the gather say that the part has finished.
        try {
            PartRows().Finish();
            RemovePyramidCheckpoint(RunFolder, *Record);
        } catch (const std::exception& Error) {
            std::cerr << ErrorDisplayText(Error.what()) << std::endl;
            TellHowToFinish(Argv[0], RunFolder, Options);
            return ExitFailure;
        }
        return PartDone();
    }
    if (Options.Pyramid)
        PrintPyramidLine(Pyramid, Options.Viewer);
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
            RemoveRunFiles(RunFolder, *Record);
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
