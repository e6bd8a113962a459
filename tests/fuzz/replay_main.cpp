// Runs a fuzz target's entry point once on every file named on the command line (folders are
// walked), so that its checks run in the ordinary test suite without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace {

int Replay(const std::filesystem::path& File) {
    std::vector<char> Bytes(std::filesystem::file_size(File));
    std::ifstream In(File, std::ios::binary);
    if (!In.read(Bytes.data(), std::streamsize(Bytes.size()))) {
        std::fprintf(stderr, "cannot read %s\n", File.c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
    return 0;
}

} // namespace

int main(int Argc, char** Argv) {
    int Failures = 0, Inputs = 0;
    for (int K = 1; K < Argc; ++K) {
        const std::filesystem::path Path = Argv[K];
        if (!std::filesystem::is_directory(Path)) {
            Failures += Replay(Path);
            ++Inputs;
            continue;
        }
        for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
            if (Entry.is_regular_file()) {
                Failures += Replay(Entry.path());
                ++Inputs;
            }
    }
    std::printf("%d inputs replayed\n", Inputs);
    return Failures == 0 && Inputs > 0 ? 0 : 1;
}
