// Folder codes on Linux: the user's XDG base and user folders, the system's shared folders, the program's own files
// and folders, the private channel folder and the program's default log folder.
#include "core/folders.h"

#include "core/check.h"
#include "core/linux/errno_internal.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/version.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirectoryName {
    int32_t type;
    const char *name;
};

// Both name lookups below scan this table, so each code and each name must stand in one row only
// for the two directions to agree. A new code needs a row here as well as a case in the switches
// further down.
constexpr DirectoryName kDirectoryNames[] = {
    {DirectoryType_UserStartMenu, "userStartMenu"},
    {DirectoryType_CommonStartMenu, "commonStartMenu"},
    {DirectoryType_ProgramFiles, "programFiles"},
    {DirectoryType_ProgramFiles32, "programFiles32"},
    {DirectoryType_ProgramFiles64, "programFiles64"},
    {DirectoryType_UserHome, "userHome"},
    {DirectoryType_UserDocuments, "userDocuments"},
    {DirectoryType_UserDesktop, "userDesktop"},
    {DirectoryType_CommonDesktop, "commonDesktop"},
    {DirectoryType_UserAppData, "userAppData"},
    {DirectoryType_UserAppDataRoaming, "userAppDataRoaming"},
    {DirectoryType_CommonAppData, "commonAppData"},
    {DirectoryType_Temp, "temp"},
    {DirectoryType_AdminTemp, "adminTemp"},
    {DirectoryType_SystemDirectory, "systemDirectory"},
    {DirectoryType_SystemDirectory64, "systemDirectory64"},
    {DirectoryType_SystemDrive, "systemDrive"},
    {DirectoryType_ModulePath, "modulePath"},
    {DirectoryType_ModuleDirectory, "moduleDirectory"},
    {DirectoryType_ModuleAppPath, "moduleAppPath"},
    {DirectoryType_ModuleAppDirectory, "moduleAppDirectory"},
    {DirectoryType_ModuleDllPath, "moduleDllPath"},
    {DirectoryType_ModuleDllDirectory, "moduleDllDirectory"},
    {DirectoryType_PipePath, "pipePath"},
    {DirectoryType_WorkingDirectory, "workingDirectory"},
    {DirectoryType_UserDownloads, "userDownloads"},
    {DirectoryType_UserAppDataLow, "userAppDataLow"},
};

// Ends with a slash like the other fixed folders here, so callers can append a file name directly.
constexpr const char *kSystemLibraryDirectory = "/usr/lib/x86_64-linux-gnu/";

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be ignored), else the
// default below the home folder.
std::string XdgFolder(const char *variable, const char *homeRelativeDefault) {
    std::string value = Platform_GetEnvironmentVariable(variable);
    if (!value.empty() && value[0] == '/')
        return File_MakeFixedPath(value, true);
    return File_MakeFixedPath(Platform_GetHomeDirectory() + homeRelativeDefault, true);
}

// A folder of the user-dirs.dirs file in the config folder: lines such as XDG_DESKTOP_DIR="$HOME/Desktop"; a
// value is either relative to $HOME or absolute. Empty when the file does not name the folder.
std::string UserDirsFolder(const char *key) {
    // Appending the bare file name relies on XdgFolder returning a path that ends with a slash.
    std::string path = XdgFolder("XDG_CONFIG_HOME", ".config") + "user-dirs.dirs";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The size is tested before the append, so the content can pass 1 MiB by at most one
        // buffer. A read error ends the loop like the end of the file, and what was read so far is
        // still searched.
        if (n <= 0 || content.size() > 1024 * 1024)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);

    std::string prefix = std::string(key) + "=";
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // The last line may lack a newline; start then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        // The index is at most the line's length, so compare cannot throw on a blank line. Comment
        // lines fail here too, since they begin with "#". The "=" in the prefix keeps a longer key
        // from matching a shorter one.
        if (line.compare(i, prefix.size(), prefix) != 0)
            continue;
        i += prefix.size();
        if (i >= line.size() || line[i] != '"')
            continue;
        std::string value;
        bool closed = false;
        // Copies up to the closing quote and ignores whatever follows it on the line.
        for (i++; i < line.size(); i++) {
            // A backslash makes the next character literal, so \" does not end the value. A
            // backslash as the very last character has nothing to escape and is copied as it is.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        // A value without its closing quote is passed over, and a later line for the same key can
        // still be used.
        if (!closed)
            continue;
        // The test on the sixth character keeps a longer variable such as $HOMEPAGE/x from being
        // read as $HOME. For "$HOME/Desktop", substr(5) gives "/Desktop", which is put after the
        // home folder; plain "$HOME" gives the home folder itself.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            return File_MakeFixedPath(Platform_GetHomeDirectory() + value.substr(5), true);
        // Anything else, such as a relative path, is not accepted, and the search goes on with the
        // next line.
        if (!value.empty() && value[0] == '/')
            return File_MakeFixedPath(value, true);
    }
    return std::string();
}

