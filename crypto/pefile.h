// PE images: whether a file is one, the strings of its version resource and its manifest. Reads only; every offset
// and size of the resource tree is checked against the section before use.
#pragma once

#include "core/platform.h"
#include "core/version.h"

#include <string>

// True when the file (not a folder) holds valid DOS and PE headers; false when it cannot be opened.
bool PeFile_IsPe(const char *path);

// Adds every string of the version resource's first string table under its own name (the first of two names that
// differ in case wins), and FileVersion and ProductVersion from the fixed block when missing; false when nothing
// was read.
bool PeFile_ReadVersionInfo(const char *path, VersionInfoValues *values);

// The bytes of the manifest resource with the id 1; false when the file has none.
bool PeFile_ReadManifest(const char *path, std::string *manifest);
