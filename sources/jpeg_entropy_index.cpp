/*
 * Turns the header libjpeg has parsed into a compact layout, then scans the compressed data for
 * the places where rows of MCUs start and hands them to a sink. The layout from ScanLayoutOf feeds
 * either the code-by-code walk, IndexEntropy, or the marker search, IndexRestarts, which needs a
 * nonzero restart interval. The walk draws on TFileBits, which removes stuffing and counts the
 * zeros it makes up, and that draws on the buffer of TFileBytes, so a bit position can be traced
 * back to a file offset. A row's start is reported before the rows ahead of it are counted as
 * covered.
 */
#include "jpeg_entropy_index.h"

#include "file_handle.h"
#include "jpeg_huffman.h"

#include <algorithm>
#include <cstring>

namespace zentrova {

// Codes are assigned in canonical order: consecutive within a length, then doubled on moving to
// the next. Codes of up to FastBits go into the two direct tables, longer ones are left to
// DecodeLong. After false the lookup is only partly filled and must not be used.
bool THuffmanLookup::Build(const THuffmanTable& Table, bool Dc) {
    int Total = 0;
    for (int Length = 1; Length <= 16; ++Length)
        Total += Table.Counts[Length];
    // FSymbols has room for 256 entries, and the loop below reads Total of them from
    // Table.Symbols.
    if (Total > 256 || std::size_t(Total) > Table.Symbols.size())
        return false;
    // Zero stands for a prefix that no short code covers. A real entry cannot be zero, as its
    // length is at least 1.
    FFast.fill(0);
    FAcFast.fill(0);
    std::int32_t Code = 0;
    int Index = 0;
    for (int Length = 1; Length <= 16; ++Length) {
        // Adding this to a code of this length gives its symbol's index. With two codes of length
        // 2 (00, 01) and one of length 3, the latter is 100: the offset is 2 - 4 = -2, and 4 - 2 =
        // 2 is the third symbol.
        FValueOffset[Length] = Index - Code;
        for (int I = 0; I < Table.Counts[Length]; ++I, ++Index, ++Code) {
            const std::uint8_t Symbol = Table.Symbols[std::size_t(Index)];
            // An overfull table is refused before its codes run past their length.
            if ((Dc && Symbol > 15) || Code >= (std::int32_t(1) << Length) - 1)
                return false;
            FSymbols[std::size_t(Index)] = Symbol;
            if (Length <= FastBits) {
                const int Shift = FastBits - Length;
                const int Run = Symbol >> 4, Size = Symbol & 15;
                // A value moves past its run of zeros and itself, run 15 without a value passes 16
                // zeros, and any other symbol without a value ends the block. Symbol 0x23 with a
                // 4-bit code moves 3 and takes 4 + 3 = 7 bits. The largest total, 11 + 15 = 26,
                // fits the entry's low six bits.
                const int Move = Size ? Run + 1 : (Run == 15 ? 16 : EndOfBlock);
                // Every index that begins with the code gets the same entry, whatever bits follow:
                // a 4-bit code fills 1 << 7 = 128 entries.
                for (int Fill = 0; Fill < (1 << Shift); ++Fill) {
                    FFast[std::size_t((Code << Shift) | Fill)] =
                        std::uint16_t(Symbol << 8 | Length);
                    FAcFast[std::size_t((Code << Shift) | Fill)] =
                        std::uint16_t(Move << 6 | (Length + Size));
                }
            }
        }
        // With -1 no code of this length can match, because the bits compared with it are never
        // negative.
        FMaxCode[Length] = Table.Counts[Length] ? Code - 1 : -1;
        Code <<= 1;
    }
    return true;
}

int THuffmanLookup::DecodeLong(std::uint32_t Peek16, int& Symbol) const {
    // Decode has already ruled out the shorter codes. Trying lengths in rising order makes the
    // upper bound enough: a value below the first code of a length would begin with a shorter
    // code, found earlier.
    for (int Length = FastBits + 1; Length <= 16; ++Length) {
        const std::int32_t Code = std::int32_t(Peek16 >> (16 - Length));
        if (Code <= FMaxCode[Length]) {
            Symbol = FSymbols[std::size_t(Code + FValueOffset[Length])];
            return Length;
        }
    }
    return 0;
}

std::optional<TJpegScanLayout> ScanLayoutOf(const jpeg_decompress_struct& Info,
                                            std::int64_t DataStart) {
    const int Components = Info.num_components;
    if (Info.progressive_mode || Info.arith_code || Info.data_precision != 8 ||
        (Components != 1 && Components != 3) || Info.comps_in_scan != Components || Info.Ss != 0 ||
        Info.Se != DCTSIZE2 - 1 || Info.Ah != 0 || Info.Al != 0 || Info.image_width == 0 ||
        Info.image_height == 0)
        return std::nullopt;
    TJpegScanLayout Layout;
    Layout.Width = int(Info.image_width);
    Layout.Height = int(Info.image_height);
    Layout.RestartInterval = Info.restart_interval;
    Layout.DataStart = DataStart;
    int MostH = 1, MostV = 1;
    for (int C = 0; C < Components; ++C) {
        MostH = std::max(MostH, Info.comp_info[C].h_samp_factor);
        MostV = std::max(MostV, Info.comp_info[C].v_samp_factor);
    }
    // A scan of one component has one block per MCU whatever its sampling factors say, so the
    // block count taken from them below would be wrong.
    if (Components == 1 && (MostH != 1 || MostV != 1))
        return std::nullopt;
    Layout.McuWidth = 8 * MostH;
    Layout.McuHeight = 8 * MostV;
    // Partial MCUs at the right and bottom edges are coded in full, hence the rounding up: width
    // 100 with 16-pixel MCUs gives 115 / 16 = 7.
    Layout.McusPerRow = (Layout.Width + Layout.McuWidth - 1) / Layout.McuWidth;
    Layout.McuRows = (Layout.Height + Layout.McuHeight - 1) / Layout.McuHeight;
    for (int S = 0; S < Components; ++S) {
        const jpeg_component_info* Component = Info.cur_comp_info[S];
        const int Dc = Component->dc_tbl_no, Ac = Component->ac_tbl_no;
        if (Dc < 0 || Dc >= NUM_HUFF_TBLS || Ac < 0 || Ac >= NUM_HUFF_TBLS ||
            !Info.dc_huff_tbl_ptrs[Dc] || !Info.ac_huff_tbl_ptrs[Ac])
            return std::nullopt;
        if (Component->v_samp_factor < MostV)
            Layout.NeedsRowContext = true;
        // An MCU holds all blocks of one component before those of the next. Factors 2x2, 1x1 and
        // 1x1 give 4 + 1 + 1 = 6 blocks.
        const int Blocks = Component->h_samp_factor * Component->v_samp_factor;
        for (int B = 0; B < Blocks; ++B)
            Layout.Blocks.push_back({S, Dc, Ac, B == 0});
        // The tables are copied, so the layout does not depend on the decompressor's lifetime.
        // Components that share a table number just write the same slot again.
        for (auto [Table, Source] :
             {std::pair{&Layout.Dc[std::size_t(Dc)], Info.dc_huff_tbl_ptrs[Dc]},
              std::pair{&Layout.Ac[std::size_t(Ac)], Info.ac_huff_tbl_ptrs[Ac]}}) {
            std::copy(Source->bits, Source->bits + 17, Table->Counts.begin());
            Table->Symbols.assign(Source->huffval, Source->huffval + 256);
        }
    }
    // Baseline JPEG allows at most 10 blocks in an interleaved MCU.
    if (Layout.Blocks.size() > 10)
        return std::nullopt;
    return Layout;
}

bool RowStartsInterval(const TJpegScanLayout& Layout, int Row) {
    // The zero test also guards the remainder. With 7 MCUs a row and an interval of 14, rows 0, 2,
    // 4 and so on qualify; the product is 64-bit so that it cannot overflow.
    return Layout.RestartInterval != 0 &&
           std::int64_t(Row) * Layout.McusPerRow % Layout.RestartInterval == 0;
}

namespace {

constexpr std::size_t ChunkBytes = 1 << 20;
// Bytes kept before the read point when the buffer moves on: a position is found by stepping
// back over at most 8 data bytes, each perhaps followed by a stuffed zero.
constexpr std::size_t KeptBehind = 32;

// The file's bytes from an offset, read a chunk at a time.
class TFileBytes {
  public:
    TFileBytes(int Descriptor, std::int64_t Offset)
        : FDescriptor(Descriptor), FBase(Offset), FBuffer(ChunkBytes + KeptBehind) {}

