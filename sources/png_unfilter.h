// UnfilterPngRow: undoes, in place, the filter a PNG's writer put on one row of a non-interlaced
// image (None, Sub, Up, Average or Paeth), against the row above as it is once unfiltered itself
// (zeros above the first row). Paeth and Average, which a photograph's rows mostly carry, go a
// whole pixel at a time through SSE2 for pixels of 3 to 8 bytes; every case gives the bytes of
// the format's own definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentrova {

// Bytes: the row's bytes without its filter byte; PixelBytes: the bytes of one pixel, 1 for
// pixels narrower than a byte. Returns false, leaving the row as it was, for a filter type the
// format does not define.
bool UnfilterPngRow(std::uint8_t Filter, std::uint8_t* Row, const std::uint8_t* Above,
                    std::size_t Bytes, int PixelBytes);

// Count rows Stride apart, each after its filter byte, the first against Above; two Paeth rows in
// a row go together. Returns the rows unfiltered: fewer than Count at the first whose filter type
// the format does not define, which stays as it was.
int UnfilterPngRows(std::uint8_t* Rows, int Count, std::size_t Stride, const std::uint8_t* Above,
                    std::size_t Bytes, int PixelBytes);

} // namespace zentrova
