#include "json_text.h"

#include <cstdio>

namespace zentrova {

namespace {

// A JSON string; '<', '>' and '&' as escapes too, so no "</script>" can end the element.
std::string EscapedString(const std::string& Text) {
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

} // namespace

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

std::string JsonString(std::string_view Text) {
    return EscapedString(ValidUtf8(std::string(Text)));
}

} // namespace zentrova