    // At least Wanted bytes from Pos, unless the file ends first; false when none are left.
    bool Have(std::size_t Wanted) {
        if (FEnd - FPos >= Wanted)
            return true;
        if (!FAtEnd)
            Load();
        // True may still mean a single byte, so callers that need two check Left as well.
        return FEnd > FPos;
    }
    std::uint8_t At(std::size_t Ahead) const { return FBuffer[FPos + Ahead]; }
    std::size_t Left() const { return FEnd - FPos; }
    void Advance(std::size_t Bytes) { FPos += Bytes; }
    std::size_t Pos() const { return FPos; }
    const std::uint8_t& Byte(std::size_t Index) const { return FBuffer[Index]; }
    std::int64_t OffsetOf(std::size_t Index) const { return FBase + std::int64_t(Index); }

  private:
    // Moves the unread bytes and up to KeptBehind read ones to the front and fills the rest.
    // Indexes and pointers into the buffer taken before this no longer hold; file offsets do,
    // because FBase moves by the same amount.
    void Load() {
        const std::size_t Keep = std::min(FPos, KeptBehind);
        const std::size_t From = FPos - Keep;
        std::memmove(FBuffer.data(), FBuffer.data() + From, FEnd - From);
        FBase += std::int64_t(From);
        FEnd -= From;
        FPos = Keep;
        const std::size_t Got = ReadAt(FDescriptor, FBuffer.data() + FEnd, FBuffer.size() - FEnd,
                                       FBase + std::int64_t(FEnd));
        FAtEnd = Got == 0;
        FEnd += Got;
    }

