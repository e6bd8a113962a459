#include "output_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

bool DirectoryExists(const std::string& Path) {
    struct stat Status {};
    return ::stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

// Path with its trailing decimal number raised by one: "Tiles9" gives "Tiles10".
std::string NextNumbered(const std::string& Path) {
    const std::size_t DigitsAt = Path.find_last_not_of("0123456789") + 1;
    return Path.substr(0, DigitsAt) + std::to_string(std::stoull(Path.substr(DigitsAt)) + 1);
}

std::string EnvironmentValue(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value ? Value : "";
}

std::string HomeFolder() {
    std::string Home = EnvironmentValue("HOME");
    if (Home.empty())
        if (const passwd* Account = ::getpwuid(::getuid()); Account && Account->pw_dir)
            Home = Account->pw_dir;
    return Home;
}

// The value of a line 'XDG_PICTURES_DIR="$HOME/Pictures"' of user-dirs.dirs, with "$HOME"
// replaced and backslash escapes undone; empty when the line holds no usable path (the file's
// format allows only absolute paths and paths below $HOME).
std::string PicturesFolderOfLine(const std::string& Line, const std::string& Home) {
    static const std::string Key = "XDG_PICTURES_DIR=\"";
    if (!Line.starts_with(Key) || Line.size() < Key.size() + 1 || Line.back() != '"')
        return "";
    std::string Value;
    for (std::size_t Index = Key.size(); Index + 1 < Line.size(); ++Index) {
        if (Line[Index] == '\\' && Index + 2 < Line.size())
            ++Index;
        Value += Line[Index];
    }
    static const std::string HomeVariable = "$HOME";
    if (Value == HomeVariable || Value.starts_with(HomeVariable + "/"))
        return Home + Value.substr(HomeVariable.size());
    return Value.starts_with("/") ? Value : "";
}

} // namespace

std::string ExecutableFolder() {
    std::error_code Error;
    const auto Executable = std::filesystem::read_symlink("/proc/self/exe", Error);
    if (Error)
        return std::filesystem::current_path(Error).string();
    return Executable.parent_path().string();
}

std::string PicturesFolderOf(const std::string& Home, const std::string& ConfigHome) {
    std::ifstream Dirs(ConfigHome + "/user-dirs.dirs");
    std::string Pictures;
    // The file is a shell fragment: the last assignment wins.
    for (std::string Line; std::getline(Dirs, Line);)
        if (std::string Folder = PicturesFolderOfLine(Line, Home); !Folder.empty())
            Pictures = std::move(Folder);
    while (Pictures.size() > 1 && Pictures.back() == '/')
        Pictures.pop_back();
    return Pictures.empty() ? Home : Pictures;
}

std::string PicturesFolder() {
    const std::string Home = HomeFolder();
    std::string ConfigHome = EnvironmentValue("XDG_CONFIG_HOME");
    if (!ConfigHome.starts_with("/"))
        ConfigHome = Home + "/.config";
    return PicturesFolderOf(Home, ConfigHome);
}

const char* const InstalledBinFolders = ZENTROVA_INSTALLED_BIN_FOLDERS;

std::string OutputBaseFolderOf(const std::string& ExecutableFolder, const std::string& BinFolders) {
    std::istringstream Folders(BinFolders);
    for (std::string BinFolder; std::getline(Folders, BinFolder, ':');) {
        // Compared as files, so /bin and /usr/bin are one folder on a merged-/usr system.
        std::error_code Error;
        if (std::filesystem::equivalent(ExecutableFolder, BinFolder, Error) && !Error)
            return PicturesFolder() + "/Zentrova";
    }
    return ExecutableFolder;
}

std::string OutputBaseFolder() {
    return OutputBaseFolderOf(ExecutableFolder(), InstalledBinFolders);
}

std::string NextOutputFolderIn(const std::string& BaseFolder) {
    for (unsigned long long N = 1;; ++N) {
        std::string Candidate = BaseFolder + "/Output/Tiles" + std::to_string(N);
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
    return NextOutputFolderIn(OutputBaseFolder());
}

} // namespace zentrova
