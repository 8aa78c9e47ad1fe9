// The machine's processes from /proc, its windows through the X server when there is a display (libX11 loaded at
// run time), restart through the service manager, and keep-awake through the session manager's inhibitor locks.
#include "core/platform-machine.h"

#include "core/check.h"
#include "core/linux/platform-machine_internal.h"
#include "core/log.h"
#include "core/platform-library.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

// Xlib last: its macros (None, Bool, Status, ...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// ---- Processes ----

// One record of the kernel's directory reading (getdents64), which the walk reads through the descriptor itself so
// that the descriptor alone is the walk.
struct KernelDirent {
    uint64_t inode;
    int64_t nextOffset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool ReadSmallFile(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    text->clear();
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text->append(buffer, (size_t)n);
    }
    close(fd);
    return !text->empty();
}

// The command name and parent id of /proc/<pid>/stat. The name stands in parentheses and may itself hold blanks and
// parentheses, so the fields after it are read behind the last ')'.
bool ReadProcessStat(uint32_t processId, std::string *name, uint32_t *parentId) {
    std::string stat;
    if (!ReadSmallFile("/proc/" + std::to_string(processId) + "/stat", &stat))
        return false;
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    // Behind the name: " <state> <ppid> ..."
    size_t at = close + 1;
    while (at < stat.size() && stat[at] == ' ')
        at++;
    while (at < stat.size() && stat[at] != ' ')
        at++;
    while (at < stat.size() && stat[at] == ' ')
        at++;
    uint32_t parent = 0;
    bool digits = false;
    for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; at++) {
        parent = parent * 10 + (uint32_t)(stat[at] - '0');
        digits = true;
    }
    if (!digits)
        return false;
    if (name != nullptr)
        name->assign(stat, open + 1, close - open - 1);
    *parentId = parent;
    return true;
}

bool ParseProcessId(const char *name, uint32_t *processId) {
    uint64_t value = 0;
    if (*name == 0)
        return false;
    for (const char *p = name; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (uint64_t)(*p - '0');
        if (value > INT32_MAX)
            return false;
    }
    *processId = (uint32_t)value;
    return true;
}

bool FillProcess(uint32_t processId, DirectoryEntry *record) {
    std::string name;
    uint32_t parentId = 0;
    // A process that ended between the listing and the read is left out.
    if (!ReadProcessStat(processId, &name, &parentId))
        return false;
    *record = DirectoryEntry{};
    record->processId = (int32_t)processId;
    record->parentProcessId = (int32_t)parentId;
    record->shortName = name;
    record->name = Platform_GetProcessImageName(processId);
    return true;
}

