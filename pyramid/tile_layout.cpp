/*
 * Maps the pyramid's grid cells to the file names of a layout and back, counts the files and
 * composes the entry file's text. KeptExtent decides how much of the image a tile holds, and the
 * names, the lookup and the skipping of empty cells rest on it. CellOf guesses a cell from a name
 * and then confirms it against FilesOf, so FilesOf stays the one authority on names. Levels too
 * small for the grid, below level 0, are numbered -1, -2 and so on.
 */
#include "tile_layout.h"

#include "division_pass.h"
#include "json_text.h"
#include "segment_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace zentrova {

const char* LayoutName(TLayoutKind Kind) {
    switch (Kind) {
    case TLayoutKind::Dzi:
        return "dzi";
    case TLayoutKind::Iiif:
        return "iiif";
    case TLayoutKind::Tiff:
        return "tiff";
    default:
        return "xyz";
    }
}

// Compares with LayoutName's own results, so the spelling lives in one place. The match is exact,
// and Kind stays as it was when nothing matches. A new kind must be added to this list too.
bool ParseLayoutName(std::string_view Name, TLayoutKind& Kind) {
    for (const TLayoutKind Each :
         {TLayoutKind::Xyz, TLayoutKind::Dzi, TLayoutKind::Iiif, TLayoutKind::Tiff})
        if (Name == LayoutName(Each)) {
            Kind = Each;
            return true;
        }
    return false;
}

TTileLayout::TTileLayout(TLayoutKind Kind, TImageExtent Image, int TopLevel, int TileSize,
                         std::string Name, std::string IiifId, TTileFormat Format)
    : FKind(Kind), FImage(Image), FTopLevel(TopLevel), FTileSize(TileSize), FName(std::move(Name)),
      FIiifId(std::move(IiifId)), FFormat(Format) {}

// The order matters: IiifInfo takes the last entry as the extra format, so the default one has to
// come first.
std::vector<TTileFormat> TTileLayout::Formats() const {
    if (FKind == TLayoutKind::Iiif && FFormat.Kind != TTileFormatKind::Jpeg)
        return {TTileFormat{}, FFormat};
    return {FFormat};
}

bool TTileLayout::NamesAsSegments() const {
    return FKind == TLayoutKind::Xyz && FFormat.Kind == TTileFormatKind::Jpeg;
}

std::vector<std::string> TTileLayout::InFormats(const std::vector<std::string>& Stems) const {
    std::vector<std::string> Files;
    for (const TTileFormat& Format : Formats())
        for (const std::string& Stem : Stems)
            Files.push_back(Stem + "." + Format.Suffix());
    return Files;
}

// With an image 1000 wide and tiles of 256, top-level column 3 keeps 1000 - 768 = 232 pixels and
// column 4 keeps 0. A layout that does not crop keeps the full tile for any cell.
TImageExtent TTileLayout::KeptExtent(int Level, int Column, int Row) const {
    if (!Crops())
        return {FTileSize, FTileSize};
    const TImageExtent LevelExtent = FImage.Halved(FTopLevel - Level);
    const auto Kept = [this](int Extent, int Index) {
        return int(
            std::clamp<std::int64_t>(Extent - std::int64_t(Index) * FTileSize, 0, FTileSize));
    };
    TImageExtent Extent{Kept(LevelExtent.Width, Column), Kept(LevelExtent.Height, Row)};
    // A cell outside in one direction holds nothing, so both sides become 0 and callers can test
    // Width alone.
    if (Extent.Width == 0 || Extent.Height == 0)
        return {0, 0};
    return Extent;
}

// The smallest level whose power of two covers the longer side: 1000 by 600 gives 10, since 2^9 =
// 512 is too small.
int TTileLayout::HighestDziLevel() const {
    int Level = 0;
    while ((std::int64_t(1) << Level) < std::max(FImage.Width, FImage.Height))
        ++Level;
    return Level;
}

