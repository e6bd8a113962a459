#include "viewer_page.h"

#include "division_pass.h"
#include "segment_file.h"
#include "web_assets.h"

#include <cstdio>
#include <filesystem>

namespace zentrova {

namespace {

// Text for an HTML element or attribute.
std::string HtmlEscaped(const std::string& Text) {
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

// A JSON string; '<', '>' and '&' as escapes too, so no "</script>" can end the element.
std::string ScriptString(const std::string& Text) {
    std::string Out = "\"";
    for (const char C : Text) {
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\') {
            Out += '\\';
            Out += C;
        } else if (Byte < 0x20 || C == '<' || C == '>' || C == '&') {
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\u%04x", Byte);
            Out += Escape;
        } else {
            Out += C;
        }
    }
    return Out + "\"";
}

void ReplaceAll(std::string& Text, const std::string& Token, const std::string& Value) {
    for (std::size_t At = Text.find(Token); At != std::string::npos;
         At = Text.find(Token, At + Value.size()))
        Text.replace(At, Token.size(), Value);
}

} // namespace

std::string ViewerImageScript(const TViewerImage& Image) {
    return "{\"name\": " + ScriptString(Image.Name) +
           ", \"width\": " + std::to_string(Image.Width) +
           ", \"height\": " + std::to_string(Image.Height) +
           ", \"topLevel\": " + std::to_string(Image.TopLevel) +
           ", \"tileSize\": " + std::to_string(Image.TileSize) + "}";
}

void WriteViewerPage(const std::string& Folder, const TViewerImage& Image) {
    const TWebAsset* Page = nullptr;
    for (const TWebAsset& Asset : WebAssets()) {
        const std::string Path = Folder + "/" + Asset.Path;
        if (std::string_view(Asset.Path) == "index.html") {
            Page = &Asset;
            continue;
        }
        ForceDirectories(std::filesystem::path(Path).parent_path().string());
        WriteSegmentFile(Path, Asset.Bytes, Asset.Size);
    }
    std::string Text(reinterpret_cast<const char*>(Page->Bytes), Page->Size);
    ReplaceAll(Text, "@TITLE@", HtmlEscaped(Image.Name));
    ReplaceAll(Text, "@IMAGE@", ViewerImageScript(Image));
    WriteSegmentFile(Folder + "/index.html", reinterpret_cast<const std::uint8_t*>(Text.data()),
                     Text.size());
}

} // namespace zentrova
