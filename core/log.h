// The process-wide diagnostic log: the debug flags, levelled and indented lines with their secrets masked, the
// per-component verbose levels, and the sink that writes the lines (core/logfile: the console and the log file).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The debug flag word.
uint32_t Debug_Flags();

// Stores the debug flag word; true. Per-process log files without append stop the program.
bool Debug_SetFlags(uint32_t flags);

// Line levels. Any other value writes the line without a level name.
constexpr int LOG_LEVEL_RAW = -1;
constexpr int LOG_LEVEL_ERROR = 0;
constexpr int LOG_LEVEL_WARNING = 1;
constexpr int LOG_LEVEL_INFO = 2;
constexpr int LOG_LEVEL_DEBUG = 3;

// The logger (one per process).
struct Logger;

// Where the logger's lines go. The writer of the console and the log file (core/logfile) needs files, paths and the
// command line, which themselves log, so it sits above them and hands itself in before main; until a sink is
// handed in, lines are dropped.
struct LogSink {
    // Writes a masked piece of a line to the console and the log file as the flags ask, the stamp first with the
    // prefix flag.
    void (*write)(const char *text, bool prefix);
    // Writes masked text to the console alone.
    void (*writeConsole)(const char *text);
};

// The logger, made on first use.
Logger *Log_Get();

// The logger's level (-1 until Log_Init); Log_SetLevel stores a level; true.
int Log_GetLevel(Logger *logger);
bool Log_SetLevel(Logger *logger, int level);

// With the filter on, a line whose level (0 to 3) is above the logger's is not written; lines without a level and
// every line while the logger has no level (-1) are. Off until set: components choose their own lines, and a program
// that offers its users a level turns it on; true.
bool Log_SetLevelFilter(Logger *logger, bool on);

// The name of a level ("ERROR" ... "DEBUG"), or null outside 0 to 3; Log_ParseLevel gives the level of a name
// (ERROR for any other name).
const char *Log_LevelName(int level);
int Log_ParseLevel(const char *name);

// True when the console (0x1) or the file (0x2) flag is set.
bool Log_IsEnabled();

// The verbose level of a component name from `verbose` (every name has 0 with flag 0x4); none when it has none.
// A null name stops the program.
std::optional<int> Log_GetVerboseLevel(Logger *logger, const char *name);

// Replaces the per-component verbose levels with those of a `verbose` value ("name,2name,!name"; "" has none); true.
bool Log_SetVerbose(Logger *logger, std::string_view value);

// True when the component has a verbose level of at least the given level.
bool Debug_IsVerbose(const char *name, int level);

// Writes one line with stamp, level name and indentation; true.
bool Debug_Log(int level, const char *file, int line, int indent, const char *format, ...);

// Debug_Log with an argument list; without the prefix flag the line has no stamp; true.
bool Debug_LogV(int level, const char *file, int line, int indent, bool prefix, const char *format, va_list args);

// Formats and writes one line under the logger's lock (nothing while logging is off); true.
bool Log_PrintV(Logger *logger, int level, const char *file, int line, int indent, bool prefix, const char *format,
                va_list args);

// Writes the text with the time prefix and no level, then a line feed (nothing while every flag is off); true.
bool Log_PrintRaw(Logger *logger, const char *text, size_t length);

// Log_PrintRaw of a text; true.
bool Debug_Print(const char *text);

// A line without stamp, level or indentation; true.
bool Debug_PrintBare(const char *format, ...);

// A DEBUG line; the print function of Debug_HexDumpLog (the context is unused).
void Debug_LogLine(void *context, const char *format, ...);

// Writes a piece of a line to the console and the file as the flags ask, its secrets masked (Output_Text), through
// the sink; with the prefix flag the stamp comes first. True.
bool Log_Write(Logger *logger, const char *text, bool prefix);

// Hands in where lines go (null: nowhere); true.
bool Log_SetSink(Logger *logger, const LogSink *sink);

// Log lines from the calling source location.
#define LOG_ERROR(...) Debug_Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, 0, __VA_ARGS__)
#define LOG_WARNING(...) Debug_Log(LOG_LEVEL_WARNING, __FILE__, __LINE__, 0, __VA_ARGS__)
#define LOG_INFO(...) Debug_Log(LOG_LEVEL_INFO, __FILE__, __LINE__, 0, __VA_ARGS__)
#define LOG_DEBUG(...) Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, __VA_ARGS__)

// Debug_HexDump from offset 0 into the log as DEBUG lines; false when the dump could not run.
bool Debug_HexDumpLog(bool textColumn, const void *data, int32_t length);
