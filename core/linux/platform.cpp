// The platform layer on Linux: service start, process and module facts, the environment under one lock, machine
// facts, the error numbering (errno mapped once, here), atomic counters and the thread primitives.
#include "core/platform.h"

#include "core/check.h"
#include "core/console.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/random.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// Only records that Platform_Initialize has run, so that a second start or an unmatched stop is
// caught by the asserts.
struct PlatformService {
    bool initialized = false;
};
PlatformService g_platform;

// setenv and getenv are not safe against each other; every access of this layer goes through this lock.
std::mutex g_environmentLock;

// One value per thread, so a failure on one thread cannot overwrite the error another thread is
// about to read.
thread_local uint32_t t_lastError = 0;

// ---------------------------------------------------------------------------------------------------------------
// Errors

struct ErrnoRow {
    // An errno value and the code reported for it. Several errno values may share one code, as
    // EACCES and EPERM share 5, so the mapping cannot be reversed.
    int err;
    uint32_t code;
};

// Used for errors outside sockets, and for socket errors that the socket table lacks. ETIMEDOUT is
// 1460 here but 10060 there, so the context given by the caller decides which one is reported.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},       {EISDIR, 5},      {EBADF, 6},
    {EMFILE, 4},   {ENFILE, 4},   {EROFS, 19},  {EXDEV, 17},      {EEXIST, 183},    {EINVAL, 87},
    {ENOSPC, 112}, {EDQUOT, 112}, {EBUSY, 32},  {ETXTBSY, 32},    {ENOTEMPTY, 145}, {ENAMETOOLONG, 206},
    {ENOTSUP, 50}, {ENOSYS, 120}, {EPIPE, 109}, {ECANCELED, 995}, {ENOMEM, 8},      {ETIMEDOUT, 1460},
};

// The socket numbers follow the BSD errno values from a base of 10000.
constexpr ErrnoRow kSocketErrnoTable[] = {
    {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},        {EMFILE, 10024},       {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},      {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},  {ELOOP, 10062},        {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},  {ENOTEMPTY, 10066},    {EUSERS, 10068},          {EDQUOT, 10069},
    {ESTALE, 10070},        {EREMOTE, 10071},
};

// The text for one code, searched from the top by Platform_FormatErrorMessage. A code newly added
// to an errno table needs a row here too, or its message comes out empty.
struct MessageRow {
    uint32_t code;
    const char *text;
};

