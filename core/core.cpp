// Core start-up and shutdown, the fatal path, and the core's small utilities: date and duration texts, hex dumps,
// random bytes and the credits of the libraries the program is built from.
#include "core/core.h"

#include "core/cmdline.h"
#include "core/console.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strformat.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

namespace {

struct CoreData {
    std::atomic<uint32_t> main_thread_id{0};
    std::atomic<uint32_t> process_id{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<int32_t> exit_code{0};
};

CoreData g_core;
std::atomic<DebugAbortCallback> g_abortCallback{nullptr};
thread_local bool t_aborting = false;

#include "core/credits-archive.inc"

constexpr const char *kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char *kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Where `{macro}` expansion of log names and log folders happens. Until the expansion module is in place the text
// is taken as it stands.
std::string ExpandLogMacros(std::string_view text) {
    return std::string(text);
}

// ---- Texts of numbers, the same on every machine whatever the process locale ----

void AppendInt(std::string &out, long long value, int width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    (void)ec;
    const int length = static_cast<int>(end - digits);
    if (value < 0)
        out += '-';
    if (length < width)
        out.append(static_cast<size_t>(width - length), '0');
    out.append(digits, end);
}

// Seconds with three decimals, zero-padded to six characters ("05.123"). The milliseconds are cut, not rounded, so
// that a stamp never reads 60.000.
void AppendSeconds(std::string &out, double seconds) {
    const long long millis = static_cast<long long>(std::floor(seconds * 1000.0 + 1e-6));
    AppendInt(out, millis / 1000, 2);
    out += '.';
    AppendInt(out, millis % 1000, 3);
}

// printf's "%0.2g" of the seconds with their fraction.
void AppendShortSeconds(std::string &out, double seconds) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::general, 2);
    (void)ec;
    out.append(text, end);
}

// The day of the week of a date, 0 = Sunday.
int DayOfWeek(int year, int month, int day) {
    static constexpr int kMonthOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3)
        year -= 1;
    return (day + year + year / 4 - year / 100 + year / 400 + kMonthOffsets[(month - 1) % 12]) % 7;
}

// ---- HTTP dates ----

int MonthOfName(std::string_view word) {
    if (word.size() < 3)
        return -1;
    for (int i = 0; i < 12; ++i) {
        if (Str_EqualNNoCase(std::string(word.substr(0, 3)).c_str(), kMonthNames[i], 3))
            return i;
    }
    return -1;
}

bool IsDayName(std::string_view word) {
    for (int i = 0; i < 7; ++i) {
        if (Str_EqualNoCase(std::string(word).c_str(), kDayNames[i]) ||
            Str_EqualNoCase(std::string(word).c_str(), kShortDayNames[i]))
            return true;
    }
    return false;
}

bool ParseNumber(std::string_view word, int *value) {
    if (word.empty() || word.size() > 9)
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
    return ec == std::errc() && end == word.data() + word.size();
}

bool ParseClock(std::string_view word, int *hour, int *minute, int *second) {
    const size_t first = word.find(':');
    const size_t last = word.rfind(':');
    if (first == std::string_view::npos || first == last)
        return false;
    return ParseNumber(word.substr(0, first), hour) && ParseNumber(word.substr(first + 1, last - first - 1), minute) &&
           ParseNumber(word.substr(last + 1), second) && *hour < 24 && *minute < 60 && *second <= 60;
}

// ---- Credits ----

uint32_t ReadLe(const unsigned char *p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// The text of the first entry of an in-memory zip archive (stored or deflated, sizes in its local header).
bool ReadFirstZipEntry(const unsigned char *archive, size_t size, std::string *text) {
    constexpr size_t kLocalHeader = 30;
    if (size < kLocalHeader || ReadLe(archive, 4) != 0x04034b50)
        return false;
    const uint32_t method = ReadLe(archive + 8, 2);
    const uint32_t crc = ReadLe(archive + 14, 4);
    const uint32_t packed = ReadLe(archive + 18, 4);
    const uint32_t unpacked = ReadLe(archive + 22, 4);
    const size_t dataStart = kLocalHeader + ReadLe(archive + 26, 2) + ReadLe(archive + 28, 2);
    if ((ReadLe(archive + 6, 2) & 0x9) != 0 || unpacked > 0x7FFFFFFF || dataStart > size || packed > size - dataStart)
        return false;
    text->assign(unpacked, '\0');
    if (method == 0) {
        if (packed != unpacked)
            return false;
        memcpy(text->data(), archive + dataStart, unpacked);
    } else if (method == 8) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef *>(archive + dataStart);
        stream.avail_in = packed;
        stream.next_out = reinterpret_cast<Bytef *>(text->data());
        stream.avail_out = unpacked;
        const int result = inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        if (result != Z_STREAM_END || stream.total_out != unpacked)
            return false;
    } else {
        return false;
    }
    return crc32(0, reinterpret_cast<const Bytef *>(text->data()), unpacked) == crc;
}

