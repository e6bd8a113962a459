#include "layout_sink.h"

#include <cstring>
#include <sys/stat.h>

namespace zentrova {

TLayoutSink::TLayoutSink(std::unique_ptr<ISegmentSink> Inner, TTileLayout Layout, bool MakeFolders)
    : FInner(std::move(Inner)), FLayout(std::move(Layout)), FMakeFolders(MakeFolders) {}

void TLayoutSink::WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                               const TGridCell& Cell) {
    if (FFolder.empty())
        FFolder = FileName.substr(0, FileName.rfind('/'));
    const TImageExtent Kept = FLayout.KeptExtent(Cell.Level, Cell.Column, Cell.Row);
    if (Kept.Width == 0)
        return;
    const TTileBitmap* Out = &Tile;
    if (Kept.Width != Tile.Width() || Kept.Height != Tile.Height()) {
        if (!FCropped || FCropped->Width() != Kept.Width || FCropped->Height() != Kept.Height)
            FCropped.emplace(Kept.Width, Kept.Height);
        for (int Row = 0; Row < Kept.Height; ++Row)
            std::memcpy(FCropped->ScanLine(Row), Tile.ScanLine(Row), 3 * std::size_t(Kept.Width));
        Out = &*FCropped;
    }
    Write(*Out, FLayout.FilesOf(Cell.Level, Cell.Column, Cell.Row), Cell);
    if (Cell.Level == 0)
        WriteSmallLevels(*Out);
}

void TLayoutSink::Write(const TTileBitmap& Tile, const std::vector<std::string>& Files,
                        const TGridCell& Cell) {
    for (const std::string& File : Files) {
        const std::string Path = FFolder + "/" + File;
        if (FMakeFolders)
            MakeFolder(Path.substr(0, Path.rfind('/')));
        FInner->WriteSegment(Tile, Path, Cell);
    }
}

// Folder and those above it below the tiles' folder, one mkdir each: most files of a layout go to
// a folder of their own (IIIF) or to one of a few (Deep Zoom's levels), which the bounded cache
// remembers. A folder that cannot be made leaves the failure to the file's creation, which names
// the file and the system's reason.
void TLayoutSink::MakeFolder(const std::string& Folder) {
    if (Folder.size() <= FFolder.size() || FMadeFolders.contains(Folder))
        return;
    MakeFolder(Folder.substr(0, Folder.rfind('/')));
    ::mkdir(Folder.c_str(), 0777);
    if (FMadeFolders.size() >= MostMadeFolders)
        FMadeFolders.clear();
    FMadeFolders.insert(Folder);
}

void TLayoutSink::WriteSmallLevels(const TTileBitmap& LevelZero) {
    std::optional<TTileBitmap> Level;
    for (int Below = 1; Below <= FLayout.SmallLevels(); ++Below) {
        Level = HalveWithin(Below == 1 ? LevelZero : *Level);
        Write(*Level, FLayout.SmallLevelFiles(Below), {-Below, 0, 0});
    }
}

} // namespace zentrova
