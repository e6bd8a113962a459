// Whether bytes are valid UTF-8, judged by the C library's iconv rather than by the code under
// test.
#pragma once

#include <iconv.h>

#include <string>
#include <vector>

namespace zentrova::test {

inline bool IsValidUtf8(const std::string& Text) {
    const iconv_t Converter = ::iconv_open("UTF-8", "UTF-8");
    if (Converter == reinterpret_cast<iconv_t>(-1))
        return false;
    std::vector<char> In(Text.begin(), Text.end()), Out(4 * Text.size() + 4);
    char* InAt = In.data();
    char* OutAt = Out.data();
    std::size_t InLeft = In.size(), OutLeft = Out.size();
    const bool Converted = ::iconv(Converter, &InAt, &InLeft, &OutAt, &OutLeft) != std::size_t(-1);
    ::iconv_close(Converter);
    return Converted && InLeft == 0;
}

} // namespace zentrova::test
