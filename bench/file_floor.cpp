// zentrova_file_floor FOLDER COUNT [--threads LIST] [--ways LIST] [--rounds R]: what one segment
// file costs, by way of writing and by how many threads share the files, so that the committer's
// way can be judged against the cheapest and the step of making a file that does not get faster
// with more threads shows. Each way stores the blank segment's bytes under COUNT grid names (512
// columns a row) in a fresh folder under FOLDER; its threads claim the files a run at a time from
// one counter, and the wall and the process's CPU time (all threads) per file are reported:
// - plain: open(O_CREAT | O_EXCL), write, close; the floor, but a reader may see a partial file;
// - segment: WriteSegmentFile, by path (unnamed file, then linked);
// - unnamed_dirfd: the same, with the folder opened once and names relative to it;
// - unnamed_empty_path: the same, linked with AT_EMPTY_PATH instead of through /proc (needs
//   CAP_DAC_READ_SEARCH; counted as failed otherwise);
// - temp_rename: a named temporary file renamed over the name;
// - segment_writer: a TSegmentFileWriter for each thread, as the pass's writers store a file;
// - unnamed_only: the preparer's half alone, an O_TMPFILE file opened, written, closed, unnamed;
// - link_only: the committer's half alone, TSegmentFileWriter::Place (name checked, linkat,
//   close) of files made unnamed beforehand by MakeUnnamedSegmentFile, untimed;
// - link_unchecked: the same without the check that the name is free (linkat through /proc and
//   close alone), what the committer's half would cost if linkat's own refusal of a taken name
//   were the check;
// - writer_shape: the parallel writer's shape, N - 1 threads making the unnamed files in grid
//   order at most 256 ahead and one naming them in grid order (one thread doing both at N = 1);
//   it also reports the naming thread's own CPU per file, the part that cannot be shared;
// - writer_shape_unchecked: the same, named as link_unchecked names;
// - plain_folders, segment_writer_folders, link_only_folders: those ways with each thread naming
//   its files in a folder of its own, the control for the folder's lock.
// A file that a way should have left whole but did not counts as failed. Without --threads or
// --rounds the first five ways run on one thread, one line of key=value figures each; --ways
// picks ways by name.
// --threads takes a list of thread counts (1,2,4,8,15): every way then runs at every count, a
// way's counts side by side and in reverse order every other round, so that drift in the load
// falls on all counts alike; each line names its threads and round, each round's load average
// before and after is printed, and with more than one round the medians follow (round=median).
#include "jpeg_encoder.h"
#include "segment_file.h"
#include "tile_bitmap.h"
#include "tool_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zentrova::bench {
namespace {

constexpr std::size_t Columns = 512;
// Files a thread claims at a time: enough that the shared counter costs nothing beside a file,
// few enough that the threads finish within a few files of each other.
constexpr std::size_t ClaimedRun = 64;
// link_only's unnamed files each hold a descriptor until named: well below the 20,000 open
// files this machine allows a process.
constexpr std::size_t MostPrepared = 16384;
// As the parallel writer: unnamed files its preparer may make ahead of the committer, and how
// many files the committer names before it wakes the preparer.
constexpr std::size_t WriterWindow = 256;
constexpr std::size_t WriterBatch = 16;
// Threads that remove a way's files: enough to keep the untimed cleanup short.
constexpr unsigned CleanupThreads = 8;

double ProcessCpuSeconds() {
    rusage Usage{};
    ::getrusage(RUSAGE_SELF, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
    timespec Now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return double(Now.tv_sec) + double(Now.tv_nsec) / 1e9;
}

struct TFigures {
    double Wall = 0;
    double Cpu = 0;
    double CommitterCpu = -1; // writer_shape only
    std::size_t Failed = 0;
};

// The wall and process CPU seconds that Work takes.
template <class TWork> TFigures Timed(TWork Work) {
    const double Cpu = ProcessCpuSeconds();
    const auto Start = std::chrono::steady_clock::now();
    Work();
    const std::chrono::duration<double> Wall = std::chrono::steady_clock::now() - Start;
    return {Wall.count(), ProcessCpuSeconds() - Cpu};
}

// Body(thread, first, end) for runs of [Begin, End) claimed by Threads threads; returns once all
// are done.
template <class TBody>
void ForEachRun(unsigned Threads, std::size_t Begin, std::size_t End, TBody Body) {
    std::atomic<std::size_t> Next{Begin};
    std::vector<std::jthread> Pool;
    for (unsigned Thread = 0; Thread < Threads; ++Thread)
        Pool.emplace_back([&, Thread] {
            for (std::size_t First; (First = Next.fetch_add(ClaimedRun)) < End;)
                Body(Thread, First, std::min(First + ClaimedRun, End));
        });
}

// The files below Folder.
std::vector<std::filesystem::path> FilesIn(const std::string& Folder) {
    std::error_code Error;
    std::vector<std::filesystem::path> Files;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Folder, Error))
        if (!Entry.is_directory())
            Files.push_back(Entry.path());
    return Files;
}

