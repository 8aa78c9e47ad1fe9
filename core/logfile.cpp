// The log's writer: the stamp and the process and thread texts before each line, the console, and a log file that
// opens lazily, names itself by date, id and process, and is retried when it cannot open. It reaches files, paths and
// the command line, which log themselves, so it is handed to the log as its sink rather than named by it.
#include "core/logfile.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/file.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/strformat.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr int kOpenRetries = 10;
constexpr int kOpenRetryPauseMs = 100;

// Others may read the file while it is open, but no other process may write it: a second process that opens a log
// this one writes is refused (a sharing violation) before it could cut the file, and takes a file of its own.
int OpenLogFile(const char *path, bool append) {
    const uint32_t mode =
        FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TEXT | (append ? FILE_OPEN_APPEND : FILE_OPEN_TRUNCATE);
    return Platform_OpenFileDescriptor(path, mode, FILE_SHARE_DENY_WRITE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
}

void PauseBetweenOpens(int milliseconds) {
    Platform_Sleep(static_cast<uint32_t>(milliseconds));
}

constexpr LogFileOps kSystemFileOps = {OpenLogFile, PauseBetweenOpens};

// The calling thread's "T<id> " text, made at its first line.
thread_local std::string t_threadText;

// The writer's state; one per process, as the logger is.
struct LogWriter {
    // Recursive, so that a fatal stop raised while a line is being written can still write its own line.
    std::recursive_mutex lock;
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
    // The file this process began afresh: opened again (after a close), it is appended to, never cut again.
    std::string begunName;
    // The file the path names is written by another running process: this one writes its own, named per process.
    bool diverted = false;
    // The file could not be opened or written and standard error said so: once a run, however many lines follow.
    bool lossSaid = false;
    std::string processText;
    LogFileOps ops = kSystemFileOps;
};

LogWriter *Writer() {
    // Never destroyed: objects torn down at exit may still log.
    static LogWriter *writer = new LogWriter;
    return writer;
}

// The file id ends up inside a file name: separators would let it name a file in another folder.
std::string FileIdText(std::string id) {
    std::replace_if(
        id.begin(), id.end(), [](char c) { return File_IsSeparator(c); }, '_');
    return id;
}

// A log that cannot be written is said once on standard error: the user would otherwise find an empty or missing
// file where the run's lines should be, with nothing to say why.
void SayLossLocked(LogWriter *writer, const std::string &name, uint32_t error) {
    if (writer->lossSaid)
        return;
    writer->lossSaid = true;
    std::string reason = Platform_FormatErrorMessage(error);
    while (!reason.empty() && reason.back() == '.')
        reason.pop_back();
    const std::string text = "The log " + name + " cannot be written" + (reason.empty() ? "" : " (" + reason + ")") +
                             ": its lines are lost from here on\n";
    Output_ErrorText(text);
}

void CloseFileLocked(LogWriter *writer) {
    Platform_CloseFileDescriptor(&writer->file);
}

// Composes the file name again when the name or the day changed; a changed name closes the open file.
const std::string &FileNameLocked(LogWriter *writer) {
    const uint32_t flags = Debug_Flags();
    if ((flags & DEBUG_FLAG_PER_DAY) != 0) {
        const double now = Time_GetWallClock();
        struct tm fields {};
        Time_GmTime(&fields, now, nullptr);
        if (fields.tm_mday != writer->dayOfMonth || fields.tm_mon != writer->dayMonth ||
            fields.tm_year != writer->dayYear) {
            Time_Format(now, TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_YEAR, &writer->dayText);
            std::replace(writer->dayText.begin(), writer->dayText.end(), '/', '.');
            writer->dayYear = fields.tm_year;
            writer->dayMonth = fields.tm_mon;
            writer->dayOfMonth = fields.tm_mday;
            writer->nameChanged = true;
        }
    }
    if (!writer->nameChanged)
        return writer->fileName;
    writer->nameChanged = false;
    std::string name;
    if (!writer->baseName.empty()) {
        std::string_view extension = File_GetExtension(writer->baseName, true);
        name = File_RemoveExtension(writer->baseName);
        if ((flags & DEBUG_FLAG_PER_DAY) != 0)
            name += "." + writer->dayText;
        if (!writer->fileId.empty())
            name += "." + writer->fileId;
        if ((flags & DEBUG_FLAG_PER_PROCESS) != 0 || writer->diverted) {
            uint32_t processId = Platform_GetProcessId();
            name += ".P" + std::to_string(processId != 0 ? processId : Platform_GetProcessId());
        }
        name += extension.empty() ? std::string_view(".log") : extension;
    }
    // The same name again keeps the open file: opening it anew would truncate the lines already written.
    if (name != writer->fileName) {
        CloseFileLocked(writer);
        writer->fileName = std::move(name);
    }
    return writer->fileName;
}

const std::string &ProcessText(LogWriter *writer) {
    if (writer->processText.empty())
        writer->processText = "[" + std::to_string(Platform_GetProcessId()) + "] ";
    return writer->processText;
}

const std::string &ThreadText() {
    if (t_threadText.empty())
        t_threadText = Str_Format("T%X ", Platform_GetCurrentThreadId());
    return t_threadText;
}

// The sink: one piece of a line, already masked, written whole under the writer's lock.
void WriteLine(const char *text, bool prefix) {
    LogWriter *writer = Writer();
    std::lock_guard guard(writer->lock);
    const uint32_t flags = Debug_Flags();
    const bool toConsole = (flags & DEBUG_FLAG_CONSOLE) != 0;
    const bool toFile = (flags & DEBUG_FLAG_FILE) != 0;
    std::string consoleText;
    std::string fileText;
    if (prefix) {
        const double now = Time_GetWallClock();
        if (now != writer->stampTime) {
            writer->stampTime = now;
            Time_Format(now, TIME_FORMAT_LOCAL_ISO, &writer->stampText);
            writer->stampText += ' ';
        }
        consoleText = writer->stampText + ProcessText(writer);
        fileText = writer->stampText;
        if ((flags & DEBUG_FLAG_THREAD) != 0) {
            consoleText += ThreadText();
            fileText += ThreadText();
        }
    }
    // The file first: whoever reads a line on the console finds it in the file too.
    if (toFile)
        Log_OpenFile(Log_Get(), (fileText + text).c_str());
    if (toConsole)
        Log_WriteConsole(Log_Get(), (consoleText + text).c_str());
}

void WriteConsole(const char *text) {
    Log_WriteConsole(Log_Get(), text);
}

constexpr LogSink kSink = {WriteLine, WriteConsole};

} // namespace

