/*
 * Builds the texts shown for system failures: FileErrorMessage joins an action, the absolute file
 * name and the system's description, whose final full stop is left for ErrorDisplayText to add.
 */
#include "errors.h"

#include <cstring>
#include <filesystem>

namespace zentrova {

std::string SystemErrorText(int Error) {
    std::string Text = std::strerror(Error);
    // Without the cast, bytes above 127 in a translated message could be negative and be stripped
    // as blanks.
    while (!Text.empty() && (static_cast<unsigned char>(Text.back()) <= 32 || Text.back() == '.'))
        Text.pop_back();
    return Text;
}

std::string ErrorDisplayText(const std::string& Message) {
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > 46)
        return Message + ".";
    return Message;
}

std::string ExpandFileName(const std::string& FileName) {
    if (FileName.empty())
        return FileName;
    std::error_code Ignored;
    const auto Absolute = std::filesystem::absolute(FileName, Ignored);
    if (Ignored)
        return FileName;
    return Absolute.lexically_normal().string();
}

std::string FileErrorMessage(const char* What, const std::string& FileName, int Error) {
    return std::string(What) + " \"" + ExpandFileName(FileName) + "\". " + SystemErrorText(Error);
}

} // namespace zentrova
