/*
 * Turns a run's source and options into a record, saves it as text in the output folder, and reads
 * it back to tell whether a later command would make the same run. Of fills the fields from the
 * opened source, AsPart adds a part's band, and Text and Write store them; Read and Parse rebuild
 * them, and DifferenceFrom names the first mismatch. These methods must stay in step, since a
 * field missing from one of them is lost or goes uncompared. Grid bands, tile layout and viewer
 * page are derived from the record's fields, not from the opened source.
 */
#include "run_record.h"

#include "bmp_source.h"
#include "division_pass.h"
#include "errors.h"
#include "image_source.h"
#include "part_bands.h"
#include "segment_file.h"
#include "tile_layout.h"
#include "viewer_page.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <unistd.h>

namespace zentrova {

namespace {

// Parse compares the first line with this whole text, so changing it makes the records already on
// disk unreadable.
constexpr char FormatLine[] = "zentrova-run 1";

// Keeps the record one value per line whatever the source's name holds.
std::string Escaped(const std::string& Text) {
    // The backslash is doubled as well, otherwise a name holding a real backslash followed by "n"
    // would come back with a line break.
    std::string Result;
    for (const char C : Text)
        Result += C == '\\' ? "\\\\" : C == '\n' ? "\\n" : std::string(1, C);
    return Result;
}

// Undoes Escaped. After a backslash, "n" gives a line break and another character gives itself; a
// lone backslash at the end is kept as it is.
std::string Unescaped(const std::string& Text) {
    std::string Result;
    for (std::size_t Index = 0; Index < Text.size(); ++Index) {
        if (Text[Index] != '\\' || Index + 1 == Text.size()) {
            Result += Text[Index];
            continue;
        }
        ++Index;
        Result += Text[Index] == 'n' ? '\n' : Text[Index];
    }
    return Result;
}

// Reads the whole text or fails: "12a", " 12", "+12" and an empty text are refused, as is a number
// too large for its type. A bool takes just "0" or "1", which is how Text prints one.
template <typename TNumber> bool ParseNumber(const std::string& Text, TNumber& Value) {
    if constexpr (std::is_same_v<TNumber, bool>) {
        Value = Text == "1";
        return Text == "0" || Text == "1";
    } else {
        const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
        return Error == std::errc() && End == Text.data() + Text.size() && !Text.empty();
    }
}

// Builds the error for the caller to throw; Why continues the sentence after the file name.
std::runtime_error NotARecord(const std::string& FileName, const std::string& Why) {
    return std::runtime_error("the run record \"" + FileName + "\" " + Why);
}

// EndRow is one past the last row, so 4 and 8 read "grid rows 4 to 7". A negative FirstRow comes
// from Parse, which sets -1 when a part's record has no band line.
std::string BandText(int FirstRow, int EndRow) {
    if (FirstRow < 0)
        return "a band of an earlier rule";
    if (FirstRow == EndRow)
        return "no grid rows";
    return "grid rows " + std::to_string(FirstRow) + " to " + std::to_string(EndRow - 1);
}

std::string PartText(int Part, int Parts) {
    return Parts > 0 ? "part " + std::to_string(Part) + " of " + std::to_string(Parts)
                     : "the whole image";
}

std::string YesNo(bool Value) {
    return Value ? "given" : "not given";
}

} // namespace

// A file that is already gone counts as removed, so a caller need not check that it exists.
void RemoveRunFile(const std::string& FileName) {
    if (::unlink(FileName.c_str()) != 0 && errno != ENOENT)
        throw EInOutError(FileErrorMessage("Cannot delete file", FileName, errno));
}

// TColor keeps red in its lowest byte while the text puts red first: 0x332211 becomes "#112233".
// The buffer holds exactly the "#", six digits and the closing null.
std::string ColorText(TColor Color) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "#%02X%02X%02X", Color & 0xFF, (Color >> 8) & 0xFF,
                  (Color >> 16) & 0xFF);
    return Text;
}

