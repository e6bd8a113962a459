/*
 * Turns a stretch of a JPEG's entropy-coded data, which may start and end in the middle of a byte,
 * into a complete stream for a decompressor of its own. MakeIndexedBand reads and unstuffs the
 * bytes, walks the first MCU with the image's own tables to find where each code ends, and works
 * out the DC values. Only then can BandHeader write the tables, since a DC table may have gained a
 * code. The first MCU is put together again, everything after it is copied by bits, and the
 * stuffing is done last. Bit positions count from the first unstuffed byte, so they hold only for
 * that band's Data.
 */
#include "jpeg_band_stream.h"

#include "file_handle.h"
#include "jpeg_huffman.h"

#include <algorithm>
#include <cstring>

namespace zentrova {

namespace {

// The natural position of each coefficient in the zigzag order a DQT segment lists them in.
constexpr std::array<int, DCTSIZE2> NaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Appends marker segments to a byte vector that the caller owns. It remembers one length position,
// so a segment has to be closed with End before the next Begin.
class TSegmentWriter {
  public:
    explicit TSegmentWriter(std::vector<std::uint8_t>& Out) : FOut(Out) {}
    void Marker(std::uint8_t Code) {
        FOut.push_back(0xFF);
        FOut.push_back(Code);
    }
    // A segment's marker and length; the length is put right by End.
    void Begin(std::uint8_t Code) {
        Marker(Code);
        FLengthAt = FOut.size();
        Word(0);
    }
    void End() {
        // The length counts its own two bytes but not the marker before them: a DRI segment with
        // its 2-byte interval gets 4.
        const std::size_t Length = FOut.size() - FLengthAt;
        FOut[FLengthAt] = std::uint8_t(Length >> 8);
        FOut[FLengthAt + 1] = std::uint8_t(Length);
    }
    void Byte(int Value) { FOut.push_back(std::uint8_t(Value)); }
    // JPEG stores its 16-bit numbers high byte first.
    void Word(int Value) {
        Byte(Value >> 8);
        Byte(Value);
    }
    void Text(const char* Value, std::size_t Length) {
        FOut.insert(FOut.end(), Value, Value + Length);
    }

  private:
    std::vector<std::uint8_t>& FOut;
    std::size_t FLengthAt = 0;
};

// Class is 0 for a DC table and 1 for an AC table, in the high four bits: AC table 2 is announced
// by 0x12. The number of symbols written is the sum of the counts, so spare entries at the end of
// Symbols do not reach the stream.
void WriteTable(TSegmentWriter& Out, int Class, int Slot, const THuffmanTable& Table) {
    Out.Begin(JpegDht);
    Out.Byte(Class << 4 | Slot);
    int Total = 0;
    for (int Length = 1; Length <= 16; ++Length) {
        Out.Byte(Table.Counts[Length]);
        Total += Table.Counts[Length];
    }
    for (int I = 0; I < Total; ++I)
        Out.Byte(Table.Symbols[std::size_t(I)]);
    Out.End();
}

// Bits of the unstuffed data, read anywhere; Data carries 8 zero bytes past its end.
class TMemoryBits {
  public:
    explicit TMemoryBits(const std::vector<std::uint8_t>& Data, std::int64_t Pos)
        : FData(Data), FPos(Pos) {}
    // Nothing to refill: Peek32 reads from memory at whatever position is current.
    void Fill() {}
    std::uint32_t Peek32() const { return Read(FPos, 32); }
    void Skip(int Bits) { FPos += Bits; }
    std::int64_t Pos() const { return FPos; }
    // Zeros past the data, so that a walk gone astray reads nothing outside it.
    std::uint32_t Read(std::int64_t Pos, int Count) const {
        // Count has to be from 1 to 32: a count of 0 would shift a 64-bit value by 64, which C++
        // leaves undefined.
        return std::uint32_t(Read64(Pos) >> (64 - Count));
    }
    // The 57 bits or more from Pos, first bit highest.
    std::uint64_t Read64(std::int64_t Pos) const {
        std::uint64_t Word = 0;
        // Eight bytes are loaded from the byte holding Pos, turned so that the first is highest,
        // and shifted to drop the bits before Pos. At Pos 13 that is byte 1 and a shift of 5,
        // which leaves 59 usable bits with zeros below them. Near the end fewer bytes are copied
        // and the rest of Word stays zero.
        const std::size_t Index = std::size_t(Pos / 8);
        if (Index < FData.size())
            std::memcpy(&Word, FData.data() + Index,
                        std::min<std::size_t>(8, FData.size() - Index));
        return __builtin_bswap64(Word) << (Pos % 8);
    }

