/*
 * Checks a JP2 file or raw codestream by its headers alone and fills one TJ2kHeader with what they
 * claim. Read finds the codestream, through the boxes of a JP2 file or as the whole file
 * otherwise; ReadMainHeader then takes the sizes from SIZ, skips to the first tile-part and walks
 * the tile-parts. The order matters: the walk needs the codestream's bounds and the tile counts
 * found before it. A step that fails throws, so a header is returned only after the last check has
 * passed.
 */
#include "jpeg2000_codestream.h"

#include "color_profile.h"
#include "errors.h"

#include <algorithm>
#include <cstring>

namespace zentrova {

namespace {

constexpr std::uint8_t Jp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// The JP2 header's boxes are small (a profile is the largest); a claim beyond this is hostile.
constexpr std::int64_t MostHeaderBoxBytes = std::int64_t(MostProfileBytes) + (1 << 20);
// OpenJPEG holds the main header's markers (packed packet headers, tile-length markers) whole.
constexpr std::int64_t MostMainHeaderBytes = std::int64_t(64) << 20;
constexpr int MostComponents = 16384;

// Boxes and codestream store numbers high byte first: the bytes 0x01 0x02 give 258, whatever the
// machine's own order.
std::uint32_t Big16(const std::uint8_t* At) {
    return std::uint32_t(At[0]) << 8 | At[1];
}

std::uint32_t Big32(const std::uint8_t* At) {
    return Big16(At) << 16 | Big16(At + 2);
}

std::uint64_t Big64(const std::uint8_t* At) {
    return std::uint64_t(Big32(At)) << 32 | Big32(At + 4);
}

// Keeps references to the read function and the file name, so it must not outlive the call that
// makes it. Read moves the header out, so an object serves for one reading.
class THeaderReader {
  public:
    THeaderReader(const TReadAt& Read, std::int64_t FileSize, const std::string& FileName)
        : FRead(Read), FFileSize(FileSize), FFileName(FileName) {}

    TJ2kHeader Read() {
        std::uint8_t Head[12] = {};
        const std::size_t Got = FRead(Head, sizeof Head, 0);
        const std::string Kind = Jpeg2000KindOfContent(Head, Got);
        if (Kind == "jp2") {
            FHeader.Jp2 = true;
            ReadBoxes();
        } else {
            // Anything without the JP2 signature is tried as a raw codestream; ReadMainHeader
            // throws unless it begins with SOC and SIZ.
            FHeader.CodestreamOffset = 0;
            FHeader.CodestreamBytes = FFileSize;
        }
        ReadMainHeader();
        return std::move(FHeader);
    }

  private:
    [[noreturn]] void Damaged(const std::string& Cause) const {
        throw EInvalidGraphic("Cannot read file \"" + FFileName + "\". " + Cause);
    }
    [[noreturn]] static void Refuse(const std::string& Cause) {
        throw EBitmapFormatError("JPEG 2000 " + Cause);
    }

    void ReadExactly(void* Buffer, std::size_t Count, std::int64_t Offset, const char* What) const {
        if (Offset < 0 || FRead(Buffer, Count, Offset) != Count)
            Damaged(std::string("The JPEG 2000 file is cut short in its ") + What);
    }

    struct TBox {
        std::uint32_t Type = 0;
        std::int64_t Body = 0; // offset of the contents
        std::int64_t End = 0;
    };

    // End is where the parent ends. Short of the file's end, the child claims more than its parent
    // has; at the file's end, the bytes are simply not there. Bytes of the type that do not print
    // are shown as question marks.
    [[noreturn]] void Overrun(std::uint32_t Type, std::int64_t End) const {
        if (End < FFileSize)
            Damaged("A JPEG 2000 box claims more bytes than the box around it holds");
        std::string Name(4, ' ');
        for (int At = 0; At < 4; ++At) {
            const char Letter = char(Type >> (24 - 8 * At));
            Name[std::size_t(At)] = Letter >= ' ' && Letter <= '~' ? Letter : '?';
        }
        Damaged("The JPEG 2000 file is cut short in its " + Name + " box");
    }