extern "C" const int XjqCore_LogWriter = Log_SetSink(Log_Get(), &kSink) ? 1 : 0;

bool Log_Init(Logger *logger, const char *commandLine, const char *path, int level) {
    CHECK_POINTER(logger);
    LogWriter *writer = Writer();
    Log_SetLevel(logger, level);
    std::string fileId = FileIdText(CmdLine_GetOptionValue(commandLine, "debugfileid").value_or(std::string()));
    {
        std::lock_guard guard(writer->lock);
        writer->fileId = std::move(fileId);
    }
    Log_SetFileName(logger, path != nullptr ? path : "");
    Log_SetVerbose(logger, Log_IsEnabled() ? CmdLine_GetOptionValue(commandLine, "verbose").value_or(std::string())
                                           : std::string());
    return true;
}

bool Log_SetFileName(Logger *logger, const char *path) {
    CHECK_POINTER(logger);
    CHECK_POINTER(path);
    LogWriter *writer = Writer();
    const uint32_t flags = Debug_Flags();
    // The folder is made before the new name takes effect, so that a failure line goes to the old file and does
    // not start a retry series on a file that cannot open yet.
    if ((flags & DEBUG_FLAG_FILE) != 0 && *path != '\0') {
        const std::string_view folder = File_GetDirectory(path);
        if (!folder.empty() && !File_IsDirectoryFollowLink(std::string(folder).c_str()))
            File_CreateDirectories(path, true);
    }
    std::lock_guard guard(writer->lock);
    if (writer->console && (flags & DEBUG_FLAG_CONSOLE) == 0) {
        Platform_FreeConsole();
        writer->console = false;
    }
    writer->baseName = path;
    writer->begunName.clear();
    writer->diverted = false;
    writer->lossSaid = false;
    if (flags != 0) {
        if ((flags & DEBUG_FLAG_CONSOLE) != 0 && !writer->console) {
            Platform_AllocConsole();
            Platform_InitConsole();
            writer->console = true;
            Platform_SetConsoleTitle(path);
        }
        if ((flags & DEBUG_FLAG_FILE) == 0)
            CloseFileLocked(writer);
        writer->nameChanged = true;
    }
    return true;
}

