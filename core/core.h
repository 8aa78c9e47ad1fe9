// Core start-up and the fatal path: every programming error (a null object, a wrong class tag, a failed assertion)
// ends in Debug_Abort, which logs the located message, tells the abort callback and ends the process with code 1.
#pragma once

#include <cstddef>
#include <cstdint>

// Called by Debug_Abort with the source file, the line and the whole "ABORT - ..." line before the process ends.
typedef void (*DebugAbortCallback)(const char *file, int line, const char *message);

// Formats the message with the system's formatter, logs "ABORT - <message> (<file>:<line>)", calls the abort
// callback and ends the process with exit code 1. Never returns.
[[noreturn]] void Debug_Abort(const char *file, int line, const char *format, ...);

// Installs the callback Debug_Abort calls (null removes it); true.
bool Debug_SetAbortCallback(DebugAbortCallback callback);

// Raises a breakpoint when a debugger is attached, then ends the process with exit code 1. Never returns.
[[noreturn]] void Debug_BreakAndExit();

// Fills the buffer with cryptographically random bytes; true (a random source that yields nothing is fatal).
bool Core_FillRandom(void *buffer, size_t size);

// The checks every public operation begins with. Each names the file and line of the check.
#define CHECK_POINTER(p)                                                                                              \
    do {                                                                                                               \
        if ((p) == nullptr)                                                                                            \
            Debug_Abort(__FILE__, __LINE__, "Pointer is NULL");                                                        \
    } while (0)

// CHECK_ASSERT(condition, "Platform already initialized") stops with "Assertion failed (<condition>) <text>"; the
// text may carry further printf-style conversions with their arguments after it.
#define CHECK_ASSERT(cond, text, ...)                                                                                  \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            Debug_Abort(__FILE__, __LINE__, "Assertion failed (%s) " text, #cond __VA_OPT__(, ) __VA_ARGS__);         \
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
