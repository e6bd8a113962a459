// The output folder of a run: "<folder of the running executable>/Output/Tiles<N>" for the
// first N >= 1 at which no directory exists. Only asks the file system; creates nothing and
// cannot fail. Shared by the window and the command line, so it uses no Qt.
#pragma once

#include <string>

namespace zentrova {

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

std::string NextOutputFolder();
// The same search below ExecutableFolder.
std::string NextOutputFolderIn(const std::string& ExecutableFolder);

} // namespace zentrova
