// Storing one encoded segment as a file, whole or not at all. A new file is written unnamed
// and linked under FileName once complete; an existing one (and any file on a file system
// without unnamed files) goes to a hidden temporary file in FileName's folder, renamed over
// FileName once every byte is written and the file is closed. Readers of the folder never see
// a partial segment. On any failure nothing new is left behind and an earlier file named
// FileName stays exactly as it was. The final file has the permissions of a newly created file
// (0666 less the umask). Takes no lock and keeps no state: concurrent calls for different names
// are safe.
#pragma once

#include "file_handle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace zentrova {

// Failures, with FileName made absolute and the system's text for the error:
// - the file cannot be created or put in place (missing or unwritable folder, FileName is a
//   directory): EFCreateError "Cannot create file \"<full path>\". <text>";
// - a write or the close fails or falls short (full disk, file size limit): EFWriteError
//   "Cannot write file \"<full path>\". <text>".
void WriteSegmentFile(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count);

class TTempFile;

// A file written a piece at a time that takes FileName only at Commit, whole, as
// WriteSegmentFile's do: unnamed where the file system allows, else a hidden temporary in the
// same folder, so that readers of the folder never see it partial and an earlier file named
// FileName stays as it was until then. Dropped uncommitted, it leaves nothing behind. Fails as
// WriteSegmentFile does: creation and Commit with EFCreateError, writes with EFWriteError.
class TPendingFile {
  public:
    explicit TPendingFile(std::string FileName);
    ~TPendingFile();
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    // Count bytes after those appended so far.
    void Append(const std::uint8_t* Bytes, std::size_t Count);
    // Count bytes at Offset, over bytes appended before.
    void WriteAt(std::uint64_t Offset, const std::uint8_t* Bytes, std::size_t Count);
    // Puts the file in place under its name. Once only.
    void Commit();

  private:
    int Descriptor() const;

    std::string FFileName;
    TFileHandle FUnnamed;
    std::unique_ptr<TTempFile> FTemp; // where there is no unnamed file
};

// How a segment sink stores a segment's bytes under FileName when it does not write the file
// itself: a test's recorder, or a gather that holds its segments until its parts have proved
// whole.
using TSegmentStore =
    std::function<void(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count)>;

// The first half of WriteSegmentFile, which can run on another thread than the second
// (TSegmentFileWriter::Place): a file in FileName's folder with no name yet, holding Bytes. A
// closed handle where the file system does not make unnamed files; a failed write raises
// EFWriteError as WriteSegmentFile does. Dropped unnamed, the file leaves nothing behind.
TFileHandle MakeUnnamedSegmentFile(const std::string& FileName, const std::uint8_t* Bytes,
                                   std::size_t Count);

// WriteSegmentFile for many files in a few folders (the levels of a pyramid): keeps the folders
// open (up to MostFolders) and names the files relative to them, which spares the system a walk
// of the folder's path for every file. Files still appear whole, and fail with the same
// messages. A folder is the one its path named at its first file; should it be removed meanwhile,
// files go by path again. Copies share the open folders; one thread at a time.
class TSegmentFileWriter {
  public:
    static constexpr std::size_t MostFolders = 64;

    void operator()(const std::string& FileName, const std::uint8_t* Bytes, std::size_t Count);
    // The same, for a file made beforehand by MakeUnnamedSegmentFile (with the same bytes): only
    // names it, where it was made and the name is free.
    void Place(const std::string& FileName, TFileHandle Unnamed, const std::uint8_t* Bytes,
               std::size_t Count);

  private:
    int FolderOf(const std::string& Folder);

    // O_PATH descriptors by path; a closed one where the folder could not be opened.
    using TOpenFolders = std::unordered_map<std::string, TFileHandle>;
    std::shared_ptr<TOpenFolders> FFolders = std::make_shared<TOpenFolders>();
};

} // namespace zentrova
