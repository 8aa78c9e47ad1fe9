// Restore points as snapper pre/post snapshot pairs, snapper started by its fixed path with its exact arguments.
#include "core/platform-restorepoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"

namespace {

// Where the system's package puts snapper; PATH is never searched, so no other program can stand in for it.
constexpr const char *kSnapperPaths[] = {"/usr/bin/snapper", "/usr/sbin/snapper"};
// The configuration a restore point snapshots, and what snapper says when the machine has none.
constexpr const char *kConfig = "root";
// Searched for in the error output as a substring, so whatever text snapper prints around it does
// not matter.
constexpr std::string_view kUnknownConfig = "Unknown config";
constexpr int32_t kPollMs = 50;

// Guards g_testProgram, which a test may set while another thread looks up the program.
std::mutex g_testLock;
std::string g_testProgram;

std::string TestProgram() {
    std::lock_guard<std::mutex> guard(g_testLock);
    return g_testProgram;
}

// The program to run; empty when none is installed.
std::string FindProgram() {
    // A test program replaces the fixed paths entirely: if it is missing, the search ends empty
    // and does not fall back to an installed snapper.
    const std::string test = TestProgram();
    std::vector<std::string> candidates;
    if (!test.empty())
        candidates.push_back(test);
    else
        candidates.assign(std::begin(kSnapperPaths), std::end(kSnapperPaths));
    for (const std::string &path : candidates) {
        // stat follows symbolic links, so a link to a regular file counts. Execute permission is
        // left to the caller, which reports a program that is present but not executable with a
        // different result.
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return path;
    }
    return std::string();
}

// Appends until a read fails or brings no bytes. The count bounds the append, since the buffer
// holds no terminator.
void Drain(PlatformPipe *pipe, std::string *out) {
    char buffer[512];
    size_t count = 0;
    while (pipe != nullptr && PlatformPipe_Read(pipe, buffer, sizeof buffer, &count) && count > 0)
        out->append(buffer, count);
}

// exitCode has two meanings: the program's exit code when started is true, otherwise the platform
// error that kept it from starting.
struct RunResult {
    bool started = false;
    uint32_t exitCode = 0;
    std::string out;
    std::string err;
};

// Runs the program with exactly the arguments and collects what it writes.
RunResult Run(const std::string &program, const std::vector<std::string> &arguments) {
    RunResult result;
    PlatformPipe *out = nullptr;
    PlatformPipe *err = nullptr;
    if (!PlatformPipe_Open(&out, nullptr, 0, PLATFORM_PIPE_PARENT_READS) ||
        !PlatformPipe_Open(&err, nullptr, 0, PLATFORM_PIPE_PARENT_READS)) {
        // The error is taken before the pipe is closed, so that nothing done in closing can
        // replace it.
        result.exitCode = Platform_GetLastError();
        PlatformPipe_Close(&out);
        return result;
    }
    PlatformProcessHandle process;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    result.started = Platform_ExecuteArguments(argv, "", nullptr, out, err, &process);
    if (result.started) {
        // The pipes are emptied while the program runs, because a pipe holds a limited amount: a
        // program that filled one would block in its write and never exit, and this loop would not
        // end.
        while (!Platform_WaitProcess(process, kPollMs)) {
            Drain(out, &result.out);
            Drain(err, &result.err);
        }
        // Picks up what was written between the last pass of the loop and the exit.
        Drain(out, &result.out);
        Drain(err, &result.err);
        Platform_GetProcessExitCode(process, &result.exitCode);
        Platform_CloseProcess(&process);
    } else {
        result.exitCode = Platform_GetLastError();
    }
    PlatformPipe_Close(&out);
    PlatformPipe_Close(&err);
    return result;
}

// The event type is looked at first, so a begin event makes a pre snapshot whatever the restore
// point type. Otherwise, with sequence number 42, a cancelled point becomes "delete 42" and a
// finished one "create --type post --pre-number 42".
std::vector<std::string> Arguments(const PlatformRestorePointInfo &info) {
    const bool begin = info.eventType == PLATFORM_RESTORE_BEGIN || info.eventType == PLATFORM_RESTORE_NESTED_BEGIN;
    if (begin)
        return {"--config",
                kConfig,
                "create",
                "--type",
                "pre",
                "--print-number",
                "--cleanup-algorithm",
                "number",
                "--description",
                info.description,
                "--userdata",
                info.restorePointType == PLATFORM_RESTORE_UNINSTALL ? "operation=uninstall" : "operation=install"};
    const std::string number = std::to_string(info.sequenceNumber);
    if (info.restorePointType == PLATFORM_RESTORE_CANCELLED)
        return {"--config", kConfig, "delete", number};
    return {"--config", kConfig, "create", "--type", "post", "--pre-number", number, "--description", info.description};
}

// The snapshot number snapper printed; false when the text is no positive number.
bool ParseNumber(std::string_view text, int64_t *number) {
    // Trimming removes the line end after the number. The whole remaining text must be digits of a
    // positive value: "42\n" gives 42, while "42 x", "0" and "-3" are refused, though *number may
    // have been written by then.
    text = Str_Trim(text);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return ec == std::errc() && end == text.data() + text.size() && *number > 0;
}

} // namespace

// A begin event returns the new snapshot's number in status->sequenceNumber; the caller must keep
// it and pass it in the matching end or cancel event, where it names the pre snapshot.
PlatformRestorePointResult Platform_SetRestorePoint(const PlatformRestorePointInfo &info,
                                                    PlatformRestorePointStatus *status) {
    CHECK_POINTER(status);
    *status = PlatformRestorePointStatus{};
    const std::string program = FindProgram();
    if (program.empty())
        return PlatformRestorePoint_NotInstalled;
    if (access(program.c_str(), X_OK) != 0)
        return PlatformRestorePoint_NotFound;
    const bool begin = info.eventType == PLATFORM_RESTORE_BEGIN || info.eventType == PLATFORM_RESTORE_NESTED_BEGIN;
    const RunResult run = Run(program, Arguments(info));
    if (!run.started) {
        // A failed start must not carry status 0, which would read as no error, so 1 stands in
        // when no error was recorded.
        status->status = run.exitCode != 0 ? run.exitCode : 1;
        return PlatformRestorePoint_Failed;
    }
    if (run.exitCode != 0) {
        LOG_DEBUG("snapper failed (%u): %s", run.exitCode, std::string(Str_Trim(run.err)).c_str());
        // A machine without the configuration is told apart from other failures, which pass on
        // snapper's own exit code.
        status->status =
            run.err.find(kUnknownConfig) != std::string::npos ? PLATFORM_RESTORE_SERVICE_DISABLED : run.exitCode;
        return PlatformRestorePoint_Failed;
    }
    // An end or cancel event prints no number that is needed here, so the caller's own number is
    // handed back.
    if (!begin) {
        status->sequenceNumber = info.sequenceNumber;
        return PlatformRestorePoint_Done;
    }
    if (!ParseNumber(run.out, &status->sequenceNumber)) {
        LOG_DEBUG("snapper printed no snapshot number: %s", std::string(Str_Trim(run.out)).c_str());
        // The parser may have stored a refused value such as -3 or the leading digits of a longer
        // text.
        status->sequenceNumber = 0;
        status->status = 13; // the data is invalid
        return PlatformRestorePoint_Failed;
    }
    return PlatformRestorePoint_Done;
}

// Null or an empty string brings the fixed paths back.
void Platform_SetRestorePointProgramForTesting(const char *path) {
    std::lock_guard<std::mutex> guard(g_testLock);
    g_testProgram = path != nullptr ? path : "";
}
