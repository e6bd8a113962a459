// The output folder of a run: "<base>/Output/Tiles<N>" for the first N >= 1 at which no
// directory exists. The base is the folder of the running executable for a copy run from its
// own folder (a build tree, an unpacked archive), and "<the user's pictures folder>/Zentrova"
// for the installed program, whose folder (/usr/bin) is no place for a user's files. Only asks
// the file system; creates nothing and cannot fail. Shared by the window and the command line,
// so it uses no Qt.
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
// The same search below ExecutableFolder.
std::string NextOutputFolderIn(const std::string& ExecutableFolder);

} // namespace zentrova