    // The box at Offset, inside a parent that ends at End.
    TBox BoxAt(std::int64_t Offset, std::int64_t End) const {
        std::uint8_t Bytes[16];
        ReadExactly(Bytes, 8, Offset, "boxes");
        TBox Box{Big32(Bytes + 4), Offset + 8, 0};
        const std::uint64_t Length = Big32(Bytes);
        // A length counts from the box's first byte. 1 means that a 64-bit length follows the
        // type, 0 that the box runs to its parent's end. At offset 100, an extended length of 50
        // gives contents from 116 to 150.
        if (Length == 1) {
            ReadExactly(Bytes + 8, 8, Offset + 8, "boxes");
            const std::uint64_t Extended = Big64(Bytes + 8);
            // The claim is compared with the room left before it is added to Offset, so a huge
            // 64-bit length cannot overflow the sum.
            if (Extended < 16 || Extended > std::uint64_t(End - Offset))
                Overrun(Box.Type, End);
            Box.Body = Offset + 16;
            Box.End = Offset + std::int64_t(Extended);
        } else if (Length == 0) {
            Box.End = End;
        } else {
            // Lengths 2 to 7 cannot cover the 8-byte header. Refusing them also keeps the loops
            // over boxes moving forward.
            if (Length < 8 || Length > std::uint64_t(End - Offset))
                Overrun(Box.Type, End);
            Box.End = Offset + std::int64_t(Length);
        }
        return Box;
    }

    // Packs a name the way Big32 reads it from the file: "jp2h" becomes 0x6A703268.
    static constexpr std::uint32_t Type(const char (&Name)[5]) {
        return std::uint32_t(std::uint8_t(Name[0])) << 24 |
               std::uint32_t(std::uint8_t(Name[1])) << 16 |
               std::uint32_t(std::uint8_t(Name[2])) << 8 | std::uint8_t(Name[3]);
    }

    // Walks the top-level boxes and stops at the first codestream, so the header box has to come
    // before it. Other types, the signature box among them, are skipped by their length.
    void ReadBoxes() {
        bool HeaderSeen = false;
        for (std::int64_t At = 0; At < FFileSize;) {
            const TBox Box = BoxAt(At, FFileSize);
            if (Box.Type == Type("jp2h")) {
                ReadHeaderBoxes(Box);
                HeaderSeen = true;
            } else if (Box.Type == Type("jp2c")) {
                if (!HeaderSeen)
                    Damaged("The JP2 file has no header box before its codestream");
                FHeader.CodestreamOffset = Box.Body;
                FHeader.CodestreamBytes = Box.End - Box.Body;
                return;
            }
            At = Box.End;
        }
        Damaged("The JP2 file holds no codestream");
    }

    std::vector<std::uint8_t> Contents(const TBox& Box) const {
        if (Box.End - Box.Body > MostHeaderBoxBytes)
            Refuse("header box of " + std::to_string(Box.End - Box.Body) +
                   " bytes is not supported");
        std::vector<std::uint8_t> Bytes(std::size_t(Box.End - Box.Body));
        ReadExactly(Bytes.data(), Bytes.size(), Box.Body, "header");
        return Bytes;
    }

    void ReadHeaderBoxes(const TBox& Header) {
        for (std::int64_t At = Header.Body; At < Header.End;) {
            const TBox Box = BoxAt(At, Header.End);
            // Method 0 doubles as the mark that no colr box has been taken yet.
            if (Box.Type == Type("colr") && FHeader.Colour.Method == 0)
                ReadColour(Contents(Box));
            else if (Box.Type == Type("pclr"))
                FHeader.Palette = true;
            else if (Box.Type == Type("cdef"))
                ReadChannels(Contents(Box));
            At = Box.End;
        }
    }

    // OpenJPEG, like other readers, takes the first colr box and ignores the others.
    void ReadColour(const std::vector<std::uint8_t>& Bytes) {
        if (Bytes.size() < 3)
            Damaged("The JP2 colour box is cut short");
        // The method byte and two bytes not used here come before the payload. Method 1 has a
        // 32-bit number there, method 2 the profile up to the box's end. A method above 2 is only
        // recorded, and RefuseColourSpace refuses it later.
        FHeader.Colour.Method = Bytes[0];
        if (Bytes[0] == 1) {
            if (Bytes.size() < 7)
                Damaged("The JP2 colour box is cut short");
            FHeader.Colour.Enumerated = int(Big32(Bytes.data() + 3));
        } else if (Bytes[0] == 2) {
            FHeader.Colour.Icc.assign(Bytes.begin() + 3, Bytes.end());
        }
    }

    // A two-byte count, then six bytes an entry: channel, type and two bytes not used here. Three
    // entries need 2 + 18 = 20 bytes.
    void ReadChannels(const std::vector<std::uint8_t>& Bytes) {
        if (Bytes.size() < 2 || Bytes.size() < 2 + 6 * std::size_t(Big16(Bytes.data())))
            Damaged("The JP2 channel definition box is cut short");
        const std::size_t Count = Big16(Bytes.data());
        for (std::size_t Entry = 0; Entry < Count; ++Entry) {
            const std::uint8_t* At = Bytes.data() + 2 + 6 * Entry;
            const std::size_t Channel = Big16(At);
            // SIZ is read after the boxes, so the real component count is not known yet. The
            // general maximum stands in for it and limits how far the list can grow; channels the
            // box leaves out get type 0.
            if (Channel >= std::size_t(MostComponents))
                Damaged("The JP2 channel definition names a component that does not exist");
            if (FHeader.ChannelTypes.size() <= Channel)
                FHeader.ChannelTypes.resize(Channel + 1, 0);
            FHeader.ChannelTypes[Channel] = int(Big16(At + 2));
        }
    }