    int FDescriptor;
    std::int64_t FBase; // file offset of FBuffer[0]
    std::vector<std::uint8_t> FBuffer;
    std::size_t FPos = 0;
    std::size_t FEnd = 0;
    bool FAtEnd = false;
};

// The entropy-coded bits, unstuffed. Past a marker come zeros, as libjpeg gives; past the file's
// end too, but then nothing is vouched for any more, because libjpeg fails as soon as its own
// read-ahead meets the end.
class TFileBits {
  public:
    TFileBits(int Descriptor, std::int64_t Offset) : FBytes(Descriptor, Offset) {}

    // At least 32 bits: a code and its value.
    void Fill() {
        // One code and its value take at most 16 + 15 = 31 bits, so a single Fill covers both.
        if (FCount >= 32)
            return;
        if (!FEnded && FBytes.Left() >= 8) {
            // Eight bytes at once when none of them is 0xFF, which stuffing or a marker follows.
            std::uint64_t Word;
            std::memcpy(&Word, &FBytes.Byte(FBytes.Pos()), 8);
            Word = __builtin_bswap64(Word);
            constexpr std::uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
            // Nonzero exactly when some byte of ~Word is zero, that is, when some byte of Word is
            // 0xFF.
            if ((((~Word) - Ones) & Word & Highs) == 0) {
                // Only whole bytes are taken. With 13 bits held, 51 are free, so 48 are added,
                // shifted up by 3 to sit right below those held.
                const int Bits = 8 * ((64 - FCount) / 8);
                FAccumulator |= (Bits == 64 ? Word : Word >> (64 - Bits)) << (64 - FCount - Bits);
                FCount += Bits;
                FBytes.Advance(std::size_t(Bits / 8));
                return;
            }
        }
        // The byte-wise path handles stuffing, markers and the end of a chunk, where NextByte
        // loads more.
        while (FCount <= 56) {
            FAccumulator |= std::uint64_t(NextByte()) << (56 - FCount);
            FCount += 8;
        }
    }
    std::uint32_t Peek32() const { return std::uint32_t(FAccumulator >> 32); }
    void Skip(int Bits) {
        // Zeros enter from below, which lets Fill add new bits with a plain OR.
        FAccumulator <<= Bits;
        FCount -= Bits;
    }

