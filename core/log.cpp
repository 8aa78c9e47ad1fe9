// The process-wide logger: lines are formatted before the lock is taken and written whole under it, to the console
// and to a log file that opens lazily, names itself by date, id and process, and is retried when it cannot open.
#include "core/log.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/file.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/redact.h"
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

constexpr int kOpenRetries = 10;
constexpr int kOpenRetryPauseMs = 100;
constexpr int kMaxIndentBlanks = 512;
// Cached "no level" answers of the verbose look-up, and excluded entries of the verbose list.
constexpr int kNoLevel = -2;

struct VerboseEntry {
    std::string pattern;
    int level;
};

int OpenLogFile(const char *path, bool append) {
    const uint32_t mode =
        FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TEXT | (append ? FILE_OPEN_APPEND : FILE_OPEN_TRUNCATE);
    return Platform_OpenFileDescriptor(path, mode, FILE_SHARE_DENY_NONE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
}

void PauseBetweenOpens(int milliseconds) {
    Platform_Sleep(static_cast<uint32_t>(milliseconds));
}

constexpr LogFileOps kSystemFileOps = {OpenLogFile, PauseBetweenOpens};

// The formatted line of the calling thread, reused from line to line.
thread_local std::string t_line;
// The calling thread's "T<id> " text, made at its first line.
thread_local std::string t_threadText;

} // namespace

struct Logger {
    // Recursive, so that a fatal stop raised while a line is being written can still write its own line.
    std::recursive_mutex lock;
    std::atomic<int> level{LOG_LEVEL_RAW};
    std::atomic<bool> levelFilter{false};
    int openRetryCount = kOpenRetries;
    double stampTime = -1;
    std::string stampText;
    int dayYear = -1, dayMonth = -1, dayOfMonth = -1;
    std::string dayText;
    int file = -1;
    bool console = false;
    std::string baseName;
    std::string fileId;
    std::string fileName;
    bool nameChanged = true;
    std::string processText;
    LogFileOps ops = kSystemFileOps;

    // The verbose list is replaced only by Log_Init; the cache fills from any thread.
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

// The file id ends up inside a file name: separators would let it name a file in another folder.
std::string FileIdText(std::string id) {
    std::replace_if(
        id.begin(), id.end(), [](char c) { return File_IsSeparator(c); }, '_');
    return id;
}

void CloseFileLocked(Logger *logger) {
    Platform_CloseFileDescriptor(&logger->file);
}

// Composes the file name again when the name or the day changed; a changed name closes the open file.
const std::string &FileNameLocked(Logger *logger) {
    const uint32_t flags = Debug_Flags();
    if ((flags & DEBUG_FLAG_PER_DAY) != 0) {
        const double now = Time_GetWallClock();
        struct tm fields {};
        Time_GmTime(&fields, now, nullptr);
        if (fields.tm_mday != logger->dayOfMonth || fields.tm_mon != logger->dayMonth ||
            fields.tm_year != logger->dayYear) {
            Time_Format(now, TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_YEAR, &logger->dayText);
            std::replace(logger->dayText.begin(), logger->dayText.end(), '/', '.');
            logger->dayYear = fields.tm_year;
            logger->dayMonth = fields.tm_mon;
            logger->dayOfMonth = fields.tm_mday;
            logger->nameChanged = true;
        }
    }
    if (!logger->nameChanged)
        return logger->fileName;
    logger->nameChanged = false;
    std::string name;
    if (!logger->baseName.empty()) {
        std::string_view extension = File_GetExtension(logger->baseName, true);
        name = File_RemoveExtension(logger->baseName);
        if ((flags & DEBUG_FLAG_PER_DAY) != 0)
            name += "." + logger->dayText;
        if (!logger->fileId.empty())
            name += "." + logger->fileId;
        if ((flags & DEBUG_FLAG_PER_PROCESS) != 0) {
            uint32_t processId = Platform_GetProcessId();
            name += ".P" + std::to_string(processId != 0 ? processId : Platform_GetProcessId());
        }
        name += extension.empty() ? std::string_view(".log") : extension;
    }
    // The same name again keeps the open file: opening it anew would truncate the lines already written.
    if (name != logger->fileName) {
        CloseFileLocked(logger);
        logger->fileName = std::move(name);
    }
    return logger->fileName;
}

const std::string &ProcessText(Logger *logger) {
    if (logger->processText.empty())
        logger->processText = "[" + std::to_string(Platform_GetProcessId()) + "] ";
    return logger->processText;
}

const std::string &ThreadText() {
    if (t_threadText.empty())
        t_threadText = Str_Format("T%X ", Platform_GetCurrentThreadId());
    return t_threadText;
}

} // namespace