// Parts count from 0, so the first of four ends in "-part-0-of-4".
std::string PartRecordName(int Part, int Parts) {
    return std::string(RunRecordName) + "-part-" + std::to_string(Part) + "-of-" +
           std::to_string(Parts);
}

// Shares the grid's rows out among all parts, each band with its fraction of the total work; a
// whole image is one band with the fraction 1. Each part computes the full division, so separate
// runs given the same record fields agree on the borders. SegmentSize must be at least 1, because
// it divides.
std::vector<TGridBand> GridBandsOf(const TRunRecord& Record) {
    const int P = Record.SizePower();
    const int Side = 1 << P;
    if (Record.Parts <= 0)
        return {{0, Side, 1}};
    // The sizes in cells are rounded up so that a partly filled last cell counts: 1000 pixels in
    // cells of 256 give 1255 / 256 = 4 columns.
    const int Cells = Record.SegmentSize;
    const int Height = Record.StoredHeight < 0 ? -Record.StoredHeight : Record.StoredHeight;
    // Parts past the grid's rows have none to cut.
    const TPartBands Bands =
        PartBandsOf(P, (Record.Width + Cells - 1) / Cells, (Height + Cells - 1) / Cells,
                    std::min(Record.Parts, Side), Record.Pyramid);
    std::vector<TGridBand> Grid;
    for (int Part = 0; Part < Bands.Parts(); ++Part)
        Grid.push_back(
            {Bands.Starts[Part], Bands.Starts[Part + 1], Bands.Work[Part] / Bands.TotalWork()});
    return Grid;
}

// A part beyond the bands gets an empty one at the grid's end: with 4 rows and 6 parts at most 4
// bands are asked for, and if 4 come back, parts 4 and 5 get rows 4 to 4 and no work.
TGridBand GridBandOf(const TRunRecord& Record) {
    const std::vector<TGridBand> Bands = GridBandsOf(Record);
    if (Record.Parts <= 0)
        return Bands.front();
    const int Side = 1 << Record.SizePower();
    return Record.Part < int(Bands.size()) ? Bands[Record.Part] : TGridBand{Side, Side, 0};
}

TRunRecord AsPart(TRunRecord Record, int Part, int Parts) {
    // Part and Parts must be set before GridBandOf, which reads them from the record. A whole
    // image keeps 0 and 0 here, not the full grid, and Text writes no band for it.
    Record.Part = Part;
    Record.Parts = Parts;
    const TGridBand Band = GridBandOf(Record);
    Record.BandFirstRow = Parts > 0 ? Band.FirstRow : 0;
    Record.BandEndRow = Parts > 0 ? Band.EndRow : 0;
    return Record;
}

// Records what the run will really do, not the options as typed, so two commands that lead to the
// same run compare equal. It opens the source, so a failure to open it ends the call. Part and
// band are left for AsPart.
TRunRecord TRunRecord::Of(const std::string& Source, const TRunOptions& Options,
                          const std::string& Version, TSourceLock Lock) {
    TRunRecord Record;
    const std::unique_ptr<IImageSource> Image = OpenImageSource(
        Source, {Lock, Options.EmptyColor,
                 Options.KeepColors ? TColorHandling::AsStored : TColorHandling::ToSrgb});
    Record.SourceFormat = Image->Format();
    Record.Width = Image->Width();
    Record.StoredHeight = Image->Height();
    const auto* Bitmap = dynamic_cast<const TSourceBitmap*>(Image.get());
    if (Bitmap && Record.SourceFormat == "bmp") {
        // A top-down bitmap is recorded with a negative height, so a source whose row order
        // changed differs even at the same size. Users of StoredHeight must drop the sign first.
        Record.StoredHeight = Bitmap->TopDown() ? -Bitmap->ImageHeight() : Bitmap->ImageHeight();
        Record.PixelOffset = Bitmap->PixelOffset();
    }
    Record.Version = Version;
    // An absolute, normalized path lets a run be resumed from another working directory:
    // "./a/../b.bmp" and "b.bmp" give the same text. Symbolic links are not resolved.
    Record.Source = std::filesystem::absolute(Source).lexically_normal().string();
    Record.SourceSize = Image->FileSize();
    Record.SourceModified = Image->ModifiedNanoseconds();
    Record.SourceProfile = Image->ProfileChecksum();
    Record.KeepColors = Options.KeepColors;
    Record.SegmentSize = Options.SegmentSize;
    Record.EmptyColor = ColorText(Options.EmptyColor);
    Record.Layout = Options.Layout;
    Record.IiifId = Options.IiifId;
    Record.BigTiff = Options.BigTiff;
    const bool Crops = Record.Layout != TLayoutKind::Xyz;
    // A layout that crops takes no border color, so a different --border-color does not count as a
    // difference there. Parse follows the same rule and requires the line for Xyz only.
    Record.BorderColor = Crops ? "" : ColorText(Options.BorderColor);
    // A viewer or a cropping layout implies the pyramid, so --viewer alone and --viewer with
    // --pyramid give the same record.
    Record.Pyramid = Options.Pyramid || Options.Viewer || Crops;
    Record.Viewer = Options.Viewer;
    // The segments of a run without a pyramid are JPEG q90 whatever was asked.
    Record.TileFormat = Record.Pyramid ? Options.TileFormat : TTileFormat{};
    return Record;
}