// Removes Folder and everything in it, the files on several threads: one thread takes seconds
// for 262,144 files on ext4, time that the series would spend waiting.
void RemoveFolder(const std::string& Folder) {
    const std::vector<std::filesystem::path> Files = FilesIn(Folder);
    ForEachRun(CleanupThreads, 0, Files.size(), [&](unsigned, std::size_t First, std::size_t End) {
        for (std::size_t K = First; K < End; ++K)
            ::unlink(Files[K].c_str());
    });
    std::filesystem::remove_all(Folder);
}

// Files a way should have made but did not leave whole below Folder: a way that fails without
// saying so, or falls back to another way of writing, does not pass for a fast one.
std::size_t MissingFiles(const std::string& Folder, std::size_t Expected, std::size_t Size) {
    std::size_t Whole = 0;
    for (const std::filesystem::path& File : FilesIn(Folder))
        Whole += std::filesystem::file_size(File) == Size ? 1 : 0;
    return Whole == Expected ? 0 : Expected > Whole ? Expected - Whole : Whole - Expected;
}

// A folder a thread names its files in, open for the *at calls.
struct TFolder {
    std::string Path;
    TFileHandle Dir;
};

// The way's folder for each thread, or a folder of its own for each.
std::vector<TFolder> OpenFolders(const std::string& Folder, unsigned Threads, bool OwnFolders) {
    std::vector<TFolder> Folders;
    for (unsigned Thread = 0; Thread < Threads; ++Thread) {
        const std::string Path = OwnFolders ? Folder + "/" + std::to_string(Thread) : Folder;
        std::filesystem::create_directories(Path);
        TFileHandle Dir(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!Dir.IsOpen())
            throw std::runtime_error("cannot open " + Path);
        Folders.push_back({Path, std::move(Dir)});
    }
    return Folders;
}

// What a way's run is given.
struct TRun {
    const std::string& Folder; // fresh, empty
    const std::vector<std::string>& Names;
    const std::vector<std::uint8_t>& Bytes;
    unsigned Threads;
};

// One file of a run: the folder of the calling thread, open; the file's index, name and path;
// the thread's writer.
struct TCall {
    const TFolder& Folder;
    std::size_t Index;
    const std::string& Name;
    const std::string& Path;
    TSegmentFileWriter& Writer;
};

// False, or an exception, when the file could not be made.
using TFileStep = std::function<bool(const TCall&)>;
using TWayRun = std::function<TFigures(const TRun&)>;

bool Attempt(const TFileStep& Step, const TCall& Call) {
    try {
        return Step(Call);
    } catch (const std::exception&) {
        return false;
    }
}

// Write timed for every file, shared among the run's threads; Prepare, if any, untimed before
// it, for at most MostPrepared files at a time.
TFigures RunPerFile(const TRun& Run, const TFileStep& Write, const TFileStep& Prepare,
                    bool OwnFolders) {
    const std::vector<TFolder> Folders = OpenFolders(Run.Folder, Run.Threads, OwnFolders);
    std::vector<TSegmentFileWriter> Writers(Run.Threads);
    // By file, so that a file whose preparation and writing both fail counts once; each file is
    // one thread's in a pass.
    std::vector<std::uint8_t> Failed(Run.Names.size(), 0);
    const auto Pass = [&](const TFileStep& Step, std::size_t Begin, std::size_t End) {
        ForEachRun(
            Run.Threads, Begin, End, [&](unsigned Thread, std::size_t First, std::size_t Last) {
                for (std::size_t K = First; K < Last; ++K) {
                    const std::string Path = Folders[Thread].Path + "/" + Run.Names[K];
                    if (!Attempt(Step, {Folders[Thread], K, Run.Names[K], Path, Writers[Thread]}))
                        Failed[K] = 1;
                }
            });
    };
    ::syncfs(Folders[0].Dir.Get());
    TFigures Sum;
    const std::size_t Count = Run.Names.size();
    const std::size_t Step = Prepare ? MostPrepared : std::max<std::size_t>(Count, 1);
    for (std::size_t Begin = 0; Begin < Count; Begin += Step) {
        const std::size_t End = std::min(Begin + Step, Count);
        if (Prepare)
            Pass(Prepare, Begin, End);
        const TFigures Part = Timed([&] { Pass(Write, Begin, End); });
        Sum.Wall += Part.Wall;
        Sum.Cpu += Part.Cpu;
    }
    Sum.Failed = std::size_t(std::count(Failed.begin(), Failed.end(), 1));
    return Sum;
}

