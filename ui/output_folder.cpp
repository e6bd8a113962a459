#include "output_folder.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace zentrova {

namespace {
bool DirectoryExists(const std::string& Path) {
    struct stat Status {};
    return ::stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

// Path with its trailing decimal number raised by one, counted in the text so that it has no
// upper bound: "Tiles9" gives "Tiles10", "Tiles" gives "Tiles1".
std::string NextNumbered(const std::string& Path) {
    const std::size_t DigitsAt = Path.find_last_not_of("0123456789") + 1;
    std::string Number = Path.substr(DigitsAt);
    std::size_t K = Number.size();
    while (K > 0 && Number[K - 1] == '9')
        Number[--K] = '0';
    if (K == 0)
        Number.insert(0, "1");
    else
        ++Number[K - 1];
    return Path.substr(0, DigitsAt) + Number;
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

std::string ClaimOutputFolder(const std::string& Candidate) {
    std::error_code Ignored;
    std::filesystem::create_directories(std::filesystem::path(Candidate).parent_path(), Ignored);
    std::string Folder = Candidate;
    // mkdir is the claim: the kernel lets exactly one of two racing runs create a name. Only a
    // folder is another run's; a plain file of that name stays in the way, and the first segment
    // then reports it.
    while (::mkdir(Folder.c_str(), 0777) != 0 && errno == EEXIST && DirectoryExists(Folder))
        Folder = NextNumbered(Folder);
    return Folder;
}

std::string NextOutputFolder() {
    return NextOutputFolderIn(ExecutableFolder());
}

} // namespace zentrova
