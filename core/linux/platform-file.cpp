// The file primitives over POSIX calls: status and attributes through statx, times to the nanosecond, listings,
// copies and moves that replace their target only when complete, and descriptors with advisory sharing locks.
#include "core/platform-file.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/file.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform-access.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/str.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// Carries out file work on paths and descriptors: status, times, attributes, listings, copies,
// moves, deletes, sharing locks and flushing. Failures are mostly reported as false or -1 with the
// cause in the platform's last error, set through Fail or FailCode, and clean-up runs under
// ErrorKeeper so that the first cause survives. Copies and moves across file systems are built
// under a temporary name beside the target and renamed into place. Opens with share flags leave
// locks that later opens of that kind test. A listing keeps its state in this record from
// Platform_FindFirst until Platform_FindClose frees it.
struct PlatformFind {
    // Null when the pattern named a single entry without wildcards; the next Platform_FindNext
    // then reports the end at once.
    DIR *dir = nullptr;
    std::string folder; // with a trailing separator
    std::string pattern;
    // Looked up once when the listing starts, so that the entries need no file system query of
    // their own.
    int32_t clusterSize = 1;
};

namespace {

// The most that is copied between two progress reports while the kernel does the copying; once
// CopyData reads and writes by itself, the step is kReadChunk.
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kReadChunk = 128 * 1024;

// Takes the errno value as an argument, so the caller must pass it before another call can change
// it. The path is null where only a descriptor is known.
uint32_t Fail(int err, const char *path) {
    return Platform_SetLastErrorFromErrno(err, PlatformErrnoContext_Path, path);
}

// For conditions that have no errno behind them.
uint32_t FailCode(uint32_t code) {
    Platform_SetLastError(code);
    return code;
}

// The same, giving false for the caller's result.
bool Failed(int err, const char *path) {
    Fail(err, path);
    return false;
}

bool FailedCode(uint32_t code) {
    FailCode(code);
    return false;
}

// Keeps the first error of a sequence of clean-up steps from being overwritten by the later ones.
class ErrorKeeper {
public:
    // The error is read here and written back by the destructor, so the object must be made after
    // the failure has been recorded and before the first clean-up call.
    ErrorKeeper() : code_(Platform_GetLastError()) {}
    ~ErrorKeeper() { Platform_SetLastError(code_); }

private:
    uint32_t code_;
};

// Both marks separate parts although the system itself knows only '/', so callers may pass either
// form.
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The part after the last separator: "a/b" gives "b", "a/" gives an empty name and "b" gives
// itself. The result is a view into the argument and must not outlive it.
std::string_view NameOf(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsSeparator(path[i - 1]))
        i--;
    return path.substr(i);
}

