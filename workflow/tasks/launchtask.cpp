// The Launch task type over the core's Process object.
#include "workflow/tasks/launchtask.h"

#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/output.h"
#include "core/platform-machine.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/process.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Runs a program for a task, driven by notifications. Creating the handler registers a tick that
// polls the Process; each start replaces the previous Process, observes the new one and sets it
// going. What the Process reports then leads, at once, after window probes or after its exit code
// is judged, to the handler's own "Launch"/"Complete" notification, whose observer is the one
// place here that completes the task. Flags and ids in the handler record which observers are
// registered, so a restart or the destructor neither doubles nor forgets one.
constexpr double kDefaultVisibleTimeout = 10;
constexpr uint32_t kVisibleProbeMs = 500;

// The handler owns "process", which lives until the next start or the destructor. "ticking",
// "observingVisible" and a non-empty "processId" each stand for registered observers and must
// change together with them. "visibleDeadline" is in seconds on the Time_GetMonotonic clock.
struct LaunchTask : TaskHandler {
    static constexpr uint32_t kClassId = LAUNCHTASK_CLASS_ID;
    std::string id;        // the handler's instance id, the target of its own notifications
    std::string processId; // the instance id of the Process while its notifications are observed
    Process *process;
    double visibleDeadline;
    bool waitForVisible;
    bool waitForExit;
    bool decided;
    bool ticking;
    bool observingVisible;
    ~LaunchTask();
};

bool OnLaunchComplete(void *user, const char *, const char *, const char *, Dictionary *);
bool OnLaunchVisible(void *user, const char *, const char *, const char *, Dictionary *);
bool OnProcessReady(void *user, const char *, const char *, const char *, Dictionary *info);
bool OnProcessComplete(void *user, const char *, const char *, const char *, Dictionary *info);
bool OnTick(void *user, const char *, const char *, const char *, Dictionary *);

const char *TaskIdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

void StopTicking(LaunchTask *launch) {
    if (launch->ticking)
        NotificationCenter_RemoveProcessObserver(TaskIdOf(launch->task), launch, OnTick);
    launch->ticking = false;
}

void StopWaitingForWindow(LaunchTask *launch) {
    if (launch->observingVisible)
        NotificationCenter_RemoveInstanceObserver("Launch", "Visible", launch->id.c_str(), launch, OnLaunchVisible);
    launch->observingVisible = false;
}

// Works from the copied id, not from the Process, and clears it afterwards, so a second call does
// nothing.
void StopObservingProcess(LaunchTask *launch) {
    if (launch->processId.empty())
        return;
    NotificationCenter_RemoveInstanceObserver("Process", "Ready", launch->processId.c_str(), launch, OnProcessReady);
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", launch->processId.c_str(), launch,
                                              OnProcessComplete);
    launch->processId.clear();
}

// The observers and the macro callback hold this handler as their user pointer, so all must go
// before its memory does. The task is still used here and must outlive the handler.
LaunchTask::~LaunchTask() {
    NotificationCenter_RemoveInstanceObserver("Launch", "Complete", id.c_str(), this, OnLaunchComplete);
    StopWaitingForWindow(this);
    StopTicking(this);
    StopObservingProcess(this);
    if (process != nullptr)
        Process_Release(&process);
    Task_SetMacroCallback(task, nullptr, nullptr);
}

// The notification is addressed to this handler's id, so several Launch tasks running at once do
// not wake each other.
void FireLaunch(LaunchTask *launch, const char *name, uint32_t delayMs) {
    NotificationCenter_FireAfterDelay("Launch", name, launch->id.c_str(), delayMs, nullptr);
}

// "arguments" and "path" of the current Process.
bool ResolveMacro(Task *, void *user, const char *name, char *buffer, uint32_t size) {
    // Before the first start there is no Process and the macro stays unresolved. After completion
    // the Process is kept, so both names still resolve until the next start replaces it.
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    if (launch->process == nullptr)
        return false;
    const char *value = nullptr;
    if (Str_Equal(name, "arguments"))
        value = Process_GetArguments(launch->process);
    else if (Str_Equal(name, "path"))
        value = Process_GetApplication(launch->process);
    if (value == nullptr)
        return false;
    Str_Copy(buffer, value, size);
    return true;
}

bool OnTick(void *user, const char *, const char *, const char *, Dictionary *) {
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    if (launch->process != nullptr)
        Process_Poll(launch->process);
    return true;
}

