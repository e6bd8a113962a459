#include "viewer_page.h"

#include "division_pass.h"
#include "json_text.h"
#include "segment_file.h"
#include "web_assets.h"

#include <cstdio>
#include <filesystem>

namespace zentrova {

namespace {

// Text for an HTML element or attribute.
std::string HtmlEscaped(const std::string& Text) {
    // One pass over the input, so the ampersands of entities already put out are not escaped
    // again.
    std::string Out;
    for (const char C : Text) {
        switch (C) {
        case '&':
            Out += "&amp;";
            break;
        case '<':
            Out += "&lt;";
            break;
        case '>':
            Out += "&gt;";
            break;
        case '"':
            Out += "&quot;";
            break;
        case '\'':
            Out += "&#39;";
            break;
        default:
            Out += C;
        }
    }
    return Out;
}

// The search resumes behind the inserted value, so a value that contains the token is not expanded
// again and the loop ends. Token must not be empty.
void ReplaceAll(std::string& Text, const std::string& Token, const std::string& Value) {
    for (std::size_t At = Text.find(Token); At != std::string::npos;
         At = Text.find(Token, At + Value.size()))
        Text.replace(At, Token.size(), Value);
}

// The layout's part of the page's image object: its name, and what its tile source needs.
std::string LayoutScript(const TViewerImage& Image) {
    if (!Image.Layout)
        return ", \"layout\": \"xyz\"";
    const TTileLayout& Layout = *Image.Layout;
    std::string Script = ", \"layout\": \"" + std::string(LayoutName(Layout.Kind())) + "\"";
    if (Layout.Kind() == TLayoutKind::Dzi) {
        const std::string Entry = Layout.EntryFile();
        return Script + ", \"dziName\": " + JsonString(Entry.substr(0, Entry.size() - 4));
    }
    if (Layout.Kind() == TLayoutKind::Tiff)
        return Script + ", \"tiffName\": " + JsonString(Layout.EntryFile());
    // Tiles named relative to the page, which lies beside info.json.
    return Script + ", \"iiif\": " + Layout.IiifInfo(".");
}

// Only a TIFF's page loads the tile source that reads it (web/index.html): the folders of the
// other layouts go without it.
bool PageLoads(const TWebAsset& Asset, const TViewerImage& Image) {
    return (Image.Layout && Image.Layout->Kind() == TLayoutKind::Tiff) ||
           !std::string_view(Asset.Path).starts_with("geotiff-tilesource/");
}

} // namespace

std::string ViewerImageScript(const TViewerImage& Image) {
    return "{\"name\": " + JsonString(Image.Name) + ", \"width\": " + std::to_string(Image.Width) +
           ", \"height\": " + std::to_string(Image.Height) +
           ", \"topLevel\": " + std::to_string(Image.TopLevel) +
           ", \"tileSize\": " + std::to_string(Image.TileSize) + LayoutScript(Image) + "}";
}

void WriteViewerPage(const std::string& Folder, const TViewerImage& Image) {
    const TWebAsset* Page = nullptr;
    for (const TWebAsset& Asset : WebAssets()) {
        const std::string Path = Folder + "/" + Asset.Path;
        if (std::string_view(Asset.Path) == "index.html") {
            Page = &Asset;
            continue;
        }
        if (!PageLoads(Asset, Image))
            continue;
        ForceDirectories(std::filesystem::path(Path).parent_path().string());
        WriteSegmentFile(Path, Asset.Bytes, Asset.Size);
    }
    std::string Text(reinterpret_cast<const char*>(Page->Bytes), Page->Size);
    // First, so that a name holding the token stays as it is.
    ReplaceAll(Text, "@FORMAT@", Image.TileSuffix);
    ReplaceAll(Text, "@TITLE@", HtmlEscaped(ValidUtf8(Image.Name)));
    ReplaceAll(Text, "@IMAGE@", ViewerImageScript(Image));
    WriteSegmentFile(Folder + "/index.html", reinterpret_cast<const std::uint8_t*>(Text.data()),
                     Text.size());
}

} // namespace zentrova