// The folder part with its trailing separator, '\' read as '/'; "./" for a bare name.
std::string FolderOf(std::string_view path) {
    // A name as long as the whole path means that there was no separator. "dir\sub\a.txt" gives
    // "dir/sub/".
    const std::string_view name = NameOf(path);
    if (name.size() == path.size())
        return "./";
    std::string folder(path.substr(0, path.size() - name.size()));
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// statx follows or not; fd >= 0 describes the descriptor.
bool StatX(int fd, const char *path, bool follow, struct statx *sx) {
    // The creation time is asked for, but a file system may not have one; the mask that comes back
    // in the result tells, and CreationOf tests it.
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    int rc;
    // An empty path with AT_EMPTY_PATH describes the descriptor itself, so the follow argument has
    // no effect here.
    if (fd >= 0)
        rc = statx(fd, "", AT_EMPTY_PATH, mask, sx);
    else
        rc = statx(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, mask, sx);
    if (rc != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

// A double near 1.7e9 seconds moves in steps of about 0.24 microseconds, so the last digits of the
// nanoseconds are rounded.
double ToSeconds(const struct statx_timestamp &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Falls back to the time of the last status change where no birth time was delivered. The
// reference points into the argument, which must stay alive while it is used.
const struct statx_timestamp &CreationOf(const struct statx &sx) {
    return (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
}

// Only folders and links are marked; a regular file, a device or a socket is left with its
// permission bits alone.
uint16_t ModeBits(uint32_t statMode) {
    uint16_t mode = static_cast<uint16_t>(statMode & FILE_MODE_PERMISSIONS);
    if (S_ISDIR(statMode))
        mode |= FILE_MODE_FOLDER;
    else if (S_ISLNK(statMode))
        mode |= FILE_MODE_LINK;
    return mode;
}

void FillStatus(const struct statx &sx, FileStatus *status) {
    *status = FileStatus{};
    status->mode = ModeBits(sx.stx_mode);
    status->links = 1;
    status->size = static_cast<int64_t>(sx.stx_size);
    // The fractions are dropped, so 12.9 seconds becomes 12; Platform_GetFileTimesPrecise keeps
    // them.
    status->accessTime = sx.stx_atime.tv_sec;
    status->modifiedTime = sx.stx_mtime.tv_sec;
    status->creationTime = CreationOf(sx).tv_sec;
}

bool StatInto(const char *path, bool follow, FileStatus *status) {
    CHECK_POINTER(path);
    CHECK_POINTER(status);
    struct statx sx {};
    // On failure the status is reset, so that a caller that goes on does not read values from an
    // earlier file.
    if (!StatX(-1, path, follow, &sx)) {
        *status = FileStatus{};
        return false;
    }
    FillStatus(sx, status);
    return true;
}

struct timespec ToTimespec(double seconds) {
    double whole = std::floor(seconds);
    long long nanoseconds = std::llround((seconds - whole) * 1e9);
    // Rounding can reach a full second: 5.9999999999 gives 1000000000 nanoseconds, which is
    // carried to 6 seconds and 0. The system refuses a nanosecond field that large.
    if (nanoseconds >= 1000000000LL) {
        whole += 1;
        nanoseconds -= 1000000000LL;
    }
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return ts;
}

bool SetTimes(const char *path, int fd, const struct timespec *access, const struct timespec *write, bool follow) {
    struct timespec times[2];
    // A null time is passed as UTIME_OMIT and stays as it is on the file, so one of the two can be
    // set without reading the other first.
    times[0] = access != nullptr ? *access : timespec{0, UTIME_OMIT};
    times[1] = write != nullptr ? *write : timespec{0, UTIME_OMIT};
    const int rc = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path, times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

// '*' matches any run, '?' one character (a UTF-8 sequence), ASCII letters without regard to case.
bool MatchPattern(std::string_view name, std::string_view pattern) {
    // Only 'A' to 'Z' are folded; the bytes of a UTF-8 sequence lie above that range and compare
    // exactly.
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    // Steps over the continuation bytes (binary 10xxxxxx), so that a two-byte letter such as C3 A9
    // counts as one character.
    auto next = [&](size_t i) {
        i++;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            i++;
        return i;
    };
    // starP is the last '*' seen and starN the place in the name where its run ends for now. Only
    // the last star has to be tried again, because the earlier ones have already matched as little
    // as they could.
    size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            p++;
            n = next(n);
        } else if (p < pattern.size() && fold(pattern[p]) == fold(name[n])) {
            p++;
            n++;
        } else if (starP != std::string_view::npos) {
            // Lets the star take one more character and tries the rest of the pattern again. With
            // "*bc" against "abcbc" the first "bc" leaves the name unfinished, so the star grows
            // from "a" to "abc" and the second "bc" ends both.
            p = starP + 1;
            n = next(starN);
            starN = n;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "a*" accepts "a".
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

bool HasWildcards(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

bool FillEntry(int dirFd, const char *folder, const char *name, int32_t clusterSize, DirectoryEntry *entry) {
    struct statx sx {};
    // The name is looked up in the open folder and not by path; the folder text serves the error
    // alone. A link is described as itself.
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        Fail(errno, folder);
        return false;
    }
    entry->name = name;
    // There is no separate short name on this system, so the full one stands in both fields.
    entry->shortName = name;
    entry->clusterSize = clusterSize;
    Platform_ToFileAttributes(sx.stx_mode, sx.stx_attributes, entry->name, &entry->attributes);
    const PlatformFileTime creation{CreationOf(sx).tv_sec, 0};
    const PlatformFileTime access{sx.stx_atime.tv_sec, 0};
    const PlatformFileTime write{sx.stx_mtime.tv_sec, 0};
    if (!Platform_FileTimeToFields(creation, &entry->creationTime) ||
        !Platform_FileTimeToFields(access, &entry->accessTime) || !Platform_FileTimeToFields(write, &entry->writeTime))
        return false;
    entry->size = sx.stx_size;
    const uint64_t unit = static_cast<uint64_t>(std::max(clusterSize, 1));
    // Rounds up to whole clusters: 5000 bytes with clusters of 4096 give (5000 + 4095) / 4096 = 2
    // clusters, or 8192 bytes. An empty file gives 0.
    entry->allocatedSize = (entry->size + unit - 1) / unit * unit;
    return true;
}

// Clears what the previous entry left behind, so that a failed read does not show old data, and
// puts the cluster size back.
void ResetEntry(DirectoryEntry *entry, int32_t clusterSize) {
    *entry = DirectoryEntry{};
    entry->clusterSize = clusterSize;
}

// Fills the next entry that matches; false at the end (error 18) or when an entry cannot be described.
bool ReadMatching(PlatformFind *find, DirectoryEntry *entry) {
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls further down may have set it.
        errno = 0;
        struct dirent *d = readdir(find->dir);
        if (d == nullptr) {
            if (errno != 0)
                Fail(errno, find->folder.c_str());
            else
                FailCode(PlatformError_NoMoreFiles);
            return false;
        }
        // Names are tested before their status is read, which spares a system call for those that
        // do not match. "." and ".." are treated like any other name.
        if (!MatchPattern(d->d_name, find->pattern))
            continue;
        ResetEntry(entry, find->clusterSize);
        if (FillEntry(dirfd(find->dir), find->folder.c_str(), d->d_name, find->clusterSize, entry))
            return true;
        // An entry that went away between the listing and its status is left out.
        if (Platform_GetLastError() != PlatformError_FileNotFound &&
            Platform_GetLastError() != PlatformError_PathNotFound)
            return false;
    }
}

// ---- Descriptors and sharing

// Four lock bytes at the far end of the offset range, never reached by data.
constexpr off_t kLockBase = static_cast<off_t>(INT64_MAX - 16);
// Offsets from kLockBase. The first two say what an opener does, the last two what it denies to
// others, so each statement has a byte of its own.
enum LockByte { LockByte_Read = 0, LockByte_Write = 1, LockByte_DenyRead = 2, LockByte_DenyWrite = 3 };

bool SetLock(int fd, LockByte byte, short type) {
    // Must start zeroed: the kernel refuses this kind of lock unless the process field is 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBase + byte;
    lock.l_len = 1;
    int rc;
    do {
        // These locks belong to the open file description and not to the process. Two opens within
        // one process therefore see each other, and closing one descriptor does not drop the locks
        // of another open. The call fails at once instead of waiting.
        rc = fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// True when another open file description holds any lock on the byte.
bool IsHeldByOthers(int fd, LockByte byte) {
    struct flock lock {};
    // Asks whether a write lock could be placed, since that conflicts with a read lock held
    // through another open. Locks of this same open do not count, and nothing is placed. A query
    // that fails is taken as not held.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBase + byte;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return false;
    return lock.l_type != F_UNLCK;
}

// Takes this opener's locks first and then looks for conflicting ones, so that of two racing openers at least one
// sees the other. False on a conflict.
bool ApplySharing(int fd, bool canLock, bool read, bool write, bool denyRead, bool denyWrite) {
    if (canLock) {
        // The locks are read locks, so many openers can hold the same byte, and a conflict shows
        // only in the queries below. If A reads and denies writing, it holds bytes 0 and 3; B,
        // opening to write, takes byte 1, finds byte 3 held and gets false. An opener that cannot
        // lock still looks, but later ones do not see it.
        const std::pair<bool, LockByte> mine[] = {{read, LockByte_Read},
                                                  {write, LockByte_Write},
                                                  {denyRead, LockByte_DenyRead},
                                                  {denyWrite, LockByte_DenyWrite}};
        for (const auto &[wanted, byte] : mine) {
            // A file system without these locks gives no sharing check at all.
            if (wanted && !SetLock(fd, byte, F_RDLCK))
                return errno != EAGAIN && errno != EACCES;
        }
    }
    if (read && IsHeldByOthers(fd, LockByte_DenyRead))
        return false;
    if (write && IsHeldByOthers(fd, LockByte_DenyWrite))
        return false;
    if (denyRead && IsHeldByOthers(fd, LockByte_Read))
        return false;
    if (denyWrite && IsHeldByOthers(fd, LockByte_Write))
        return false;
    return true;
}

// Opening can wait, on a pipe for example, and a signal then breaks it off; such an open is simply
// repeated.
int OpenRetrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool CloseQuietly(int fd) {
    if (fd < 0)
        return true;
    // An interrupted close counts as done, because Linux has already released the descriptor and a
    // second close could hit one that another thread has just been given. Other errors give false
    // without setting the last error, since close can be where a late write failure appears.
    return close(fd) == 0 || errno == EINTR;
}

// The most one positioned write call hands the system: the page cache takes folios as large as a write allows, and
// large ones are slow to come by and to fill, while steps of this size stay in small pages at no cost in calls.
// Writes at the current position go whole, so that an append from another process never lands inside one.
constexpr size_t kWriteChunk = 65536;

// The written count is filled on failure too, with the bytes that got through before it. A size of
// 0 makes no system call and succeeds.
bool WriteAll(int fd, const void *data, size_t size, bool positioned, int64_t offset, size_t *written) {
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        // 150000 bytes at a position go out as 65536, 65536 and 18928; without a position they are
        // offered in one call.
        const size_t chunk = positioned ? std::min(size - done, kWriteChunk) : size - done;
        const ssize_t n = positioned ? pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done))
                                     : write(fd, bytes + done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (written != nullptr)
                *written = done;
            Fail(errno, nullptr);
            return false;
        }
        // Without this test a write that takes nothing would repeat forever.
        if (n == 0) {
            if (written != nullptr)
                *written = done;
            FailCode(PlatformError_DiskFull);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (written != nullptr)
        *written = done;
    return true;
}

// ---- Copies

struct Progress {
    FileProgressFunction callback;
    void *user;
    // Runs on over all files of a tree, so the callback sees one count for the whole operation.
    int64_t done;
    // Measured before the copy starts; a file that changes meanwhile can make the count end above
    // or below it.
    int64_t total;

    // False when the callback cancels.
    bool Report(int64_t bytes) {
        done += bytes;
        return callback == nullptr || callback(user, done, total);
    }
};

bool CopyData(int in, int out, Progress *progress) {
    bool fallback = false;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n;
        if (!fallback) {
            // The null offsets make the kernel use and advance the positions of both descriptors,
            // so that the copy can change to read and write in the middle without losing its
            // place.
            n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
            // These errors say that the kernel cannot copy between this pair of files, not that
            // the copy has failed. The buffer is allocated only after such an answer.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                fallback = true;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(kReadChunk);
            n = read(in, buffer.data(), buffer.size());
            if (n > 0 && !WriteAll(out, buffer.data(), static_cast<size_t>(n), false, 0, nullptr))
                return false;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno, nullptr);
            return false;
        }
        if (n == 0)
            return true;
        // Reported after the bytes have been written. A cancel leaves a partial output behind,
        // which the callers remove.
        if (!progress->Report(n)) {
            FailCode(FILE_ERROR_REQUEST_ABORTED);
            return false;
        }
    }
}

// A free name beside the target for a temporary file or folder: ".<name>.<random>.part".
std::string TemporaryName(const std::string &target) {
    // Six random bytes become twelve hex digits, so copies to the same target running side by side
    // get different names.
    uint8_t random[6];
    Core_FillRandom(random, sizeof(random));
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (uint8_t b : random) {
        suffix += kHex[b >> 4];
        suffix += kHex[b & 15];
    }
    // Staying in the target's folder keeps the later rename within one file system. "/d/a.txt"
    // gives "/d/.a.txt." followed by the digits and ".part".
    return FolderOf(target) + "." + std::string(NameOf(target)) + "." + suffix + ".part";
}

// Renames into place, with or without replacing; false (last error set) on failure.
bool RenameInto(const char *from, const char *to, bool replace) {
    // A plain rename swaps the name in one step: others find either the old target or the new one,
    // and no moment without a file.
    if (replace) {
        if (rename(from, to) != 0) {
            Fail(errno, to);
            return false;
        }
        return true;
    }
    // The test for an existing target and the rename are one step in the kernel, so a target made
    // meanwhile is not overwritten.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        FailCode(PlatformError_AlreadyExists);
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        Fail(errno, to);
        return false;
    }
    // A file system without the no-replace rename: test first (the small window stays).
    struct stat st {};
    // lstat is used so that a link with a missing target also counts as an occupied name.
    if (lstat(to, &st) == 0) {
        FailCode(PlatformError_AlreadyExists);
        return false;
    }
    if (rename(from, to) != 0) {
        Fail(errno, to);
        return false;
    }
    return true;
}

// Opens a regular file (links followed) for reading, with its status; -1 (last error set) otherwise: a folder is 5.
int OpenRegularFile(const char *path, struct stat *st) {
    int in = OpenRetrying(path, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) {
        Fail(errno, path);
        return -1;
    }
    // The type is tested on the descriptor and not on the path, so the file that was tested is the
    // file that gets read.
    if (fstat(in, st) != 0 || !S_ISREG(st->st_mode)) {
        if (S_ISDIR(st->st_mode))
            FailCode(PlatformError_AccessDenied);
        else
            Fail(errno != 0 ? errno : EINVAL, path);
        CloseQuietly(in);
        return -1;
    }
    return in;
}

// Copies an open regular file into a new file at the path (which must not exist) with its mode and times.
bool CopyFileContents(int in, const struct stat &st, const std::string &path, Progress *progress) {
    // O_EXCL refuses a name that is already there. Mode 0600 keeps other users out while the
    // contents are incomplete; the source's mode follows after the data.
    int out = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        Fail(errno, path.c_str());
        return false;
    }
    bool ok = CopyData(in, out, progress);
    if (ok && fchmod(out, st.st_mode & 0777) != 0)
        ok = Failed(errno, path.c_str());
    // The times must be set after the data, because writing sets the modification time anew.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && futimens(out, times) != 0)
        ok = Failed(errno, path.c_str());
    // The descriptor is closed whatever happened before, but a close error becomes the result only
    // if nothing failed earlier. A partial file is left for the caller to remove.
    if (!CloseQuietly(out) && ok)
        ok = Failed(errno, path.c_str());
    return ok;
}

// A path that is already gone counts as removed, and a link is unlinked without touching its
// target.
bool RemoveTree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || Failed(errno, path.c_str());
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0)
            return Failed(errno, path.c_str());
        return true;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return Failed(errno, path.c_str());
    bool ok = true;
    // The names are collected and the folder closed before going down, so a deep tree does not
    // hold one descriptor per level and nothing is removed under a running listing.
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir)) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    }
    closedir(dir);
    // The call stands before "&& ok" so that one failed entry does not stop the others from being
    // removed; the folder itself is tried only when all of them went.
    for (const std::string &name : names)
        ok = RemoveTree(path + "/" + name) && ok;
    if (ok && rmdir(path.c_str()) != 0)
        ok = Failed(errno, path.c_str());
    return ok;
}