// Rebuilds the layout from the record, naming it by the source's file name without extension:
// "/pics/map.bmp" gives "map". An empty IiifId is replaced by the folder's file URL, unless Folder
// is empty too.
TTileLayout LayoutOf(const TRunRecord& Record, const std::string& Folder) {
    const std::filesystem::path Source(Record.Source);
    return TTileLayout(Record.Layout, {std::max(Record.Width, 0), std::abs(Record.StoredHeight)},
                       Record.SizePower(), Record.SegmentSize, Source.stem().string(),
                       Record.IiifId.empty() && !Folder.empty() ? FileUrlOf(Folder) : Record.IiifId,
                       Record.TileFormat);
}

// The entry file belongs to cropping layouts only; the viewer page depends on Viewer, which
// WriteViewerPageOf checks itself.
void WritePyramidDescription(const TRunRecord& Record, const std::string& Folder) {
    const TTileLayout Layout = LayoutOf(Record, Folder);
    if (Layout.Crops())
        WriteEntryFile(Layout, Folder);
    WriteViewerPageOf(Record, Folder);
}

void WriteViewerPageOf(const TRunRecord& Record, const std::string& Folder) {
    if (!Record.Viewer)
        return;
    const TTileLayout Layout = LayoutOf(Record, Folder);
    // The page gets a layout only when it crops; for Xyz it gets none and has to work from the
    // size power, segment size and suffix.
    WriteViewerPage(Folder,
                    {std::filesystem::path(Record.Source).filename().string(),
                     std::max(Record.Width, 0), std::abs(Record.StoredHeight), Record.SizePower(),
                     Record.SegmentSize, Layout.Crops() ? std::optional(Layout) : std::nullopt,
                     Layout.Format().Suffix()});
}

// The inverse of ColorText: it skips the "#" and reads red from the top byte, so "#112233" gives
// red 0x11, green 0x22 and blue 0x33.
TColor EmptyColorOf(const TRunRecord& Record) {
    const unsigned long Value = std::strtoul(Record.EmptyColor.c_str() + 1, nullptr, 16);
    return RGB((Value >> 16) & 0xFF, (Value >> 8) & 0xFF, Value & 0xFF);
}

// Computed anew from the size fields on each call, with the height's sign dropped, so it cannot
// disagree with them.
int TRunRecord::SizePower() const {
    return SizePowerFor(Width, StoredHeight < 0 ? -StoredHeight : StoredHeight, SegmentSize);
}

// Each part has a record name of its own, so the parts can share a folder without overwriting one
// another's records.
std::string TRunRecord::FileName() const {
    return Parts > 0 ? PartRecordName(Part, Parts) : RunRecordName;
}