TWayRun PerFile(TFileStep Write, TFileStep Prepare = {}, bool OwnFolders = false) {
    return [=](const TRun& Run) { return RunPerFile(Run, Write, Prepare, OwnFolders); };
}

// A file made unnamed by a preparer, handed to the committer through one of WriterWindow slots.
struct TSlot {
    std::atomic<std::int64_t> Made{-1}; // the index of the file the slot holds
    TFileHandle File;
    bool Failed = false;
};

class TWriterShape {
  public:
    // Checked: names each file as the pass's writer does (TSegmentFileWriter::Place); else with
    // linkat and close alone, as link_unchecked.
    TWriterShape(const TRun& Run, const TFolder& Folder, bool Checked)
        : FRun(Run), FFolder(Folder), FChecked(Checked),
          FSlots(std::make_unique<TSlot[]>(WriterWindow)) {}

    TFigures Go() {
        const unsigned Preparers = FRun.Threads - 1;
        TFigures Figures = Timed([&] {
            std::vector<std::jthread> Pool;
            for (unsigned Preparer = 0; Preparer < Preparers; ++Preparer)
                Pool.emplace_back([this, Preparer, Preparers] { Prepare(Preparer, Preparers); });
            Pool.emplace_back([this] { Commit(); });
        });
        Figures.CommitterCpu = FCommitterCpu;
        Figures.Failed = FFailed;
        return Figures;
    }

  private:
    std::string PathOf(std::size_t K) const { return FFolder.Path + "/" + FRun.Names[K]; }

    void Prepare(unsigned First, unsigned Step) {
        for (std::size_t K = First; K < FRun.Names.size(); K += Step) {
            for (std::size_t Done = FNamed.load(); K >= Done + WriterWindow; Done = FNamed.load())
                FNamed.wait(Done);
            TSlot& Slot = FSlots[K % WriterWindow];
            try {
                Slot.File = MakeUnnamedSegmentFile(PathOf(K), FRun.Bytes.data(), FRun.Bytes.size());
                Slot.Failed = !Slot.File.IsOpen();
            } catch (const std::exception&) {
                Slot.Failed = true;
            }
            Slot.Made.store(std::int64_t(K), std::memory_order_release);
            Slot.Made.notify_one();
        }
    }

    void Commit() {
        const double Cpu = ThreadCpuSeconds();
        TSegmentFileWriter Writer;
        for (std::size_t K = 0; K < FRun.Names.size(); ++K) {
            FFailed += FRun.Threads == 1 ? !MakeAndPlace(Writer, K) : !Place(Writer, K);
            FNamed.store(K + 1);
            if ((K + 1) % WriterBatch == 0)
                FNamed.notify_all();
        }
        FNamed.notify_all();
        FCommitterCpu = ThreadCpuSeconds() - Cpu;
    }

    bool Place(TSegmentFileWriter& Writer, std::size_t K) {
        TSlot& Slot = FSlots[K % WriterWindow];
        const auto Wanted = std::int64_t(K);
        for (auto Seen = Slot.Made.load(std::memory_order_acquire); Seen != Wanted;
             Seen = Slot.Made.load(std::memory_order_acquire))
            Slot.Made.wait(Seen);
        return !Slot.Failed && PlaceFile(Writer, K, std::move(Slot.File));
    }

    bool MakeAndPlace(TSegmentFileWriter& Writer, std::size_t K) {
        try {
            TFileHandle File =
                MakeUnnamedSegmentFile(PathOf(K), FRun.Bytes.data(), FRun.Bytes.size());
            return File.IsOpen() && PlaceFile(Writer, K, std::move(File));
        } catch (const std::exception&) {
            return false;
        }
    }