// Only regular files count. What cannot be read counts as 0, since the sum serves as the total for
// progress reports and must not stop a move.
int64_t TreeSize(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    int64_t total = 0;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *d = readdir(dir)) {
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                total += TreeSize(path + "/" + d->d_name);
        }
        closedir(dir);
    }
    return total;
}

// Copies a file, link or folder tree to a path that does not exist yet, keeping modes and times.
bool CopyTree(const std::string &source, const std::string &target, Progress *progress) {
    // The status is taken without following, so that a link inside the tree is copied as a link
    // instead of pulling in its target.
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0)
        return Failed(errno, source.c_str());
    if (S_ISLNK(st.st_mode)) {
        std::string text(PATH_MAX, '\0');
        const ssize_t n = readlink(source.c_str(), text.data(), text.size());
        if (n < 0)
            return Failed(errno, source.c_str());
        // readlink writes no terminator, so the text is cut to the returned length.
        text.resize(static_cast<size_t>(n));
        if (symlink(text.c_str(), target.c_str()) != 0)
            return Failed(errno, target.c_str());
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // The result is not tested: a link whose times cannot be set is still a complete copy.
        utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        int in = OpenRetrying(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (in < 0)
            return Failed(errno, source.c_str());
        const bool ok = CopyFileContents(in, st, target, progress);
        CloseQuietly(in);
        return ok;
    }
    // Devices, pipes and sockets are refused, which ends the copy of the whole tree.
    if (!S_ISDIR(st.st_mode))
        return FailedCode(PlatformError_NotSupported);
    // The folder starts with full rights for the owner, so that it can be filled even when the
    // source folder is read-only; its own mode follows at the end.
    if (mkdir(target.c_str(), 0700) != 0)
        return Failed(errno, target.c_str());
    DIR *dir = opendir(source.c_str());
    if (dir == nullptr)
        return Failed(errno, source.c_str());
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir)) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        if (!CopyTree(source + "/" + name, target + "/" + name, progress))
            return false;
    }
    // Only the nine permission bits are carried over, so a mode of 01777 arrives as 0777.
    if (chmod(target.c_str(), st.st_mode & 0777) != 0)
        return Failed(errno, target.c_str());
    // The times come after the entries, because making an entry changes the folder's modification
    // time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        return Failed(errno, target.c_str());
    return true;
}

bool CommitPath(const char *path) {
    int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno == ELOOP; // a link has nothing of its own to commit
    // EINVAL says that this kind of object has nothing to flush and counts as success. The last
    // error is not set here.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    CloseQuietly(fd);
    return ok;
}

