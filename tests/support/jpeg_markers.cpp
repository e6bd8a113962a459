/*
 * Takes JPEG files apart marker by marker and builds, from the standard's tables, the header bytes
 * a file is expected to begin with. ParseJpegMarkers moves one offset through the bytes, recording
 * segments and scan ranges until EOI, and gives up at the first irregularity. On the building
 * side, ExpectedSegmentHeader gets its table payloads from StandardQuantTable and
 * StandardHuffmanTable and frames them with AppendSegment. The two sides share no state, only the
 * marker codes.
 */
#include "jpeg_markers.h"

#include <algorithm>
#include <stdexcept>

namespace zentrova::test {
namespace {

constexpr std::uint8_t SOI = 0xD8, EOI = 0xD9, SOS = 0xDA;

[[noreturn]] void Fail(const std::string& What, std::size_t Offset) {
    throw std::runtime_error(What + " at offset " + std::to_string(Offset));
}

// These codes have no length field after them. The parser deals with EOI before asking, so what it
// rejects through this test is a second SOI, code 0x01, or a restart marker outside scan data.
bool IsStandalone(std::uint8_t Code) {
    return Code == SOI || Code == EOI || Code == 0x01 || (Code >= 0xD0 && Code <= 0xD7);
}

// T.81 Table K.1, row by row in natural order.
constexpr std::uint8_t LuminanceQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  //
                                             12, 12, 14, 19, 26,  58,  60,  55,  //
                                             14, 13, 16, 24, 40,  57,  69,  56,  //
                                             14, 17, 22, 29, 51,  87,  80,  62,  //
                                             18, 22, 37, 56, 68,  109, 103, 77,  //
                                             24, 35, 55, 64, 81,  104, 113, 92,  //
                                             49, 64, 78, 87, 103, 121, 120, 101, //
                                             72, 92, 95, 98, 112, 100, 103, 99};

// T.81 Table K.2.
constexpr std::uint8_t ChrominanceQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, //
                                               18, 21, 26, 66, 99, 99, 99, 99, //
                                               24, 26, 56, 99, 99, 99, 99, 99, //
                                               47, 66, 99, 99, 99, 99, 99, 99, //
                                               99, 99, 99, 99, 99, 99, 99, 99, //
                                               99, 99, 99, 99, 99, 99, 99, 99, //
                                               99, 99, 99, 99, 99, 99, 99, 99, //
                                               99, 99, 99, 99, 99, 99, 99, 99};

// T.81 Tables K.3 to K.6 as BITS (codes per length 1..16) and HUFFVAL (Annex K.3.1, K.3.2).
constexpr std::uint8_t DcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t DcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t DcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::uint8_t AcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr std::uint8_t AcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

constexpr std::uint8_t AcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t AcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

// Natural index of each zigzag position (T.81 Figure A.6), walked along the anti-diagonals.
std::array<int, 64> ZigzagToNatural() {
    // The walk begins 0, 1, 8, 16, 9, 2: diagonal 1 gives (row 0, column 1) and (1, 0), diagonal 2
    // gives (2, 0), (1, 1) and (0, 2).
    std::array<int, 64> Order{};
    int K = 0;
    for (int Sum = 0; Sum <= 14; ++Sum) {
        for (int Step = 0; Step <= Sum; ++Step) {
            // Even diagonals run up and to the right, odd ones down and to the left.
            const int Row = Sum % 2 == 0 ? Sum - Step : Step;
            // From diagonal 8 on, some steps fall outside the 8 x 8 block and are skipped; exactly
            // 64 pass, so K never runs past Order.
            const int Column = Sum - Row;
            if (Row < 8 && Column < 8)
                Order[K++] = Row * 8 + Column;
        }
    }
    return Order;
}

