// The platform's single-call file primitives on UTF-8 paths and C-runtime style descriptors: status, folder creation
// and the descriptor open, commit and close that the log and the file objects sit on.
#pragma once

#include <cstddef>
#include <cstdint>

// The stat-style status of a path.
struct FileStatus {
    int32_t drive;
    uint16_t reserved;
    uint16_t mode; // FILE_MODE_* type bits and the owner/group/others permission bits
    uint16_t links;
    uint16_t uid;
    uint16_t gid;
    int32_t drive2;
    int64_t size;
    int64_t accessTime;
    int64_t modifiedTime;
    int64_t creationTime;
};

constexpr uint16_t FILE_MODE_TYPE_MASK = 0xF000;
constexpr uint16_t FILE_MODE_FOLDER = 0x4000;
constexpr uint16_t FILE_MODE_LINK = 0xA000;

// Open flags of Platform_OpenFileDescriptor (the C runtime's numbering).
constexpr uint32_t FILE_OPEN_WRITE_ONLY = 0x1;
constexpr uint32_t FILE_OPEN_READ_WRITE = 0x2;
constexpr uint32_t FILE_OPEN_APPEND = 0x8;
constexpr uint32_t FILE_OPEN_CREATE = 0x100;
constexpr uint32_t FILE_OPEN_TRUNCATE = 0x200;
constexpr uint32_t FILE_OPEN_EXCLUSIVE = 0x400;
constexpr uint32_t FILE_OPEN_TEXT = 0x4000;
constexpr uint32_t FILE_OPEN_BINARY = 0x8000;
// Share flags: others may read and write the file while it is open.
constexpr uint32_t FILE_SHARE_DENY_NONE = 0x40;
// Permission of a created file: readable and writable.
constexpr uint32_t FILE_PERMISSION_READ = 0x100;
constexpr uint32_t FILE_PERMISSION_WRITE = 0x80;

// Fills the status of the path, a last link described as the link itself; false (last error set) when the path has
// none.
bool Platform_LStat(const char *path, FileStatus *status);

// Fills the status of what the path leads to (links followed); false (last error set) when it leads nowhere.
bool Platform_Stat(const char *path, FileStatus *status);

// Creates one folder; false (last error set) when the system refuses.
bool Platform_CreateDirectory(const char *path);

// Opens a descriptor on the path (close-on-exec); -1 (last error set) on failure.
int Platform_OpenFileDescriptor(const char *path, uint32_t openFlags, uint32_t shareFlags, uint32_t permission);

// Writes all bytes to a descriptor; false (last error set) when a write fails.
bool Platform_WriteFileDescriptor(int fd, const void *data, size_t size);

// Commits the descriptor's data to the disk; false (last error set) on failure.
bool Platform_CommitFileDescriptor(int fd);

// Closes a descriptor and sets the variable to -1; true (also for -1).
bool Platform_CloseFileDescriptor(int *fd);
