/*
 * Turns the command line into a TCommandLine in two stages. The CLI11 parser first fills the plain
 * fields of TOptions. Small functions then check the rules that span several options and carry the
 * values over into the TRunRequest, and for a gather into a TGatherRequest built from it, which is
 * why that one comes last. Most checks hand back the text of a usage error, empty when all is
 * well, and ParseCommandLine prints it through UsageError. An empty optional from ParseCommandLine
 * means the run goes on, and a value is the exit status to end with.
 */
#include "command_line.h"

#include "exit_status.h"
#include "output_folder.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>

namespace zentrova {

namespace {

// "#RRGGBB" or "RRGGBB" as a TColor; false when Text is neither.
bool ParseColor(const std::string& Text, TColor& Color) {
    // Only one leading '#' is dropped, so "##112233" still has seven characters here and fails the
    // length test.
    const std::string Hex = !Text.empty() && Text[0] == '#' ? Text.substr(1) : Text;
    // These tests have to come before stoul, which by itself takes leading blanks, a sign or a
    // "0x" prefix and stops quietly at the first character it cannot use. Six hexadecimal digits
    // can make it neither throw nor overflow.
    if (Hex.size() != 6 || Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long Value = std::stoul(Hex, nullptr, 16);
    // "#FF8000" reads as 0xFF8000, which splits into red 255, green 128 and blue 0.
    Color = RGB((Value >> 16) & 0xFF, (Value >> 8) & 0xFF, Value & 0xFF);
    return true;
}

// Where the segments go without --output, as NextOutputFolder chooses.
std::string OutputHelp() {
    // The list of folders is separated by colons. They become blanks in a copy, so that the help
    // text reads as a plain list.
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
            // The test for an empty value is needed, since find_first_not_of finds nothing to
            // object to in an empty string. A sign or a decimal point is refused like a letter:
            // "-3" and "1.5" are not numbers here.
            const bool Digits =
                !Value.empty() && Value.find_first_not_of("0123456789") == std::string::npos;
            // To CLI11 an empty string from a validator means the value is accepted, and any other
            // text is the error to report.
            return Digits ? std::string() : Value + " is not a number";
        },
        "");
}

// The parser keeps references to the fields of Options and writes through them while parsing, so
// Options has to outlive the parse. A field whose option is absent keeps its initial value, and
// the later checks read an empty text as "not given".
void AddCutOptions(CLI::App& App, TOptions& Options) {
    App.add_option("SOURCE", Options.Source,
                   "The image to divide: a 24-bit BMP, a TIFF or BigTIFF, a JPEG, a PNG or a "
                   "JPEG 2000 (JP2 or a raw codestream), told apart by their content");
    App.add_option("-o,--output", Options.OutputFolder, OutputHelp())->type_name("DIR");
    App.add_option("--empty-color", Options.EmptyColorText,
                   "Colour of the empty parts of segments, #RRGGBB")
        ->type_name("COLOR")
        ->capture_default_str();
    App.add_option("--border-color", Options.BorderColorText,
                   "Colour of the one-pixel frame of empty parts, #RRGGBB")
        ->type_name("COLOR")
        ->capture_default_str();
    // The two checks divide the work: "abc" fails the first, while 0 and 1025 pass it as digits
    // and fail the range.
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
    // The parser refuses names outside the four, so ParseLayoutName later sees only these. Naming
    // xyz is not the same as leaving the option out: the layout is equal, but any name given here
    // also turns the pyramid on.
    App.add_option("--layout", Options.Layout,
                   "How to lay the pyramid out (implies --pyramid): xyz, the padded square grid "
                   "above (the default); dzi, Deep Zoom: NAME.dzi and NAME_files/<level>/"
                   "<column>_<row>.jpg, NAME the source's file name without its extension; iiif, "
                   "a static IIIF Image API 3.0 level 0 tree: info.json and "
                   "<region>/<size>/0/default.jpg; tiff, one tiled pyramidal TIFF, NAME.tif, of "
                   "JPEG tiles (YCbCr 4:2:0), full resolution first and each smaller level the "
                   "next directory, for IIIF image servers (IIPImage, Cantaloupe), slide viewers "
                   "and GDAL. dzi, iiif and tiff keep the image's own extent, their edge tiles "
                   "cropped (tiff: filled with the empty colour), and use no colours but for that "
                   "and for blending alpha")
        ->type_name("LAYOUT")
        ->check(CLI::IsMember({"xyz", "dzi", "iiif", "tiff"}));
    App.add_flag("--bigtiff", Options.BigTiff,
                 "With --layout tiff: write a BigTIFF whatever the image's size (without it, a "
                 "BigTIFF only when the file could reach 4 GiB)");
    App.add_flag("--keep-colors", Options.KeepColors,
                 "Cut the pixels as stored, not converted into sRGB through the ICC profile the "
                 "source embeds (for users who manage colour themselves; tiles carry no profile "
                 "either way). CMYK sources are refused with it");
    App.add_option("--iiif-id", Options.IiifId,
                   "With --layout iiif: the id in info.json, the URL its folder will be served at "
                   "(default: the folder's own file:// URL, for viewing in place; set it before "
                   "publishing)")
        ->type_name("URL");
}

// The pyramid's tile format, in a section of its own.
void AddTileFormatOptions(CLI::App& App, TOptions& Options) {
    App.add_option("--tile-format", Options.TileFormat,
                   "How a pyramid's tiles are encoded, with --pyramid, --viewer or any --layout: "
                   "jpeg (the default) or webp, lossy WebP with no metadata, in files .webp; "
                   "Deep Zoom then names Format=\"webp\", an IIIF pyramid keeps its level 0 .jpg "
                   "images and adds a .webp of each, which info.json prefers, and a TIFF holds "
                   "WebP tiles (compression 50001). The segments of a run without a pyramid are "
                   "always JPEG")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"jpeg", "webp"}));
    // The range starts at 1, so a quality that was given is always above 0. ParseTileFormat relies
    // on this to tell a given quality from an absent one.
    App.add_option("--quality", Options.Quality,
                   "The pyramid's tile quality, 1 to 100 (default: 90 for jpeg, " +
                       std::to_string(WebpQuality) +
                       " for webp, which gives the SSIM of JPEG at 90 on photographs)")
        ->type_name("Q")
        ->check(DecimalNumber())
        ->check(CLI::Range(1, 100));
}

