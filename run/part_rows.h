// Part rows: what a finished part of an image (--part K/N) leaves in the shared folder for the
// gather, as the hidden file ".zentrova-gather-part-K-of-N": the part's run record, and with a
// pyramid the pixels of the lowest level's tile row that lies wholly within the part's band,
// exactly as they went to the encoder, from which the gather builds the levels below. It is a
// checked file (checked_file.h), written as the tiles come and put in place under its name as
// the part's last step, so its presence says the part finished. TPartRowsWriter writes one,
// TPartRowsFile reads one back a tile at a time.
#pragma once

#include "checked_file.h"
#include "run_record.h"
#include "tile_bitmap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

// ".zentrova-gather-part-K-of-N"
std::string PartRowsName(int Part, int Parts);

// Writes a part's file as its pass hands over the tiles of the lowest level: the head (the
// record and the row's place) at the first tile, each tile's pixels as it comes, and the file
// appears under its name, whole, at Finish. Without tiles (a run without a pyramid) Finish
// writes the head alone. Fails as WriteSegmentFile does; dropped unfinished, it leaves nothing.
class TPartRowsWriter {
  public:
    // Level and Row: the lowest level's tile row within the part's band, whose tiles go to
    // AddTile; a part without a pyramid gives the top level.
    TPartRowsWriter(std::string Folder, TRunRecord Record, int Level, int Row);

    // Tile Column of the row, in order from 0. Fails with std::logic_error out of order.
    void AddTile(const TTileBitmap& Tile, int Column);
    // Fails with std::logic_error when the row has tiles but not all of them came.
    void Finish();

  private:
    void Begin(int TileSize, std::uint64_t PixelBytes);

    std::string FFolder;
    TRunRecord FRecord;
    int FLevel;
    int FRow;
    std::optional<TCheckedFileWriter> FFile;
    int FNextColumn = 0;
};

// The file of one part, open: its record and the place of its row read, its pixels left on
// disk until a tile is asked for.
class TPartRowsFile {
  public:
    // The file of Part of Parts in Folder; nothing when there is none. Fails with
    // EDamagedRunFile, saying why, when it is there but cut short or not laid out as written
    // (its checksum's verdict first, should it not match). The checksum of a file that opens is
    // left to Check or to reading it through.
    static std::optional<TPartRowsFile> Open(const std::string& Folder, int Part, int Parts);

    const TRunRecord& Record() const { return FRecord; }
    int Level() const { return FLevel; }
    int Row() const { return FRow; }
    int TileSize() const { return FTileSize; }
    std::uint64_t PixelBytes() const { return FPixelBytes; }

    // Reads the whole file; fails with EDamagedRunFile when its checksum does not match.
    void Check() const { FFile.Check(); }
    // Tile Column of the row into Tile, which has the file's tile size, its bytes added to Sum.
    // Fails with EDamagedRunFile when the row holds no such tile or the file cannot be read.
    // Every tile read in order into a Sum that started as HeadSum is a check of the whole file
    // as it is read: Confirm(Sum) then fails as Check does.
    void ReadTile(int Column, TTileBitmap& Tile, TChecksum& Sum) const;
    const TChecksum& HeadSum() const { return FHeadSum; }
    void Confirm(const TChecksum& Sum) const { FFile.Confirm(Sum); }

  private:
    explicit TPartRowsFile(TCheckedFileReader File) : FFile(std::move(File)) {}
    // The record and the place of the row; fails with EDamagedRunFile when they do not read.
    void ReadHead(const std::string& FileName);

    TCheckedFileReader FFile;
    TRunRecord FRecord;
    int FLevel = 0;
    int FRow = 0;
    int FTileSize = 0;
    std::uint64_t FPixelOffset = 0; // in the body
    std::uint64_t FPixelBytes = 0;
    TChecksum FHeadSum; // of the body before the pixels
};

// Whether Folder holds whole rows of the part that Record describes, made by that very run.
bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record);
// Fails as RemoveRunFile does.
void RemovePartRows(const std::string& Folder, int Part, int Parts);

} // namespace zentrova