    bool PlaceFile(TSegmentFileWriter& Writer, std::size_t K, TFileHandle File) {
        if (!FChecked)
            return LinkFile(K, std::move(File));
        try {
            Writer.Place(PathOf(K), std::move(File), FRun.Bytes.data(), FRun.Bytes.size());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool LinkFile(std::size_t K, TFileHandle File) const {
        const std::string Unnamed = "/proc/self/fd/" + std::to_string(File.Get());
        const bool Ok = ::linkat(AT_FDCWD, Unnamed.c_str(), FFolder.Dir.Get(),
                                 FRun.Names[K].c_str(), AT_SYMLINK_FOLLOW) == 0;
        return File.Close() == 0 && Ok;
    }

    const TRun& FRun;
    const TFolder& FFolder;
    const bool FChecked;
    std::unique_ptr<TSlot[]> FSlots;
    std::atomic<std::size_t> FNamed{0};
    std::size_t FFailed = 0;
    double FCommitterCpu = 0;
};

TFigures RunWriterShape(const TRun& Run, bool Checked) {
    const std::vector<TFolder> Folders = OpenFolders(Run.Folder, 1, false);
    ::syncfs(Folders[0].Dir.Get());
    return TWriterShape(Run, Folders[0], Checked).Go();
}

bool WriteAll(int File, const std::vector<std::uint8_t>& Bytes) {
    return zentrova::WriteAll(File, Bytes.data(), Bytes.size()) == 0;
}

bool WritePlain(const TCall& Call, const std::vector<std::uint8_t>& Bytes) {
    const int File =
        ::openat(Call.Folder.Dir.Get(), Call.Name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    const bool Ok = File >= 0 && WriteAll(File, Bytes);
    return ::close(File) == 0 && Ok;
}

// An unnamed file in the call's folder, written; -1 on failure.
int WriteUnnamed(const TCall& Call, const std::vector<std::uint8_t>& Bytes) {
    const int File = ::openat(Call.Folder.Dir.Get(), ".", O_TMPFILE | O_WRONLY, 0666);
    if (File >= 0 && !WriteAll(File, Bytes)) {
        ::close(File);
        return -1;
    }
    return File;
}

struct TNamedWay {
    std::string Label;
    TWayRun Run;
    bool NamesFiles = true;
};

std::vector<TNamedWay> AllWays(const std::vector<std::uint8_t>& Bytes,
                               std::vector<TFileHandle>& Prepared) {
    const TFileStep Plain = [&](const TCall& Call) { return WritePlain(Call, Bytes); };
    const TFileStep SegmentWriter = [&](const TCall& Call) {
        Call.Writer(Call.Path, Bytes.data(), Bytes.size());
        return true;
    };
    const TFileStep MakeUnnamed = [&](const TCall& Call) {
        TFileHandle& File = Prepared[Call.Index % MostPrepared];
        File = MakeUnnamedSegmentFile(Call.Path, Bytes.data(), Bytes.size());
        return File.IsOpen();
    };
    const TFileStep PlaceMade = [&](const TCall& Call) {
        Call.Writer.Place(Call.Path, std::move(Prepared[Call.Index % MostPrepared]), Bytes.data(),
                          Bytes.size());
        return true;
    };
    const TFileStep LinkMade = [&](const TCall& Call) {
        TFileHandle File = std::move(Prepared[Call.Index % MostPrepared]);
        const std::string Unnamed = "/proc/self/fd/" + std::to_string(File.Get());
        const bool Ok = ::linkat(AT_FDCWD, Unnamed.c_str(), Call.Folder.Dir.Get(),
                                 Call.Name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        return File.Close() == 0 && Ok;
    };
    return {
        {"plain", PerFile(Plain)},
        {"segment", PerFile([&](const TCall& Call) {
             WriteSegmentFile(Call.Path, Bytes.data(), Bytes.size());
             return true;
         })},
        {"unnamed_dirfd", PerFile([&](const TCall& Call) {
             const int File = WriteUnnamed(Call, Bytes);
             const std::string Unnamed = "/proc/self/fd/" + std::to_string(File);
             const bool Ok = File >= 0 && ::linkat(AT_FDCWD, Unnamed.c_str(), Call.Folder.Dir.Get(),
                                                   Call.Name.c_str(), AT_SYMLINK_FOLLOW) == 0;
             return ::close(File) == 0 && Ok;
         })},
        {"unnamed_empty_path", PerFile([&](const TCall& Call) {
             const int File = WriteUnnamed(Call, Bytes);
             const bool Ok = File >= 0 && ::linkat(File, "", Call.Folder.Dir.Get(),
                                                   Call.Name.c_str(), AT_EMPTY_PATH) == 0;
             return ::close(File) == 0 && Ok;
         })},
        {"temp_rename", PerFile([&](const TCall& Call) {
             std::string Temp = Call.Folder.Path + "/." + Call.Name + ".XXXXXX";
             const int File = ::mkstemp(Temp.data());
             const bool Ok = File >= 0 && WriteAll(File, Bytes);
             return ::close(File) == 0 && Ok && ::rename(Temp.c_str(), Call.Path.c_str()) == 0;
         })},
        {"segment_writer", PerFile(SegmentWriter)},
        {"unnamed_only", PerFile([&](const TCall& Call) {
             const int File = WriteUnnamed(Call, Bytes);
             return File >= 0 && ::close(File) == 0;
         }),
         false},
        {"link_only", PerFile(PlaceMade, MakeUnnamed)},
        {"link_unchecked", PerFile(LinkMade, MakeUnnamed)},
        {"writer_shape", [](const TRun& Run) { return RunWriterShape(Run, true); }},
        {"writer_shape_unchecked", [](const TRun& Run) { return RunWriterShape(Run, false); }},
        {"plain_folders", PerFile(Plain, {}, true)},
        {"segment_writer_folders", PerFile(SegmentWriter, {}, true)},
        {"link_only_folders", PerFile(PlaceMade, MakeUnnamed, true)},
    };
}

// The ways one thread runs without --threads, as this tool always did.
constexpr std::size_t FirstWays = 5;

std::string GridName(std::size_t K) {
    return "Segment_9_" + std::to_string(K % Columns) + "_" + std::to_string(K / Columns) + ".jpg";
}

std::vector<std::string> Split(const std::string& List) {
    std::vector<std::string> Items;
    std::stringstream Stream(List);
    for (std::string Item; std::getline(Stream, Item, ',');)
        Items.push_back(Item);
    return Items;
}

std::string LoadAverage() {
    std::ifstream File("/proc/loadavg");
    std::string One, Five, Fifteen;
    File >> One >> Five >> Fifteen;
    return One + "/" + Five + "/" + Fifteen;
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    const std::size_t Half = Values.size() / 2;
    return Values.size() % 2 ? Values[Half] : (Values[Half - 1] + Values[Half]) / 2;
}

struct TOptions {
    std::string Root;
    std::size_t Count = 0;
    std::vector<unsigned> Threads{1};
    bool Labelled = false; // --threads or --rounds given: lines name their threads and round
    std::vector<std::string> Ways;
    int Rounds = 1;
};

TOptions Parse(int Argc, char** Argv) {
    if (Argc < 3 || Argc % 2 == 0)
        throw std::invalid_argument("usage");
    TOptions Options;
    Options.Root = Argv[1];
    Options.Count = std::stoul(Argv[2]);
    for (int K = 3; K + 1 < Argc; K += 2) {
        const std::string Name = Argv[K], Value = Argv[K + 1];
        if (Name == "--threads") {
            Options.Threads.clear();
            for (const std::string& Item : Split(Value))
                Options.Threads.push_back(std::max(1u, unsigned(std::stoul(Item))));
            Options.Labelled = true;
        } else if (Name == "--ways") {
            Options.Ways = Split(Value);
        } else if (Name == "--rounds") {
            Options.Rounds = std::max(1, std::stoi(Value));
            Options.Labelled = true;
        } else {
            throw std::invalid_argument("usage");
        }
    }
    return Options;
}

void PrintFigures(const TOptions& Options, const std::string& Label, unsigned Threads,
                  const std::string& Round, const TFigures& Figures) {
    const double Count = double(Options.Count);
    std::printf("way=%s", Label.c_str());
    if (Options.Labelled)
        std::printf(" threads=%u round=%s", Threads, Round.c_str());
    std::printf(" files=%zu failed=%zu wall_us_per_file=%.1f cpu_us_per_file=%.1f", Options.Count,
                Figures.Failed, Figures.Wall / Count * 1e6, Figures.Cpu / Count * 1e6);
    if (Options.Labelled && Figures.CommitterCpu >= 0)
        std::printf(" committer_cpu_us_per_file=%.1f", Figures.CommitterCpu / Count * 1e6);
    std::printf("\n");
    std::fflush(stdout);
}

// The ways asked for by name, or the default set.
std::vector<TNamedWay> ChosenWays(const TOptions& Options, std::vector<TNamedWay> All) {
    if (Options.Ways.empty()) {
        if (!Options.Labelled)
            All.resize(FirstWays);
        return All;
    }
    std::vector<TNamedWay> Chosen;
    for (const std::string& Label : Options.Ways) {
        const auto Way = std::find_if(All.begin(), All.end(),
                                      [&](const TNamedWay& Known) { return Known.Label == Label; });
        if (Way == All.end())
            throw std::invalid_argument("no way named " + Label);
        Chosen.push_back(*Way);
    }
    return Chosen;
}

using TSeries = std::map<std::pair<std::string, unsigned>, std::vector<TFigures>>;

// One round: every way at every thread count, the counts in reverse every other round.
void RunRound(const TOptions& Options, int Round, const std::vector<TNamedWay>& Ways,
              const TRun& Shape, TSeries& Series) {
    const std::string Before = LoadAverage();
    std::vector<unsigned> Counts = Options.Threads;
    if (Round % 2 == 0)
        std::reverse(Counts.begin(), Counts.end());
    for (const TNamedWay& Way : Ways)
        for (const unsigned Threads : Counts) {
            const std::string Folder = Options.Root + "/" + Way.Label;
            RemoveFolder(Folder);
            TFigures Figures = Way.Run({Folder, Shape.Names, Shape.Bytes, Threads});
            const std::size_t Expected = Way.NamesFiles ? Shape.Names.size() : 0;
            Figures.Failed =
                std::max(Figures.Failed, MissingFiles(Folder, Expected, Shape.Bytes.size()));
            RemoveFolder(Folder);
            PrintFigures(Options, Way.Label, Threads, std::to_string(Round), Figures);
            Series[{Way.Label, Threads}].push_back(Figures);
        }
    if (Options.Labelled)
        std::printf("round=%d load_before=%s load_after=%s\n", Round, Before.c_str(),
                    LoadAverage().c_str());
}

TFigures MedianOf(const std::vector<TFigures>& Runs) {
    TFigures Middle;
    std::vector<double> Walls, Cpus, CommitterCpus;
    for (const TFigures& Figures : Runs) {
        Walls.push_back(Figures.Wall);
        Cpus.push_back(Figures.Cpu);
        CommitterCpus.push_back(Figures.CommitterCpu);
        Middle.Failed = std::max(Middle.Failed, Figures.Failed);
    }
    Middle.Wall = Median(Walls);
    Middle.Cpu = Median(Cpus);
    Middle.CommitterCpu = Median(CommitterCpus);
    return Middle;
}

int Run(int Argc, char** Argv) {
    TOptions Options;
    try {
        Options = Parse(Argc, Argv);
    } catch (const std::logic_error&) {
        std::fprintf(stderr, "Usage: zentrova_file_floor FOLDER COUNT [--threads LIST] "
                             "[--ways LIST] [--rounds R]\n");
        return 2;
    }
    TTileBitmap Blank(256);
    Blank.Clear(clSilver, clSilver);
    const std::vector<std::uint8_t> Bytes = EncodeJpegSegment(Blank);
    std::vector<std::string> Names;
    for (std::size_t K = 0; K < Options.Count; ++K)
        Names.push_back(GridName(K));
    std::vector<TFileHandle> Prepared(std::min(Options.Count, MostPrepared));
    const std::vector<TNamedWay> Ways = ChosenWays(Options, AllWays(Bytes, Prepared));

    TSeries Series;
    for (int Round = 1; Round <= Options.Rounds; ++Round)
        RunRound(Options, Round, Ways, {Options.Root, Names, Bytes, 1}, Series);
    if (Options.Rounds > 1)
        for (const TNamedWay& Way : Ways)
            for (const unsigned Threads : Options.Threads)
                PrintFigures(Options, Way.Label, Threads, "median",
                             MedianOf(Series[{Way.Label, Threads}]));
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_file_floor", zentrova::bench::Run, Argc, Argv);
}
