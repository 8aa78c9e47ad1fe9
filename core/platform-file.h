// The platform's single-call file primitives on UTF-8 paths and descriptors: status, attributes, times, folder
// listing, copy, move, delete, folders, free space, links and the descriptor calls the file objects sit on.
//
// Paths reach the system as they are written (UTF-8, '/' separators; callers canonicalise first). Every failure
// sets the calling thread's last error (Platform_GetLastError) to the system's error number, mapped from errno once,
// here. Every descriptor is opened close-on-exec; "no descriptor" is -1.
//
// Sharing: the share flags of Platform_OpenFileDescriptor are kept with open-file-description byte locks
// (F_OFD_SETLK) on four bytes at the far end of the offset range: "has read access", "has write access", "denies
// read" and "denies write". An opener first takes its own locks, then looks for conflicting ones; a conflict closes
// the new descriptor with error 32 (sharing violation). These locks are advisory: they keep our own processes and
// threads apart, and nothing else. They cannot stop a program that does not take them from reading, writing or
// truncating the file, nor anyone (ourselves included) from renaming, unlinking or replacing the path, and they do
// not survive a replace by rename (the new file is a new inode). On network file systems they are only as good as
// the server's lock support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------------------------------------------
// Status and attributes

// The stat-style status of a path.
struct FileStatus {
    int32_t drive; // no drive letters here: 0
    uint16_t reserved;
    uint16_t mode; // FILE_MODE_* type bits and the owner/group/others permission bits
    uint16_t links;
    uint16_t uid;
    uint16_t gid;
    int32_t drive2;
    int64_t size;
    int64_t accessTime; // whole seconds since 1970 UTC
    int64_t modifiedTime;
    int64_t creationTime; // the birth time where the file system keeps one, else the status-change time
};

constexpr uint16_t FILE_MODE_TYPE_MASK = 0xF000;
constexpr uint16_t FILE_MODE_FOLDER = 0x4000;
constexpr uint16_t FILE_MODE_LINK = 0xA000;
constexpr uint16_t FILE_MODE_OWNER_READ = 0x100;
constexpr uint16_t FILE_MODE_OWNER_WRITE = 0x80;
constexpr uint16_t FILE_MODE_OWNER_EXECUTE = 0x40;
constexpr uint16_t FILE_MODE_PERMISSIONS = 0x1FF;

// FileAttributes bits. On this system: read-only = the owner has no write permission; hidden = the name begins with
// '.'; system is never reported and setting it has no effect; folder and link as the file type; encrypted = the
// file system reports the file as encrypted.
enum FileAttributes : uint32_t {
    FileAttributes_ReadOnly = 0x01,
    FileAttributes_Hidden = 0x02,
    FileAttributes_System = 0x04,
    FileAttributes_Folder = 0x10,
    FileAttributes_Link = 0x20,
    FileAttributes_Encrypted = 0x40,
};

// The error a copy or move ends with when its progress function cancels it.
constexpr uint32_t FILE_ERROR_REQUEST_ABORTED = 1235;

// Fills the status of the path without following a last link; a link to a folder reports both the link and the
// folder bits. False (last error set) when the path has none.
bool Platform_StatBase(const char *path, FileStatus *status);

// Fills the status of what the path leads to (links followed); a broken link clears the record and gives false.
bool Platform_Stat(const char *path, FileStatus *status);

// Fills the status of the path, a last link described as the link itself (link bits, no folder bit); false (last
// error set) when the path has none.
bool Platform_LStat(const char *path, FileStatus *status);

// Whether Platform_LStat succeeds (a broken link exists).
bool Platform_PathExistsNoFollow(const char *path);

// Whether the path has attributes to read (links not followed): the existence test of the file layer.
bool Platform_PathExists(const char *path);

// The FileAttributes of a stat mode (st_mode), the statx attribute bits and the file name; true. Out required.
bool Platform_ToFileAttributes(uint32_t statMode, uint64_t statxAttributes, std::string_view name,
                               uint32_t *attributes);

// FileAttributes of an open descriptor (fd >= 0; the path, when given, supplies the name) or of a path (fd -1);
// false (last error set) when the system has none.
bool Platform_GetAttributes(int fd, const char *path, uint32_t *attributes);

// Applies the read-only bit of FileAttributes (write permission taken from everyone, or given back to the owner)
// to a descriptor (fd >= 0) or a path (fd -1); the other bits have no counterpart and are ignored. False (last error
// set) when the system refuses.
bool Platform_SetAttributes(int fd, const char *path, uint32_t attributes);

// Sets the permission bits (mode & 0777; set-id and sticky bits are never set) of a descriptor (fd >= 0) or a path
// (fd -1); false (last error set) when the system refuses. Mode 0 through a descriptor is refused (87).
bool Platform_SetModeOfPath(int fd, const char *path, uint32_t mode);

