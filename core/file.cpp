// File-system operations on paths: folder tests and folder creation with missing parents, each path expanded and
// made canonical before it reaches the platform.
#include "core/file.h"

#include "core/core.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <string>

namespace {

bool IsFolderStatus(const FileStatus &status) {
    return (status.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_FOLDER;
}

// Creates the folder after its parents; the text is cut and restored in place while the parents are made.
bool CreateFolderTree(std::string &path, uint32_t *error) {
    *error = 0;
    // A link to a folder serves as well as the folder.
    if (File_IsDirectoryFollowLink(path.c_str()))
        return true;
    const size_t nameLength = File_GetNameView(path).size();
    if (nameLength < path.size()) {
        const size_t separator = path.size() - nameLength - 1;
        // The root itself needs no creating.
        if (separator > 0) {
            std::string parent = path.substr(0, separator);
            if (!CreateFolderTree(parent, error))
                return false;
        }
    }
    if (Platform_CreateDirectory(path.c_str()))
        return true;
    const uint32_t code = Platform_GetLastError();
    // Another thread or process may have made it in the meantime.
    if (Platform_IsErrorAlreadyExists(code) && File_IsDirectoryFollowLink(path.c_str()))
        return true;
    *error = code;
    LOG_DEBUG("Unable to create directory (%s) [LE: %d:%.8X]", path.c_str(), code, code);
    return false;
}

} // namespace

bool File_IsDirectory(const char *path) {
    CHECK_POINTER(path);
    FileStatus status;
    return Platform_LStat(File_MakeExpandedPath(path).c_str(), &status) && IsFolderStatus(status);
}

bool File_IsDirectoryFollowLink(const char *path) {
    CHECK_POINTER(path);
    FileStatus status;
    return Platform_Stat(File_MakeExpandedPath(path).c_str(), &status) && IsFolderStatus(status);
}

bool File_CreateDirectory(const char *path, uint32_t *error) {
    CHECK_POINTER(path);
    uint32_t code = 0;
    std::string text = File_MakeFixedPath(path, false);
    const bool ok = text.empty() || CreateFolderTree(text, &code);
    if (error != nullptr)
        *error = code;
    return ok;
}

bool File_CreateDirectories(const char *path, bool namesFile, uint32_t *error) {
    CHECK_POINTER(path);
    if (error != nullptr)
        *error = 0;
    std::string text = File_MakeExpandedPath(path);
    if (namesFile)
        File_RemoveFileName(text);
    File_FixPath(text, false);
    if (text.empty())
        return true;
    return File_CreateDirectory(text.c_str(), error);
}