    std::int64_t CodestreamEnd() const {
        return FHeader.CodestreamOffset + FHeader.CodestreamBytes;
    }

    void ReadMainHeader() {
        const std::int64_t Start = FHeader.CodestreamOffset;
        std::uint8_t Marker[4];
        ReadExactly(Marker, 4, Start, "codestream header");
        if (Big16(Marker) != 0xFF4F || Big16(Marker + 2) != 0xFF51)
            Damaged("The JPEG 2000 codestream does not begin with SOC and SIZ markers");
        // Start + 4 is SIZ's length field, just after the two markers. The loop below starts at
        // Start + 2, on SIZ itself, and skips it like the other segments until the first
        // tile-part's SOT (0xFF90).
        ReadSize(Start + 4);
        std::int64_t At = Start + 2;
        for (;;) {
            ReadExactly(Marker, 4, At, "codestream header");
            const std::uint32_t Code = Big16(Marker);
            if (Code == 0xFF90)
                break;
            // A segment's length counts its own two bytes but not the marker's, hence the least
            // value of 2 and the 2 added below: a length of 12 moves At by 14.
            if (Code < 0xFF00 || Big16(Marker + 2) < 2)
                Damaged("The JPEG 2000 main header holds a damaged marker");
            At += 2 + Big16(Marker + 2);
            if (At - Start > MostMainHeaderBytes)
                Refuse("main header of more than 64 MiB is not supported");
        }
        WalkTileParts(At);
    }

    void ReadSize(std::int64_t At) {
        // Forty bytes reach two past the fixed fields, into the first component's entry; the
        // entries are read again in full from At + 38.
        std::uint8_t Fixed[40];
        ReadExactly(Fixed, sizeof Fixed, At, "SIZ marker");
        const std::uint32_t Length = Big16(Fixed);
        const std::uint8_t* S = Fixed + 4;
        FHeader.X1 = Big32(S);
        FHeader.Y1 = Big32(S + 4);
        FHeader.X0 = Big32(S + 8);
        FHeader.Y0 = Big32(S + 12);
        FHeader.TileWidth = Big32(S + 16);
        FHeader.TileHeight = Big32(S + 20);
        FHeader.TileX0 = Big32(S + 24);
        FHeader.TileY0 = Big32(S + 28);
        const int Count = int(Big16(S + 32));
        // The length must agree with the count: three components make 38 + 9 = 47.
        if (Count < 1 || Count > MostComponents || Length != 38u + 3u * unsigned(Count))
            Damaged("The JPEG 2000 SIZ marker is damaged");
        std::vector<std::uint8_t> Each(3 * std::size_t(Count));
        ReadExactly(Each.data(), Each.size(), At + 38, "SIZ marker");
        for (int C = 0; C < Count; ++C) {
            const std::uint8_t* E = Each.data() + 3 * C;
            // The low seven bits hold the precision less one and the top bit the sign: 0x07 is 8
            // bits unsigned, 0x87 is 8 bits signed.
            FHeader.Components.push_back({(E[0] & 0x7F) + 1, (E[0] & 0x80) != 0, E[1], E[2]});
            // A subsampling of 0 would later be a divisor in CheckSubsamplingWithinTiles.
            if (E[1] == 0 || E[2] == 0 || (E[0] & 0x7F) >= 38)
                Damaged("The JPEG 2000 SIZ marker is damaged");
        }
        CheckGrid();
    }