std::string Log_GetFileName(Logger *logger) {
    CHECK_POINTER(logger);
    LogWriter *writer = Writer();
    std::lock_guard guard(writer->lock);
    return FileNameLocked(writer);
}

std::string Log_GetBaseFileName(Logger *logger) {
    CHECK_POINTER(logger);
    LogWriter *writer = Writer();
    std::lock_guard guard(writer->lock);
    return writer->baseName;
}

std::string Log_GetSiblingFileName(Logger *logger, const char *suffix) {
    CHECK_POINTER(suffix);
    const std::string name = Log_GetFileName(logger);
    if (name.empty())
        return name;
    return std::string(File_RemoveExtension(name)) + "." + suffix;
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
    LogWriter *writer = Writer();
    const uint32_t flags = Debug_Flags();
    if ((flags & DEBUG_FLAG_FILE) == 0)
        return false;
    std::lock_guard guard(writer->lock);
    const std::string &name = FileNameLocked(writer);
    if (name.empty())
        return false;
    if (writer->file < 0 && (flags & DEBUG_FLAG_CONSOLE) != 0)
        Platform_SetConsoleTitle(name.c_str());
    std::string divertedFrom;
    for (int attempt = 0; writer->file < 0 && attempt < writer->openRetryCount; ++attempt) {
        if (attempt > 0)
            writer->ops.sleep(kOpenRetryPauseMs);
        const std::string current = FileNameLocked(writer);
        Platform_SetLastError(0);
        writer->file =
            writer->ops.open(current.c_str(), (flags & DEBUG_FLAG_APPEND) != 0 || current == writer->begunName);
        if (writer->file >= 0) {
            writer->begunName = current;
        } else if (Platform_GetLastError() == PlatformError_SharingViolation && !writer->diverted &&
                   (flags & DEBUG_FLAG_PER_PROCESS) == 0) {
            // Another running process writes this file (a second start of the program, one with the same log
            // folder): its lines stay whole, and this process writes beside it at once.
            writer->diverted = true;
            writer->nameChanged = true;
            divertedFrom = current;
            --attempt;
        }
    }
    if (writer->file < 0) {
        SayLossLocked(writer, name, Platform_GetLastError());
        writer->openRetryCount = 1;
        return false;
    }
    if (!divertedFrom.empty()) {
        const std::string note = "The log file " + divertedFrom + " is written by another running process: this " +
                                 "process writes its lines to " + writer->fileName + "\n";
        Platform_WriteFileDescriptor(writer->file, note.data(), note.size());
    }
    if (!Platform_WriteFileDescriptor(writer->file, text, strlen(text)))
        SayLossLocked(writer, writer->fileName, Platform_GetLastError());
    if ((flags & DEBUG_FLAG_COMMIT) != 0)
        Platform_CommitFileDescriptor(writer->file);
    writer->openRetryCount = kOpenRetries;
    return true;
}

bool Log_SetFileOps(Logger *logger, const LogFileOps *ops) {
    CHECK_POINTER(logger);
    LogWriter *writer = Writer();
    std::lock_guard guard(writer->lock);
    writer->ops = ops != nullptr ? *ops : kSystemFileOps;
    return true;
}

bool Log_CloseFile(Logger *logger) {
    CHECK_POINTER(logger);
    LogWriter *writer = Writer();
    std::lock_guard guard(writer->lock);
    CloseFileLocked(writer);
    return true;
}

bool Log_IsFileInUse(const char *path) {
    CHECK_POINTER(path);
    // Opened as the writer opens it, without creating or cutting anything: the writer's lock refuses the opening.
    int fd = Platform_OpenFileDescriptor(path, FILE_OPEN_WRITE_ONLY | FILE_OPEN_APPEND, FILE_SHARE_DENY_WRITE, 0);
    if (fd >= 0) {
        Platform_CloseFileDescriptor(&fd);
        return false;
    }
    return Platform_GetLastError() == PlatformError_SharingViolation;
}