// Looks for a visible window of the program until the deadline; ends the wait when one shows or time is up.
void CheckWindow(LaunchTask *launch) {
    // Process id 0 means there is no Process or no running program yet; it counts as "not shown"
    // and is never passed to the window search.
    const uint32_t pid = launch->process != nullptr ? Process_GetProcessId(launch->process) : 0;
    const bool shown = pid != 0 && Platform_FindWindow(nullptr, nullptr, true, pid) != 0;
    // Each failed probe schedules the next one. With a timeout of 10 seconds and a probe every 500
    // ms that is about 20 probes. Running out of time completes the task just as a window does and
    // records no error.
    if (!shown && Time_GetMonotonic() < launch->visibleDeadline)
        FireLaunch(launch, "Visible", kVisibleProbeMs);
    else
        FireLaunch(launch, "Complete", 0);
}

bool OnLaunchVisible(void *user, const char *, const char *, const char *, Dictionary *) {
    CheckWindow(TaskHandler_Of<LaunchTask>(user));
    return true;
}

bool OnLaunchComplete(void *user, const char *, const char *, const char *, Dictionary *) {
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    // The observers go first: completing may release the task, and this handler with it.
    StopTicking(launch);
    // The Process may end while a window probe is still pending. With this observer gone, the late
    // "Visible" notification no longer reaches the handler and cannot complete the task a second
    // time.
    StopWaitingForWindow(launch);
    // From here on the program's exit is no longer followed, so a task that did not wait for it
    // gets no exit code. The "Launch"/"Complete" observer stays registered for a later start.
    StopObservingProcess(launch);
    Task_Complete(launch->task, nullptr);
    return true;
}

bool OnProcessReady(void *user, const char *, const char *, const char *, Dictionary *info) {
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    Task *task = launch->task;
    int64_t pid = 0;
    if (info != nullptr && Dictionary_GetInt64ByKey(info, "id", &pid))
        Task_SetStatusNumber(task, "processId", static_cast<double>(pid));
    // Checked before the window wait, so "waitForExit" wins when both are set. Nothing is
    // scheduled here: OnProcessComplete finishes the task.
    if (launch->waitForExit) {
        Task_Log(task, "Waiting for process to exit%s", "");
        return true;
    }
    if (launch->waitForVisible) {
        Task_Log(task, "Waiting for process window");
        if (!launch->observingVisible)
            NotificationCenter_AddInstanceObserver("Launch", "Visible", launch->id.c_str(), launch, OnLaunchVisible);
        launch->observingVisible = true;
        double timeout = kDefaultVisibleTimeout;
        if (!Task_GetArgNumber(task, "waitForVisibleTimeout", &timeout))
            timeout = kDefaultVisibleTimeout;
        // The deadline must be set before the first CheckWindow, which compares against it right
        // away; a window already open ends the wait without a 500 ms delay.
        launch->visibleDeadline = Time_GetMonotonic() + timeout;
        CheckWindow(launch);
        return true;
    }
    Task_Log(task, "Not waiting for process to exit");
    FireLaunch(launch, "Complete", 0);
    return true;
}

// An elevated start that went through the authorisation program ran that program; its codes 126 and 127 say the
// user did not allow the start.
bool ElevationRefused(LaunchTask *launch, uint32_t exitCode) {
    // Both conditions matter: without elevation, or when this process is already elevated, no
    // authorisation program ran, and 126 or 127 is the program's own exit code, to be judged like
    // any other.
    return (Process_GetElevation(launch->process) & 1) != 0 && !Platform_IsProcessElevated() &&
           (exitCode == PLATFORM_ELEVATION_DISMISSED || exitCode == PLATFORM_ELEVATION_REFUSED);
}