Logger *Log_Get() {
    // Never destroyed: objects torn down at exit may still log.
    static Logger *logger = new Logger;
    return logger;
}

bool Log_Init(Logger *logger, const char *commandLine, const char *path, int level) {
    CHECK_POINTER(logger);
    Log_SetLevel(logger, level);
    std::string fileId = FileIdText(CmdLine_GetOptionValue(commandLine, "debugfileid").value_or(std::string()));
    {
        std::lock_guard guard(logger->lock);
        logger->fileId = std::move(fileId);
    }
    Log_SetFileName(logger, path != nullptr ? path : "");
    std::vector<VerboseEntry> verbose;
    if (Log_IsEnabled())
        verbose = ParseVerbose(CmdLine_GetOptionValue(commandLine, "verbose").value_or(std::string()));
    std::unique_lock guard(logger->verboseLock);
    logger->verbose = std::move(verbose);
    logger->verboseCache.clear();
    return true;
}

bool Log_SetFileName(Logger *logger, const char *path) {
    CHECK_POINTER(logger);
    CHECK_POINTER(path);
    const uint32_t flags = Debug_Flags();
    // The folder is made before the new name takes effect, so that a failure line goes to the old file and does
    // not start a retry series on a file that cannot open yet.
    if ((flags & DEBUG_FLAG_FILE) != 0 && *path != '\0') {
        const std::string_view folder = File_GetDirectory(path);
        if (!folder.empty() && !File_IsDirectoryFollowLink(std::string(folder).c_str()))
            File_CreateDirectories(path, true);
    }
    std::lock_guard guard(logger->lock);
    if (logger->console && (flags & DEBUG_FLAG_CONSOLE) == 0) {
        Platform_FreeConsole();
        logger->console = false;
    }
    logger->baseName = path;
    if (flags != 0) {
        if ((flags & DEBUG_FLAG_CONSOLE) != 0 && !logger->console) {
            Platform_AllocConsole();
            Platform_InitConsole();
            logger->console = true;
            Platform_SetConsoleTitle(path);
        }
        if ((flags & DEBUG_FLAG_FILE) == 0)
            CloseFileLocked(logger);
        logger->nameChanged = true;
    }
    return true;
}

std::string Log_GetFileName(Logger *logger) {
    CHECK_POINTER(logger);
    std::lock_guard guard(logger->lock);
    return FileNameLocked(logger);
}

std::string Log_GetBaseFileName(Logger *logger) {
    CHECK_POINTER(logger);
    std::lock_guard guard(logger->lock);
    return logger->baseName;
}

std::string Log_GetSiblingFileName(Logger *logger, const char *suffix) {
    CHECK_POINTER(suffix);
    const std::string name = Log_GetFileName(logger);
    if (name.empty())
        return name;
    return std::string(File_RemoveExtension(name)) + "." + suffix;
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
    Log_Write(logger, line.c_str(), prefix, false);
    return true;
}