// Fills the record from the next process entry of the walk and leaves the descriptor just behind it.
bool NextProcess(int snapshot, DirectoryEntry *record) {
    alignas(8) char buffer[8192];
    for (;;) {
        const long count = syscall(SYS_getdents64, snapshot, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        for (long at = 0; at < count;) {
            const auto *entry = reinterpret_cast<const KernelDirent *>(buffer + at);
            at += entry->length;
            uint32_t processId = 0;
            if (!ParseProcessId(entry->name, &processId) || !FillProcess(processId, record))
                continue;
            if (lseek(snapshot, entry->nextOffset, SEEK_SET) < 0)
                return false;
            return true;
        }
    }
}

std::string_view FileNameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- Windows through the X server ----

struct XLibrary {
    bool loaded = false;
    decltype(&XOpenDisplay) OpenDisplay = nullptr;
    decltype(&XCloseDisplay) CloseDisplay = nullptr;
    decltype(&XDefaultRootWindow) RootWindowOf = nullptr;
    decltype(&XQueryTree) QueryTree = nullptr;
    decltype(&XFree) Free = nullptr;
    decltype(&XInternAtom) InternAtom = nullptr;
    decltype(&XGetWindowProperty) GetWindowProperty = nullptr;
    decltype(&XGetClassHint) GetClassHint = nullptr;
    decltype(&XGetWindowAttributes) GetWindowAttributes = nullptr;
    decltype(&XSendEvent) SendEvent = nullptr;
    decltype(&XSync) Sync = nullptr;
    decltype(&XSetErrorHandler) SetErrorHandler = nullptr;
};

template <typename T> bool Bind(PlatformModule module, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(Platform_GetProcAddress(module, name));
    return *slot != nullptr;
}

const XLibrary &X() {
    static const XLibrary library = [] {
        XLibrary x;
        PlatformModule module = Platform_LoadSystemLibrary("libX11.so.6", false);
        if (module == nullptr)
            return x;
        x.loaded = Bind(module, "XOpenDisplay", &x.OpenDisplay) && Bind(module, "XCloseDisplay", &x.CloseDisplay) &&
                   Bind(module, "XDefaultRootWindow", &x.RootWindowOf) && Bind(module, "XQueryTree", &x.QueryTree) &&
                   Bind(module, "XFree", &x.Free) && Bind(module, "XInternAtom", &x.InternAtom) &&
                   Bind(module, "XGetWindowProperty", &x.GetWindowProperty) &&
                   Bind(module, "XGetClassHint", &x.GetClassHint) &&
                   Bind(module, "XGetWindowAttributes", &x.GetWindowAttributes) &&
                   Bind(module, "XSendEvent", &x.SendEvent) && Bind(module, "XSync", &x.Sync) &&
                   Bind(module, "XSetErrorHandler", &x.SetErrorHandler);
        if (!x.loaded)
            LOG_DEBUG("The X library lacks a function this program uses");
        return x;
    }();
    return library;
}

// A window may go away while it is looked at; its errors are expected and must not end the program, which Xlib's
// default handler would do.
int IgnoreXError(Display *, XErrorEvent *) {
    return 0;
}

// The error handler is process-wide: one connection of ours at a time.
std::mutex g_displayLock;

// A connection to the display for the life of one operation, with the errors of that operation ignored.
class DisplaySession {
public:
    DisplaySession() : lock_(g_displayLock) {
        // Read under the environment lock and handed over, so that the X library does not read it unguarded.
        const std::string name = Platform_GetEnvironmentVariable("DISPLAY");
        if (name.empty() || !X().loaded)
            return;
        display_ = X().OpenDisplay(name.c_str());
        if (display_ == nullptr)
            return;
        previous_ = X().SetErrorHandler(IgnoreXError);
        wmState_ = X().InternAtom(display_, "WM_STATE", False);
        netWmPid_ = X().InternAtom(display_, "_NET_WM_PID", False);
        netWmName_ = X().InternAtom(display_, "_NET_WM_NAME", False);
        utf8String_ = X().InternAtom(display_, "UTF8_STRING", False);
    }
    ~DisplaySession() {
        if (display_ == nullptr)
            return;
        X().Sync(display_, False);
        X().SetErrorHandler(previous_);
        X().CloseDisplay(display_);
    }
    DisplaySession(const DisplaySession &) = delete;
    DisplaySession &operator=(const DisplaySession &) = delete;

    Display *Get() const { return display_; }

    // The property's bytes with its type; false when the window has none of that name.
    bool Property(Window window, Atom property, std::string *bytes, Atom *type, int *format) const {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        if (X().GetWindowProperty(display_, window, property, 0, 4096, False, AnyPropertyType, &actualType,
                                  &actualFormat, &items, &after, &data) != Success ||
            actualType == 0) {
            if (data != nullptr)
                X().Free(data);
            return false;
        }
        // Items of format 32 are handed over as longs.
        const size_t unit = actualFormat == 32 ? sizeof(long) : actualFormat == 16 ? sizeof(short) : 1;
        bytes->assign(reinterpret_cast<const char *>(data), data != nullptr ? items * unit : 0);
        if (data != nullptr)
            X().Free(data);
        *type = actualType;
        *format = actualFormat;
        return true;
    }

    bool HasProperty(Window window, Atom property) const {
        std::string bytes;
        Atom type = 0;
        int format = 0;
        return Property(window, property, &bytes, &type, &format);
    }

    // The window of the application in a top-level window: the top-level window itself, or under a window manager
    // that wraps clients in frames, the first window below it that carries WM_STATE.
    Window ClientOf(Window topLevel) const {
        if (HasProperty(topLevel, wmState_))
            return topLevel;
        std::deque<Window> pending{topLevel};
        while (!pending.empty()) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            const Window at = pending.front();
            pending.pop_front();
            if (X().QueryTree(display_, at, &root, &parent, &children, &count) == 0)
                continue;
            for (unsigned int i = 0; i < count; i++) {
                if (HasProperty(children[i], wmState_)) {
                    const Window found = children[i];
                    X().Free(children);
                    return found;
                }
                pending.push_back(children[i]);
            }
            if (children != nullptr)
                X().Free(children);
        }
        return topLevel;
    }

    // The application windows of the top-level windows, topmost first.
    std::vector<Window> ClientWindows() const {
        std::vector<Window> clients;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (X().QueryTree(display_, X().RootWindowOf(display_), &root, &parent, &children, &count) == 0)
            return clients;
        for (unsigned int i = count; i > 0; i--)
            clients.push_back(ClientOf(children[i - 1]));
        if (children != nullptr)
            X().Free(children);
        return clients;
    }

    uint32_t ProcessIdOf(Window window) const {
        std::string bytes;
        Atom type = 0;
        int format = 0;
        if (!Property(window, netWmPid_, &bytes, &type, &format) || format != 32 || bytes.size() < sizeof(long))
            return 0;
        long pid = 0;
        memcpy(&pid, bytes.data(), sizeof pid);
        return (uint32_t)pid;
    }

    // The title as UTF-8: the desktop's UTF-8 name, else the classic name (Latin-1 when typed STRING).
    std::string TitleOf(Window window) const {
        std::string bytes;
        Atom type = 0;
        int format = 0;
        if (Property(window, netWmName_, &bytes, &type, &format) && type == utf8String_)
            return bytes;
        if (!Property(window, XA_WM_NAME, &bytes, &type, &format) || format != 8)
            return std::string();
        if (type != XA_STRING)
            return bytes;
        std::string text;
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                text += (char)c;
            } else {
                text += (char)(0xC0 | (c >> 6));
                text += (char)(0x80 | (c & 0x3F));
            }
        }
        return text;
    }

    bool ClassMatches(Window window, const char *pattern) const {
        XClassHint hint{};
        if (X().GetClassHint(display_, window, &hint) == 0)
            return false;
        const bool match = (hint.res_class != nullptr && Str_MatchWildcard(hint.res_class, pattern)) ||
                           (hint.res_name != nullptr && Str_MatchWildcard(hint.res_name, pattern));
        if (hint.res_name != nullptr)
            X().Free(hint.res_name);
        if (hint.res_class != nullptr)
            X().Free(hint.res_class);
        return match;
    }

    bool Viewable(Window window) const {
        XWindowAttributes attributes{};
        return X().GetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // Sends the window manager's close request (WM_DELETE_WINDOW) to an application window.
    void RequestClose(Window window) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = X().InternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)X().InternAtom(display_, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        X().SendEvent(display_, window, False, NoEventMask, &event);
    }