bool OnProcessComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    Task *task = launch->task;
    bool successful = false;
    int64_t code = 0;
    if (info != nullptr) {
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        Dictionary_GetInt64ByKey(info, "exitCode", &code);
    }
    const uint32_t exitCode = static_cast<uint32_t>(code);
    Task_SetStatusNumber(task, "exitCode", static_cast<double>(exitCode));
    Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0, exitCode, static_cast<int>(exitCode));
    // Must come before the test of "successful" below: a refused start looks like a program that
    // ran and exited, and would otherwise reach the exit code maps.
    if (successful && ElevationRefused(launch, exitCode)) {
        Task_Log(task, "Elevated start not allowed (%u)", exitCode);
        successful = false;
    }
    // A failed start adds the general error only when nothing more specific is recorded. The exit
    // code of a program that ran is judged only under "waitForExit"; one that ends during a window
    // wait just completes the task.
    if (!successful) {
        if (Task_GetErrorCount(task) == 0)
            Task_AddError(task, (Process_GetElevation(launch->process) & 1) != 0 ? "Launch_Error_RunElevated"
                                                                                 : "Launch_Error_Run");
    } else if (launch->waitForExit) {
        launch->decided = LaunchTask_JudgeExitCode(task, exitCode);
    }
    FireLaunch(launch, "Complete", 0);
    return true;
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    LaunchTask *launch = TaskHandler_Of<LaunchTask>(user);
    Task *task = launch->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return true;

    // A repeated start first cuts the ties to the previous run, so that a late notification from
    // the old Process or an old window probe cannot complete the new run.
    StopObservingProcess(launch);
    StopWaitingForWindow(launch);
    if (launch->process != nullptr)
        Process_Release(&launch->process);
    launch->decided = false;
    // LaunchTask_Create already registered the tick for the first start, while OnLaunchComplete
    // removed it after a finished one. The flag keeps the observer from being added twice in the
    // first case.
    if (!launch->ticking)
        NotificationCenter_AddProcessObserver(TaskIdOf(task), launch, OnTick);
    launch->ticking = true;

    launch->process = Process_Create();
    Process_SetLogHandler(launch->process, task, Task_PrintLine);
    launch->processId = Class_ConvertToInstanceId(launch->process);
    NotificationCenter_AddInstanceObserver("Process", "Ready", launch->processId.c_str(), launch, OnProcessReady);

    if (std::optional<std::string> folder = Task_GetArgString(task, "workingDirectory"))
        Process_SetWorkingDirectory(launch->process, folder->c_str());
    const std::string path = Task_GetArgString(task, "path").value_or("");
    Task_SetStatusString(task, "path", path.c_str());
    Process_SetApplication(launch->process, path.c_str());
    const std::string arguments = Task_GetArgCommandLine(task, "arguments").value_or("");
    // The status shows the text as Output_Masked returns it, while the Process below gets the
    // unchanged arguments.
    Task_SetStatusString(task, "arguments", Output_Masked(arguments).c_str());
    if (!arguments.empty())
        Process_SetArguments(launch->process, arguments.c_str());
    const char *rights = nullptr;
    if (Task_GetArgText(task, "elevationRights", &rights))
        Process_SetElevation(launch->process, Process_ParseElevation(rights));
    bool show = true;
    if (Task_GetArgBool(task, "showWindow", &show)) {
        Process_SetShowWindow(launch->process, show);
        Task_Log(task, "Window show setting has no effect on this platform");
    }

    launch->waitForExit = Task_GetArgBoolDefault(task, "waitForExit", false);
    launch->waitForVisible = Task_GetArgBoolDefault(task, "waitForVisible", false);
    const bool capture = Task_GetArgBoolDefault(task, "captureOutput", false) || Task_HasArg(task, "successOutput") ||
                         Task_HasArg(task, "errorOutputMap");
    if (capture)
        Task_Log(task, "Output capturing not supported on this platform");

    // Both Process observers are in place before Process_Start, so a notification sent from within
    // that call is not missed. The wait flags are read earlier for the same reason, as the
    // observers depend on them.
    NotificationCenter_AddInstanceObserver("Process", "Complete", launch->processId.c_str(), launch, OnProcessComplete);
    Task_Log(task, "Launching process");
    Process_LogSettings(launch->process);
    Process_Start(launch->process);
    return true;
}

// The task argument "name" as a Dictionary, or null.
Dictionary *MapOf(Task *task, const char *name) {
    Dictionary *map = nullptr;
    if (!Dictionary_GetDictionaryByKey(Task_GetArgs(task), name, &map))
        return nullptr;
    return map;
}

// Carries the search through the "user" pointer, because the callback in ApplyMap captures
// nothing.
struct MapSearch {
    int32_t code;
    bool flags;
    std::string match;
};

