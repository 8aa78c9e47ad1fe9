// The Open, ProgramIsOpen, ProgramClose and ProcessList task types over the platform's process layer.
#include "workflow/tasks/processtasks.h"

#include <climits>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform-machine.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Opens programs, looks processes up, ends them and walks the process list, with one handler kind
// for each job. Opening and looking up finish inside their start function. Closing finishes there
// too unless a wait was asked for; then a process observer polls until the process is gone or the
// deadline passes. Listing is a loop spread over calls: its step function finds a match, runs
// "forEach" and is handed over as the continuation that looks for the next one. Handles and
// dictionaries live in the handlers, whose destructors release them.
const char *TaskIdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// The argument as a process id that may be looked at: a number from 1 to the largest id, never this program's own.
// None (with the reason logged) otherwise; *isNumber tells whether the argument was a number at all.
std::optional<uint32_t> UsableProcessId(Task *task, const char *name, bool *isNumber) {
    // Two kinds of "no" leave here: with *isNumber false the argument is absent or not a number,
    // which callers report as an error; with it true the number was refused, which they treat as a
    // process that is not running or was not closed.
    double value = 0;
    *isNumber = Task_GetArgNumber(task, name, &value);
    if (!*isNumber)
        return std::nullopt;
    // The fraction is dropped before the range test: 12.7 means process 12, and 0.9 becomes 0 and
    // is refused. Testing ahead of the cast matters because converting a negative or too large
    // double to an unsigned type is undefined.
    const double id = std::trunc(value);
    if (id < 1 || id > INT32_MAX) {
        Task_Log(task, "Process id out of range - %.0f", id);
        return std::nullopt;
    }
    const uint32_t pid = static_cast<uint32_t>(id);
    if (pid == Platform_GetProcessId()) {
        Task_Log(task, "Process id is this program's own - %u", pid);
        return std::nullopt;
    }
    return pid;
}

// ---- Open -----------------------------------------------------------------------------------------------------------

using OpenTask = PlainTaskHandler<OPENTASK_CLASS_ID>;

bool OpenTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<OpenTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return true;
    const std::string path = Task_GetArgString(task, "path").value_or("");
    const std::string arguments = Task_GetArgCommandLine(task, "arguments").value_or("");
    Task_SetStatusString(task, "path", path.c_str());
    // Status and log get the masked form of the arguments; the unmasked text goes only to the
    // opener call.
    const std::string shown = Output_Masked(arguments);
    Task_SetStatusString(task, "arguments", shown.c_str());
    Task_Log(task, "Opening - %s %s", path.c_str(), shown.c_str());
    // A failure is recorded as an error and the task still completes below, so it is not left
    // hanging.
    if (!Platform_ShellOpen(path.c_str(), arguments.c_str()))
        Task_AddError(task, "ProcessOpen_Error_Shell");
    Task_Complete(task, nullptr);
    return true;
}

// ---- Is open --------------------------------------------------------------------------------------------------------

struct ProgramIsRunningTask : TaskHandler {
    static constexpr uint32_t kClassId = PROGRAMISRUNNINGTASK_CLASS_ID;
    // Owned by the handler and filled only when a process was found.
    Dictionary *result = Dictionary_Create();
    ~ProgramIsRunningTask() { Dictionary_Release(&result); }
};

