// The output folder of a run: "<base>/Output/Tiles<N>" for the first N >= 1 at which no
// directory exists. The base is the folder of the running executable for a copy run from its
// own folder (a build tree, an unpacked archive), and "<the user's pictures folder>/Zentrova"
// for the installed program, whose folder (/usr/bin) is no place for a user's files.
// NextOutputFolder only asks the file system; it creates nothing and cannot fail.
// ClaimOutputFolder makes the folder so that no other run can take the same one. Shared by the
// window and the command line, so it uses no Qt.
#pragma once

#include <string>

namespace zentrova {

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

// The user's pictures folder, as xdg-user-dir gives it: XDG_PICTURES_DIR from
// "<ConfigHome>/user-dirs.dirs", else Home. ConfigHome is $XDG_CONFIG_HOME when that is an
// absolute path, else "<Home>/.config"; Home is $HOME, else the account's home folder.
std::string PicturesFolder();
std::string PicturesFolderOf(const std::string& Home, const std::string& ConfigHome);

// The folders from which a run counts as the installed program: /usr/bin, /usr/local/bin and
// the bindir this build installs to, separated by ":".
extern const char* const InstalledBinFolders;

// Where Output/Tiles<N> lives: "<PicturesFolder()>/Zentrova" when ExecutableFolder is one of
// the ":"-separated BinFolders (compared as folders, so a link to one counts), else
// ExecutableFolder itself.
std::string OutputBaseFolderOf(const std::string& ExecutableFolder, const std::string& BinFolders);
// The same for the running executable and InstalledBinFolders.
std::string OutputBaseFolder();

std::string NextOutputFolder();
// The same search below BaseFolder.
std::string NextOutputFolderIn(const std::string& BaseFolder);

// Makes Candidate, a folder whose name ends in a number (".../Output/Tiles3"), for this run: its
// missing parents first, then the folder itself in one step that fails when anything of that name
// exists. Two runs that chose the same candidate cannot both succeed: the one that finds a folder
// made moves on to the next number (Tiles4, ...). Returns the folder made; when a folder cannot be
// made for another reason (a plain file of that name, say), returns the candidate it stopped at,
// and writing into it fails later.
std::string ClaimOutputFolder(const std::string& Candidate);

} // namespace zentrova
