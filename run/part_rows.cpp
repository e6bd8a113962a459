#include "part_rows.h"

#include <algorithm>
#include <cstring>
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

} // namespace

std::string PartRowsName(int Part, int Parts) {
    return ".zentrova-gather-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

void TPartRows::AddTile(const TTileBitmap& Tile, int Tiles) {
    const std::size_t RowBytes = 3 * std::size_t(Tile.Width());
    const std::size_t TileBytes = RowBytes * std::size_t(Tile.Height());
    if (Pixels.Size() == 0)
        Pixels = TLargeBuffer(TileBytes * std::size_t(Tiles));
    if (TileBytes > Pixels.Size() - PixelBytes)
        throw std::logic_error("more tiles than a part's row holds");
    for (int Y = 0; Y < Tile.Height(); ++Y, PixelBytes += RowBytes)
        std::memcpy(Pixels.Data() + PixelBytes, Tile.ScanLine(Y), RowBytes);
}

void WritePartRows(const std::string& Folder, const TPartRows& Rows) {
    TBodyWriter Body;
    const std::string Record = Rows.Record.Text();
    Body.Number(Record.size());
    Body.Bytes(reinterpret_cast<const std::uint8_t*>(Record.data()), Record.size());
    Body.Number(std::uint64_t(Rows.Level));
    Body.Number(std::uint64_t(Rows.Row));
    Body.Number(std::uint64_t(Rows.TileSize));
    Body.Number(Rows.PixelBytes);
    Body.Bytes(Rows.Pixels.Data(), Rows.PixelBytes);
    WriteCheckedFile(Folder + "/" + PartRowsName(Rows.Record.Part, Rows.Record.Parts), Magic, Body);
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
    std::vector<std::uint8_t> Head(NumberBytes);
    FFile.Read(0, Head.data(), Head.size());
    FHeadSum.Add(Head.data(), Head.size());
    const std::uint64_t RecordBytes = TBodyReader(Head).Number();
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
        throw EDamagedRunFile(Error.what());
    }
    FLevel = int(std::min<std::uint64_t>(Body.Number(), 31));
    FRow = int(std::min<std::uint64_t>(Body.Number(), 1u << 30));
    FTileSize = int(std::min<std::uint64_t>(Body.Number(), 1u << 16));
    FPixelBytes = Body.Number();
    FPixelOffset = NumberBytes + Head.size();
    if (FFile.BodySize() - FPixelOffset != FPixelBytes)
        FailLayout();
}

void TPartRowsFile::ReadTile(int Column, TTileBitmap& Tile, TChecksum& Sum) const {
    if (Tile.Width() != FTileSize)
        throw std::logic_error("a part's tile read into a tile of another size");
    const std::uint64_t RowBytes = 3 * std::uint64_t(FTileSize);
    const std::uint64_t TileBytes = RowBytes * std::uint64_t(FTileSize);
    if (Column < 0 || (std::uint64_t(Column) + 1) * TileBytes > FPixelBytes)
        FailLayout();
    // Rows with no padding between them are one piece: one copy out of the system's cache.
    const bool Packed = Tile.RowStride() == RowBytes;
    std::vector<iovec> Rows(Packed ? 1 : FTileSize);
    for (std::size_t Y = 0; Y < Rows.size(); ++Y)
        Rows[Y] = {Tile.ScanLine(int(Y)), Packed ? TileBytes : RowBytes};
    FFile.ReadInto(FPixelOffset + Column * TileBytes, Rows.data(), int(Rows.size()));
    for (const iovec& Piece : Rows)
        Sum.Add(static_cast<const std::uint8_t*>(Piece.iov_base), Piece.iov_len);
}

bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record) {
    try {
        const auto Rows = TPartRowsFile::Open(Folder, Record.Part, Record.Parts);
        if (!Rows || Rows->Record() != Record)
            return false;
        Rows->Check();
        return true;
    } catch (const EDamagedRunFile&) {
        return false;
    }
}

void RemovePartRows(const std::string& Folder, int Part, int Parts) {
    RemoveRunFile(Folder + "/" + PartRowsName(Part, Parts));
}

} // namespace zentrova
