// Core start-up and the fatal path: every programming error (a null object, a wrong class tag, a failed assertion)
// ends in Debug_Abort, which logs the located message, tells the abort callback and ends the process with code 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Bits of the debug flag word, with the command-line options that set them.
constexpr uint32_t DEBUG_FLAG_CONSOLE = 0x1;             // window: log lines also go to the console
constexpr uint32_t DEBUG_FLAG_FILE = 0x2;                // log lines go to the log file
constexpr uint32_t DEBUG_FLAG_ALL_VERBOSE = 0x4;         // every component name has verbose level 0
constexpr uint32_t DEBUG_FLAG_APPEND = 0x8;              // append: the log file is appended to, not truncated
constexpr uint32_t DEBUG_FLAG_CMDLINE = 0x10;            // cmdline: messages go to the console in UTF-8
constexpr uint32_t DEBUG_FLAG_PER_DAY = 0x80;            // perday: the log file name carries the date
constexpr uint32_t DEBUG_FLAG_THREAD = 0x100;            // debugthread: every line carries the thread id
constexpr uint32_t DEBUG_FLAG_PER_PROCESS = 0x200;       // perprocess: the log file name carries ".P<pid>"
constexpr uint32_t DEBUG_FLAG_MEMORY_REPORT = 0x400;     // memoryreport: a line for every allocation and release
constexpr uint32_t DEBUG_FLAG_MEMORY_TEST = 0x4000;      // memorytest: verify all tracked blocks at every call
constexpr uint32_t DEBUG_FLAG_COMMIT = 0x10000;          // commit: the log file is synced after every write
constexpr uint32_t DEBUG_FLAG_MEMORY_TRACKING = 0x20000; // memorytracking: the tracking allocator
constexpr uint32_t DEBUG_FLAG_DESKTOP = 0x40000;         // debugfile: the log folder is the user's desktop
constexpr uint32_t DEBUG_FLAG_MEMORY_CRT = 0x80000;      // memorycrt: the plain C-runtime allocator

// Exit code of a run that ended with memory still allocated (and no other code set).
constexpr int32_t CORE_EXIT_LEAKED = 137;

// Called by Debug_Abort with the source file, the line and the whole "ABORT - ..." line before the process ends.
typedef void (*DebugAbortCallback)(const char *file, int line, const char *message);

// Called when the user or the system asks the program to end through its console (interrupt key, terminal
// closed), with the kind of request; returns true when it handled the request.
typedef bool (*CoreConsoleHandler)(int controlType);

// Turns the logging and memory options of a command-line text (null: the process's) into the debug flag word;
// a `debug=LEVEL` value also sets the logger's level.
uint32_t Debug_ParseOptions(const char *commandLine);

// Starts the core once per process: allocator, main thread, flags, log file with its header, credits, object
// tracker. The log name may be a bare file name, a path, or empty ("debug.log"). True; a second call stops.
bool Core_Init(const char *logName, const char *version, uint32_t flags);

// Stops the core (object tracker, allocator with its leak report) and returns the exit code; stops when the core
// is not started.
int32_t Core_Uninit();

// Stores the exit code that Core_Uninit returns; true.
bool Core_SetExitCode(int32_t code);

// The stored exit code (0 until set).
int32_t Core_GetExitCode();

// The process id recorded by Core_Init (0 before).
uint32_t Core_GetProcessId();

// Installs the function called when the console asks the program to end (null removes it); true.
bool Core_SetConsoleHandler(CoreConsoleHandler handler);

// The debug flag word.
uint32_t Debug_Flags();

// Stores the debug flag word; true. Per-process log files without append stop the program.
bool Debug_SetFlags(uint32_t flags);

// Writes the log header lines (level, file name, versions, company, command line); true.
bool Debug_LogHeader(const char *commandLine, const char *version);

// Formats the message with the system's formatter, logs "ABORT - <message> (<file>:<line>)", calls the abort
// callback and ends the process with exit code 1. Never returns.
[[noreturn]] void Debug_Abort(const char *file, int line, const char *format, ...);

// Installs the callback Debug_Abort calls (null removes it); true.
bool Debug_SetAbortCallback(DebugAbortCallback callback);