private:
    std::unique_lock<std::mutex> lock_;
    Display *display_ = nullptr;
    int (*previous_)(Display *, XErrorEvent *) = nullptr;
    Atom wmState_ = 0;
    Atom netWmPid_ = 0;
    Atom netWmName_ = 0;
    Atom utf8String_ = 0;
};

bool IsEmpty(const char *text) {
    return text == nullptr || *text == 0;
}

// ---- Keep-awake ----

// The session manager's inhibitor lock on sleep and idle, held while its descriptor is open.
int TakeSessionInhibitor() {
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        LOG_DEBUG("No system bus for the keep-awake lock (%s)", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return -1;
    }
    const std::string who(FileNameOf(Platform_GetModulePath(nullptr)));
    GUnixFDList *descriptors = nullptr;
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", who.c_str(), "Keeping the machine awake", "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &descriptors, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        LOG_DEBUG("Unable to take the keep-awake lock (%s)", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return -1;
    }
    int32_t index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (descriptors != nullptr) {
        fd = g_unix_fd_list_get(descriptors, index, &error);
        g_object_unref(descriptors);
    }
    if (fd < 0) {
        LOG_DEBUG("The keep-awake lock came without its descriptor");
        g_clear_error(&error);
    }
    return fd;
}

std::atomic<PlatformInhibitFunction> g_inhibit{TakeSessionInhibitor};
int32_t g_keepAwake = 0;
// The inhibitor's descriptor, brought in line with the flag by each caller that changed the flag.
std::mutex g_inhibitorLock;
int g_inhibitorFd = -1;

std::mutex g_rebootLock;
std::string g_rebootProgram = "systemctl";

} // namespace

// ---- Processes ----

bool Platform_ProcessListFirst(DirectoryEntry *record, int *snapshot) {
    CHECK_POINTER(record);
    CHECK_POINTER(snapshot);
    *record = DirectoryEntry{};
    *snapshot = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*snapshot < 0)
        return false;
    if (NextProcess(*snapshot, record))
        return true;
    *record = DirectoryEntry{};
    Platform_CloseHandle(snapshot);
    return false;
}

bool Platform_ProcessListNext(int snapshot, DirectoryEntry *record) {
    CHECK_POINTER(record);
    if (snapshot < 0)
        return false;
    return NextProcess(snapshot, record);
}

std::string Platform_GetProcessImageName(uint32_t processId) {
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    char path[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n <= 0 || n >= (ssize_t)sizeof path)
        return std::string();
    return std::string(path, (size_t)n);
}

