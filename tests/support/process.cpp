/*
 * Starts programs, or forked copies of the test process, and collects their output and ending.
 * Output comes back through capture files, a pseudo-terminal or a pipe. TChildProcess starts its
 * program in the constructor and keeps the status once waitpid has given it, since the system
 * hands it out only once. RunInTerminal puts an extra process between the test and the program,
 * which marks the program's end on the terminal. RunInChild runs a function instead of a program
 * and passes its string back.
 */
#include "process.h"

#include "bmp_fixture.h"
#include "file_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

extern char** environ;

namespace zentrova::test {

namespace {

// Arguments as execv takes them; valid while Arguments lives.
std::vector<char*> ArgvOf(const std::vector<std::string>& Arguments) {
    std::vector<char*> Argv;
    for (const auto& Argument : Arguments)
        Argv.push_back(const_cast<char*>(Argument.c_str()));
    // The exec family gets no count: this null pointer is what ends the list.
    Argv.push_back(nullptr);
    return Argv;
}

// Exit status 3 gives ExitCode 3; SIGKILL, number 9, gives 137 with EndedBySignal set. Only the
// flag tells that apart from a program that itself returned 137.
void SetEnding(TProcessResult& Result, int Status) {
    Result.EndedBySignal = WIFSIGNALED(Status);
    Result.ExitCode = Result.EndedBySignal ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
}

// Written to the terminal by the program's parent once the program has ended. The reader reads
// up to it instead of until the terminal hangs up, which may drop what was not yet handed on.
constexpr std::string_view ProgramEnded = "\x01zentrova-test: the program ended\x01";

// In the child that owns the terminal: runs the program, marks its end on the terminal and
// ends as it did.
[[noreturn]] void RunAndMarkTheEnd(std::vector<char*>& Argv, const std::string& StderrFile) {
    // Only descriptor 2 is redirected; the end mark goes to descriptor 1 and so still reaches the
    // terminal.
    if (!StderrFile.empty()) {
        const int Err = ::open(StderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (Err < 0 || ::dup2(Err, 2) < 0)
            ::_exit(127);
    }
    // execv replaces the process that calls it, so a second one must stay behind to write the
    // mark.
    const pid_t Program = ::fork();
    if (Program < 0)
        ::_exit(127);
    if (Program == 0) {
        ::execv(Argv[0], Argv.data());
        ::_exit(127);
    }
    int Status = 0;
    while (::waitpid(Program, &Status, 0) < 0 && errno == EINTR) {
    }
    if (::write(1, ProgramEnded.data(), ProgramEnded.size()) != ssize_t(ProgramEnded.size()))
        ::_exit(127);
    // The default action is restored first, because an ignored signal would not end this process
    // and the test's waitpid would see a plain exit.
    if (WIFSIGNALED(Status)) {
        ::signal(WTERMSIG(Status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(Status));
    }
    ::_exit(WEXITSTATUS(Status));
}

// What the terminal received up to the end mark, without it; all it received if reading
// failed first.
std::string ReadUpToTheEndMark(int Terminal) {
    std::string Received;
    char Buffer[4096];
    // The whole text so far is tested, not the last read, as the mark may arrive split over two
    // reads.
    while (!Received.ends_with(ProgramEnded)) {
        const ssize_t Got = ::read(Terminal, Buffer, sizeof Buffer);
        if (Got > 0)
            Received.append(Buffer, std::size_t(Got));
        else if (Got == 0 || errno != EINTR)
            return Received;
    }
    Received.resize(Received.size() - ProgramEnded.size());
    return Received;
}

} // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& Arguments) {
    const std::string OutPath = FCaptures / "stdout", ErrPath = FCaptures / "stderr";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, OutPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&Actions, 2, ErrPath.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> Argv = ArgvOf(Arguments);
    pid_t Child = 0;
    const int Error = posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0)
        throw std::runtime_error("cannot start " + Arguments.at(0));
    // A throw above leaves no object to destroy, so the destructor never signals the initial -1,
    // which kill takes as every process it may reach.
    FPid = Child;
}

TChildProcess::~TChildProcess() {
    // Running reaps a program that has already ended, so SIGKILL cannot hit a process that was
    // given the same number later.
    if (Running()) {
        Signal(SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
}

bool TChildProcess::Running() {
    if (!FEnded && ::waitpid(FPid, &FStatus, WNOHANG) == FPid)
        FEnded = true;
    return !FEnded;
}

void TChildProcess::Signal(int Number) {
    ::kill(FPid, Number);
}

bool TChildProcess::WaitFor(std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (Running() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more, so that a program ending during the last sleep counts as ended.
    return !Running();
}

TProcessResult TChildProcess::Wait() {
    if (!FEnded && ::waitpid(FPid, &FStatus, 0) == FPid)
        FEnded = true;
    TProcessResult Result;
    SetEnding(Result, FStatus);
    Result.Stdout = ReadFile(FCaptures / "stdout");
    Result.Stderr = ReadFile(FCaptures / "stderr");
    return Result;
}

TProcessResult RunInTerminal(const std::vector<std::string>& Arguments,
                             const std::string& StderrFile) {
    std::vector<char*> Argv = ArgvOf(Arguments);
    termios Raw{};
    ::cfmakeraw(&Raw);
    // Holding the program's side open too keeps the terminal from hanging up under the reader.
    int Terminal = -1, ProgramSide = -1;
    if (::openpty(&Terminal, &ProgramSide, nullptr, &Raw, nullptr) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    const TFileHandle TerminalHandle(Terminal), ProgramSideHandle(ProgramSide);
    ::fcntl(Terminal, F_SETFD, FD_CLOEXEC);
    ::fcntl(ProgramSide, F_SETFD, FD_CLOEXEC);
    const pid_t Child = ::fork();
    if (Child == 0) {
        // Makes the terminal descriptors 0, 1 and 2. These copies do not carry the close-on-exec
        // flag, so the program keeps them.
        if (::login_tty(ProgramSide) != 0)
            ::_exit(127);
        RunAndMarkTheEnd(Argv, StderrFile);
    }
    if (Child < 0)
        throw std::runtime_error("cannot start " + Arguments.at(0));
    TProcessResult Result;
    // Read before waiting: a program that fills the terminal's buffer would otherwise block and
    // never end.
    Result.Stdout = ReadUpToTheEndMark(Terminal);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    SetEnding(Result, Status);
    return Result;
}

TProcessResult RunProcess(const std::vector<std::string>& Arguments) {
    // The temporary lives to the end of the full expression, so its capture folder still exists
    // while Wait reads from it.
    return TChildProcess(Arguments).Wait();
}

std::string RunInChild(const std::function<void()>& Prepare,
                       const std::function<std::string()>& Body) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Pipe[0]);
        try {
            Prepare();
            const std::string Report = Body();
            const ssize_t Written = ::write(Pipe[1], Report.data(), Report.size());
            ::_exit(Written == ssize_t(Report.size()) ? 0 : 1);
        } catch (...) {
            ::_exit(4); // never back into the test runner's loop in the child
        }
    }
    ::close(Pipe[1]);
    // Reading stops when no write end is left open, hence the parent's own is closed first.
    std::string Report;
    char Buffer[512];
    for (ssize_t Got; (Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
        Report.append(Buffer, std::size_t(Got));
    ::close(Pipe[0]);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Report += " [child failed]";
    return Report;
}

} // namespace zentrova::test