// Where a shown credits file would be opened for the user with the desktop's opener. Until the process-start
// module offers its shell open, the file is only written.
void OpenCreditsFile(const std::string &) {}

} // namespace

// ---- Options and start-up ----

uint32_t Debug_ParseOptions(const char *commandLine) {
    uint32_t flags = 0;
    bool logging = Platform_CheckDebugKey(&flags);
    if (CmdLine_HasOption(commandLine, "debug")) {
        logging = true;
        if (std::optional<std::string> level = CmdLine_GetOptionValue(commandLine, "debug"))
            Log_SetLevel(Log_Get(), Log_ParseLevel(level->c_str()));
    }
    if (CmdLine_HasOption(commandLine, "debugfile")) {
        flags |= DEBUG_FLAG_DESKTOP;
        logging = true;
    }
    if (CmdLine_HasOption(commandLine, "debugthread")) {
        flags |= DEBUG_FLAG_THREAD;
        logging = true;
    }
    if (CmdLine_HasOption(commandLine, "perday")) {
        flags |= DEBUG_FLAG_PER_DAY | DEBUG_FLAG_APPEND;
        logging = true;
    }
    if (CmdLine_HasOption(commandLine, "perprocess"))
        flags |= DEBUG_FLAG_PER_PROCESS | DEBUG_FLAG_APPEND | DEBUG_FLAG_FILE;
    else if (logging)
        flags |= DEBUG_FLAG_FILE;
    if (CmdLine_HasOption(commandLine, "cmdline"))
        flags |= DEBUG_FLAG_CMDLINE;
    if (CmdLine_HasOption(commandLine, "window"))
        flags |= DEBUG_FLAG_CONSOLE;
    if (CmdLine_HasOption(commandLine, "commit"))
        flags |= DEBUG_FLAG_COMMIT;
    if (CmdLine_HasOption(commandLine, "append"))
        flags |= DEBUG_FLAG_APPEND;
    if (CmdLine_HasOption(commandLine, "memorytracking"))
        flags |= DEBUG_FLAG_MEMORY_TRACKING;
    if (CmdLine_HasOption(commandLine, "memorycrt")) {
        if ((flags & DEBUG_FLAG_MEMORY_TRACKING) != 0)
            LOG_ERROR("%s is not compatible with %s", "memorycrt", "memorytracking");
        else
            flags |= DEBUG_FLAG_MEMORY_CRT;
    }
    if (CmdLine_HasOption(commandLine, "memorytest"))
        flags |= DEBUG_FLAG_MEMORY_TEST;
    if (CmdLine_HasOption(commandLine, "memoryreport"))
        flags |= DEBUG_FLAG_MEMORY_REPORT;
    return flags;
}

