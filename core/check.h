// The fatal path at the bottom of the core: every programming error (a null object, a wrong class tag, a failed
// assertion) ends in Debug_Abort, which reports the located message, tells the abort callback and exits with code 1.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Called by Debug_Abort with the source file, the line and the whole "ABORT - ..." line before the process ends.
typedef void (*DebugAbortCallback)(const char *file, int line, const char *message);

// Writes the whole "ABORT - ..." line where the process logs. Installed by the logging module; until then the line
// goes to standard error.
typedef void (*DebugAbortWriter)(const char *text, size_t length);

// Formats a message with the system's formatter into the buffer (always terminated). Installed by the formatting
// module; until then the C library's formatter serves.
typedef void (*DebugAbortFormatter)(char *buffer, size_t size, const char *format, va_list args);

// Formats the message, writes "ABORT - <message> (<file>:<line>)", calls the abort callback and ends the process
// with exit code 1. Never returns.
[[noreturn]] void Debug_Abort(const char *file, int line, const char *format, ...);

// Installs the callback Debug_Abort calls (null removes it); true.
bool Debug_SetAbortCallback(DebugAbortCallback callback);
// The installed callback (null when none), so that a later one can call it in turn.
DebugAbortCallback Debug_GetAbortCallback();

// Installs the writer and the formatter of the fatal path (null restores the plain ones); true.
bool Debug_SetAbortWriter(DebugAbortWriter writer);
bool Debug_SetAbortFormatter(DebugAbortFormatter formatter);

// Raises a breakpoint when a debugger is attached, then ends the process with exit code 1. Never returns.
[[noreturn]] void Debug_BreakAndExit();

// Writes the text to standard error as it stands, with no allocation; for the last words of a failing process.
void Debug_WriteStandardError(const char *text, size_t length);

// Writes the bytes to standard error (or standard output) as they stand, resuming after a signal, with no allocation:
// the raw write beneath the output writer, which must stand below everything that logs; false when the stream failed
// before every byte was written.
bool Debug_WriteStandardStream(bool error, const void *data, size_t length);

// True when a debugger is attached to the process.
bool Debug_IsDebuggerPresent();

// The checks every public operation begins with. Each names the file and line of the check.
#define CHECK_POINTER(p)                                                                                               \
    do {                                                                                                               \
        if ((p) == nullptr)                                                                                            \
            Debug_Abort(__FILE__, __LINE__, "Pointer is NULL");                                                        \
    } while (0)

// CHECK_ASSERT(condition, "Platform already initialized") stops with "Assertion failed (<condition>) <text>"; the
// text may carry further printf-style conversions with their arguments after it.
#define CHECK_ASSERT(cond, text, ...)                                                                                  \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            Debug_Abort(__FILE__, __LINE__, "Assertion failed (%s) " text, #cond __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)

// Stops when the tag found in an object differs from its class's tag.
#define CHECK_TAG(object, expected, found)                                                                             \
    do {                                                                                                               \
        if ((uint32_t)(found) != (uint32_t)(expected))                                                                 \
            Debug_Abort(__FILE__, __LINE__, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",           \
                        (const void *)(object), (unsigned)(expected), (unsigned)(found));                              \
    } while (0)

// Stops with a message of its own.
#define FATAL(...) Debug_Abort(__FILE__, __LINE__, __VA_ARGS__)