// ---------------------------------------------------------------------------------------------------------------
// Times

// A system file time: seconds and nanoseconds since 1970 UTC.
struct PlatformFileTime {
    int64_t seconds;
    int32_t nanoseconds;
};

// The times of a descriptor (fd >= 0) or a path (fd -1, links followed) as UTC calendar fields (each out optional;
// the sub-second part is dropped). isSystemHandle is kept for callers and has no meaning here. False (last error
// set, and an ERROR line for a path) when the times cannot be read.
bool Platform_GetFileTimes(const char *path, int fd, bool isSystemHandle, struct tm *creation, struct tm *access,
                           struct tm *write);

// Sets the access and last-write times given as UTC calendar fields (null ones stay); the creation time cannot be
// set on this system and is ignored. False (last error set) when a conversion or the system call fails.
bool Platform_SetFileTimes(const char *path, int fd, bool isSystemHandle, const struct tm *creation,
                           const struct tm *access, const struct tm *write);

// The times of a descriptor (fd >= 0) or of the path itself (fd -1; a link's own times) as seconds since 1970 UTC
// with their fraction (each out optional); false (last error set) when they cannot be read.
bool Platform_GetFileTimesPrecise(const char *path, int fd, double *creation, double *access, double *write);

// Sets the access and last-write times of a descriptor or of the path itself (a link's own times) from seconds since
// 1970 UTC, kept to the nanosecond so that a time read back is the same double (for times after April 1970); null
// ones stay, creation is ignored, negative times are refused (87).
bool Platform_SetFileTimesPrecise(const char *path, int fd, const double *creation, const double *access,
                                  const double *write);

// UTC calendar fields of a file time (daylight flag -1, nanoseconds dropped); false when it cannot be converted.
bool Platform_FileTimeToFields(const PlatformFileTime &fileTime, struct tm *fields);

// The file time of UTC calendar fields (day of year and daylight flag unused); false when they cannot be converted.
bool Platform_FieldsToFileTime(const struct tm &fields, PlatformFileTime *fileTime);

// ---------------------------------------------------------------------------------------------------------------
// Folder listing

// One entry of a folder listing.
struct DirectoryEntry {
    uint32_t attributes;    // FileAttributes (links not followed)
    struct tm creationTime; // UTC calendar fields
    struct tm accessTime;
    struct tm writeTime;
    uint64_t size;
    uint64_t allocatedSize; // the size raised to a whole number of allocation units
    std::string name;
    std::string shortName; // no short names on this system: the name again
    int32_t clusterSize;   // the volume's allocation unit in bytes (1 when it cannot be read)
    // Process walks only (folder listings leave them as they are): the process id (-1 in an empty record) and the
    // parent's process id.
    int32_t processId = -1;
    int32_t parentProcessId = 0;
};

// An open listing.
typedef struct PlatformFind *PlatformFindHandle;

// Starts listing the folder part of the pattern (up to its last separator); the name part matches entries with '*'
// and '?' without regard to ASCII case ("*" and "*.*" match every entry, "." and ".." included); a name without
// wildcards matches only itself, exactly. Fills the first entry; false (no handle, last error set) when nothing
// matches or the folder cannot be read.
bool Platform_FindFirst(const char *pattern, DirectoryEntry *entry, PlatformFindHandle *handle);

// Fills the next matching entry; false at the end (last error 18).
bool Platform_FindNext(PlatformFindHandle handle, DirectoryEntry *entry);

// Ends a listing and clears the variable; false only for a null variable.
bool Platform_FindClose(PlatformFindHandle *handle);

// ---------------------------------------------------------------------------------------------------------------
// Copy, move, delete, folders

// Progress of a copy or move: (user, bytes done, total bytes); false cancels (error FILE_ERROR_REQUEST_ABORTED).
typedef bool (*FileProgressFunction)(void *user, int64_t done, int64_t total);

constexpr uint32_t FILE_COPY_FAIL_IF_EXISTS = 0x1;
constexpr uint32_t FILE_MOVE_COPY_ALLOWED = 0x1;
constexpr uint32_t FILE_MOVE_REPLACE_EXISTING = 0x2;
constexpr uint32_t FILE_MOVE_WRITE_THROUGH = 0x4;

// Copies one file (links followed) with its permission bits and last-write time. The data goes to a temporary file
// beside the target that is renamed into place at the end, so a failed or cancelled copy leaves an existing target
// as it was; with FILE_COPY_FAIL_IF_EXISTS an existing target refuses (80). Progress is optional. False (last error
// set) on failure.
bool Platform_CopyFile(const char *source, const char *target, uint32_t copyFlags, FileProgressFunction callback,
                       void *user);

