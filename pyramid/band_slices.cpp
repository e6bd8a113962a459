/*
 * Halves a block's tiles into one open tile row per level and turns each row into a slice when it
 * closes. Open starts a row and closes the one before it, HalveInto writes pixels, Made records
 * which pixel rows are complete, and Close emits the slice and halves its tiles into the level
 * below, which can close a row there in turn. FLevels carries this state between calls. SaveState
 * and RestoreState move it, with the finished slices, through a flat byte string.
 */
#include "band_slices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zentrova {

namespace {

// Eight bytes, least significant first, whatever the host's byte order. The row number -1 becomes
// eight 0xFF bytes, which Number turns back into -1.
void PutNumber(std::vector<std::uint8_t>& Bytes, std::int64_t Value) {
    for (int Byte = 0; Byte < 8; ++Byte)
        Bytes.push_back(std::uint8_t(std::uint64_t(Value) >> (8 * Byte)));
}

// A cursor over the caller's bytes, which it does not copy, so they must outlive it.
class TStateReader {
  public:
    TStateReader(const std::uint8_t* At, std::size_t Size) : FAt(At), FEnd(At + Size) {}
    // The range is checked on all 64 bits, so callers can narrow the result to int without losing
    // anything.
    std::int64_t Number(std::int64_t Least, std::int64_t Most) {
        const std::uint8_t* Bytes = Take(8);
        std::uint64_t Value = 0;
        for (int Byte = 0; Byte < 8; ++Byte)
            Value |= std::uint64_t(Bytes[Byte]) << (8 * Byte);
        if (std::int64_t(Value) < Least || std::int64_t(Value) > Most)
            Fail();
        return std::int64_t(Value);
    }
    const std::uint8_t* Take(std::size_t Count) {
        // Compares with the bytes left, because moving FAt forward first could take it past the
        // end.
        if (std::size_t(FEnd - FAt) < Count)
            Fail();
        const std::uint8_t* Taken = FAt;
        FAt += Count;
        return Taken;
    }
    bool AtEnd() const { return FAt == FEnd; }
    [[noreturn]] static void Fail() { throw std::invalid_argument("not a band's saved slices"); }

  private:
    const std::uint8_t* FAt;
    const std::uint8_t* FEnd;
};

} // namespace

TBandSlices::TBandSlices(int TileSize, int TopLevel, std::optional<TImageExtent> Extent)
    : FTileSize(TileSize), FTopLevel(TopLevel), FExtent(Extent), FLevels(TopLevel) {}

void TBandSlices::StartBlock(int Level) {
    // From the top down, since closing a level adds pixels to the one below. With TopLevel 5,
    // StartBlock(3) closes 4, then 3.
    for (int Finished = FTopLevel - 1; Finished >= Level; --Finished)
        Close(Finished);
}

void TBandSlices::AddTile(const TTileBitmap& Tile, int Level, int Column, int Row) {
    HalveInto(Level - 1, Tile, Column, Row);
    // Pixel rows count as made only once the last column is in. With 256-pixel tiles, row 5 then
    // completes rows 128 to 256 of row 2 below.
    if (Column == (1 << Level) - 1) {
        const int Half = FTileSize / 2;
        Made(Level - 1, Row / 2, Row % 2 * Half, Row % 2 * Half + Half);
    }
}

std::vector<TBandSlice> TBandSlices::Finish() {
    for (int Level = FTopLevel - 1; Level >= 0; --Level)
        Close(Level);
    // A member is not moved implicitly on return; without the move all pixels would be copied.
    return std::move(FSlices);
}

TBandSlices::TCutRow& TBandSlices::Open(int Level, int Row) {
    TCutRow& Cut = FLevels[Level];
    if (Cut.Row != Row) {
        Close(Level);
        Cut.Row = Row;
        // -1 marks a row that is open but has no complete pixel rows yet.
        Cut.FirstRow = Cut.EndRow = -1;
    }
    // The bitmaps are allocated once and reused, so pixels of an earlier row remain outside the
    // range that Made records.
    if (Cut.Tiles.empty())
        Cut.Tiles.assign(std::size_t(1) << Level, TTileBitmap(FTileSize));
    return Cut;
}

