// The basic task types: ending a branch, the workflow or the application, implode, sleep, log, notification, status.
#include "workflow/tasks/basictasks.h"

#include <cmath>
#include <iterator>
#include <string>

#include "core/clocks.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp_runtime.h"

namespace {

using EndTask = PlainTaskHandler<ENDTASK_CLASS_ID>;
using ImplodeTask = PlainTaskHandler<IMPLODETASK_CLASS_ID>;
using LogTask = PlainTaskHandler<LOGTASK_CLASS_ID>;
using NotificationTask = PlainTaskHandler<NOTIFICATIONTASK_CLASS_ID>;
using StatusTask = PlainTaskHandler<STATUSTASK_CLASS_ID>;

// Carries out the simple built-in tasks, which on their normal path read their arguments, act and
// complete the task within OnStart. The sleeping task is the exception and the one with state of
// its own: it posts a delayed Sleep/Complete event under its task's instance id and stays open
// until that event or the task's own Task/Complete arrives. Both events lead to one function, and
// the waiting flag lets only the first of them finish the wait. Tasks that post events or change
// status work on copies of their arguments, so expansion and edits do not reach the originals.
struct SleepTask : TaskHandler {
    static constexpr uint32_t kClassId = SLEEPTASK_CLASS_ID;
    // The start and end times serve the log lines; the length of the wait comes from the delay
    // given to the notification center.
    double startTime;
    double endTime;
    // The value as given, fraction included; only the delay computed from it is cut to whole
    // seconds.
    double seconds;
    // True from the moment the timer is armed until the first end event. An event that arrives
    // while it is false is ignored.
    bool waiting;
    ~SleepTask();
};

// Observers are added, fired at and removed under this id, so all of those calls must use the same
// task to match.
const char *IdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// A number argument as a 32-bit integer, cut toward zero and wrapped the way a 32-bit store keeps it; false when the
// argument is not a number.
bool GetArgInt32(Task *task, const char *name, int32_t *value) {
    // The output is zeroed first, so a caller may ignore the result and use 0 as the default, as
    // the notification delay does.
    double number = 0;
    *value = 0;
    if (!Task_GetArgNumber(task, name, &number))
        return false;
    // Converting a double outside the 64-bit range is undefined, so the bound sits just under
    // 2^63, about 9.223e18. NaN, infinities and larger numbers leave 0 but still return true. For
    // example, -2.7 gives -2 and 4294967295 wraps to -1.
    if (std::isfinite(number) && std::fabs(number) < 9.2e18)
        *value = static_cast<int32_t>(static_cast<int64_t>(number));
    return true;
}

std::string HttpDate(double time) {
    std::string text;
    Time_Format(time, TIME_FORMAT_HTTP, &text);
    return text;
}

// ---- End, Error, Shutdown ------------------------------------------------------------------------------------------

// The names from the task's parent up to the root, nearest first, cut to the chain's length.
std::string ErrorChain(Task *task) {
    std::string chain;
    // The walk starts at the parent, so the failing task itself is not named and a task without a
    // parent gives an empty text. A parent "Step" inside "Main" gives "Step -> Main".
    for (Task *ancestor = Task_GetParent(task); ancestor != nullptr; ancestor = Task_GetParent(ancestor)) {
        if (!chain.empty())
            chain += " -> ";
        chain += Task_GetName(ancestor);
        // Once the text is long enough, further ancestors would be cut off anyway, so the walk
        // stops before the root.
        if (chain.size() >= ENDTASK_ERROR_CHAIN_MAX)
            break;
    }
    if (chain.size() > ENDTASK_ERROR_CHAIN_MAX)
        chain.resize(ENDTASK_ERROR_CHAIN_MAX);
    return chain;
}

// An absent argument adds no error, so an "End" without "error" simply completes.
void AddErrorArg(Task *task, const char *name) {
    if (std::optional<std::string> error = Task_GetArgString(task, name))
        Task_AddError(task, error->c_str());
}

bool EndTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<EndTask>(user)->task;
    int32_t exitCode = 0;
    // Applies to each type served here, before the branch on the type. Without the argument, the
    // exit code already set is left alone; an explicit 0 is set.
    if (GetArgInt32(task, "exitCode", &exitCode))
        Core_SetExitCode(exitCode);
    if (Task_GetArgBoolDefault(task, "break", false)) {
        // Only a debugger may stop the process here; without one the request is a log line.
        if (Platform_IsDebuggerPresent())
            Platform_RaiseBreakpoint();
        else
            Task_Log(task, "Break requested without a debugger attached");
    }
    if (Task_IsType(task, "End")) {
        AddErrorArg(task, "error");
    } else if (Task_IsType(task, "Shutdown")) {
        // A copy, because the expansion and the "canRemote" change below must not alter the task's
        // own arguments.
        Dictionary *info = Dictionary_Create();
        Dictionary_Merge(info, Task_GetArgs(task), DictionaryMerge_Overwrite);
        Task_ExpandDictionary(task, info);
        const bool selfUpdate = Task_GetArgBoolDefault(task, "selfUpdate", false);
        // Set after the merge so that it overrides any "canRemote" passed as an argument.
        if (selfUpdate)
            Dictionary_SetBooleanByKey(info, "canRemote", false);
        Task_Log(task, "Initiating %sshutdown", selfUpdate ? "self-update " : "");
        // With a delay of 0 the event is due at the next pump, so this task completes below before
        // the shutdown is handled.
        NotificationCenter_FireAfterDelay("WorkflowApp", "Shutdown", IdOf(task), 0, info);
        Dictionary_Release(&info);
    } else if (Task_IsType(task, "Error")) {
        // The chain is only logged; what is added to the task as its error is the "message"
        // argument, if there is one.
        Task_Log(task, "Error Chain - %s", ErrorChain(task).c_str());
        AddErrorArg(task, "message");
    } else {
        Task_AddError(task, Task_Error_InvalidArg);
    }
    Task_Complete(task, nullptr);
    return true;
}