bool ProgramIsRunningTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    ProgramIsRunningTask *handler = TaskHandler_Of<ProgramIsRunningTask>(user);
    Task *task = handler->task;
    int32_t found = -1;
    bool running = false;
    bool isNumber = false;
    // "path" takes precedence: when it is present, "id" is not read at all.
    if (Task_HasArg(task, "path")) {
        std::string path = Task_GetArgString(task, "path").value_or("");
        File_ExpandPath(path);
        Task_Log(task, "Checking for process - %s", path.c_str());
        running = Platform_FindProcessByName(path.c_str(), &found);
    } else if (std::optional<uint32_t> pid = UsableProcessId(task, "id", &isNumber)) {
        Task_Log(task, "Checking for process - %d", static_cast<int>(*pid));
        PlatformProcessHandle process;
        // A process that cannot be opened counts as not running; no error is added for it.
        if (Platform_OpenProcess(*pid, &process)) {
            running = Platform_IsProcessRunning(process);
            Platform_CloseProcess(&process);
        }
        // Set even for a process that is not running, which does no harm since the value is only
        // used past the check on running.
        found = static_cast<int32_t>(*pid);
    } else if (!isNumber) {
        // Reached only when neither argument can be used. An "id" of 0 is a number that was
        // refused, so it skips this branch and ends in "notRunning" below.
        Task_Log(task, "path/id argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    if (!running)
        return TaskHandler_RunOutcome(task, "notRunning");
    Task_Log(task, "Found process id - %d", static_cast<int>(found));
    Dictionary_SetInt64ByKey(handler->result, "processId", found);
    Dictionary_SetInt64ByKey(handler->result, "id", found);
    // The status has to be in place before the "running" outcome runs, so that its actions can
    // read the id.
    Task_UpdateStatus(task, handler->result);
    return TaskHandler_RunOutcome(task, "running");
}

// ---- Close ----------------------------------------------------------------------------------------------------------

// The exit code a forced end would give where the system lets it be chosen; here only logged.
constexpr double kDefaultForcedExitCode = 1;

struct ProgramCloseTask : TaskHandler {
    static constexpr uint32_t kClassId = PROGRAMCLOSETASK_CLASS_ID;
    // Open only while a wait is in progress; OnTick closes it before the outcome runs.
    PlatformProcessHandle process;
    // A time on the monotonic clock, so a change of the wall clock neither shortens nor lengthens
    // the wait.
    double deadline;
    int32_t exitCode;
    // True exactly while the observer is registered. It lets a new start avoid adding a second one
    // and tells the destructor whether there is one to remove.
    bool ticking;
    ~ProgramCloseTask();
};

// Declared ahead because the destructor has to name it to remove it.
bool ProgramCloseTask_OnTick(void *user, const char *, const char *, const char *, Dictionary *);

ProgramCloseTask::~ProgramCloseTask() {
    if (ticking)
        NotificationCenter_RemoveProcessObserver(TaskIdOf(task), this, ProgramCloseTask_OnTick);
    Platform_CloseProcess(&process);
}

bool Closed(Task *task, bool closed) {
    Task_Log(task, closed ? "Closed" : "Not closed");
    return TaskHandler_RunOutcome(task, closed ? "closed" : "notClosed");
}

// Each call takes one of three ways: still running before the deadline, keep waiting; gone, report
// "closed" without ending anything; still running at the deadline, end it and report whether that
// worked.
bool ProgramCloseTask_OnTick(void *user, const char *, const char *, const char *, Dictionary *) {
    ProgramCloseTask *handler = TaskHandler_Of<ProgramCloseTask>(user);
    // Sampled once, so that the decision to stop waiting and the decision to terminate rest on the
    // same answer.
    const bool running = Platform_IsProcessRunning(handler->process);
    if (running && Time_GetMonotonic() < handler->deadline)
        return true;
    // The observer and the handle are given up before the outcome runs, so a further tick cannot
    // report a second outcome, and the cleared flag keeps the destructor from removing the
    // observer again.
    NotificationCenter_RemoveProcessObserver(TaskIdOf(handler->task), handler, ProgramCloseTask_OnTick);
    handler->ticking = false;
    bool closed = true;
    if (running) {
        Task_Log(handler->task, "Terminating process - %d", static_cast<int>(handler->process.pid));
        closed = Platform_TerminateProcess(handler->process, static_cast<uint32_t>(handler->exitCode));
    }
    Platform_CloseProcess(&handler->process);
    return Closed(handler->task, closed);
}

bool ProgramCloseTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    ProgramCloseTask *handler = TaskHandler_Of<ProgramCloseTask>(user);
    Task *task = handler->task;
    // "processId" wins when both are given; if it then turns out not to be a number, "id" is not
    // tried instead.
    const char *key = Task_HasArg(task, "processId") ? "processId" : "id";
    if (!Task_HasArg(task, key)) {
        Task_Log(task, "\"processId\" argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    bool isNumber = false;
    const std::optional<uint32_t> pid = UsableProcessId(task, key, &isNumber);
    if (!isNumber) {
        Task_Log(task, "Unable to evaluate process id");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    // A refused number is an ordinary "notClosed" outcome, not a task error.
    if (!pid)
        return Closed(task, false);

    double wait = 0;
    if (!Task_GetArgNumber(task, "waitForClose", &wait))
        wait = 0;
    // Short waits are raised to a full second: 0.3 becomes 1. Zero and negative values stay as
    // they are and select the immediate end below.
    if (wait > 0 && wait < 1)
        wait = 1;
    double exitCode = kDefaultForcedExitCode;
    if (!Task_GetArgNumber(task, "exitCode", &exitCode))
        exitCode = kDefaultForcedExitCode;
    // Clamped before the cast, as a double outside the int32_t range cannot be converted:
    // 3000000000 becomes 2147483647. NaN also becomes 2147483647, because fmin returns its other
    // operand. The result is kept in the handler since OnTick may need it long after this function
    // has returned.
    handler->exitCode = static_cast<int32_t>(std::fmax(INT32_MIN, std::fmin(INT32_MAX, exitCode)));

    if (wait <= 0) {
        Task_Log(task, "Terminating process - %d", static_cast<int>(*pid));
        return Closed(task, Platform_TerminateProcessById(*pid, static_cast<uint32_t>(handler->exitCode)));
    }
    Task_Log(task, "Wait %.02f sec for closing process - %d", wait, static_cast<int>(*pid));
    // Drops a handle left from an earlier start before the next call writes a new one over it.
    Platform_CloseProcess(&handler->process);
    // Opened before the windows are asked to close, because OnTick needs the handle to follow the
    // process through the wait.
    if (!Platform_OpenProcess(*pid, &handler->process))
        return Closed(task, false);
    // If the request to close cannot be made, waiting has no point: the task reports "notClosed"
    // at once and the process is not terminated.
    if (!Platform_CloseProcessWindows(*pid)) {
        Platform_CloseProcess(&handler->process);
        return Closed(task, false);
    }
    Task_Log(task, "Waiting %.02f seconds for PID closed - %d", wait, static_cast<int>(*pid));
    // With the clock at 100 and a wait of 5, OnTick terminates the process at the first call at or
    // after 105.
    handler->deadline = Time_GetMonotonic() + wait;
    if (!handler->ticking)
        NotificationCenter_AddProcessObserver(TaskIdOf(task), handler, ProgramCloseTask_OnTick);
    handler->ticking = true;
    return true;
}

// ---- List -----------------------------------------------------------------------------------------------------------

struct ProcessListTask : TaskHandler {
    static constexpr uint32_t kClassId = PROCESSLISTTASK_CLASS_ID;
    // Below 0 means that no walk is open. The loop in ProcessListTask_Step ends on that, so it
    // relies on Platform_CloseHandle leaving a negative value here.
    int snapshot = -1;
    // The process to be examined next, not the one "forEach" is working on.
    DirectoryEntry current{};
    Dictionary *entry = Dictionary_Create();
    // 0 stands for no parent filter.
    int32_t parentFilter;
    std::string pathFilter;
    bool pathFilterIsFolder;
    ~ProcessListTask() {
        Platform_CloseHandle(&snapshot);
        Dictionary_Release(&entry);
    }
};

bool ProcessListTask_Step(Task *task, void *user, Dictionary *previous);

// Moves to the next process of the walk; closes the walk at its end.
void NextProcess(ProcessListTask *handler) {
    if (!Platform_ProcessListNext(handler->snapshot, &handler->current))
        Platform_CloseHandle(&handler->snapshot);
}

// Whether the current process passes the filters; fills the entry when it does.
bool MatchCurrent(ProcessListTask *handler) {
    const DirectoryEntry &current = handler->current;
    if (handler->parentFilter != 0 && current.parentProcessId != handler->parentFilter)
        return false;
    const std::string_view path = current.name;
    // When the walk gives no full path, the short name stands in, so such a process can still be
    // matched by its name.
    const std::string name(path.empty() ? std::string_view(current.shortName) : File_GetFileName(path, false));
    const std::string directory(File_GetDirectory(path));
    if (!handler->pathFilter.empty()) {
        // "/usr/bin" has been stored as "/usr/bin/" and matches the folder of "/usr/bin/top"; a
        // bare "top" is compared with the file name instead. Case is ignored both ways.
        const std::string &against = handler->pathFilterIsFolder ? directory : name;
        if (!StringView_EqualNoCase(handler->pathFilter, against))
            return false;
    }
    Task *task = handler->task;
    if (Task_IsVerbose(task))
        Task_Log(task, "Enumerating - %s (%d)", current.name.c_str(), static_cast<int>(current.processId));
    // One dictionary serves the whole walk. Every key is written for each match, so nothing of the
    // previous process remains in it.
    Dictionary *entry = handler->entry;
    Dictionary_SetStringByKey(entry, "path", current.name.c_str());
    Dictionary_SetStringByKey(entry, "name", name.c_str());
    Dictionary_SetStringByKey(entry, "directory", directory.c_str());
    Dictionary_SetInt64ByKey(entry, "id", current.processId);
    Dictionary_SetInt64ByKey(entry, "parentId", current.parentProcessId);
    Dictionary_SetInt64ByKey(entry, "processId", current.processId);
    Dictionary_SetInt64ByKey(entry, "processParentId", current.parentProcessId);
    Task_UpdateStatus(task, entry);
    return true;
}

// Called first by the start function and then as the continuation of each "forEach" run. For
// processes A, B and C where B and C match, the first call skips A and runs B, the second runs C,
// and the third finds the walk closed and completes the task.
bool ProcessListTask_Step(Task *task, void *user, Dictionary *previous) {
    ProcessListTask *handler = TaskHandler_Of<ProcessListTask>(user);
    bool matched = false;
    while (handler->snapshot >= 0 && !matched) {
        matched = MatchCurrent(handler);
        if (!matched)
            NextProcess(handler);
    }
    if (matched) {
        // Moves on before "forEach" runs, because the next call begins by testing the current
        // process; without this the same one would match again without end. The matched data is
        // already in the status by now.
        NextProcess(handler);
        return Task_RunSubaction(task, "forEach", handler, ProcessListTask_Step);
    }
    Task_Log(task, "End of list");
    // Passes on the dictionary given to this last call; it is null when nothing matched, since the
    // start function passes null.
    return Task_CompleteWithResult(task, nullptr, previous);
}

bool ProcessListTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    ProcessListTask *handler = TaskHandler_Of<ProcessListTask>(user);
    Task *task = handler->task;
    if (!TaskHandler_RequireArg(task, "forEach"))
        return true;
    // Ends a walk left from an earlier start and resets the filters, so that a second start does
    // not inherit them.
    Platform_CloseHandle(&handler->snapshot);
    handler->parentFilter = 0;
    handler->pathFilter.clear();
    handler->pathFilterIsFolder = false;
    double parent = 0;
    // "parentId" takes precedence over "path"; the two filters are never combined.
    if (Task_GetArgNumber(task, "parentId", &parent)) {
        handler->parentFilter = static_cast<int32_t>(std::fmax(INT32_MIN, std::fmin(INT32_MAX, std::trunc(parent))));
        Task_Log(task, "Listing all child processes - %d", static_cast<int>(handler->parentFilter));
    } else if (std::string path = Task_GetArgString(task, "path").value_or(""); !path.empty()) {
        File_FixPathWithFlags(path, 0);
        handler->pathFilterIsFolder = path.find_first_of("/\\") != std::string::npos;
        // A folder is compared with the folder of each executable, which ends with its separator.
        if (handler->pathFilterIsFolder)
            File_FixPathWithFlags(path, PATH_ADD_TRAILING);
        handler->pathFilter = path;
        Task_Log(task, "Listing all processes running from directory - %s", path.c_str());
    } else {
        Task_Log(task, "Listing all processes");
    }
    // If the list cannot be opened, the step finds no walk and completes the task as it would for
    // an empty list.
    if (!Platform_ProcessListFirst(&handler->current, &handler->snapshot))
        handler->snapshot = -1;
    return ProcessListTask_Step(task, handler, nullptr);
}

} // namespace

void *OpenTask_Create(Task *task) {
    return TaskHandler_New<OpenTask>(task, OpenTask_OnStart);
}

void *ProgramIsRunningTask_Create(Task *task) {
    return TaskHandler_New<ProgramIsRunningTask>(task, ProgramIsRunningTask_OnStart);
}

void *ProgramCloseTask_Create(Task *task) {
    return TaskHandler_New<ProgramCloseTask>(task, ProgramCloseTask_OnStart);
}

void *ProcessListTask_Create(Task *task) {
    return TaskHandler_New<ProcessListTask>(task, ProcessListTask_OnStart);
}

void ProcessTasks_RegisterTypes() {
    // Names that share a create function behave alike, since the handlers never ask which name was
    // used.
    static constexpr TaskTypeDef kTypes[] = {
        {"Open", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProgramOpen", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProcessOpen", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProgramIsOpen", ProgramIsRunningTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProcessIsOpen", ProgramIsRunningTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProgramClose", ProgramCloseTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProcessClose", ProgramCloseTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProcessList", ProcessListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ProgramList", ProcessListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
