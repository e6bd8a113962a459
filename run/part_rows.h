// TPartRows: what a finished part of an image (--part K/N) leaves in the shared folder for the
// gather, as the hidden file ".zentrova-gather-part-K-of-N": the part's run record, and with a
// pyramid the pixels of the lowest level's tile row that lies wholly within the part's band,
// exactly as they went to the encoder, from which the gather builds the levels below. It is a
// checked file (checked_file.h), written as the part's last step, so its presence says the
// part finished.
#pragma once

#include "checked_file.h"
#include "run_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

struct TPartRows {
    TRunRecord Record;
    int Level = 0; // the level the pixels belong to; without a pyramid, no pixels
    int Row = 0;   // the tile row of that level
    int TileSize = 256;
    // The row's tiles left to right, each TileSize rows of 3 x TileSize bytes, top row first.
    std::vector<std::uint8_t> Pixels;
};

// ".zentrova-gather-part-K-of-N"
std::string PartRowsName(int Part, int Parts);

// Fails as WriteSegmentFile does.
void WritePartRows(const std::string& Folder, const TPartRows& Rows);
// The file of Part of Parts in Folder; nothing when there is none. Fails with EDamagedRunFile,
// saying why, when it is there but not whole (cut short, a checksum that does not match).
std::optional<TPartRows> ReadPartRows(const std::string& Folder, int Part, int Parts);

// Whether Folder holds whole rows of the part that Record describes, made by that very run.
bool HasPartRowsOf(const std::string& Folder, const TRunRecord& Record);
// Fails as RemoveRunFile does.
void RemovePartRows(const std::string& Folder, int Part, int Parts);

} // namespace zentrova
