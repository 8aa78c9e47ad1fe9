// The entry's platform steps on Linux: the module of an address through the dynamic loader, and the Windows steps
// that have nothing to do here (library search restriction, timer period, component runtime, system version).
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include "core/console.h"
#include "core/platform.h"
#include "host/hostmain.h"

void Host_GetModulePath(std::string *path, const void *address) {
    if (address == nullptr)
        address = reinterpret_cast<const void *>(&Host_GetModulePath);
    Dl_info info;
    struct link_map *map = nullptr;
    // The program itself has no name in the loader's list: its path comes from the platform.
    if (dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
        map->l_name != nullptr && map->l_name[0] != 0) {
        *path = map->l_name;
        return;
    }
    *path = Platform_GetModulePath(nullptr);
}

// Every kernel this program was built for runs it: the check that refuses old Windows versions has no Linux form.
bool Host_IsSupportedOs() {
    return true;
}

// Libraries load from the loader's own search path, which no process-wide switch narrows.
void Host_RestrictLibraryLoading() {
    constexpr uint32_t systemFolderOnly = 0x800;
    Platform_SetDefaultDllDirectories(systemFolderOnly);
}

// The system timers already have millisecond resolution.
void Host_BeginTimerPeriod() {}
void Host_EndTimerPeriod() {}

// No component runtime to start. Without a runtime folder the desktop settings' store (dconf) would keep its change
// flag in the user's cache folder (~/.cache/dconf/user) after every run: the toolkit's settings are then read from
// the in-memory store unless the user names a store of his own.
void Host_InitComponentRuntime() {
    const std::string runtime = Platform_GetEnvironmentVariable("XDG_RUNTIME_DIR");
    if ((runtime.empty() || runtime.front() != '/') && Platform_GetEnvironmentVariable("GSETTINGS_BACKEND").empty())
        Platform_SetEnvironmentVariable("GSETTINGS_BACKEND", "memory");
}
void Host_UninitComponentRuntime() {}

// Console requests are signals here; a run one cut short ends with the code a shell gives a process the signal
// ended, so a caller reads the same either way.
HostConsoleRequest Host_DescribeConsoleRequest(int controlType) {
    switch (controlType) {
    case CONSOLE_CONTROL_INTERRUPT:
        return {"SIGINT", 128 + SIGINT};
    case CONSOLE_CONTROL_CLOSE:
        return {"SIGHUP", 128 + SIGHUP};
    default:
        return {"SIGTERM", 128 + SIGTERM};
    }
}

void Host_ExitProcessNow(int32_t code) {
    _exit(code);
}
