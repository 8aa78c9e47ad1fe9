// Shortcuts: launcher entries that start a program with its arguments from a folder such as the desktop or the
// applications menu. On this system a shortcut is a desktop entry file "<folder>/<name>.desktop".
#pragma once

#include <cstdint>

// Flags of Platform_CreateShortcut: the program runs with administrator rights (started through pkexec).
constexpr uint32_t PLATFORM_SHORTCUT_RUN_AS_ADMIN = 0x1;

// The extension of a shortcut file.
constexpr const char *PLATFORM_SHORTCUT_EXTENSION = ".desktop";

// Writes (or replaces as a whole) the shortcut "<folder>/<name>.desktop" (folder expanded, missing folders made):
// it runs the target with the tokens of the argument text (null: none), in the target's folder, with the icon
// path's icon (null or empty: the target's); the icon index has no meaning here. The name must be one file name
// (no '/' or '\', not "." or "..", no control characters); the target and the arguments may not hold control
// characters and the target no '='. False (last error set, DEBUG line) when the name, target or arguments are
// refused or the file cannot be written; an existing shortcut then stays as it was. A null target or name is fatal.
bool Platform_CreateShortcut(const char *target, const char *arguments, int32_t iconIndex, const char *folder,
                             const char *name, const char *iconPath, uint32_t flags);

// Deletes the shortcut "<folder>/<name>.desktop"; false (last error set) when the name is empty or refused, or the
// file cannot be deleted. A null name is fatal.
bool Platform_DeleteShortcut(const char *folder, const char *name);
