// A fresh folder under the system's temporary folder, or under Parent, removed with everything
// in it.
#pragma once

#include <string>
#include <vector>

namespace zentrova::test {

class TTempDir {
  public:
    TTempDir();
    explicit TTempDir(const std::string& Parent);
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

  private:
    std::string FPath;
};

// The names of the entries of Folder, sorted; empty when it does not exist.
std::vector<std::string> ListFolder(const std::string& Folder);

} // namespace zentrova::test