// Aligns the two numberings at the full-size level. For 1000 by 600 with tiles of 256 and top
// level 2, grid levels 2, 1, 0 become 10, 9, 8; the negative levels continue with 7 and below.
int TTileLayout::DziLevel(int Level) const {
    return HighestDziLevel() - (FTopLevel - Level);
}

// Levels smaller than grid level 0, down to a single pixel: 10 - 2 = 8 in that example.
int TTileLayout::SmallLevels() const {
    return Crops() && FKind != TLayoutKind::Tiff ? HighestDziLevel() - FTopLevel : 0;
}

std::string TTileLayout::IiifSize(TImageExtent Size) const {
    return std::to_string(Size.Width) + "," + std::to_string(Size.Height);
}

// Gives the names under which one tile is stored, several for IIIF. The cell must hold part of the
// image, or the region's width and height below would not be positive.
std::vector<std::string> TTileLayout::FilesOf(int Level, int Column, int Row) const {
    const std::string At = std::to_string(Column) + "_" + std::to_string(Row);
    switch (FKind) {
    case TLayoutKind::Xyz:
        return InFormats({"Segment_" + std::to_string(Level) + "_" + At});
    case TLayoutKind::Dzi:
        return InFormats({FName + "_files/" + std::to_string(DziLevel(Level)) + "/" + At});
    case TLayoutKind::Iiif:
        break;
    case TLayoutKind::Tiff:
        return {};
    }
    // Regions are in full-size pixels, sizes in the level's own. For 1000 by 600, tiles of 256 and
    // top level 2, cell (1, 0) of level 1 has span 512 and the stem
    // 512,0,488,512/244,256/0/default.
    const std::int64_t Span = std::int64_t(FTileSize) << (FTopLevel - Level);
    const std::int64_t X = Span * Column, Y = Span * Row;
    const std::string Region = std::to_string(X) + "," + std::to_string(Y) + "," +
                               std::to_string(std::min(Span, FImage.Width - X)) + "," +
                               std::to_string(std::min(Span, FImage.Height - Y));
    const std::string Size = IiifSize(KeptExtent(Level, Column, Row));
    std::vector<std::string> Stems{Region + "/" + Size + "/0/default"};
    // Level 0 is one tile that shows the whole image, so it also answers requests for the full
    // region.
    if (Level == 0) {
        Stems.push_back("full/" + Size + "/0/default");
        Stems.push_back("full/max/0/default");
    }
    return InFormats(Stems);
}

// Below counts from 1 down from grid level 0 and must not exceed SmallLevels(). For 1000 by 600
// and top level 2, Below 1 is 125 by 75.
std::vector<std::string> TTileLayout::SmallLevelFiles(int Below) const {
    if (FKind == TLayoutKind::Dzi)
        return InFormats({FName + "_files/" + std::to_string(DziLevel(-Below)) + "/0_0"});
    return InFormats({"full/" + IiifSize(FImage.Halved(FTopLevel + Below)) + "/0/default"});
}

