// The output folder of a run: "<folder of the running executable>/Output/Tiles<N>" for the
// first N >= 1 at which no directory exists. NextOutputFolder only asks the file system; it
// creates nothing and cannot fail. ClaimOutputFolder makes the folder so that no other run can
// take the same one. Shared by the window and the command line, so it uses no Qt.
#pragma once

#include <string>

namespace zentrova {

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

std::string NextOutputFolder();
// The same search below ExecutableFolder.
std::string NextOutputFolderIn(const std::string& ExecutableFolder);

// Makes Candidate, a folder whose name ends in a number (".../Output/Tiles3"), for this run: its
// missing parents first, then the folder itself in one step that fails when anything of that name
// exists. Two runs that chose the same candidate cannot both succeed: the one that finds a folder
// made moves on to the next number (Tiles4, ...). Returns the folder made; when a folder cannot be
// made for another reason (a plain file of that name, say), returns the candidate it stopped at,
// and writing into it fails later.
std::string ClaimOutputFolder(const std::string& Candidate);

} // namespace zentrova
