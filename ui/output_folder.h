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

// Where Output/Tiles<N> lives: "<PicturesFolder()>/Zentrova" when ExecutableFolder is the
// folder the program was built to be installed to (InstalledBinFolder, the bindir of its
// install prefix: /usr/bin for the Debian package), else ExecutableFolder itself.
std::string OutputBaseFolderOf(const std::string& ExecutableFolder,
                               const std::string& InstalledBinFolder);
// The same for the running executable and the bindir this build installs to.
std::string OutputBaseFolder();

std::string NextOutputFolder();
// The same search below BaseFolder.
std::string NextOutputFolderIn(const std::string& BaseFolder);

} // namespace zentrova
