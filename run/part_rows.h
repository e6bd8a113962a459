// Part rows: what a finished part of an image (--part K/N) leaves in the shared folder for the
// gather, as the hidden file ".zentrova-gather-part-K-of-N": the part's run record, and with a
// pyramid the slices of the lower tile rows that its band's edges cut (band_slices.h), exactly
// as the part computed them, which the gather stacks with the other parts' into whole rows. It
// is a checked file (checked_file.h), put in place under its name as the part's last step, so
// its presence says the part finished. WritePartRows writes one, TPartRowsFile reads one back a
// slice at a time.
#pragma once

#include "band_slices.h"
#include "checked_file.h"
#include "run_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

// ".zentrova-gather-part-K-of-N"
std::string PartRowsName(int Part, int Parts);

// Writes the file of the part that Record describes into Folder, whole, with Slices of tiles of
// TileSize pixels (none for a run without a pyramid). Fails as WriteSegmentFile does.
void WritePartRows(const std::string& Folder, const TRunRecord& Record, int TileSize,
                   const std::vector<TBandSlice>& Slices);

// Where one slice is: its place in the pyramid, and its pixels' place in the file's body.
struct TSliceHead {
    int Level = 0;
    int Row = 0;
    int FirstRow = 0;
    int EndRow = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Bytes = 0;
};

// The file of one part, open: its record and the heads of its slices read, their pixels left
// on disk until one is asked for.
class TPartRowsFile {
  public:
    // The file of Part of Parts in Folder; nothing when there is none. Fails with
    // EDamagedRunFile, saying why, when it is there but cut short or not laid out as written
    // (its checksum's verdict first, should it not match). The checksum of a file that opens is
    // left to Check or to reading it through.
    static std::optional<TPartRowsFile> Open(const std::string& Folder, int Part, int Parts);

    const TRunRecord& Record() const { return FRecord; }
    int TileSize() const { return FTileSize; }
    const std::vector<TSliceHead>& Slices() const { return FSlices; }

    // Reads the whole file; fails with EDamagedRunFile when its checksum does not match.
    void Check() const { FFile.Check(); }
    // The pixels of slice Index into Target (its Bytes), added to Sum. Every slice read in
    // order into a Sum that started as HeadSum is a check of the whole file as it is read:
    // Confirm(Sum) then fails as Check does. Fails with EDamagedRunFile when the file cannot
    // be read.
    void ReadSlice(std::size_t Index, std::uint8_t* Target, TChecksum& Sum) const;
    const TChecksum& HeadSum() const { return FHeadSum; }
    void Confirm(const TChecksum& Sum) const { FFile.Confirm(Sum); }

  private:
    explicit TPartRowsFile(TCheckedFileReader File) : FFile(std::move(File)) {}
    // The record and the slices' heads; fails with EDamagedRunFile when they do not read.
    void ReadHead(const std::string& FileName);

    TCheckedFileReader FFile;
    TRunRecord FRecord;
    int FTileSize = 0;
    std::vector<TSliceHead> FSlices;
    TChecksum FHeadSum; // of the body before the pixels
};

// Whether Folder holds whole rows of the part that Record describes, made by that very run.
bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record);
// Fails as RemoveRunFile does.
void RemovePartRows(const std::string& Folder, int Part, int Parts);

} // namespace zentrova
