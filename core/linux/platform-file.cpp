// The file primitives over POSIX calls: status records, folder creation and descriptors, with errno mapped to the
// system's error numbers at this boundary.
#include "core/platform-file.h"

#include "core/core.h"
#include "core/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FillStatus(const struct stat &st, FileStatus *status) {
    *status = FileStatus{};
    uint16_t mode = static_cast<uint16_t>(st.st_mode & 0777);
    if (S_ISDIR(st.st_mode))
        mode |= FILE_MODE_FOLDER;
    else if (S_ISLNK(st.st_mode))
        mode |= FILE_MODE_LINK;
    status->mode = mode;
    status->links = 1;
    status->size = static_cast<int64_t>(st.st_size);
    status->accessTime = static_cast<int64_t>(st.st_atim.tv_sec);
    status->modifiedTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    status->creationTime = static_cast<int64_t>(st.st_ctim.tv_sec);
    return true;
}

bool StatWith(int (*call)(const char *, struct stat *), const char *path, FileStatus *status) {
    CHECK_POINTER(path);
    CHECK_POINTER(status);
    struct stat st {};
    if (call(path, &st) != 0) {
        *status = FileStatus{};
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path);
        return false;
    }
    return FillStatus(st, status);
}

} // namespace

bool Platform_LStat(const char *path, FileStatus *status) {
    return StatWith(lstat, path, status);
}

bool Platform_Stat(const char *path, FileStatus *status) {
    return StatWith(stat, path, status);
}

bool Platform_CreateDirectory(const char *path) {
    CHECK_POINTER(path);
    if (mkdir(path, 0777) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path);
        return false;
    }
    return true;
}

int Platform_OpenFileDescriptor(const char *path, uint32_t openFlags, uint32_t, uint32_t permission) {
    CHECK_POINTER(path);
    int flags = O_CLOEXEC;
    if ((openFlags & FILE_OPEN_READ_WRITE) != 0)
        flags |= O_RDWR;
    else if ((openFlags & FILE_OPEN_WRITE_ONLY) != 0)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if ((openFlags & FILE_OPEN_APPEND) != 0)
        flags |= O_APPEND;
    if ((openFlags & FILE_OPEN_CREATE) != 0)
        flags |= O_CREAT;
    if ((openFlags & FILE_OPEN_TRUNCATE) != 0)
        flags |= O_TRUNC;
    if ((openFlags & FILE_OPEN_EXCLUSIVE) != 0)
        flags |= O_EXCL;
    // Created files get the user's usual mode (the umask applies); a file asked to be read-only loses write bits.
    mode_t mode = (permission & FILE_PERMISSION_WRITE) != 0 ? 0666 : 0444;
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const bool exclusive = (openFlags & FILE_OPEN_EXCLUSIVE) != 0;
        Platform_SetLastErrorFromErrno(
            errno, exclusive ? PlatformErrnoContext_ExclusiveCreate : PlatformErrnoContext_Path, path);
        return -1;
    }
    return fd;
}

bool Platform_WriteFileDescriptor(int fd, const void *data, size_t size) {
    size_t written = 0;
    return Platform_WriteConsole(fd, data, size, &written);
}

bool Platform_CommitFileDescriptor(int fd) {
    if (fsync(fd) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    return true;
}

bool Platform_CloseFileDescriptor(int *fd) {
    CHECK_POINTER(fd);
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
    return true;
}
