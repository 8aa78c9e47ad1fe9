// Access rights on Linux: the table of well-known groups behind every grant, and the access test through the
// kernel's own permission check for the effective identity (faccessat with AT_EACCESS).
#include "core/platform-access.h"

#include "core/check.h"
#include "core/file.h"
#include "core/linux/errno_internal.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct PlatformSecurity {
    uint32_t tag;
    const PlatformSecurityDescriptor *descriptor;
};

namespace {

constexpr PlatformSecurityDescriptor kGroups[] = {
    {"Every", "Everyone", "S-1-1-0", true},
    {"Users", "Users", "S-1-5-32-545", true},
    {"Administrators", "Administrators", "S-1-5-32-544", false},
    {"Authenticated", "Authenticated Users", "S-1-5-11", true},
};

PlatformSecurity *Checked(PlatformSecurity *security) {
    CHECK_POINTER(security);
    CHECK_TAG(security, PLATFORM_SECURITY_CLASS_ID, security->tag);
    return security;
}

// The nearest existing path at or above the (expanded, fixed) path: the folder a missing one would be made in.
std::string NearestExisting(std::string target) {
    struct stat st;
    while (!target.empty() && stat(target.c_str(), &st) != 0 && errno != ENOTDIR) {
        const size_t separator = target.find_last_of('/');
        if (separator == std::string::npos)
            target.clear();
        else
            target.resize(separator == 0 ? 1 : separator);
    }
    return target;
}

// Makes, writes and removes one small file in the folder; the errno of the first step that failed, else 0. The byte
// is written, not only the name made: a full disk still takes an empty file.
int ProbeFolder(const std::string &folder) {
    static std::atomic<unsigned> counter{0};
    const std::string name = File_MakeFixedPath(folder, true) + ".xjq-write-probe-" +
                             std::to_string(Platform_GetProcessId()) + "-" + std::to_string(counter++);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    const char byte = 0;
    if (write(fd, &byte, 1) != 1)
        err = errno != 0 ? errno : ENOSPC;
    if (close(fd) != 0 && err == 0)
        err = errno;
    unlink(name.c_str());
    return err;
}

} // namespace

const PlatformSecurityDescriptor *PlatformSecurity_FindGroup(const char *name) {
    CHECK_POINTER(name);
    for (const PlatformSecurityDescriptor &row : kGroups) {
        if (Str_StartsWithNoCase(name, row.prefix))
            return &row;
    }
    return nullptr;
}

PlatformSecurity *PlatformSecurity_Create(const char *group) {
    CHECK_POINTER(group);
    void *block = MEMORY_ALLOC(sizeof(PlatformSecurity), MEMORY_ZERO);
    auto *security = new (block) PlatformSecurity{PLATFORM_SECURITY_CLASS_ID, PlatformSecurity_FindGroup(group)};
    return security;
}

const PlatformSecurityDescriptor *PlatformSecurity_GetDescriptor(PlatformSecurity *security) {
    return Checked(security)->descriptor;
}

bool PlatformSecurity_Release(PlatformSecurity **security) {
    CHECK_POINTER(security);
    PlatformSecurity *record = Checked(*security);
    record->tag = 0;
    MEMORY_FREE(record);
    *security = nullptr;
    return true;
}

bool Platform_CheckFileAccess(const char *path, uint32_t mode, bool walkUp) {
    CHECK_POINTER(path);
    std::string target = File_MakeExpandedPath(path);
    File_FixPath(target, false);
    if (walkUp) {
        while (!target.empty() && !File_IsDirectoryFollowLink(target.c_str())) {
            const size_t separator = target.find_last_of('/');
            if (separator == std::string::npos)
                target.clear();
            else
                target.resize(separator == 0 ? 1 : separator); // "/name" walks up to the root folder
        }
    }
    if (target.empty())
        return false;
    int wanted = 0;
    if ((mode & PLATFORM_ACCESS_READ) != 0)
        wanted |= R_OK;
    if ((mode & PLATFORM_ACCESS_WRITE) != 0)
        wanted |= W_OK;
    if (faccessat(AT_FDCWD, target.c_str(), wanted == 0 ? F_OK : wanted, AT_EACCESS) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, target.c_str());
        return false;
    }
    if ((mode & PLATFORM_ACCESS_WRITE) != 0 && File_IsDirectoryFollowLink(target.c_str()))
        return Platform_TryWriteInFolder(target.c_str());
    return true;
}

bool Platform_TryWriteInFolder(const char *path, std::string *reason) {
    CHECK_POINTER(path);
    std::string target = File_MakeExpandedPath(path);
    File_FixPath(target, false);
    // A relative folder is made in the working folder, as the system would make it.
    if (!target.empty() && target.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            target = std::string(cwd) + "/" + target;
    }
    target = NearestExisting(target);
    int err = ENOENT;
    if (!target.empty()) {
        struct stat st;
        err = stat(target.c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : ProbeFolder(target);
    }
    if (err == 0)
        return true;
    Platform_SetLastErrorFromErrno(err, PlatformErrnoContext_Path, target.c_str());
    if (reason != nullptr) {
        const char *text = strerrordesc_np(err);
        *reason = text != nullptr ? text : "error " + std::to_string(err);
    }
    return false;
}
