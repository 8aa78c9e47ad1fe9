// Starting other programs (normally, elevated through the system's authorisation prompt, or downgraded to the
// desktop user), the handles of started and opened processes, and opening documents and URLs with the desktop's
// opener. The choice between the three starts is Platform_ChooseExecuteKind (core/platform.h).
#pragma once

#include "core/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlatformPipe;

// A process handle: the process id and a descriptor referring to the process (pidfd), so that a reused process id
// never reaches another process. An empty handle has pid 0 and descriptor -1. Handles of started children reap the
// child when closed (at once when it ended, else as soon as it ends, without waiting for any other child).
struct PlatformProcessHandle {
    int32_t pid = 0;
    int pidfd = -1;
    bool child = false; // started by this process: closing the handle reaps it
};

// A user identity that a downgraded start runs as.
struct PlatformUserToken {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// The exit codes with which an elevated start reports that the authorisation prompt was dismissed (126) or that
// the user may not run the program as administrator (127).
constexpr uint32_t PLATFORM_ELEVATION_DISMISSED = 126;
constexpr uint32_t PLATFORM_ELEVATION_REFUSED = 127;

// ---------------------------------------------------------------------------------------------------------------
// Starting programs. Texts are UTF-8; an empty working folder is the caller's current folder. The arguments text is
// cut into tokens by the command-line tokenizer (core/cmdline.h), each unquoted, and handed over as they are: no
// shell sees them. An executable without '/' is looked up in PATH. Pipes may be null; when one is given, the child
// gets it on its standard descriptor and /dev/null on the others, else it shares this process's three. The child
// gets no other descriptor, the default action for every signal and no blocked signal. The window show flags
// (hidden, maximised, minimised) have no effect: a started program places its own windows.

// Starts the program the way the flags and the program ask (Platform_ChooseExecuteKind after the run-as-administrator
// flag of Platform_HasRunAsAdminFlag or the manifest's demand); true with the new process's handle (cleared first).
// The four text and out pointers are required. False (last error set, a log line) when the start fails.
bool Platform_Execute(const char *application, const char *arguments, const char *workingDirectory, uint32_t flags,
                      PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                      PlatformProcessHandle *process);

// Starts the program as this process's user; true with its handle; false (last error set, a log line) on failure.
bool Platform_ExecuteNormal(const char *executable, const char *arguments, const char *workingDirectory, uint32_t flags,
                            PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                            PlatformProcessHandle *process);

// Starts the program as this process's user with exactly these arguments, argv[0] naming the program (looked up in
// PATH only when it holds no '/'): no tokenizer and no shell sees them. Pipes as for Platform_ExecuteNormal. True
// with its handle; false (last error set, a log line) on failure or for an empty argv.
bool Platform_ExecuteArguments(const std::vector<std::string> &argv, const char *workingDirectory,
                               PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                               PlatformProcessHandle *process);

// Starts the program as administrator through the authorisation program (pkexec); true with that program's handle,
// whose exit code is PLATFORM_ELEVATION_DISMISSED or PLATFORM_ELEVATION_REFUSED when the user did not allow it.
// False (error 2) when the authorisation program is missing. Pipes cannot be passed.
bool Platform_ExecuteElevated(const char *executable, const char *arguments, const char *workingDirectory,
                              uint32_t flags, PlatformProcessHandle *process);

// Starts the program as the desktop user (Platform_GetShellUserToken, else Platform_GetRestrictedToken) with that
// user's groups, HOME, USER, LOGNAME and XDG_RUNTIME_DIR; false without a log line (error 1008) when there is no such
// user, false
// (last error set, a log line) when the start fails.
bool Platform_ExecuteDowngrade(const char *executable, const char *arguments, const char *workingDirectory,
                               uint32_t flags, PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe,
                               PlatformPipe *stderrPipe, PlatformProcessHandle *process);

// Whether the user's compatibility settings in the registry mark the executable to be run as administrator (a
// string value under the user's compatibility layers named as the path, any case, whose text holds "RUNASADMIN").
bool Platform_HasRunAsAdminFlag(const char *executable);

// The user who started this elevated process (PKEXEC_UID, else SUDO_UID); none when neither names a user.
std::optional<PlatformUserToken> Platform_GetShellUserToken();
// The user of the active seat (as the login manager records it); none when no seat has an active user.
std::optional<PlatformUserToken> Platform_QueryUserToken();
// For the system account, the active seat's user; none otherwise.
std::optional<PlatformUserToken> Platform_GetRestrictedToken();

// ---------------------------------------------------------------------------------------------------------------
// Programs held open from their check to their start, so that the file checked (hashed, its signature verified) is
// the file that runs even when another file is put at its path in between.

// An open program file; empty: descriptor -1.
struct PlatformProgramFile {
    int fd = -1;
};

// Opens the program as a start finds it (one pair of enclosing quotes removed, a name without '/' looked up in
// PATH) for reading; false (last error set) when it cannot be opened or is no regular file.
bool Platform_OpenProgramFile(const char *application, PlatformProgramFile *file);
// The path through which this process reads the open file (/proc/self/fd/N); empty for an empty file.
std::string Platform_GetProgramFilePath(PlatformProgramFile file);
// Closes the file held in the variable and clears it; true.
bool Platform_CloseProgramFile(PlatformProgramFile *file);
// Platform_Execute of the open file instead of the file the application path names now; the application text is
// the program's name (its first argument). A "#!" script keeps the descriptor open for its interpreter. An elevated
// start reaches the file through /proc/<this process>/fd/N, so the file must stay open until the program ended.
bool Platform_ExecuteProgramFile(PlatformProgramFile file, const char *application, const char *arguments,
                                 const char *workingDirectory, uint32_t flags, PlatformPipe *stdinPipe,
                                 PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe, PlatformProcessHandle *process);

// ---------------------------------------------------------------------------------------------------------------
// Process handles. A process id of 0 or below (or above the largest process id) is refused by every call.

// Opens a process for waiting, querying and termination; false (last error set) when there is no such process.
bool Platform_OpenProcess(uint32_t pid, PlatformProcessHandle *handle);
// True unless the process has ended (a handle that cannot be asked counts as running).
bool Platform_IsProcessRunning(PlatformProcessHandle handle);
// Waits up to ms milliseconds (-1: without limit) for the process to end; true when it has ended.
bool Platform_WaitProcess(PlatformProcessHandle handle, int32_t ms);
// The exit code of an ended child (128 + the signal for a child a signal ended); false (code 0) while it runs or
// when the code cannot be read (a process that is not this process's child).
bool Platform_GetProcessExitCode(PlatformProcessHandle handle, uint32_t *code);
// Ends the process at once (SIGKILL; no exit code can be chosen, so exitCode is not used); false (last error set)
// when it cannot be signalled.
bool Platform_TerminateProcess(PlatformProcessHandle handle, uint32_t exitCode);
// Opens the process, ends it and closes the handle; false (last error set) when it cannot be opened or signalled.
bool Platform_TerminateProcessById(uint32_t pid, uint32_t exitCode);
// Closes the handle held in the variable (reaping the child as described above) and clears it; true.
bool Platform_CloseProcess(PlatformProcessHandle *handle);
// The process id of a handle (0 for an empty handle).
uint32_t Platform_GetProcessIdOfHandle(PlatformProcessHandle handle);
// The user id that owns the process; false when no such process can be seen.
bool Platform_GetProcessUserId(uint32_t pid, uint32_t *uid);

// ---------------------------------------------------------------------------------------------------------------
// Documents and URLs

// The desktop user's session as a program started for them needs it: the user and the session's display, bus and
// runtime-folder variables (NAME=value).
struct PlatformDesktopView {
    PlatformUserToken user;
    std::vector<std::string> environment;
};

// Opens a file or URL with the desktop's opener (xdg-open); from an elevated process as the desktop user in that
// user's session. A path or URL beginning with '-' is never taken for an option. The opener takes one target, so
// parameters are not passed on (logged at DEBUG). False (a log line) when the opener cannot be started.
bool Platform_ShellOpen(const char *file, const char *parameters);
// Opens a URL with the browser the user chose ($BROWSER, its entries separated by ';' or ':', each given the URL as
// its one argument), else with Platform_ShellOpen. A URL without a scheme is refused (false, a DEBUG line).
bool Platform_OpenUrl(const char *url);
// The desktop user's session: that user (as for a downgraded start) and the display, bus and runtime-folder
// variables of one of their processes that has a display; false (a log line) when there is none.
bool Platform_GetDesktopShellView(PlatformDesktopView *view);
// Opens a file or URL with the desktop's opener as the desktop user in their session; false when there is none or
// the opener cannot be started.
bool Platform_ShellExecuteAsDesktopUser(const char *file, const char *parameters);

// In a child made by fork, before it runs anything: every signal unblocked and at its default action, as a started
// program gets them, so that no handler of the parent's runs in the child. Async-signal-safe.
void Platform_ResetSignalsAfterFork();

// Raises the breakpoint signal in this process: a debugger stops there, an installed crash handler reports it.
void Platform_RaiseBreakpoint();

// ---------------------------------------------------------------------------------------------------------------
// For tests

// The programs the starts rely on; tests replace them with stand-ins. Empty texts keep the default.
struct PlatformLaunchPaths {
    std::string pkexec = "/usr/bin/pkexec";
    std::string xdgOpen = "/usr/bin/xdg-open";
    std::string seatFile = "/run/systemd/seats/seat0";
};
// Replaces the programs (null: the defaults again).
void Platform_SetLaunchPathsForTesting(const PlatformLaunchPaths *paths);

// Receives, in place of the start itself, the start that Platform_Execute chose; its result is the start's result.
typedef bool (*PlatformExecuteRecorder)(PlatformExecuteKind kind, const char *application, const char *arguments,
                                        const char *workingDirectory, uint32_t flags);
// Sets the recorder (null: real starts again).
void Platform_SetExecuteRecorderForTesting(PlatformExecuteRecorder recorder);
