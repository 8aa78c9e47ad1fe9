// The platform's crash handler: fatal signals caught on an alternate stack write "<id>.dmp" (host/crashdump.h) into
// a folder and wake a thread started beforehand, which hands the folder and the id to a callback while the faulting
// thread waits. A second fault while that runs ends the process at once.
#pragma once

#include <cstdint>
#include <string>

// (context, dump folder, id) -> whether a report was made. When it returns (or fails), the fault takes its default
// course and the process ends by its signal.
typedef bool (*CrashHandlerCallback)(void *context, const char *folder, const char *id);

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP (replacing an earlier
// installation) and starts the handler thread; false when the thread or the alternate stack cannot be made.
bool CrashHandler_Install(const std::string &folder, void *context, CrashHandlerCallback callback);
// Restores the earlier signal actions and ends the handler thread; true.
bool CrashHandler_Uninstall();
// Whether the handlers are installed.
bool CrashHandler_IsInstalled();
// Ends the process at once with the exit code (the system keeps its low 8 bits: 0xFFFFFFFF is seen as 255),
// without running exit handlers.
[[noreturn]] void CrashHandler_ExitNow(uint32_t code);
// Installs an alternate signal stack for the calling thread, so that a fault from a stack overflow on it still
// reaches the handler; true when one is in place.
bool CrashHandler_PrepareThread();
