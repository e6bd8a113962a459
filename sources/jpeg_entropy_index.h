// The entropy-coded data of a single-scan, 8-bit, Huffman-coded JPEG, walked without being
// decoded into pixels, so that any row of MCUs can be handed to a decompressor of its own.
//
// TJpegScanLayout is what libjpeg read from the header (after jpeg_read_header), reduced to what
// the walk needs; ScanLayoutOf refuses (nullopt) any image the walk does not understand, which
// then keeps to the sequential decoder. IndexEntropy walks the Huffman codes of every MCU,
// skipping the coefficients' bits, and reports where each row of MCUs starts (its bit, and the
// DC predictors then) to a sink as it goes. IndexRestarts finds the restart markers instead,
// without decoding anything. Both read the file through their own buffer, bounds-check every
// byte, and stop at the first thing they cannot vouch for (a bad code, a marker or the end of
// the file amid the data, a DC value out of range, a wrong restart marker): the rows before it
// are reported, none after. Memory: one read buffer, whatever the input.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <jpeglib.h>

namespace zentrova {

constexpr int MostScanComponents = 4;

// The marker codes jpeglib.h does not name.
constexpr int JpegRst7 = 0xD7, JpegSoi = 0xD8, JpegSos = 0xDA, JpegDqt = 0xDB, JpegDri = 0xDD,
              JpegDht = 0xC4, JpegSof1 = 0xC1;

struct THuffmanTable {
    std::array<std::uint8_t, 17> Counts{}; // codes of each length, 1 ... 16
    std::vector<std::uint8_t> Symbols;
};

struct TJpegScanLayout {
    int Width = 0;
    int Height = 0;
    int McuWidth = 0; // pixels
    int McuHeight = 0;
    int McusPerRow = 0;
    int McuRows = 0;
    unsigned RestartInterval = 0; // MCUs
    // A component's chroma is upsampled from the rows above and below (fancy upsampling).
    bool NeedsRowContext = false;
    std::int64_t DataStart = 0; // file offset of the first entropy-coded byte
    struct TBlock {
        int Component; // index in the scan
        int DcTable;
        int AcTable;
        bool FirstOfComponent; // its DC difference is taken from the previous MCU
    };
    std::vector<TBlock> Blocks; // of one MCU, in order
    std::array<THuffmanTable, NUM_HUFF_TBLS> Dc;
    std::array<THuffmanTable, NUM_HUFF_TBLS> Ac;
};

std::optional<TJpegScanLayout> ScanLayoutOf(const jpeg_decompress_struct& Info,
                                            std::int64_t DataStart);

// A point in the entropy-coded data between two MCUs: the file offset of the byte holding the
// next bit (a data byte, never a stuffed zero), the bits of it already used, and the DC values
// of the last blocks before it, by scan component.
struct TEntropyPosition {
    std::int64_t Byte = 0;
    int Bit = 0;
    std::array<std::int32_t, MostScanComponents> Predictors{};
};

class IEntropyIndexSink {
  public:
    virtual ~IEntropyIndexSink() = default;
    // Row of MCUs Row starts at Position (Row == McuRows: the data's end). Rows come in order.
    virtual void RowStart(int Row, const TEntropyPosition& Position) = 0;
    // The data of rows 0 ... Rows - 1 is sound: each decodes from a reported start to the next
    // with nothing the walk could not vouch for. Rises as the walk goes; the last call is final.
    virtual void Covered(int Rows) = 0;
};

// Both stop early, between rows, when Stop becomes true.
void IndexEntropy(int Descriptor, const TJpegScanLayout& Layout, IEntropyIndexSink& Sink,
                  const std::atomic<bool>& Stop);
// Reports the rows that start with a restart interval, at the byte after its marker (predictors
// zero); rows are covered once every marker up to their end is the one that must be there.
void IndexRestarts(int Descriptor, const TJpegScanLayout& Layout, IEntropyIndexSink& Sink,
                   const std::atomic<bool>& Stop);

// Whether row Row of MCUs starts a restart interval.
bool RowStartsInterval(const TJpegScanLayout& Layout, int Row);

} // namespace zentrova
