// TLayoutSink: a segment sink that lays a pyramid's tiles out as a TTileLayout says. It takes
// the tiles a TPyramidSink hands on (every level's, on the padded square grid, with their cells)
// and passes each tile's kept part, cropped, to the inner sink under each of the layout's names
// in the tiles' folder, making the folders they need (unless the inner sink makes them itself); a
// tile the layout keeps nothing of is dropped. Right after grid level 0's tile it passes the small
// levels below it, each halved from the one above (HalveWithin). Counts the files it hands over.
// A tile to paint goes on to be painted, and cropped after, where the layout keeps some of it
// under one name and the inner sink paints; level 0's, whose small levels are made here, and the
// others are declined. One thread.
//
// CreateLayoutWriter makes the whole sink below a pyramid sink for a layout: a segment writer
// for each of the layout's tile formats, each format's files to its own, behind a TLayoutSink
// unless the tiles keep the pass's own names (xyz in JPEG).
#pragma once

#include "division_pass.h"
#include "segment_file.h"
#include "tile_layout.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace zentrova {

class TLayoutSink final : public ISegmentSink {
  public:
    TLayoutSink(std::unique_ptr<ISegmentSink> Inner, TTileLayout Layout, bool MakeFolders = true);

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override;
    void Flush() override { FInner->Flush(); }
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override {
        return FInner->LendTile(Size, EmptyColor, BorderColor);
    }
    bool WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                             const TGridCell& Cell) override;

  private:
    void Write(const TTileBitmap& Tile, const std::vector<std::string>& Files,
               const TGridCell& Cell);
    void WriteSmallLevels(const TTileBitmap& LevelZero);
    void MakeFolder(const std::string& Folder);

    static constexpr std::size_t MostMadeFolders = 256;

    std::unique_ptr<ISegmentSink> FInner;
    TTileLayout FLayout;
    bool FMakeFolders;
    std::string FFolder;                 // the first tile's
    std::optional<TTileBitmap> FCropped; // the kept part of the last tile that was cut down
    std::unordered_set<std::string> FMadeFolders; // below FFolder, made (bounded)
};

// Threads, EncodedCount and Store as for CreateSegmentWriter; a layout of two formats shares the
// threads among its writers and hands their segments to Store one at a time. MakeFolders as
// for TLayoutSink.
std::unique_ptr<ISegmentSink> CreateLayoutWriter(const TTileLayout& Layout, unsigned Threads,
                                                 std::atomic<std::uint64_t>* EncodedCount,
                                                 TSegmentStore Store = {}, bool MakeFolders = true);

} // namespace zentrova