    // Where the next bit lies; nullopt once the file's end was read or bits past a marker used.
    std::optional<TEntropyPosition> Position() const {
        if (FSawFileEnd || FCount < FFake)
            return std::nullopt;
        // FCount and FFake grow together once the data has ended, so this difference then falls
        // only through Skip. Below zero, made-up bits have been used, and no later Fill can hide
        // that.
        const int Real = FCount - FFake;
        // With 13 real bits left, the read point goes back 2 data bytes and 16 - 13 = 3 bits of
        // the first are already used.
        const int Steps = (Real + 7) / 8;
        std::size_t Index = FBytes.Pos();
        for (int Step = 0; Step < Steps; ++Step) {
            --Index;
            // A zero after 0xFF is stuffing: the pair is one data byte, and its position is that
            // of the 0xFF.
            if (FBytes.Byte(Index) == 0 && Index > 0 && FBytes.Byte(Index - 1) == 0xFF)
                --Index;
        }
        TEntropyPosition Position;
        Position.Byte = FBytes.OffsetOf(Index);
        Position.Bit = Steps * 8 - Real;
        return Position;
    }
    bool Vouched() const { return !FSawFileEnd && FCount >= FFake; }

  private:
    std::uint8_t NextByte() {
        // Made-up bytes do not advance FBytes, so Position can still count back from the end of
        // the real data.
        if (FEnded || !FBytes.Have(2)) {
            FSawFileEnd = FSawFileEnd || !FEnded;
            FEnded = true;
            FFake += 8;
            return 0;
        }
        // A restart marker ends the data here like any other marker.
        const std::uint8_t Byte = FBytes.At(0);
        if (Byte != 0xFF) {
            FBytes.Advance(1);
            return Byte;
        }
        if (FBytes.Left() >= 2 && FBytes.At(1) == 0) {
            FBytes.Advance(2);
            return 0xFF;
        }
        // A marker (or a lone 0xFF at the file's end): the data stops before it.
        FSawFileEnd = FBytes.Left() < 2;
        FEnded = true;
        FFake += 8;
        return 0;
    }

