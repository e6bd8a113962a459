#include "pyramid_sink.h"

#include <charconv>
#include <stdexcept>

namespace zentrova {

namespace {

// A decimal number without sign or leading zero, as std::to_string writes it; Text moves past it.
bool TakeNumber(std::string_view& Text, int& Value) {
    if (Text.empty() || (Text[0] == '0' && Text.size() > 1 && Text[1] >= '0' && Text[1] <= '9'))
        return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End == Text.data())
        return false;
    Text.remove_prefix(End - Text.data());
    return true;
}

bool TakeText(std::string_view& Text, std::string_view Expected) {
    if (!Text.starts_with(Expected))
        return false;
    Text.remove_prefix(Expected.size());
    return true;
}

} // namespace

bool ParseSegmentFileName(const std::string& FileName, std::string& Folder, int& Level, int& Column,
                          int& Row) {
    const std::size_t Slash = FileName.rfind('/');
    if (Slash == std::string::npos)
        return false;
    std::string_view Name = std::string_view(FileName).substr(Slash + 1);
    if (!TakeText(Name, "Segment_") || !TakeNumber(Name, Level) || !TakeText(Name, "_") ||
        !TakeNumber(Name, Column) || !TakeText(Name, "_") || !TakeNumber(Name, Row) ||
        Name != ".jpg")
        return false;
    Folder = FileName.substr(0, Slash);
    return true;
}

std::uint64_t PyramidSegments(int TopLevel) {
    return ((std::uint64_t(1) << (2 * TopLevel + 2)) - 1) / 3;
}

TPyramidSink::TPyramidSink(std::unique_ptr<ISegmentSink> Inner, TOnComplete OnComplete)
    : FInner(std::move(Inner)), FOnComplete(std::move(OnComplete)) {}

void TPyramidSink::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                                const TGridCell& Cell) {
    const std::size_t Slash = FileName.rfind('/');
    const std::string Folder = FileName.substr(0, Slash == std::string::npos ? 0 : Slash);
    if (Slash == std::string::npos || Cell.Level < 0 || Cell.Level > 30 ||
        FileName != SegmentFileName(Folder, Cell.Level, Cell.Column, Cell.Row) ||
        (FBuilder && (Cell.Level != FSummary.TopLevel || Folder != FSummary.Folder)))
        throw std::logic_error("not a segment of this pyramid: " + FileName);
    if (!FBuilder) {
        FSummary.Folder = Folder;
        FSummary.TopLevel = Cell.Level;
        FBuilder = std::make_unique<TPyramidBuilder>(
            Tile.Width(), Cell.Level, 0, 1 << Cell.Level,
            [this](const TTileBitmap& Segment, int SegmentLevel, int SegmentColumn,
                   int SegmentRow) {
                FInner->WriteSegment(
                    Segment,
                    SegmentFileName(FSummary.Folder, SegmentLevel, SegmentColumn, SegmentRow),
                    {SegmentLevel, SegmentColumn, SegmentRow});
                ++FSummary.Segments;
            });
    }
    FBuilder->Add(Tile, Cell.Column, Cell.Row);
}

void TPyramidSink::Flush() {
    FInner->Flush();
    if (!FBuilder || FSummary.Segments != PyramidSegments(FSummary.TopLevel))
        throw std::logic_error("the pyramid's grid is not complete");
    if (FOnComplete)
        FOnComplete(FSummary);
}

} // namespace zentrova