bool Core_Init(const char *logName, const char *version, uint32_t flags) {
    CHECK_ASSERT(g_core.main_thread_id == 0, "Core already initialized");
    Memory_Init(flags);
    g_core.main_thread_id = Platform_GetCurrentThreadId();
    g_core.process_id = Platform_GetProcessId();
    Debug_SetFlags(flags);

    const char *commandLine = CmdLine_GetText();
    const std::string name = ExpandLogMacros(logName != nullptr ? logName : "");

    std::string folder;
    if (File_IsAbsolute(name)) {
        folder = File_GetDirectory(name);
    } else if ((flags & DEBUG_FLAG_DESKTOP) != 0) {
        folder = Platform_GetDirectory(DirectoryType_UserDesktop);
        if (folder.empty())
            folder = Platform_GetModuleLogDirectory(nullptr);
    } else if (std::optional<std::string> debugDir = CmdLine_GetOptionValue(commandLine, "debugdir")) {
        folder = ExpandLogMacros(*debugDir);
    } else {
        folder = Platform_GetModuleLogDirectory(nullptr);
    }
    if (Str_StartsWithNoCase(folder.c_str(), "\\\\?\\UNC\\"))
        folder.replace(0, 8, "\\\\");
    else if (folder.compare(0, 4, "\\\\?\\") == 0)
        folder.erase(0, 4);
    if (!folder.empty()) {
        File_ExpandPath(folder);
        File_FixPath(folder, true);
    }

    std::string path = folder;
    const std::string_view fileName = File_GetNameView(name);
    path += fileName.empty() ? std::string_view("debug.log") : fileName;

    // A level asked for with `debug=LEVEL` stands; otherwise console-only logging shows INFO and the rest DEBUG.
    Logger *logger = Log_Get();
    int level = Log_GetLevel(logger);
    if (level < LOG_LEVEL_ERROR)
        level = (flags & DEBUG_FLAG_CONSOLE) != 0 && (flags & DEBUG_FLAG_FILE) == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG;
    Log_Init(logger, commandLine, path.c_str(), level);

    Debug_LogHeader(commandLine, version);
    Core_ShowCredits(commandLine);
    Class_Init();
    srand(static_cast<unsigned>(time(nullptr)));
    return true;
}

int32_t Core_Uninit() {
    CHECK_ASSERT(g_core.main_thread_id != 0, "Debug already uninitialized");
    Class_Uninit();
    Memory_Uninit();
    g_core.main_thread_id = 0;
    return g_core.exit_code;
}

bool Core_SetExitCode(int32_t code) {
    g_core.exit_code = code;
    return true;
}

int32_t Core_GetExitCode() {
    return g_core.exit_code;
}

uint32_t Core_GetProcessId() {
    return g_core.process_id;
}

bool Core_SetConsoleHandler(CoreConsoleHandler handler) {
    return Platform_SetShutdownHandler(handler);
}

uint32_t Debug_Flags() {
    return g_core.flags;
}

bool Debug_SetFlags(uint32_t flags) {
    if ((flags & DEBUG_FLAG_PER_PROCESS) != 0 && (flags & DEBUG_FLAG_APPEND) == 0)
        FATAL("Process logging requires append to be on");
    g_core.flags = flags;
    return true;
}

bool Debug_LogHeader(const char *commandLine, const char *version) {
    Logger *logger = Log_Get();
    const char *levelName = Log_LevelName(Log_GetLevel(logger));
    Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Log Level: %s", levelName != nullptr ? levelName : "");
    if ((Debug_Flags() & DEBUG_FLAG_FILE) != 0)
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Log Filename: %s", Log_GetFileName(logger).c_str());
    if (version != nullptr)
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Version: %s", version);
    if (std::optional<std::string> fileVersion = VersionInfo_GetOwnValue("fileVersion"))
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "File Version: %s", fileVersion->c_str());
    std::optional<std::string> productName = VersionInfo_GetOwnValue("productName");
    std::optional<std::string> productVersion = VersionInfo_GetOwnValue("productVersion");
    if (productName && productVersion)
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Product Version: %s %s", productName->c_str(),
                  productVersion->c_str());
    if (std::optional<std::string> company = VersionInfo_GetOwnValue("companyName"))
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Company: %s", company->c_str());
    if (commandLine != nullptr && *commandLine != '\0')
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Command Line: %s", commandLine);
    return true;
}

// ---- The fatal path ----

void Debug_Abort(const char *file, int line, const char *format, ...) {
    // A check that fails while the abort itself runs (in the formatter or the logger) ends the process at once.
    if (t_aborting) {
        static const char kNested[] = "ABORT - fatal error while stopping\n";
        size_t written = 0;
        Platform_WriteConsole(Platform_GetStdHandle(PlatformStdHandle_Error), kNested, sizeof kNested - 1, &written);
        _exit(1);
    }
    t_aborting = true;

    std::string message;
    va_list args;
    va_start(args, format);
    Str_FormatV(format, message, args);
    va_end(args);

    const std::string text = Str_Format("ABORT - %s (%s:%d)", message.c_str(), file, line);
    Logger *logger = Log_Get();
    Log_PrintRaw(logger, text.c_str(), text.size());
    // The line reaches the console even when the log has no console of its own.
    if ((Debug_Flags() & DEBUG_FLAG_CONSOLE) == 0)
        Log_WriteConsole(logger, (text + "\n").c_str());

    if (DebugAbortCallback callback = g_abortCallback.load())
        callback(file, line, text.c_str());
    Debug_BreakAndExit();
}

