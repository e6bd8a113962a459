// zentrova-cli: a run from a shell. Translates the command line into the request of a run,
// shows the run's progress and notes on stderr, and its outcome as the completion message on
// stdout or the error on stderr, with an exit status.
#include "command_line.h"
#include "cut.h"
#include "errors.h"
#include "exit_status.h"
#include "gather_run.h"
#include "progress_lines.h"
#include "terminal_progress.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace zentrova {
namespace {

std::atomic<bool> InterruptRequested{false};
std::atomic<int> StopSignal{0};

extern "C" void OnInterrupt(int Signal) {
    StopSignal = Signal;
    InterruptRequested = true;
}

// The completion message on stdout, on a line of its own after the bar.
class TStdoutMessageBox : public IMessageBox {
  public:
    explicit TStdoutMessageBox(TTerminalProgress* Progress = nullptr) : FProgress(Progress) {}
    void ShowMessage(const std::string& Text) override {
        if (FProgress)
            FProgress->EndLine();
        std::string Lines;
        for (const char C : Text)
            if (C != '\r')
                Lines += C;
        std::cout << Lines << std::endl;
    }

  private:
    TTerminalProgress* FProgress;
};

class TStderrNotes : public IRunNotes {
  public:
    void Note(const std::string& Line) override { std::cerr << "zentrova-cli: " << Line << "\n"; }
};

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
                     const TCommandLine& Command) {
    if (RunFolder.empty())
        return;
    const TOptions& Options = Command.Options;
    std::string Line =
        ShellQuoted(Program) + " --resume --output " + ShellQuoted(AbsolutePath(RunFolder));
    if (Command.Run.Parts > 0)
        Line +=
            " --part " + std::to_string(Command.Run.Part) + "/" + std::to_string(Command.Run.Parts);
    if (Options.Viewer)
        Line += " --viewer";
    else if (Options.Pyramid)
        Line += " --pyramid";
    if (!Options.Layout.empty())
        Line += " --layout " + Options.Layout;
    if (!Options.IiifId.empty())
        Line += " --iiif-id " + ShellQuoted(Options.IiifId);
    if (Options.BigTiff)
        Line += " --bigtiff";
    Line += " --empty-color " + ShellQuoted(Options.EmptyColorText) + " --border-color " +
            ShellQuoted(Options.BorderColorText) + " -- " +
            ShellQuoted(AbsolutePath(Options.Source));
    std::cerr << "zentrova-cli: to finish the run: " << Line << "\n";
}

// The exit status of a run that did not end as asked, said on stderr. Verb names what was
// refused ("resume", "gather").
int ReportFailure(const TRunOutcome& Outcome, const std::string& Verb, const std::string& Program,
                  const TCommandLine& Command) {
    if (const auto* Refused = std::get_if<TRunRefused>(&Outcome)) {
        for (const std::string& Reason : Refused->Reasons)
            std::cerr << "zentrova-cli: cannot " << Verb << " in \"" << Command.Options.OutputFolder
                      << "\": " << Reason << "\n";
        return ExitFailure;
    }
    if (const auto* Stopped = std::get_if<TRunStopped>(&Outcome)) {
        const bool Terminated = StopSignal == SIGTERM;
        std::cerr << "zentrova-cli: " << (Terminated ? "terminated" : "interrupted")
                  << "; the segments written so far are complete\n";
        TellHowToFinish(Program, Stopped->RunFolder, Command);
        return Terminated ? ExitTerminated : ExitInterrupted;
    }
    const auto& Failed = std::get<TRunFailed>(Outcome);
    std::cerr << ErrorDisplayText(Failed.Message) << std::endl;
    TellHowToFinish(Program, Failed.RunFolder, Command);
    return ExitFailure;
}

// The line after the completion message of a run with a pyramid: the layout written, and where
// a viewer opens it.
void PrintPyramidLine(const TRunDone& Done) {
    if (Done.Layout)
        std::cout << Done.Layout->Summary() << "; " << Done.Pyramid->Folder << "/"
                  << Done.Layout->EntryFile();
    else
        std::cout << "Pyramid: levels 0 to " << Done.Pyramid->TopLevel << ", "
                  << Done.Pyramid->Segments << " segments";
    if (Done.ViewerPage)
        std::cout << "; viewer " << Done.Pyramid->Folder << "/index.html";
    std::cout << std::endl;
}

