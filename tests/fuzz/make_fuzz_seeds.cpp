// Writes small source files that reach the reader's and the pass's distinct paths, as a
// starting corpus for division_pass_fuzzer: odd widths (every row padding), both row orders,
// colour tables and long information headers, files cut short, and headers that are refused.
#include "support/bmp_fixture.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int Argc, char** Argv) {
    using zentrova::test::TBmpLayout;
    if (Argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", Argv[0]);
        return 2;
    }
    std::filesystem::create_directories(Argv[1]);
    const struct {
        const char* Name;
        TBmpLayout Layout;
    } Seeds[] = {
        {"1x1", {.Width = 1, .Height = 1}},
        {"2x3", {.Width = 2, .Height = 3}},
        {"3x2-top-down", {.Width = 3, .Height = 2, .TopDown = true}},
        {"5x4-colour-table", {.Width = 5, .Height = 4, .PixelOffset = 1078}},
        {"7x2-v5-header", {.Width = 7, .Height = 2, .PixelOffset = 138, .InfoHeaderSize = 124}},
        {"257x1", {.Width = 257, .Height = 1}},
        {"1x300", {.Width = 1, .Height = 300}},
        {"1x257-top-down", {.Width = 1, .Height = 257, .TopDown = true}},
        {"33x20-cut", {.Width = 33, .Height = 20, .TruncateTo = 54 + 100 * 12 + 7}},
        {"0x0", {.Width = 0, .Height = 0}},
        {"0x300", {.Width = 0, .Height = 300}},
        {"300x0", {.Width = 300, .Height = 0}},
        {"no-signature", {.Width = 3, .Height = 3, .Signature = false}},
        {"8-bit", {.Width = 4, .Height = 4, .BitCount = 8}},
        {"rle24", {.Width = 4, .Height = 4, .Compression = 4}},
        {"header-only", {.Width = 4, .Height = 4, .TruncateTo = 54}},
        {"first-row-only", {.Width = 5, .Height = 2, .TruncateTo = 54 + 15}},
        {"10-bytes", {.Width = 4, .Height = 4, .TruncateTo = 10}},
    };
    for (const auto& Seed : Seeds)
        zentrova::test::WriteBmp(std::string(Argv[1]) + "/" + Seed.Name + ".bmp", Seed.Layout);
    // Headers whose grid is too large to walk: only corner cells are read.
    const std::string Wide = std::string(Argv[1]) + "/wide-header.bmp";
    zentrova::test::WriteBmp(Wide, {.Width = 3, .Height = 2});
    zentrova::test::PatchHeader32(Wide, 18, 3000000);
    const std::string Tall = std::string(Argv[1]) + "/tall-top-down-header.bmp";
    zentrova::test::WriteBmp(Tall, {.Width = 3, .Height = 2});
    zentrova::test::PatchHeader32(Tall, 22, std::uint32_t(-5000));
    return 0;
}