bool Debug_SetAbortCallback(DebugAbortCallback callback) {
    g_abortCallback.store(callback);
    return true;
}

void Debug_BreakAndExit() {
    if (Platform_IsDebuggerPresent())
        raise(SIGTRAP);
    _exit(1);
}

bool Core_FillRandom(void *buffer, size_t size) {
    if (size == 0)
        return true;
    CHECK_POINTER(buffer);
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            Debug_Abort(__FILE__, __LINE__, "Assertion failed (%s) Crypt unable to fill buffer (%zu:%zu)", "size > 0",
                        size, filled);
        filled += static_cast<size_t>(got);
    }
    return true;
}

// ---- Times ----

bool Time_Format(double time, uint32_t flags, std::string *out) {
    CHECK_POINTER(out);
    out->clear();
    if (time < 0)
        return false;
    struct tm fields {};
    double seconds = 0;
    if ((flags & TIME_FORMAT_LOCAL_ISO) != 0) {
        const int64_t whole = static_cast<int64_t>(time);
        if (!Time_LocalTime(whole, &fields))
            return false;
        // The local fields read as UTC differ from the time by the zone's offset, daylight saving included.
        const int64_t offset = Time_MakeTime(&fields) - whole;
        AppendInt(*out, fields.tm_year + 1900, 4);
        *out += '-';
        AppendInt(*out, fields.tm_mon + 1, 2);
        *out += '-';
        AppendInt(*out, fields.tm_mday, 2);
        *out += 'T';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        AppendSeconds(*out, fields.tm_sec + (time - static_cast<double>(whole)));
        const int64_t magnitude = offset < 0 ? -offset : offset;
        *out += offset < 0 ? '-' : '+';
        AppendInt(*out, magnitude / 3600, 2);
        if ((magnitude % 3600) / 60 != 0) {
            *out += ':';
            AppendInt(*out, (magnitude % 3600) / 60, 2);
        }
        return true;
    }
    if (!Time_GmTime(&fields, time, &seconds))
        return false;
    const int year = fields.tm_year + 1900;
    const int month = fields.tm_mon + 1;
    if ((flags & TIME_FORMAT_UTC_ISO) != 0) {
        AppendInt(*out, year, 4);
        *out += '-';
        AppendInt(*out, month, 2);
        *out += '-';
        AppendInt(*out, fields.tm_mday, 2);
        *out += 'T';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        AppendSeconds(*out, seconds);
        *out += 'Z';
        return true;
    }
    const int weekday = DayOfWeek(year, month, fields.tm_mday);
    if ((flags & (TIME_FORMAT_GMT_SHORT | TIME_FORMAT_GMT_DASHED | TIME_FORMAT_HTTP)) != 0) {
        const bool dashed = (flags & TIME_FORMAT_GMT_SHORT) == 0 && (flags & TIME_FORMAT_GMT_DASHED) != 0;
        const bool fullYear = (flags & (TIME_FORMAT_GMT_SHORT | TIME_FORMAT_GMT_DASHED)) == 0;
        *out += dashed ? kDayNames[weekday] : kShortDayNames[weekday];
        *out += ", ";
        AppendInt(*out, fields.tm_mday, 2);
        *out += dashed ? '-' : ' ';
        *out += kMonthNames[fields.tm_mon];
        *out += dashed ? '-' : ' ';
        if (fullYear)
            AppendInt(*out, year, 1);
        else
            AppendInt(*out, year % 100, 2);
        *out += ' ';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        AppendInt(*out, fields.tm_sec, 2);
        *out += " GMT";
        return true;
    }

    const bool unpadded = (flags & TIME_FORMAT_UNPADDED) != 0;
    const int width = unpadded ? 1 : 2;
    auto join = [&](char separator) {
        if (!out->empty() && out->back() != ' ')
            *out += separator;
    };
    if ((flags & TIME_FORMAT_MONTH) != 0)
        AppendInt(*out, month, width);
    if ((flags & TIME_FORMAT_DAY) != 0) {
        join('/');
        AppendInt(*out, fields.tm_mday, width);
    }
    if ((flags & TIME_FORMAT_YEAR) != 0) {
        join('/');
        AppendInt(*out, unpadded ? year % 100 : year, width);
    }
    const bool anyDate = !out->empty();
    bool anyTime = false;
    auto timeField = [&](int value) {
        if (!anyTime && anyDate)
            *out += ' ';
        else if (anyTime)
            *out += ':';
        anyTime = true;
        AppendInt(*out, value, width);
    };
    if ((flags & TIME_FORMAT_HOUR) != 0)
        timeField(fields.tm_hour);
    if ((flags & TIME_FORMAT_MINUTE) != 0)
        timeField(fields.tm_min);
    if ((flags & TIME_FORMAT_SECOND) != 0) {
        if ((flags & TIME_FORMAT_FRACTION) == 0) {
            timeField(fields.tm_sec);
        } else {
            if (!anyTime && anyDate)
                *out += ' ';
            else if (anyTime)
                *out += ':';
            anyTime = true;
            if (unpadded)
                AppendShortSeconds(*out, seconds);
            else
                AppendSeconds(*out, seconds);
        }
    }
    return true;
}

