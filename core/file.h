// File-system operations on paths: for now the folder checks and folder creation (with missing parents) that the
// log needs before its first line.
#pragma once

#include <cstdint>

// True when the path names a folder (not following a last link).
bool File_IsDirectory(const char *path);

// True when the path names a folder or a link that leads to one.
bool File_IsDirectoryFollowLink(const char *path);

// Creates a folder and its missing parents; true when it exists afterwards. On failure logs the path with the error
// and returns false; *error (optional) receives the system error number (0 on success).
bool File_CreateDirectory(const char *path, uint32_t *error = nullptr);

// Expands and canonicalises the path, drops its file name when namesFile is set, and creates the folder with its
// parents; true when there is nothing to create or it was made. *error as for File_CreateDirectory.
bool File_CreateDirectories(const char *path, bool namesFile, uint32_t *error = nullptr);
