/*
 * Gives each test a uniquely named folder that lives as long as its TTempDir, and lists folders in
 * a stable order.
 */
#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zentrova::test {

TTempDir::TTempDir() : TTempDir(std::filesystem::temp_directory_path().string()) {}

TTempDir::TTempDir(const std::string& Parent) {
    std::string Template = (std::filesystem::path(Parent) / "zentrova-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so Template then holds the real path.
    if (!::mkdtemp(Template.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = Template;
}

TTempDir::~TTempDir() {
    std::error_code Ignored;
    // A test may have taken away the owner's rights, which would stop the removal.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
}

std::vector<std::string> ListFolder(const std::string& Folder) {
    std::vector<std::string> Names;
    std::error_code Error;
    for (std::filesystem::directory_iterator It(Folder, Error), End; !Error && It != End;
         It.increment(Error))
        Names.push_back(It->path().filename().string());
    // Directory order is unspecified, so sorting makes comparisons repeatable.
    std::sort(Names.begin(), Names.end());
    return Names;
}

} // namespace zentrova::test
