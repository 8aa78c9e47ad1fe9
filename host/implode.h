// Removal of the installation folder at exit: the files to delete are handed to a small script through environment
// variables; the script, started detached, deletes them (retrying while the ending process still holds them),
// removes the emptied folder and the folder above it, and deletes itself.
#pragma once

#include <string>
#include <vector>

// Lists the files of the folder (not recursing; sub-folders stay), or the path itself when it names a file, and
// builds and starts the script; false (a log line, nothing started) when the path is refused.
bool Implode_CollectFiles(const char *path);
// Sets the variables for the files (and the parent and grandparent folders when asked), builds the script and starts
// it; true.
bool Implode_BuildScript(const std::vector<std::string> &files, bool withParent, bool withGrandparent);
// Writes the script into the temporary folder and starts it detached; true (a log line when it could not be
// written completely, and then nothing is started).
bool Implode_Start(const std::string &text);
// The wait command of a retry (about 5 s), or a command that does nothing when no wait program exists.
std::string Implode_GetSleepCommand();
// The removal path is refused: empty, relative, with unexpanded macros or variables ('%', '$', '~'), the root, the
// home folder or a folder above it, a top-level folder, or an XDG base folder (after resolving "..", links and
// trailing separators).
bool Implode_IsRefusedPath(const std::string &path);

// The shell script that removes that many files, retrying while any is left, then the install folder and its parent
// when empty. Without keepScript its last line deletes the script itself.
std::string Implode_BuildShellText(size_t fileCount, bool keepScript);