// The default applies when the file is missing, does not name the key or has no usable value for
// it. The file is read again on each call, so changes to it are seen.
std::string UserFolder(const char *key, const char *homeRelativeDefault) {
    std::string folder = UserDirsFolder(key);
    return folder.empty() ? File_MakeFixedPath(Platform_GetHomeDirectory() + homeRelativeDefault, true) : folder;
}

// A name that may stand as one folder component: separators and the special names are not allowed.
bool IsFolderComponent(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The product's name as one folder component: the version value, else the executable's file name.
std::string ProductComponent() {
    std::string name;
    if (std::optional<std::string> product = VersionInfo_GetOwnValue("productName"))
        name = *product;
    if (name.empty()) {
        std::string path = Platform_GetModulePath(nullptr);
        // Without a slash, rfind returns npos, and npos + 1 wraps to 0, so the whole path is taken
        // as the name.
        name = path.substr(path.rfind('/') + 1);
    }
    // Works byte by byte: "My App" becomes "My_App", and a two-byte UTF-8 letter becomes two
    // underscores. Different names can therefore end up as the same component.
    for (char &c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.';
        if (!plain)
            c = '_';
    }
    // No slash is left after the replacement, so the fixed name is used only when the result is
    // empty, "." or "..".
    return IsFolderComponent(name) ? name : std::string("xjqhost");
}

// A private folder of this user: created with mode 0700 when missing; refused when it is a link, not a folder,
// owned by another user or open to others (another user may have made it first in a shared place).
bool MakePrivateFolder(const std::string &path) {
    // An existing entry is not an error yet, since the folder normally remains from an earlier
    // run; the checks below decide whether it may be used.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path.c_str());
        return false;
    }
    struct stat st;
    // lstat looks at the entry itself. With stat, a link to a folder of this user would pass the
    // checks below.
    if (lstat(path.c_str(), &st) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path.c_str());
        return false;
    }
    // The mask 077 covers every group and other permission: mode 0700 gives 0 and passes, while
    // 0750 gives 050 and is refused. The mode of an existing folder is not corrected, so one that
    // was opened up stays refused until it is changed or removed.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        Platform_SetLastError(PlatformError_AccessDenied);
        return false;
    }
    return true;
}

} // namespace

// Returns null for a code without a row, so the caller has to test the result before using it as
// text.
const char *Platform_GetDirectoryTypeName(int32_t type) {
    for (const DirectoryName &row : kDirectoryNames) {
        if (row.type == type)
            return row.name;
    }
    return nullptr;
}

// The comparison is case-sensitive. When no name matches, the output is left untouched, so it may
// be used only after a true result.
bool Platform_GetDirectoryTypeByName(std::string_view name, int32_t *type) {
    CHECK_POINTER(type);
    for (const DirectoryName &row : kDirectoryNames) {
        if (name == row.name) {
            *type = row.type;
            return true;
        }
    }
    return false;
}

std::string Platform_GetSystemDirectory() {
    return kSystemLibraryDirectory;
}

// Creates the folder as a side effect. An empty string means that it could not be made or was
// refused, with the last error set by MakePrivateFolder; callers must check for it before
// appending a name.
std::string Platform_GetPipePath() {
    std::string product = ProductComponent();
    std::string runtime = Platform_GetEnvironmentVariable("XDG_RUNTIME_DIR");
    std::string folder;
    // The runtime folder already belongs to one user, so the product name is enough there. /tmp is
    // shared by all users, so the user number keeps them apart: user 1000 gets
    // /tmp/<product>-1000. It is the effective user, the same one that MakePrivateFolder compares
    // with the owner.
    if (!runtime.empty() && runtime[0] == '/')
        folder = File_MakeFixedPath(runtime, true) + product;
    else
        folder = "/tmp/" + product + "-" + std::to_string(geteuid());
    if (!MakePrivateFolder(folder))
        return std::string();
    return folder + "/";
}

std::string Platform_GetDownloadsDirectory() {
    return UserFolder("XDG_DOWNLOAD_DIR", "Downloads");
}

std::string Platform_GetAppDataLowDirectory() {
    return XdgFolder("XDG_STATE_HOME", ".local/state");
}