// ---- Implode -------------------------------------------------------------------------------------------------------

bool ImplodeTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<ImplodeTask>(user)->task;
    Task_Log(task, "Imploding");
    // The default routine is called only when no path is given.
    if (std::optional<std::string> path = Task_GetArgString(task, "path"))
        WorkflowApp_SetImplodePath(path->c_str());
    else
        WorkflowApp_ImplodeDefault();
    Task_Complete(task, nullptr);
    return true;
}

// ---- Sleep ---------------------------------------------------------------------------------------------------------

bool SleepTask_OnEnd(void *user, const char *, const char *, const char *, Dictionary *);

// Both observers hold a raw pointer to this handler, so they must be gone before its memory is.
// The timer's observer can still be registered if the handler goes away in the middle of a wait.
// The task is used for the id, so it must still be valid here.
SleepTask::~SleepTask() {
    NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", IdOf(task), this, SleepTask_OnEnd);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", IdOf(task), this, SleepTask_OnEnd);
}

// The timer's Sleep/Complete or the task's own Task/Complete (a cancel) ends the wait, once.
bool SleepTask_OnEnd(void *user, const char *, const char *, const char *, Dictionary *) {
    SleepTask *sleep = TaskHandler_Of<SleepTask>(user);
    if (!sleep->waiting)
        return true;
    // Cleared before Task_Complete below: should completing raise Task/Complete, the observer
    // added at creation calls this function again, and that nested call returns at the check
    // above.
    sleep->waiting = false;
    Task *task = sleep->task;
    // After a cancel the delayed event may still be pending; without its observer it no longer
    // reaches this handler.
    NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", IdOf(task), sleep, SleepTask_OnEnd);
    sleep->endTime = Time_GetWallClock();
    Task_Log(task, "Wait %s - %s", Task_IsCancelled(task) ? "cancelled" : "completed",
             HttpDate(sleep->endTime).c_str());
    Task_Complete(task, nullptr);
    return true;
}