  private:
    const std::vector<std::uint8_t>& FData;
    std::int64_t FPos;
};

// Appends bits to unstuffed data; the stuffing comes after (Stuff).
class TBitWriter {
  public:
    explicit TBitWriter(std::vector<std::uint8_t>& Out) : FOut(Out) {}
    void Put(std::uint32_t Value, int Count) {
        if (Count == 0)
            return;
        // Value must have no bits above Count, or they would be mixed into the bits before it. At
        // most 7 bits wait between calls, so with 32 more the accumulator holds 39 live bits;
        // older ones above them are cut off by the cast to a byte.
        FAccumulator = FAccumulator << Count | Value;
        FCount += Count;
        while (FCount >= 8) {
            FCount -= 8;
            FOut.push_back(std::uint8_t(FAccumulator >> FCount));
        }
    }
    // Once the bits written end on a byte, seven bytes at a time.
    void Copy(const TMemoryBits& Bits, std::int64_t From, std::int64_t To) {
        // Fills up the byte in progress: with 3 bits waiting, 5 are taken. Source and target may
        // be at different offsets within a byte; only the target must be aligned for the fast
        // loop.
        if (FCount != 0 && To - From >= 8 - FCount) {
            const int Head = 8 - FCount;
            Put(Bits.Read(From, Head), Head);
            From += Head;
        }
        if (FCount == 0 && To - From >= 56) {
            // Read64 gives at least 57 bits at any offset, so 56 of them, seven whole bytes, can
            // be taken each time. Eight bytes are stored while At moves by seven: the next store
            // overwrites the zero eighth byte, and the extra byte in the resize gives the last
            // store its room before it is cut off again.
            const std::size_t Words = std::size_t((To - From) / 56);
            std::size_t At = FOut.size();
            FOut.resize(At + Words * 7 + 1);
            for (std::size_t W = 0; W < Words; ++W, From += 56, At += 7) {
                const std::uint64_t Word =
                    __builtin_bswap64(Bits.Read64(From) & ~std::uint64_t(0xFF));
                std::memcpy(FOut.data() + At, &Word, 8);
            }
            FOut.resize(At);
        }
        // Fewer than 56 bits are left here, so this runs at most once and leaves a tail of up to
        // 31 bits.
        for (; To - From >= 32; From += 32)
            Put(Bits.Read(From, 32), 32);
        if (To > From)
            Put(Bits.Read(From, int(To - From)), int(To - From));
    }
    // Ones up to the byte's end, as an encoder pads the data.
    void PadToByte() {
        // With 5 bits waiting, three ones are added. Data that already ends on a byte gets no
        // padding.
        if (FCount > 0)
            Put((1u << (8 - FCount)) - 1, 8 - FCount);
    }