// Handles just the codes that need neither the module, the working folder nor the pipe folder. The
// others, such as DirectoryType_Temp or DirectoryType_UserDownloads, end in the fatal branch, so
// Platform_GetDirectory is the entry point for an arbitrary code.
std::string Platform_GetKnownDirectory(int32_t type) {
    switch (type) {
    case DirectoryType_UserStartMenu:
        return XdgFolder("XDG_DATA_HOME", ".local/share") + "applications/";
    case DirectoryType_CommonStartMenu:
        return "/usr/share/applications/";
    case DirectoryType_ProgramFiles:
    case DirectoryType_ProgramFiles32:
    case DirectoryType_ProgramFiles64:
        return "/opt/";
    case DirectoryType_UserHome:
        return Platform_GetHomeDirectory();
    case DirectoryType_UserDocuments:
        return UserFolder("XDG_DOCUMENTS_DIR", "Documents");
    case DirectoryType_UserDesktop:
        return UserFolder("XDG_DESKTOP_DIR", "Desktop");
    case DirectoryType_CommonDesktop:
        // There is no shared desktop folder to name, so the result is empty and a caller must not
        // append to it as if it were a path.
        return std::string();
    case DirectoryType_UserAppData:
        return XdgFolder("XDG_DATA_HOME", ".local/share");
    case DirectoryType_UserAppDataRoaming:
        return XdgFolder("XDG_CONFIG_HOME", ".config");
    case DirectoryType_CommonAppData:
        return "/var/lib/";
    case DirectoryType_AdminTemp:
        return "/var/tmp/";
    case DirectoryType_UserAppDataLow:
        return Platform_GetAppDataLowDirectory();
    default:
        // No return follows, so this branch relies on FATAL not coming back.
        FATAL("Unsupported directory [Type: %d]", static_cast<int>(type));
    }
}

// Answers the codes that depend on the running process and passes the rest to
// Platform_GetKnownDirectory, which stops the program on a code it does not know.
std::string Platform_GetDirectory(int32_t type) {
    switch (type) {
    case DirectoryType_Temp:
        return Platform_GetTempDirectory();
    case DirectoryType_AdminTemp:
        return Platform_GetKnownDirectory(type);
    case DirectoryType_SystemDirectory:
    case DirectoryType_SystemDirectory64:
        return Platform_GetSystemDirectory();
    case DirectoryType_SystemDrive:
        return "/";
    case DirectoryType_ModulePath: {
        // Worked out on first use and then kept, as the module's path is taken to be fixed for the
        // life of the process. Initialisation of a local static is thread-safe, so concurrent
        // first calls are fine.
        static const std::string path = Platform_GetModulePath(nullptr);
        return path;
    }
    case DirectoryType_ModuleDirectory:
    case DirectoryType_ModuleAppDirectory: {
        static const std::string folder = Platform_GetModuleDirectory(nullptr);
        return folder;
    }
    case DirectoryType_ModuleAppPath: {
        static const std::string path = Platform_GetModulePath(nullptr);
        return path;
    }
    case DirectoryType_ModuleDllPath: {
        // Passes the current module instead of null, so the result can differ from the app path
        // when this code is built into a shared library.
        static const std::string path = Platform_GetModulePath(Platform_GetCurrentModule());
        return path;
    }
    case DirectoryType_ModuleDllDirectory: {
        static const std::string folder = Platform_GetModuleDirectory(Platform_GetCurrentModule());
        return folder;
    }
    case DirectoryType_PipePath:
        // Made again where it is missing: the single-instance holder removes it when it is empty as it lets go.
        return Platform_GetPipePath();
    case DirectoryType_WorkingDirectory:
        // Asked for anew each time, because the process can change its working folder while it
        // runs.
        return Platform_GetWorkingDirectory();
    case DirectoryType_UserDownloads: {
        // Kept after the first call, so a later change of the user's download folder shows only
        // after a restart, unlike the documents and desktop folders, which are looked up each
        // time.
        static const std::string folder = Platform_GetDownloadsDirectory();
        return folder;
    }
    default:
        return Platform_GetKnownDirectory(type);
    }
}

// Only builds the path and does not create the folder. The version values are read from the
// module's own file, so two modules in one process can get different log folders.
std::string Platform_GetModuleLogDirectory(PlatformModule module) {
    std::string path = Platform_GetModulePath(module);
    std::optional<std::string> company = VersionInfo_GetValue(path.c_str(), "companyName");
    std::optional<std::string> product = VersionInfo_GetValue(path.c_str(), "productName");
    // Both names become folder components, so a value such as ".." or one with a slash would lead
    // out of the base folder. Unlike ProductComponent, this does not repair a name but falls back
    // to the folder the module is in.
    if (!company || !product || !IsFolderComponent(*company) || !IsFolderComponent(*product))
        return Platform_GetModuleDirectory(module);
    // The system account gets /var/lib/, other users their state folder. With the names "Maker"
    // and "Tool" and no XDG_STATE_HOME, a user's logs go to .local/state/Maker/Tool/ below the
    // home folder.
    std::string base =
        Platform_GetDirectory(Platform_IsLocalSystem() ? DirectoryType_CommonAppData : DirectoryType_UserAppDataLow);
    return base + *company + "/" + *product + "/";
}