std::string *Time_FormatDuration(std::string *out, double seconds, uint32_t flags) {
    CHECK_POINTER(out);
    out->clear();
    const double duration = seconds > 0 ? seconds : 0;
    const long long whole = (flags & DURATION_MILLISECONDS) != 0 ? static_cast<long long>(duration)
                                                                 : static_cast<long long>(std::llround(duration));
    // The small epsilon keeps fractions such as .3 from reading 299 ms.
    long long values[6] = {
        whole / 604800,      (whole / 86400) % 7,
        (whole / 3600) % 24, (whole / 60) % 60,
        whole % 60,          static_cast<long long>((duration - std::floor(duration)) * 1000.0 + 1e-6),
    };
    static constexpr uint32_t kUnitFlags[6] = {DURATION_WEEKS,   DURATION_DAYS,    DURATION_HOURS,
                                               DURATION_MINUTES, DURATION_SECONDS, DURATION_MILLISECONDS};
    static constexpr long long kUnitRatio[6] = {0, 7, 24, 60, 60, 1000};
    static constexpr const char *kShort[6] = {"w", "d", "h", "m", "s", "ms"};
    static constexpr const char *kWord[6] = {" week", " day", " hour", " minute", " second", " millisecond"};
    static constexpr int kPadding[6] = {2, 1, 2, 2, 2, 3};

    // Units that are not selected carry into the next smaller one, so that nothing is lost.
    if ((flags & DURATION_CARRY) != 0) {
        for (int i = 0; i < 5; ++i) {
            if ((flags & kUnitFlags[i]) == 0)
                values[i + 1] += values[i] * kUnitRatio[i + 1];
        }
    }
    const bool suffix = (flags & (DURATION_SHORT_UNITS | DURATION_WORD_UNITS)) != 0;
    int written = 0;
    for (int i = 0; i < 6; ++i) {
        if ((flags & kUnitFlags[i]) == 0)
            continue;
        if ((flags & DURATION_TWO_UNITS) != 0 && written == 2)
            break;
        if (values[i] < 1 && suffix && (flags & DURATION_ZERO_UNITS) == 0)
            continue;
        if (!out->empty())
            *out += ' ';
        AppendInt(*out, values[i], (flags & DURATION_PADDED) != 0 ? kPadding[i] : 1);
        if ((flags & DURATION_SHORT_UNITS) != 0)
            *out += kShort[i];
        if ((flags & DURATION_WORD_UNITS) != 0) {
            *out += kWord[i];
            if (values[i] != 1)
                *out += 's';
        }
        ++written;
    }
    return out;
}

bool Time_ToUtcFields(double time, struct tm *out) {
    if (out == nullptr || time < 0)
        return false;
    return Time_GmTime(out, time, nullptr);
}

double Time_FromFields(int hour, int minute, double second, int month, int day, int year) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = static_cast<int>(second);
    const int64_t whole = Time_MakeTime(&fields);
    if (whole == -1)
        return -1;
    return static_cast<double>(whole) + (second - std::floor(second));
}

