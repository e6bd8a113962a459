#include "part_rows.h"

#include <algorithm>

namespace zentrova {

namespace {

constexpr TFileMagic Magic = {'Z', 'N', 'T', 'R', 'P', 'R', 'T', '1'};

} // namespace

std::string PartRowsName(int Part, int Parts) {
    return ".zentrova-gather-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

void WritePartRows(const std::string& Folder, const TPartRows& Rows) {
    TBodyWriter Body;
    const std::string Record = Rows.Record.Text();
    Body.Number(Record.size());
    Body.Bytes(reinterpret_cast<const std::uint8_t*>(Record.data()), Record.size());
    Body.Number(std::uint64_t(Rows.Level));
    Body.Number(std::uint64_t(Rows.Row));
    Body.Number(std::uint64_t(Rows.TileSize));
    Body.Number(Rows.Pixels.size());
    Body.Bytes(Rows.Pixels.data(), Rows.Pixels.size());
    WriteCheckedFile(Folder + "/" + PartRowsName(Rows.Record.Part, Rows.Record.Parts), Magic,
                     Body.Body());
}

std::optional<TPartRows> ReadPartRows(const std::string& Folder, int Part, int Parts) {
    const std::string FileName = Folder + "/" + PartRowsName(Part, Parts);
    const auto Body = ReadCheckedFile(FileName, Magic);
    if (!Body)
        return std::nullopt;
    TBodyReader Reader(*Body);
    TPartRows Rows;
    const std::uint64_t RecordSize = Reader.Number();
    const std::uint8_t* Record = Reader.Take(RecordSize);
    try {
        Rows.Record = TRunRecord::Parse(std::string(Record, Record + RecordSize), FileName);
    } catch (const std::runtime_error& Error) {
        throw EDamagedRunFile(Error.what());
    }
    Rows.Level = int(std::min<std::uint64_t>(Reader.Number(), 31));
    Rows.Row = int(std::min<std::uint64_t>(Reader.Number(), 1u << 30));
    Rows.TileSize = int(std::min<std::uint64_t>(Reader.Number(), 1u << 16));
    const std::uint64_t PixelBytes = Reader.Number();
    const std::uint8_t* Pixels = Reader.Take(PixelBytes);
    Rows.Pixels.assign(Pixels, Pixels + PixelBytes);
    if (!Reader.AtEnd())
        throw EDamagedRunFile("it is not one this program writes");
    return Rows;
}

bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record) {
    try {
        const auto Rows = ReadPartRows(Folder, Record.Part, Record.Parts);
        return Rows && Rows->Record == Record;
    } catch (const EDamagedRunFile&) {
        return false;
    }
}

void RemovePartRows(const std::string& Folder, int Part, int Parts) {
    RemoveRunFile(Folder + "/" + PartRowsName(Part, Parts));
}

} // namespace zentrova