// Makes a new file at the target (which must not exist: 80 otherwise) holding the bytes of the source file (links
// followed), sharing its blocks where the file system can (a reflink), else copying them; its permission bits are the
// source's plus the owner's write bit. The target appears whole or not at all: the bytes go to an unnamed file (or,
// where the file system has none, a temporary one beside the target) that is given the name at the end, so a copy
// that fails or is killed leaves nothing behind. False (last error set) on failure; a full disk is 112.
bool Platform_CloneFile(const char *source, const char *target);

// Moves a file, link or folder. Without FILE_MOVE_REPLACE_EXISTING an existing target refuses (183); across file
// systems only with FILE_MOVE_COPY_ALLOWED (else 17): the source is copied (a folder with its tree, links as links,
// permission bits and times kept) beside the target, renamed into place, then removed (a source that cannot be
// removed stays, and the move still counts as done). FILE_MOVE_WRITE_THROUGH commits the data and the folder entry
// before returning. False (last error set) on failure; a failed or cancelled copy leaves the source and removes
// what it made.
bool Platform_MoveFile(const char *source, const char *target, uint32_t moveFlags, FileProgressFunction callback,
                       void *user);

// Renames an open file. This system renames by path only: the source path is moved to the target with the flags
// (the descriptor stays valid and follows the file). False (last error set) on failure.
bool Platform_RenameByHandle(int fd, const char *source, const char *target, uint32_t moveFlags);

// Deletes a file or link (a link to a folder is removed as a link). With a descriptor the path is unlinked at once
// and the open descriptor keeps working until it is closed. False (last error set) on failure.
bool Platform_DeletePath(int fd, const char *path);

// Schedules the deletion of an absolute path at the next start of the system: as root, an "r" line for it is appended
// to a drop-in of systemd-tmpfiles (in /etc/tmpfiles.d, or the folder Platform_SetRebootDeleteFolder names), which
// removes the path (a file, a link, or an empty folder) at boot. Anyone else: false with error 50 (not supported),
// and the file is left alone; a relative path, or one with a control character or a backslash (which the tool
// cannot read back exactly): false with error 87.
bool Platform_DeleteFileOnReboot(const char *path);
// The folder of that drop-in (null: /etc/tmpfiles.d again); for tests.
void Platform_SetRebootDeleteFolder(const char *folder);

// Creates one folder (mode 0777 less the umask); false (last error set) when the system refuses.
bool Platform_CreateDirectory(const char *path);

// Removes an empty folder; false (last error set) when the system refuses.
bool Platform_RemoveDirectory(const char *path);

// Erases a folder with everything in it through folder descriptors: entries are removed relative to their open folder
// and sub-folders opened without following links, so no link (nor a folder replaced by one during the walk) leads
// the erase anywhere else; a folder that refuses a removal is given owner write permission once. Names holding a
// backslash are left in place, as walks leave them out. A path that is no folder (a link to one included) is
// refused. False (last error set) when anything could not be removed.
bool Platform_EraseTree(const char *path);
// Free bytes for the user on the volume of the path's folder, walking up to the nearest existing folder; the counts
// multiply to the volume's allocation unit. -1 with both counts 1 on failure. Counts optional.
int64_t Platform_GetDiskFreeSpaceDetails(const char *path, int32_t *sectorsPerCluster, int32_t *bytesPerSector);

// Platform_GetDiskFreeSpaceDetails without the counts.
int64_t Platform_GetDiskFreeSpace(const char *path);

// The long form of a path: this system has no short names, so the path as given.
std::string Platform_GetLongPathName(const char *path);

// ---------------------------------------------------------------------------------------------------------------
// Links and access

// Creates a symbolic link holding the target text as given, after creating the link's missing parent folders;
// isFolder has no meaning here. False (ERROR line, last error set) on failure.
bool Platform_CreateSymlink(const char *link, const char *target, bool isFolder);

// The target text a symbolic link holds (possibly relative); empty (ERROR line, last error set) when the path is no
// link or cannot be read.
std::string Platform_GetSymlinkTarget(const char *path);

// Grants a group of users full access to a path: names beginning (ASCII case ignored) with "Every", "Users" or
// "Authenticated" give read and write (and search for folders) to the owning group and to others; "Administrators"
// has nothing to grant here (the administrator passes every permission check) and is true when the path exists.
// Folders also get a default access list, so that files made in them later inherit the grant where the file system
// keeps access lists. False (last error set) for any other name, for a symbolic link (5: nothing is granted through
// one) or when the system refuses.
bool Platform_SetFileAccess(const char *path, const char *group);

// ---------------------------------------------------------------------------------------------------------------
// Descriptors

