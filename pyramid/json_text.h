// Text for pages and JSON files, which are UTF-8, from names, which are any bytes. ValidUtf8
// replaces each maximal part of a byte sequence that is not UTF-8 with one U+FFFD, as browsers
// decode it. JsonString gives any bytes as a JSON string, quotes included, valid in a file and
// in a page's <script> element: '<', '>' and '&' are escaped too, so that no "</script>" can
// end the element.
#pragma once

#include <string>
#include <string_view>

namespace zentrova {

std::string ValidUtf8(const std::string& Text);
std::string JsonString(std::string_view Text);

} // namespace zentrova
