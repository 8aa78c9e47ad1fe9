// Core start-up and shutdown: the debug options, the exit code, the log header and the credits of the libraries the
// program is built from.
#include "core/core.h"

#include "core/cmdline.h"
#include "core/console.h"
#include "core/core-class.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memory.h"
#include "core/mz_zip_reader.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strformat.h"
#include "core/version.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Turns command-line options into debug flags, starts memory, logging and the object tracker with
// such flags, and on shutdown takes the tracker and memory down and settles the exit code.
// Core_Init works out the log's folder and file name before it opens the log, and only then writes
// the header and the credits, which both read from the opened log. The process's command line must
// be stored before that, since the log folder and the credits are chosen by its options. The
// shared state is a few atomics, with the main thread's id doubling as the mark that the core is
// running.
struct CoreData {
    std::atomic<uint32_t> main_thread_id{0};
    std::atomic<bool> started{false}; // Core_Init has run: the process id is given from then on
    std::atomic<int32_t> exit_code{0};
};

CoreData g_core;

#include "core/credits-archive.inc"

// Log names and log folders may hold `{macro}`s, such as a special folder.
std::string ExpandLogMacros(std::string_view text) {
    return Str_Expand(text, nullptr, nullptr);
}

// The text of the first entry of an in-memory zip archive, read whole when it holds at most 2^31 - 1 bytes.
bool ReadFirstZipEntry(const unsigned char *archive, size_t size, std::string *text) {
    void *reader = mz_zip_reader_create();
    mz_zip_file *info = nullptr;
    // The order of the chain counts: each call needs the one before it, and info is read only
    // after it was filled. The size limit keeps the remaining length within the int32_t that a
    // read takes.
    bool read = mz_zip_reader_open_buffer(reader, archive, (int32_t)size, 0) == MZ_OK &&
                mz_zip_reader_goto_first_entry(reader) == MZ_OK && mz_zip_reader_entry_open(reader) == MZ_OK &&
                mz_zip_reader_entry_get_info(reader, &info) == MZ_OK && info->uncompressed_size <= INT32_MAX;
    if (read) {
        text->assign((size_t)info->uncompressed_size, '\0');
        size_t filled = 0;
        int32_t n = 0;
        // A read may deliver less than asked, so the rest is requested again. An early end or an
        // error leaves the loop with filled below the size, which the comparison after it turns
        // into false.
        while (filled < text->size() &&
               (n = mz_zip_reader_entry_read(reader, text->data() + filled, (int32_t)(text->size() - filled))) > 0)
            filled += (size_t)n;
        // One more read meets the end, where the CRC-32 of the whole text is checked.
        char beyond = 0;
        read = filled == text->size() && mz_zip_reader_entry_read(reader, &beyond, 1) == 0;
    }
    mz_zip_reader_delete(&reader);
    return read;
}

// The written credits open for the user with the desktop's opener.
void OpenCreditsFile(const std::string &path) {
    Platform_ShellOpen(path.c_str(), nullptr);
}

} // namespace

// ---- Options and start-up ----

