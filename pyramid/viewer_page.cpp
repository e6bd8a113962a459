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

// The byte after a lead byte must lie in Low ... High; Length counts the whole sequence, 0 for a
// byte that starts none (Unicode's table of well-formed UTF-8 byte sequences).
struct TUtf8Lead {
    std::size_t Length;
    unsigned char Low, High;
};

TUtf8Lead Utf8LeadOf(unsigned char Byte) {
    if (Byte < 0x80)
        return {1, 0, 0};
    if (Byte >= 0xC2 && Byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (Byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (Byte == 0xED) // no surrogates
        return {3, 0x80, 0x9F};
    if (Byte >= 0xE1 && Byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (Byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (Byte >= 0xF1 && Byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (Byte == 0xF4) // nothing above U+10FFFF
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Text as valid UTF-8: a file name is any bytes, the page is UTF-8. Each maximal part of a
// sequence that is not UTF-8 becomes one U+FFFD, as browsers decode it.
std::string ValidUtf8(const std::string& Text) {
    std::string Out;
    for (std::size_t At = 0; At < Text.size();) {
        const TUtf8Lead Lead = Utf8LeadOf(static_cast<unsigned char>(Text[At]));
        std::size_t Fitting = 1;
        for (; Fitting < Lead.Length && At + Fitting < Text.size(); ++Fitting) {
            const auto Byte = static_cast<unsigned char>(Text[At + Fitting]);
            const unsigned char Low = Fitting == 1 ? Lead.Low : 0x80;
            const unsigned char High = Fitting == 1 ? Lead.High : 0xBF;
            if (Byte < Low || Byte > High)
                break;
        }
        if (Fitting == Lead.Length)
            Out.append(Text, At, Fitting);
        else
            Out += "\xEF\xBF\xBD";
        At += Fitting;
    }
    return Out;
}

void ReplaceAll(std::string& Text, const std::string& Token, const std::string& Value) {
    for (std::size_t At = Text.find(Token); At != std::string::npos;
         At = Text.find(Token, At + Value.size()))
        Text.replace(At, Token.size(), Value);
}

} // namespace

std::string ViewerImageScript(const TViewerImage& Image) {
    return "{\"name\": " + ScriptString(ValidUtf8(Image.Name)) +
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
    ReplaceAll(Text, "@TITLE@", HtmlEscaped(ValidUtf8(Image.Name)));
    ReplaceAll(Text, "@IMAGE@", ViewerImageScript(Image));
    WriteSegmentFile(Folder + "/index.html", reinterpret_cast<const std::uint8_t*>(Text.data()),
                     Text.size());
}

} // namespace zentrova
