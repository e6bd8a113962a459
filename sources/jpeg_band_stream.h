// The stream a band of rows is decoded from on a decompressor of its own: a header of the image's
// tables and components whose height is the band's (with its context rows), then the band's
// entropy-coded data. Decoded by libjpeg, it gives the band's rows exactly as a sequential
// decode of the whole image gives them.
//
// At a restart marker the data is the file's own, from the byte after the marker: it starts on a
// byte with the DC predictors at zero. Elsewhere (MakeIndexedBand) the data is copied, shifted
// to start on a byte, and the first MCU's DC codes are written again so that each carries the
// component's DC value itself: a decompressor starts with its predictors at zero, so from then
// on its differences give the values a sequential decode has. When a value's size category has
// no code in the DC table, the band's header carries the table with that category added as a
// code of 16 bits after all the others: the codes of the original symbols stay as they were.
#pragma once

#include "jpeg_entropy_index.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <jpeglib.h>

namespace zentrova {

// What a band's header repeats of the image's, taken from libjpeg once it read the header.
struct TJpegFrame {
    struct TComponent {
        int Id = 0;
        int H = 1;
        int V = 1;
        int Quant = 0;
    };
    std::vector<TComponent> Components;
    std::vector<int> ScanOrder; // the frame component of each scan component
    std::array<std::optional<std::array<std::uint16_t, DCTSIZE2>>, NUM_QUANT_TBLS> Quant;
    bool Jfif = false;
    std::uint8_t JfifMajor = 1, JfifMinor = 1, DensityUnit = 0;
    std::uint16_t XDensity = 1, YDensity = 1;
    bool Adobe = false;
    std::uint8_t AdobeTransform = 0;
    J_COLOR_SPACE ColorSpace = JCS_UNKNOWN; // what libjpeg took the image's to be
};

// nullopt when a table the frame needs is missing.
std::optional<TJpegFrame> FrameOf(const jpeg_decompress_struct& Info);

// A header for Height rows, with the DC tables given and the restart interval when Restarts.
std::vector<std::uint8_t> BandHeader(const TJpegFrame& Frame, const TJpegScanLayout& Layout,
                                     int Height, const std::array<THuffmanTable, NUM_HUFF_TBLS>& Dc,
                                     bool Restarts);

// The stream of the MCU rows from Start to End, Height rows high, into Stream (Raw holds the
// file's bytes meanwhile). False when it cannot be made: the data does not read back as the
// index walked it, or no code can be added for a DC value; the band then decodes sequentially.
bool MakeIndexedBand(int Descriptor, const TJpegFrame& Frame, const TJpegScanLayout& Layout,
                     int Height, const TEntropyPosition& Start, const TEntropyPosition& End,
                     std::vector<std::uint8_t>& Raw, std::vector<std::uint8_t>& Stream);

} // namespace zentrova