uint32_t Debug_ParseOptions(const char *commandLine) {
    uint32_t flags = 0;
    // The debug key may already put bits into the word, so the options below only add to it with
    // |=.
    bool logging = Platform_CheckDebugKey(&flags);
    if (CmdLine_HasOption(commandLine, "debug")) {
        logging = true;
        // A bare `--debug` turns logging on and leaves the level alone; `--debug=LEVEL` sets it
        // right here, before Core_Init reads it back.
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
    // Options tested above that turn logging on lead to a log file; those tested below do not.
    // `--debugfile` gives DESKTOP and FILE, while `--window` alone gives CONSOLE without FILE,
    // which Core_Init answers with the INFO level.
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
    // Has to come after the test for memorytracking, whose bit it reads. Tracking wins whichever
    // of the two stands first on the command line.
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
    // Core_Uninit does not reset this, so Core_GetProcessId keeps answering during and after
    // shutdown.
    g_core.started = true;
    Debug_SetFlags(flags);
    Output_TakeLibraryLogs();

    const char *commandLine = CmdLine_GetText();
    const std::string name = ExpandLogMacros(logName != nullptr ? logName : "");

    std::string folder;
    // The first match decides: the folder of an absolute log name, the desktop, `--debugdir`, then
    // the module's log folder. So `--debugdir` has no effect next to an absolute name or the
    // desktop flag.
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
    // Drops the long-path prefix: "\\?\UNC\server\share" becomes "\\server\share", and
    // "\\?\C:\logs" becomes "C:\logs". The UNC form must be tested first, because it begins with
    // the shorter prefix as well and would be left as "UNC\server\share".
    if (Str_StartsWithNoCase(folder.c_str(), "\\\\?\\UNC\\"))
        folder.replace(0, 8, "\\\\");
    else if (folder.compare(0, 4, "\\\\?\\") == 0)
        folder.erase(0, 4);
    if (!folder.empty()) {
        File_ExpandPath(folder);
        // The file name is appended below without a separator, so the folder has to end with one
        // by then. An empty folder skips this step and leaves a bare file name.
        File_FixPath(folder, true);
    }

    std::string path = folder;
    // Only the last part of the name is used, as its directory, if absolute, has already become
    // the folder. Without a name the file is "debug.log".
    const std::string_view fileName = File_GetNameView(name);
    path += fileName.empty() ? std::string_view("debug.log") : fileName;

    // A level asked for with `debug=LEVEL` stands; otherwise console-only logging shows INFO and the rest DEBUG.
    Logger *logger = Log_Get();
    int level = Log_GetLevel(logger);
    if (level < LOG_LEVEL_ERROR)
        level = (flags & DEBUG_FLAG_CONSOLE) != 0 && (flags & DEBUG_FLAG_FILE) == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG;
    // Must precede the header and the credits: the header prints the level and file name set here,
    // and credits.txt is placed beside the log file.
    Log_Init(logger, commandLine, path.c_str(), level);

    Debug_LogHeader(commandLine, version);
    Core_ShowCredits(commandLine);
    // Objects can be tracked only from here on; earlier calls stop in RequireTracker.
    Class_Init();
    srand(static_cast<unsigned>(time(nullptr)));
    return true;
}

int32_t Core_Uninit() {
    CHECK_ASSERT(g_core.main_thread_id != 0, "Debug already uninitialized");
    Class_Uninit();
    // Memory_Uninit stands first in the condition so that it runs whatever the exit code is. Its
    // failure replaces only a code of 0: a code of 3 set earlier stays 3.
    if (!Memory_Uninit() && g_core.exit_code == 0)
        g_core.exit_code = CORE_EXIT_LEAKED;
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

// Asked of the platform each time: a child made by fork has an id of its own.
uint32_t Core_GetProcessId() {
    return g_core.started ? Platform_GetProcessId() : 0;
}

bool Core_SetConsoleHandler(CoreConsoleHandler handler) {
    return Platform_SetShutdownHandler(handler);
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
    // Written only when both values exist, so a name without its version gives no line.
    if (productName && productVersion)
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Product Version: %s %s", productName->c_str(),
                  productVersion->c_str());
    if (std::optional<std::string> company = VersionInfo_GetOwnValue("companyName"))
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Company: %s", company->c_str());
    // The log gets the text as Output_Masked returns it, not the command line itself; keep that
    // step when changing this line.
    if (commandLine != nullptr && *commandLine != '\0')
        Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Command Line: %s", Output_Masked(commandLine).c_str());
    return true;
}

bool Core_ShowCredits(const char *commandLine) {
    if (!CmdLine_HasOption(commandLine, "credits"))
        return false;
    std::string text;
    if (!ReadFirstZipEntry(kCreditsArchive, sizeof kCreditsArchive, &text))
        return false;

    // With logging off only this copy is skipped; the output and the file below still get the
    // credits.
    if (Log_IsEnabled()) {
        Logger *logger = Log_Get();
        static constexpr char kTitle[] = "Credits:";
        Log_PrintRaw(logger, kTitle, sizeof kTitle - 1);
        size_t start = 0;
        // CR LF counts as one break and empty lines are kept: "a\r\n\r\nb" gives "a", an empty
        // line and "b".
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

    Output_Payload(text.data(), text.size());

    // From here on failures do not change the result: without a path, or when the file cannot be
    // opened or written, the credits have already gone out and the answer stays true.
    const std::string path = Log_GetSiblingFileName(Log_Get(), "credits.txt");
    if (!path.empty()) {
        int fd = Platform_OpenFileDescriptor(
            path.c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE | FILE_OPEN_BINARY,
            FILE_SHARE_DENY_NONE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
        if (fd >= 0) {
            const bool written = Platform_WriteFileDescriptor(fd, text.data(), text.size());
            // Closed after a failed write too, and before the desktop's opener starts, so that the
            // opener meets a finished file. A partly written one is not opened.
            Platform_CloseFileDescriptor(&fd);
            if (written)
                OpenCreditsFile(path);
        }
    }
    return true;
}