  private:
    std::vector<std::uint8_t>& FOut;
    std::uint64_t FAccumulator = 0;
    int FCount = 0;
};

// Data as entropy-coded bytes: a zero after every 0xFF.
void Stuff(const std::vector<std::uint8_t>& Data, std::vector<std::uint8_t>& Out) {
    const std::uint8_t* Next = Data.data();
    const std::uint8_t* const End = Data.data() + Data.size();
    while (Next < End) {
        const auto* Mark =
            static_cast<const std::uint8_t*>(std::memchr(Next, 0xFF, std::size_t(End - Next)));
        // A run is copied up to and including its 0xFF, so that the zero can follow it directly.
        const std::uint8_t* Stop = Mark ? Mark + 1 : End;
        Out.insert(Out.end(), Next, Stop);
        if (Mark)
            Out.push_back(0);
        Next = Stop;
    }
}

// The bits needed for the magnitude, which is the symbol a DC code stands for: 0 gives 0, 1 gives
// 1, -5 gives 3 and 255 gives 8.
int SizeCategory(std::int32_t Value) {
    std::uint32_t Magnitude = std::uint32_t(Value < 0 ? -Value : Value);
    int Size = 0;
    for (; Magnitude != 0; Magnitude >>= 1)
        ++Size;
    return Size;
}

// The code and length of Symbol in Table, or length 0 when it has none.
std::pair<std::uint32_t, int> CodeOf(const THuffmanTable& Table, int Symbol) {
    // Huffman codes in JPEG are not stored but follow from the counts: codes of one length count
    // upwards, and the next length goes on from the doubled value. With one code of 2 bits and
    // five of 3, the first symbol gets 00 and the second 010.
    std::uint32_t Code = 0;
    std::size_t Index = 0;
    for (int Length = 1; Length <= 16; ++Length, Code <<= 1)
        for (int I = 0; I < Table.Counts[Length]; ++I, ++Index, ++Code)
            if (Table.Symbols[Index] == Symbol)
                return {Code, Length};
    return {0, 0};
}

// Adds Symbol as a 16-bit code after every other; false when the code space is full.
bool AddLongCode(THuffmanTable& Table, int Symbol) {
    std::uint32_t Next = 0;
    std::size_t Total = 0;
    for (int Length = 1; Length <= 16; ++Length) {
        // Ends as the first unused 16-bit code. A table with the single code 00 leaves 0x4000
        // here.
        Next = (Next + Table.Counts[Length]) << (Length < 16 ? 1 : 0);
        Total += Table.Counts[Length];
    }
    // The code of sixteen ones is reserved in JPEG, so Next may not reach it. The other two limits
    // are the 256 symbols a table holds and the single byte a count is written in.
    if (Next >= 0xFFFF || Total >= 256 || Table.Counts[16] == 255)
        return false;
    // The new symbol goes right after the ones in use, which are ordered by code length, so it
    // belongs to the last of the 16-bit codes.
    Table.Symbols.resize(std::max<std::size_t>(Table.Symbols.size(), Total + 1));
    Table.Symbols[Total] = std::uint8_t(Symbol);
    ++Table.Counts[16];
    return true;
}

// Bit positions of one block in the unstuffed data. The DC code with its extra bits runs from
// DcStart to DcEnd, the AC codes from there to AcEnd, where the next block starts. Difference is
// the DC difference as the file codes it.
struct TFirstBlock {
    std::int64_t DcStart, DcEnd, AcEnd;
    int Difference;
};

// Walks one MCU from the current position and adds one entry to Blocks for each of the layout's,
// in the same order, so that the caller can use one index for both.
bool ReadFirstMcu(TMemoryBits& Bits, const TJpegScanLayout& Layout, std::int64_t End,
                  std::vector<TFirstBlock>& Blocks) {
    std::array<THuffmanLookup, NUM_HUFF_TBLS> Dc, Ac;
    for (const TJpegScanLayout::TBlock& Block : Layout.Blocks) {
        TFirstBlock First{Bits.Pos(), 0, 0, 0};
        if (!Dc[std::size_t(Block.DcTable)].Build(Layout.Dc[std::size_t(Block.DcTable)], true) ||
            !Ac[std::size_t(Block.AcTable)].Build(Layout.Ac[std::size_t(Block.AcTable)], false) ||
            !ReadDcDifference(Bits, Dc[std::size_t(Block.DcTable)], First.Difference))
            return false;
        First.DcEnd = Bits.Pos();
        // Zeros read past the data can look like valid codes, so the position is also held against
        // End to reject a walk that left the band.
        if (!SkipAcCoefficients(Bits, Ac[std::size_t(Block.AcTable)]) || Bits.Pos() > End)
            return false;
        First.AcEnd = Bits.Pos();
        Blocks.push_back(First);
    }
    return true;
}

// The file's bytes from Start to End unstuffed into Data (with 8 zero bytes after), and the
// bit in Data where End lies.
bool ReadUnstuffed(int Descriptor, const TEntropyPosition& Start, const TEntropyPosition& End,
                   std::vector<std::uint8_t>& Raw, std::vector<std::uint8_t>& Data,
                   std::int64_t& EndBit) {
    if (End.Byte < Start.Byte)
        return false;
    const std::size_t Span = std::size_t(End.Byte - Start.Byte);
    // Two bytes more than the span: the byte that End may lie inside, and the zero stuffed after
    // it if it is 0xFF. The second resize cuts Raw to what the file really gave.
    Raw.resize(Span + 2);
    Raw.resize(ReadAt(Descriptor, Raw.data(), Raw.size(), Start.Byte));
    if (Raw.size() < Span + (End.Bit > 0 ? 1 : 0))
        return false;
    Data.resize(Raw.size());
    std::size_t Out = 0, EndIndex = Raw.size() + 1;
    for (std::size_t I = 0; I < Raw.size();) {
        const auto* Mark =
            static_cast<const std::uint8_t*>(std::memchr(Raw.data() + I, 0xFF, Raw.size() - I));
        const std::size_t Stop = Mark ? std::size_t(Mark - Raw.data()) + 1 : Raw.size();
        // End is a position in the stuffed file and has to be moved back by the zeros dropped
        // before it. For the bytes 12 FF 00 34 with a span of 3, the second run starts at 3 with
        // Out at 2, so End falls on index 2.
        if (Span >= I && Span < Stop)
            EndIndex = Out + (Span - I);
        std::memcpy(Data.data() + Out, Raw.data() + I, Stop - I);
        Out += Stop - I;
        I = Stop;
        if (Mark && I < Raw.size() && Raw[I] == 0)
            ++I; // the stuffed zero; End never lies on one
    }
    // The file stopped exactly at End, so no run contained it and it lies just past the last
    // unstuffed byte.
    if (Span >= Raw.size())
        EndIndex = Out;
    Data.resize(Out);
    Data.insert(Data.end(), 8, 0);
    EndBit = std::int64_t(EndIndex) * 8 + End.Bit;
    // When both positions lie in the same byte, this catches an End before Start.
    return EndBit >= Start.Bit;
}

} // namespace

// Info must have been through jpeg_read_header, which sets the components of the scan. Tables and
// numbers are copied, so the frame does not depend on the decompressor's memory.
std::optional<TJpegFrame> FrameOf(const jpeg_decompress_struct& Info) {
    TJpegFrame Frame;
    for (int C = 0; C < Info.num_components; ++C) {
        const jpeg_component_info& Component = Info.comp_info[C];
        const int Quant = Component.quant_tbl_no;
        if (Quant < 0 || Quant >= NUM_QUANT_TBLS || !Info.quant_tbl_ptrs[Quant])
            return std::nullopt;
        Frame.Components.push_back(
            {Component.component_id, Component.h_samp_factor, Component.v_samp_factor, Quant});
        auto& Table = Frame.Quant[std::size_t(Quant)].emplace();
        std::copy(Info.quant_tbl_ptrs[Quant]->quantval,
                  Info.quant_tbl_ptrs[Quant]->quantval + DCTSIZE2, Table.begin());
    }
    // The entries of cur_comp_info point into comp_info, so the difference of the pointers is the
    // component's index in the frame.
    for (int S = 0; S < Info.comps_in_scan; ++S)
        Frame.ScanOrder.push_back(int(Info.cur_comp_info[S] - Info.comp_info));
    Frame.Jfif = Info.saw_JFIF_marker;
    Frame.JfifMajor = Info.JFIF_major_version;
    Frame.JfifMinor = Info.JFIF_minor_version;
    Frame.DensityUnit = Info.density_unit;
    Frame.XDensity = Info.X_density;
    Frame.YDensity = Info.Y_density;
    Frame.ColorSpace = Info.jpeg_color_space;
    Frame.Adobe = Info.saw_Adobe_marker;
    Frame.AdobeTransform = Info.Adobe_transform;
    return Frame;
}

// Ends with the SOS segment, so that the entropy-coded data can be appended directly. The tables
// come before it because a decompressor needs them once the scan starts.
std::vector<std::uint8_t> BandHeader(const TJpegFrame& Frame, const TJpegScanLayout& Layout,
                                     int Height, const std::array<THuffmanTable, NUM_HUFF_TBLS>& Dc,
                                     bool Restarts) {
    std::vector<std::uint8_t> Header;
    TSegmentWriter Out(Header);
    Out.Marker(JpegSoi);
    // The colour space libjpeg infers comes from these two markers and the components' ids.
    if (Frame.Jfif) {
        Out.Begin(JPEG_APP0);
        Out.Text("JFIF", 5);
        Out.Byte(Frame.JfifMajor);
        Out.Byte(Frame.JfifMinor);
        Out.Byte(Frame.DensityUnit);
        Out.Word(Frame.XDensity);
        Out.Word(Frame.YDensity);
        // A thumbnail of 0 by 0, so no pixels follow.
        Out.Word(0);
        Out.End();
    }
    if (Frame.Adobe) {
        Out.Begin(JPEG_APP0 + 14);
        Out.Text("Adobe", 5);
        Out.Word(100);
        Out.Word(0);
        Out.Word(0);
        Out.Byte(Frame.AdobeTransform);
        Out.End();
    }
    for (int Slot = 0; Slot < NUM_QUANT_TBLS; ++Slot) {
        if (!Frame.Quant[std::size_t(Slot)])
            continue;
        const auto& Table = *Frame.Quant[std::size_t(Slot)];
        // One value above 255 makes the whole table 16 bits wide, marked by a 1 in the high four
        // bits: slot 2 is then written as 0x12.
        const bool Wide = std::any_of(Table.begin(), Table.end(), [](int V) { return V > 255; });
        Out.Begin(JpegDqt);
        Out.Byte((Wide ? 0x10 : 0) | Slot);
        // The table is kept in natural order and listed in zigzag order: the third value written
        // is Table[8].
        for (int K = 0; K < DCTSIZE2; ++K)
            Wide ? Out.Word(Table[std::size_t(NaturalOrder[std::size_t(K)])])
                 : Out.Byte(Table[std::size_t(NaturalOrder[std::size_t(K)])]);
        Out.End();
    }
    Out.Begin(JpegSof1); // extended sequential, Huffman: four tables of each class allowed
    Out.Byte(8);
    Out.Word(Height);
    Out.Word(Layout.Width);
    Out.Byte(int(Frame.Components.size()));
    for (const TJpegFrame::TComponent& Component : Frame.Components) {
        Out.Byte(Component.Id);
        Out.Byte(Component.H << 4 | Component.V);
        Out.Byte(Component.Quant);
    }
    Out.End();
    // Several blocks of an MCU can share a table, so each slot is written once. DC tables come
    // from the argument, which may hold an added code; AC tables are the layout's own.
    std::array<bool, NUM_HUFF_TBLS> DcWritten{}, AcWritten{};
    for (const TJpegScanLayout::TBlock& Block : Layout.Blocks) {
        if (!std::exchange(DcWritten[std::size_t(Block.DcTable)], true))
            WriteTable(Out, 0, Block.DcTable, Dc[std::size_t(Block.DcTable)]);
        if (!std::exchange(AcWritten[std::size_t(Block.AcTable)], true))
            WriteTable(Out, 1, Block.AcTable, Layout.Ac[std::size_t(Block.AcTable)]);
    }
    if (Restarts) {
        Out.Begin(JpegDri);
        Out.Word(int(Layout.RestartInterval));
        Out.End();
    }
    Out.Begin(JpegSos);
    Out.Byte(int(Frame.ScanOrder.size()));
    // Layout.Blocks lists every block of the MCU, so only a component's first block names it here.
    // Its index counts scan components and goes through ScanOrder to reach the id.
    for (const TJpegScanLayout::TBlock& Block : Layout.Blocks) {
        if (!Block.FirstOfComponent)
            continue;
        Out.Byte(Frame.Components[std::size_t(Frame.ScanOrder[std::size_t(Block.Component)])].Id);
        Out.Byte(Block.DcTable << 4 | Block.AcTable);
    }
    // Coefficients 0 to 63 in full precision, as a sequential scan must declare.
    Out.Byte(0);
    Out.Byte(DCTSIZE2 - 1);
    Out.Byte(0);
    Out.End();
    return Header;
}

bool MakeIndexedBand(int Descriptor, const TJpegFrame& Frame, const TJpegScanLayout& Layout,
                     int Height, const TEntropyPosition& Start, const TEntropyPosition& End,
                     std::vector<std::uint8_t>& Raw, std::vector<std::uint8_t>& Stream) {
    std::vector<std::uint8_t> Data;
    std::int64_t EndBit = 0;
    if (!ReadUnstuffed(Descriptor, Start, End, Raw, Data, EndBit))
        return false;
    TMemoryBits Bits(Data, Start.Bit);
    std::vector<TFirstBlock> First;
    if (!ReadFirstMcu(Bits, Layout, EndBit, First))
        return false;
    // A copy, because a code added for this band must not show up in the layout.
    std::array<THuffmanTable, NUM_HUFF_TBLS> Dc = Layout.Dc;
    std::array<std::int32_t, MostScanComponents> Values{};
    for (std::size_t B = 0; B < First.size(); ++B) {
        const TJpegScanLayout::TBlock& Block = Layout.Blocks[B];
        // Only a component's first block depends on the DC value before the band. The blocks after
        // it are coded against the block before them and keep their bits.
        if (!Block.FirstOfComponent)
            continue;
        const std::int32_t Value =
            Start.Predictors[std::size_t(Block.Component)] + First[B].Difference;
        Values[std::size_t(Block.Component)] = Value;
        THuffmanTable& Table = Dc[std::size_t(Block.DcTable)];
        // With a predictor of 40 and a difference of -3 the value is 37, category 6. Categories
        // above 15 are refused, as libjpeg takes no such DC symbol. Components that share a table
        // also share a code added to it.
        if (SizeCategory(Value) > 15 || (CodeOf(Table, SizeCategory(Value)).second == 0 &&
                                         !AddLongCode(Table, SizeCategory(Value))))
            return false;
    }
    Stream = BandHeader(Frame, Layout, Height, Dc, false);
    std::vector<std::uint8_t>& Shifted = Raw; // the file's bytes are no longer needed
    Shifted.clear();
    TBitWriter Out(Shifted);
    for (std::size_t B = 0; B < First.size(); ++B) {
        const TJpegScanLayout::TBlock& Block = Layout.Blocks[B];
        if (Block.FirstOfComponent) {
            const std::int32_t Value = Values[std::size_t(Block.Component)];
            const int Size = SizeCategory(Value);
            const auto [Code, Length] = CodeOf(Dc[std::size_t(Block.DcTable)], Size);
            Out.Put(Code, Length);
            // The extra bits of a negative value are the value plus 2^Size - 1: -3 has size 2 and
            // gives 00, while 3 gives 11. A value of 0 has size 0 and adds none.
            Out.Put(std::uint32_t(Value < 0 ? Value + (1 << Size) - 1 : Value) & ((1u << Size) - 1),
                    Size);
        } else {
            Out.Copy(Bits, First[B].DcStart, First[B].DcEnd);
        }
        Out.Copy(Bits, First[B].DcEnd, First[B].AcEnd);
    }
    // The remaining MCUs move as one run of bits. This relies on the layout having at least one
    // block.
    Out.Copy(Bits, First.back().AcEnd, EndBit);
    Out.PadToByte();
    // Leaves room for a stuffed zero in every 128 bytes and for the end marker; data with more of
    // them only makes the vector grow.
    Stream.reserve(Stream.size() + Shifted.size() + Shifted.size() / 128 + 2);
    Stuff(Shifted, Stream);
    // Added after the stuffing, which would otherwise put a zero inside the marker.
    Stream.push_back(0xFF);
    Stream.push_back(JPEG_EOI);
    return true;
}

} // namespace zentrova
