// Decoding and skipping Huffman-coded blocks of a baseline JPEG, over any source of bits that
// offers Fill (at least 32 bits buffered, zeros past the end), Peek32 (the next 32, first bit
// highest) and Skip. The control flow is libjpeg's, so a walk consumes exactly the bits that
// libjpeg's decoder would; only the values of the AC coefficients are not computed.
#pragma once

#include "jpeg_entropy_index.h"

#include <array>
#include <cstdint>

namespace zentrova {

class THuffmanLookup {
  public:
    // False for a table libjpeg would refuse (too many symbols, a code that does not fit its
    // length) or, for a DC table, a symbol beyond 15.
    bool Build(const THuffmanTable& Table, bool Dc);
    // For an AC table: the bits the coefficient at the top of Peek16 takes, code and value
    // together (bits 0-5), and how far it moves along the block (bits 6-11; EndOfBlock for an
    // EOB); 0 when its code is longer than the table's look-ahead.
    static constexpr int EndOfBlock = 63;
    std::uint16_t AcStep(std::uint32_t Peek16) const { return FAcFast[Peek16 >> (16 - FastBits)]; }
    // The length (1 ... 16) of the code that starts Peek16, with its symbol; 0 when none does.
    int Decode(std::uint32_t Peek16, int& Symbol) const {
        const std::uint16_t Entry = FFast[Peek16 >> (16 - FastBits)];
        if (Entry != 0) {
            Symbol = Entry >> 8;
            return Entry & 0xFF;
        }
        return DecodeLong(Peek16, Symbol);
    }

  private:
    static constexpr int FastBits = 11;
    int DecodeLong(std::uint32_t Peek16, int& Symbol) const;

    std::array<std::uint16_t, 1 << FastBits> FFast{};
    std::array<std::uint16_t, 1 << FastBits> FAcFast{};
    std::array<std::int32_t, 18> FMaxCode{};
    std::array<std::int32_t, 18> FValueOffset{};
    std::array<std::uint8_t, 256> FSymbols{};
};

inline int ExtendSign(std::uint32_t Bits, int Size) {
    return Size == 0 ? 0 : (Bits < (1u << (Size - 1)) ? int(Bits) - (1 << Size) + 1 : int(Bits));
}

// The DC difference of the next block; false on a code no table entry matches.
template <class TBits>
bool ReadDcDifference(TBits& Bits, const THuffmanLookup& Dc, int& Difference) {
    Bits.Fill();
    int Size = 0;
    const int Length = Dc.Decode(Bits.Peek32() >> 16, Size);
    if (Length == 0)
        return false;
    const std::uint32_t Value = Size == 0 ? 0 : (Bits.Peek32() << Length) >> (32 - Size);
    Bits.Skip(Length + Size);
    Difference = ExtendSign(Value, Size);
    return true;
}

// Passes over the AC coefficients of the block; false on a code no table entry matches.
template <class TBits> bool SkipAcCoefficients(TBits& Bits, const THuffmanLookup& Ac) {
    for (int K = 1; K < 64;) {
        Bits.Fill();
        if (const std::uint16_t Step = Ac.AcStep(Bits.Peek32() >> 16)) {
            Bits.Skip(Step & 63);
            if ((Step >> 6) == THuffmanLookup::EndOfBlock)
                break;
            K += Step >> 6;
            continue;
        }
        int Symbol = 0;
        const int Length = Ac.Decode(Bits.Peek32() >> 16, Symbol);
        if (Length == 0)
            return false;
        const int Run = Symbol >> 4, Size = Symbol & 15;
        Bits.Skip(Length + Size);
        if (Size != 0)
            K += Run + 1;
        else if (Run == 15)
            K += 16;
        else
            break;
    }
    return true;
}

} // namespace zentrova