// Writes one "key value" line per field. Optional lines appear only when the value departs from
// the usual one, and Parse then leaves the field at its default, so such a default must not change
// without regard to records already written.
std::string TRunRecord::Text() const {
    std::ostringstream Text;
    Text << FormatLine << "\n"
         << "version " << Escaped(Version) << "\n"
         << "source " << Escaped(Source) << "\n";
    // A bitmap's record reads as it did before other formats were read.
    if (SourceFormat != "bmp")
        Text << "source-format " << Escaped(SourceFormat) << "\n";
    Text << "source-size " << SourceSize << "\n"
         << "source-modified-ns " << SourceModified << "\n"
         << "width " << Width << "\n"
         << "height " << StoredHeight << "\n"
         << "pixel-offset " << PixelOffset << "\n";
    // A source cut as stored keeps the record it had before profiles were read.
    if (!SourceProfile.empty())
        Text << "source-profile " << SourceProfile << "\n";
    Text << "segment-size " << SegmentSize << "\n"
         << "empty-color " << EmptyColor << "\n";
    if (!BorderColor.empty())
        Text << "border-color " << BorderColor << "\n";
    Text << "pyramid " << Pyramid << "\n"
         << "viewer " << Viewer << "\n";
    // A pyramid in the layout every earlier version wrote keeps the record it had.
    if (Layout != TLayoutKind::Xyz)
        Text << "layout " << LayoutName(Layout) << "\n";
    if (!IiifId.empty())
        Text << "iiif-id " << Escaped(IiifId) << "\n";
    if (BigTiff)
        Text << "bigtiff 1\n";
    if (!TileFormat.IsDefault())
        Text << "tile-format " << TileFormat.Name() << "\n"
             << "quality " << TileFormat.Quality << "\n";
    if (KeepColors)
        Text << "keep-colors 1\n";
    if (Parts > 0)
        Text << "part " << Part << "\n"
             << "parts " << Parts << "\n"
             << "band " << BandFirstRow << " " << BandEndRow << "\n";
    return Text.str();
}

void TRunRecord::Write(const std::string& Folder) const {
    const std::string Bytes = Text();
    WriteSegmentFile(Folder + "/" + FileName(), reinterpret_cast<const std::uint8_t*>(Bytes.data()),
                     Bytes.size());
}

// Only a missing file or folder gives nullopt, which PlanToFinish reports as no unfinished run.
// Other failures throw, so an unreadable record is not mistaken for none. An empty file reaches
// Parse as empty text and is refused there for want of the first line.
std::optional<TRunRecord> TRunRecord::Read(const std::string& Folder, const std::string& Name) {
    const std::string FileName = Folder + "/" + Name;
    std::ifstream File(FileName);
    if (!File) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw NotARecord(FileName, std::string("cannot be read: ") + std::strerror(errno));
    }
    std::ostringstream Text;
    Text << File.rdbuf();
    if (File.bad())
        throw NotARecord(FileName, std::string("cannot be read: ") + std::strerror(errno));
    return Parse(Text.str(), FileName);
}