    TFileBytes FBytes;
    std::uint64_t FAccumulator = 0;
    int FCount = 0;
    int FFake = 0; // zero bits at the accumulator's end that are not data
    bool FEnded = false;
    bool FSawFileEnd = false;
};

// A DC value that one DC code (of at most 15 extra bits) can carry when a band starts there.
constexpr std::int32_t MostDc = (1 << 15) - 1;

bool WalkMcu(TFileBits& Bits, const TJpegScanLayout& Layout,
             const std::array<THuffmanLookup, NUM_HUFF_TBLS>& Dc,
             const std::array<THuffmanLookup, NUM_HUFF_TBLS>& Ac,
             std::array<std::int32_t, MostScanComponents>& Predictors) {
    for (const TJpegScanLayout::TBlock& Block : Layout.Blocks) {
        int Difference = 0;
        if (!ReadDcDifference(Bits, Dc[std::size_t(Block.DcTable)], Difference))
            return false;
        std::int32_t& Predictor = Predictors[std::size_t(Block.Component)];
        Predictor += Difference;
        // A band that starts here has to code the whole predictor as one difference from zero. The
        // bound also keeps the sum from overflowing.
        if (Predictor > MostDc || Predictor < -MostDc)
            return false;
        if (!SkipAcCoefficients(Bits, Ac[std::size_t(Block.AcTable)]))
            return false;
    }
    return true;
}

} // namespace

void IndexEntropy(int Descriptor, const TJpegScanLayout& Layout, IEntropyIndexSink& Sink,
                  const std::atomic<bool>& Stop) {
    std::array<THuffmanLookup, NUM_HUFF_TBLS> Dc, Ac;
    for (const TJpegScanLayout::TBlock& Block : Layout.Blocks)
        if (!Dc[std::size_t(Block.DcTable)].Build(Layout.Dc[std::size_t(Block.DcTable)], true) ||
            !Ac[std::size_t(Block.AcTable)].Build(Layout.Ac[std::size_t(Block.AcTable)], false)) {
            Sink.Covered(0);
            return;
        }
    TFileBits Bits(Descriptor, Layout.DataStart);
    std::array<std::int32_t, MostScanComponents> Predictors{};
    for (int Row = 0;; ++Row) {
        std::optional<TEntropyPosition> Position = Bits.Position();
        if (!Position || Stop.load(std::memory_order_relaxed)) {
            // Row's start was not reported, so row Row - 1 has no known end and cannot count,
            // although its codes were walked.
            Sink.Covered(Row - 1 < 0 ? 0 : Row - 1);
            return;
        }
        Position->Predictors = Predictors;
        // This start is also the end of the row before, so it must reach the sink ahead of the
        // Covered call that counts that row.
        Sink.RowStart(Row, *Position);
        if (Row == Layout.McuRows) {
            Sink.Covered(Row);
            return;
        }
        Sink.Covered(Row);
        // Zeros past a marker can form valid codes, so success of WalkMcu is not enough; Vouched
        // tells whether the bits used were real.
        for (int Mcu = 0; Mcu < Layout.McusPerRow; ++Mcu)
            if (!WalkMcu(Bits, Layout, Dc, Ac, Predictors) || !Bits.Vouched()) {
                Sink.Covered(Row);
                return;
            }
    }
}

void IndexRestarts(int Descriptor, const TJpegScanLayout& Layout, IEntropyIndexSink& Sink,
                   const std::atomic<bool>& Stop) {
    const std::int64_t Interval = Layout.RestartInterval;
    const std::int64_t Mcus = std::int64_t(Layout.McusPerRow) * Layout.McuRows;
    // Rounded up, as the last interval may be short: 21 MCUs at 4 each make 6 intervals. Interval
    // must not be zero.
    const std::int64_t Intervals = (Mcus + Interval - 1) / Interval;
    // With 7 MCUs a row and an interval of 4, interval 2 starts at MCU 8: inside row 1, so no
    // start is reported, but row 0 is covered. A restart begins on a whole byte with predictors at
    // zero.
    const auto IntervalStarts = [&](std::int64_t Index, std::int64_t Offset) {
        const std::int64_t Mcu = Index * Interval;
        if (Mcu % Layout.McusPerRow == 0)
            Sink.RowStart(int(Mcu / Layout.McusPerRow), {Offset, 0, {}});
        // The rows that end before this interval starts are bounded by good markers.
        Sink.Covered(int(Mcu / Layout.McusPerRow));
    };
    IntervalStarts(0, Layout.DataStart);
    TFileBytes Bytes(Descriptor, Layout.DataStart);
    std::int64_t Index = 0;
    while (!Stop.load(std::memory_order_relaxed)) {
        // Returning without a further call leaves the last Covered count as the final one.
        if (!Bytes.Have(2) || Bytes.Left() < 2)
            return;
        const std::uint8_t* Here = &Bytes.Byte(Bytes.Pos());
        // The last byte is left out of the search, so a 0xFF that is found has its second byte in
        // the buffer.
        const void* Marker = std::memchr(Here, 0xFF, Bytes.Left() - 1);
        if (!Marker) {
            // The last byte stays unread: it may be a 0xFF whose partner comes with the next load.
            Bytes.Advance(Bytes.Left() - 1);
            continue;
        }
        Bytes.Advance(std::size_t(static_cast<const std::uint8_t*>(Marker) - Here));
        const std::uint8_t Code = Bytes.At(1);
        if (Code == 0 || Code == 0xFF) {
            // A stuffed pair is passed whole. Of two 0xFF the first is a fill byte, and the second
            // may still begin a marker.
            Bytes.Advance(Code == 0 ? 2 : 1);
            continue;
        }
        // Any marker other than a restart ends the scan, which is complete only if the last
        // interval was being read.
        if (Code < JPEG_RST0 || Code > JpegRst7) {
            if (Index + 1 == Intervals)
                Sink.Covered(Layout.McuRows);
            return;
        }
        // The numbers run from 0 to 7 and start over, so interval 8 ends with RST0 again. No
        // restart marker may follow the last interval.
        if (Code != JPEG_RST0 + (Index & 7) || Index + 1 >= Intervals)
            return;
        ++Index;
        Bytes.Advance(2);
        IntervalStarts(Index, Bytes.OffsetOf(Bytes.Pos()));
    }
}

} // namespace zentrova
