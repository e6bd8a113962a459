// An independent reading of JPEG files for tests: a strict marker walker, and the JPEG
// standard's example tables (ITU-T T.81 Annex K) typed in from the standard, from which the
// expected marker segments of a segment file are built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zentrova::test {

struct TJpegMarker {
    std::uint8_t Code = 0;             // the byte after 0xFF
    std::size_t Offset = 0;            // of the 0xFF
    std::vector<std::uint8_t> Payload; // the bytes after the length field; empty for SOI, EOI
};

struct TJpegScan {
    std::size_t Begin = 0; // first byte of entropy-coded data
    std::size_t End = 0;   // the 0xFF of the marker that ends it
    int RestartMarkers = 0;
};

struct TJpegFile {
    std::vector<TJpegMarker> Markers; // in file order, SOI first
    std::vector<TJpegScan> Scans;     // one per SOS marker
    std::size_t HeaderEnd = 0;        // end of the first SOS segment
    std::size_t TrailingBytes = 0;    // after EOI
};

// Walks the file from SOI to EOI; throws std::runtime_error at the first thing that is not
// a marker where one must be, a length that runs past the end, or a missing SOI or EOI.
TJpegFile ParseJpegMarkers(const std::string& Bytes);

// Annex K.1 (Table 0, luminance) or K.2 (Table 1, chrominance) scaled for Quality the way the
// IJG library's jpeg_set_quality does with force_baseline, in zigzag order.
std::array<std::uint8_t, 64> StandardQuantTable(int Table, int Quality);

// The DHT payload (class and id byte, 16 code counts, values) of Annex K.3's table:
// Class 0 DC or 1 AC, Table 0 luminance or 1 chrominance.
std::vector<std::uint8_t> StandardHuffmanTable(int Class, int Table);

// Everything of a segment file before its scan data: SOI, JFIF APP0, DQT 0 and 1, SOF0 with
// component 1 at 2x2 and 2, 3 at 1x1, DHT DC0, AC0, DC1, AC1, SOS.
std::vector<std::uint8_t> ExpectedSegmentHeader(int Width, int Height, int Quality);

} // namespace zentrova::test
