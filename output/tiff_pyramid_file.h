// TTiffPyramidFile: a pyramidal TIFF being written (tiff_structure.h) under a working name,
// which takes its final name only once it is complete. Its structure is written when it is
// created; then each tile's bytes are appended after the data so far, at once, and its offset
// and byte count go into its slots, which are buffered in runs of a bounded length and reach the
// file at the latest at WriteOut, which returns where the data ends. Once WaitForDisk has
// returned after it, a later run may Reopen the file there and go on, and the bytes are those of
// a run that never stopped, provided it appends the same tiles in the same order. Commit renames
// it to its final name. Dropped uncommitted, the file stays under its working name for such a
// run, unless it was made Discardable. Writes fail with EFWriteError naming the working file and
// the system's reason (a full disk among them), creation with EFCreateError; a classic TIFF whose
// data would pass 4 GiB fails with EFWriteError before it does. One thread at a time, but for
// WaitForDisk, which may run on another thread meanwhile.
#pragma once

#include "file_handle.h"
#include "tiff_structure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

class TTiffPyramidFile {
  public:
    // Creates FileName afresh, replacing a file of that name, with Structure's head and room
    // for its slots. Discardable: removed again when dropped uncommitted.
    TTiffPyramidFile(std::string FileName, const TTiffStructure& Structure,
                     bool Discardable = false);
    // Opens the file a stopped run left under FileName, its data cut back to DataEnd (what Sync
    // returned then). Fails with EFOpenError when it is not there or shorter than that.
    static TTiffPyramidFile Reopen(std::string FileName, const TTiffStructure& Structure,
                                   std::uint64_t DataEnd);
    ~TTiffPyramidFile();
    TTiffPyramidFile(TTiffPyramidFile&& Other) noexcept;
    TTiffPyramidFile& operator=(TTiffPyramidFile&&) = delete;
    TTiffPyramidFile(const TTiffPyramidFile&) = delete;

    // Tile Index (row by row) of directory Directory.
    void Append(int Directory, std::uint64_t Index, const std::uint8_t* Bytes, std::size_t Count);
    // A tile's place in another file, relative to the start of a stretch of it.
    struct TTilePlace {
        int Directory = 0;
        std::uint64_t Index = 0;
        std::uint64_t Offset = 0;
        std::uint32_t Count = 0;
    };
    // The Bytes bytes at Offset of the open file From, which hold Tiles one after the other in
    // that order, appended as a whole.
    void AppendStretch(int From, std::uint64_t Offset, std::uint64_t Bytes,
                       const std::vector<TTilePlace>& Tiles);
    std::uint64_t DataEnd() const { return FDataEnd; }
    // Writes everything appended so far into the file; returns where the data ends.
    std::uint64_t WriteOut();
    // Returns once what was written into the file is on disk.
    void WaitForDisk() const;
    // Writes what is buffered and puts the file in place as FinalName, replacing a file there.
    void Commit(const std::string& FinalName);

  private:
    TTiffPyramidFile(std::string FileName, const TTiffStructure& Structure, TFileHandle File,
                     std::uint64_t DataEnd);
    void Place(int Directory, std::uint64_t Index, std::uint64_t Offset, std::uint64_t Count);
    void WriteSlots(std::size_t Directory);
    void WriteAt(const std::uint8_t* Bytes, std::size_t Count, std::uint64_t Offset);
    void FitsOrFail(std::uint64_t Count) const;

    // A directory's slots yet to be written: a run of tiles from First on, as they came.
    struct TPendingSlots {
        std::uint64_t First = 0;
        std::vector<std::uint8_t> Offsets;
        std::vector<std::uint8_t> Counts;
    };

    std::string FFileName;
    TTiffStructure FStructure;
    TFileHandle FFile;
    bool FDiscardable = false;
    std::uint64_t FDataEnd = 0;
    std::vector<TPendingSlots> FSlots;
};

} // namespace zentrova
