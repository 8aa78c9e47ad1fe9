// The process-wide logger: lines are formatted and masked here, then handed whole to the sink that writes them
// (core/logfile); the level filter and the verbose levels decide which lines are made at all.
#include "core/log.h"

#include "core/check.h"
#include "core/output.h"
#include "core/str.h"
#include "core/strformat.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr StringTableEntry kLevelNames[] = {
    {LOG_LEVEL_ERROR, "ERROR"},
    {LOG_LEVEL_WARNING, "WARNING"},
    {LOG_LEVEL_INFO, "INFO"},
    {LOG_LEVEL_DEBUG, "DEBUG"},
};

constexpr int kMaxIndentBlanks = 512;
// Cached "no level" answers of the verbose look-up, and excluded entries of the verbose list.
constexpr int kNoLevel = -2;

struct VerboseEntry {
    std::string pattern;
    int level;
};

// The formatted line of the calling thread, reused from line to line.
thread_local std::string t_line;

} // namespace

struct Logger {
    std::atomic<int> level{LOG_LEVEL_RAW};
    std::atomic<bool> levelFilter{false};
    std::atomic<const LogSink *> sink{nullptr};

    // The verbose list is replaced only by Log_SetVerbose; the cache fills from any thread.
    std::shared_mutex verboseLock;
    std::vector<VerboseEntry> verbose;
    std::unordered_map<std::string, int> verboseCache;
};

namespace {

std::vector<VerboseEntry> ParseVerbose(std::string_view value) {
    std::vector<VerboseEntry> entries;
    if (value.empty())
        return entries;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        std::string_view entry =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        int level = 1;
        bool excluded = false;
        if (!entry.empty() && entry[0] == '!') {
            excluded = true;
            entry.remove_prefix(1);
        }
        size_t digits = 0;
        while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9')
            ++digits;
        if (digits > 0 && !excluded) {
            long long parsed = 0;
            std::from_chars(entry.data(), entry.data() + digits, parsed);
            level = static_cast<int>(std::min<long long>(parsed, INT_MAX));
        }
        entry.remove_prefix(digits);
        entries.push_back({std::string(entry), excluded ? kNoLevel : level});
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return entries;
}

} // namespace

Logger *Log_Get() {
    // Never destroyed: objects torn down at exit may still log.
    static Logger *logger = new Logger;
    return logger;
}

int Log_GetLevel(Logger *logger) {
    CHECK_POINTER(logger);
    return logger->level;
}

bool Log_SetLevel(Logger *logger, int level) {
    CHECK_POINTER(logger);
    logger->level = level;
    return true;
}

bool Log_SetLevelFilter(Logger *logger, bool on) {
    CHECK_POINTER(logger);
    logger->levelFilter = on;
    return true;
}

const char *Log_LevelName(int level) {
    if (level < LOG_LEVEL_ERROR || level > LOG_LEVEL_DEBUG)
        return nullptr;
    return Str_TableFindName(kLevelNames, level);
}

int Log_ParseLevel(const char *name) {
    CHECK_POINTER(name);
    return Str_TableFindValue(kLevelNames, name);
}

bool Log_IsEnabled() {
    return (Debug_Flags() & (DEBUG_FLAG_CONSOLE | DEBUG_FLAG_FILE)) != 0;
}

std::optional<int> Log_GetVerboseLevel(Logger *logger, const char *name) {
    CHECK_POINTER(logger);
    CHECK_POINTER(name);
    if ((Debug_Flags() & DEBUG_FLAG_ALL_VERBOSE) != 0)
        return 0;
    {
        std::shared_lock guard(logger->verboseLock);
        if (logger->verbose.empty())
            return std::nullopt;
        auto cached = logger->verboseCache.find(name);
        if (cached != logger->verboseCache.end())
            return cached->second >= 0 ? std::optional<int>(cached->second) : std::nullopt;
    }
    std::unique_lock guard(logger->verboseLock);
    int level = kNoLevel;
    for (const VerboseEntry &entry : logger->verbose) {
        if (!Str_MatchWildcardNoCase(name, entry.pattern.c_str()))
            continue;
        if (entry.level == kNoLevel) {
            level = kNoLevel;
            break;
        }
        level = entry.level;
    }
    logger->verboseCache[name] = level;
    return level >= 0 ? std::optional<int>(level) : std::nullopt;
}

