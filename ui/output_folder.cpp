#include "output_folder.h"

#include <filesystem>
#include <sys/stat.h>

namespace zentrova {

namespace {
bool DirectoryExists(const std::string& Path) {
    struct stat Status {};
    return ::stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}
} // namespace

std::string ExecutableFolder() {
    std::error_code Error;
    const auto Executable = std::filesystem::read_symlink("/proc/self/exe", Error);
    if (Error)
        return std::filesystem::current_path(Error).string();
    return Executable.parent_path().string();
}

std::string NextOutputFolderIn(const std::string& ExecutableFolder) {
    for (unsigned long long N = 1;; ++N) {
        std::string Candidate = ExecutableFolder + "/Output/Tiles" + std::to_string(N);
        if (!DirectoryExists(Candidate))
            return Candidate;
    }
}

std::string NextOutputFolder() {
    return NextOutputFolderIn(ExecutableFolder());
}

} // namespace zentrova