bool SleepTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    SleepTask *sleep = TaskHandler_Of<SleepTask>(user);
    Task *task = sleep->task;
    if (!TaskHandler_RequireArg(task, "seconds"))
        return true;
    Task_GetArgNumber(task, "seconds", &sleep->seconds);
    // Checked before the delay is computed, as the 32-bit product of seconds and 1000 fits only up
    // to 4294967 seconds; a higher maximum would let it wrap.
    if (sleep->seconds > SLEEPTASK_MAX_SECONDS) {
        Task_Log(task, "Sleep timeout %.02f seconds is too long", sleep->seconds);
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    sleep->startTime = Time_GetWallClock();
    Task_Log(task, "Waiting %.02f seconds - %s", sleep->seconds, HttpDate(sleep->startTime).c_str());
    // Whole seconds only: a fraction is dropped, and a negative wait is due at the next pump.
    const uint32_t delayMs = sleep->seconds >= 1 ? static_cast<uint32_t>(std::trunc(sleep->seconds)) * 1000 : 0;
    // The flag and the observer are in place before the event is posted, since SleepTask_OnEnd
    // ignores an event that finds the flag false.
    sleep->waiting = true;
    NotificationCenter_AddInstanceObserver("Sleep", "Complete", IdOf(task), sleep, SleepTask_OnEnd);
    NotificationCenter_FireAfterDelay("Sleep", "Complete", IdOf(task), delayMs, nullptr);
    // The task is deliberately left uncompleted; SleepTask_OnEnd completes it.
    return true;
}

// ---- Log -----------------------------------------------------------------------------------------------------------

void LogMessage(Task *task, const char *text) {
    const std::string expanded = Task_ExpandMacros(task, text);
    // Each message is written to the same status key, so after a list of messages the last one
    // remains.
    Task_SetStatusString(task, "message", expanded.c_str());
    // The text goes through "%s" so that percent signs in it are not taken as format directives.
    Task_Log(task, "%s", expanded.c_str());
}

bool LogTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<LogTask>(user)->task;
    Dictionary *args = Task_GetArgs(task);
    DictionaryItem *item = nullptr;
    if (!Dictionary_FindItemByKey(args, "message", nullptr, &item)) {
        Task_Log(task, "\"message\" argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    const char *text = nullptr;
    Dictionary *child = nullptr;
    // A single text is logged directly and a container entry by entry. A value that is neither
    // logs nothing, and the task still completes.
    if (Dictionary_GetItemString(args, item, &text)) {
        LogMessage(task, text);
    } else if (Dictionary_IsItemContainer(args, item) && Dictionary_GetItemChild(args, item, &child)) {
        DictionaryItem *entry = nullptr;
        // Entries that cannot be read as text are skipped, and nested containers are not descended
        // into.
        for (bool more = Dictionary_GetFirstItem(child, &entry); more;
             more = Dictionary_GetNextItem(child, entry, &entry))
            if (Dictionary_GetItemString(child, entry, &text))
                LogMessage(task, text);
    }
    Task_Complete(task, nullptr);
    return true;
}

// ---- Notification --------------------------------------------------------------------------------------------------

bool NotificationTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<NotificationTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "event"))
        return true;
    const std::string event = Task_GetArgString(task, "event").value_or("");
    // The split is at the first dot: "App.Window.Close" gives sender "App" and name
    // "Window.Close". Without a dot the whole text serves as both, so "Ready" fires Ready.Ready.
    const size_t dot = event.find('.');
    const std::string sender = event.substr(0, dot);
    const std::string name = dot == std::string::npos ? event : event.substr(dot + 1);
    int32_t delay = 0;
    // Milliseconds. A missing or non-numeric argument leaves 0, and a negative one is logged as
    // given but fired with 0.
    GetArgInt32(task, "delay", &delay);
    Task_Log(task, "Firing event %s.%s after %.02fms", sender.c_str(), name.c_str(), static_cast<double>(delay));
    Dictionary *gathered = Dictionary_Create();
    // The result is not checked, so the event is fired even when the content does not parse.
    if (Task_HasArg(task, "content"))
        Task_GetArgDictionary(task, "content", gathered);
    // Only the gathered Dictionary is released, and not before the event has been posted, because
    // info is obtained from it.
    Dictionary *info = Dictionary_Unwrap(gathered);
    Task_ExpandDictionary(task, info);
    NotificationCenter_FireAfterDelay(sender.c_str(), name.c_str(), IdOf(task),
                                      delay > 0 ? static_cast<uint32_t>(delay) : 0, info);
    Dictionary_Release(&gathered);
    Task_Complete(task, nullptr);
    return true;
}

