// The errno mapping of the Linux platform layer: every system call that fails turns its errno into the system's
// error number here, once, so that portable code sees only those numbers.
#pragma once

#include <cstdint>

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
// Maps an errno in a context (path may be null), stores it as the last error and returns it.
uint32_t Platform_SetLastErrorFromErrno(int err, PlatformErrnoContext context, const char *path);
