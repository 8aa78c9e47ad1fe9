// File-system operations on paths: questions, attributes, modes and times, folders with their parents, and the
// erase, copy, move and compare operations that retry a failing attempt and log each retry with the system error.
#include "core/check.h"
#include "core/file.h"
#include "core/file_internal.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a caller's path into one expanded and fixed text, hands it to the platform layer and
// reports the outcome as a return value, in many cases with an optional error code. File_Stat is
// the base of the folder, size and mode questions, and File_MakeWritable combines the mode and
// attribute functions to prepare a path before it is erased. Copy and move create the target's
// folders first and then share TransferWithRetries. The platform's last error is the state these
// steps share: it has to be read straight after the failing call, since later calls or logging may
// replace it.
constexpr int32_t kCompareChunk = 0x20000;
// Bounds the walk in File_ResolveLinks, so that links leading back to themselves cannot keep it
// running forever.
constexpr int kMaxLinkSteps = 25;

// The type is a field of several bits within mode, so it is masked out and compared as a whole;
// testing single bits could match another type that shares them.
bool IsFolderStatus(const FileStatus &status) {
    return (status.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_FOLDER;
}

// Expansion comes before fixing, so that whatever text the expansion brings in is fixed as well.
// The false asks for no trailing separator.
std::string Expanded(const char *path) {
    CHECK_POINTER(path);
    std::string text = File_MakeExpandedPath(path);
    return File_FixPath(text, false);
}

// Lets callers pass null for an error code they do not want; functions here can then report
// without testing the pointer each time.
void SetOut(uint32_t *error, uint32_t code) {
    if (error != nullptr)
        *error = code;
}

// Creates the folder after its parents.
bool CreateFolderTree(std::string &path, uint32_t *error) {
    *error = 0;
    // A link to a folder serves as well as the folder.
    if (File_IsDirectoryFollowLink(path.c_str()))
        return true;
    // The length of the last name gives the parent's end. For "/a/b" the name has 1 character of
    // 4, so separator is 2 and the parent is "/a"; for "/a" separator is 0 and the recursion
    // stops. A relative "a" is all name and has no parent to create.
    const size_t nameLength = File_GetNameView(path).size();
    if (nameLength < path.size()) {
        const size_t separator = path.size() - nameLength - 1;
        // The root itself needs no creating.
        if (separator > 0) {
            std::string parent = path.substr(0, separator);
            // The failing level has already stored its code in *error, and the levels above it
            // return without trying their own folder.
            if (!CreateFolderTree(parent, error))
                return false;
        }
    }
    if (Platform_CreateDirectory(path.c_str()))
        return true;
    // Kept before the checks below, because File_IsDirectoryFollowLink asks the platform again and
    // may replace the last error.
    const uint32_t code = Platform_GetLastError();
    // Another thread or process may have made it in the meantime.
    if (Platform_IsErrorAlreadyExists(code) && File_IsDirectoryFollowLink(path.c_str()))
        return true;
    *error = code;
    LOG_DEBUG("Unable to create directory (%s) [LE: %d:%.8X]", path.c_str(), code, code);
    return false;
}

// Serves both time questions; creation picks which output pointer is passed, and the other stays
// null. *seconds is 0 on every failure, and a time of exactly 0 is itself reported as invalid
// data, so a caller can take 0 to mean that no time was found.
bool ReadTime(const char *path, bool creation, double *seconds, uint32_t *error) {
    CHECK_POINTER(seconds);
    *seconds = 0;
    const std::string text = Expanded(path);
    uint32_t code = 0;
    double value = 0;
    if (!Platform_PathExists(text.c_str()))
        code = Platform_GetLastError();
    else if (!Platform_GetFileTimesPrecise(text.c_str(), -1, creation ? &value : nullptr, nullptr,
                                           creation ? nullptr : &value))
        code = Platform_GetLastError();
    else if (value == 0)
        code = PlatformError_InvalidData;
    SetOut(error, code);
    if (code != 0) {
        LOG_DEBUG(creation ? "GetCreationTime(%s) failed [LE: %d]" : "GetModifiedTime(%s) failed [LE: %d]", path, code);
        // Set again after the logging, so that a caller reading the last error finds the same code
        // as in *error. For the zero time this is also the only place where the platform's last
        // error learns of the failure.
        Platform_SetLastError(code);
        return false;
    }
    *seconds = value;
    return true;
}

// Runs a copy or move up to `attempts` times with the pause between; one its caller cancelled is not tried again.
// The outcome goes to *error and, on failure, to the last error; retries and the failure are logged under the name.
template <typename Transfer>
bool TransferWithRetries(const char *name, const std::string &from, const std::string &to, int32_t attempts,
                         uint32_t *error, Transfer transfer) {
    uint32_t code = 0;
    // The first attempt runs whatever the value of attempts. With attempts = 3 the tries are i =
    // 0, 1 and 2; pauses follow the first two, and after the third 2 + 1 >= 3 ends the loop
    // without a useless wait.
    for (int32_t i = 0;; i++) {
        if (transfer()) {
            SetOut(error, 0);
            return true;
        }
        // Saved before the pause and the logging, either of which may change the last error.
        code = Platform_GetLastError();
        if (i + 1 >= attempts || code == FILE_ERROR_REQUEST_ABORTED)
            break;
        File_PauseBeforeRetry();
        LOG_DEBUG("Retrying %s(%s, %s) [LE: %d Try: %d/%d]", name, from.c_str(), to.c_str(), code, i, attempts);
    }
    SetOut(error, code);
    LOG_DEBUG("%s(%s, %s) failed [LE: %d]", name, from.c_str(), to.c_str(), code);
    Platform_SetLastError(code);
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Questions about a path

bool File_Exists(const char *path) {
    return Platform_PathExists(Expanded(path).c_str());
}

// With follow set the status describes what a link leads to, otherwise the link itself. Nothing is
// logged here, which lets callers probe for paths that may be missing.
bool File_Stat(const char *path, bool follow, FileStatus *status) {
    CHECK_POINTER(status);
    const std::string text = Expanded(path);
    return follow ? Platform_Stat(text.c_str(), status) : Platform_LStat(text.c_str(), status);
}

// A link to a folder is not a folder here, because the link itself is examined. File_Erase relies
// on this to treat such a link as something it may delete.
bool File_IsDirectory(const char *path) {
    FileStatus status;
    return File_Stat(path, false, &status) && IsFolderStatus(status);
}

// Accepts a link that leads to a folder; a link whose target is gone fails the stat and gives
// false.
bool File_IsDirectoryFollowLink(const char *path) {
    FileStatus status;
    return File_Stat(path, true, &status) && IsFolderStatus(status);
}

bool File_IsLink(const char *path) {
    CHECK_POINTER(path);
    const std::string text = File_MakeFixedPath(path, false);
    uint32_t attributes = 0;
    return Platform_GetAttributes(-1, text.c_str(), &attributes) && (attributes & FileAttributes_Link) != 0;
}

// Returns -1 when the status cannot be read, which keeps a failure apart from an empty file's 0.
// Links are not followed, so for a link the size is that of the link's own status.
int64_t File_GetSize(const char *path) {
    FileStatus status;
    return File_Stat(path, false, &status) ? status.size : -1;
}

// The failure is logged only when the caller passes no error pointer; one that takes the code is
// left to report it. File_GetMode, in contrast, logs in both cases.
bool File_GetAttributes(const char *path, uint32_t *attributes, uint32_t *error) {
    CHECK_POINTER(attributes);
    const std::string text = Expanded(path);
    if (Platform_GetAttributes(-1, text.c_str(), attributes)) {
        SetOut(error, 0);
        return true;
    }
    const uint32_t code = Platform_GetLastError();
    if (error != nullptr)
        *error = code;
    else
        LOG_DEBUG("GetAttributes(%s) failed [LE: %d]", text.c_str(), code);
    return false;
}

// *mode is cleared first, so after a failure it holds 0 and not a value from an earlier call.
bool File_GetMode(const char *path, uint32_t *mode, uint32_t *error) {
    CHECK_POINTER(mode);
    *mode = 0;
    FileStatus status;
    if (File_Stat(path, false, &status)) {
        *mode = status.mode;
        SetOut(error, 0);
        return true;
    }
    const uint32_t code = Platform_GetLastError();
    SetOut(error, code);
    LOG_DEBUG("GetMode(%s) failed [LE: %d]", path, code);
    return false;
}

bool File_GetCreationTime(const char *path, double *seconds, uint32_t *error) {
    return ReadTime(path, true, seconds, error);
}

bool File_GetModifiedTime(const char *path, double *seconds, uint32_t *error) {
    return ReadTime(path, false, seconds, error);
}

// ---------------------------------------------------------------------------------------------------------------
// Changing a path's properties

bool File_SetAttributes(const char *path, uint32_t attributes, uint32_t *error) {
    const std::string text = Expanded(path);
    if (Platform_SetAttributes(-1, text.c_str(), attributes)) {
        SetOut(error, 0);
        return true;
    }
    const uint32_t code = Platform_GetLastError();
    SetOut(error, code);
    LOG_DEBUG("SetAttributes(%s) failed [LE: %d]", text.c_str(), code);
    return false;
}

// The status is read without following links, so a link is recognised before any mode is set. For
// a link the call succeeds without changing anything, which is why File_MakeWritable reads the
// mode again afterwards.
bool File_SetMode(const char *path, uint32_t mode, uint32_t *error) {
    const std::string text = Expanded(path);
    FileStatus status;
    bool ok = Platform_LStat(text.c_str(), &status);
    // A link has no permissions of its own; what it leads to is not touched.
    if (ok && (status.mode & FILE_MODE_TYPE_MASK) != FILE_MODE_LINK)
        ok = Platform_SetModeOfPath(-1, text.c_str(), mode);
    if (ok) {
        SetOut(error, 0);
        return true;
    }
    const uint32_t code = Platform_GetLastError();
    SetOut(error, code);
    LOG_DEBUG("SetMode(%s) failed [LE: %d]", text.c_str(), code);
    return false;
}

// The path is checked before the time, so a missing path reports the platform's code even when
// seconds is also unusable.
bool File_SetModifiedTime(const char *path, double seconds, uint32_t *error) {
    const std::string text = Expanded(path);
    uint32_t code = 0;
    if (!Platform_PathExists(text.c_str()))
        code = Platform_GetLastError();
    else if (!(seconds >= 0))
        code = 87;
    else if (!Platform_SetFileTimesPrecise(text.c_str(), -1, nullptr, nullptr, &seconds))
        code = Platform_GetLastError();
    SetOut(error, code);
    if (code != 0) {
        LOG_DEBUG("SetModifiedTime(%s) failed [LE: %d]", path, code);
        Platform_SetLastError(code);
        return false;
    }
    return true;
}

// Clears two separate obstacles in turn, the missing owner write permission and then the read-only
// attribute. Each change is read back, and only the state found afterwards decides the result.
bool File_MakeWritable(const char *path) {
    CHECK_POINTER(path);
    FileStatus status;
    // A missing path leaves here quietly, without the failure line that File_GetMode would log.
    if (!File_Stat(path, false, &status))
        return false;
    uint32_t mode = 0;
    if (!File_GetMode(path, &mode))
        return false;
    if ((mode & FILE_MODE_OWNER_WRITE) == 0) {
        // The mode read back also carries the file type, so the mask cuts it down to the
        // permission bits before it is set; the other permissions stay as they were.
        if (!File_SetMode(path, (mode | FILE_MODE_OWNER_WRITE) & FILE_MODE_PERMISSIONS) || !File_GetMode(path, &mode))
            return false;
        if ((mode & FILE_MODE_OWNER_WRITE) == 0)
            return false;
    }
    uint32_t attributes = 0;
    if (!File_GetAttributes(path, &attributes))
        return false;
    // A folder's read-only attribute is left alone and does not count as a failure.
    if ((attributes & FileAttributes_Folder) != 0 || (attributes & FileAttributes_ReadOnly) == 0)
        return true;
    if (!File_SetAttributes(path, attributes & ~static_cast<uint32_t>(FileAttributes_ReadOnly)) ||
        !File_GetAttributes(path, &attributes))
        return false;
    return (attributes & FileAttributes_ReadOnly) == 0;
}

bool File_SetSecurityGroup(const char *path, const char *group) {
    CHECK_POINTER(group);
    return Platform_SetFileAccess(Expanded(path).c_str(), group);
}

// ---------------------------------------------------------------------------------------------------------------
// Folders

bool File_CreateDirectory(const char *path, uint32_t *error) {
    CHECK_POINTER(path);
    uint32_t code = 0;
    std::string text = File_MakeFixedPath(path, false);
    const bool ok = text.empty() || CreateFolderTree(text, &code);
    SetOut(error, code);
    return ok;
}

// With namesFile set the last name is a file and is dropped first, so "a/b/f.txt" creates "a/b"
// and a bare "f.txt" creates nothing. Copy and move use this form on their target.
bool File_CreateDirectories(const char *path, bool namesFile, uint32_t *error) {
    CHECK_POINTER(path);
    SetOut(error, 0);
    std::string text = File_MakeExpandedPath(path);
    if (namesFile)
        File_RemoveFileName(text);
    File_FixPath(text, false);
    if (text.empty())
        return true;
    return File_CreateDirectory(text.c_str(), error);
}

bool File_RemoveDirectory(const char *path, uint32_t *error) {
    const std::string text = Expanded(path);
    // The result is ignored on purpose: the removal below decides success and supplies the error
    // code.
    File_MakeWritable(text.c_str());
    if (Platform_RemoveDirectory(text.c_str())) {
        SetOut(error, 0);
        return true;
    }
    const uint32_t code = Platform_GetLastError();
    SetOut(error, code);
    LOG_DEBUG("ErasePath(%s) failed [LE: %d]", text.c_str(), code);
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Erasing, copying, moving, comparing

bool File_Erase(const char *path, int32_t attempts, uint32_t *error) {
    const std::string text = Expanded(path);
    SetOut(error, 0);
    if (!Platform_PathExists(text.c_str()))
        return true;
    if (File_IsDirectory(text.c_str())) {
        LOG_DEBUG("Unable to erase path that is not a file (%s)", text.c_str());
        // Refused, and said so: a caller that only reads the code must not take this for success.
        SetOut(error, PlatformError_AccessDenied);
        Platform_SetLastError(PlatformError_AccessDenied);
        return false;
    }
    uint32_t code = 0;
    for (int32_t i = 1;; i++) {
        // Repeated inside the loop, since the file's permissions may have changed during the
        // pause. Its result is not needed, because the deletion itself shows whether the path
        // could be erased.
        File_MakeWritable(text.c_str());
        if (Platform_DeletePath(-1, text.c_str())) {
            SetOut(error, 0);
            return true;
        }
        code = Platform_GetLastError();
        if (i >= attempts)
            break;
        File_PauseBeforeRetry();
        LOG_DEBUG("Retrying EraseFile(%s) [LE: %d Try: %d/%d]", text.c_str(), code, i, attempts);
    }
    SetOut(error, code);
    LOG_DEBUG("EraseFile(%s) failed [LE: %d]", text.c_str(), code);
    Platform_SetLastError(code);
    return false;
}

// The target's folders are created once, before the retry loop, so a failure there returns at once
// and is not retried. With failIfExists the platform call receives the flag to refuse an existing
// target.
bool File_CopyWithProgress(const char *source, const char *target, bool failIfExists, int32_t attempts, uint32_t *error,
                           void *user, FileProgressFunction progress) {
    CHECK_POINTER(source);
    CHECK_POINTER(target);
    CHECK_ASSERT(attempts > 0, "Number of attempts must be at least 1");
    uint32_t code = 0;
    if (!File_CreateDirectories(target, true, &code)) {
        SetOut(error, code);
        LOG_DEBUG("CopyFile(%s, %s) unable to create destination directory [LE: %d]", source, target, code);
        return false;
    }
    const std::string from = Expanded(source);
    const std::string to = Expanded(target);
    return TransferWithRetries("CopyFile", from, to, attempts, error, [&] {
        return Platform_CopyFile(from.c_str(), to.c_str(), failIfExists ? FILE_COPY_FAIL_IF_EXISTS : 0, progress, user);
    });
}

bool File_MoveWithProgress(const char *source, const char *target, bool overwrite, int32_t attempts, uint32_t *error,
                           void *user, FileProgressFunction progress) {
    CHECK_POINTER(source);
    CHECK_POINTER(target);
    uint32_t code = 0;
    // Checked before the folders are created, so a move with a missing source leaves no new
    // folders behind at the target.
    if (!File_Exists(source)) {
        SetOut(error, Platform_GetLastError());
        LOG_DEBUG("MoveFile(%s, %s) source does not exist", source, target);
        return false;
    }
    if (!File_CreateDirectories(target, true, &code)) {
        SetOut(error, code);
        LOG_DEBUG("MoveFile(%s, %s) unable to create destination directory [LE: %d]", source, target, code);
        return false;
    }
    const std::string from = Expanded(source);
    const std::string to = Expanded(target);
    // TransferWithRetries would make one attempt even for a count of 0, so this check is what
    // keeps the file from being moved.
    if (attempts <= 0) {
        SetOut(error, 0);
        LOG_DEBUG("MoveFile(%s, %s) failed [LE: %d]", from.c_str(), to.c_str(), 0);
        return false;
    }
    // An existing target is replaced by the move itself, in one step, so a failed move leaves it in place.
    uint32_t flags = FILE_MOVE_COPY_ALLOWED | FILE_MOVE_WRITE_THROUGH;
    if (overwrite)
        flags |= FILE_MOVE_REPLACE_EXISTING;
    return TransferWithRetries("MoveFile", from, to, attempts, error,
                               [&] { return Platform_MoveFile(from.c_str(), to.c_str(), flags, progress, user); });
}

// Replaces an existing target; callers that must keep one need File_MoveWithProgress with
// overwrite false.
bool File_Move(const char *source, const char *target, int32_t attempts, uint32_t *error) {
    return File_MoveWithProgress(source, target, true, attempts, error, nullptr, nullptr);
}

// Makes a single attempt, creates no parent folders and does not pass the replace flag, unlike
// File_MoveWithProgress.
bool File_MoveDirectory(const char *source, const char *target) {
    const std::string from = Expanded(source);
    const std::string to = Expanded(target);
    if (Platform_MoveFile(from.c_str(), to.c_str(), FILE_MOVE_COPY_ALLOWED, nullptr, nullptr))
        return true;
    LOG_DEBUG("MoveDirectory(%s, %s) failed [LE: %d]", from.c_str(), to.c_str(), Platform_GetLastError());
    return false;
}

// False means either different contents or a failure, and *error tells them apart: it stays 0 for
// a difference and takes the file's error code when opening or reading fails.
bool File_Compare(const char *source, const char *target, uint32_t *error, void *user, FileProgressFunction progress) {
    CHECK_POINTER(source);
    CHECK_POINTER(target);
    SetOut(error, 0);
    // Owns one file object and releases it in the destructor, so the many early returns below need
    // no clean-up of their own.
    struct Held {
        File *file = File_Create();
        ~Held() { File_Release(&file); }
    } a, b;
    if (!File_Open(a.file, Expanded(source).c_str(), FileMode_ShareRead)) {
        const uint32_t code = static_cast<uint32_t>(File_GetError(a.file));
        SetOut(error, code);
        LOG_DEBUG("CompareFiles(%s, %s) unable to open source file [LE: %d]", source, target, code);
        return false;
    }
    if (!File_Open(b.file, Expanded(target).c_str(), FileMode_ShareRead)) {
        const uint32_t code = static_cast<uint32_t>(File_GetError(b.file));
        SetOut(error, code);
        LOG_DEBUG("CompareFiles(%s, %s) unable to open target file [LE: %d]", source, target, code);
        return false;
    }
    const int64_t size = File_GetLength(a.file);
    // Files of different length cannot be equal, so this answers without reading any data.
    if (size != File_GetLength(b.file))
        return false;
    // Each buffer holds 0x20000 = 131072 bytes and lives on the heap, since two of them would take
    // a large part of a small thread stack.
    std::vector<char> left(kCompareChunk), right(kCompareChunk);
    int64_t compared = 0;
    for (;;) {
        int32_t n1 = 0, n2 = 0;
        // A read that returns false with error 0 is not a failure; n1 then tells how much arrived,
        // and 0 marks the end.
        if (!File_Read(a.file, left.data(), kCompareChunk, &n1) && File_GetError(a.file) != 0) {
            const uint32_t code = static_cast<uint32_t>(File_GetError(a.file));
            SetOut(error, code);
            LOG_DEBUG("CompareFiles(%s, %s) unable to read source file [LE: %d]", source, target, code);
            return false;
        }
        if (!File_Read(b.file, right.data(), kCompareChunk, &n2) && File_GetError(b.file) != 0) {
            const uint32_t code = static_cast<uint32_t>(File_GetError(b.file));
            SetOut(error, code);
            LOG_DEBUG("CompareFiles(%s, %s) unable to read target file [LE: %d]", source, target, code);
            return false;
        }
        if (n1 == 0 && n2 == 0)
            return true;
        // One file ended before the other although the lengths matched at the start, as can happen
        // when a file changes during the comparison.
        if (n1 == 0 || n2 == 0)
            return false;
        // Reads may deliver different amounts. With n1 = 131072 and n2 = 100000, n is 100000, the
        // source seeks by -31072 and 100000 bytes are compared; without the seek the next chunks
        // would start at different offsets.
        const int32_t n = std::min(n1, n2);
        // The file that delivered more steps back, so that both stay aligned.
        if (n1 > n)
            File_Seek(a.file, n - n1, STREAM_SEEK_CUR);
        if (n2 > n)
            File_Seek(b.file, n - n2, STREAM_SEEK_CUR);
        if (memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0)
            return false;
        compared += n;
        if (progress != nullptr && !progress(user, compared, size))
            return true;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Symbolic links

bool File_CreateSymlink(const char *link, const char *target, bool targetIsFolder) {
    CHECK_POINTER(target);
    return Platform_CreateSymlink(Expanded(link).c_str(), target, targetIsFolder);
}

std::string File_GetSymlinkTarget(const char *link) {
    return Platform_GetSymlinkTarget(Expanded(link).c_str());
}

// Follows links at the last name of the path until something that is not a link remains; links
// among the parent folders are not replaced. A path that does not exist is no link either and
// comes back as it is, so a result does not prove that the file exists. An empty string means the
// chain could not be resolved.
std::string File_ResolveLinks(const char *path) {
    CHECK_POINTER(path);
    constexpr uint32_t kFlags = PATH_KEEP_SEPARATORS | PATH_REMOVE_TRAILING;
    std::string current = File_MakeFixedPathWithFlags(path, kFlags);
    for (int step = 0; step < kMaxLinkSteps; step++) {
        if (!File_IsLink(current.c_str()))
            return current;
        const std::string target = Platform_GetSymlinkTarget(current.c_str());
        if (target.empty())
            return std::string();
        if (File_IsAbsolute(target)) {
            current = target;
        } else {
            // A relative target counts from the folder that holds the link: "/a/l" with the target
            // "b/f" becomes "/a/b/f".
            File_RemoveFileName(current);
            current += target;
        }
        File_FixPathWithFlags(current, kFlags);
    }
    // Reached after 25 replacements. A chain of exactly 25 links has just arrived at its end and
    // is still accepted; a longer or circular one gives an empty string.
    return File_IsLink(current.c_str()) ? std::string() : current;
}