bool Log_SetVerbose(Logger *logger, std::string_view value) {
    CHECK_POINTER(logger);
    std::vector<VerboseEntry> verbose = ParseVerbose(value);
    std::unique_lock guard(logger->verboseLock);
    logger->verbose = std::move(verbose);
    logger->verboseCache.clear();
    return true;
}

bool Debug_IsVerbose(const char *name, int level) {
    const std::optional<int> verbose = Log_GetVerboseLevel(Log_Get(), name);
    return verbose.has_value() && *verbose >= level;
}

bool Debug_Log(int level, const char *file, int line, int indent, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(level, file, line, indent, true, format, args);
    va_end(args);
    return true;
}

bool Debug_LogV(int level, const char *file, int line, int indent, bool prefix, const char *format, va_list args) {
    return Log_PrintV(Log_Get(), level, file, line, indent, prefix, format, args);
}

bool Log_PrintV(Logger *logger, int level, const char *, int, int indent, bool prefix, const char *format,
                va_list args) {
    CHECK_POINTER(logger);
    if (!Log_IsEnabled())
        return true;
    // Tested before the line is formatted: a filtered DEBUG line costs no more than the comparison.
    if (logger->levelFilter && level >= LOG_LEVEL_ERROR && level <= LOG_LEVEL_DEBUG && level > logger->level &&
        logger->level >= LOG_LEVEL_ERROR)
        return true;
    std::string &line = t_line;
    line.clear();
    if (const char *name = Log_LevelName(level)) {
        line += name;
        line += " - ";
    }
    if (indent > 0)
        line.append(static_cast<size_t>(std::min(indent, kMaxIndentBlanks / 4)) * 4, ' ');
    Str_FormatAppendV(line, format, args);
    line += '\n';
    Log_Write(logger, line.c_str(), prefix);
    return true;
}

bool Log_PrintRaw(Logger *logger, const char *text, size_t length) {
    CHECK_POINTER(logger);
    if (Debug_Flags() == 0)
        return true;
    std::string line(text != nullptr ? text : "", text != nullptr ? length : 0);
    line += '\n';
    Log_Write(logger, line.c_str(), true);
    return true;
}

bool Debug_Print(const char *text) {
    CHECK_POINTER(text);
    return Log_PrintRaw(Log_Get(), text, strlen(text));
}

bool Debug_PrintBare(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(4, nullptr, 0, 0, false, format, args);
    va_end(args);
    return true;
}

void Debug_LogLine(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(LOG_LEVEL_DEBUG, nullptr, 0, 0, true, format, args);
    va_end(args);
}

bool Log_Write(Logger *logger, const char *text, bool prefix) {
    CHECK_POINTER(logger);
    CHECK_POINTER(text);
    // Every line passes here, whatever wrote it and at whatever level: the writer masks and bounds it.
    const std::string shown = Output_Text(text);
    if (const LogSink *sink = logger->sink.load())
        sink->write(shown.c_str(), prefix);
    return true;
}

bool Log_SetSink(Logger *logger, const LogSink *sink) {
    CHECK_POINTER(logger);
    logger->sink = sink;
    return true;
}

bool Debug_HexDumpLog(bool textColumn, const void *data, int32_t length) {
    return Debug_HexDump(nullptr, Debug_LogLine, textColumn, 0, data, length);
}

// ---- The debug flag word ----

namespace {
std::atomic<uint32_t> g_debugFlags{0};
} // namespace

uint32_t Debug_Flags() {
    return g_debugFlags;
}

bool Debug_SetFlags(uint32_t flags) {
    if ((flags & DEBUG_FLAG_PER_PROCESS) != 0 && (flags & DEBUG_FLAG_APPEND) == 0)
        FATAL("Process logging requires append to be on");
    g_debugFlags = flags;
    return true;
}

// ---- The fatal path's writer ----

namespace {

// The "ABORT - ..." line goes into the log, and to the console as well when the log has none of its own.
void WriteAbortLine(const char *text, size_t length) {
    Logger *logger = Log_Get();
    Log_PrintRaw(logger, text, length);
    if ((Debug_Flags() & DEBUG_FLAG_CONSOLE) != 0)
        return;
    const std::string shown = Output_Text(std::string_view(text, length)) + "\n";
    // Before the writer is handed in, the fatal path's own stream is the console.
    if (const LogSink *sink = logger->sink.load())
        sink->writeConsole(shown.c_str());
    else
        Debug_WriteStandardError(shown.data(), shown.size());
}

[[maybe_unused]] const bool g_abortWriterInstalled = Debug_SetAbortWriter(WriteAbortLine);

} // namespace
