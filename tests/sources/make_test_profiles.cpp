// Writes the test profiles (support/test_profiles.h) into a folder for colour_test.py: wide.icc,
// wide-padded.icc (over 65,519 bytes: two APP2 markers in a JPEG), grey.icc and cmyk.icc.
#include "support/test_profiles.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int Argc, char** Argv) {
    using namespace zentrova::test;
    if (Argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", Argv[0]);
        return 2;
    }
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
    } Profiles[] = {{"wide.icc", WideRgbProfile()},
                    {"wide-padded.icc", WideRgbProfile(100000)},
                    {"grey.icc", GreyProfile()},
                    {"cmyk.icc", CmykProfile()}};
    for (const auto& Profile : Profiles) {
        std::ofstream Out(std::string(Argv[1]) + "/" + Profile.Name, std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Profile.Bytes.data()),
                  std::streamsize(Profile.Bytes.size()));
        if (!Out)
            return 1;
    }
    return 0;
}