void TBandSlices::HalveInto(int Level, const TTileBitmap& Tile, int Column, int Row) {
    TCutRow& Cut = Open(Level, Row / 2);
    const int Half = FTileSize / 2;
    TTileBitmap& Target = Cut.Tiles[Column / 2];
    // The image's extent at the input's level; without one every pixel counts.
    int ValidWidth = FTileSize, ValidHeight = FTileSize;
    if (FExtent) {
        // The input lies one level above Level, hence one halving fewer.
        const TImageExtent Input = FExtent->Halved(FTopLevel - Level - 1);
        // With width 1000 and 256-pixel tiles, column 3 has 232 valid pixels and column 4 has -24,
        // which HalveTileWithin treats as having no edge to correct.
        ValidWidth = int(std::min<std::int64_t>(FTileSize, std::int64_t(Input.Width) -
                                                               std::int64_t(Column) * FTileSize));
        ValidHeight = int(std::min<std::int64_t>(FTileSize, std::int64_t(Input.Height) -
                                                                std::int64_t(Row) * FTileSize));
    }
    HalveTileWithin(Tile, ValidWidth, ValidHeight,
                    Target.ScanLine(Row % 2 * Half) + 3 * std::size_t(Column % 2 * Half),
                    Target.RowStride());
}

void TBandSlices::Made(int Level, int Row, int FirstRow, int EndRow) {
    TCutRow& Cut = Open(Level, Row);
    // A slice holds a single range, so each later piece must start where the last ended.
    if (Cut.FirstRow < 0)
        Cut.FirstRow = FirstRow;
    else if (Cut.EndRow != FirstRow)
        throw std::logic_error("a band's pixel rows out of order");
    Cut.EndRow = EndRow;
}

void TBandSlices::Close(int Level) {
    TCutRow& Cut = FLevels[Level];
    if (Cut.Row < 0)
        return;
    const int Row = Cut.Row;
    // Marks the row closed, so another Close does nothing and the next Open starts afresh; Row
    // keeps the number for the steps below.
    Cut.Row = -1;
    if (Cut.FirstRow < 0)
        return;
    TBandSlice Slice{Level, Row, Cut.FirstRow, Cut.EndRow, {}};
    const std::size_t RowBytes = 3 * std::size_t(FTileSize);
    Slice.Pixels.resize(Cut.Tiles.size() * std::size_t(Cut.EndRow - Cut.FirstRow) * RowBytes);
    std::uint8_t* To = Slice.Pixels.data();
    for (const TTileBitmap& Tile : Cut.Tiles)
        for (int Y = Cut.FirstRow; Y < Cut.EndRow; To += RowBytes, ++Y)
            std::memcpy(To, std::as_const(Tile).ScanLine(Y), RowBytes);
    FSlices.push_back(std::move(Slice));
    if (Level == 0)
        return;
    // Whole tiles are halved, meaningless rows included; the range passed to Made leaves those
    // out.
    for (int Column = 0; Column < int(Cut.Tiles.size()); ++Column)
        HalveInto(Level - 1, Cut.Tiles[Column], Column, Row);
    const int Half = FTileSize / 2;
    // With 256-pixel tiles, rows 0 to 128 of row 3 become rows 128 to 192 of row 1.
    Made(Level - 1, Row / 2, Row % 2 * Half + Cut.FirstRow / 2, Row % 2 * Half + Cut.EndRow / 2);
}