void AppendSegment(std::vector<std::uint8_t>& Out, std::uint8_t Code,
                   const std::vector<std::uint8_t>& Payload) {
    // The length field counts its own two bytes but not the marker. A 65-byte quantization payload
    // gives 67, written as 00 43. Payload may hold at most 65533 bytes, or the length no longer
    // fits in 16 bits.
    const std::size_t Length = Payload.size() + 2;
    Out.insert(Out.end(), {0xFF, Code, std::uint8_t(Length >> 8), std::uint8_t(Length & 0xFF)});
    Out.insert(Out.end(), Payload.begin(), Payload.end());
}

} // namespace

TJpegFile ParseJpegMarkers(const std::string& Text) {
    const auto* Bytes = reinterpret_cast<const std::uint8_t*>(Text.data());
    const std::size_t Size = Text.size();
    TJpegFile File;
    if (Size < 2 || Bytes[0] != 0xFF || Bytes[1] != SOI)
        Fail("no SOI", 0);
    // SOI has no payload and is recorded by hand, so that the loop can treat any further SOI as an
    // error.
    File.Markers.push_back({SOI, 0, {}});
    std::size_t At = 2;
    for (;;) {
        if (At + 2 > Size)
            Fail("file ends without EOI", At);
        // An FF FF pair is refused too, although the standard allows fill bytes before a marker;
        // this walker is stricter on purpose of position: the code must follow the 0xFF directly.
        if (Bytes[At] != 0xFF || Bytes[At + 1] == 0x00 || Bytes[At + 1] == 0xFF)
            Fail("no marker", At);
        TJpegMarker Marker{Bytes[At + 1], At, {}};
        At += 2;
        if (Marker.Code == EOI) {
            File.Markers.push_back(Marker);
            // Bytes after EOI are counted, not rejected; it is up to the caller to judge them.
            File.TrailingBytes = Size - At;
            return File;
        }
        if (IsStandalone(Marker.Code))
            Fail("stray standalone marker", Marker.Offset);
        if (At + 2 > Size)
            Fail("no length", At);
        // Big-endian: bytes 00 10 give 16, which is the two length bytes and 14 of payload.
        const std::size_t Length = std::size_t(Bytes[At]) << 8 | Bytes[At + 1];
        // A length below 2 would put the payload's end before its start in the assign below.
        if (Length < 2 || At + Length > Size)
            Fail("bad length", At);
        Marker.Payload.assign(Bytes + At + 2, Bytes + At + Length);
        At += Length;
        File.Markers.push_back(Marker);
        if (Marker.Code != SOS)
            continue;
        // Only the first SOS sets HeaderEnd; later scans leave it alone.
        if (File.Scans.empty())
            File.HeaderEnd = At;
        // At is now just past the SOS segment, where the entropy-coded bytes begin.
        TJpegScan Scan{At, At, 0};
        // Entropy-coded data ends at the first 0xFF that is neither stuffed (FF 00) nor RSTn.
        while (At + 1 < Size) {
            // FF D3 is counted as a restart marker and skipped, while FF D9 ends the scan with At
            // left on its 0xFF, so that the outer loop reads it as the next marker.
            if (Bytes[At] == 0xFF && Bytes[At + 1] != 0x00) {
                if (Bytes[At + 1] >= 0xD0 && Bytes[At + 1] <= 0xD7) {
                    ++Scan.RestartMarkers;
                    At += 2;
                    continue;
                }
                break;
            }
            // A stuffed FF 00 is one data byte and is stepped over as a pair; otherwise a single
            // byte is passed.
            At += Bytes[At] == 0xFF ? 2 : 1;
        }
        // If the data ran out without a marker, fewer than two bytes are left and the next round
        // fails with "file ends without EOI", so a scan cut short is never returned.
        Scan.End = At;
        File.Scans.push_back(Scan);
    }
}

