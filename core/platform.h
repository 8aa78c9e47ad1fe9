// The platform layer: the narrow seam through which the rest of the system reaches the operating system for process
// facts, environment, errors, atomics and thread primitives. Folders, version values, clocks, files and random bytes
// have headers of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------------------------
// Service

// Starts the platform service: ignores SIGPIPE and hands the signals that ask the program to end to the console's
// shutdown handler (call it before the program starts a thread); a second start is fatal. True.
bool Platform_Initialize();
// Stops the platform service; a stop without start is fatal. True.
bool Platform_Uninitialize();

// ---------------------------------------------------------------------------------------------------------------
// Process, modules, environment

// A loaded module (the handle of the dynamic loader); null where no module is meant.
typedef void *PlatformModule;

// The current process id (computed once).
uint32_t Platform_GetProcessId();
// The calling thread's system-wide id (the kernel thread id).
uint32_t Platform_GetCurrentThreadId();
// The loaded module of that UTF-8 name (as the loader knows it); null or empty name gives the program itself; null
// when no such module is loaded.
PlatformModule Platform_GetModuleHandle(const char *name);
// The module that holds the platform code itself; the program when that cannot be found.
PlatformModule Platform_GetCurrentModule();
// Full path of a module (null = the program, read from /proc/self/exe); empty when it cannot be read.
std::string Platform_GetModulePath(PlatformModule module);
// Folder of a module (null = the program) with a trailing '/'; empty when the module path is empty.
std::string Platform_GetModuleDirectory(PlatformModule module);
// Exported symbol of a module; null for a null module or a missing symbol. Name required.
void *Platform_GetProcAddress(PlatformModule module, const char *name);
// Drops one load reference of a module; always true.
bool Platform_FreeLibrary(PlatformModule module);
// Restricts the library search path; this system has no such switch, so the answer is always false.
bool Platform_SetDefaultDllDirectories(uint32_t flags);

// Value of an environment variable; empty when unset. Name required. Guarded by the environment lock.
std::string Platform_GetEnvironmentVariable(const char *name);
// Sets an environment variable; false (last error set) when the system refuses. Both pointers required.
bool Platform_SetEnvironmentVariable(const char *name, const char *value);
// Removes an environment variable; false (last error set) when the system refuses. Name required.
bool Platform_UnsetEnvironmentVariable(const char *name);
// A copy of the whole environment (NAME=value entries), taken under the environment lock.
std::vector<std::string> Platform_GetEnvironment();

// The current working folder with a trailing '/'; empty on failure.
std::string Platform_GetWorkingDirectory();
// The user's temporary folder ($TMPDIR when it is an absolute path, else /tmp) with a trailing '/'.
std::string Platform_GetTempDirectory();
// The user's home folder ($HOME when it is an absolute path, else the user database's entry, else "/") with a
// trailing '/'.
std::string Platform_GetHomeDirectory();

// Whether a debugger (any tracer) is attached to the process.
bool Platform_IsDebuggerPresent();
// Whether the process runs with administrative rights (effective user root).
bool Platform_IsProcessElevated();
// Whether the process runs as the system account (real and effective user root).
bool Platform_IsLocalSystem();

enum PlatformStdHandle { PlatformStdHandle_Input = 0, PlatformStdHandle_Output = 1, PlatformStdHandle_Error = 2 };
// The descriptor of a standard device.
int Platform_GetStdHandle(PlatformStdHandle which);
// Writes log text to a descriptor (whole, retrying short writes); false (last error set) when the write fails. The
// out-pointer is required and receives the bytes written.
bool Platform_WriteConsole(int fd, const void *bytes, size_t count, size_t *written);

// ---------------------------------------------------------------------------------------------------------------
// Machine facts

// The native processor architecture: "x86_64", "arm64", "ia64" or "i386" (computed once).
const char *Platform_GetArchitectureName();
// 64 for x86_64 and ia64; 32 for every other architecture, arm64 included; true.
bool Platform_GetNativeBits(int *bits);
// Number of logical processors online; true.
bool Platform_GetProcessorCount(int *count);
// The memory page size in bytes.
size_t Platform_GetPageSize();
// A zero-filled block of at least size bytes starting on a page boundary, mapped on its own and backed by large
// pages where the system has them (one fault per large page instead of one per page); null when memory is short.
// Free it with Platform_FreeLargeBlock and the same size.
void *Platform_AllocateLargeBlock(size_t size);
// Unmaps a block from Platform_AllocateLargeBlock; null does nothing.
void Platform_FreeLargeBlock(void *block, size_t size);
// "Linux".
const char *Platform_GetOSName();
// "linux".
const char *Platform_GetSystemShortName();
// "linux64".
const char *Platform_GetModuleDist();
// "lib".
const char *Platform_GetLibraryPrefix();
// "so".
const char *Platform_GetLibraryExtension();
// The user's ISO 3166 country name from the locale variables (LC_ALL, LC_MESSAGES, LANG); empty when none names one.
std::string Platform_GetCountryName();
// The user's ISO 639 language name from the locale variables; empty when none names one.
std::string Platform_GetLanguageName();
// Fills 16 bytes of a new random (version 4) GUID in RFC 4122 byte order; false (16 zero bytes) when no random
// source works.
bool Platform_CreateGuid(uint8_t guid[16]);

