// Whole output folders side by side, for the suites that compare a run made in steps (stopped
// and resumed, or cut as parts) with one uninterrupted run.
#pragma once

#include "bmp_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zentrova::test {

// Every file below Folder by its path there, with its bytes; hidden files included.
inline std::map<std::string, std::string> FolderContents(const std::string& Folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> Files;
    for (const auto& Entry : fs::recursive_directory_iterator(Folder))
        if (Entry.is_regular_file())
            Files[fs::relative(Entry.path(), Folder).string()] = ReadFile(Entry.path().string());
    return Files;
}

// Every entry below Folder with its type, size and modification time in nanoseconds: what
// must not change when a step is refused.
inline std::map<std::string, std::string> FolderListing(const std::string& Folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> Entries;
    for (const auto& Entry : fs::recursive_directory_iterator(Folder)) {
        struct stat Status {};
        ::lstat(Entry.path().c_str(), &Status);
        Entries[fs::relative(Entry.path(), Folder).string()] =
            std::to_string(Status.st_mode) + " " + std::to_string(Status.st_size) + " " +
            std::to_string(Status.st_mtim.tv_sec) + "." + std::to_string(Status.st_mtim.tv_nsec);
    }
    return Entries;
}

// The same names below both folders, and the same bytes in each file.
inline void ExpectSameFiles(const std::string& Expected, const std::string& Actual) {
    const auto Want = FolderContents(Expected), Have = FolderContents(Actual);
    std::vector<std::string> WantNames, HaveNames;
    for (const auto& [Name, Bytes] : Want)
        WantNames.push_back(Name);
    for (const auto& [Name, Bytes] : Have) {
        HaveNames.push_back(Name);
        const auto Found = Want.find(Name);
        EXPECT_TRUE(Found == Want.end() || Found->second == Bytes) << Name << " differs";
    }
    EXPECT_EQ(HaveNames, WantNames);
}

// Arguments followed by More.
inline std::vector<std::string> Joined(std::vector<std::string> Arguments,
                                       const std::vector<std::string>& More) {
    Arguments.insert(Arguments.end(), More.begin(), More.end());
    return Arguments;
}

} // namespace zentrova::test
