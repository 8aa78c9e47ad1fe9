// The exit step (skin shutdown, exit code, removal of the installation, restart), the restart itself, the end of a
// self-update at the next start, and the self-update runner's progress dialog.
#pragma once

#include <string>

// Restart modes.
constexpr int HOST_RESTART_ELEVATED = 1;
constexpr int HOST_RESTART_AS_INVOKER = 2;

// The exit step; nothing when the skin application never started. True.
bool Host_Exit();
// Starts the program again: elevated through the authorisation program when this process is not elevated already;
// as invoker with a plain start, or as the desktop user when this process is elevated. Failures are logged only.
void Host_Restart(const char *path, const char *arguments, int mode);
// Erases the locked folder and the old executable that a self-update left, and moves the staged update folder into
// the executable's folder. Never fails the start.
void Host_FinishSelfUpdate();
// Moves the files of a folder inside the executable's folder into the executable's folder (keeping their
// sub-folders), then erases it; false (DEBUG line) when the folder is not strictly inside, is missing, or the walk
// fails.
bool Host_MoveDirectory(const char *source);
// The old executable a self-update leaves: the module path cut at the last '.' of its file name, then
// "_update.exe"; "" when the file name has no '.'.
std::string Host_GetOldExecutablePath(const std::string &modulePath);
// Opens the progress dialog with the localised texts and follows the self-update run until its end; false when no
// dialog was made.
bool Host_ShowSelfUpdateProgress(const char *captionKey, const char *textKey);
// Closes a dialog still open; true.
bool SelfUpdateProgress_StopAll();

// Replaces the executable's path and folder the self-update steps use (empty: the program's own); for tests.
void Host_SetModulePathForTesting(const char *path);