// Moves across file systems: a copy beside the target, renamed into place, then the source removed. A source that
// cannot be removed afterwards stays (the move itself succeeded).
bool MoveByCopy(const char *source, const char *target, bool replace, bool writeThrough, Progress *progress) {
    struct stat st {};
    // An early test that spares a long copy; the rename at the end makes the binding one.
    if (!replace && lstat(target, &st) == 0)
        return FailedCode(PlatformError_AlreadyExists);
    progress->total = TreeSize(source);
    const std::string temporary = TemporaryName(target);
    bool ok = CopyTree(source, temporary, progress);
    // Flushed before the rename, so that the final name is not given to a file whose data is still
    // only in memory.
    if (ok && writeThrough)
        CommitPath(temporary.c_str());
    if (ok)
        ok = RenameInto(temporary.c_str(), target, replace);
    if (!ok) {
        // Removing the partial copy can fail and set errors of its own, while the caller needs the
        // one that stopped the move.
        ErrorKeeper keep;
        RemoveTree(temporary);
        return false;
    }
    if (writeThrough)
        Platform_CommitParentDirectory(target);
    {
        ErrorKeeper keep;
        RemoveTree(source);
    }
    // The failed rename that led here has left its different-device error behind, so success
    // clears it.
    Platform_SetLastError(0);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Status and attributes

bool Platform_StatBase(const char *path, FileStatus *status) {
    if (!StatInto(path, false, status))
        return false;
    // A link to a folder carries both marks. A link whose target is missing or is no folder keeps
    // the link mark alone.
    if ((status->mode & FILE_MODE_TYPE_MASK) == FILE_MODE_LINK) {
        struct stat st {};
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            status->mode |= FILE_MODE_FOLDER;
    }
    return true;
}

bool Platform_Stat(const char *path, FileStatus *status) {
    return StatInto(path, true, status);
}

bool Platform_LStat(const char *path, FileStatus *status) {
    return StatInto(path, false, status);
}

bool Platform_PathExistsNoFollow(const char *path) {
    FileStatus status;
    // The link itself is looked up, so one with a missing target still exists here.
    return Platform_LStat(path, &status);
}

bool Platform_PathExists(const char *path) {
    return Platform_PathExistsNoFollow(path);
}

bool Platform_ToFileAttributes(uint32_t statMode, uint64_t statxAttributes, std::string_view name,
                               uint32_t *attributes) {
    CHECK_POINTER(attributes);
    uint32_t bits = 0;
    if (S_ISLNK(statMode))
        bits |= FileAttributes_Link;
    else if (S_ISDIR(statMode))
        bits |= FileAttributes_Folder;
    // Judged by the owner's write bit alone, whoever is asking. Links are left out because their
    // own bits mean nothing.
    if (!S_ISLNK(statMode) && (statMode & S_IWUSR) == 0)
        bits |= FileAttributes_ReadOnly;
    // ".profile" and "..x" are hidden, while "." and ".." are not.
    if (name.size() > 1 && name[0] == '.' && name != "..")
        bits |= FileAttributes_Hidden;
    if ((statxAttributes & STATX_ATTR_ENCRYPTED) != 0)
        bits |= FileAttributes_Encrypted;
    *attributes = bits;
    return true;
}

bool Platform_GetAttributes(int fd, const char *path, uint32_t *attributes) {
    CHECK_POINTER(attributes);
    *attributes = 0;
    if (fd < 0)
        CHECK_POINTER(path);
    struct statx sx {};
    if (!StatX(fd, path, false, &sx))
        return false;
    // With a descriptor and no path the name is empty, so the hidden mark cannot be set.
    return Platform_ToFileAttributes(sx.stx_mode, sx.stx_attributes, path != nullptr ? NameOf(path) : "", attributes);
}

bool Platform_SetAttributes(int fd, const char *path, uint32_t attributes) {
    if (fd < 0)
        CHECK_POINTER(path);
    struct statx sx {};
    if (!StatX(fd, path, false, &sx))
        return false;
    // A link has no permissions of its own to change.
    if (S_ISLNK(sx.stx_mode))
        return true;
    // Setting read-only takes the write bits from everyone, 0644 to 0444; clearing it gives only
    // the owner's bit back, 0444 to 0644, as the earlier bits are not recorded. The other
    // attributes are ignored.
    uint32_t mode = sx.stx_mode & 07777;
    if ((attributes & FileAttributes_ReadOnly) != 0)
        mode &= ~static_cast<uint32_t>(0222);
    else if ((mode & S_IWUSR) == 0)
        mode |= S_IWUSR;
    // Without a change no chmod is made, so a caller who does not own the file succeeds too and
    // its status time stays.
    if (mode == (sx.stx_mode & 07777u))
        return true;
    const int rc = fd >= 0 ? fchmod(fd, mode) : chmod(path, mode);
    if (rc != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

bool Platform_SetModeOfPath(int fd, const char *path, uint32_t mode) {
    // A descriptor takes precedence over the path. Mode 0 is refused for a descriptor but applied
    // for a path.
    if (fd >= 0) {
        if (mode == 0) {
            FailCode(PlatformError_InvalidParameter);
            return false;
        }
        if (fchmod(fd, mode & 0777) != 0) {
            Fail(errno, path);
            return false;
        }
        return true;
    }
    CHECK_POINTER(path);
    if (chmod(path, mode & 0777) != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Times

bool Platform_GetFileTimesPrecise(const char *path, int fd, double *creation, double *access, double *write) {
    if (fd < 0)
        CHECK_POINTER(path);
    struct statx sx {};
    // Links are not followed here, unlike in Platform_GetFileTimes, so a link gives its own times.
    if (!StatX(fd, path, false, &sx))
        return false;
    if (creation != nullptr)
        *creation = ToSeconds(CreationOf(sx));
    if (access != nullptr)
        *access = ToSeconds(sx.stx_atime);
    if (write != nullptr)
        *write = ToSeconds(sx.stx_mtime);
    return true;
}

bool Platform_SetFileTimesPrecise(const char *path, int fd, const double *, const double *access, const double *write) {
    if (fd < 0)
        CHECK_POINTER(path);
    // Written as "not at least 0" so that a NaN is refused along with negative values. The unnamed
    // third argument is the creation time, which Linux has no call to set.
    if ((access != nullptr && !(*access >= 0)) || (write != nullptr && !(*write >= 0))) {
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    struct timespec a {
    }, w{};
    if (access != nullptr)
        a = ToTimespec(*access);
    if (write != nullptr)
        w = ToTimespec(*write);
    return SetTimes(path, fd, access != nullptr ? &a : nullptr, write != nullptr ? &w : nullptr, false);
}

bool Platform_GetFileTimes(const char *path, int fd, bool, struct tm *creation, struct tm *access, struct tm *write) {
    if (fd < 0)
        CHECK_POINTER(path);
    struct statx sx {};
    if (!StatX(fd, path, true, &sx)) {
        if (fd < 0)
            LOG_ERROR("Unable to open file to get file time [%s (%d)]", path, Platform_GetLastError());
        return false;
    }
    bool ok = true;
    if (creation != nullptr)
        ok = Platform_FileTimeToFields({CreationOf(sx).tv_sec, 0}, creation);
    if (access != nullptr)
        ok = Platform_FileTimeToFields({sx.stx_atime.tv_sec, 0}, access);
    if (write != nullptr)
        ok = Platform_FileTimeToFields({sx.stx_mtime.tv_sec, 0}, write);
    return ok;
}

bool Platform_SetFileTimes(const char *path, int fd, bool, const struct tm *, const struct tm *access,
                           const struct tm *write) {
    if (fd < 0)
        CHECK_POINTER(path);
    // Both times are converted before the file is touched, so fields that cannot be converted
    // leave it unchanged.
    struct timespec a {
    }, w{};
    PlatformFileTime t{};
    if (access != nullptr) {
        if (!Platform_FieldsToFileTime(*access, &t))
            return false;
        a = {static_cast<time_t>(t.seconds), 0};
    }
    if (write != nullptr) {
        if (!Platform_FieldsToFileTime(*write, &t))
            return false;
        w = {static_cast<time_t>(t.seconds), 0};
    }
    return SetTimes(path, fd, access != nullptr ? &a : nullptr, write != nullptr ? &w : nullptr, true);
}

bool Platform_FileTimeToFields(const PlatformFileTime &fileTime, struct tm *fields) {
    CHECK_POINTER(fields);
    const time_t seconds = static_cast<time_t>(fileTime.seconds);
    // The fields are in UTC. The call fails when the year does not fit the structure, and the
    // fields are then cleared.
    if (gmtime_r(&seconds, fields) == nullptr) {
        *fields = tm{};
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    fields->tm_isdst = -1;
    return true;
}

bool Platform_FieldsToFileTime(const struct tm &fields, PlatformFileTime *fileTime) {
    CHECK_POINTER(fileTime);
    *fileTime = PlatformFileTime{};
    const int64_t seconds = Time_MakeTime(&fields);
    // Time_MakeTime's -1 can mean a failure, but it is also the right answer for the second before
    // 1970. That moment is recognised by its fields: year 69 counts from 1900 and month 11 is
    // December.
    const bool lastSecondOf1969 = fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 &&
                                  fields.tm_hour == 23 && fields.tm_min == 59 && fields.tm_sec == 59;
    if (seconds == -1 && !lastSecondOf1969) {
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    fileTime->seconds = seconds;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Folder listing

bool Platform_FindFirst(const char *pattern, DirectoryEntry *entry, PlatformFindHandle *handle) {
    CHECK_POINTER(pattern);
    CHECK_POINTER(entry);
    CHECK_POINTER(handle);
    *handle = nullptr;
    const std::string_view text(pattern);
    std::string name(NameOf(text));
    std::string folder = FolderOf(text);
    int32_t sectors = 1, bytes = 1;
    Platform_GetDiskFreeSpaceDetails(folder.c_str(), &sectors, &bytes);
    // A file system unit of 4096 bytes comes back as 8 sectors of 512. If the query fails, both
    // stay 1 and sizes are not rounded.
    const int32_t clusterSize = std::max(1, sectors * bytes);
    ResetEntry(entry, clusterSize);
    if (name.empty()) {
        FailCode(PlatformError_FileNotFound);
        return false;
    }
    const int dirFd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0) {
        // Read against the pattern, a missing folder is a missing path (3).
        Fail(errno, (folder + "*").c_str());
        return false;
    }
    // A plain name is looked up by the file system itself, so its case must be exact, whereas the
    // wildcard match ignores ASCII case.
    if (!HasWildcards(name)) {
        const bool found = FillEntry(dirFd, folder.c_str(), name.c_str(), clusterSize, entry);
        CloseQuietly(dirFd);
        if (!found)
            return false;
        // The single match is the whole listing: an open listing with nothing left.
        auto find = std::make_unique<PlatformFind>();
        find->folder = folder;
        find->clusterSize = clusterSize;
        *handle = find.release();
        return true;
    }
    // By convention this pattern means all entries; taken literally, MatchPattern would leave out
    // names without a dot.
    if (name == "*.*")
        name = "*";
    // On success the stream owns the descriptor and closedir closes it; on failure it still has to
    // be closed here.
    DIR *dir = fdopendir(dirFd);
    if (dir == nullptr) {
        Fail(errno, folder.c_str());
        CloseQuietly(dirFd);
        return false;
    }
    auto find = std::make_unique<PlatformFind>();
    find->dir = dir;
    find->folder = folder;
    find->pattern = name;
    find->clusterSize = clusterSize;
    if (!ReadMatching(find.get(), entry)) {
        // A first call without a match reports a missing file, not the end of a listing. The code
        // must be settled before ErrorKeeper is made, as that is what gets put back.
        if (Platform_GetLastError() == PlatformError_NoMoreFiles)
            FailCode(PlatformError_FileNotFound);
        ErrorKeeper keep;
        closedir(dir);
        return false;
    }
    *handle = find.release();
    return true;
}

bool Platform_FindNext(PlatformFindHandle handle, DirectoryEntry *entry) {
    CHECK_POINTER(handle);
    CHECK_POINTER(entry);
    ResetEntry(entry, handle->clusterSize);
    if (handle->dir == nullptr) {
        FailCode(PlatformError_NoMoreFiles);
        return false;
    }
    return ReadMatching(handle, entry);
}

bool Platform_FindClose(PlatformFindHandle *handle) {
    if (handle == nullptr)
        return false;
    // The caller's handle is set to null after freeing, so closing it again does nothing and
    // succeeds.
    if (*handle != nullptr) {
        if ((*handle)->dir != nullptr)
            closedir((*handle)->dir);
        delete *handle;
        *handle = nullptr;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Copy, move, delete, folders

bool Platform_CopyFile(const char *source, const char *target, uint32_t copyFlags, FileProgressFunction callback,
                       void *user) {
    if (source == nullptr || target == nullptr) {
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    const bool failIfExists = (copyFlags & FILE_COPY_FAIL_IF_EXISTS) != 0;
    struct stat st {};
    const int in = OpenRegularFile(source, &st);
    if (in < 0)
        return false;
    struct stat existing {};
    // Spares the copying when the target is plainly there; a target that appears later is caught
    // by the rename without replacing.
    if (failIfExists && lstat(target, &existing) == 0) {
        CloseQuietly(in);
        FailCode(PlatformError_FileExists);
        return false;
    }
    Progress progress{callback, user, 0, static_cast<int64_t>(st.st_size)};
    const std::string temporary = TemporaryName(target);
    bool ok = CopyFileContents(in, st, temporary, &progress);
    CloseQuietly(in);
    if (ok) {
        // Because the copy is renamed over the target, a link at that name is replaced and not
        // written through.
        ok = RenameInto(temporary.c_str(), target, !failIfExists);
        // Gives the same code as the early test, so the caller sees one error whichever of the two
        // found the target.
        if (!ok && failIfExists && Platform_GetLastError() == PlatformError_AlreadyExists)
            FailCode(PlatformError_FileExists);
    }
    if (!ok) {
        ErrorKeeper keep;
        unlink(temporary.c_str());
        return false;
    }
    Platform_SetLastError(0);
    return true;
}

bool Platform_CloneFile(const char *source, const char *target) {
    if (source == nullptr || target == nullptr)
        return FailedCode(PlatformError_InvalidParameter);
    struct stat st {};
    const int in = OpenRegularFile(source, &st);
    if (in < 0)
        return false;
    // The owner's write bit is added, so a clone of a 0444 file gets 0644. Unlike
    // Platform_CopyFile, a clone does not take over the source's times.
    const mode_t mode = (st.st_mode & 0777) | S_IWUSR;
    // An unnamed file in the target's folder vanishes with a killed copy; a file system without them gets a named
    // temporary file instead.
    std::string temporary;
    int out = OpenRetrying(FolderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temporary = TemporaryName(target);
        out = OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (out < 0) {
        Fail(errno, target);
        CloseQuietly(in);
        return false;
    }
    Progress progress{nullptr, nullptr, 0, static_cast<int64_t>(st.st_size)};
    // FICLONE lets both files share their blocks on a file system that supports it and copies no
    // data; on any refusal the bytes are copied.
    bool ok = ioctl(out, FICLONE, in) == 0 || CopyData(in, out, &progress);
    CloseQuietly(in);
    // The mode given to open is cut by the process's umask, so it is set again here.
    if (ok && fchmod(out, mode) != 0)
        ok = Failed(errno, target);
    if (ok && temporary.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(out);
        // Gives the unnamed file its name and does not replace an existing one. The /proc path
        // comes first because linking by an empty path needs a special privilege; that form is
        // tried when the /proc name cannot be found.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0 &&
            (errno != ENOENT || linkat(out, "", AT_FDCWD, target, AT_EMPTY_PATH) != 0))
            ok = errno == EEXIST ? FailedCode(PlatformError_FileExists) : Failed(errno, target);
    }
    if (!CloseQuietly(out) && ok)
        ok = Failed(errno, target);
    if (ok && !temporary.empty() && !RenameInto(temporary.c_str(), target, false)) {
        ok = false;
        if (Platform_GetLastError() == PlatformError_AlreadyExists)
            FailCode(PlatformError_FileExists);
    }
    if (!ok) {
        ErrorKeeper keep;
        // An unnamed file needs no removal, since it goes with its descriptor.
        if (!temporary.empty())
            unlink(temporary.c_str());
        return false;
    }
    Platform_SetLastError(0);
    return true;
}

bool Platform_MoveFile(const char *source, const char *target, uint32_t moveFlags, FileProgressFunction callback,
                       void *user) {
    if (source == nullptr || target == nullptr) {
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    const bool replace = (moveFlags & FILE_MOVE_REPLACE_EXISTING) != 0;
    const bool writeThrough = (moveFlags & FILE_MOVE_WRITE_THROUGH) != 0;
    struct stat st {};
    // Tested first so that a missing source is reported with its own path; RenameInto names the
    // target in its errors.
    if (lstat(source, &st) != 0) {
        Fail(errno, source);
        return false;
    }
    if (RenameInto(source, target, replace)) {
        if (writeThrough) {
            // The target's folder holds the new name and the source's folder the removal, so both
            // have to be flushed.
            Platform_CommitParentDirectory(target);
            Platform_CommitParentDirectory(source);
        }
        Platform_SetLastError(0);
        return true;
    }
    // Only the different-device error can lead to a copy; other errors are final. Without
    // FILE_MOVE_COPY_ALLOWED that error is what the caller sees.
    if (Platform_GetLastError() != PlatformError_NotSameDevice)
        return false;
    if ((moveFlags & FILE_MOVE_COPY_ALLOWED) == 0)
        return false;
    // The total is still 0 here; MoveByCopy measures the source. A move done by rename alone never
    // calls the callback.
    Progress progress{callback, user, 0, 0};
    return MoveByCopy(source, target, replace, writeThrough, &progress);
}

bool Platform_RenameByHandle(int, const char *source, const char *target, uint32_t moveFlags) {
    // The descriptor is not used: the system renames by name, so the source path must still name
    // the file.
    return Platform_MoveFile(source, target, moveFlags, nullptr, nullptr);
}

bool Platform_DeletePath(int, const char *path) {
    CHECK_POINTER(path);
    // Removes a link and not its target, and refuses a folder. Descriptors already open on the
    // file go on working.
    if (unlink(path) != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

namespace {

constexpr const char *kRebootDeleteFile = "xjq-delete-on-reboot.conf";
// Guards the folder name and the writing of the drop-in, so that two threads do not both find the
// file empty and both write its first line.
std::mutex gRebootDeleteLock;
std::string gRebootDeleteFolder = "/etc/tmpfiles.d";

// The path as one quoted tmpfiles.d field: quotes escaped and '%' doubled (it starts a specifier). Paths that the
// tool cannot read back exactly (control characters, backslashes) are refused before, so that no path can end the
// line, add a field or name another file.
std::string TmpfilesField(std::string_view path) {
    // The path /a%"b becomes "/a%%\"b" with its quotes around it.
    std::string field = "\"";
    for (const char c : path) {
        if (c == '"')
            field += "\\\"";
        else if (c == '%')
            field += "%%";
        else
            field += c;
    }
    return field + "\"";
}

bool IsTmpfilesPath(std::string_view path) {
    // Relative paths are refused, and so is "/" itself.
    if (path.size() < 2 || path[0] != '/')
        return false;
    for (const char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\')
            return false;
    }
    return true;
}

} // namespace

void Platform_SetRebootDeleteFolder(const char *folder) {
    std::lock_guard lock(gRebootDeleteLock);
    gRebootDeleteFolder = folder != nullptr ? folder : "/etc/tmpfiles.d";
}

bool Platform_DeleteFileOnReboot(const char *path) {
    CHECK_POINTER(path);
    if (geteuid() != 0)
        return FailedCode(PlatformError_NotSupported);
    if (!IsTmpfilesPath(path))
        return FailedCode(PlatformError_InvalidParameter);
    std::lock_guard lock(gRebootDeleteLock);
    const std::string dropIn = gRebootDeleteFolder + "/" + kRebootDeleteFile;
    // Appending keeps requests made earlier, and O_NOFOLLOW refuses a link standing in the
    // drop-in's place.
    const int fd = open(dropIn.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Failed(errno, dropIn.c_str());
    struct stat status {};
    std::string text;
    // A new drop-in removes itself at the same boot: its lines are read before any of them is applied.
    if (fstat(fd, &status) == 0 && status.st_size == 0)
        text = "r " + TmpfilesField(dropIn) + "\n";
    text += "r " + TmpfilesField(path) + "\n";
    // Both lines go out in one call, and a short write counts as a failure.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept at once, because the fsync and the close below may change errno before it is reported.
    const int writeError = errno;
    const bool committed = written && fsync(fd) == 0;
    const int commitError = errno;
    close(fd);
    if (!written)
        return Failed(writeError, dropIn.c_str());
    if (!committed)
        return Failed(commitError, dropIn.c_str());
    return true;
}

bool Platform_CreateDirectory(const char *path) {
    CHECK_POINTER(path);
    // Makes one level only, so the parent must exist. The rights are cut by the process's umask.
    if (mkdir(path, 0777) != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

bool Platform_RemoveDirectory(const char *path) {
    CHECK_POINTER(path);
    if (rmdir(path) != 0) {
        Fail(errno, path);
        return false;
    }
    return true;
}

namespace {

// Empties the open folder: every entry is unlinked through the folder's descriptor, and a sub-folder is opened with
// O_NOFOLLOW from it, so a link (or a folder swapped for one meanwhile) is removed as a link and never entered. A
// folder that denies a removal is given owner write permission once. The errno of the last failure, or 0.
int EmptyFolderAt(int folder) {
    // closedir closes the descriptor that the stream was given, but the folder's own still serves
    // the removals and belongs to the caller. The duplicate shares its read position, so the
    // folder must be passed in freshly opened.
    const int listing = dup(folder);
    DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        const int err = errno;
        if (listing >= 0)
            close(listing);
        return err;
    }
    int failure = 0;
    bool madeWritable = false;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // The path layer reads a backslash as a separator, so such a name is left alone as it is left out of walks.
        if (strchr(name, '\\') != nullptr) {
            failure = ENOTEMPTY;
            continue;
        }
        // The second attempt is reached only after the folder has just been given write
        // permission.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (unlinkat(folder, name, 0) == 0)
                break;
            int err = errno;
            // For a folder Linux answers EISDIR and POSIX names EPERM, so either one leads to
            // trying the entry as a folder.
            if (err == EISDIR || err == EPERM) {
                const int child = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    err = errno;
                } else {
                    err = EmptyFolderAt(child);
                    close(child);
                    if (err == 0 && unlinkat(folder, name, AT_REMOVEDIR) == 0)
                        break;
                    if (err == 0)
                        err = errno;
                }
            }
            if ((err == EACCES || err == EPERM) && !madeWritable) {
                madeWritable = true;
                struct stat status {};
                // Removing an entry depends on the rights of the folder that holds it, so that
                // folder is changed and not the entry. Search permission is needed as well to
                // reach a name inside.
                if (fstat(folder, &status) == 0 && fchmod(folder, (status.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0)
                    continue;
            }
            // Recorded without leaving the outer loop, so the remaining entries are still removed.
            failure = err;
            break;
        }
    }
    closedir(dir);
    return failure;
}

} // namespace

bool Platform_EraseTree(const char *path) {
    CHECK_POINTER(path);
    struct stat status {};
    if (lstat(path, &status) != 0)
        return Failed(errno, path);
    // lstat does not follow, so a link to a folder is refused here instead of having its target
    // emptied.
    if (!S_ISDIR(status.st_mode))
        return Failed(ENOTDIR, path);
    const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return Failed(errno, path);
    const int err = EmptyFolderAt(folder);
    close(folder);
    if (err != 0)
        return Failed(err, path);
    // The folder itself goes last, and only when everything in it could be removed.
    return rmdir(path) == 0 || Failed(errno, path);
}

int64_t Platform_GetDiskFreeSpaceDetails(const char *path, int32_t *sectorsPerCluster, int32_t *bytesPerSector) {
    CHECK_POINTER(path);
    // The defaults are set before anything can fail: Platform_FindFirst multiplies the two without
    // looking at the result.
    if (sectorsPerCluster != nullptr)
        *sectorsPerCluster = 1;
    if (bytesPerSector != nullptr)
        *bytesPerSector = 1;
    std::string folder = FolderOf(path);
    struct statvfs vfs {};
    while (statvfs(folder.c_str(), &vfs) != 0) {
        const int err = errno;
        Fail(err, folder.c_str());
        if (err != ENOENT && err != ENOTDIR)
            return -1;
        // Walk up to the nearest existing folder.
        folder.pop_back();
        // For a missing "/a/b/" the separator has just been cut, the name is "b" and "/a/" is
        // tried next. The search ends with -1 when nothing is left to cut, as after "/" or a
        // relative first folder.
        const std::string_view name = NameOf(folder);
        if (folder.empty() || name.size() == folder.size())
            return -1;
        folder.resize(folder.size() - name.size());
    }
    // The free count below is in units of f_frsize; f_bsize is the preferred transfer size and
    // stands in when the first is 0.
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // 4096 is reported as 8 sectors of 512. A unit that is no multiple of 512 becomes one sector
    // of that many bytes.
    if (unit >= 512 && unit % 512 == 0 && unit / 512 <= INT32_MAX) {
        if (sectorsPerCluster != nullptr)
            *sectorsPerCluster = static_cast<int32_t>(unit / 512);
        if (bytesPerSector != nullptr)
            *bytesPerSector = 512;
    } else if (bytesPerSector != nullptr && unit > 0 && unit <= INT32_MAX) {
        *bytesPerSector = static_cast<int32_t>(unit);
    }
    // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
    // process can still use.
    return static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * unit);
}

int64_t Platform_GetDiskFreeSpace(const char *path) {
    return Platform_GetDiskFreeSpaceDetails(path, nullptr, nullptr);
}

std::string Platform_GetLongPathName(const char *path) {
    CHECK_POINTER(path);
    // Linux has no short form of names to expand, so the path comes back as given.
    return path;
}

// ---------------------------------------------------------------------------------------------------------------
// Links and access

bool Platform_CreateSymlink(const char *link, const char *target, bool) {
    CHECK_POINTER(link);
    CHECK_POINTER(target);
    uint32_t error = 0;
    // Makes the link's parent folders first, as symlink itself would fail without them.
    if (!File_CreateDirectories(link, true, &error)) {
        LOG_ERROR("Unable to create symlink parent directory [%s (%d)]", link, error);
        FailCode(error);
        return false;
    }
    // The target is stored as text and need not exist; a name already in place of the link is an
    // error.
    if (symlink(target, link) != 0) {
        const uint32_t code = Fail(errno, link);
        LOG_ERROR("Unable to create symlink [%s (%d)]", link, code);
        return false;
    }
    return true;
}

std::string Platform_GetSymlinkTarget(const char *path) {
    CHECK_POINTER(path);
    struct stat st {};
    if (lstat(path, &st) != 0) {
        const uint32_t code = Fail(errno, path);
        LOG_ERROR("Unable to open file to get symlink target [%s (%lu)]", path, code);
        return std::string();
    }
    // The reported size is only a hint, since links in /proc may report 0, so 256 bytes are added.
    std::string text(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    for (;;) {
        const ssize_t n = readlink(path, text.data(), text.size());
        if (n < 0) {
            const uint32_t code = errno == EINVAL ? FailCode(PlatformError_NotAReparsePoint) : Fail(errno, path);
            LOG_ERROR("Symlink device IO failed [%s (%lu)]", path, code);
            return std::string();
        }
        // A result that fills the buffer may have been cut, so only a shorter one is accepted.
        // With 256 bytes a target of 300 fills the buffer, and the second round with 512 holds it.
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

namespace {

// Opens the object to the owning group and to others; `target` names it, `path` is the caller's name for messages.
bool GrantAccess(const char *target, const struct stat &st, const char *path) {
    mode_t mode = st.st_mode & 07777;
    // Adds reading and writing for the group and others, and leaves the owner's bits alone: 0600
    // becomes 0666. Folders and files the owner can execute get the execute bit too, so 0700
    // becomes 0777.
    mode |= 0066;
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0)
        mode |= 0011;
    if (chmod(target, mode) != 0)
        return Failed(errno, path);
    if (S_ISDIR(st.st_mode)) {
        // A default access list in the kernel's form: version 2, then (tag, permissions, id) for the owner, the
        // owning group and others, all read, write and search. File systems without access lists are left as
        // they are.
        struct Entry {
            uint16_t tag;
            uint16_t permissions;
            uint32_t id;
        };
        // The kernel reads these bytes as they lie, so the widths and the order of the fields are
        // fixed: 4 for the version and 3 entries of 8 make 28 bytes. The list applies to what is
        // made in the folder later.
        struct {
            uint32_t version;
            Entry entries[3];
        } acl = {2, {{0x01, 7, UINT32_MAX}, {0x04, 7, UINT32_MAX}, {0x20, 7, UINT32_MAX}}};
        if (setxattr(target, "system.posix_acl_default", &acl, sizeof(acl), 0) != 0 && errno != ENOTSUP &&
            errno != EOPNOTSUPP)
            return Failed(errno, path);
    }
    return true;
}

} // namespace

bool Platform_SetFileAccess(const char *path, const char *group) {
    CHECK_POINTER(path);
    CHECK_POINTER(group);
    const PlatformSecurityDescriptor *match = PlatformSecurity_FindGroup(group);
    if (match == nullptr) {
        FailCode(PlatformError_NoSuchAccount);
        return false;
    }
    // The grant goes to the object the path names itself, never through a link: a link planted in a folder others
    // can write would otherwise open any file to everyone. The descriptor pins that object for the changes below,
    // which reach it through its /proc name because an O_PATH descriptor takes no fchmod or fsetxattr.
    // A trailing separator would make the system follow a link in the last place, so it goes first.
    std::string name(path);
    // The length test keeps the root folder "/" from becoming an empty name.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const int fd = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Failed(errno, path);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return Failed(err, path);
    }
    if (S_ISLNK(st.st_mode)) {
        close(fd);
        LOG_ERROR("Access not granted through a link (%s)", path);
        return FailedCode(PlatformError_AccessDenied);
    }
    const std::string pinned = "/proc/self/fd/" + std::to_string(fd);
    // A known group whose row grants nothing succeeds with the modes unchanged. The descriptor
    // must stay open until GrantAccess returns, because the /proc name exists only as long as it
    // does.
    const bool granted = !match->grants || GrantAccess(pinned.c_str(), st, path);
    close(fd);
    return granted;
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors

int Platform_OpenFileDescriptor(const char *path, uint32_t openFlags, uint32_t shareFlags, uint32_t permission) {
    CHECK_POINTER(path);
    // When both flags are given, reading and writing wins over writing only; with neither, the
    // file is opened for reading.
    const bool readWrite = (openFlags & FILE_OPEN_READ_WRITE) != 0;
    const bool writeOnly = !readWrite && (openFlags & FILE_OPEN_WRITE_ONLY) != 0;
    const bool wantRead = !writeOnly;
    const bool wantWrite = readWrite || writeOnly;
    const bool truncate = (openFlags & FILE_OPEN_TRUNCATE) != 0;
    const bool exclusive = (openFlags & FILE_OPEN_EXCLUSIVE) != 0;
    // Without share flags no lock is taken and none is looked for, so such an open neither meets a
    // sharing conflict nor causes one.
    const bool checkSharing = shareFlags != 0;

    int flags = O_CLOEXEC;
    if ((openFlags & FILE_OPEN_APPEND) != 0)
        flags |= O_APPEND;
    if ((openFlags & FILE_OPEN_CREATE) != 0)
        flags |= O_CREAT;
    if (exclusive)
        flags |= O_EXCL;
    // Truncation waits until the sharing check has passed.
    if (truncate && !checkSharing)
        flags |= O_TRUNC;
    // Matters only when the file is created. The descriptor returned for a new 0444 file can still
    // be written.
    const mode_t mode = (permission & FILE_PERMISSION_WRITE) != 0 ? 0666 : 0444;

    // The presence locks are read locks, which need a readable descriptor: a writer reads too where it may.
    bool readable = wantRead;
    int fd;
    if (writeOnly && checkSharing) {
        fd = OpenRetrying(path, flags | O_RDWR, mode);
        readable = fd >= 0;
        // A file that may be written but not read is opened for writing alone; readable stays
        // false, and no locks are placed.
        if (fd < 0 && errno == EACCES)
            fd = OpenRetrying(path, flags | O_WRONLY, mode);
    } else {
        fd = OpenRetrying(path, flags | (readWrite ? O_RDWR : writeOnly ? O_WRONLY : O_RDONLY), mode);
    }
    if (fd < 0) {
        Platform_SetLastErrorFromErrno(
            errno, exclusive ? PlatformErrnoContext_ExclusiveCreate : PlatformErrnoContext_Path, path);
        return -1;
    }
    if (checkSharing) {
        struct stat st {};
        const bool known = fstat(fd, &st) == 0;
        if (known && S_ISREG(st.st_mode)) {
            const bool denyRead = shareFlags == FILE_SHARE_DENY_READ || shareFlags == FILE_SHARE_DENY_READ_WRITE;
            const bool denyWrite = shareFlags == FILE_SHARE_DENY_WRITE || shareFlags == FILE_SHARE_DENY_READ_WRITE;
            // Whether it can lock and whether it wants to read are passed apart: a writer opened
            // for reading only for the sake of its locks must not clash with someone who denies
            // reading.
            if (!ApplySharing(fd, readable, wantRead, wantWrite, denyRead, denyWrite)) {
                // Closing the descriptor also drops the locks taken before the conflict was seen.
                CloseQuietly(fd);
                FailCode(PlatformError_SharingViolation);
                return -1;
            }
        }
        // An empty file (one just created among them) is not cut: truncating a new file makes the file system
        // flush all of it on close. A device or a pipe has no length to cut (ftruncate refuses it).
        const bool regular = !known || S_ISREG(st.st_mode);
        if (truncate && regular && !(known && st.st_size == 0) && ftruncate(fd, 0) != 0) {
            Fail(errno, path);
            CloseQuietly(fd);
            return -1;
        }
    }
    return fd;
}

bool Platform_ReadFileDescriptor(int fd, void *data, size_t size, size_t *count) {
    CHECK_POINTER(count);
    *count = 0;
    ssize_t n;
    do {
        // Makes one successful read, so the count can be smaller than asked, and 0 means the end
        // of the file; a caller that needs the full size must loop.
        n = read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Fail(errno, nullptr);
        return false;
    }
    *count = static_cast<size_t>(n);
    return true;
}

bool Platform_ReadFileDescriptorAt(int fd, int64_t offset, void *data, size_t size, size_t *count) {
    CHECK_POINTER(count);
    *count = 0;
    ssize_t n;
    do {
        // Leaves the descriptor's current position where it was.
        n = pread(fd, data, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Fail(errno, nullptr);
        return false;
    }
    *count = static_cast<size_t>(n);
    return true;
}

bool Platform_WriteFileDescriptor(int fd, const void *data, size_t size, size_t *written) {
    return WriteAll(fd, data, size, false, 0, written);
}

bool Platform_WriteFileDescriptorAt(int fd, int64_t offset, const void *data, size_t size, size_t *count) {
    // Does not move the current position. On Linux a descriptor opened for appending writes at the
    // end of the file whatever offset is given.
    return WriteAll(fd, data, size, true, offset, count);
}

bool Platform_SeekFileDescriptor(int fd, int64_t offset, int origin, int64_t *position) {
    // 1 counts from the current position and 2 from the end; any other value counts from the
    // start.
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        Fail(errno, nullptr);
        if (position != nullptr)
            *position = 0;
        return false;
    }
    if (position != nullptr)
        *position = static_cast<int64_t>(at);
    return true;
}

bool Platform_GetFileDescriptorSize(int fd, int64_t *size) {
    CHECK_POINTER(size);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *size = 0;
        Fail(errno, nullptr);
        return false;
    }
    *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool Platform_SetEndOfFileAt(int fd, int64_t size) {
    if (fd < 0)
        FATAL("Pointer is NULL");
    if (size < 0) {
        FailCode(PlatformError_InvalidParameter);
        return false;
    }
    int rc;
    do {
        // A smaller size cuts the file and a larger one extends it with zero bytes; the current
        // position does not move in either case.
        rc = ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        Fail(errno, nullptr);
        return false;
    }
    return true;
}

bool Platform_SetEndOfFile(int fd) {
    // Cuts or extends the file at the current position, so the caller seeks there first.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
        Fail(errno, nullptr);
        return false;
    }
    return Platform_SetEndOfFileAt(fd, static_cast<int64_t>(at));
}

bool Platform_CommitFileDescriptor(int fd) {
    // EINVAL is a failure here, unlike in the calls that flush by path.
    if (fsync(fd) != 0) {
        Fail(errno, nullptr);
        return false;
    }
    return true;
}

bool Platform_StartWriteBack(int fd, int64_t offset, int64_t length) {
    // The system call reads a length of 0 as "to the end of the file", so an empty range must not
    // reach it.
    if (length <= 0)
        return true;
    // Starts the writing without waiting for it and leaves the file's metadata out, so a commit is
    // still needed before the data can be counted on after a crash.
    if (sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
        Fail(errno, nullptr);
        return false;
    }
    return true;
}

bool Platform_CommitPath(const char *path) {
    CHECK_POINTER(path);
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer. A link is not followed
    // and gives a failure, where the internal CommitPath counts it as done.
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) {
        Fail(errno, path);
        return false;
    }
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok)
        Fail(errno, path);
    CloseQuietly(fd);
    return ok;
}

bool Platform_CommitParentDirectory(const char *path) {
    CHECK_POINTER(path);
    // A new or changed name is stored in the folder and not in the file, so flushing the file
    // alone does not keep the name. A bare name flushes "./".
    const std::string folder = FolderOf(path);
    const int fd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno, folder.c_str());
        return false;
    }
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok)
        Fail(errno, folder.c_str());
    CloseQuietly(fd);
    return ok;
}

bool Platform_CommitFileSystem(const char *path) {
    CHECK_POINTER(path);
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        Fail(errno, path);
        return false;
    }
    // Flushes the whole file system that holds the path, which reaches beyond the one file. A link
    // is followed here, so the target's file system is meant.
    const bool ok = syncfs(fd) == 0;
    if (!ok)
        Fail(errno, path);
    CloseQuietly(fd);
    return ok;
}

bool Platform_CloseFileDescriptor(int *fd) {
    CHECK_POINTER(fd);
    // A negative descriptor counts as closed, so closing the same variable twice succeeds.
    if (*fd < 0) {
        *fd = -1;
        return true;
    }
    const int rc = close(*fd);
    *fd = -1;
    // On this system the descriptor is released even when close reports an error (EINTR included).
    if (rc != 0 && errno != EINTR) {
        Fail(errno, nullptr);
        return false;
    }
    return true;
}

bool Platform_FileNamesIgnoreCase() {
    // Concerns the names on disk; the wildcard match in listings ignores ASCII case all the same.
    return false;
}
