// Loading libraries and the small process-level services beside it: the system folders that libraries come from,
// the library search path and the shutdown block reason.
#pragma once

#include "core/platform.h"

#include <string>

// Loads a shared library with every symbol bound at once and kept private to it; null when it cannot be loaded
// (last error 126, or 193 for a library of the other word size), with log lines when `logFailure` is set.
PlatformModule Platform_LoadLibrary(const char *path, bool logFailure);
// The system loader's own words for the last library this thread could not load (what is wrong with the file, the
// symbol or the library it needs that is missing); empty before any.
std::string Platform_GetLastLibraryError();

// Loads a library of that file name from the system library folder; null when it cannot be loaded, or (logged)
// when a library of that name is already loaded from outside the system folders.
PlatformModule Platform_LoadSystemLibrary(const char *name, bool logFailure);

// The library search path has no per-process switch here: true, without effect.
bool Platform_SetDllDirectory(const char *path);

// Setting a text that holds off the session's shutdown is not offered: false, without effect.
bool Platform_SetShutdownBlockReason(void *window, const char *reason, bool remove);

// The folder the system is installed in ("/usr/").
std::string Platform_GetWindowsDirectory();

// The folder of the other word size's system libraries: none here, so empty.
std::string Platform_GetSystemWow64Directory();

// The root of the file system that holds the system ("/").
std::string Platform_GetSystemDrive();
