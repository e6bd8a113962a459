// TRunRecord: what a command-line run is making, written into its output folder as the hidden
// file ".zentrova-run" when the run starts and removed as its very last step, so that a folder
// that holds one holds an unfinished run. A run may be continued only for the same source,
// unchanged, with the same options that change bytes, by the same version of the program. The
// file is a few lines of "key value" text, written whole or not at all.
#pragma once

#include "color.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zentrova {

inline constexpr char RunRecordName[] = ".zentrova-run";

struct TRunOptions {
    int SegmentSize = 256;
    TColor EmptyColor = 0;
    TColor BorderColor = 0;
    bool Pyramid = false;
    bool Viewer = false;
};

struct TRunRecord {
    std::string Version;
    std::string Source; // absolute, without "." or ".." parts
    std::int64_t SourceSize = 0;
    std::int64_t SourceModified = 0; // nanoseconds since the epoch
    int Width = 0;                   // biWidth as stored
    int StoredHeight = 0;            // biHeight as stored: its sign gives the row order
    std::int64_t PixelOffset = 0;
    int SegmentSize = 256;
    std::string EmptyColor; // "#RRGGBB"
    std::string BorderColor;
    bool Pyramid = false;
    bool Viewer = false;

    // The record of a run of this program (Version) over Source with Options. Opens the source
    // briefly, so it fails as opening it for a pass would (EFOpenError, EBitmapFormatError).
    static TRunRecord Of(const std::string& Source, const TRunOptions& Options,
                         const std::string& Version);
    // The grid's size power, as the pass computes it from the header.
    int SizePower() const;

    // Writes the record into Folder, replacing any earlier one; fails as WriteSegmentFile does.
    void Write(const std::string& Folder) const;
    // The record in Folder; nothing when there is none. Fails with std::runtime_error when the
    // file is there but cannot be read or is not a whole record.
    static std::optional<TRunRecord> Read(const std::string& Folder);

    // Why a run recorded as *this cannot be continued by a run that would record Wanted, in one
    // sentence that names what differs and both values; empty when nothing does.
    std::string DifferenceFrom(const TRunRecord& Wanted) const;

    bool operator==(const TRunRecord&) const = default;
};

// "#RRGGBB" of Color.
std::string ColorText(TColor Color);

} // namespace zentrova