// Open flags of Platform_OpenFileDescriptor (the C runtime's numbering).
constexpr uint32_t FILE_OPEN_READ_ONLY = 0x0;
constexpr uint32_t FILE_OPEN_WRITE_ONLY = 0x1;
constexpr uint32_t FILE_OPEN_READ_WRITE = 0x2;
constexpr uint32_t FILE_OPEN_APPEND = 0x8;
constexpr uint32_t FILE_OPEN_CREATE = 0x100;
constexpr uint32_t FILE_OPEN_TRUNCATE = 0x200;
constexpr uint32_t FILE_OPEN_EXCLUSIVE = 0x400;
constexpr uint32_t FILE_OPEN_TEXT = 0x4000; // no text translation on this system: the same as binary
constexpr uint32_t FILE_OPEN_BINARY = 0x8000;
// Share flags: what others may do while the file is open (see the module header). 0 asks for no sharing check.
constexpr uint32_t FILE_SHARE_DENY_READ_WRITE = 0x10;
constexpr uint32_t FILE_SHARE_DENY_WRITE = 0x20;
constexpr uint32_t FILE_SHARE_DENY_READ = 0x30;
constexpr uint32_t FILE_SHARE_DENY_NONE = 0x40;
// Permission of a created file: readable and writable (the umask applies); without write the file is read-only.
constexpr uint32_t FILE_PERMISSION_READ = 0x100;
constexpr uint32_t FILE_PERMISSION_WRITE = 0x80;

// Opens a descriptor on the path (close-on-exec). Truncation happens only after the sharing check passed, so a
// refused open changes nothing. -1 (last error set: 32 for a sharing conflict, 80 when an exclusive create finds the
// file) on failure.
int Platform_OpenFileDescriptor(const char *path, uint32_t openFlags, uint32_t shareFlags, uint32_t permission);

// Reads up to size bytes at the position; true with *count (0 at the end of the file); false (last error set) on
// failure. Count required.
bool Platform_ReadFileDescriptor(int fd, void *data, size_t size, size_t *count);

// Reads up to size bytes at an offset without moving the position; as Platform_ReadFileDescriptor.
bool Platform_ReadFileDescriptorAt(int fd, int64_t offset, void *data, size_t size, size_t *count);

// Writes all bytes to a descriptor; false (last error set) when a write fails. Written (optional) receives the
// bytes written, also on failure.
bool Platform_WriteFileDescriptor(int fd, const void *data, size_t size, size_t *written = nullptr);

// Writes all bytes at an offset without moving the position; false (last error set) when a write fails. Count
// (optional) receives the bytes written, also on failure.
bool Platform_WriteFileDescriptorAt(int fd, int64_t offset, const void *data, size_t size, size_t *count);

// Moves the position: origin 0 from the beginning, 1 from the current position, 2 from the end; the new position
// goes to *position (optional). False (last error set) on failure.
bool Platform_SeekFileDescriptor(int fd, int64_t offset, int origin, int64_t *position);

// The size of the open file; false (last error set) on failure.
bool Platform_GetFileDescriptorSize(int fd, int64_t *size);

// Sets the end of an open file to a byte size; a descriptor of -1 is fatal. False (last error set) on failure.
bool Platform_SetEndOfFileAt(int fd, int64_t size);

// Cuts the file of a descriptor at its current position; false (last error set) on failure.
bool Platform_SetEndOfFile(int fd);

// Commits the descriptor's data to the disk; false (last error set) on failure.
bool Platform_CommitFileDescriptor(int fd);

// Starts writing the byte range of the descriptor's file to the disk and returns without waiting, so that a later
// commit finds less to wait for; false (last error set) when the system refused.
bool Platform_StartWriteBack(int fd, int64_t offset, int64_t length);

// Commits a file or folder (its data, size and attributes; a folder's entries) to the disk by its path; false (last
// error set) when it cannot be opened or the write-back failed.
bool Platform_CommitPath(const char *path);

// Commits the folder entry of a path (the folder that holds it) to the disk, so a rename or create survives a
// crash; false (last error set) on failure.
bool Platform_CommitParentDirectory(const char *path);

// Commits everything written to the file system that holds the path (file data, sizes, names and folders) to the
// disk in one pass; false (last error set) when the path cannot be opened or a write-back failed.
bool Platform_CommitFileSystem(const char *path);

// Closes a descriptor and sets the variable to -1 (also when the close reports an error: the descriptor is gone
// either way). True, or false (last error set) when the system reported an error on close; -1 gives true.
bool Platform_CloseFileDescriptor(int *fd);

// Whether two file names that differ only in letter case name the same file on this system's file systems: false
// here (names are compared byte for byte), so a case-only rename leaves two different names.
bool Platform_FileNamesIgnoreCase();