// Call it between top-level rows: pixels halved from an unfinished row are not yet recorded by
// Made and would be lost.
std::vector<std::uint8_t> TBandSlices::SaveState() const {
    std::vector<std::uint8_t> State;
    const auto PutSlice = [&](const TBandSlice& Slice) {
        for (const int Number : {Slice.Level, Slice.Row, Slice.FirstRow, Slice.EndRow})
            PutNumber(State, Number);
        State.insert(State.end(), Slice.Pixels.begin(), Slice.Pixels.end());
    };
    PutNumber(State, std::int64_t(FSlices.size()));
    for (const TBandSlice& Slice : FSlices)
        PutSlice(Slice);
    // Each level's row as the slice it would be now.
    const std::size_t RowBytes = 3 * std::size_t(FTileSize);
    for (int Level = 0; Level < FTopLevel; ++Level) {
        const TCutRow& Cut = FLevels[Level];
        const bool Held = Cut.Row >= 0 && Cut.FirstRow >= 0;
        TBandSlice Slice{
            Level, Held ? Cut.Row : -1, Held ? Cut.FirstRow : 0, Held ? Cut.EndRow : 0, {}};
        for (const TTileBitmap& Tile : Held ? Cut.Tiles : std::vector<TTileBitmap>{})
            for (int Y = Cut.FirstRow; Y < Cut.EndRow; ++Y)
                Slice.Pixels.insert(Slice.Pixels.end(), Tile.ScanLine(Y),
                                    Tile.ScanLine(Y) + RowBytes);
        PutSlice(Slice);
    }
    return State;
}

void TBandSlices::RestoreState(const std::uint8_t* State, std::size_t Size) {
    TStateReader Reader(State, Size);
    const std::size_t RowBytes = 3 * std::size_t(FTileSize);
    const auto TakeSlice = [&](bool Held) {
        TBandSlice Slice;
        Slice.Level = int(Reader.Number(0, FTopLevel - 1));
        // Only a level's open row may be -1, meaning none; a finished slice needs a real row.
        Slice.Row = int(Reader.Number(Held ? -1 : 0, (std::int64_t(1) << Slice.Level) - 1));
        Slice.FirstRow = int(Reader.Number(0, FTileSize));
        Slice.EndRow = int(Reader.Number(Slice.FirstRow, FTileSize));
        const std::size_t Bytes = Slice.Row < 0 ? 0
                                                : (std::size_t(1) << Slice.Level) * RowBytes *
                                                      std::size_t(Slice.EndRow - Slice.FirstRow);
        const std::uint8_t* Pixels = Reader.Take(Bytes);
        Slice.Pixels.assign(Pixels, Pixels + Bytes);
        return Slice;
    };
    // Each slice takes at least four 8-byte numbers, so 100 bytes can hold no more than 3.
    const std::int64_t Count = Reader.Number(0, std::int64_t(Size / 32));
    std::vector<TBandSlice> Slices;
    for (std::int64_t Index = 0; Index < Count; ++Index)
        Slices.push_back(TakeSlice(false));
    std::vector<TBandSlice> Rows;
    for (int Level = 0; Level < FTopLevel; ++Level) {
        Rows.push_back(TakeSlice(true));
        if (Rows.back().Level != Level)
            TStateReader::Fail();
    }
    if (!Reader.AtEnd())
        TStateReader::Fail();
    // Members change only after the whole input has been accepted, so a rejected State leaves them
    // as they were.
    FSlices = std::move(Slices);
    for (const TBandSlice& Held : Rows) {
        TCutRow& Cut = FLevels[Held.Level];
        // Keeps Open from closing an old row and emitting a slice of it.
        Cut.Row = -1;
        if (Held.Row < 0)
            continue;
        Open(Held.Level, Held.Row);
        // Replaces the -1 marks that Open has just set.
        Cut.FirstRow = Held.FirstRow;
        Cut.EndRow = Held.EndRow;
        const std::uint8_t* From = Held.Pixels.data();
        for (TTileBitmap& Tile : Cut.Tiles)
            for (int Y = Held.FirstRow; Y < Held.EndRow; From += RowBytes, ++Y)
                std::memcpy(Tile.ScanLine(Y), From, RowBytes);
    }
}

} // namespace zentrova