constexpr MessageRow kMessages[] = {
    {0, "The operation succeeded."},
    {2, "The file was not found."},
    {3, "The path was not found."},
    {4, "Too many files are open."},
    {5, "Access is denied."},
    {6, "The handle is not valid."},
    {8, "Not enough memory."},
    {15, "The drive was not found."},
    {17, "The file cannot be moved to another device."},
    {19, "The medium is write protected."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {67, "The network name was not found."},
    {80, "The file exists."},
    {87, "A parameter is not valid."},
    {108, "The drive is locked."},
    {109, "The pipe has been closed."},
    {112, "There is not enough space on the disk."},
    {120, "The function is not implemented on this system."},
    {122, "The data area is too small."},
    {123, "The file, folder or volume name is not valid."},
    {126, "The module was not found."},
    {127, "The procedure was not found."},
    {145, "The folder is not empty."},
    {161, "The path name is not valid."},
    {183, "The file already exists."},
    {206, "The file name or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe holds no data now."},
    {632, "A field in the parameter list is not valid."},
    {995, "The operation was cancelled."},
    {1008, "There is no user to act as."},
    {1460, "The operation timed out."},
    {1630, "The data type is not supported."},
    {10004, "A blocking socket call was interrupted."},
    {10009, "The socket handle is not valid."},
    {10013, "Access to the socket is denied."},
    {10014, "A socket address is not valid."},
    {10022, "A socket argument is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The socket operation would block."},
    {10036, "A socket operation is in progress."},
    {10037, "A socket operation is already in progress."},
    {10038, "The handle is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The message is too long."},
    {10041, "The protocol does not suit the socket."},
    {10042, "The protocol option is not available."},
    {10043, "The protocol is not supported."},
    {10044, "The socket type is not supported."},
    {10045, "The socket operation is not supported."},
    {10046, "The protocol family is not supported."},
    {10047, "The address family is not supported."},
    {10048, "The address is already in use."},
    {10049, "The address is not available."},
    {10050, "The network is down."},
    {10051, "The network is unreachable."},
    {10052, "The connection was reset by the network."},
    {10053, "The connection was aborted."},
    {10054, "The connection was reset by the peer."},
    {10055, "No buffer space is available."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down."},
    {10059, "Too many references."},
    {10060, "The connection timed out."},
    {10061, "The connection was refused."},
    {10062, "Too many levels of links."},
    {10063, "The name is too long."},
    {10064, "The host is down."},
    {10065, "The host is unreachable."},
    {10066, "The folder is not empty."},
    {10068, "Too many users."},
    {10069, "The disk quota is exceeded."},
    {10070, "The file handle is stale."},
    {10071, "The item is not local."},
};

// The sets from here to kNotSupported share no code, so Platform_GetErrorKindName gives the same
// answer in whatever order it tests them. A code added to two sets would make that order matter.
constexpr uint32_t kMissing[] = {2, 3, 126, 127};
constexpr uint32_t kAccessDenied[] = {5, 19};
constexpr uint32_t kAccessInvalid[] = {4, 15, 67, 80, 123, 161, 183};
constexpr uint32_t kNotEnoughSpace[] = {39, 112};
constexpr uint32_t kLocked[] = {32, 33, 108};
constexpr uint32_t kNotSupported[] = {50, 120, 632, 1630};

// The array length is deduced from the argument, so a set can grow without a count to keep in
// step.
template <size_t N> bool Contains(const uint32_t (&set)[N], uint32_t e) {
    for (uint32_t code : set) {
        if (code == e)
            return true;
    }
    return false;
}

// The first matching row wins, and *code is left untouched when there is none, so callers must
// test the result before they use it.
template <size_t N> bool FindErrno(const ErrnoRow (&table)[N], int err, uint32_t *code) {
    for (const ErrnoRow &row : table) {
        if (row.err == err) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

// Whether the folder that would hold the path exists; a missing parent turns "file not found" into "path not found".
bool ParentFolderExists(const char *path) {
    // Trailing slashes are dropped first, since the last name is what is missing: "/a/b/" becomes
    // "/a/b", whose parent is "/a". A lone "/" is kept.
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    size_t slash = text.rfind('/');
    // A bare name lies in the current directory, which is taken to exist.
    if (slash == std::string::npos)
        return true;
    // For "/a" the slash is at position 0 and cutting there would leave an empty path, so the root
    // is named outright.
    std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------------------------
// Threads

struct ThreadStart {
    // Carries the function and its argument to the new thread and the thread's id back to the
    // creator. The creator waits for threadId to leave 0, a value the kernel gives to no thread it
    // reports here.
    PlatformThreadProc fn;
    void *user;
    std::mutex lock;
    std::condition_variable started;
    uint32_t threadId = 0;
    std::atomic<int> references{2}; // the creator's and the new thread's: the last one frees the record
};

// fetch_sub returns the count before the subtraction, so exactly one of the two holders sees 1 and
// deletes the record.
void ReleaseStart(ThreadStart *start) {
    if (start->references.fetch_sub(1) == 1)
        delete start;
}

void *ThreadEntry(void *argument) {
    auto *start = static_cast<ThreadStart *>(argument);
    // Copied out first, because the record may be gone once this thread has released its share.
    PlatformThreadProc fn = start->fn;
    void *user = start->user;
    {
        std::lock_guard<std::mutex> guard(start->lock);
        start->threadId = static_cast<uint32_t>(gettid());
    }
    // The creator may already have seen the id and moved on before this call. The share this
    // thread still holds keeps the condition variable alive until the notification is done.
    start->started.notify_one();
    ReleaseStart(start);
    // Runs after the record is released, so a long-running function holds nothing of the start-up.
    // Its code becomes the pthread exit value, which Platform_WaitThread does not collect.
    uint32_t code = fn(user);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(code));
}

// The I/O priority system call has no C library wrapper.
constexpr int kIoprioWhoProcess = 1;
// The class sits above the 13 bits that hold the level: idle class 3 with level 0 gives 3 << 13 =
// 24576.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

// Id 0 means the calling thread, so a thread can change only its own I/O priority through this.
bool SetIoPriority(int value) {
    return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0;
}

// The text of an errno with no counterpart in the system's numbering (locale-free).
std::string ErrnoText(int err) {
    // strerrordesc_np returns null for a number it does not know, which becomes an empty string
    // here.
    const char *text = strerrordesc_np(err);
    return text != nullptr ? std::string(text) : std::string();
}

std::string LocaleValue() {
    // The order is the precedence POSIX gives for message locales: LC_ALL overrides the category,
    // and LANG is the default. An empty variable counts as unset.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = Platform_GetEnvironmentVariable(name);
        if (!value.empty())
            return value;
    }
    return std::string();
}

// Compares the ranges directly, since isalpha depends on the locale and is undefined for negative
// char values.
bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// What a thread handle points to. The lock guards joined while threads wait, because joining the
// same pthread twice is undefined.
struct PlatformThread {
    pthread_t thread;
    std::mutex lock;
    bool joined = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Service

bool Platform_Initialize() {
    // Call this once, early and before other threads are started, as the signal mask set up below
    // reaches only threads created afterwards.
    CHECK_ASSERT(!g_platform.initialized, "Platform already initialized");
    g_platform.initialized = true;

    // A write to a closed pipe or socket must report an error, not end the process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The setting holds for the whole process, and an ignored signal stays ignored across exec, so
    // a started program inherits it unless it is reset there.
    sigaction(SIGPIPE, &ignore, nullptr);
    // Requests to end the program go to the shutdown handler. Their signals are blocked here, before the program
    // starts any thread, since every thread inherits the mask of the one that starts it.
    if (!Platform_InitConsole())
        LOG_ERROR("Console signal handler not installed");

    LOG_INFO("System: %s %s", Platform_GetOSName(), Platform_GetArchitectureName());
    LOG_INFO("Elevated: %s", Platform_IsProcessElevated() ? "true" : "false");
    LOG_INFO("Process Id: %d", static_cast<int>(Platform_GetProcessId()));
    LOG_INFO("Current Directory: %s", Platform_GetWorkingDirectory().c_str());
    return true;
}

// Only clears the flag, so that the platform may be initialized again; the signal settings stay as
// they are.
bool Platform_Uninitialize() {
    CHECK_ASSERT(g_platform.initialized, "Platform not initialized");
    g_platform.initialized = false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Process, modules, environment

// Asked of the kernel each time: a copy kept would be the parent's in a child made by fork.
uint32_t Platform_GetProcessId() {
    return static_cast<uint32_t>(getpid());
}

namespace {
// The kernel's id of the calling thread, asked for once per thread: every event post asks for it. A child made by
// fork runs on a new thread that inherits the forking thread's copy, so the child forgets it.
thread_local uint32_t tCurrentThreadId = 0;
// fork runs this in the child on its only thread, so clearing that thread's copy is enough. The
// next request then asks the kernel again.
void ForgetThreadIdInChild() {
    tCurrentThreadId = 0;
}
} // namespace

uint32_t Platform_GetCurrentThreadId() {
    if (tCurrentThreadId == 0) {
        // The static makes the registration happen once, even when several threads arrive
        // together; otherwise each new thread would add another handler. It is done before the id
        // is stored, so no cached id exists without the handler.
        static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
        (void)registered;
        tCurrentThreadId = static_cast<uint32_t>(gettid());
    }
    return tCurrentThreadId;
}

PlatformModule Platform_GetModuleHandle(const char *name) {
    // No name means the program itself.
    if (name == nullptr || name[0] == 0)
        return dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD makes this a look-up: the result is null when the module is not already loaded.
    // A successful call still adds a reference, which is given back below.
    void *module = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    // The handle stays valid while the module is loaded; the look-up must not keep it loaded.
    if (module != nullptr)
        dlclose(module);
    return module;
}

PlatformModule Platform_GetCurrentModule() {
    Dl_info info;
    struct link_map *map = nullptr;
    // The address of this very function tells the loader which module the code was linked into, be
    // it the program or a shared library. The program has an empty name in the loader's list,
    // hence the fallback to its handle.
    if (dladdr1(reinterpret_cast<void *>(&Platform_GetCurrentModule), &info, reinterpret_cast<void **>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr || map->l_name[0] == 0)
        return Platform_GetModuleHandle(nullptr);
    PlatformModule module = Platform_GetModuleHandle(map->l_name);
    return module != nullptr ? module : Platform_GetModuleHandle(nullptr);
}

std::string Platform_GetModulePath(PlatformModule module) {
    if (module != nullptr) {
        struct link_map *map = nullptr;
        // The name is the path by which the loader opened the library, so it may be relative or
        // contain links.
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
            map->l_name[0] != 0)
            return std::string(map->l_name);
        // The program itself has no name in the loader's list.
    }
    // For the program, or for a module the loader gives no name, the path is read from the
    // kernel's link to the running executable.
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
            return std::string();
        }
        // readlink cuts a long target without an error and adds no terminator. A result that fills
        // the buffer may therefore be cut, so it is read again with twice the room: 256, 512, 1024
        // and so on.
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The slash is kept, so a file name can be appended directly: "/opt/app/tool" gives "/opt/app/". A
// path without a slash gives an empty string.
std::string Platform_GetModuleDirectory(PlatformModule module) {
    std::string path = Platform_GetModulePath(module);
    if (path.empty())
        return path;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    path.resize(slash + 1);
    return path;
}

void *Platform_GetProcAddress(PlatformModule module, const char *name) {
    CHECK_POINTER(name);
    if (module == nullptr)
        return nullptr;
    // Null means that the symbol was not found; the platform's last error is not set in that case.
    return dlsym(module, name);
}

// Drops one reference. A handle that Platform_GetModuleHandle looked up by name owns none, so
// passing it here would take away a reference held by someone else.
bool Platform_FreeLibrary(PlatformModule module) {
    if (module != nullptr)
        dlclose(module);
    return true;
}

// Reports failure with a not-implemented error, so callers can tell that nothing was changed.
bool Platform_SetDefaultDllDirectories(uint32_t) {
    Platform_SetLastError(PlatformError_CallNotImplemented);
    return false;
}

std::string Platform_GetEnvironmentVariable(const char *name) {
    CHECK_POINTER(name);
    std::lock_guard<std::mutex> guard(g_environmentLock);
    // The value is copied while the lock is held, because the pointer from getenv can become
    // invalid at the next change. An unset variable and an empty one both give an empty string.
    const char *value = getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool Platform_SetEnvironmentVariable(const char *name, const char *value) {
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    std::lock_guard<std::mutex> guard(g_environmentLock);
    // The 1 replaces an existing value. setenv refuses an empty name or one with '=' with EINVAL,
    // which is reported as 87.
    if (setenv(name, value, 1) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    return true;
}

bool Platform_UnsetEnvironmentVariable(const char *name) {
    CHECK_POINTER(name);
    std::lock_guard<std::mutex> guard(g_environmentLock);
    // Removing a variable that is not set counts as success.
    if (unsetenv(name) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    return true;
}

std::vector<std::string> Platform_GetEnvironment() {
    std::lock_guard<std::mutex> guard(g_environmentLock);
    std::vector<std::string> entries;
    // Entries are copied as "NAME=value" in the order of the environment. The list itself can be
    // null after clearenv.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::string Platform_GetWorkingDirectory() {
    std::string path(256, '\0');
    for (;;) {
        if (getcwd(path.data(), path.size()) != nullptr)
            break;
        // ERANGE only means that the buffer is too small, so it is doubled and the call repeated.
        // Other errors, such as a current directory that has been removed, end in an empty string
        // with the last error set.
        if (errno != ERANGE) {
            Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
            return std::string();
        }
        path.resize(path.size() * 2);
    }
    // getcwd terminates its text inside the larger buffer, so the string is first cut to the real
    // length. Then "/home" becomes "/home/", while "/" stays as it is.
    path.resize(strlen(path.c_str()));
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

std::string Platform_GetTempDirectory() {
    std::string path = Platform_GetEnvironmentVariable("TMPDIR");
    // A relative TMPDIR would change its meaning with the current directory, so it is ignored.
    if (path.empty() || path[0] != '/')
        path = "/tmp";
    // Reduces a run of trailing slashes to one: "/var/tmp//" becomes "/var/tmp" and then
    // "/var/tmp/". The root stops at its single slash and gets no second one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.back() != '/')
        path.push_back('/');
    return path;
}

std::string Platform_GetHomeDirectory() {
    // HOME comes first, then the user database entry of the real user, then "/". As with the
    // temporary directory, only an absolute path is accepted.
    std::string home = Platform_GetEnvironmentVariable("HOME");
    if (home.empty() || home[0] != '/') {
        struct passwd entry;
        struct passwd *found = nullptr;
        std::vector<char> buffer(4096);
        // The strings of the entry point into the buffer, so the folder is copied before the
        // buffer goes out of scope.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
        else
            home = "/";
    }
    return File_MakeFixedPath(home, true);
}

bool Platform_IsDebuggerPresent() {
    return Debug_IsDebuggerPresent();
}

bool Platform_IsProcessElevated() {
    return geteuid() == 0;
}

// Stricter than Platform_IsProcessElevated: a set-user-ID root program started by an ordinary user
// has effective id 0 but keeps that user's real id, so it is elevated yet not counted here.
bool Platform_IsLocalSystem() {
    return getuid() == 0 && geteuid() == 0;
}

int Platform_GetStdHandle(PlatformStdHandle which) {
    switch (which) {
    case PlatformStdHandle_Input:
        return STDIN_FILENO;
    case PlatformStdHandle_Output:
        return STDOUT_FILENO;
    case PlatformStdHandle_Error:
        return STDERR_FILENO;
    }
    // Reached only with a value outside the enumeration; -1 is no valid descriptor.
    return -1;
}

bool Platform_WriteConsole(int fd, const void *bytes, size_t count, size_t *written) {
    CHECK_POINTER(written);
    *written = 0;
    // Nothing to write is a success, and bytes may be null in that case only.
    if (count == 0)
        return true;
    CHECK_POINTER(bytes);
    const auto *data = static_cast<const uint8_t *>(bytes);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. After a
    // failure *written still tells how many bytes went out.
    while (*written < count) {
        ssize_t n = write(fd, data + *written, count - *written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The pipe context turns EAGAIN from a non-blocking descriptor into the no-data error,
            // which a caller can treat as a reason to try later.
            Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Pipe, nullptr);
            return false;
        }
        *written += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Machine facts

const char *Platform_GetArchitectureName() {
    // Worked out once on first use, and initialization of a static is thread-safe. The results are
    // string literals, so the pointer stays valid for the life of the program.
    static const char *const name = [] {
        struct utsname uts;
        if (uname(&uts) != 0)
            return "i386";
        if (strcmp(uts.machine, "x86_64") == 0)
            return "x86_64";
        // Both spellings of the machine name lead to one result.
        if (strcmp(uts.machine, "aarch64") == 0 || strcmp(uts.machine, "arm64") == 0)
            return "arm64";
        if (strcmp(uts.machine, "ia64") == 0)
            return "ia64";
        return "i386";
    }();
    return name;
}

bool Platform_GetNativeBits(int *bits) {
    CHECK_POINTER(bits);
    static const int nativeBits = [] {
        const char *name = Platform_GetArchitectureName();
        return strcmp(name, "x86_64") == 0 || strcmp(name, "ia64") == 0 ? 64 : 32;
    }();
    *bits = nativeBits;
    return true;
}

bool Platform_GetProcessorCount(int *count) {
    CHECK_POINTER(count);
    // Counts the processors that are online, not those configured. The result is at least 1 even
    // when the system gives no answer, so it can be used as a divisor or a thread count.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    *count = online > 0 ? static_cast<int>(online) : 1;
    return true;
}

size_t Platform_GetPageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

namespace {

// 2 MiB, that is 2097152 bytes. It must stay a power of two, because the alignment below masks
// with this value minus one.
constexpr size_t kLargePage = size_t{2} << 20;

// Rounds up to whole pages, with at least one page for size 0. With 4096-byte pages, 0 gives 4096
// and 4097 gives 8192. Allocation and release both use it, so they agree on the length without
// storing it.
size_t LargeBlockLength(size_t size) {
    const size_t page = Platform_GetPageSize();
    return (std::max<size_t>(size, 1) + page - 1) / page * page;
}

} // namespace

void *Platform_AllocateLargeBlock(size_t size) {
    const size_t length = LargeBlockLength(size);
    // A size close to the top of its type wraps round in the rounding and comes out small; with
    // such a length the caller would get far less than it asked for.
    if (length < size)
        return nullptr;
    // Mapped with a large page's worth of room, then trimmed so that the block starts on a large page boundary: only
    // whole aligned large pages inside the mapping can be backed by one.
    const size_t reserve = length >= kLargePage ? length + kLargePage : length;
    // Anonymous memory arrives filled with zeros, so the block needs no clearing.
    void *mapping = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    uint8_t *start = static_cast<uint8_t *>(mapping);
    // Only blocks of at least one large page were given spare room. As an example, 3 MiB reserves
    // 5 MiB; if the mapping starts 1 MiB before a boundary, 1 MiB is cut off in front, and 5 - 1 -
    // 3 = 1 MiB behind.
    if (reserve != length) {
        uint8_t *aligned = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(start) + kLargePage - 1) &
                                                       ~static_cast<uintptr_t>(kLargePage - 1));
        if (aligned > start)
            munmap(start, static_cast<size_t>(aligned - start));
        // When the mapping was aligned from the start, nothing is cut in front and the whole spare
        // 2 MiB is returned here. The tests for zero are needed because munmap rejects an empty
        // range.
        const size_t after = reserve - static_cast<size_t>(aligned - start) - length;
        if (after > 0)
            munmap(aligned + length, after);
        start = aligned;
        madvise(start, length, MADV_HUGEPAGE); // advice only: without large pages the block is still good
    }
    return start;
}

// The size must be the one given to Platform_AllocateLargeBlock: a smaller one can leave pages
// mapped, a larger one can unmap memory that belongs to others. A null block is ignored.
void Platform_FreeLargeBlock(void *block, size_t size) {
    if (block != nullptr)
        munmap(block, LargeBlockLength(size));
}

const char *Platform_GetOSName() {
    return "Linux";
}
const char *Platform_GetSystemShortName() {
    return "linux";
}
const char *Platform_GetModuleDist() {
    return "linux64";
}
const char *Platform_GetLibraryPrefix() {
    return "lib";
}
// Without the dot, which the caller has to add.
const char *Platform_GetLibraryExtension() {
    return "so";
}

// Locale names have the form language[_TERRITORY][.codeset][@modifier].
std::string Platform_GetLanguageName() {
    std::string value = LocaleValue();
    size_t n = 0;
    while (n < value.size() && IsAsciiLetter(value[n]))
        n++;
    // Language codes have two or three letters. "en_US.UTF-8" stops at the underscore with n = 2
    // and gives "en"; "C" and "C.UTF-8" stop at n = 1 and give an empty string, meaning that no
    // language is set.
    if (n < 2 || n > 3 || value == "POSIX")
        return std::string();
    std::string language = value.substr(0, n);
    for (char &c : language) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return language;
}

std::string Platform_GetCountryName() {
    std::string value = LocaleValue();
    size_t underscore = value.find('_');
    // A territory counts only together with a usable language, so the two functions cannot
    // disagree about whether a locale is set.
    if (Platform_GetLanguageName().empty() || underscore == std::string::npos)
        return std::string();
    size_t end = underscore + 1;
    while (end < value.size() && IsAsciiLetter(value[end]))
        end++;
    // For "de_AT.UTF-8" the underscore is at 2 and the letters end at 5, so the length is 5 - 2 -
    // 1 = 2 and the result "AT". A numeric region such as "es_419" has length 0 and gives an empty
    // string.
    size_t length = end - underscore - 1;
    if (length < 2 || length > 3)
        return std::string();
    std::string country = value.substr(underscore + 1, length);
    for (char &c : country) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return country;
}

// Sixteen random bytes with six bits overwritten by the standard's marks: a byte 6 of 0xAB becomes
// 0x4B and a byte 8 of 0xFF becomes 0xBF. Callers must check the result, as a failure leaves zeros
// in the array.
bool Platform_CreateGuid(uint8_t guid[16]) {
    CHECK_POINTER(guid);
    if (!Platform_FillRandom(guid, 16)) {
        // Zero bytes are no identifier: every caller would share them.
        memset(guid, 0, 16);
        LOG_ERROR("GUID not created, no random source");
        return false;
    }
    guid[6] = static_cast<uint8_t>((guid[6] & 0x0F) | 0x40); // version 4: random
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80); // the RFC 4122 variant
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

uint32_t Platform_MapErrno(int err) {
    return Platform_MapErrnoEx(err, PlatformErrnoContext_General, nullptr);
}

// The context is tried first, for errno values whose meaning depends on the operation; what it
// does not settle goes to the general table. path is used only by the two path contexts and may be
// null, in which case a missing parent folder is not looked for.
uint32_t Platform_MapErrnoEx(int err, PlatformErrnoContext context, const char *path) {
    if (err == 0)
        return 0;
    uint32_t code = 0;
    switch (context) {
    case PlatformErrnoContext_General:
        break;
    case PlatformErrnoContext_ExclusiveCreate:
        // EEXIST in an exclusive create gets its own code here, while the general table would give
        // 183. Other errors are then treated like those of any path.
        if (err == EEXIST)
            return PlatformError_FileExists;
        [[fallthrough]];
    case PlatformErrnoContext_Path:
        if (err == ENOENT && path != nullptr && !ParentFolderExists(path))
            return PlatformError_PathNotFound;
        break;
    case PlatformErrnoContext_Pipe:
        if (err == EAGAIN || err == EWOULDBLOCK)
            return PlatformError_NoData;
        break;
    case PlatformErrnoContext_Lock:
        // POSIX lets a file lock held by another process be reported as either EACCES or EAGAIN,
        // so both mean a sharing violation here, not a lack of permission.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EACCES)
            return PlatformError_SharingViolation;
        break;
    case PlatformErrnoContext_Socket:
        // ENOMEM, for one, has no socket number and falls through to the general table, which
        // gives 8.
        if (FindErrno(kSocketErrnoTable, err, &code))
            return code;
        break;
    }
    if (FindErrno(kErrnoTable, err, &code))
        return code;
    // An errno without a counterpart is kept in the low bits, so no information is lost and
    // Platform_FormatErrorMessage can take it out again.
    return PlatformError_ErrnoBase | static_cast<uint32_t>(err);
}

// Holds the last error recorded on this thread. The functions here do not clear it on success, so
// it means something only right after a call that reported failure.
uint32_t Platform_GetLastError() {
    return t_lastError;
}

void Platform_SetLastError(uint32_t code) {
    t_lastError = code;
}

// Pass errno as the argument straight after the failed call, before anything else can change it.
// The mapped code is both stored and returned.
uint32_t Platform_SetLastErrorFromErrno(int err, PlatformErrnoContext context, const char *path) {
    t_lastError = Platform_MapErrnoEx(err, context, path);
    return t_lastError;
}

// Socket errors share the slot of the other errors, so a later failure of either kind replaces the
// value.
uint32_t Platform_GetSocketError() {
    return t_lastError;
}

bool Platform_IsErrorNone(uint32_t e) {
    return e == 0;
}
bool Platform_IsErrorMissing(uint32_t e) {
    return Contains(kMissing, e);
}
bool Platform_IsErrorAccessDenied(uint32_t e) {
    return Contains(kAccessDenied, e);
}
bool Platform_IsErrorAccessInvalid(uint32_t e) {
    return Contains(kAccessInvalid, e);
}
bool Platform_IsErrorNotEnoughSpace(uint32_t e) {
    return Contains(kNotEnoughSpace, e);
}
bool Platform_IsErrorLocked(uint32_t e) {
    return Contains(kLocked, e);
}
bool Platform_IsErrorNotSupported(uint32_t e) {
    return Contains(kNotSupported, e);
}
bool Platform_IsErrorAlreadyExists(uint32_t e) {
    return e == PlatformError_AlreadyExists;
}

// The name of the first group that holds the code. A code outside the groups, such as 87, gives
// "Unknown", although it has a message.
const char *Platform_GetErrorKindName(uint32_t e) {
    if (Platform_IsErrorNone(e))
        return "None";
    if (Platform_IsErrorMissing(e))
        return "Missing";
    if (Platform_IsErrorAccessDenied(e))
        return "AccessDenied";
    if (Platform_IsErrorAccessInvalid(e))
        return "AccessInvalid";
    if (Platform_IsErrorNotEnoughSpace(e))
        return "NotEnoughSpace";
    if (Platform_IsErrorLocked(e))
        return "Locked";
    if (Platform_IsErrorNotSupported(e))
        return "NotSupported";
    return "Unknown";
}

std::string Platform_FormatErrorMessage(uint32_t e) {
    for (const MessageRow &row : kMessages) {
        if (row.code == e)
            return std::string(row.text);
    }
    // The bits above the low 16 mark a code made from a raw errno; the low 16 give the number back
    // for the system's own description. A code that fits neither case gives an empty string.
    if ((e & ~0xFFFFu) == PlatformError_ErrnoBase)
        return ErrnoText(static_cast<int>(e & 0xFFFFu));
    return std::string();
}

std::string Platform_GetErrorText(uint32_t e) {
    return Platform_FormatErrorMessage(e);
}

// ---------------------------------------------------------------------------------------------------------------
// Atomic counters

int32_t Platform_Increment(int32_t *value) {
    CHECK_POINTER(value);
    CHECK_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
    // fetch_add returns the old value, so 1 is added to return the new one. atomic_ref requires
    // the address to be aligned, which the check above ensures.
    return std::atomic_ref<int32_t>(*value).fetch_add(1) + 1;
}

int32_t Platform_Decrement(int32_t *value) {
    CHECK_POINTER(value);
    CHECK_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
    // Returns the new value, so in a reference count the caller that gets 0 held the last
    // reference.
    return std::atomic_ref<int32_t>(*value).fetch_sub(1) - 1;
}

int32_t Platform_CompareExchange(int32_t *value, int32_t exchange, int32_t comparand) {
    CHECK_POINTER(value);
    CHECK_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
    // Returns what was there before, and the swap took place if that equals comparand. With
    // comparand 5 and exchange 9, a value of 5 becomes 9 and 5 is returned; a value of 7 stays and
    // is written into comparand, so 7 is returned. The strong form is needed, since a spurious
    // failure would also return 5 and look like a swap.
    std::atomic_ref<int32_t>(*value).compare_exchange_strong(comparand, exchange);
    return comparand;
}

void *Platform_CompareExchangePointer(void **pointer, void *exchange, void *comparand) {
    CHECK_POINTER(pointer);
    CHECK_ASSERT((reinterpret_cast<intptr_t>(pointer) & (sizeof(void *) - 1)) == 0, "Unaligned value");
    // Works as Platform_CompareExchange does, with alignment checked against the size of a
    // pointer.
    std::atomic_ref<void *>(*pointer).compare_exchange_strong(comparand, exchange);
    return comparand;
}

// ---------------------------------------------------------------------------------------------------------------
// Thread primitives

bool Platform_CreateThread(PlatformThreadProc fn, void *user, uint32_t *threadId, PlatformThreadHandle *handle) {
    CHECK_POINTER(fn);
    CHECK_POINTER(threadId);
    CHECK_POINTER(handle);
    *threadId = 0;
    *handle = nullptr;

    auto *thread = new PlatformThread;
    auto *start = new ThreadStart;
    start->fn = fn;
    start->user = user;
    int rc = pthread_create(&thread->thread, nullptr, ThreadEntry, start);
    // pthread_create returns its error and does not set errno. No thread exists to release its
    // share, so the record is deleted directly.
    if (rc != 0) {
        Platform_SetLastErrorFromErrno(rc, PlatformErrnoContext_General, nullptr);
        delete start;
        delete thread;
        return false;
    }
    {
        std::unique_lock<std::mutex> guard(start->lock);
        // The condition is tested under the lock before waiting, so an id stored before the
        // creator gets here is not missed, and a spurious wake-up only tests again.
        start->started.wait(guard, [start] { return start->threadId != 0; });
        *threadId = start->threadId;
    }
    ReleaseStart(start);
    *handle = thread;
    return true;
}

bool Platform_WaitThread(PlatformThreadHandle handle) {
    CHECK_POINTER(handle);
    // Held during the join, so a second waiter blocks here until the first is done, then finds
    // joined set and returns true without joining again.
    std::lock_guard<std::mutex> guard(handle->lock);
    if (!handle->joined) {
        int rc = pthread_join(handle->thread, nullptr);
        if (rc != 0) {
            Platform_SetLastErrorFromErrno(rc, PlatformErrnoContext_General, nullptr);
            return false;
        }
        handle->joined = true;
    }
    return true;
}

// Closing does not stop the thread or wait for it. The record and its lock are deleted, so no
// other thread may still be waiting on the handle; the caller's pointer is cleared, which makes a
// repeated close harmless.
bool Platform_CloseThread(PlatformThreadHandle *handle) {
    CHECK_POINTER(handle);
    if (*handle == nullptr)
        return true;
    // A thread that was not joined is detached, so the system frees its resources when it ends.
    if (!(*handle)->joined)
        pthread_detach((*handle)->thread);
    delete *handle;
    *handle = nullptr;
    return true;
}

// Returns the nice value found before the change, to be passed to Platform_RestoreThreadPriority
// on the same thread. Without background nothing is changed and the value is only read.
int Platform_LowerThreadPriority(bool background) {
    pid_t tid = gettid();
    // -1 is a valid nice value as well as the error result, so errno is cleared first and tells
    // the two apart.
    errno = 0;
    int priority = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (priority == -1 && errno != 0)
        priority = 0;
    if (background) {
        struct sched_param param = {};
        bool batch = sched_setscheduler(0, SCHED_BATCH, &param) == 0;
        bool idleIo = SetIoPriority((kIoprioClassIdle << kIoprioClassShift) | 0);
        // The nice value is raised only when neither batch scheduling nor idle I/O could be set; a
        // thread at 0 then moves to 2.
        if (!batch && !idleIo && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority + 2) != 0)
            LOG_DEBUG("Unable to set thread priority");
    }
    return priority;
}

bool Platform_RestoreThreadPriority(int priority) {
    struct sched_param param = {};
    // Must run on the thread that was lowered, since id 0 and gettid both name the caller. The
    // steps are best effort, and the result is true even if one of them is refused.
    sched_setscheduler(0, SCHED_OTHER, &param);
    SetIoPriority(0);
    // Lowering the nice value again may need a privilege the process lacks; the thread then stays nicer.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), priority);
    return true;
}

bool Platform_SetThreadName(const char *name) {
    CHECK_POINTER(name);
    // Linux allows 15 characters and a terminator, and pthread_setname_np refuses a longer name
    // outright. Cutting it first keeps the start: "background-indexer" becomes "background-inde".
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    return pthread_setname_np(pthread_self(), shortName) == 0;
}

void Platform_Yield() {
    // The system does not say whether another thread ran; a yield that came back at once means none was ready.
    auto before = std::chrono::steady_clock::now();
    sched_yield();
    // After a yield that took 5 microseconds the thread sleeps for a millisecond, after one of 50
    // it goes straight on. The sleep keeps a caller that yields in a loop from using a whole
    // processor.
    if (std::chrono::steady_clock::now() - before < std::chrono::microseconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Platform_Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------------------------------------------------------
// Start path

PlatformExecuteKind Platform_ChooseExecuteKind(uint32_t flags, bool requiresAdmin, bool processElevated,
                                               uint32_t *adjustedFlags) {
    // A program that requires administrator rights overrides a wish to run as the invoker: that
    // flag is cleared, as it would otherwise win below. If the caller already asked for elevation,
    // the flags stay untouched.
    if ((flags & PlatformExecute_Elevated) == 0 && requiresAdmin) {
        flags |= PlatformExecute_Elevated;
        flags &= ~static_cast<uint32_t>(PlatformExecute_AsInvoker);
    }
    // Written before the choice, so the caller gets flags that agree with the returned kind.
    if (adjustedFlags != nullptr)
        *adjustedFlags = flags;
    // Tested before elevation, so when the caller passes both flags the program starts with the
    // rights this process has.
    if ((flags & PlatformExecute_AsInvoker) != 0)
        return PlatformExecuteKind_Normal;
    if ((flags & PlatformExecute_Elevated) != 0)
        return processElevated ? PlatformExecuteKind_Normal : PlatformExecuteKind_Elevated;
    // With neither flag, an elevated process does not hand its rights on: the start is a
    // downgrade. From an ordinary process the same request is a normal start.
    return processElevated ? PlatformExecuteKind_Downgrade : PlatformExecuteKind_Normal;
}
