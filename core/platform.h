// The platform layer: the one narrow seam through which the rest of the system reaches the operating system for
// process facts, environment, folders, errors, atomics, thread primitives, clocks and the program's version values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// The current working folder with a trailing '/'; empty on failure.
std::string Platform_GetWorkingDirectory();
// The user's temporary folder ($TMPDIR when it is an absolute path, else /tmp) with a trailing '/'.
std::string Platform_GetTempDirectory();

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
// 64 for x86_64 and ia64, else 32 (arm64 included, as designed); true.
bool Platform_GetNativeBits(int *bits);
// Number of logical processors online; true.
bool Platform_GetProcessorCount(int *count);
// The memory page size in bytes.
size_t Platform_GetPageSize();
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
// Errors. Error codes are the system's own numbers (the Windows numbering); errno is mapped once, at the boundary.

// A code for an errno with no counterpart: the application bit (1 << 29) with the errno in the low bits.
constexpr uint32_t PlatformError_ErrnoBase = 0x20000000u;

// How an errno is to be read: some depend on the operation that failed.
enum PlatformErrnoContext {
    PlatformErrnoContext_General = 0,
    PlatformErrnoContext_Path,            // ENOENT becomes 3 when the parent folder is missing (path required)
    PlatformErrnoContext_ExclusiveCreate, // as Path, and EEXIST becomes 80
    PlatformErrnoContext_Pipe,            // EAGAIN becomes 232
    PlatformErrnoContext_Lock,            // EAGAIN, EACCES and EWOULDBLOCK become 32 (lock conflict)
    PlatformErrnoContext_Socket,          // socket errors become the 100xx socket numbers
};

// The system error code of an errno value (0 for 0).
uint32_t Platform_MapErrno(int err);
// The system error code of an errno value read in a context; path is used by the path contexts and may be null.
uint32_t Platform_MapErrnoEx(int err, PlatformErrnoContext context, const char *path);
// The calling thread's last error code.
uint32_t Platform_GetLastError();
// Sets the calling thread's last error code.
void Platform_SetLastError(uint32_t code);
// Maps an errno in a context (path may be null), stores it as the last error and returns it.
uint32_t Platform_SetLastErrorFromErrno(int err, PlatformErrnoContext context, const char *path);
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

// ---------------------------------------------------------------------------------------------------------------
// Folders. Every folder ends with '/'; an empty text means the folder is not available.

enum DirectoryType : int32_t {
    DirectoryType_UserStartMenu = 1,
    DirectoryType_CommonStartMenu = 2,
    DirectoryType_ProgramFiles = 3,
    DirectoryType_ProgramFiles32 = 4,
    DirectoryType_ProgramFiles64 = 5,
    DirectoryType_UserHome = 6,
    DirectoryType_UserDocuments = 7,
    DirectoryType_UserDesktop = 8,
    DirectoryType_CommonDesktop = 9,
    DirectoryType_UserAppData = 10,
    DirectoryType_UserAppDataRoaming = 11,
    DirectoryType_CommonAppData = 12,
    DirectoryType_Temp = 13,
    DirectoryType_AdminTemp = 14,
    DirectoryType_SystemDirectory = 15,
    DirectoryType_SystemDirectory64 = 16,
    DirectoryType_SystemDrive = 17,
    DirectoryType_ModulePath = 18,
    DirectoryType_ModuleDirectory = 19,
    DirectoryType_ModuleAppPath = 20,
    DirectoryType_ModuleAppDirectory = 21,
    DirectoryType_ModuleDllPath = 22,
    DirectoryType_ModuleDllDirectory = 23,
    DirectoryType_PipePath = 24,
    DirectoryType_WorkingDirectory = 25,
    DirectoryType_UserDownloads = 26,
    DirectoryType_UserAppDataLow = 27,
};

// The macro name of a folder code ("userAppData", ...); null for a code outside 1 to 27.
const char *Platform_GetDirectoryTypeName(int32_t type);
// The folder code of a macro name (exact case); false when the name is not a folder name.
bool Platform_GetDirectoryTypeByName(std::string_view name, int32_t *type);

// The folder (or, for 18, 20 and 22, the file) of a folder code; codes outside 1 to 27 are fatal.
std::string Platform_GetDirectory(int32_t type);
// The user and shared folders: codes 1 to 12, 14 and 27; any other code is fatal ("Unsupported directory [Type: %d]").
std::string Platform_GetKnownDirectory(int32_t type);
// The system library folder.
std::string Platform_GetSystemDirectory();
// The folder of the private channels (sockets) of the product, created with mode 0700 when missing; empty when it
// cannot be made or is not owned by this user alone.
std::string Platform_GetPipePath();
// The user's downloads folder (user-dirs.dirs, else ~/Downloads/).
std::string Platform_GetDownloadsDirectory();
// The user's state folder ($XDG_STATE_HOME, else ~/.local/state/).
std::string Platform_GetAppDataLowDirectory();
// The program's default log folder: the state folder (the shared data folder for the system account) joined with
// the module's company and product names; the module's own folder when either name is missing. Null = the program.
std::string Platform_GetModuleLogDirectory(PlatformModule module);

// ---------------------------------------------------------------------------------------------------------------
// Version values: the program's own values (company, product, version, "commandLine", "Environment", ...) are a
// JSON object in the ELF section ".version.json" of the executable. Names match without regard to case.

// Orders names byte by byte after upper-casing ASCII letters; a prefix comes first.
struct VersionInfoNameLess {
    bool operator()(const std::string &a, const std::string &b) const;
};
typedef std::map<std::string, std::string, VersionInfoNameLess> VersionInfoValues;

// The version values of an executable file; empty for a folder, a file without values or a missing file.
VersionInfoValues VersionInfo_Load(const char *path);
// The named value of the executable at the path (null or empty path: the default module); nothing when missing.
std::optional<std::string> VersionInfo_GetValue(const char *path, const char *name);
// "commandLine", "companyName", "productName", "productVersion", "fileVersion", "legalCopyright" of a file.
std::optional<std::string> VersionInfo_GetCommandLine(const char *path);
std::optional<std::string> VersionInfo_GetCompanyName(const char *path);
std::optional<std::string> VersionInfo_GetProductName(const char *path);
std::optional<std::string> VersionInfo_GetProductVersion(const char *path);
std::optional<std::string> VersionInfo_GetFileVersion(const char *path);
std::optional<std::string> VersionInfo_GetLegalNotice(const char *path);
// The named value of the default module. Name required.
std::optional<std::string> VersionInfo_GetOwnValue(const char *name);
// The default module's path (the program until VersionInfo_SetModulePath names another file).
std::string VersionInfo_GetOwnModulePath();
// Makes the file the default module and loads its values; the same path changes nothing. Call at start only.
void VersionInfo_SetModulePath(const char *path);