// Works through the table in zigzag order, fetching each entry from its natural position, since
// that is the order a DQT segment stores. Any Table other than 0 selects chrominance. Quality must
// not be 0, which would divide by zero.
std::array<std::uint8_t, 64> StandardQuantTable(int Table, int Quality) {
    const std::uint8_t* Natural = Table == 0 ? LuminanceQuant : ChrominanceQuant;
    // IJG scaling: percentage 5000 / Q below 50, 200 - 2Q from 50; baseline clamps to 1..255.
    const long Scale = Quality < 50 ? 5000 / Quality : 200 - 2 * Quality;
    const std::array<int, 64> Order = ZigzagToNatural();
    std::array<std::uint8_t, 64> Zigzag{};
    for (int K = 0; K < 64; ++K) {
        // Adding 50 rounds to nearest. The luminance entry 16 at quality 75 has scale 50 and gives
        // 850 / 100 = 8.
        const long Value = (Natural[Order[K]] * Scale + 50) / 100;
        // Quality 100 makes the scale 0 and every value 0, raised here to 1. At quality 10 the
        // scale is 500, so 99 becomes 495 and is cut to 255, the most one byte holds.
        Zigzag[K] = std::uint8_t(std::clamp(Value, 1L, 255L));
    }
    return Zigzag;
}

// The number of values isn't stored; it is the sum of the 16 code counts, 12 for both DC tables
// and 162 for both AC tables. The payload is therefore 29 or 179 bytes long. Both DC tables share
// DcValues and differ only in their counts.
std::vector<std::uint8_t> StandardHuffmanTable(int Class, int Table) {
    const std::uint8_t* Bits = Class == 0 ? (Table == 0 ? DcLuminanceBits : DcChrominanceBits)
                                          : (Table == 0 ? AcLuminanceBits : AcChrominanceBits);
    const std::uint8_t* Values =
        Class == 0 ? DcValues : (Table == 0 ? AcLuminanceValues : AcChrominanceValues);
    std::size_t Count = 0;
    for (int L = 0; L < 16; ++L)
        Count += Bits[L];
    // Class goes in the high four bits and Table in the low four: AC chrominance is 0x11.
    std::vector<std::uint8_t> Payload{std::uint8_t(Class << 4 | Table)};
    Payload.insert(Payload.end(), Bits, Bits + 16);
    Payload.insert(Payload.end(), Values, Values + Count);
    return Payload;
}

// The segment order and every byte matter to a caller comparing with a real file. The result is
// always 623 bytes long; Width and Height change only four of them, and Quality only the
// quantization values.
std::vector<std::uint8_t> ExpectedSegmentHeader(int Width, int Height, int Quality) {
    std::vector<std::uint8_t> Out{0xFF, SOI};
    AppendSegment(Out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    for (int Table = 0; Table < 2; ++Table) {
        const auto Values = StandardQuantTable(Table, Quality);
        std::vector<std::uint8_t> Payload{std::uint8_t(Table)};
        Payload.insert(Payload.end(), Values.begin(), Values.end());
        AppendSegment(Out, 0xDB, Payload);
    }
    // Height comes before Width, each as two bytes with the high one first, so 256 is 01 00. Each
    // component then takes three bytes: id, sampling factors and quantization table.
    AppendSegment(Out, 0xC0,
                  {8, std::uint8_t(Height >> 8), std::uint8_t(Height), std::uint8_t(Width >> 8),
                   std::uint8_t(Width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    AppendSegment(Out, 0xC4, StandardHuffmanTable(0, 0));
    AppendSegment(Out, 0xC4, StandardHuffmanTable(1, 0));
    AppendSegment(Out, 0xC4, StandardHuffmanTable(0, 1));
    AppendSegment(Out, 0xC4, StandardHuffmanTable(1, 1));
    // Component 1 uses DC and AC tables 0, components 2 and 3 use tables 1 (0x11). The closing 0,
    // 63, 0 describe one sequential scan over all 64 coefficients.
    AppendSegment(Out, SOS, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    return Out;
}

} // namespace zentrova::test