void PrintPartDone(const TRunRequest& Request, const TRunDone& Done) {
    const int Side = 1 << Done.SizePower;
    std::cout << "Part " << Request.Part << " of " << Request.Parts;
    if (Done.Band.Empty())
        std::cout << ": nothing to do, the grid has " << Side << (Side == 1 ? " row" : " rows");
    else
        std::cout << " done: grid rows " << Done.Band.FirstRow << " to " << Done.Band.EndRow - 1
                  << " of " << Side;
    std::cout << std::endl;
}

// What a part cuts, said before it starts: its rows and its share of the image's modelled work.
std::string BandLine(const TCutPlan& Plan) {
    char Share[16];
    std::snprintf(Share, sizeof Share, "%.1f", 100 * Plan.Band.Share);
    return "part " + std::to_string(Plan.Request.Part) + " of " +
           std::to_string(Plan.Request.Parts) + ": grid rows " +
           std::to_string(Plan.Band.FirstRow) + " to " + std::to_string(Plan.Band.EndRow - 1) +
           " of " + std::to_string(1 << Plan.Record->SizePower()) + ", " + Share +
           "% of the image's work";
}

void PrintStats(const TRunDone& Done, unsigned Threads) {
    std::cerr << "zentrova-cli: " << Done.Segments << " segments written, " << Done.EncodedTiles
              << " tiles encoded, " << Threads << (Threads == 1 ? " thread\n" : " threads\n");
}

// The run's last step, once its outcome is out: a folder without a record holds a finished run.
template <class TRun> int Finish(TRun& Run) {
    if (const auto Failure = Run.Finish()) {
        std::cerr << ErrorDisplayText(Failure->Message) << std::endl;
        return ExitFailure;
    }
    return ExitSuccess;
}

// "bar" on a terminal, "lines" for a part's batch log, else "none", unless the options say.
std::string ProgressMode(const TOptions& Options, bool IsPart) {
    if (!Options.Progress.empty())
        return Options.Progress;
    const bool Terminal = ::isatty(STDERR_FILENO);
    return Options.Quiet ? "none" : Terminal ? "bar" : IsPart ? "lines" : "none";
}

int RunCut(const TCommandLine& Command, const std::string& Program) {
    TCut Cut(PlanCut(Command.Run));
    const TCutPlan& Plan = Cut.Plan();
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const std::string Mode = ProgressMode(Command.Options, Plan.IsPart());
    TTerminalProgress Bar(stderr, Mode == "bar");
    Bar.SetRowsBefore(Plan.Resume.FirstRow);
    TProgressLines Lines(stderr, Plan.Band.FirstRow, Plan.Record ? Plan.Band.EndRow : -1);
    TStdoutMessageBox Messages(&Bar);
    TStderrNotes Notes;
    if (Plan.IsPart() && Plan.Record && !Plan.NothingToCut())
        Notes.Note(BandLine(Plan));
    const TRunOutcome Outcome = Cut.Run({Mode == "lines" ? static_cast<IProgressBar&>(Lines) : Bar,
                                         Messages, Notes, &InterruptRequested});
    Bar.EndLine();
    const auto* Done = std::get_if<TRunDone>(&Outcome);
    if (!Done)
        return ReportFailure(Outcome, "resume", Program, Command);
    if (Plan.IsPart()) {
        PrintPartDone(Command.Run, *Done);
        return ExitSuccess;
    }
    if (Done->Pyramid)
        PrintPyramidLine(*Done);
    if (Command.Options.Stats)
        PrintStats(*Done, Command.Run.Threads);
    return Finish(Cut);
}

int RunGather(const TCommandLine& Command, const std::string& Program) {
    TGatherRun Gather(Command.Gather);
    TStdoutMessageBox Messages;
    const TRunOutcome Outcome = Gather.Run(Messages);
    const auto* Done = std::get_if<TRunDone>(&Outcome);
    if (!Done)
        return ReportFailure(Outcome, "gather", Program, Command);
    if (Done->Pyramid)
        PrintPyramidLine(*Done);
    return Finish(Gather);
}

int Run(int Argc, char** Argv) {
    TCommandLine Command;
    if (const auto Exit = ParseCommandLine(Argc, Argv, Command))
        return *Exit;
    return Command.Options.Gather ? RunGather(Command, Argv[0]) : RunCut(Command, Argv[0]);
}

} // namespace
} // namespace zentrova

int main(int Argc, char** Argv) {
    return zentrova::Run(Argc, Argv);
}
