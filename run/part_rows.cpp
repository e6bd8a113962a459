/*
 * Stores and reads back one part's row of tiles as a single checked file: record length, record,
 * level, row, tile size and pixel size, then the pixels. The writer delays the head until the
 * first tile, or until Finish when there is none, because the sizes come from the tile. On
 * reading, Open takes in the head alone and keeps its running checksum, so that a caller can go on
 * with ReadTile over the columns in order and then Confirm the file without a second pass.
 */
#include "part_rows.h"

#include <algorithm>
#include <stdexcept>

namespace zentrova {

namespace {

constexpr TFileMagic Magic = {'Z', 'N', 'T', 'R', 'P', 'R', 'T', '2'};
constexpr std::uint64_t NumberBytes = 8;
// A record is a few lines of text; a larger size is damage, not a record to read.
constexpr std::uint64_t MostRecordBytes = 1 << 20;

[[noreturn]] void FailLayout() {
    throw EDamagedRunFile("it is not one this program writes");
}

// Tile's pixel rows as pieces, top first: one piece when they lie end to end (no padding), so
// that a tile goes to or from the file in one call. TTile: const or not, as the caller reads or
// writes the tile.
template <class TTile> std::vector<iovec> RowPieces(TTile& Tile) {
    const std::size_t RowBytes = 3 * std::size_t(Tile.Width());
    // A 256-pixel tile has rows of 768 bytes: with a stride of 768 it is one piece, with a stride
    // of 1024 it is 256 pieces that skip the padding.
    const bool Packed = Tile.RowStride() == RowBytes;
    std::vector<iovec> Pieces(Packed ? 1 : std::size_t(Tile.Height()));
    for (std::size_t Y = 0; Y < Pieces.size(); ++Y)
        Pieces[Y] = {const_cast<std::uint8_t*>(Tile.ScanLine(int(Y))),
                     Packed ? RowBytes * std::size_t(Tile.Height()) : RowBytes};
    return Pieces;
}

} // namespace

std::string PartRowsName(int Part, int Parts) {
    return ".zentrova-gather-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

TPartRowsWriter::TPartRowsWriter(std::string Folder, TRunRecord Record, int Level, int Row)
    : FFolder(std::move(Folder)), FRecord(std::move(Record)), FLevel(Level), FRow(Row) {}

// The order of the numbers here is the file's layout; ReadHead must take them in the same order.
void TPartRowsWriter::Begin(int TileSize, std::uint64_t PixelBytes) {
    FFile.emplace(FFolder + "/" + PartRowsName(FRecord.Part, FRecord.Parts), Magic);
    const std::string Record = FRecord.Text();
    FFile->Number(Record.size());
    FFile->Bytes(reinterpret_cast<const std::uint8_t*>(Record.data()), Record.size());
    FFile->Number(std::uint64_t(FLevel));
    FFile->Number(std::uint64_t(FRow));
    FFile->Number(std::uint64_t(TileSize));
    FFile->Number(PixelBytes);
}

void TPartRowsWriter::AddTile(const TTileBitmap& Tile, int Column) {
    const int Tiles = 1 << FLevel;
    if (Column != FNextColumn || Column >= Tiles)
        throw std::logic_error("a part's tile " + std::to_string(Column) + " out of order");
    const std::size_t RowBytes = 3 * std::size_t(Tile.Width());
    // The size promised is that of the full row, before its other tiles have come: at level 2 with
    // 256-pixel tiles, 768 * 256 * 4 = 786432 bytes.
    if (!FFile)
        Begin(Tile.Width(), std::uint64_t(RowBytes) * std::size_t(Tile.Height()) * Tiles);
    for (const iovec& Piece : RowPieces(Tile))
        FFile->Bytes(static_cast<const std::uint8_t*>(Piece.iov_base), Piece.iov_len);
    ++FNextColumn;
}

void TPartRowsWriter::Finish() {
    // No tile came, so the head is written with the record's segment size and no pixels; the count
    // of columns is not tested then.
    if (!FFile)
        Begin(FRecord.SegmentSize, 0);
    else if (FNextColumn != 1 << FLevel)
        throw std::logic_error("a part's row is missing tiles");
    FFile->Commit();
}

std::optional<TPartRowsFile> TPartRowsFile::Open(const std::string& Folder, int Part, int Parts) {
    const std::string FileName = Folder + "/" + PartRowsName(Part, Parts);
    auto File = TCheckedFileReader::Open(FileName, Magic);
    if (!File)
        return std::nullopt;
    TPartRowsFile Rows(std::move(*File));
    try {
        Rows.ReadHead(FileName);
    } catch (const EDamagedRunFile&) {
        // A head that does not read as one is damage when the checksum says so; only a whole
        // file is "not one this program writes".
        Rows.Check();
        throw;
    }
    return Rows;
}

void TPartRowsFile::ReadHead(const std::string& FileName) {
    // The record's length has to be known before the rest of the head can be read, hence two
    // reads. Both go into FHeadSum, which must cover all bytes before the pixels.
    std::vector<std::uint8_t> Head(NumberBytes);
    FFile.Read(0, Head.data(), Head.size());
    FHeadSum.Add(Head.data(), Head.size());
    const std::uint64_t RecordBytes = TBodyReader(Head).Number();
    // Tested before the resize, because the checksum is not verified yet and a damaged length
    // would otherwise decide how much memory is taken.
    if (RecordBytes > MostRecordBytes)
        FailLayout();
    // The record, then level, row, tile size and the pixels' size.
    Head.resize(RecordBytes + 4 * NumberBytes);
    FFile.Read(NumberBytes, Head.data(), Head.size());
    FHeadSum.Add(Head.data(), Head.size());
    TBodyReader Body(Head);
    const std::uint8_t* Record = Body.Take(RecordBytes);
    try {
        FRecord = TRunRecord::Parse(std::string(Record, Record + RecordBytes), FileName);
    } catch (const std::runtime_error& Error) {
        // Rethrown as the one type that Open and HasPartRowsOf catch as damage.
        throw EDamagedRunFile(Error.what());
    }
    // Clamped before narrowing to int, so that a damaged 2^32 becomes 31 and does not wrap to
    // level 0.
    FLevel = int(std::min<std::uint64_t>(Body.Number(), 31));
    FRow = int(std::min<std::uint64_t>(Body.Number(), 1u << 30));
    FTileSize = int(std::min<std::uint64_t>(Body.Number(), 1u << 16));
    FPixelBytes = Body.Number();
    // With a record of 200 bytes, Head now holds 232 and the pixels start at 240.
    FPixelOffset = NumberBytes + Head.size();
    // The pixels must fill the rest of the body exactly; a file without tiles has zero on both
    // sides.
    if (FFile.BodySize() - FPixelOffset != FPixelBytes)
        FailLayout();
}

void TPartRowsFile::ReadTile(int Column, TTileBitmap& Tile, TChecksum& Sum) const {
    // A wrong tile size is the caller's mistake, not damage, so it is a logic_error that the
    // handlers for damaged files let through.
    if (Tile.Width() != FTileSize)
        throw std::logic_error("a part's tile read into a tile of another size");
    const std::uint64_t RowBytes = 3 * std::uint64_t(FTileSize);
    const std::uint64_t TileBytes = RowBytes * std::uint64_t(FTileSize);
    // With 786432 pixel bytes and 256-pixel tiles, column 3 ends exactly at the limit and column 4
    // is refused.
    if (Column < 0 || (std::uint64_t(Column) + 1) * TileBytes > FPixelBytes)
        FailLayout();
    const std::vector<iovec> Rows = RowPieces(Tile);
    FFile.ReadInto(FPixelOffset + Column * TileBytes, Rows.data(), int(Rows.size()));
    // Sums the pixel bytes without row padding, in the order AddTile wrote them.
    for (const iovec& Piece : Rows)
        Sum.Add(static_cast<const std::uint8_t*>(Piece.iov_base), Piece.iov_len);
}

bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record) {
    try {
        const auto Rows = TPartRowsFile::Open(Folder, Record.Part, Record.Parts);
        // Comparing records needs only the head, so rows of another run are turned down before
        // Check reads the whole file.
        if (!Rows || Rows->Record() != Record)
            return false;
        Rows->Check();
        return true;
    } catch (const EDamagedRunFile&) {
        // Damaged rows count as absent, so a resumed part does not take itself for finished.
        return false;
    }
}

void RemovePartRows(const std::string& Folder, int Part, int Parts) {
    RemoveRunFile(Folder + "/" + PartRowsName(Part, Parts));
}

} // namespace zentrova