// Returns false and leaves Cell alone when the name is not one of this layout's. A TIFF keeps its
// tiles in one file, so no name leads to a cell.
bool TTileLayout::CellOf(const std::string& File, TGridCell& Cell) const {
    if (FKind == TLayoutKind::Tiff)
        return false;
    for (int Below = 1; Below <= SmallLevels(); ++Below)
        for (const std::string& Name : SmallLevelFiles(Below))
            if (Name == File) {
                Cell = {-Below, 0, 0};
                return true;
            }
    // The column and row are the file name's (xyz, dzi) or the region's corner over the span
    // (iiif).
    for (int Level = 0; Level <= FTopLevel; ++Level) {
        const std::int64_t Span = std::int64_t(FTileSize) << (FTopLevel - Level);
        int Column = 0, Row = 0;
        // The scan is loose: it accepts leading zeros and ignores what follows the numbers. The
        // comparison with FilesOf at the end of the loop rejects such names.
        if (FKind == TLayoutKind::Xyz) {
            const std::string Prefix = "Segment_" + std::to_string(Level) + "_";
            if (!File.starts_with(Prefix) ||
                std::sscanf(File.c_str() + Prefix.size(), "%d_%d", &Column, &Row) != 2)
                continue;
        } else if (FKind == TLayoutKind::Dzi) {
            const std::string Prefix = FName + "_files/" + std::to_string(DziLevel(Level)) + "/";
            if (!File.starts_with(Prefix) ||
                std::sscanf(File.c_str() + Prefix.size(), "%d_%d", &Column, &Row) != 2)
                continue;
        } else if (File.starts_with("full/")) {
            if (Level != 0)
                continue;
        } else {
            long long X = 0, Y = 0;
            // A corner can be a multiple of the span at several levels, and 0,0 is at each of
            // them, so this merely narrows the choice; the full name decides. The quotients are
            // bounded before they are cut to int.
            if (std::sscanf(File.c_str(), "%lld,%lld,", &X, &Y) != 2 || X % Span || Y % Span ||
                X / Span > (1 << Level) || Y / Span > (1 << Level))
                continue;
            Column = int(X / Span), Row = int(Y / Span);
        }
        // Checked before FilesOf, which needs a cell that holds part of the image.
        if (Column < 0 || Row < 0 || Column >= (1 << Level) || Row >= (1 << Level) ||
            KeptExtent(Level, Column, Row).Width == 0)
            continue;
        for (const std::string& Name : FilesOf(Level, Column, Row))
            if (Name == File) {
                Cell = {Level, Column, Row};
                return true;
            }
    }
    return false;
}

// For 1000 by 600 with tiles of 256 and top level 2 the grid levels have 12 + 4 + 1 = 17 tiles.
// DZI adds 8 small levels for 25; IIIF adds the 2 full names as well for 27, or 54 in two formats.
std::uint64_t TTileLayout::TotalFiles() const {
    std::uint64_t Files = 0;
    for (int Level = 0; Level <= FTopLevel; ++Level) {
        const TImageExtent Extent = FImage.Halved(FTopLevel - Level);
        const std::uint64_t Across = (std::uint64_t(Extent.Width) + FTileSize - 1) / FTileSize;
        const std::uint64_t Down = (std::uint64_t(Extent.Height) + FTileSize - 1) / FTileSize;
        // Without cropping the whole square grid is stored, 4^Level tiles.
        Files += Crops() ? Across * Down : std::uint64_t(1) << (2 * Level);
    }
    if (FKind == TLayoutKind::Iiif)
        Files += 2; // level 0's full/ names
    return (Files + std::uint64_t(SmallLevels())) * Formats().size();
}

std::string TTileLayout::EntryFile() const {
    switch (FKind) {
    case TLayoutKind::Dzi:
        return FName + ".dzi";
    case TLayoutKind::Iiif:
        return "info.json";
    case TLayoutKind::Tiff:
        return FName + ".tif";
    default:
        return "";
    }
}

std::string TTileLayout::Summary() const {
    const std::string Count = std::to_string(TotalFiles());
    switch (FKind) {
    case TLayoutKind::Dzi:
        return "Deep Zoom pyramid (dzi): " + Count + " tiles";
    case TLayoutKind::Iiif:
        return "IIIF level 0 pyramid (iiif): " + Count + " images";
    case TLayoutKind::Tiff:
        return "Pyramidal TIFF (tiff): " + Count + (Count == "1" ? " tile in " : " tiles in ") +
               std::to_string(FTopLevel + 1) + (FTopLevel == 0 ? " level" : " levels");
    default:
        return "Pyramid: levels 0 to " + std::to_string(FTopLevel) + ", " + Count + " segments";
    }
}