// Collects the lines by key first, so their order does not matter, a repeated key keeps its last
// value and unknown keys are ignored. Where names the file in the errors.
TRunRecord TRunRecord::Parse(const std::string& Contents, const std::string& Where) {
    std::istringstream File(Contents);
    std::string Line;
    if (!std::getline(File, Line) || Line != FormatLine)
        throw NotARecord(Where, "is not one this program writes");
    std::map<std::string, std::string> Values;
    while (std::getline(File, Line)) {
        // The split is at the first space, so a value may hold spaces itself: "source /a b.bmp"
        // gives "/a b.bmp".
        const std::size_t Space = Line.find(' ');
        if (Space == std::string::npos)
            throw NotARecord(Where, "is damaged");
        Values[Line.substr(0, Space)] = Unescaped(Line.substr(Space + 1));
    }
    TRunRecord Record;
    // Both helpers throw when the key is absent, so optional keys are looked up in Values before
    // they are called.
    const auto Text = [&](const char* Key, std::string& Value) {
        const auto Found = Values.find(Key);
        if (Found == Values.end())
            throw NotARecord(Where, std::string("is damaged: it has no ") + Key);
        Value = Found->second;
    };
    const auto Number = [&](const char* Key, auto& Value) {
        std::string Digits;
        Text(Key, Digits);
        if (!ParseNumber(Digits, Value))
            throw NotARecord(Where, std::string("is damaged: its ") + Key + " is not a number");
    };
    Text("version", Record.Version);
    Text("source", Record.Source);
    if (Values.count("source-format"))
        Text("source-format", Record.SourceFormat);
    Number("source-size", Record.SourceSize);
    Number("source-modified-ns", Record.SourceModified);
    Number("width", Record.Width);
    Number("height", Record.StoredHeight);
    Number("pixel-offset", Record.PixelOffset);
    if (Values.count("source-profile"))
        Text("source-profile", Record.SourceProfile);
    Number("segment-size", Record.SegmentSize);
    Text("empty-color", Record.EmptyColor);
    Number("pyramid", Record.Pyramid);
    Number("viewer", Record.Viewer);
    if (const auto Found = Values.find("layout");
        Found != Values.end() && !ParseLayoutName(Found->second, Record.Layout))
        throw NotARecord(Where, "is damaged: its layout is none this program writes");
    if (Values.count("iiif-id"))
        Text("iiif-id", Record.IiifId);
    if (Values.count("bigtiff"))
        Number("bigtiff", Record.BigTiff);
    if (Values.count("keep-colors"))
        Number("keep-colors", Record.KeepColors);
    // This has to follow the layout's parsing, since the layout decides whether a border color
    // must be there.
    if (Record.Layout == TLayoutKind::Xyz)
        Text("border-color", Record.BorderColor);
    if (const auto Found = Values.find("tile-format"); Found != Values.end()) {
        if (!ParseTileFormatName(Found->second, Record.TileFormat.Kind))
            throw NotARecord(Where, "is damaged: its tile format is none this program writes");
        Number("quality", Record.TileFormat.Quality);
        if (Record.TileFormat.Quality < 1 || Record.TileFormat.Quality > 100)
            throw NotARecord(Where, "is damaged: its quality is not from 1 to 100");
    }
    if (Values.count("parts")) {
        Number("part", Record.Part);
        Number("parts", Record.Parts);
        // A record without a band line keeps -1, which matches no band that AsPart sets, so
        // DifferenceFrom refuses it instead of resuming with rows shared out differently.
        Record.BandFirstRow = Record.BandEndRow = -1;
        if (const auto Found = Values.find("band"); Found != Values.end()) {
            const std::size_t Space = Found->second.find(' ');
            if (Space == std::string::npos ||
                !ParseNumber(Found->second.substr(0, Space), Record.BandFirstRow) ||
                !ParseNumber(Found->second.substr(Space + 1), Record.BandEndRow))
                throw NotARecord(Where, "is damaged: its band is not two numbers");
        }
    }
    // SegmentSize is tested first so that SizePower is not computed from a cell size below 1. The
    // limit of 30 keeps the grid's side, 1 << 30 = 1073741824, within an int.
    if (Record.SegmentSize < 1 || Record.SizePower() > 30 || Record.Parts < 0 || Record.Part < 0 ||
        (Record.Parts > 0 && Record.Part >= Record.Parts))
        throw NotARecord(Where, "is damaged: its grid is out of range");
    return Record;
}