std::string Platform_DevicePathToDrivePath(const char *devicePath) {
    CHECK_POINTER(devicePath);
    return devicePath;
}

uint32_t Platform_GetParentProcessId(uint32_t processId) {
    uint32_t parentId = 0;
    return ReadProcessStat(processId, nullptr, &parentId) ? parentId : 0;
}

bool Platform_FindProcessByName(const char *name, int32_t *processId) {
    CHECK_POINTER(name);
    CHECK_POINTER(processId);
    *processId = -1;
    if (*name == 0)
        return false;
    DirectoryEntry record;
    int snapshot = -1;
    for (bool more = Platform_ProcessListFirst(&record, &snapshot); more;
         more = Platform_ProcessListNext(snapshot, &record)) {
        if (record.name.empty())
            continue;
        const std::string fileName(FileNameOf(record.name));
        if (Str_MatchWildcardNoCase(record.name, name) || Str_EqualNoCase(fileName.c_str(), name)) {
            *processId = record.processId;
            break;
        }
    }
    Platform_CloseHandle(&snapshot);
    return *processId != -1;
}

// ---- Windows ----

PlatformWindow Platform_FindWindow(const char *titlePattern, const char *classPattern, bool visibleOnly,
                                   uint32_t processId) {
    DisplaySession session;
    if (session.Get() == nullptr)
        return 0;
    for (Window window : session.ClientWindows()) {
        if (visibleOnly && !session.Viewable(window))
            continue;
        if (processId != 0 && session.ProcessIdOf(window) != processId)
            continue;
        if (!IsEmpty(classPattern) && !session.ClassMatches(window, classPattern))
            continue;
        if (!IsEmpty(titlePattern) && !Str_MatchWildcard(session.TitleOf(window), titlePattern))
            continue;
        return (PlatformWindow)window;
    }
    return 0;
}

bool Platform_CloseProcessWindows(uint32_t processId) {
    DisplaySession session;
    if (session.Get() == nullptr)
        return false;
    bool found = false;
    for (Window window : session.ClientWindows()) {
        if (session.ProcessIdOf(window) != processId)
            continue;
        session.RequestClose(window);
        found = true;
    }
    return found;
}

// ---- Restart, privileges, keep-awake, handles ----

bool Platform_RebootSystem() {
    std::string program;
    {
        std::lock_guard<std::mutex> hold(g_rebootLock);
        program = g_rebootProgram;
    }
    // The service manager asks the system's policy whether this user may restart the machine; its exit code says
    // whether the request was taken.
    PlatformProcessHandle process;
    if (!Platform_Execute(program.c_str(), "reboot", "", PlatformExecute_Hide | PlatformExecute_AsInvoker, nullptr,
                          nullptr, nullptr, &process))
        return false;
    uint32_t exitCode = 1;
    const bool accepted =
        Platform_WaitProcess(process, -1) && Platform_GetProcessExitCode(process, &exitCode) && exitCode == 0;
    Platform_CloseProcess(&process);
    if (!accepted)
        LOG_DEBUG("The system refused to restart (%u)", exitCode);
    return accepted;
}

bool Platform_EnablePrivilege(int32_t code) {
    // Rights are checked by the system when an operation needs them; there is nothing to switch on beforehand.
    return code == PlatformPrivilege_Debug || code == PlatformPrivilege_Shutdown;
}

bool Platform_SetKeepAwake(bool on) {
    const int32_t to = on ? 1 : 0;
    if (Platform_CompareExchange(&g_keepAwake, to, 1 - to) != 1 - to)
        return true;
    // Two quick changes from two threads may arrive here in either order: each one makes the lock follow the flag
    // as it stands now, so neither a lock nor its absence outlives the flag.
    std::lock_guard<std::mutex> hold(g_inhibitorLock);
    const bool wanted = Platform_CompareExchange(&g_keepAwake, 0, 0) == 1;
    if (wanted && g_inhibitorFd < 0)
        g_inhibitorFd = g_inhibit.load()();
    else if (!wanted)
        Platform_CloseHandle(&g_inhibitorFd);
    return true;
}

bool Platform_CloseHandle(int *handle) {
    CHECK_POINTER(handle);
    if (*handle >= 0)
        close(*handle);
    *handle = -1;
    return true;
}

PlatformInhibitFunction PlatformMachine_SetInhibitFunction(PlatformInhibitFunction function) {
    return g_inhibit.exchange(function != nullptr ? function : TakeSessionInhibitor);
}

void PlatformMachine_SetRebootProgram(const char *program) {
    std::lock_guard<std::mutex> hold(g_rebootLock);
    g_rebootProgram = program != nullptr ? program : "systemctl";
}
