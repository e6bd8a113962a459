/*
 * Appends tile data at FDataEnd and patches the matching offset and count slots in the structure
 * at the front of the file. Append and AppendStretch first check the room left, then write the
 * bytes, then hand the tile to Place, and only then advance FDataEnd. Place gathers neighbouring
 * slots per directory, and WriteSlots sends a run to the positions that TTiffStructure gives. All
 * writes carry explicit offsets, so slots and data can alternate without a shared file position.
 * WriteOut has to come before WaitForDisk if the buffered slots are to be on disk too, while
 * Commit calls WriteOut itself.
 */
#include "tiff_pyramid_file.h"

#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentrova {

namespace {

// Copies between file systems go through memory in pieces of this size.
constexpr std::size_t CopyBufferBytes = std::size_t(256) << 10;
// Slots are written as runs of this many tiles at most.
constexpr std::size_t MostPendingSlots = 1024;

// Low byte first, matching the II byte order in the header: 0x1234 in 4 bytes becomes 34 12 00 00.
void PutNumber(std::vector<std::uint8_t>& To, std::uint64_t Value, unsigned Bytes) {
    for (unsigned Byte = 0; Byte < Bytes; ++Byte)
        To.push_back(std::uint8_t(Value >> (8 * Byte)));
}

} // namespace

TTiffPyramidFile::TTiffPyramidFile(std::string FileName, const TTiffStructure& Structure,
                                   TFileHandle File, std::uint64_t DataEnd)
    : FFileName(std::move(FileName)), FStructure(Structure), FFile(std::move(File)),
      FDataEnd(DataEnd), FSlots(Structure.Directories().size()) {}

// FileName is passed on as a copy, not moved, because open reads it in the same argument list,
// whose evaluation order is unspecified.
TTiffPyramidFile::TTiffPyramidFile(std::string FileName, const TTiffStructure& Structure,
                                   bool Discardable)
    : TTiffPyramidFile(
          FileName, Structure,
          TFileHandle(::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
          Structure.DataStart()) {
    if (!FFile.IsOpen())
        throw EFCreateError(FileErrorMessage("Cannot create file", FFileName, errno));
    // Set before the first write: the delegated constructor has finished, so a throw from here on
    // runs the destructor, which then removes the half-made file.
    FDiscardable = Discardable;
    const std::vector<std::uint8_t>& Head = FStructure.Head();
    WriteAt(Head.data(), Head.size(), 0);
    // The slots' arrays start as zeros, which the file system need not store.
    if (::ftruncate(FFile.Get(), off_t(FStructure.DataStart())) != 0)
        throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, errno));
}

// The head is not read back, so Structure must equal the one the file was created with. The result
// is not discardable.
TTiffPyramidFile TTiffPyramidFile::Reopen(std::string FileName, const TTiffStructure& Structure,
                                          std::uint64_t DataEnd) {
    TFileHandle File(::open(FileName.c_str(), O_RDWR | O_CLOEXEC));
    struct stat Status {};
    if (!File.IsOpen() || ::fstat(File.Get(), &Status) != 0)
        throw EFOpenError(FileErrorMessage("Cannot open file", FileName, errno));
    // No system call failed here, so EIO stands in for errno.
    if (std::uint64_t(Status.st_size) < DataEnd || DataEnd < Structure.DataStart())
        throw EFOpenError(FileErrorMessage("Cannot open file", FileName, EIO));
    // Drops tiles appended after DataEnd. Slots already written for them stay until the same tiles
    // are appended again.
    if (::ftruncate(File.Get(), off_t(DataEnd)) != 0)
        throw EFWriteError(FileErrorMessage("Cannot write file", FileName, errno));
    return TTiffPyramidFile(std::move(FileName), Structure, std::move(File), DataEnd);
}

// Other loses its Discardable mark, or its destructor could unlink the file that now belongs to
// this object.
TTiffPyramidFile::TTiffPyramidFile(TTiffPyramidFile&& Other) noexcept
    : FFileName(std::move(Other.FFileName)), FStructure(std::move(Other.FStructure)),
      FFile(std::move(Other.FFile)), FDiscardable(std::exchange(Other.FDiscardable, false)),
      FDataEnd(Other.FDataEnd), FSlots(std::move(Other.FSlots)) {}

TTiffPyramidFile::~TTiffPyramidFile() {
    // Commit closes the file before renaming it and does its own removal if the rename fails.
    if (FFile.IsOpen() && FDiscardable)
        ::unlink(FFileName.c_str());
}

// Compares with the room left, since a sum could wrap around in a BigTIFF. In a classic file with
// FDataEnd at 4294967000, 295 more bytes pass and 296 fail.
void TTiffPyramidFile::FitsOrFail(std::uint64_t Count) const {
    if (Count > FStructure.MostOffset() - FDataEnd)
        throw EFWriteError("Cannot write file \"" + ExpandFileName(FFileName) +
                           "\". Its tiles pass the 4 GiB that a classic TIFF can address");
}