// ---- Status --------------------------------------------------------------------------------------------------------

bool StatusTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<StatusTask>(user)->task;
    Dictionary *values = Dictionary_Create();
    Dictionary_Merge(values, Task_GetArgs(task), DictionaryMerge_Overwrite);
    // "type" and "target" direct the task and are not status values. Each is removed in a loop
    // until no item with that key is left, which also covers duplicates.
    while (Dictionary_RemoveKey(values, "type")) {
    }
    while (Dictionary_RemoveKey(values, "target")) {
    }
    const char *target = nullptr;
    // Without a target the values go to this task's own status.
    if (!Task_GetArgText(task, "target", &target)) {
        Task_UpdateStatus(task, values);
    } else {
        TaskPathKind kind = TaskPath_None;
        void *object = nullptr;
        const char *keyPath = nullptr;
        Task_ResolvePath(task, target, &kind, &object, &keyPath);
        // Only a path that ends at a whole workflow or task is accepted. One that leads on to a
        // key inside it has a key path and is treated as not found, like one that resolves to
        // nothing.
        if (object != nullptr && keyPath == nullptr && kind == TaskPath_Workflow) {
            Workflow_FireStatus(static_cast<Workflow *>(object), values);
        } else if (object != nullptr && keyPath == nullptr && kind == TaskPath_Task) {
            Task_UpdateStatus(static_cast<Task *>(object), values);
        } else {
            Task_Log(task, "Cannot locate target");
            Task_AddError(task, Task_Error_InvalidArg);
        }
    }
    Dictionary_Release(&values);
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

void *EndTask_Create(Task *task) {
    return TaskHandler_New<EndTask>(task, EndTask_OnStart);
}

void *ImplodeTask_Create(Task *task) {
    return TaskHandler_New<ImplodeTask>(task, ImplodeTask_OnStart);
}

void *SleepTask_Create(Task *task) {
    SleepTask *sleep = TaskHandler_New<SleepTask>(task, SleepTask_OnStart);
    // Registered at creation rather than at start, so it is there for the whole life of the
    // handler; before the wait begins, the waiting flag makes it a no-op. The destructor removes
    // it.
    if (sleep != nullptr)
        NotificationCenter_AddInstanceObserver("Task", "Complete", IdOf(task), sleep, SleepTask_OnEnd);
    return sleep;
}

void *LogTask_Create(Task *task) {
    return TaskHandler_New<LogTask>(task, LogTask_OnStart);
}

void *NotificationTask_Create(Task *task) {
    return TaskHandler_New<NotificationTask>(task, NotificationTask_OnStart);
}

void *StatusTask_Create(Task *task) {
    return TaskHandler_New<StatusTask>(task, StatusTask_OnStart);
}

void BasicTasks_RegisterTypes() {
    // "End", "Error" and "Shutdown" share one create function; EndTask_OnStart tells them apart by
    // type name, so a new name added for it needs a branch there too.
    static constexpr TaskTypeDef kTypes[] = {
        {"End", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Error", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Shutdown", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Implode", ImplodeTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Sleep", SleepTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Log", LogTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Notification", NotificationTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Status", StatusTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
