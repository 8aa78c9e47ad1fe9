// The processes and windows of the machine: walking the running processes, finding a process by its executable or a
// window by its title and class, asking a process's windows to close, restarting the machine, privileges, keeping
// the machine awake and closing native descriptors.
#pragma once

#include "core/platform-file.h"

#include <cstdint>
#include <string>

// A top-level window of the desktop (an X11 window id); 0 is none.
typedef uint64_t PlatformWindow;

// Privilege codes: the system decides at the time of use, so these only answer whether the code is known.
enum PlatformPrivilege : int32_t {
    PlatformPrivilege_Debug = 1,
    PlatformPrivilege_Shutdown = 2,
};

// Starts a process walk: *snapshot gets a descriptor of the process table (close it with Platform_CloseHandle) and
// the record the first process (reset first: processId, parentProcessId, name = full executable path or empty,
// shortName = the executable's file name as the process table gives it). False (*snapshot -1) when the table cannot
// be read or is empty. Null arguments are fatal.
bool Platform_ProcessListFirst(DirectoryEntry *record, int *snapshot);
// Fills the record from the next process of the walk; false at the end. A null record is fatal.
bool Platform_ProcessListNext(int snapshot, DirectoryEntry *record);

// The full path of a process's executable; empty when it cannot be read (no such process, or not ours to read).
std::string Platform_GetProcessImageName(uint32_t processId);
// A device path to the path programs use: the same text on this system. A null path is fatal.
std::string Platform_DevicePathToDrivePath(const char *devicePath);
// The id of a process's parent; 0 when the process cannot be found.
uint32_t Platform_GetParentProcessId(uint32_t processId);
// The first process whose executable path matches the wildcard pattern, or whose executable's file name equals the
// text, both without regard to ASCII case: true with its id; false (*processId -1) when none does. Null arguments
// are fatal.
bool Platform_FindProcessByName(const char *name, int32_t *processId);

// The first top-level window (in the system's stacking order) that is visible when visibleOnly is set, belongs to
// the process when processId is not 0, and whose class and title match the patterns case-sensitively (an empty or
// null pattern matches any; the class is either text of the window's class hint). 0 when there is none or no display.
PlatformWindow Platform_FindWindow(const char *titlePattern, const char *classPattern, bool visibleOnly,
                                   uint32_t processId);
// Asks every top-level window of the process to close (the window manager's delete request); true when there was
// one. The process is not waited for.
bool Platform_CloseProcessWindows(uint32_t processId);

// Asks the system to restart now (the system's policy decides whether this user may); true when the request was
// accepted.
bool Platform_RebootSystem();
// True for the known privilege codes, without effect; false for any other code.
bool Platform_EnablePrivilege(int32_t code);
// Keeps the machine from sleeping while on: a change of the process-wide state takes or drops one inhibitor lock
// of the session manager; the same value again does nothing. Nothing is held where there is no session manager.
// True.
bool Platform_SetKeepAwake(bool on);
// Closes a descriptor of 0 or more and sets the variable to -1; true. A null address is fatal.
bool Platform_CloseHandle(int *handle);