// Records the identifier of the map's first key that matches the code; true when one did.
bool ApplyMap(Task *task, const char *name, int32_t code, bool flags, bool error) {
    Dictionary *map = MapOf(task, name);
    if (map == nullptr)
        return false;
    MapSearch search{code, flags, {}};
    Dictionary_ForEachKeyString(map, &search, [](void *user, const char *key, const char *value) {
        MapSearch *s = static_cast<MapSearch *>(user);
        int32_t keyCode = 0;
        if (!LaunchTask_ParseCodeKey(key, &keyCode))
            return true;
        // With flags, code 6 matches key "4" (6 & 4 = 4) but not key "1"; a key of 0 matches no
        // code. Without flags, code 6 matches only a key that reads as 6, such as "0x6".
        const bool matches = s->flags ? (s->code & keyCode) != 0 : s->code == keyCode;
        if (!matches)
            return true;
        s->match = value;
        return false;
    });
    // An empty identifier counts as no match, so nothing is recorded for it.
    if (search.match.empty())
        return false;
    if (error)
        Task_AddError(task, search.match.c_str());
    else
        Task_AddWarning(task, search.match.c_str());
    return true;
}

} // namespace

// Splits off the sign and reads the rest as a magnitude of at most 2147483648, one more than
// INT32_MAX, so that the lowest negative number fits. "-5" gives magnitude 5 and then -5. "*value"
// is left alone when no number is found.
bool LaunchTask_ParseCodeKey(std::string_view text, int32_t *value) {
    text = Str_Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT32_MAX) + 1;
    uint64_t magnitude = 0;
    if (Str_ReadIntegerBase0(text, kLimit, &magnitude, nullptr) == 0)
        return false;
    // INT32_MIN is chosen directly because the magnitude 2147483648 does not fit an int32_t and
    // could not be negated after a cast.
    if (negative)
        *value = magnitude >= kLimit ? INT32_MIN : -static_cast<int32_t>(magnitude);
    else
        *value = magnitude >= kLimit ? INT32_MAX : static_cast<int32_t>(magnitude);
    return true;
}

bool LaunchTask_JudgeExitCode(Task *task, uint32_t exitCode) {
    bool decided = false;
    if (Task_HasArg(task, "successCode")) {
        Dictionary_ForEachValue(Task_GetArgs(task), "successCode", [&](std::string_view entry) {
            const std::string text = Task_ExpandMacros(task, entry);
            if (text.empty() || !Str_IsNumber(text.c_str()))
                return true;
            char *end = nullptr;
            const double number = std::strtod(text.c_str(), &end);
            // The whole text must be a number equal to the unsigned exit code, so a negative entry
            // matches nothing. A double holds each 32-bit value exactly, which makes the
            // comparison reliable.
            if (end == nullptr || *end != '\0' || number != static_cast<double>(exitCode))
                return true;
            decided = true;
            return false;
        });
    }
    // "successCode" adds to 0 rather than replacing it: with "3" listed, both 3 and 0 are
    // successes. An error already on the task rules out this default, and a 0 then goes on to the
    // maps.
    if (!decided && Task_GetErrorCount(task) == 0)
        decided = exitCode == 0;
    if (decided)
        return true;
    const int32_t code = static_cast<int32_t>(exitCode);
    // All four maps are tried whatever the earlier ones recorded, so one code can add warnings as
    // well as errors. The result stays false even when only a warning was added.
    ApplyMap(task, "warningFlagsMap", code, true, false);
    ApplyMap(task, "errorFlagsMap", code, true, true);
    ApplyMap(task, "warningMap", code, false, false);
    ApplyMap(task, "errorMap", code, false, true);
    if (Task_GetErrorCount(task) == 0 && Task_GetWarningCount(task) == 0)
        Task_AddError(task, "Launch_Error_UnknownCode");
    return false;
}

void *LaunchTask_Create(Task *task) {
    LaunchTask *launch = TaskHandler_New<LaunchTask>(task, OnStart);
    if (launch == nullptr)
        return nullptr;
    // The id must be set before the observer below is registered, as FireLaunch later addresses
    // its notifications to the same id.
    launch->id = Class_ConvertToInstanceId(launch);
    NotificationCenter_AddInstanceObserver("Launch", "Complete", launch->id.c_str(), launch, OnLaunchComplete);
    NotificationCenter_AddProcessObserver(TaskIdOf(task), launch, OnTick);
    launch->ticking = true;
    Task_SetMacroCallback(task, launch, ResolveMacro);
    return launch;
}

void LaunchTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Launch", LaunchTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
