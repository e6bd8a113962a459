/*
 * Keeps a finished part's run record and edge slices in one checksummed file and reads them back
 * for the gather. The body runs in a fixed order: record length and text, tile size, slice count,
 * the slice heads, then the pixels. Opening reads as far as the heads and works out where each
 * slice's pixels lie, so a caller can fetch one slice at a time. The writer and the head reader
 * must change together, since the body carries no field names or offsets.
 */
#include "part_rows.h"

#include <algorithm>
#include <stdexcept>

namespace zentrova {

namespace {

constexpr TFileMagic Magic = {'Z', 'N', 'T', 'R', 'P', 'R', 'T', '3'};
constexpr std::uint64_t NumberBytes = 8;
// A record is a few lines of text; a larger size is damage, not a record to read.
constexpr std::uint64_t MostRecordBytes = 1 << 20;
// A band's edges cut at most one row of each level each.
constexpr std::uint64_t MostSlices = 2 * 31;
// Level, tile row, first pixel row and end pixel row, in the order WritePartRows stores them.
constexpr std::uint64_t SliceHeadNumbers = 4;

[[noreturn]] void FailLayout() {
    throw EDamagedRunFile("it is not one this program writes");
}

// A slice spans its level's full width at three bytes a pixel: level 2, rows 0 to 128 and tiles of
// 256 give 4 * 128 * 3 * 256 = 393216 bytes. Widening before the shift keeps deep levels from
// overflowing int.
std::uint64_t SliceBytes(int Level, int FirstRow, int EndRow, int TileSize) {
    return (std::uint64_t(1) << Level) * std::uint64_t(EndRow - FirstRow) * 3 *
           std::uint64_t(TileSize);
}

} // namespace

std::string PartRowsName(int Part, int Parts) {
    return ".zentrova-gather-part-" + std::to_string(Part) + "-of-" + std::to_string(Parts);
}

void WritePartRows(const std::string& Folder, const TRunRecord& Record, int TileSize,
                   const std::vector<TBandSlice>& Slices) {
    TCheckedFileWriter File(Folder + "/" + PartRowsName(Record.Part, Record.Parts), Magic);
    const std::string Text = Record.Text();
    File.Number(Text.size());
    File.Bytes(reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size());
    File.Number(std::uint64_t(TileSize));
    File.Number(Slices.size());
    for (const TBandSlice& Slice : Slices)
        for (const int Number : {Slice.Level, Slice.Row, Slice.FirstRow, Slice.EndRow})
            File.Number(std::uint64_t(Number));
    // Pixels follow in the order of the heads, because a reader finds each slice by adding up the
    // sizes before it.
    for (const TBandSlice& Slice : Slices)
        File.Bytes(Slice.Pixels.data(), Slice.Pixels.size());
    File.Commit();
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
    std::uint64_t At = 0;
    // Count bytes of the head at At, added to its checksum.
    const auto Read = [&](std::uint64_t Count) {
        // Checked before the buffer is allocated, so a damaged length cannot ask for more than the
        // body holds; the min keeps the unsigned subtraction from wrapping.
        if (Count > FFile.BodySize() - std::min(At, FFile.BodySize()))
            FailLayout();
        std::vector<std::uint8_t> Bytes(Count);
        FFile.Read(At, Bytes.data(), Bytes.size());
        // Every head byte has to pass through here once, in file order, or a sum continued over
        // the slices would not match the file's.
        FHeadSum.Add(Bytes.data(), Bytes.size());
        At += Count;
        return Bytes;
    };
    const std::uint64_t RecordBytes = TBodyReader(Read(NumberBytes)).Number();
    if (RecordBytes > MostRecordBytes)
        FailLayout();
    const std::vector<std::uint8_t> Text = Read(RecordBytes);
    try {
        FRecord = TRunRecord::Parse(std::string(Text.begin(), Text.end()), FileName);
    } catch (const std::runtime_error& Error) {
        // Rethrown as damage so that Open's handler lets the checksum speak first and
        // HasPartRowsOf answers false.
        throw EDamagedRunFile(Error.what());
    }
    const std::vector<std::uint8_t> Counts = Read(2 * NumberBytes);
    TBodyReader CountReader(Counts);
    FTileSize = int(std::min<std::uint64_t>(CountReader.Number(), 1u << 16));
    const std::uint64_t Count = CountReader.Number();
    if (FTileSize < 2 || FTileSize % 2 != 0 || Count > MostSlices)
        FailLayout();
    const std::vector<std::uint8_t> Heads = Read(Count * SliceHeadNumbers * NumberBytes);
    TBodyReader HeadReader(Heads);
    std::uint64_t Offset = At;
    for (std::uint64_t Index = 0; Index < Count; ++Index) {
        TSliceHead Head;
        // Clamped before narrowing, so that 2^32 + 3 does not pass as level 3. A level clamped to
        // 31 is refused below, as 1 << 31 is negative and no row is under it.
        Head.Level = int(std::min<std::uint64_t>(HeadReader.Number(), 31));
        Head.Row = int(std::min<std::uint64_t>(HeadReader.Number(), 1u << 30));
        Head.FirstRow = int(std::min<std::uint64_t>(HeadReader.Number(), 1u << 16));
        Head.EndRow = int(std::min<std::uint64_t>(HeadReader.Number(), 1u << 16));
        if (Head.Row >= (1 << Head.Level) || Head.FirstRow >= Head.EndRow ||
            Head.EndRow > FTileSize)
            FailLayout();
        Head.Offset = Offset;
        Head.Bytes = SliceBytes(Head.Level, Head.FirstRow, Head.EndRow, FTileSize);
        Offset += Head.Bytes;
        FSlices.push_back(Head);
    }
    // The sizes must add up to exactly the body's end; missing or surplus pixel bytes are refused
    // here.
    if (Offset != FFile.BodySize())
        FailLayout();
}

void TPartRowsFile::ReadSlice(std::size_t Index, std::uint8_t* Target, TChecksum& Sum) const {
    const TSliceHead& Head = FSlices.at(Index);
    FFile.Read(Head.Offset, Target, Head.Bytes);
    Sum.Add(Target, Head.Bytes);
}

bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record) {
    try {
        const auto Rows = TPartRowsFile::Open(Folder, Record.Part, Record.Parts);
        // The name tells only K and N, so rows left by a run with other options are told apart by
        // their record.
        if (!Rows || Rows->Record() != Record)
            return false;
        Rows->Check();
        return true;
    } catch (const EDamagedRunFile&) {
        // Damaged rows count as none, so PlanResume does not take the part as finished.
        return false;
    }
}

void RemovePartRows(const std::string& Folder, int Part, int Parts) {
    RemoveRunFile(Folder + "/" + PartRowsName(Part, Parts));
}

} // namespace zentrova
