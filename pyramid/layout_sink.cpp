#include "layout_sink.h"

#include "segment_writers.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace zentrova {

namespace {

// Hands each file to the writer of the format its name ends in. The writers keep their own
// order and their own reused encodings, so a tile written in both formats never gets the other
// format's bytes. Lends no tiles: a lent tile belongs to one writer, and each format's writer
// must read it.
class TFormatSplitSink final : public ISegmentSink {
  public:
    using TWriters = std::vector<std::pair<TTileFormat, std::unique_ptr<ISegmentSink>>>;
    explicit TFormatSplitSink(TWriters Writers) : FWriters(std::move(Writers)) {}

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override {
        for (auto& [Format, Writer] : FWriters)
            if (Format.Names(FileName))
                return Writer->WriteSegment(Tile, FileName, Cell);
        throw std::logic_error("no tile format names " + FileName);
    }
    // Every writer is flushed, so that none is left with files in flight; the first failure
    // is raised after.
    void Flush() override {
        std::exception_ptr Failure;
        for (auto& Writer : FWriters)
            try {
                Writer.second->Flush();
            } catch (...) {
                if (!Failure)
                    Failure = std::current_exception();
            }
        if (Failure)
            std::rethrow_exception(Failure);
    }

  private:
    TWriters FWriters;
};

// Of the threads, a JPEG writer beside a WebP one takes a quarter: the photograph's Deep Zoom
// pyramid takes 2.3 CPU seconds in JPEG and 33 in WebP (bench/pyramid --webp, bench/RESULTS.md),
// and a writer that falls behind stalls the pass that feeds both.
unsigned ThreadsFor(const TTileFormat& Format, std::size_t Formats, unsigned Threads) {
    if (Formats == 1)
        return Threads;
    return Format.Kind == TTileFormatKind::Jpeg ? std::max(1u, Threads / 4) : Threads;
}

} // namespace

std::unique_ptr<ISegmentSink> CreateLayoutWriter(const TTileLayout& Layout, unsigned Threads,
                                                 std::atomic<std::uint64_t>* EncodedCount,
                                                 TSegmentStore Store, bool MakeFolders) {
    const std::vector<TTileFormat> Formats = Layout.Formats();
    std::unique_ptr<ISegmentSink> Writer;
    if (Formats.size() == 1) {
        Writer = CreateSegmentWriter(Threads, EncodedCount, std::move(Store),
                                     TJpegStream::Interchange, Formats.front());
    } else {
        // Each writer stores from its own committer thread.
        if (Store)
            Store = [Shared = std::move(Store), Lock = std::make_shared<std::mutex>()](
                        const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count) {
                const std::lock_guard Hold(*Lock);
                Shared(FileName, Bytes, Count);
            };
        TFormatSplitSink::TWriters Writers;
        for (const TTileFormat& Format : Formats)
            Writers.emplace_back(
                Format, CreateSegmentWriter(ThreadsFor(Format, Formats.size(), Threads),
                                            EncodedCount, Store, TJpegStream::Interchange, Format));
        Writer = std::make_unique<TFormatSplitSink>(std::move(Writers));
    }
    if (Layout.NamesAsSegments())
        return Writer;
    return std::make_unique<TLayoutSink>(std::move(Writer), Layout, MakeFolders);
}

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

bool TLayoutSink::WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                                      const TGridCell& Cell) {
    const TImageExtent Kept = FLayout.KeptExtent(Cell.Level, Cell.Column, Cell.Row);
    if (Kept.Width == 0 || Cell.Level == 0)
        return false;
    const std::vector<std::string> Files = FLayout.FilesOf(Cell.Level, Cell.Column, Cell.Row);
    if (Files.size() != 1)
        return false;
    if (FFolder.empty())
        FFolder = FileName.substr(0, FileName.rfind('/'));
    const std::string Path = FFolder + "/" + Files.front();
    if (FMakeFolders)
        MakeFolder(Path.substr(0, Path.rfind('/')));
    return FInner->WriteSegmentToPaint(
        [Paint, Kept](TTileBitmap& Tile) {
            Paint(Tile);
            if (Kept.Width == Tile.Width() && Kept.Height == Tile.Height())
                return;
            TTileBitmap Cropped(Kept.Width, Kept.Height);
            for (int Row = 0; Row < Kept.Height; ++Row)
                std::memcpy(Cropped.ScanLine(Row), Tile.ScanLine(Row), 3 * std::size_t(Kept.Width));
            Tile = Cropped;
        },
        Path, Cell);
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