bool Log_PrintRaw(Logger *logger, const char *text, size_t length) {
    CHECK_POINTER(logger);
    if (Debug_Flags() == 0)
        return true;
    std::string line(text != nullptr ? text : "", text != nullptr ? length : 0);
    line += '\n';
    Log_Write(logger, line.c_str(), true, false);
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

bool Log_Write(Logger *logger, const char *text, bool prefix, bool locked) {
    CHECK_POINTER(logger);
    CHECK_POINTER(text);
    // Every line passes here, whatever wrote it and at whatever level: the one place where no secret gets past.
    const std::string shown = Redact_Text(text);
    text = shown.c_str();
    std::unique_lock guard(logger->lock, std::defer_lock);
    if (!locked)
        guard.lock();
    const uint32_t flags = Debug_Flags();
    const bool toConsole = (flags & DEBUG_FLAG_CONSOLE) != 0;
    const bool toFile = (flags & DEBUG_FLAG_FILE) != 0;
    std::string consoleText;
    std::string fileText;
    if (prefix) {
        const double now = Time_GetWallClock();
        if (now != logger->stampTime) {
            logger->stampTime = now;
            Time_Format(now, TIME_FORMAT_LOCAL_ISO, &logger->stampText);
            logger->stampText += ' ';
        }
        consoleText = logger->stampText + ProcessText(logger);
        fileText = logger->stampText;
        if ((flags & DEBUG_FLAG_THREAD) != 0) {
            consoleText += ThreadText();
            fileText += ThreadText();
        }
    }
    if (toConsole)
        Log_WriteConsole(logger, (consoleText + text).c_str());
    if (toFile)
        Log_OpenFile(logger, (fileText + text).c_str());
    return true;
}

bool Log_WriteConsole(Logger *logger, const char *text) {
    CHECK_POINTER(logger);
    CHECK_POINTER(text);
    size_t written = 0;
    Platform_WriteConsole(Platform_GetConsoleOutput(), text, strlen(text), &written);
    return true;
}

bool Log_OpenFile(Logger *logger, const char *text) {
    CHECK_POINTER(logger);
    CHECK_POINTER(text);
    const uint32_t flags = Debug_Flags();
    if ((flags & DEBUG_FLAG_FILE) == 0)
        return false;
    std::lock_guard guard(logger->lock);
    const std::string &name = FileNameLocked(logger);
    if (name.empty())
        return false;
    if (logger->file < 0 && (flags & DEBUG_FLAG_CONSOLE) != 0)
        Platform_SetConsoleTitle(name.c_str());
    for (int attempt = 0; logger->file < 0 && attempt < logger->openRetryCount; ++attempt) {
        if (attempt > 0)
            logger->ops.sleep(kOpenRetryPauseMs);
        logger->file = logger->ops.open(name.c_str(), (flags & DEBUG_FLAG_APPEND) != 0);
    }
    if (logger->file < 0) {
        logger->openRetryCount = 1;
        return false;
    }
    Platform_WriteFileDescriptor(logger->file, text, strlen(text));
    if ((flags & DEBUG_FLAG_COMMIT) != 0)
        Platform_CommitFileDescriptor(logger->file);
    logger->openRetryCount = kOpenRetries;
    return true;
}

bool Log_SetFileOps(Logger *logger, const LogFileOps *ops) {
    CHECK_POINTER(logger);
    std::lock_guard guard(logger->lock);
    logger->ops = ops != nullptr ? *ops : kSystemFileOps;
    return true;
}

bool Log_CloseFile(Logger *logger) {
    CHECK_POINTER(logger);
    std::lock_guard guard(logger->lock);
    CloseFileLocked(logger);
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
    if ((Debug_Flags() & DEBUG_FLAG_CONSOLE) == 0)
        Log_WriteConsole(logger, (Redact_Text(std::string_view(text, length)) + "\n").c_str());
}

[[maybe_unused]] const bool g_abortWriterInstalled = Debug_SetAbortWriter(WriteAbortLine);

} // namespace
