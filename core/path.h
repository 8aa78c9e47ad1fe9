// Text operations on UTF-8 paths: '/' and '\' are both read as separators and '/' is written; canonical forms
// without empty, "." or ".." components, a leading "~" for the home folder, and the parts of a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// File_FixPathWithFlags: the low byte is the separator to write (0: the native '/'); these bits add to it.
constexpr uint32_t PATH_REMOVE_TRAILING = 0x100;
constexpr uint32_t PATH_ADD_TRAILING = 0x200;
constexpr uint32_t PATH_KEEP_SEPARATORS = 0x800;

// The separator the system writes.
constexpr char PATH_SEPARATOR = '/';

// Makes the part of the text from the start offset canonical in place; returns the text.
std::string &File_FixPathWithFlags(std::string &text, uint32_t flags, size_t start = 0);

// File_FixPathWithFlags with the native separator and a trailing separator added or removed; returns the text.
std::string &File_FixPath(std::string &text, bool trailing);

// Canonical copies of a path.
std::string File_MakeFixedPath(std::string_view path, bool trailing);
std::string File_MakeFixedPathWithFlags(std::string_view path, uint32_t flags);

// Replaces a leading "~" (alone or before a separator) by the home folder, then makes the path canonical,
// keeping a trailing separator as it was; returns the text.
std::string &File_ExpandPath(std::string &text);

// An expanded copy of a path: the form in which paths go to the system.
std::string File_MakeExpandedPath(std::string_view path);

// True when the byte is '/' or '\'.
bool File_IsSeparator(char c);

// True when the path is absolute (begins with a separator).
bool File_IsAbsolute(std::string_view path);

// The file name: the text after the last separator.
std::string_view File_GetNameView(std::string_view path);

// The file name, without its extension and dot when asked.
std::string_view File_GetFileName(std::string_view path, bool removeExtension);

// The extension of the file name (with its dot when asked); empty when it has none.
std::string_view File_GetExtension(std::string_view path, bool includeDot);

// The path shortened before the extension's dot (unchanged without one).
std::string_view File_RemoveExtension(std::string_view path);

// The path without its file name; the folder keeps its trailing separator.
std::string_view File_GetDirectory(std::string_view path);

// Cuts the file name off in place.
void File_RemoveFileName(std::string &path);
