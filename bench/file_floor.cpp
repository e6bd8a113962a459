// zentrova_file_floor FOLDER COUNT: what one segment file costs the thread that writes it, by
// way of writing, so the committer's way can be judged against the cheapest. Each way stores the
// blank segment's bytes under COUNT grid names (512 columns a row) in a fresh folder under
// FOLDER, in grid order on one thread, and reports wall and CPU time per file:
// - plain: open(O_CREAT | O_EXCL), write, close; the floor, but a reader may see a partial file;
// - segment: WriteSegmentFile, as the pass stores every segment (unnamed file, then linked);
// - unnamed_dirfd: the same, with the folder opened once and names relative to it;
// - unnamed_empty_path: the same, linked with AT_EMPTY_PATH instead of through /proc (needs
//   CAP_DAC_READ_SEARCH; counted as failed otherwise);
// - temp_rename: a named temporary file renamed over the name.
// Prints one line of key=value figures per way.
#include "jpeg_encoder.h"
#include "segment_file.h"
#include "tile_bitmap.h"
#include "tool_main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace zentrova::bench {
namespace {

double CpuSeconds() {
    rusage Usage{};
    ::getrusage(RUSAGE_SELF, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// Folder, the folder opened as a directory, the name within it, the full path; false on failure.
using TWay = std::function<bool(const std::string&, int, const std::string&, const std::string&)>;

bool WriteAll(int File, const std::vector<std::uint8_t>& Bytes) {
    return ::write(File, Bytes.data(), Bytes.size()) == ssize_t(Bytes.size());
}

int Run(int Argc, char** Argv) {
    if (Argc != 3) {
        std::fprintf(stderr, "Usage: zentrova_file_floor FOLDER COUNT\n");
        return 2;
    }
    const std::string Root = Argv[1];
    const int Count = std::atoi(Argv[2]);
    TTileBitmap Blank(256);
    Blank.Clear(clSilver, clSilver);
    const std::vector<std::uint8_t> Bytes = EncodeJpegSegment(Blank);

    const std::pair<const char*, TWay> Ways[] = {
        {"plain",
         [&](const std::string&, int Dir, const std::string& Name, const std::string&) {
             const int File = ::openat(Dir, Name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
             const bool Ok = File >= 0 && WriteAll(File, Bytes);
             return ::close(File) == 0 && Ok;
         }},
        {"segment",
         [&](const std::string&, int, const std::string&, const std::string& Path) {
             WriteSegmentFile(Path, Bytes.data(), Bytes.size());
             return true;
         }},
        {"unnamed_dirfd",
         [&](const std::string&, int Dir, const std::string& Name, const std::string&) {
             const int File = ::openat(Dir, ".", O_TMPFILE | O_WRONLY, 0666);
             bool Ok = File >= 0 && WriteAll(File, Bytes);
             const std::string Unnamed = "/proc/self/fd/" + std::to_string(File);
             Ok = Ok &&
                  ::linkat(AT_FDCWD, Unnamed.c_str(), Dir, Name.c_str(), AT_SYMLINK_FOLLOW) == 0;
             return ::close(File) == 0 && Ok;
         }},
        {"unnamed_empty_path",
         [&](const std::string&, int Dir, const std::string& Name, const std::string&) {
             const int File = ::openat(Dir, ".", O_TMPFILE | O_WRONLY, 0666);
             bool Ok = File >= 0 && WriteAll(File, Bytes);
             Ok = Ok && ::linkat(File, "", Dir, Name.c_str(), AT_EMPTY_PATH) == 0;
             return ::close(File) == 0 && Ok;
         }},
        {"temp_rename",
         [&](const std::string& Folder, int, const std::string& Name, const std::string& Path) {
             std::string Temp = Folder + "/." + Name + ".XXXXXX";
             const int File = ::mkstemp(Temp.data());
             const bool Ok = File >= 0 && WriteAll(File, Bytes);
             return ::close(File) == 0 && Ok && ::rename(Temp.c_str(), Path.c_str()) == 0;
         }},
    };
    for (const auto& [Label, Way] : Ways) {
        const std::string Folder = Root + "/" + Label;
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        ::sync();
        const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY);
        int Failed = 0;
        const double Cpu = CpuSeconds();
        const auto Start = std::chrono::steady_clock::now();
        for (int K = 0; K < Count; ++K) {
            const std::string Name =
                "Segment_9_" + std::to_string(K % 512) + "_" + std::to_string(K / 512) + ".jpg";
            Failed += Way(Folder, Dir, Name, Folder + "/" + Name) ? 0 : 1;
        }
        const std::chrono::duration<double> Wall = std::chrono::steady_clock::now() - Start;
        const double CpuUsed = CpuSeconds() - Cpu;
        ::close(Dir);
        std::printf("way=%s files=%d failed=%d wall_us_per_file=%.1f cpu_us_per_file=%.1f\n", Label,
                    Count, Failed, Wall.count() / Count * 1e6, CpuUsed / Count * 1e6);
        std::fflush(stdout);
        std::filesystem::remove_all(Folder);
    }
    return 0;
}

} // namespace
} // namespace zentrova::bench

int main(int Argc, char** Argv) {
    return zentrova::bench::RunTool("zentrova_file_floor", zentrova::bench::Run, Argc, Argv);
}
