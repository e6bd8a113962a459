/*
 * Computes where every byte of a pyramidal TIFF's structure goes and builds its leading bytes in
 * memory. The constructor derives the directories' sizes by halving, then Lay assigns positions
 * with a cursor, Next, that moves past the directories, the shared values and each directory's
 * slot arrays. Where the cursor stops is the start of the tile data. Lay records the slot
 * positions in the directories, and OffsetSlot and CountSlot later compute a tile's slot from
 * them. FieldsOf is called once to learn the directories' size and again for each directory with
 * its real values.
 */
#include "tiff_structure.h"

#include <algorithm>
#include <stdexcept>

namespace zentrova {

namespace {

// TIFF's own type codes, written as they are into each entry.
enum TFieldType : std::uint16_t {
    Ascii = 2,
    Short = 3,
    Long = 4,
    Rational = 5,
    Undefined = 7,
    Long8 = 16,
};

// The default covers Rational (two 4-byte numbers) and Long8. A new type of another size needs its
// own case, or values would be placed wrongly.
std::uint64_t TypeBytes(std::uint16_t Type) {
    switch (Type) {
    case Ascii:
    case Undefined:
        return 1;
    case Short:
        return 2;
    case Long:
        return 4;
    default:
        return 8;
    }
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::uint64_t Aligned(std::uint64_t Offset) {
    return (Offset + 7) & ~std::uint64_t(7);
}

// Little-endian numbers into a growing buffer.
class TBytes {
  public:
    // Grows the buffer as needed and fills gaps with zeros, so parts may be written out of order:
    // Lay writes the shared values before the directories that precede them.
    void PutNumber(std::uint64_t At, std::uint64_t Value, unsigned Bytes) {
        if (FData.size() < At + Bytes)
            FData.resize(At + Bytes);
        for (unsigned Byte = 0; Byte < Bytes; ++Byte)
            FData[At + Byte] = std::uint8_t(Value >> (8 * Byte));
    }
    void Put(std::uint64_t At, const std::uint8_t* Bytes, std::size_t Count) {
        if (FData.size() < At + Count)
            FData.resize(At + Count);
        std::copy(Bytes, Bytes + Count, FData.begin() + std::ptrdiff_t(At));
    }
    std::vector<std::uint8_t> Take() { return std::move(FData); }

  private:
    std::vector<std::uint8_t> FData;
};

// One field of a directory: its value inline when it fits the entry, else where Value points.
struct TField {
    std::uint16_t Tag;
    std::uint16_t Type;
    // Counts values of Type, not bytes: three Shorts are 3 here and take 6 bytes.
    std::uint64_t Count;
    std::uint64_t Value; // inline value, or the offset of the values
};

// TileOffsets' place among a directory's fields (in the order of their tags), TileByteCounts'
// right after.
constexpr int TileOffsetsEntry = 11;

// Where the values the directories share lie, or the values themselves when they fit an entry.
struct TSharedValues {
    std::uint64_t BitsPerSample = 0;
    std::uint64_t BlackWhite = 0;
    std::uint64_t Software = 0;
    std::uint64_t Tables = 0;
};

// The fields of directory Index, in the order of their tags, as TIFF wants them.
std::vector<TField> FieldsOf(const TTiffTileFields& Tiles, const TTiffDirectory& Directory,
                             std::size_t Index, int TileSize, std::uint16_t SlotType,
                             std::uint64_t SoftwareBytes, const TSharedValues& Shared,
                             std::uint64_t Offsets, std::uint64_t Counts) {
    // 324 must stay at index TileOffsetsEntry, with 325 next, because Lay computes the address of
    // an inline slot from that index. The optional fields below have higher tags and so do not
    // shift them. They depend on Tiles alone, which keeps the field count equal in all
    // directories.
    std::vector<TField> Fields = {
        {254, Long, 1, Index == 0 ? 0u : 1u}, // reduced resolution below the first
        {256, Long, 1, std::uint64_t(Directory.Width)},
        {257, Long, 1, std::uint64_t(Directory.Height)},
        {258, Short, Tiles.Samples, Shared.BitsPerSample},
        {259, Short, 1, Tiles.Compression},
        {262, Short, 1, Tiles.Photometric},
        {277, Short, 1, Tiles.Samples},
        {284, Short, 1, 1}, // contiguous
        {305, Ascii, SoftwareBytes, Shared.Software},
        {322, Long, 1, std::uint64_t(TileSize)},
        {323, Long, 1, std::uint64_t(TileSize)},
        {324, SlotType, Directory.Tiles(), Offsets},
        {325, SlotType, Directory.Tiles(), Counts},
    };
    if (Tiles.Samples > 3)
        Fields.push_back({338, Short, 1, 2}); // unassociated alpha
    if (!Tiles.JpegTables.empty())
        Fields.push_back({347, Undefined, Tiles.JpegTables.size(), Shared.Tables});
    if (Tiles.YCbCr) {
        // Two Shorts packed into one number; written low byte first they become 02 00 02 00, which
        // fits even the classic 4-byte value.
        Fields.push_back({530, Short, 2, 2 | (2u << 16)}); // 4:2:0
        Fields.push_back({532, Rational, 6, Shared.BlackWhite});
    }
    return Fields;
}

} // namespace

// For 256 x 256 tiles with 3 bytes a pixel and 2048 beyond, that is 196608 + 2048 = 198656.
std::uint64_t TTiffStructure::MostTileBytes() const {
    return std::uint64_t(FTileSize) * std::uint64_t(FTileSize) * FTiles.MostBytesPerPixel +
           FTiles.MostBytesBeyond;
}

// Lays out a classic structure and adds the worst case for its tiles, so true means that the file
// could pass the limit, not that it will. A total equal to MostOffset still counts as classic.
bool TTiffStructure::NeedsBigTiff(int Width, int Height, int TileSize,
                                  const TTiffTileFields& Tiles) {
    const TTiffStructure Classic(Width, Height, TileSize, false, "", Tiles);
    // The structure's shared values are far below the slack of the tiles' bound.
    return Classic.DataStart() + Classic.TotalTiles() * Classic.MostTileBytes() >
           Classic.MostOffset();
}

TTiffStructure::TTiffStructure(int Width, int Height, int TileSize, bool BigTiff,
                               std::string Software, TTiffTileFields Tiles)
    : FBigTiff(BigTiff), FTileSize(TileSize), FTiles(std::move(Tiles)) {
    // TIFF wants tile sides in multiples of 16. Sizes of at least 1 also keep the shifts below
    // from working on negative numbers.
    if (Width < 1 || Height < 1 || TileSize < 16 || TileSize % 16 != 0)
        throw std::invalid_argument("not the size of a tiled TIFF");
    for (int Halvings = 0;; ++Halvings) {
        TTiffDirectory Directory;
        // Shifting Width - 1 gives the same as halving and rounding up at each step: 1001 leads to
        // 501, then 251. A side that has reached 1 stays 1 while the other goes on shrinking.
        Directory.Width = int(((std::int64_t(Width) - 1) >> Halvings) + 1);
        Directory.Height = int(((std::int64_t(Height) - 1) >> Halvings) + 1);
        // Rounds up, so a partly filled tile at the edge counts as one: 1000 pixels in tiles of
        // 256 make 4.
        Directory.Across = (std::uint64_t(Directory.Width) + TileSize - 1) / TileSize;
        Directory.Down = (std::uint64_t(Directory.Height) + TileSize - 1) / TileSize;
        FDirectories.push_back(Directory);
        if (Directory.Width <= TileSize && Directory.Height <= TileSize)
            break;
    }
    Lay(Software);
}

std::uint64_t TTiffStructure::MostOffset() const {
    return FBigTiff ? ~std::uint64_t(0) : 0xFFFFFFFFu;
}

std::uint64_t TTiffStructure::TotalTiles() const {
    std::uint64_t Tiles = 0;
    for (const TTiffDirectory& Directory : FDirectories)
        Tiles += Directory.Tiles();
    return Tiles;
}

// Holds for inline slots and arrays alike, as OffsetsAt points at either. Index is not checked
// against Tiles(). In a classic file with OffsetsAt at 4096, tile 3 has its slot at 4108.
std::uint64_t TTiffStructure::OffsetSlot(int Directory, std::uint64_t Index) const {
    return FDirectories[std::size_t(Directory)].OffsetsAt + Index * OffsetBytes();
}

std::uint64_t TTiffStructure::CountSlot(int Directory, std::uint64_t Index) const {
    return FDirectories[std::size_t(Directory)].CountsAt + Index * CountBytes();
}

void TTiffStructure::Lay(const std::string& Software) {
    const unsigned OffsetWidth = FBigTiff ? 8 : 4; // a file offset, and an entry's value field
    const unsigned HeaderBytes = FBigTiff ? 16 : 8;
    const unsigned EntryBytes = FBigTiff ? 20 : 12;
    const unsigned CountWidth = FBigTiff ? 8 : 2; // an entry count
    const std::uint16_t SlotType = FBigTiff ? Long8 : Long;
    // TIFF's Ascii count includes the closing NUL, so it is made part of the text.
    const std::string SoftwareText = Software + '\0';
    // Every directory has the same fields; only their values differ.
    const std::uint64_t FieldCount =
        FieldsOf(FTiles, FDirectories[0], 0, FTileSize, SlotType, 0, {}, 0, 0).size();
    // A classic JPEG file has 16 fields, which makes 2 + 16 * 12 + 4 = 198 bytes a directory.
    const std::uint64_t DirectoryBytes = CountWidth + FieldCount * EntryBytes + OffsetWidth;
    TBytes Out;

    // Header: byte order, version (42, or 43 with the offsets' width), the first directory.
    Out.PutNumber(0, 'I', 1);
    Out.PutNumber(1, 'I', 1);
    Out.PutNumber(2, FBigTiff ? 43 : 42, 2);
    if (FBigTiff) {
        Out.PutNumber(4, 8, 2);
        Out.PutNumber(6, 0, 2);
    }
    Out.PutNumber(FBigTiff ? 8 : 4, HeaderBytes, OffsetWidth);

    // The values all directories share, after the directories.
    std::uint64_t Next = Aligned(HeaderBytes + DirectoryBytes * std::uint64_t(FDirectories.size()));
    // Returns what goes into an entry's value field: the packed values if they fit, else the
    // offset where they were written. Three Shorts take 6 bytes, so they go to Next in a classic
    // file but sit inline in a BigTIFF. Each value stored outside advances Next, so the order of
    // the calls decides the layout.
    const auto Place = [&](std::uint16_t Type, std::uint64_t Count, auto Write) {
        if (Count * TypeBytes(Type) <= OffsetWidth) {
            TBytes Inline;
            Write(Inline, 0);
            std::uint64_t Value = 0;
            const std::vector<std::uint8_t> Bytes = Inline.Take();
            for (std::size_t Byte = 0; Byte < Bytes.size(); ++Byte)
                Value |= std::uint64_t(Bytes[Byte]) << (8 * Byte);
            return Value;
        }
        const std::uint64_t At = Next;
        Write(Out, At);
        Next = Aligned(At + Count * TypeBytes(Type));
        return At;
    };
    TSharedValues Shared;
    Shared.BitsPerSample = Place(Short, FTiles.Samples, [&](TBytes& To, std::uint64_t At) {
        for (int Sample = 0; Sample < FTiles.Samples; ++Sample)
            To.PutNumber(At + 2 * Sample, 8, 2);
    });
    // Y from 0 to 255, Cb and Cr centred on 128: JPEG's YCbCr.
    if (FTiles.YCbCr)
        Shared.BlackWhite = Place(Rational, 6, [](TBytes& To, std::uint64_t At) {
            // Black and white for each of Y, Cb and Cr, stored as numerators over a denominator of
            // 1.
            const std::uint32_t Values[] = {0, 255, 128, 255, 128, 255};
            for (int Value = 0; Value < 6; ++Value) {
                To.PutNumber(At + 8 * Value, Values[Value], 4);
                To.PutNumber(At + 8 * Value + 4, 1, 4);
            }
        });
    Shared.Software = Place(Ascii, SoftwareText.size(), [&](TBytes& To, std::uint64_t At) {
        To.Put(At, reinterpret_cast<const std::uint8_t*>(SoftwareText.data()), SoftwareText.size());
    });
    const std::vector<std::uint8_t>& Tables = FTiles.JpegTables;
    // Without tables Shared.Tables stays 0, and FieldsOf leaves the field out.
    if (!Tables.empty())
        Shared.Tables = Place(Undefined, Tables.size(), [&](TBytes& To, std::uint64_t At) {
            To.Put(At, Tables.data(), Tables.size());
        });
    for (std::size_t Index = 0; Index < FDirectories.size(); ++Index) {
        TTiffDirectory& Directory = FDirectories[Index];
        const std::uint64_t At = HeaderBytes + DirectoryBytes * Index;
        const std::uint64_t EntriesAt = At + CountWidth;
        // A directory's offsets and counts lie after the shared values, or in the entry itself
        // for a single tile; OffsetsAt and CountsAt say where, the same either way.
        const auto Slots = [&](int Entry) {
            const std::uint64_t Count = Directory.Tiles();
            // The value field is the last OffsetWidth bytes of an entry. In the first directory of
            // a classic file, entries start at 10, so the offset's slot is at 10 + 11 * 12 + 8 =
            // 150 and the count's at 162.
            if (Count * TypeBytes(SlotType) <= OffsetWidth)
                return std::pair{true, EntriesAt + std::uint64_t(Entry) * EntryBytes + EntryBytes -
                                           OffsetWidth};
            // Only reserves the room; nothing is put into Out, so the arrays are not part of
            // FHead.
            const std::uint64_t Array = Next;
            Next = Aligned(Array + Count * TypeBytes(SlotType));
            return std::pair{false, Array};
        };
        // Offsets before counts: each call that needs an array advances Next, so swapping the two
        // would move the arrays.
        const auto [OffsetsInline, OffsetsAt] = Slots(TileOffsetsEntry);
        const auto [CountsInline, CountsAt] = Slots(TileOffsetsEntry + 1);
        Directory.OffsetsAt = OffsetsAt;
        Directory.CountsAt = CountsAt;
        // An inline slot starts as 0, like those in the arrays, and is overwritten in place once
        // its tile is appended.
        const std::vector<TField> Fields =
            FieldsOf(FTiles, Directory, Index, FTileSize, SlotType, SoftwareText.size(), Shared,
                     OffsetsInline ? 0 : OffsetsAt, CountsInline ? 0 : CountsAt);
        Out.PutNumber(At, Fields.size(), CountWidth);
        for (std::size_t Entry = 0; Entry < Fields.size(); ++Entry) {
            const TField& Field = Fields[Entry];
            const std::uint64_t EntryAt = EntriesAt + std::uint64_t(Entry) * EntryBytes;
            Out.PutNumber(EntryAt, Field.Tag, 2);
            Out.PutNumber(EntryAt + 2, Field.Type, 2);
            Out.PutNumber(EntryAt + 4, Field.Count, FBigTiff ? 8 : 4);
            // TIFF wants short values at the left of this field, and writing low byte first puts
            // them there.
            Out.PutNumber(EntryAt + 4 + (FBigTiff ? 8 : 4), Field.Value, OffsetWidth);
        }
        const bool Last = Index + 1 == FDirectories.size();
        // Links the directories into a chain that ends with 0. With 198 bytes each, the one at 8
        // points to 206.
        Out.PutNumber(EntriesAt + Fields.size() * EntryBytes, Last ? 0 : At + DirectoryBytes,
                      OffsetWidth);
    }
    // Taken after the last array is reserved, so it lies past FHead's end when there are arrays,
    // and whoever writes the file must fill the gap with zeros.
    FDataStart = Next;
    FHead = Out.Take();
}

} // namespace zentrova
