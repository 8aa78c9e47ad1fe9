// The file operations that stand on folder walks and path texts: erasing a whole tree with retries, and the
// operations of the file-system script object, each giving its method's result.
#include "core/check.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/file_internal.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <string>

// Erases folder trees with retries and adapts the path functions to plain results for scripts.
// File_ErasePath makes at least one attempt, pauses between failures, clears the code before each
// new try and leaves the final code in both *error and the last error. The FileSystem_ functions
// make single attempts and hold no state. Those returning uint32_t give 0 for success, so when a
// failure arrives without a code they substitute one.
bool File_ErasePath(const char *path, int32_t attempts, uint32_t *error) {
    CHECK_POINTER(path);
    uint32_t code = 0;
    for (int32_t i = 1;; i++) {
        if (File_EraseDirectory(path, &code)) {
            if (error != nullptr)
                *error = 0;
            return true;
        }
        if (i >= attempts) {
            LOG_DEBUG("ErasePath(%s) failed [LE: %d]", path, code);
            break;
        }
        File_PauseBeforeRetry();
        LOG_DEBUG("Retrying ErasePath(%s) [LE: %d Try: %d/%d]", path, code, i, attempts);
        code = 0;
    }
    if (error != nullptr)
        *error = code;
    Platform_SetLastError(code);
    return false;
}

bool FileSystem_FileExists(const char *path) {
    return File_Exists(path);
}

// Follows links, so a link to a folder counts as an existing folder.
bool FileSystem_DirectoryExists(const char *path) {
    return File_IsDirectoryFollowLink(path);
}

// A missing path is no empty folder: a page asking before it fills or removes a folder must not take it for one.
bool FileSystem_DirectoryIsEmpty(const char *path, bool ignoreMetadata) {
    return File_IsDirectoryFollowLink(path) && File_IsDirectoryEmpty(path, ignoreMetadata);
}

// Gives -1 when the size cannot be read, so 0 is left to mean an empty file.
int64_t FileSystem_FileGetSize(const char *path) {
    return File_GetSize(path);
}

// 0 stands for failure. File_GetCreationTime never succeeds with a time of 0, so the two cannot be
// confused.
double FileSystem_GetCreationTime(const char *path) {
    double seconds = 0;
    return File_GetCreationTime(path, &seconds) ? seconds : 0;
}

double FileSystem_GetModifiedTime(const char *path) {
    double seconds = 0;
    return File_GetModifiedTime(path, &seconds) ? seconds : 0;
}

int64_t FileSystem_GetFreeDiskSpace(const char *path) {
    CHECK_POINTER(path);
    return Platform_GetDiskFreeSpace(File_MakeExpandedPath(path).c_str());
}

uint32_t FileSystem_DirectoryCreate(const char *path) {
    uint32_t error = 0;
    // A failure that left error at 0 would look like success to the script, so the last error is
    // taken instead.
    if (!File_CreateDirectories(path, false, &error) && error == 0)
        error = Platform_GetLastError();
    return error;
}

// One attempt only, so the script does not wait through pauses.
uint32_t FileSystem_DirectoryErase(const char *path) {
    uint32_t error = 0;
    if (!File_ErasePath(path, 1, &error) && error == 0)
        error = 5;
    return error;
}

// A file that is already missing yields 0, as File_Erase counts it as erased, while a folder is
// refused with the access-denied code.
uint32_t FileSystem_FileErase(const char *path) {
    uint32_t error = 0;
    if (!File_Erase(path, 1, &error) && error == 0)
        error = 5;
    return error;
}

// Creates the target's missing folders before copying. The script learns only success or failure,
// as no error pointer is passed.
bool FileSystem_FileCopy(const char *sourceFilename, const char *targetFilename, bool failIfExists) {
    return File_CopyWithProgress(sourceFilename, targetFilename, failIfExists, 1, nullptr, nullptr, nullptr);
}

// Goes through File_Move, so an existing target is replaced and the target's missing folders are
// created.
bool FileSystem_FileRename(const char *sourceFilename, const char *targetFilename) {
    return File_Move(sourceFilename, targetFilename, 1);
}

bool FileSystem_SetGroup(const char *path, const char *type) {
    return File_SetSecurityGroup(path, type);
}

std::string FileSystem_PathResolve(const char *path) {
    CHECK_POINTER(path);
    return File_MakeExpandedPath(path);
}

std::string FileSystem_PathFixSlash(const char *path, bool trailingSlash) {
    CHECK_POINTER(path);
    return File_MakeFixedPath(path, trailingSlash);
}

bool FileSystem_PathCompare(const char *path, const char *comparePath, bool ignoreCase) {
    CHECK_POINTER(path);
    CHECK_POINTER(comparePath);
    return File_IsSamePath(path, comparePath, ignoreCase);
}

std::string FileSystem_PathParseDirectory(const char *path) {
    CHECK_POINTER(path);
    // Building a std::string gives the caller text of its own, which does not depend on path
    // staying alive.
    return std::string(File_GetDirectory(path));
}

std::string FileSystem_PathParseName(const char *path, bool removeExtension) {
    CHECK_POINTER(path);
    return std::string(File_GetFileName(path, removeExtension));
}

std::string FileSystem_PathParseExtension(const char *path, bool includeDot) {
    CHECK_POINTER(path);
    return std::string(File_GetExtension(path, includeDot));
}

std::string FileSystem_PathConvertToUrl(const char *path) {
    CHECK_POINTER(path);
    return File_PathToUrl(path);
}

std::string FileSystem_PathConvertFromUrl(const char *url) {
    CHECK_POINTER(url);
    return File_PathFromUrl(url);
}