// Raises a breakpoint when a debugger is attached, then ends the process with exit code 1. Never returns.
[[noreturn]] void Debug_BreakAndExit();

// Fills the buffer with cryptographically random bytes; true (a random source that yields nothing is fatal).
bool Core_FillRandom(void *buffer, size_t size);

// Time_Format forms: the first of these bits that is set decides the form.
constexpr uint32_t TIME_FORMAT_LOCAL_ISO = 0x8000000;  // local time with its UTC offset (log line stamps)
constexpr uint32_t TIME_FORMAT_UTC_ISO = 0x10000000;   // 1970-01-01T00:00:00.000Z
constexpr uint32_t TIME_FORMAT_GMT_SHORT = 0x1000000;  // Thu, 01 Jan 70 00:00:00 GMT
constexpr uint32_t TIME_FORMAT_GMT_DASHED = 0x2000000; // Thursday, 01-Jan-70 00:00:00 GMT
constexpr uint32_t TIME_FORMAT_HTTP = 0x4000000;       // Thu, 01 Jan 1970 00:00:00 GMT
// Without those, a text composed of these UTC fields.
constexpr uint32_t TIME_FORMAT_YEAR = 0x1;
constexpr uint32_t TIME_FORMAT_MONTH = 0x2;
constexpr uint32_t TIME_FORMAT_DAY = 0x8;
constexpr uint32_t TIME_FORMAT_HOUR = 0x10;
constexpr uint32_t TIME_FORMAT_MINUTE = 0x20;
constexpr uint32_t TIME_FORMAT_SECOND = 0x40;
constexpr uint32_t TIME_FORMAT_FRACTION = 0x80;
constexpr uint32_t TIME_FORMAT_UNPADDED = 0x2000;

// Time_FormatDuration flags.
constexpr uint32_t DURATION_WEEKS = 0x4;
constexpr uint32_t DURATION_DAYS = 0x8;
constexpr uint32_t DURATION_HOURS = 0x10;
constexpr uint32_t DURATION_MINUTES = 0x20;
constexpr uint32_t DURATION_SECONDS = 0x40;
constexpr uint32_t DURATION_MILLISECONDS = 0x80;
constexpr uint32_t DURATION_SHORT_UNITS = 0x100;
constexpr uint32_t DURATION_WORD_UNITS = 0x200;
constexpr uint32_t DURATION_ZERO_UNITS = 0x400;
constexpr uint32_t DURATION_CARRY = 0x800;
constexpr uint32_t DURATION_PADDED = 0x1000;
constexpr uint32_t DURATION_TWO_UNITS = 0x2000;

// The text of a time (seconds since 1970 UTC) in the form the flags give; false for a negative time.
bool Time_Format(double time, uint32_t flags, std::string *out);

// Replaces *out with the duration in the units the flags select (0x1FC: all units with short suffixes); returns out.
std::string *Time_FormatDuration(std::string *out, double seconds, uint32_t flags);

// The UTC calendar fields of a time; false for a null out or a negative time.
bool Time_ToUtcFields(double time, struct tm *out);

// The time of UTC calendar fields (month 1 to 12); -1 when they cannot be converted.
double Time_FromFields(int hour, int minute, double second, int month, int day, int year);

// The time of an HTTP date text (the three forms HTTP allows); 0 when it cannot be parsed or lies beyond 2^53 s.
double Time_ParseHttpDate(const char *text);

// The print function of a hex dump: called once per row with the format "%s" and the row text.
typedef void (*HexDumpPrint)(void *context, const char *format, ...);

// Prints a hex dump of the data in rows of 16 bytes, the first row aligned down from the start offset, with a
// text column when asked; false without a print function.
bool Debug_HexDump(void *context, HexDumpPrint print, bool textColumn, int32_t offset, const void *data,
                   int32_t length);

// Debug_HexDump from offset 0 into the log as DEBUG lines; false when the dump could not run.
bool Debug_HexDumpLog(bool textColumn, const void *data, int32_t length);

// With the option `credits` on the command-line text (null: the process's), writes the credits to the log, to
// standard output and to the file "credits.txt" beside the log; failures are silent. True when they were shown.
bool Core_ShowCredits(const char *commandLine);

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
