// Text operations on UTF-8 paths: '/' and '\' are both read as separators and '/' is written; canonical forms
// without empty, "." or ".." components, a leading "~" for the home folder, the parts of a path, comparison, "file:"
// URLs and the path macro functions.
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

// ---- Canonical forms ----

// Makes the part of the text from the start offset canonical in place: one separator between components, "." and
// ".." resolved (a leading "." or ".." of a relative path stays), a trailing separator removed or added as the flags
// ask. A leading pair of separators stays a pair. Returns the text.
std::string &File_FixPathWithFlags(std::string &text, uint32_t flags, size_t start = 0);

// File_FixPathWithFlags with the native separator and a trailing separator added or removed; returns the text.
std::string &File_FixPath(std::string &text, bool trailing);

// Canonical copies of a path.
std::string File_MakeFixedPath(std::string_view path, bool trailing);
std::string File_MakeFixedPathWithFlags(std::string_view path, uint32_t flags);

// Replaces a leading "~" (alone or before a separator) by the home folder, then makes the path canonical,
// keeping a trailing separator as it was; an empty text stays empty. Returns the text.
std::string &File_ExpandPath(std::string &text);

// An expanded copy of a path: the form in which paths go to the system.
std::string File_MakeExpandedPath(std::string_view path);

// ---- Kinds of path ----

// True when the byte is '/' or '\'.
bool File_IsSeparator(char c);

// True when the path is absolute (begins with a separator).
bool File_IsAbsolute(std::string_view path);

// Whether the path begins with a drive letter, ':' and a separator. This system has no drive letters: always false
// (a null path is fatal).
bool File_IsDriveRoot(const char *path);

// ---- Taking paths apart (no disk access) ----

// The file name: the text after the last separator.
std::string_view File_GetNameView(std::string_view path);

// The file name, without its extension and dot when asked.
std::string_view File_GetFileName(std::string_view path, bool removeExtension);

// The extension of the file name (with its dot when asked): the text after its last '.'; empty when the name ends
// with '.' or has no '.'. A name whose only '.' is its first byte (".profile") is all extension.
std::string_view File_GetExtension(std::string_view path, bool includeDot);

// The path shortened before the extension's dot (unchanged without one).
std::string_view File_RemoveExtension(std::string_view path);

// Cuts the extension and its dot off in place; true when there was one.
bool File_StripExtension(std::string &path);

// The path without its file name; the folder keeps its trailing separator.
std::string_view File_GetDirectory(std::string_view path);

// Cuts the file name off in place.
void File_RemoveFileName(std::string &path);

// ---- Comparing ----

// Whether two paths name the same place as texts: a leading "~" (alone or before a separator) stands for the home
// folder, '/' and '\' are equal, trailing separators do not count, letters match without regard to case when asked.
// An empty path equals only an empty path.
bool File_IsSamePath(std::string_view path1, std::string_view path2, bool ignoreCase);

// ---- "file:" URLs (no percent-encoding either way) ----

// The "file:" URL of a path: "file://" before an absolute path, "file:" before a path that begins with two
// separators, and a relative path made absolute against the working folder; '\' becomes '/'.
std::string File_PathToUrl(std::string_view path);

// The path of a "file:" URL (null is fatal): "file:./x" gives "./x", "file:///x" and "file://localhost/x" give
// "/x", "file://host/x" gives "//host/x"; an empty text for anything else.
std::string File_PathFromUrl(const char *url);

// ---- Macro functions ----

// The path macro functions pathSlash, pathParse, pathFix, pathJoin, PathToUrl and PathFromUrl (names ignore case):
// appends the value and returns true when it answers the name; false (nothing written) otherwise, and for every
// name but pathSlash when the argument is empty. The argument may be cut in place.
bool File_MacroProvider(const char *name, char *argument, std::string &value);