void TTiffPyramidFile::Append(int Directory, std::uint64_t Index, const std::uint8_t* Bytes,
                              std::size_t Count) {
    FitsOrFail(Count);
    // Each tile goes to the file at once: buffering them saved nothing measurable and held more
    // memory than a Deep Zoom pyramid's writer (bench/pyramid).
    WriteAt(Bytes, Count, FDataEnd);
    // Must precede the advance of FDataEnd, which is still this tile's offset.
    Place(Directory, Index, FDataEnd, Count);
    FDataEnd += Count;
}

void TTiffPyramidFile::AppendStretch(int From, std::uint64_t Offset, std::uint64_t Bytes,
                                     const std::vector<TTilePlace>& Tiles) {
    FitsOrFail(Bytes);
    const std::uint64_t Start = FDataEnd;
    loff_t In = loff_t(Offset), Out = loff_t(Start);
    for (std::uint64_t Left = Bytes; Left > 0;) {
        const ssize_t Copied = ::copy_file_range(From, &In, FFile.Get(), &Out, Left, 0);
        if (Copied > 0) {
            // copy_file_range has already moved In and Out itself, so only Left needs adjusting.
            Left -= std::uint64_t(Copied);
            continue;
        }
        // Zero means From ended before the stretch did; going on would loop forever.
        if (Copied == 0)
            throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, EIO));
        if (errno == EINTR)
            continue;
        // These four errors lead to a copy through memory; others, such as a full disk, end the
        // run.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, errno));
        // Across file systems that cannot copy between them, through memory.
        std::vector<std::uint8_t> Buffer(std::min<std::uint64_t>(Left, CopyBufferBytes));
        // A short read is fine: the positions advance by what was read, and the next round tries
        // copy_file_range again.
        const std::size_t Read = ReadAt(From, Buffer.data(), Buffer.size(), In);
        if (Read == 0)
            throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, EIO));
        WriteAt(Buffer.data(), Read, std::uint64_t(Out));
        In += loff_t(Read);
        Out += loff_t(Read);
        Left -= Read;
    }
    // Tile.Offset counts from the start of From, as Offset does. With Offset 1000 and Start 9000,
    // a tile at 1500 lands at 9500. Slots are filled only after the whole stretch is copied, so
    // none points at bytes that failed to arrive.
    for (const TTilePlace& Tile : Tiles)
        Place(Tile.Directory, Tile.Index, Start + (Tile.Offset - Offset), Tile.Count);
    FDataEnd = Start + Bytes;
}

void TTiffPyramidFile::Place(int Directory, std::uint64_t Index, std::uint64_t Offset,
                             std::uint64_t Count) {
    TPendingSlots& Slots = FSlots[std::size_t(Directory)];
    const std::uint64_t Pending = Slots.Counts.size() / FStructure.CountBytes();
    // Only consecutive indexes share a run: with 5, 6 and 7 pending, 8 joins them, while 10 or a
    // repeated 7 first writes them out.
    if (Pending > 0 && (Index != Slots.First + Pending || Pending >= MostPendingSlots))
        WriteSlots(std::size_t(Directory));
    if (Slots.Counts.empty())
        Slots.First = Index;
    PutNumber(Slots.Offsets, Offset, FStructure.OffsetBytes());
    PutNumber(Slots.Counts, Count, FStructure.CountBytes());
}

void TTiffPyramidFile::WriteSlots(std::size_t Directory) {
    TPendingSlots& Slots = FSlots[Directory];
    if (Slots.Counts.empty())
        return;
    WriteAt(Slots.Offsets.data(), Slots.Offsets.size(),
            FStructure.OffsetSlot(int(Directory), Slots.First));
    WriteAt(Slots.Counts.data(), Slots.Counts.size(),
            FStructure.CountSlot(int(Directory), Slots.First));
    // Cleared only after both writes succeed, so a throw leaves the run pending and a later call
    // writes it again.
    Slots.Offsets.clear();
    Slots.Counts.clear();
}

void TTiffPyramidFile::WriteAt(const std::uint8_t* Bytes, std::size_t Count, std::uint64_t Offset) {
    if (const int Error = WriteAll(FFile.Get(), Bytes, Count, std::int64_t(Offset)); Error != 0)
        throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, Error));
}

std::uint64_t TTiffPyramidFile::WriteOut() {
    for (std::size_t Directory = 0; Directory < FSlots.size(); ++Directory)
        WriteSlots(Directory);
    return FDataEnd;
}

// Touches neither the pending slots nor FDataEnd, which another thread may be changing by
// appending.
void TTiffPyramidFile::WaitForDisk() const {
    if (::fdatasync(FFile.Get()) != 0)
        throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, errno));
}

void TTiffPyramidFile::Commit(const std::string& FinalName) {
    WriteOut();
    // Closed before the rename, so that an error reported on closing keeps the file from taking
    // its final name.
    if (const int Error = FFile.Close(); Error != 0)
        throw EFWriteError(FileErrorMessage("Cannot write file", FFileName, Error));
    if (::rename(FFileName.c_str(), FinalName.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int Error = errno;
        if (FDiscardable)
            ::unlink(FFileName.c_str());
        throw EFCreateError(FileErrorMessage("Cannot create file", FinalName, Error));
    }
}

} // namespace zentrova