// Called on the recorded run with the new command's record; an empty result means they agree. Only
// the first difference is told, so the order picks the message: version and source come before the
// options, and --viewer and --layout before the pyramid they imply.
std::string TRunRecord::DifferenceFrom(const TRunRecord& Wanted) const {
    if (Version != Wanted.Version)
        return "the run was started by version " + Version + " of the program, this is " +
               Wanted.Version;
    if (Source != Wanted.Source)
        return "the run was made from \"" + Source + "\", not \"" + Wanted.Source + "\"";
    if (SourceSize != Wanted.SourceSize)
        return "the source has changed: it was " + std::to_string(SourceSize) +
               " bytes long, now it is " + std::to_string(Wanted.SourceSize);
    if (SourceModified != Wanted.SourceModified || SourceFormat != Wanted.SourceFormat ||
        Width != Wanted.Width || StoredHeight != Wanted.StoredHeight ||
        PixelOffset != Wanted.PixelOffset)
        return "the source has changed since the run started (it was modified)";
    // Tested before the profile, so that when both differ the message names the option the user
    // can change.
    if (KeepColors != Wanted.KeepColors)
        return "--keep-colors differs: the run had it " + YesNo(KeepColors) +
               ", this command has it " + YesNo(Wanted.KeepColors);
    if (SourceProfile != Wanted.SourceProfile)
        return "the source's ICC profile has changed since the run started (its checksum was " +
               (SourceProfile.empty() ? std::string("none") : SourceProfile) + ", now it is " +
               (Wanted.SourceProfile.empty() ? std::string("none") : Wanted.SourceProfile) + ")";
    if (SegmentSize != Wanted.SegmentSize)
        return "the segment size differs: the run used " + std::to_string(SegmentSize) +
               ", this command " + std::to_string(Wanted.SegmentSize);
    if (EmptyColor != Wanted.EmptyColor)
        return "--empty-color differs: the run used " + EmptyColor + ", this command gives " +
               Wanted.EmptyColor;
    if (BorderColor != Wanted.BorderColor)
        return "--border-color differs: the run used " + BorderColor + ", this command gives " +
               Wanted.BorderColor;
    if (Viewer != Wanted.Viewer)
        return "--viewer differs: the run had it " + YesNo(Viewer) + ", this command has it " +
               YesNo(Wanted.Viewer);
    if (Layout != Wanted.Layout)
        return std::string("--layout differs: the run wrote ") + LayoutName(Layout) +
               ", this command writes " + LayoutName(Wanted.Layout);
    if (IiifId != Wanted.IiifId)
        return "--iiif-id differs: the run had " +
               (IiifId.empty() ? std::string("none") : "\"" + IiifId + "\"") +
               ", this command has " +
               (Wanted.IiifId.empty() ? std::string("none") : "\"" + Wanted.IiifId + "\"");
    if (BigTiff != Wanted.BigTiff)
        return "--bigtiff differs: the run had it " + YesNo(BigTiff) + ", this command has it " +
               YesNo(Wanted.BigTiff);
    if (TileFormat.Kind != Wanted.TileFormat.Kind)
        return std::string("--tile-format differs: the run wrote ") + TileFormat.Name() +
               ", this command writes " + Wanted.TileFormat.Name();
    if (TileFormat.Quality != Wanted.TileFormat.Quality)
        return "--quality differs: the run used " + std::to_string(TileFormat.Quality) +
               ", this command " + std::to_string(Wanted.TileFormat.Quality);
    if (Pyramid != Wanted.Pyramid)
        return "--pyramid differs: the run had it " + YesNo(Pyramid) + ", this command has it " +
               YesNo(Wanted.Pyramid);
    if (Parts != Wanted.Parts || Part != Wanted.Part)
        return "--part differs: the run cut " + PartText(Part, Parts) + ", this command cuts " +
               PartText(Wanted.Part, Wanted.Parts);
    // Reached only when the part numbers and all options agree, so a difference here means that
    // the rows were shared out differently. Going on would leave this part's rows out of step with
    // the other parts' bands.
    if (BandFirstRow != Wanted.BandFirstRow || BandEndRow != Wanted.BandEndRow)
        return "the band differs: the run cut " + BandText(BandFirstRow, BandEndRow) +
               ", this command cuts " + BandText(Wanted.BandFirstRow, Wanted.BandEndRow) +
               " (the parts were shared out by another rule)";
    return "";
}

} // namespace zentrova