    void CheckGrid() {
        const TJ2kHeader& H = FHeader;
        // The first tile must hold the image's first pixel: it starts at or before X0, Y0 and ends
        // past it. This also bounds the tile counts below, and a tile size of 0 would be a divisor
        // there.
        if (H.X1 <= H.X0 || H.Y1 <= H.Y0 || H.TileWidth == 0 || H.TileHeight == 0 ||
            H.TileX0 > H.X0 || H.TileY0 > H.Y0 || H.TileX0 + H.TileWidth <= H.X0 ||
            H.TileY0 + H.TileHeight <= H.Y0)
            Damaged("The JPEG 2000 SIZ marker describes no image");
        if (H.Width() > (std::int64_t(1) << 30) || H.Height() > (std::int64_t(1) << 30))
            throw EBitmapFormatError(
                "Bitmap is too large: width and height must not exceed 1073741824 pixels");
        // Rounded up, so a partial last tile counts: X1 = 1000, TileX0 = 0 and TileWidth = 256
        // give 1255 / 256 = 4. With sides of at most 2^30 and a first tile that reaches the image,
        // the product below fits 64 bits.
        const std::int64_t Across = (H.X1 - H.TileX0 + H.TileWidth - 1) / H.TileWidth;
        const std::int64_t Down = (H.Y1 - H.TileY0 + H.TileHeight - 1) / H.TileHeight;
        // Isot numbers a tile in 16 bits.
        if (Across * Down > 65535)
            Damaged("The JPEG 2000 codestream claims " + std::to_string(Across * Down) +
                    " tiles, more than a codestream can number");
        FHeader.TilesAcross = int(Across);
        FHeader.TilesDown = int(Down);
    }

    // Every tile must be present and whole: OpenJPEG fills a missing one with nothing and
    // reports success.
    void WalkTileParts(std::int64_t At) {
        const std::int64_t End = CodestreamEnd();
        // -1 marks a tile that no tile-part has named yet.
        std::vector<std::int64_t> Bytes(std::size_t(FHeader.Tiles()), -1);
        while (At + 2 <= End) {
            std::uint8_t Part[12];
            // The marker is read alone first, because the end marker (0xFFD9) may be the file's
            // last two bytes and a read of 12 would fail there. Running out of bytes is no error
            // here: the count of missing tiles below decides.
            if (FRead(Part, 2, At) != 2)
                break;
            if (Big16(Part) == 0xFFD9)
                break;
            ReadExactly(Part, sizeof Part, At, "tile-parts");
            const std::uint32_t Tile = Big16(Part + 4);
            const std::int64_t Length = Big32(Part + 6);
            if (Big16(Part) != 0xFF90 || Big16(Part + 2) != 10)
                Damaged("The JPEG 2000 codestream holds something other than a tile-part where "
                        "one should begin");
            if (Tile >= Bytes.size())
                Damaged("A JPEG 2000 tile-part names tile " + std::to_string(Tile) +
                        " of a codestream of " + std::to_string(Bytes.size()) + " tiles");
            // The length counts from the SOT marker; 0 means that the tile-part runs to the
            // codestream's end. The least length, 14, is SOT's 12 bytes and the two of the SOD
            // marker.
            const std::int64_t PartEnd = Length == 0 ? End : At + Length;
            if (Length != 0 && Length < 14)
                Damaged("A JPEG 2000 tile-part is shorter than its own header");
            if (PartEnd > End)
                Damaged("The JPEG 2000 file is cut short in tile " + std::to_string(Tile));
            // The parts of a tile may lie apart, so they are summed: parts of 500 and 300 bytes
            // give 800. The max turns the -1 of an unseen tile into 0 first.
            Bytes[Tile] = std::max<std::int64_t>(Bytes[Tile], 0) + (PartEnd - At);
            At = PartEnd;
        }
        const auto Missing = std::count(Bytes.begin(), Bytes.end(), -1);
        if (Missing > 0)
            Damaged("The JPEG 2000 codestream lacks " + std::to_string(Missing) + " of its " +
                    std::to_string(Bytes.size()) + " tiles (the first missing is tile " +
                    std::to_string(std::find(Bytes.begin(), Bytes.end(), -1) - Bytes.begin()) +
                    "): the file is cut short or damaged");
        // There is at least one tile, since CheckGrid has made sure that X1 > X0 >= TileX0, and
        // the same downwards.
        FHeader.LargestTileBytes = *std::max_element(Bytes.begin(), Bytes.end());
    }

    const TReadAt& FRead;
    std::int64_t FFileSize;
    const std::string& FFileName;
    TJ2kHeader FHeader;
};

} // namespace

// Gives an empty string and not null for other content, so callers may test the first character.
// The size is compared first, so a short Head is not read past its end.
const char* Jpeg2000KindOfContent(const std::uint8_t* Head, std::size_t Size) {
    if (Size >= sizeof Jp2Signature && std::memcmp(Head, Jp2Signature, sizeof Jp2Signature) == 0)
        return "jp2";
    if (Size >= 4 && Head[0] == 0xFF && Head[1] == 0x4F && Head[2] == 0xFF && Head[3] == 0x51)
        return "j2k";
    return "";
}

TJ2kHeader ReadJpeg2000Header(const TReadAt& Read, std::int64_t FileSize,
                              const std::string& FileName) {
    return THeaderReader(Read, FileSize, FileName).Read();
}

} // namespace zentrova
