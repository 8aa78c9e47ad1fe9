// Folder listing and tree walks: a DirectoryList lists one folder at a time and walks whole trees, and on it stand
// the tree operations: erasing a folder with its contents, copying a tree, measuring it and testing for emptiness.
//
// Walks never enter a link: a link (also one to a folder) is reported as a file entry, and the tree operations act
// on the link itself, never on what it leads to. Entries whose names hold a '\' cannot be named through the path
// layer (which reads '\' as a separator) and are left out of walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/platform-file.h"

constexpr uint32_t DIRECTORY_LIST_CLASS_ID = 0x146f58ae;

// Report flags: which entries a walk reports.
constexpr int32_t DIRECTORY_REPORT_FILES = 0x01;
constexpr int32_t DIRECTORY_REPORT_FOLDERS = 0x02;
constexpr int32_t DIRECTORY_REPORT_ALL = 15;

// Orders: a folder reported before its contents are walked, or after them.
constexpr int32_t DIRECTORY_ORDER_FOLDER_FIRST = 1;
constexpr int32_t DIRECTORY_ORDER_FOLDER_LAST = 2;

struct DirectoryList;

// Called for each reported entry with the list whose current entry it is, the caller's pointer, the depth (0 for
// the root's entries) and the entry's path (folders end with '/'). A false return skips a folder (it is not entered
// with folder-first order and the walk goes on) or fails the walk for a file (after the folder's other files).
typedef bool (*DirectoryListCallback)(DirectoryList *list, void *user, int32_t depth, const char *path);

// The listing functions a list uses (the platform's by default).
typedef bool (*DirectoryFindFirstFunction)(const char *pattern, DirectoryEntry *entry, PlatformFindHandle *handle);
typedef bool (*DirectoryFindNextFunction)(PlatformFindHandle handle, DirectoryEntry *entry);
typedef bool (*DirectoryFindCloseFunction)(PlatformFindHandle *handle);

// A folder listing, held by value (not reference counted): DirectoryList_Create before use, DirectoryList_Destroy
// after. Belongs to one thread.
struct DirectoryList {
    ObjectLog log;
    uint32_t tag;
    PlatformFindHandle find;
    DirectoryEntry entry;
    std::string folderPath; // empty: no listing open
    int32_t reportFlags;
    int32_t order;
    int32_t maxDepth; // -1: no limit
    Callback callback;
    DirectoryFindFirstFunction findFirst;
    DirectoryFindNextFunction findNext;
    DirectoryFindCloseFunction findClose;
};

// Every operation on a list stops the program for a null list or one not made by DirectoryList_Create.

// Initialises the list: report all, folder-first order, no depth limit, no callback, the platform's listing.
void DirectoryList_Create(DirectoryList *list);
// Closes the listing and empties the texts; the list may be created again.
void DirectoryList_Destroy(DirectoryList *list);
// verbose: every walk line of this list is logged; otherwise none.
void DirectoryList_SetLogLevel(DirectoryList *list, bool verbose);
// Store a walk setting; true.
bool DirectoryList_SetReportFlags(DirectoryList *list, int32_t flags);
bool DirectoryList_SetOrder(DirectoryList *list, int32_t order);
bool DirectoryList_SetMaxDepth(DirectoryList *list, int32_t depth);
// Stores the entry callback of walks (null fn: none).
void DirectoryList_SetCallback(DirectoryList *list, void *user, DirectoryListCallback fn);

// Opens a listing (a null path is fatal). The path is expanded and canonicalised. With isPattern it is a folder
// followed by a wildcard name; otherwise the folder part of the path is listed, so a folder must end with '/' (else
// its parent is listed). Fills the current entry with the first match; false when there is none or the folder
// cannot be read.
bool DirectoryList_Open(DirectoryList *list, bool isPattern, const char *path);
// Moves to the next entry; false at the end.
bool DirectoryList_Next(DirectoryList *list);
// Ends an open listing; true.
bool DirectoryList_Close(DirectoryList *list);

// The current entry.
const char *DirectoryList_GetName(DirectoryList *list);
uint64_t DirectoryList_GetSize(DirectoryList *list);
// The size on disk: the size raised to whole allocation units.
uint64_t DirectoryList_GetAllocatedSize(DirectoryList *list);
// Seconds since 1970 UTC.
double DirectoryList_GetCreationTime(DirectoryList *list);
double DirectoryList_GetModifiedTime(DirectoryList *list);
bool DirectoryList_IsDirectory(DirectoryList *list);
bool DirectoryList_IsHidden(DirectoryList *list);
bool DirectoryList_IsReadOnly(DirectoryList *list);
bool DirectoryList_IsLink(DirectoryList *list);
// The name is "." or "..".
bool DirectoryList_IsDotEntry(DirectoryList *list);
// The folder of the open listing ("" when none is open).
const char *DirectoryList_GetFolderPath(DirectoryList *list);

// Walks the tree below the root (a null root is fatal) with fresh lists for its folders, calling the callback per
// reported entry; pattern (optional) is a ';'-separated list of wildcards that file names must match (ASCII case
// ignored). False when the callback refused a file; an unreadable folder has no entries.
bool DirectoryList_Walk(DirectoryList *list, const char *root, const char *pattern);

// Erases a folder with everything in it; a missing path counts as erased (true). A path that is a link (also to a
// folder) is erased as the link alone. *error (optional) gets the last system error (0 on success).
bool File_EraseDirectory(const char *path, uint32_t *error = nullptr);

// Copies the source folder's tree into the target folder with permission bits, times and read-only attributes;
// links are re-created as links (never followed, never written through). Without overwrite existing targets stay;
// without recursive only the source folder's own files are copied. False when an entry could not be copied, or when
// the target lies inside the source. Null paths are fatal.
bool File_CopyDirectory(const char *source, const char *target, bool overwrite, bool recursive);

// Adds up the space on disk of the files below the folder (links counted as themselves); *total gets what was
// counted. False when the folder or a sub-folder cannot be listed or the cancel flag (optional, read only) is set.
// Null folder or total is fatal.
bool File_GetDirectorySize(const char *folder, const std::atomic<int32_t> *cancel, uint64_t *total);

// True when the folder holds no entries (or cannot be listed); with ignoreMetadata the names ".DS_Store",
// "desktop.ini" and "thumbs.db" (any case) do not count.
bool File_IsDirectoryEmpty(const char *path, bool ignoreMetadata);