void AddRunOptions(CLI::App& App, TOptions& Options) {
    App.add_flag("--resume", Options.Resume,
                 "Finish a run into --output that was stopped (Ctrl-C, SIGTERM, a crash, a full "
                 "disk), given the same options and source: writes only what is missing");
    // Kept as text without a validator, because ParsePart has to look at K and N together and may
    // take K from the environment.
    App.add_option(
           "--part", Options.PartText,
           "Cut only part K of N (K from 0 to N-1, or auto: from SLURM_ARRAY_TASK_ID, "
           "else JOB_COMPLETION_INDEX) into --output, which all parts share: band K of N "
           "bands of grid rows cut to equal modelled work (an image cell weighs about eight blank "
           "ones), and the pyramid tiles that lie wholly within it; a part past what the "
           "image can give cuts nothing. --gather finishes the run")
        ->type_name("K/N");
    App.add_flag("--gather", Options.Gather,
                 "Finish a run cut as parts into --output: check that every part has finished "
                 "for the same source and options, build the remaining pyramid levels and the "
                 "viewer page, print the run's completion message and remove the parts' files. "
                 "SOURCE and the options come from the parts' records; given again, they must "
                 "match");
    // Like --quiet and --stats, this stays in TOptions; nothing below copies it into the run
    // request.
    App.add_option("--progress", Options.Progress,
                   "bar: a bar redrawn on one line (the default on a terminal); lines: a plain "
                   "line every few seconds, for a batch job's log (the default for --part "
                   "without a terminal); none")
        ->type_name("MODE")
        ->check(CLI::IsMember({"bar", "lines", "none"}));
    App.add_flag("--stats", Options.Stats,
                 "After a pass, print on stderr how many segments were written and how many "
                 "distinct tiles were encoded");
}

