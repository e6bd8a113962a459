// ICC profiles that lcms2 builds for the tests and the fuzzer's seeds, so that no profile file
// need be installed or kept in the repository: each is the bytes of a whole profile.
#pragma once

#include <cstdint>
#include <vector>

namespace zentrova::test {

// Adobe RGB (1998)'s primaries and white, gamma 563/256: a wide-gamut matrix profile. With
// PaddingBytes, a private tag of that many bytes makes the profile as large as a JPEG must split
// over several APP2 markers.
std::vector<std::uint8_t> WideRgbProfile(std::size_t PaddingBytes = 0);
// Grey of gamma 1.8 under D65.
std::vector<std::uint8_t> GreyProfile();
// A print profile of a simple ink model, CMYK to Lab through a table of 9 points an ink.
std::vector<std::uint8_t> CmykProfile();

} // namespace zentrova::test