double Time_ParseHttpDate(const char *text) {
    CHECK_POINTER(text);
    int day = -1, month = -1, year = -1, hour = -1, minute = 0, second = 0;
    const std::string_view all(text);
    size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && (all[i] == ' ' || all[i] == ',' || all[i] == '-' || all[i] == '\t'))
            ++i;
        const size_t begin = i;
        while (i < all.size() && all[i] != ' ' && all[i] != ',' && all[i] != '-' && all[i] != '\t')
            ++i;
        const std::string_view word = all.substr(begin, i - begin);
        if (word.empty())
            break;
        int number = 0;
        if (hour < 0 && ParseClock(word, &hour, &minute, &second))
            continue;
        if (month < 0 && (month = MonthOfName(word)) >= 0)
            continue;
        if (IsDayName(word) || Str_EqualNoCase(std::string(word).c_str(), "GMT") ||
            Str_EqualNoCase(std::string(word).c_str(), "UTC"))
            continue;
        if (!ParseNumber(word, &number))
            return 0;
        if (day < 0 && word.size() <= 2 && number >= 1 && number <= 31)
            day = number;
        else if (year < 0)
            year = word.size() <= 2 ? (number < 70 ? 2000 + number : 1900 + number) : number;
        else
            return 0;
    }
    if (day < 0 || month < 0 || year < 1970 || hour < 0)
        return 0;
    const double time = Time_FromFields(hour, minute, second, month + 1, day, year);
    if (time < 0 || time > 9007199254740992.0)
        return 0;
    return time;
}

// ---- Hex dumps ----

bool Debug_HexDump(void *context, HexDumpPrint print, bool textColumn, int32_t offset, const void *data,
                   int32_t length) {
    if (print == nullptr)
        return false;
    if (length <= 0)
        return true;
    CHECK_POINTER(data);
    const auto *bytes = static_cast<const unsigned char *>(data);
    static constexpr char kHex[] = "0123456789ABCDEF";
    int64_t rowOffset = static_cast<int64_t>(offset) - (((static_cast<int64_t>(offset) % 16) + 16) % 16);
    int skip = static_cast<int>(static_cast<int64_t>(offset) - rowOffset);
    int32_t done = 0;
    std::string row;
    while (done < length) {
        const int count = std::min<int32_t>(16 - skip, length - done);
        row = Str_Format("%08X: ", static_cast<uint32_t>(rowOffset));
        row.append(static_cast<size_t>(skip) * 3, ' ');
        for (int i = 0; i < count; ++i) {
            const unsigned char b = bytes[done + i];
            row += kHex[b >> 4];
            row += kHex[b & 0xF];
            row += ' ';
        }
        if (textColumn) {
            row.append(static_cast<size_t>(48 - (skip + count) * 3), ' ');
            row += "[ ";
            row.append(static_cast<size_t>(skip), ' ');
            for (int i = 0; i < count; ++i) {
                const unsigned char b = bytes[done + i];
                row += b >= 0x20 && b < 0x7F && b != '%' ? static_cast<char>(b) : '.';
            }
            row.append(static_cast<size_t>(16 - skip - count), ' ');
            row += " ]";
        }
        print(context, "%s", row.c_str());
        done += count;
        rowOffset += 16;
        skip = 0;
    }
    return true;
}

bool Debug_HexDumpLog(bool textColumn, const void *data, int32_t length) {
    return Debug_HexDump(nullptr, Debug_LogLine, textColumn, 0, data, length);
}

// ---- Credits ----

bool Core_ShowCredits(const char *commandLine) {
    if (!CmdLine_HasOption(commandLine, "credits"))
        return false;
    std::string text;
    if (!ReadFirstZipEntry(kCreditsArchive, sizeof kCreditsArchive, &text))
        return false;

    if (Log_IsEnabled()) {
        Logger *logger = Log_Get();
        static constexpr char kTitle[] = "Credits:";
        Log_PrintRaw(logger, kTitle, sizeof kTitle - 1);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos)
                end = text.size();
            Log_PrintRaw(logger, text.data() + start, end - start);
            if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
                ++end;
            start = end + 1;
        }
    }

    Platform_WriteFileDescriptor(Platform_GetStdHandle(PlatformStdHandle_Output), text.data(), text.size());

    const std::string path = Log_GetSiblingFileName(Log_Get(), "credits.txt");
    if (!path.empty()) {
        int fd = Platform_OpenFileDescriptor(
            path.c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE | FILE_OPEN_BINARY,
            FILE_SHARE_DENY_NONE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
        if (fd >= 0) {
            const bool written = Platform_WriteFileDescriptor(fd, text.data(), text.size());
            Platform_CloseFileDescriptor(&fd);
            if (written)
                OpenCreditsFile(path);
        }
    }
    return true;
}