// ---------------------------------------------------------------------------------------------------------------
// Errors. Error codes are the system's own numbers (the Windows numbering); the platform layer maps errno to them
// once, where a system call fails.

// The calling thread's last error code.
uint32_t Platform_GetLastError();
// Sets the calling thread's last error code.
void Platform_SetLastError(uint32_t code);
// The calling thread's last socket error (the same slot as the last error).
uint32_t Platform_GetSocketError();

bool Platform_IsErrorNone(uint32_t e);
bool Platform_IsErrorMissing(uint32_t e);
bool Platform_IsErrorAccessDenied(uint32_t e);
bool Platform_IsErrorAccessInvalid(uint32_t e);
bool Platform_IsErrorNotEnoughSpace(uint32_t e);
bool Platform_IsErrorLocked(uint32_t e);
bool Platform_IsErrorNotSupported(uint32_t e);
// e is 183 (already exists).
bool Platform_IsErrorAlreadyExists(uint32_t e);
// The first kind that holds e ("None", "Missing", ... "NotSupported"), else "Unknown".
const char *Platform_GetErrorKindName(uint32_t e);
// The message text of an error code, without trailing blanks or line ends; empty when there is none.
std::string Platform_FormatErrorMessage(uint32_t e);
// The same as Platform_FormatErrorMessage.
std::string Platform_GetErrorText(uint32_t e);

// ---------------------------------------------------------------------------------------------------------------
// Atomic counters: sequentially consistent; a misaligned address is fatal ("Assertion failed (%s) Unaligned value").

// Increments an aligned 32-bit counter; the new value.
int32_t Platform_Increment(int32_t *value);
// Decrements an aligned 32-bit counter; the new value.
int32_t Platform_Decrement(int32_t *value);
// Stores exchange when *value equals comparand; the previous value.
int32_t Platform_CompareExchange(int32_t *value, int32_t exchange, int32_t comparand);
// Stores exchange when *pointer equals comparand; the previous pointer.
void *Platform_CompareExchangePointer(void **pointer, void *exchange, void *comparand);

// ---------------------------------------------------------------------------------------------------------------
// Thread primitives

typedef uint32_t (*PlatformThreadProc)(void *user);
typedef struct PlatformThread *PlatformThreadHandle;

// Starts a system thread running fn(user); true with the new thread's id and handle; false (last error set) when the
// thread cannot be made. Both out-pointers are required.
bool Platform_CreateThread(PlatformThreadProc fn, void *user, uint32_t *threadId, PlatformThreadHandle *handle);
// Waits without limit for the thread to end; true when it ended (also on later calls). Handle required.
bool Platform_WaitThread(PlatformThreadHandle handle);
// Releases a thread handle (detaching a thread not waited for) and clears the variable; true.
bool Platform_CloseThread(PlatformThreadHandle *handle);
// The calling thread's priority (its nice value); with background true the thread enters background mode (batch
// scheduling and idle I/O priority), or lowers its priority when that fails.
int Platform_LowerThreadPriority(bool background);
// Sets the saved priority again and leaves background mode; true.
bool Platform_RestoreThreadPriority(int priority);
// Names the calling thread (the system keeps the first 15 bytes); false when the system refuses. Name required.
bool Platform_SetThreadName(const char *name);
// Gives up the time slice; sleeps 1 ms when nothing else was ready to run.
void Platform_Yield();
// Sleeps for ms milliseconds.
void Platform_Sleep(uint32_t ms);

// Start path. Starting programs, process handles, stored credentials, TCP owners and certificate chains live in
// modules of their own; the choice between the three ways of starting a program is made here.
enum PlatformExecuteFlags : uint32_t {
    PlatformExecute_Hide = 0x1,
    PlatformExecute_Maximize = 0x2,
    PlatformExecute_Minimize = 0x4,
    PlatformExecute_Elevated = 0x8,
    PlatformExecute_AsInvoker = 0x10,
};
enum PlatformExecuteKind { PlatformExecuteKind_Normal, PlatformExecuteKind_Elevated, PlatformExecuteKind_Downgrade };
// The start path for a program: flags after the administrator demand (requiresAdmin adds the elevated flag and drops
// the invoker flag), then the choice by the caller's elevation. The adjusted flags go to *adjustedFlags when given.
PlatformExecuteKind Platform_ChooseExecuteKind(uint32_t flags, bool requiresAdmin, bool processElevated,
                                               uint32_t *adjustedFlags);