// Empty for the layouts that need no describing text, xyz and tiff.
std::string TTileLayout::EntryText() const {
    if (FKind == TLayoutKind::Iiif)
        return IiifInfo(FIiifId);
    if (FKind != TLayoutKind::Dzi)
        return "";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" TileSize=\"" +
           std::to_string(FTileSize) + "\" Overlap=\"0\" Format=\"" + FFormat.Suffix() +
           "\">\n  <Size Width=\"" + std::to_string(FImage.Width) + "\" Height=\"" +
           std::to_string(FImage.Height) + "\"/>\n</Image>\n";
}

// Every scale factor down to the level of one tile, every size that fits one tile, smallest
// first; "max" is that level when the image is larger.
std::string TTileLayout::IiifInfo(const std::string& Id) const {
    std::string Sizes, ScaleFactors;
    // More halvings mean a smaller image, so counting down lists the smallest first and ends with
    // the size of grid level 0.
    for (int Halvings = HighestDziLevel(); Halvings >= FTopLevel; --Halvings) {
        const TImageExtent Size = FImage.Halved(Halvings);
        Sizes += std::string(Sizes.empty() ? "" : ", ") +
                 "{\"width\": " + std::to_string(Size.Width) +
                 ", \"height\": " + std::to_string(Size.Height) + "}";
    }
    // One factor per grid level: top level 2 gives 1, 2, 4.
    for (int Halvings = 0; Halvings <= FTopLevel; ++Halvings)
        ScaleFactors += std::string(ScaleFactors.empty() ? "" : ", ") +
                        std::to_string(std::int64_t(1) << Halvings);
    std::string Info = "{\n  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n"
                       "  \"id\": " +
                       JsonString(Id) +
                       ",\n  \"type\": \"ImageService3\",\n"
                       "  \"protocol\": \"http://iiif.io/api/image\",\n"
                       "  \"profile\": \"level0\",\n  \"width\": " +
                       std::to_string(FImage.Width) +
                       ",\n  \"height\": " + std::to_string(FImage.Height) + ",\n";
    // The same size as level 0's tile, which FilesOf also stores as full/max. With top level 0
    // that is the image itself and no limit is stated.
    const TImageExtent Max = FImage.Halved(FTopLevel);
    if (FTopLevel > 0)
        Info += "  \"maxWidth\": " + std::to_string(Max.Width) +
                ",\n  \"maxHeight\": " + std::to_string(Max.Height) + ",\n";
    // A viewer asks for a format beyond level 0's jpg only when info.json offers it; OpenSeadragon
    // takes the first preferred one the browser shows.
    if (const std::vector<TTileFormat> Formats = this->Formats(); Formats.size() > 1) {
        const std::string Extra = JsonString(Formats.back().Suffix());
        Info += "  \"extraFormats\": [" + Extra + "],\n  \"preferredFormats\": [" + Extra + "],\n";
    }
    return Info + "  \"sizes\": [" + Sizes +
           "],\n  \"tiles\": [{\"width\": " + std::to_string(FTileSize) + ", \"scaleFactors\": [" +
           ScaleFactors + "]}]\n}\n";
}

// Of the layouts, dzi and iiif have both an entry name and a text, so the caller has to pick by
// layout before calling this.
void WriteEntryFile(const TTileLayout& Layout, const std::string& Folder) {
    const std::string Text = Layout.EntryText();
    WriteSegmentFile(Folder + "/" + Layout.EntryFile(),
                     reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size());
}

std::string FileUrlOf(const std::string& Folder) {
    const std::string Path = std::filesystem::absolute(Folder).lexically_normal().string();
    std::string Url = "file://";
    for (const char C : Path) {
        // Where char is signed, a byte from 0x80 up would be negative and print as eight hex
        // digits, too long for Escape.
        const auto Byte = static_cast<unsigned char>(C);
        const bool Unreserved = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                                (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_' ||
                                C == '~' || C == '/';
        if (Unreserved) {
            Url += C;
            continue;
        }
        char Escape[4];
        std::snprintf(Escape, sizeof Escape, "%%%02X", Byte);
        Url += Escape;
    }
    while (Url.size() > 8 && Url.back() == '/')
        Url.pop_back();
    return Url;
}

} // namespace zentrova
