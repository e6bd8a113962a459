// TRunRecord: what a command-line run is making, written into its output folder as the hidden
// file ".zentrova-run" when the run starts and removed as its very last step, so that a folder
// that holds one holds an unfinished run. A run may be continued only for the same source,
// unchanged, with the same options that change bytes, by the same version of the program. The
// file is a few lines of "key value" text, written whole or not at all.
//
// A run that cuts one part of an image (--part K/N) records that too, under a name of its own
// (".zentrova-run-part-K-of-N"), so that the parts of one image share a folder.
#pragma once

#include "bmp_source.h"
#include "color.h"
#include "tile_format.h"
#include "tile_layout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrova {

inline constexpr char RunRecordName[] = ".zentrova-run";

struct TRunOptions {
    int SegmentSize = 256;
    TColor EmptyColor = 0;
    TColor BorderColor = 0;
    bool Pyramid = false;
    bool Viewer = false;
    TLayoutKind Layout = TLayoutKind::Xyz;
    std::string IiifId = ""; // with the IIIF layout: its id as given, or empty
    bool BigTiff = false;    // with the TIFF layout: BigTIFF whatever the image's size
    TTileFormat TileFormat;  // with a pyramid: how its tiles are encoded
    bool KeepColors = false; // the source's pixels as stored, not through its profile
};

struct TRunRecord {
    std::string Version;
    std::string Source;               // absolute, without "." or ".." parts
    std::string SourceFormat = "bmp"; // as IImageSource::Format names it
    std::int64_t SourceSize = 0;
    std::int64_t SourceModified = 0; // nanoseconds since the epoch
    int Width = 0;                   // biWidth as stored, or the image's width
    int StoredHeight = 0;            // biHeight as stored: its sign gives the row order; or the
                                     // image's height
    std::int64_t PixelOffset = 0;    // a bitmap's; 0 for other formats
    // The checksum of the embedded profile the pixels go through (color_profile.h); empty when
    // they are cut as stored, for want of a profile or with KeepColors.
    std::string SourceProfile;
    int SegmentSize = 256;
    std::string EmptyColor; // "#RRGGBB"
    std::string BorderColor;
    bool Pyramid = false;
    bool Viewer = false;
    // A layout that crops its tiles to the image ("dzi", "iiif") records it, and no border
    // colour, which it never shows; the empty colour stays, since alpha is blended over it.
    TLayoutKind Layout = TLayoutKind::Xyz;
    std::string IiifId;
    bool BigTiff = false; // asked for; a TIFF too large for a classic one is BigTIFF anyway
    // A pyramid's tiles; recorded only when not the default, JPEG q90, so that the record of a
    // run without --tile-format and --quality reads as before.
    TTileFormat TileFormat;
    bool KeepColors = false;
    int Part = 0;  // with Parts > 0: the part of the image this run cuts, 0 ... Parts - 1
    int Parts = 0; // 0: the run cuts the whole image
    // A part's band of grid rows, [BandFirstRow, BandEndRow), as GridBandOf gave it when the
    // part started; -1 in a record without one (a part cut under an earlier rule).
    int BandFirstRow = 0;
    int BandEndRow = 0;

    // The record of a run of this program (Version) over Source with Options. Opens the source
    // briefly (its header only), so it fails as opening it for a pass would (EFOpenError,
    // EBitmapFormatError, EInvalidGraphic).
    static TRunRecord Of(const std::string& Source, const TRunOptions& Options,
                         const std::string& Version, TSourceLock Lock = TSourceLock::Exclusive);
    // The grid's size power, as the pass computes it from the header.
    int SizePower() const;

    // The record's file name in its folder.
    std::string FileName() const;
    // The record as the text Write stores, and back; Parse fails as Read does, naming Where.
    std::string Text() const;
    static TRunRecord Parse(const std::string& Contents, const std::string& Where);
    // Writes the record into Folder, replacing any earlier one; fails as WriteSegmentFile does.
    void Write(const std::string& Folder) const;
    // The record Name in Folder; nothing when there is none. Fails with std::runtime_error when
    // the file is there but cannot be read or is not a whole record.
    static std::optional<TRunRecord> Read(const std::string& Folder,
                                          const std::string& Name = RunRecordName);

    // Why a run recorded as *this cannot be continued by a run that would record Wanted, in one
    // sentence that names what differs and both values; empty when nothing does.
    std::string DifferenceFrom(const TRunRecord& Wanted) const;

    bool operator==(const TRunRecord&) const = default;
};

// The layout a run of Record writes into Folder; an IIIF pyramid without an id of its own gets
// the folder's file:// URL (none when Folder is empty).
TTileLayout LayoutOf(const TRunRecord& Record, const std::string& Folder);

// What a finished pyramid of Record in loose files has in Folder beside its tiles: the entry file
// of a layout that crops, and the viewer page when the run asked for one. Fails as
// WriteSegmentFile does.
void WritePyramidDescription(const TRunRecord& Record, const std::string& Folder);
// The viewer page alone, when the run asked for one.
void WriteViewerPageOf(const TRunRecord& Record, const std::string& Folder);

// Record's empty colour.
TColor EmptyColorOf(const TRunRecord& Record);

// "#RRGGBB" of Color.
std::string ColorText(TColor Color);

// Removes one of a run's files; one that is not there is no error. Fails with EInOutError
// naming the file and the system's reason.
void RemoveRunFile(const std::string& FileName);

// ".zentrova-run-part-K-of-N"
std::string PartRecordName(int Part, int Parts);

// What one run cuts: top-level grid rows [FirstRow, EndRow), and with a pyramid the tiles of
// every level that lie wholly within them. A run of the whole image cuts every row. Part K of N
// cuts band K of PartBandsOf the image (part_bands.h); an empty band cuts nothing (FirstRow ==
// EndRow). Share: the part's share of the image's modelled work, 1 for a whole run.
struct TGridBand {
    int FirstRow = 0;
    int EndRow = 0;
    double Share = 1;
    bool Empty() const { return FirstRow == EndRow; }
};
TGridBand GridBandOf(const TRunRecord& Record);
// The bands of every part of Record's image, 0 ... Parts - 1.
std::vector<TGridBand> GridBandsOf(const TRunRecord& Record);

// Record as part Part of Parts, with that part's band.
TRunRecord AsPart(TRunRecord Record, int Part, int Parts);

} // namespace zentrova