void AddOptions(CLI::App& App, TOptions& Options) {
    AddCutOptions(App, Options);
    AddTileFormatOptions(App, Options);
    AddRunOptions(App, Options);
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

// "Usage: zentrova-cli [--output DIR] ... SOURCE", from the options the parser knows.
std::string ShortUsage(const CLI::App& App) {
    // Positional names are gathered apart and appended at the end, so SOURCE closes the line
    // although it is registered before the options.
    std::string Usage = "Usage: " + App.get_name(), Positionals;
    for (const CLI::Option* Option : App.get_options()) {
        // An option with an empty group is one CLI11 hides from its help, so it is left out here
        // too, along with the help and version flags.
        if (Option == App.get_help_ptr() || Option == App.get_version_ptr() ||
            Option->get_group().empty())
            continue;
        if (!Option->nonpositional()) {
            Positionals += " " + Option->get_name(true);
            continue;
        }
        Usage += " [" + Option->get_name();
        // A flag expects no value and shows its name alone, as in "[--quiet]"; an option with a
        // value shows its type as well, as in "[--quality Q]".
        if (Option->get_items_expected_max() > 0) {
            const std::string Type = Option->get_type_name(); // "N:<validator descriptions>"
            // For --threads the text behind the colon describes the allowed range, and only "N" is
            // kept. A type without a colon, such as "DIR", stays whole, since find then gives npos
            // and substr takes everything.
            Usage += " " + Type.substr(0, Type.find(':'));
        }
        Usage += "]";
    }
    return Usage + Positionals;
}

// Writes to stderr, which leaves stdout free for the completion message, and returns the status so
// that a caller can report and leave in one statement.
int UsageError(const CLI::App& App, const std::string& Message) {
    std::cerr << "zentrova-cli: " << Message << "\n"
              << ShortUsage(App) << "\n"
              << "SOURCE: a 24-bit BMP, a TIFF or BigTIFF, a JPEG, a PNG or a JPEG 2000.\n"
              << "Run '" << App.get_name() << " --help' for more information.\n";
    return ExitUsage;
}

// A decimal number from 0 up, all of Text.
bool ParseCount(std::string_view Text, int& Value) {
    // from_chars skips no blanks, takes no plus sign and reports a number too large for int as an
    // error. It does accept a minus sign, hence the test for Value >= 0. For "12x" it stops at the
    // x, which the comparison of End with the end of the text catches. Value may have been
    // overwritten even when the result is false: "-3" leaves -3 in it.
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return !Text.empty() && Error == std::errc() && End == Text.data() + Text.size() && Value >= 0;
}

// "K/N" or "auto/N" into Request's part; the usage error's text otherwise. K comes from the
// scheduler's task index, N only from the command line: a scheduler's count of tasks changes
// when a few failed ones are submitted again.
std::string ParsePart(const std::string& Text, TRunRequest& Request) {
    const std::size_t Slash = Text.find('/');
    const std::string Expected =
        "--part: expected K/N, N from 1 and K from 0 to N-1 (or auto/N), got '" + Text + "'";
    // The text is split at its first slash: "2/8" gives K "2" and N 8, while "1/2/8" is refused
    // because "2/8" is not a count. N is settled before K, so that the messages about auto can
    // quote it.
    int Parts = 0;
    if (Slash == std::string::npos || !ParseCount(Text.substr(Slash + 1), Parts) || Parts < 1 ||
        Parts > (1 << 30))
        return Expected;
    std::string Index = Text.substr(0, Slash);
    std::string From;
    if (Index == "auto") {
        // SLURM's variable wins when both are set. One that is set but empty counts as not set,
        // and the search moves on to the next.
        for (const char* Variable : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"})
            if (const char* Value = std::getenv(Variable); Value && *Value) {
                Index = Value;
                // From also records that K came from the environment. While it is empty, a bad K
                // is blamed on the option's own text; otherwise the message names the variable and
                // its value.
                From = Variable;
                break;
            }
        if (From.empty())
            return "--part auto/" + std::to_string(Parts) +
                   ": neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set";
    }
    int Part = 0;
    // Parts count from 0, so K equal to N is already out of range. With auto/8, a job array
    // numbered 1 to 8 has its task 8 refused here; it has to be numbered 0 to 7.
    if (!ParseCount(Index, Part) || Part >= Parts)
        return From.empty() ? Expected
                            : "--part auto/" + std::to_string(Parts) + ": " + From + " is '" +
                                  Index + "', not a part from 0 to " + std::to_string(Parts - 1);
    // The request is touched only after both numbers have passed, so a refused text leaves it as
    // it was.
    Request.Part = Part;
    Request.Parts = Parts;
    return "";
}

// The arguments the parser set aside, less the "--" that ends the options (before SOURCE, as a
// stopped run's command to finish it and zentrova-slurm put it), which allowing extras keeps
// among them.
std::vector<std::string> Extras(const CLI::App& App) {
    // remaining() returns a list of its own, so dropping the "--" here changes nothing inside the
    // parser.
    std::vector<std::string> Arguments = App.remaining();
    std::erase(Arguments, "--");
    return Arguments;
}

// The first argument the parser set aside that looks like an option, without its "=value": an
// option it does not know. Its value, if any, was taken as a positional argument.
std::optional<std::string> UnknownOption(const CLI::App& App) {
    // "--colour=red" is reported as "--colour". A lone "-" is too short to count as an option and
    // is left to the check for surplus arguments.
    for (const std::string& Argument : Extras(App))
        if (Argument.size() > 1 && Argument[0] == '-')
            return Argument.substr(0, Argument.find('='));
    return std::nullopt;
}

// Splits the command line into options; the exit status when the run ends here.
std::optional<int> ParseArguments(CLI::App& App, int Argc, char** Argv) {
    // Arguments the parser does not know are kept aside rather than refused at once, so that an
    // unknown option is named as such instead of its value being blamed.
    App.allow_extras();
    // CLI11 derives its help and version exceptions from ParseError, so they have to be caught
    // first; below the general handler they would be reported as usage errors. For these two,
    // App.exit prints the text and gives status 0.
    try {
        App.parse(Argc, Argv);
    } catch (const CLI::CallForHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::CallForVersion& Version) {
        return App.exit(Version);
    } catch (const CLI::ParseError& Error) {
        // The parser's complaint may only be a consequence of an option it did not know, so the
        // unknown option is named in preference to it.
        if (const auto Unknown = UnknownOption(App))
            return UsageError(App, "unknown option " + *Unknown);
        return UsageError(App, Error.what());
    }
    // This has to precede the check for surplus arguments. In "--bogus 5 photo.bmp" the 5 is taken
    // as SOURCE and photo.bmp is left over, and the message would otherwise blame the file name.
    if (const auto Unknown = UnknownOption(App))
        return UsageError(App, "unknown option " + *Unknown);
    // What is left now are surplus positional arguments, such as a second SOURCE. Allowing extras
    // switched off the parser's own refusal, so the exception is built here just for its wording
    // and is not thrown.
    if (!Extras(App).empty())
        return UsageError(App, CLI::ExtrasError(Extras(App)).what());
    return std::nullopt;
}

// The usage error's text when the colours do not read; Request takes them otherwise.
std::string ParseColors(const TOptions& Options, TRunRequest& Request) {
    // The default texts pass through the same parsing as given ones, so both colours of the
    // request are set whenever this succeeds.
    if (!ParseColor(Options.EmptyColorText, Request.EmptyColor))
        return "--empty-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
               Options.EmptyColorText + "'";
    if (!ParseColor(Options.BorderColorText, Request.BorderColor))
        return "--border-color: expected a colour as #RRGGBB (or RRGGBB), got '" +
               Options.BorderColorText + "'";
    return "";
}

// The usage error's text when the tile format does not fit the run; Request takes it otherwise.
std::string ParseTileFormat(const TOptions& Options, TRunRequest& Request) {
    TTileFormatKind Kind = TTileFormatKind::Jpeg;
    ParseTileFormatName(Options.TileFormat.empty() ? "jpeg" : Options.TileFormat, Kind);
    // Of() sets up the format for its kind and a given quality then replaces the one in it. In the
    // opposite order the given quality would be lost.
    Request.TileFormat = TTileFormat::Of(Kind);
    if (Options.Quality > 0)
        Request.TileFormat.Quality = Options.Quality;
    // Request.Pyramid must already include what --viewer and --layout imply when this runs.
    // "--quality 80" alone is refused, while "--quality 80 --viewer" passes.
    const bool Given = !Options.TileFormat.empty() || Options.Quality > 0;
    // A gather's pyramid is the parts' own.
    if (Given && !Request.Pyramid && !Options.Gather)
        return std::string(Options.TileFormat.empty() ? "--quality" : "--tile-format") +
               " needs --pyramid, --viewer or --layout: the segments of a run without a pyramid "
               "are always JPEG at quality 90";
    return "";
}

// The options of a gather stand for the parts' recorded ones only where they were given.
TGatherRequest GatherRequestOf(const CLI::App& App, const TCommandLine& Command) {
    TGatherRequest Request;
    Request.Folder = Command.Options.OutputFolder;
    Request.Source = Command.Options.Source;
    // The run request holds a colour whether or not one was given, so only the parser's count can
    // tell the two apart. Copying it regardless would set a default against the colour the parts
    // recorded.
    if (App.count("--empty-color"))
        Request.EmptyColor = Command.Run.EmptyColor;
    if (App.count("--border-color"))
        Request.BorderColor = Command.Run.BorderColor;
    // The flags need no count: false simply says that nothing was asked for. Pyramid is also true
    // here when only --viewer or --layout was given.
    Request.Pyramid = Command.Run.Pyramid;
    Request.Viewer = Command.Run.Viewer;
    if (App.count("--layout"))
        Request.Layout = Command.Run.Layout;
    if (App.count("--iiif-id"))
        Request.IiifId = Command.Run.IiifId;
    Request.BigTiff = Command.Run.BigTiff;
    // Only the kind is passed on, and the quality separately below. A gather given "--tile-format
    // webp" alone therefore says nothing about quality, instead of insisting on that format's
    // default.
    if (App.count("--tile-format"))
        Request.TileFormat = Command.Run.TileFormat.Kind;
    if (App.count("--quality"))
        Request.Quality = Command.Run.TileFormat.Quality;
    Request.KeepColors = Command.Run.KeepColors;
    Request.Threads = Command.Run.Threads;
    return Request;
}

// The usage error's text of options that do not go together, or that a gather lacks.
std::string CheckGather(const TOptions& Options) {
    if (Options.OutputFolder.empty())
        return "--gather needs --output: the folder the parts share";
    // Any --part text is refused here, even a malformed one, because a gather never reaches
    // ParsePart.
    if (Options.Resume || !Options.PartText.empty())
        return "--gather takes neither --part nor --resume";
    return "";
}

// Checks --part for a run that cuts, and through ParsePart stores K and N in Request; without the
// option both keep the values they had. The form of K/N is judged first, so a malformed part is
// reported ahead of a missing --output.
std::string CheckCut(const TOptions& Options, TRunRequest& Request) {
    if (Options.PartText.empty())
        return "";
    if (const std::string Error = ParsePart(Options.PartText, Request); !Error.empty())
        return Error;
    if (Options.OutputFolder.empty())
        return "--part needs --output: the folder all parts share";
    return "";
}

} // namespace

// Command is filled step by step, so after a usage error it may be half set. It is complete only
// when the returned optional is empty.
std::optional<int> ParseCommandLine(int Argc, char** Argv, TCommandLine& Command) {
    CLI::App App("Cuts an image (a 24-bit BMP, a TIFF or BigTIFF, a JPEG, a PNG or a JPEG 2000) "
                 "into a square, "
                 "power-of-two grid of 256x256 JPEG segments named "
                 "Segment_<power>_<column>_<row>.jpg.",
                 "zentrova-cli");
    TOptions& Options = Command.Options;
    TRunRequest& Request = Command.Run;
    AddOptions(App, Options);
    if (const auto Exit = ParseArguments(App, Argc, Argv))
        return Exit;
    // The parser itself treats SOURCE as optional, because a gather can do without it; every other
    // run is held to it here.
    if (Options.Source.empty() && !Options.Gather)
        return UsageError(App, "SOURCE is required");
    if (const std::string Error = ParseColors(Options, Request); !Error.empty())
        return UsageError(App, Error);
    Request.Source = Options.Source;
    Request.OutputFolder = Options.OutputFolder;
    // ParseTileFormat and GatherRequestOf both read this value, so it has to be settled before
    // either is called.
    Request.Pyramid = Options.Pyramid || Options.Viewer || !Options.Layout.empty();
    Request.Viewer = Options.Viewer;
    ParseLayoutName(Options.Layout.empty() ? "xyz" : Options.Layout, Request.Layout);
    // IIIF's id ends without a slash: viewers append "/" and the request's parts to it.
    Request.IiifId = Options.IiifId;
    // An id ending in "a/b//" becomes "a/b". The size test keeps an id that is just "/" from being
    // emptied.
    while (Request.IiifId.size() > 1 && Request.IiifId.back() == '/')
        Request.IiifId.pop_back();
    // The comparison needs the layout parsed above. Without --layout that is xyz, so an id given
    // alone is refused as well.
    if (!Options.IiifId.empty() && Request.Layout != TLayoutKind::Iiif)
        return UsageError(App, "--iiif-id needs --layout iiif");
    Request.BigTiff = Options.BigTiff;
    if (Options.BigTiff && Request.Layout != TLayoutKind::Tiff)
        return UsageError(App, "--bigtiff needs --layout tiff");
    if (const std::string Error = ParseTileFormat(Options, Request); !Error.empty())
        return UsageError(App, Error);
    Request.KeepColors = Options.KeepColors;
    Request.Resume = Options.Resume;
    Request.Threads = Options.Threads;
    if (Options.Resume && Options.OutputFolder.empty())
        return UsageError(App, "--resume needs --output: the folder of the run to finish");
    // Only one of the two checks runs: a gather refuses --part outright, and only a cutting run
    // has it parsed into the request.
    const std::string Error = Options.Gather ? CheckGather(Options) : CheckCut(Options, Request);
    if (!Error.empty())
        return UsageError(App, Error);
    // Comes after all the checks, because it copies colours, layout, id and tile format out of the
    // finished run request.
    if (Options.Gather)
        Command.Gather = GatherRequestOf(App, Command);
    return std::nullopt;
}

} // namespace zentrova
