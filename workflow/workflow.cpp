/*
 * Runs named events as trees of tasks. ScheduleTask puts an event into the scheduler, Tick picks
 * one, creates its root task and starts it, and the root's Complete notice leads through
 * CompleteRunningEvent to OnEventComplete and the caller's callback. The scheduler's busy and idle
 * callbacks attach and detach the process observer that drives Tick. The live-task list owns a
 * reference to each task in it, and the pointers handed out by lookups are borrowed. Completions
 * may drop the last outside reference, so Tick, OnTaskComplete and Stop hold one of their own
 * while they work. Status changes travel as notifications that the workflow itself observes and
 * merges into its status dictionary.
 */
#include "workflow/workflow.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <list>
#include <vector>

#include "core/callback.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/platform-memory.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strformat.h"
#include "crypto/certstoretable.h"
#include "workflow/task.h"
#include "workflow/taskscheduler.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow_internal.h"
#include "workflow/workflowapi.h"
#include "workflow/workflowapp.h"

// A scheduled event's binding to its workflow and its caller's completion callback.
struct WorkflowScheduleContext {
    // Compared by the start and complete callbacks before they use the context, and zeroed by
    // FreeContext.
    uint32_t tag;
    // Not counted while the event merely waits; OnEventStart takes the reference that the started
    // flag records.
    Workflow *workflow;
    // Lets Stop complete a waiting event that has no running task yet.
    TaskSchedulerItem *item;
    void *user;
    WorkflowEventCallback function;
    bool started; // holds a workflow reference from its start to its completion
};

namespace {

constexpr const char *kClassLogName = "Workflow";
constexpr const char *kSender = "Workflow";
constexpr const char *kEventSender = "WorkflowEvent";
// The workflow's own notice that the finished tasks a round took with it may go; never relayed to the other process.
constexpr const char *kLeftSender = "WorkflowTaskList";
// The two values SetLogVerbose stores as the log's level; IsLogVerbose is true for exactly the
// second.
constexpr int32_t kLevelUnknown = -1;
constexpr int32_t kLevelVerbose = 0x7fffffff;
// The unit set of the event durations in the log: days down to milliseconds.
constexpr uint32_t kDurationUnits = 508;
// An event that made this many tasks hands the heap it held back to the system at its end.
constexpr uint64_t kLargeEventTasks = 10000;

const char *Id(const Workflow *workflow) {
    return workflow->header.InstanceId;
}

// ---- Log ------------------------------------------------------------------------------------------------------------

void PrintLine(void *context, const char *format, ...) {
    Workflow *workflow = static_cast<Workflow *>(context);
    std::string line;
    va_list args;
    va_start(args, format);
    // Formatted in full first, so both outlets receive finished text; the debug log takes it
    // through %s, which keeps percent signs in it from being read as a format.
    Str_FormatV(format, line, args);
    va_end(args);
    if (workflow->logSink != nullptr)
        workflow->logSink(workflow->logSinkUser, line.c_str());
    else
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "%s", line.c_str());
}

bool LogV(Workflow *workflow, const char *format, va_list args) {
    CHECK_POINTER(format);
    // One lock per workflow keeps the lines of several threads from mixing while they are printed.
    std::lock_guard hold(workflow->logLock);
    return ClassLog_Print(&workflow->header.Log, 0, format, args);
}

// (verbose) lines: only when the option "verbose" names the class log.
void Verbose(Workflow *workflow, const char *format, ...) {
    // Tested before any formatting, so a disabled verbose line costs little more than the
    // evaluation of its arguments.
    if (!ClassLog_IsEnabled(&workflow->header.Log, 0))
        return;
    va_list args;
    va_start(args, format);
    LogV(workflow, format, args);
    va_end(args);
}

// A task's lines go through the workflow's log.
void TaskLine(void *user, const char *line) {
    // Passed as an argument and not as the format, because a finished line may contain percent
    // signs.
    Workflow_Log(static_cast<Workflow *>(user), "%s", line);
}

// Serves as the print callback of the workflow's dictionaries, so their dumps land in the same log
// under the same lock.
void PrintDictionaryLine(void *user, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(static_cast<Workflow *>(user), format, args);
    va_end(args);
}

// ---- Live tasks -----------------------------------------------------------------------------------------------------

bool IsLive(Workflow *workflow, Task *task) {
    // Null is not live, and neither is a task that has left the list, even if someone still holds
    // a reference to it.
    return task != nullptr && workflow->tasks.Find(task) != nullptr;
}

// Takes the task out of the list (its children stay, without a parent) and drops the list's reference.
void RemoveEntry(Workflow *workflow, WorkflowTaskEntry *entry) {
    Verbose(workflow, "Removing task - %s", Class_ConvertToInstanceId(entry->task));
    // Unlinked before the release, so that code run by the release no longer finds the task in the
    // list.
    Task *task = workflow->tasks.Unlink(entry);
    Task_Release(&task);
}

// Removes those of the tasks that are still live, in the order given; a release may take others with it.
void RemoveLive(Workflow *workflow, const std::vector<Task *> &tasks) {
    // Works on pointers gathered earlier and looks each one up again, so a task that an earlier
    // release took out is skipped.
    for (Task *task : tasks)
        if (WorkflowTaskEntry *entry = workflow->tasks.Find(task))
            RemoveEntry(workflow, entry);
}

// Lets the oldest batch of finished tasks that left with a round go: the Complete each fired has been delivered.
bool OnTasksLeft(void *user, const char *, const char *, const char *, Dictionary *) {
    Workflow *workflow = static_cast<Workflow *>(user);
    if (workflow->leaving.empty())
        return true;
    // Moved out of the queue before anything is released, so a release that adds another batch
    // does not disturb this one.
    std::vector<Task *> batch = std::move(workflow->leaving.front());
    workflow->leaving.pop_front();
    for (Task *&task : batch)
        Task_Release(&task);
    return true;
}

// Used by Destroy once the Left observer is gone: batches whose notice can no longer arrive are
// released here instead.
void ReleaseLeaving(Workflow *workflow) {
    while (!workflow->leaving.empty())
        OnTasksLeft(workflow, nullptr, nullptr, nullptr, nullptr);
}

// A task's child takes its place under its parent (the task hands its completion over to it). Its other children
// must have finished, with no live children of their own: they go with it (a Queue's or an Aggregate's finished
// action, when the Queue runs itself again), once the Complete each has fired has been delivered.
bool HandOverTask(Workflow *workflow, Task *task, Task *child) {
    // Both tasks must be live, the child must sit directly under the task, and the task must
    // itself have a parent, since that is the place the child moves into.
    WorkflowTaskEntry *entry = workflow->tasks.Find(task);
    const WorkflowTaskEntry *childEntry = workflow->tasks.Find(child);
    if (entry == nullptr || childEntry == nullptr || entry->parent == nullptr || childEntry->parent != entry)
        return false;
    // Gathered first and unlinked only after the loop, so that a refusal leaves the tree as it
    // was. With finished children A and B next to the child C, A and B go and C moves up; if B
    // still has a live child, nothing changes.
    std::vector<WorkflowTaskEntry *> finished;
    for (WorkflowTaskEntry *other = entry->firstChild; other != nullptr; other = other->nextSibling) {
        if (other == childEntry)
            continue;
        if (!Task_IsCompleted(other->task) || other->childCount > 0)
            return false;
        finished.push_back(other);
    }
    if (!finished.empty()) {
        std::vector<Task *> batch;
        for (WorkflowTaskEntry *other : finished) {
            Verbose(workflow, "Removing task - %s", Class_ConvertToInstanceId(other->task));
            // The list's reference passes to the batch, which keeps the finished task alive until
            // OnTasksLeft releases it.
            batch.push_back(workflow->tasks.Unlink(other));
        }
        // Queued before the notice is fired. There is one notice per batch, so each notice lets
        // the oldest batch go.
        workflow->leaving.push_back(std::move(batch));
        Dictionary *info = Dictionary_Create();
        Dictionary_SetBooleanByKey(info, "canRemote", false);
        NotificationCenter_FireAfterDelay(kLeftSender, "Left", Id(workflow), 0, info);
        Dictionary_Release(&info);
    }
    Verbose(workflow, "Removing task - %s", Class_ConvertToInstanceId(task));
    // HandOver gives back the list's reference to the replaced task, which is dropped next; a
    // caller that goes on using the task needs a reference of its own.
    Task *handed = workflow->tasks.HandOver(entry);
    Task_Release(&handed);
    return true;
}

// Name and functions must both agree: two names can share the same functions, and one name can be
// given to another type later. A null row matches nothing.
bool IsSameRow(const TaskTypeDef *a, const TaskTypeDef *b) {
    return a != nullptr && b != nullptr && Str_EqualNoCase(a->name, b->name) && TaskTypeDef_IsSameType(a, b);
}

// The own list's removal observer: the tasks of a type that goes cannot keep running on it.
void RemoveTasksOfType(void *user, const TaskTypeDef *row) {
    // Matches by name and functions, not by row address, so tasks that took an equal type from the
    // application's list go as well. The tasks are collected first because removing them changes
    // the list being walked.
    Workflow *workflow = static_cast<Workflow *>(user);
    std::vector<Task *> matching;
    for (const WorkflowTaskEntry &entry : workflow->tasks.Entries())
        if (IsSameRow(Task_GetTypeDef(entry.task), row))
            matching.push_back(entry.task);
    RemoveLive(workflow, matching);
}

// ---- Events ---------------------------------------------------------------------------------------------------------

void OnActivated(TaskScheduler *, void *user);
void OnDeactivated(TaskScheduler *, void *user);
bool OnProcess(void *user, const char *, const char *, const char *, Dictionary *);
bool OnTaskComplete(void *user, const char *, const char *, const char *target, Dictionary *info);

void FreeContext(WorkflowScheduleContext *context) {
    Workflow *workflow = context->workflow;
    // Unlisted before the delete, so that Stop's loop over the contexts cannot meet a freed one.
    workflow->contexts.erase(std::remove(workflow->contexts.begin(), workflow->contexts.end(), context),
                             workflow->contexts.end());
    context->tag = 0;
    delete context;
}

void OnEventStart(TaskScheduler *scheduler, TaskSchedulerItem *item, void *user) {
    WorkflowScheduleContext *context = static_cast<WorkflowScheduleContext *>(user);
    CHECK_POINTER(context);
    CHECK_TAG(context, WORKFLOWSCHEDULECONTEXT_CLASS_ID, context->tag);
    // This reference outlives the function on purpose: it keeps the workflow alive while the event
    // runs and is given back in OnEventComplete.
    Workflow *workflow = Workflow_AddRef(context->workflow);
    context->started = true;
    const char *name = TaskSchedulerItem_GetName(scheduler, item);
    Workflow_Log(workflow, "Event %s started", name);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "name", name);
    Dictionary_SetStringByKey(info, "workflow", Id(workflow));
    NotificationCenter_FireAfterDelay(kEventSender, "Start", Id(workflow), 0, info);
    Dictionary_Release(&info);
}

void OnEventComplete(TaskScheduler *scheduler, TaskSchedulerItem *item, void *user, Dictionary *result) {
    WorkflowScheduleContext *context = static_cast<WorkflowScheduleContext *>(user);
    CHECK_POINTER(context);
    CHECK_TAG(context, WORKFLOWSCHEDULECONTEXT_CLASS_ID, context->tag);
    Workflow *workflow = context->workflow;
    const char *name = TaskSchedulerItem_GetName(scheduler, item);
    // The result is written to, so it must not be null. Stop detaches this callback before it
    // completes waiting items with a null result.
    Dictionary_SetStringByKey(result, "name", name);
    Dictionary_SetStringByKey(result, "workflow", Id(workflow));
    bool successful = false;
    // A result without the key leaves the flag false, so it is logged as unsuccessful.
    Dictionary_GetBooleanByKey(result, "successful", &successful);
    // Lets the receiver tell an event that has no definition from one that ran and failed.
    Dictionary_SetBooleanByKey(result, "exists", Workflow_HasTaskDefinition(workflow, name));
    Dictionary_SetBooleanByKey(result, "global", workflow->isGlobal);
    const double start = TaskSchedulerItem_GetStartTime(scheduler, item);
    const double end = TaskSchedulerItem_GetEndTime(scheduler, item);
    std::string duration;
    // An item without a start time counts as zero long; a start of 100.0 and an end of 102.5 give
    // 2.5 seconds to format.
    Time_FormatDuration(&duration, start > 0 ? end - start : 0, kDurationUnits);
    if (duration.empty())
        duration = "0s";
    Workflow_Log(workflow, "Event %s completed in %s (%s)", name, duration.c_str(), successful ? "true" : "false");
    // Fired before the callback, while the context and its workflow reference are still held.
    NotificationCenter_FireAfterDelay(kEventSender, "Complete", Id(workflow), 0, result);
    if (context->function != nullptr)
        context->function(workflow, context->user, result);
    // Copied out because FreeContext deletes the context. The release comes last, since
    // FreeContext still edits the workflow's list of contexts.
    const bool started = context->started;
    FreeContext(context);
    if (started)
        Workflow_Release(&workflow);
}

// Completes the scheduler item of a running event and drops the event's task tree.
void CompleteRunningEvent(Workflow *workflow, std::list<WorkflowRunningEvent>::iterator event, Dictionary *result) {
    // Done first so that a further Complete from the same task does not come back here. The caller
    // must hold a workflow reference, as the completion below may give up the event's own.
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", event->taskId.c_str(), workflow, OnTaskComplete);
    TaskSchedulerItem *item = event->item;
    // The item, the id and the count are taken before the erase, which destroys the record they
    // come from.
    const std::string taskId = event->taskId;
    // Tick records the sequence after making the root, so the root is not counted: a root with
    // number 7 records 8, and a next number of 20 at the end gives 12. Numbers used up by failed
    // creations count too.
    const uint64_t tasksMade = workflow->nextTaskSeq - event->firstTaskSeq;
    // Erased before the completion runs, so that a callback that stops the workflow does not find
    // this event and complete it a second time.
    workflow->runningEvents.erase(event);
    Task *task = nullptr;
    Workflow_FindTaskById(workflow, taskId.c_str(), &task);
    // Runs OnEventComplete and the caller's callback while the task tree is still in place; the
    // tree is dropped only afterwards.
    TaskScheduler_Complete(workflow->scheduler, item, result);
    if (task != nullptr)
        Workflow_RemoveTaskTree(workflow, task);
    // What a large event held is free now: the heap gives it back to the system rather than keep it for a next
    // event that may never be as large.
    if (tasksMade >= kLargeEventTasks)
        Platform_ReturnFreeHeap();
}

bool OnTaskComplete(void *user, const char *, const char *, const char *target, Dictionary *info) {
    Workflow *workflow = static_cast<Workflow *>(user);
    auto event =
        std::find_if(workflow->runningEvents.begin(), workflow->runningEvents.end(),
                     [target](const WorkflowRunningEvent &e) { return Str_EqualNoCase(e.taskId.c_str(), target); });
    // No event is waiting for this id, so there is nothing to complete.
    if (event == workflow->runningEvents.end())
        return true;
    // The completion may drop the last reference but the caller's.
    Workflow_AddRef(workflow);
    // A copy, because OnEventComplete adds keys to the result and the sender's dictionary should
    // stay as it was sent.
    Dictionary *result = Dictionary_Create();
    if (info != nullptr)
        Dictionary_Merge(result, info, DictionaryMerge_Overwrite);
    // Set after the merge, so a value of the same name from the task does not hide a requested
    // shutdown.
    if (WorkflowApp_IsShutdownRequested())
        Dictionary_SetBooleanByKey(result, "shutdown", true);
    CompleteRunningEvent(workflow, event, result);
    Dictionary_Release(&result);
    Workflow_Release(&workflow);
    return true;
}

void FireActivation(Workflow *workflow, const char *name) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "sender", workflow->sender);
    NotificationCenter_Fire(kSender, name, Id(workflow), info);
    Dictionary_Release(&info);
}

void OnActivated(TaskScheduler *, void *user) {
    Workflow *workflow = static_cast<Workflow *>(user);
    FireActivation(workflow, "Activate");
    // Zero makes the next process notice run a tick at once, without waiting for the rest of an
    // earlier interval.
    workflow->nextTick = 0;
    // The flag keeps a single observer registered even if the scheduler reports busy more than
    // once.
    if (!workflow->processObserved)
        NotificationCenter_AddProcessObserver(Id(workflow), workflow, OnProcess);
    workflow->processObserved = true;
}

// Drops the process observer, so an idle workflow is not ticked until the scheduler turns busy
// again.
void OnDeactivated(TaskScheduler *, void *user) {
    Workflow *workflow = static_cast<Workflow *>(user);
    FireActivation(workflow, "Deactivate");
    if (workflow->processObserved)
        NotificationCenter_RemoveProcessObserver(Id(workflow), workflow, OnProcess);
    workflow->processObserved = false;
}

// May be called far more often than events are picked; Workflow_Tick itself limits the rate.
bool OnProcess(void *user, const char *, const char *, const char *, Dictionary *) {
    Workflow_Tick(static_cast<Workflow *>(user));
    return true;
}

// ---- Cancelling ---------------------------------------------------------------------------------------------------

bool HasChildren(Workflow *workflow, Task *task) {
    return Workflow_CountChildren(workflow, task) > 0;
}

// Walks down to the tasks without live children and cancels the script-defined ones. A completed
// task ends the walk on its branch.
void CancelScriptLeaves(Workflow *workflow, Task *task) {
    if (Task_IsCompleted(task))
        return;
    if (HasChildren(workflow, task)) {
        // The children are copied and held first, because cancelling one may change the sibling
        // chain being followed.
        std::vector<Task *> children;
        for (const WorkflowTaskEntry *child = workflow->tasks.Find(task)->firstChild; child != nullptr;
             child = child->nextSibling)
            children.push_back(Task_AddRef(child->task));
        for (Task *&child : children) {
            CancelScriptLeaves(workflow, child);
            Task_Release(&child);
        }
        return;
    }
    const TaskTypeDef *row = Task_GetTypeDef(task);
    // Judged by the application's type list, not the workflow's own. A task with no type yet, or
    // with a type that list lacks, counts as script-defined and is cancelled.
    if (row == nullptr || TaskTypeList_IsScriptDefined(WorkflowApp_GetTaskTypes(), row->name))
        Task_Cancel(task);
}

// True when "load" or "unload" runs: then only script-defined leaves under it are cancelled.
bool CancelEventTasks(Workflow *workflow) {
    // "load" is looked at first, so it is the one handled when both run.
    const bool load = Workflow_IsTaskRunning(workflow, "load");
    if (!load && !Workflow_IsTaskRunning(workflow, "unload"))
        return false;
    Workflow_Log(workflow, "Cannot cancel load/unload tasks. Waiting for its finish.");
    Task *event = nullptr;
    // Finds the same task that the running test just looked at, since both take the oldest one
    // with the name.
    Workflow_FindTaskByName(workflow, load ? "load" : "unload", &event);
    if (!HasChildren(workflow, event))
        return true;
    Verbose(workflow, "Canceling leaf script tasks");
    // Held because cancelling may take it out of the list while the walk still uses it.
    Task *child = Task_AddRef(workflow->tasks.Find(event)->firstChild->task);
    CancelScriptLeaves(workflow, child);
    Task_Release(&child);
    return true;
}

// ---- Observers of the workflow's own notifications ----------------------------------------------------------------

bool OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
    Workflow *workflow = static_cast<Workflow *>(user);
    // ClearErrors fires the status dictionary itself; the pointer test keeps it from being merged
    // into itself.
    if (info != nullptr && info != workflow->status)
        Dictionary_Merge(workflow->status, info, DictionaryMerge_Overwrite);
    return true;
}

bool OnCancel(void *user, const char *, const char *, const char *, Dictionary *) {
    Workflow_CancelTasks(static_cast<Workflow *>(user));
    return true;
}

bool OnRetry(void *user, const char *, const char *, const char *, Dictionary *) {
    Workflow *workflow = static_cast<Workflow *>(user);
    Workflow_CancelTasks(workflow);
    // Without an owner a retry does no more than cancel; with one, the owner task is asked to run
    // again.
    if (workflow->ownerTask != nullptr)
        NotificationCenter_FireAfterDelay("Task", "Retry", Class_ConvertToInstanceId(workflow->ownerTask), 0, nullptr);
    return true;
}

bool OnRetain(void *user, const char *, const char *, const char *, Dictionary *info) {
    Workflow *workflow = static_cast<Workflow *>(user);
    bool addRef = false;
    // A notice without the addRef key changes nothing.
    if (info == nullptr || !Dictionary_GetBooleanByKey(info, "addRef", &addRef))
        return true;
    // Lets code that knows only the instance id hold or drop the workflow. The drop may be the
    // last one, so the workflow is not touched after it.
    if (addRef)
        Workflow_AddRef(workflow);
    else
        Workflow_Release(&workflow);
    return true;
}

// ---- Macros ---------------------------------------------------------------------------------------------------------

bool ResolveContext(void *context, const char *name, char *argument, std::string &value) {
    return Workflow_ResolveMacro(static_cast<Workflow *>(context), name, argument, value);
}

// The macro callback of every new workflow: the application's macro provider.
bool AppMacroCallback(void *, const char *name, char *argument, char *buffer, uint32_t size) {
    std::string value;
    if (!WorkflowApp_GetMacro(nullptr, name, argument, value))
        return false;
    Str_Copy(buffer, value.c_str(), size);
    // With a size of zero there is no room for a value, so the macro counts as not resolved.
    return size > 0;
}

// ---- The task's view of its workflow --------------------------------------------------------------------------------

Workflow *Checked(Workflow *workflow);

// Filled by position, so the order must follow the fields of TaskWorkflowHooks. Tasks receive its
// address, which is why it is a constant that lasts as long as the program. The last two lambdas
// check the workflow first, because Id and HandOverTask do not.
const TaskWorkflowHooks kHooks{
    [](Workflow *workflow, std::string_view text) { return Workflow_ExpandText(workflow, text); },
    Workflow_ResolveMacro,
    Workflow_HasTaskDefinition,
    Workflow_CreateTaskWithArgs,
    Workflow_GetStatus,
    Workflow_GetCertStoreTable,
    [](Workflow *workflow) { return Id(Checked(workflow)); },
    [](Workflow *workflow, Task *task, Task *child) { return HandOverTask(Checked(workflow), task, child); },
};

// ---- Creation and destruction
// ----------------------------------------------------------------------------------------

void Destroy(void **object);

// Returns its argument so that the check can stand inside an expression. Destroy zeroes the class
// id, so the check no longer matches once a workflow has been torn down.
Workflow *Checked(Workflow *workflow) {
    CHECK_POINTER(workflow);
    CHECK_TAG(workflow, WORKFLOW_CLASS_ID, workflow->header.ClassId);
    return workflow;
}

void Init(Workflow *workflow) {
    // Comes first because the log and the observers below work with the header it sets up.
    Class_Construct(workflow, WORKFLOW_CLASS_ID, Destroy);
    workflow->api = Workflow_GetApiTable();
    ClassLog_Attach(&workflow->header.Log, workflow, kClassLogName, PrintLine);
    workflow->definitions = Dictionary_Create();
    // Ties the workflow's own type list to its tasks: removing a type from it first removes the
    // live tasks of that type.
    const TaskTypeListObserver observer{workflow, RemoveTasksOfType};
    TaskTypeList_Init(&workflow->taskTypes, &observer);
    workflow->scheduler = TaskScheduler_Create();
    workflow->nextTick = 0;
    CertStoreTable_Create(&workflow->certStores);
    workflow->status = Dictionary_Create();
    workflow->macros = Dictionary_Create();
    workflow->analytics = Dictionary_Create();
    // Dumps of these four dictionaries go to the workflow's log.
    for (Dictionary *dict : {workflow->definitions, workflow->status, workflow->macros, workflow->analytics})
        Dictionary_SetPrintCallback(dict, workflow, PrintDictionaryLine);
    Class_TrackInstance(workflow);
    // Makes macro names match whatever their case.
    Dictionary_SetCaseSensitive(workflow->macros, false);
    // With a limit of one, queued events take turns instead of overlapping.
    TaskScheduler_SetLimit(workflow->scheduler, 1);
    TaskScheduler_SetBusyCallback(workflow->scheduler, workflow, OnActivated);
    TaskScheduler_SetIdleCallback(workflow->scheduler, workflow, OnDeactivated);
    // These five observers are registered under the instance id, and Destroy has to remove each
    // with the same arguments.
    NotificationCenter_AddRetainObserver(Id(workflow), workflow, OnRetain);
    NotificationCenter_AddInstanceObserver(kSender, "Status", Id(workflow), workflow, OnStatus);
    NotificationCenter_AddInstanceObserver(kSender, "Cancel", Id(workflow), workflow, OnCancel);
    NotificationCenter_AddInstanceObserver(kSender, "Retry", Id(workflow), workflow, OnRetry);
    NotificationCenter_AddInstanceObserver(kLeftSender, "Left", Id(workflow), workflow, OnTasksLeft);
    workflow->macroUser = nullptr;
    // The default provider; Workflow_SetMacroCallback can replace it or, with null, switch it off.
    workflow->macroCallback = AppMacroCallback;
    Workflow_SetLogVerbose(workflow, ClassLog_IsEnabled(&workflow->header.Log, 1));
    // Fired last, so that observers of the creation meet a finished workflow.
    NotificationCenter_Fire(kSender, "Create", Id(workflow), nullptr);
}

void Destroy(void **object) {
    Workflow *workflow = static_cast<Workflow *>(*object);
    *object = nullptr;
    // The observers go first, so that no notice reaches the workflow while its parts are being
    // taken down.
    NotificationCenter_RemoveInstanceObserver(kLeftSender, "Left", Id(workflow), workflow, OnTasksLeft);
    NotificationCenter_RemoveInstanceObserver(kSender, "Retry", Id(workflow), workflow, OnRetry);
    NotificationCenter_RemoveInstanceObserver(kSender, "Cancel", Id(workflow), workflow, OnCancel);
    NotificationCenter_RemoveInstanceObserver(kSender, "Status", Id(workflow), workflow, OnStatus);
    NotificationCenter_RemoveRetainObserver(Id(workflow), workflow, OnRetain);
    if (workflow->processObserved)
        NotificationCenter_RemoveProcessObserver(Id(workflow), workflow, OnProcess);
    // Cleared so that OnDeactivated does not remove the observer again if stopping makes the
    // scheduler idle.
    workflow->processObserved = false;
    // A reference of its own keeps the record whole while the stop completes what still runs.
    workflow->header.RefCount = 1;
    // Stop's own AddRef and Release take the count from 1 to 2 and back, so this function is not
    // entered a second time.
    Workflow_Stop(workflow);
    Class_UntrackInstance(workflow);
    // Freed only after Stop, which still clears the macros and definitions and whose event
    // completions may use the status.
    Dictionary_Release(&workflow->analytics);
    Dictionary_Release(&workflow->macros);
    Dictionary_Release(&workflow->status);
    CertStoreTable_Release(&workflow->certStores);
    TaskScheduler *scheduler = workflow->scheduler;
    // Released after Stop has completed its items, because those completions go through the
    // scheduler.
    Class_Release(&scheduler);
    // Stop has already emptied the list; this takes any task added since.
    Workflow_RemoveAllTasks(workflow);
    ReleaseLeaving(workflow);
    TaskTypeList_Destroy(&workflow->taskTypes);
    Dictionary_Release(&workflow->definitions);
    workflow->header.ClassId = 0;
    delete workflow;
}

// The text of a numeric or textual scalar.
std::optional<std::string> ScalarText(Dictionary *dict, const char *key) {
    const char *text = nullptr;
    size_t length = 0;
    uint32_t type = 0;
    // A missing key, a list, a dictionary or a null text gives no value. An empty string still
    // counts as one.
    if (!Dictionary_GetTypeByKey(dict, key, &type) || type == DictionaryType_List ||
        type == DictionaryType_Dictionary || !Dictionary_GetValueByKey(dict, key, &text, &length) || text == nullptr)
        return std::nullopt;
    return std::string(text, length);
}

} // namespace

// ---- Creation and references ---------------------------------------------------------------------------------------

Workflow *Workflow_Create() {
    // Sets the same table on each creation, so repeating it changes nothing; it must be in place
    // before a task needs its workflow.
    Task_SetWorkflowHooks(&kHooks);
    Workflow *workflow = new Workflow();
    // The Class functions and Destroy take the workflow's own address for that of its header,
    // which holds only while the header is the first member.
    CHECK_ASSERT(static_cast<void *>(&workflow->header) == static_cast<void *>(workflow), "header is not first");
    Init(workflow);
    return workflow;
}

Workflow *Workflow_AddRef(Workflow *workflow) {
    return Class_AddRef(Checked(workflow));
}

int32_t Workflow_Release(Workflow **workflow) {
    CHECK_POINTER(workflow);
    Checked(*workflow);
    return Class_Release(workflow);
}

// Null gives false; any other pointer must lead to an object with a class header, since its id is
// read.
bool Workflow_IsWorkflow(const void *pointer) {
    return pointer != nullptr && Class_GetClassId(pointer) == WORKFLOW_CLASS_ID;
}

// ---- Live tasks -----------------------------------------------------------------------------------------------------

// The oldest live task whose text (its id or its name) equals the text, ASCII case ignored.
static bool FindTaskByText(Workflow *workflow, const char *text, Task **task, const char *(*textOf)(Task *)) {
    Checked(workflow);
    CHECK_POINTER(text);
    CHECK_POINTER(task);
    *task = nullptr;
    for (const WorkflowTaskEntry &entry : workflow->tasks.Entries())
        if (Str_EqualNoCase(textOf(entry.task), text)) {
            *task = entry.task;
            // Handed out without a reference, so a caller that keeps the task past its removal
            // must add one.
            return true;
        }
    return false;
}

bool Workflow_FindTaskById(Workflow *workflow, const char *id, Task **task) {
    return FindTaskByText(workflow, id, task, [](Task *entry) { return Class_ConvertToInstanceId(entry); });
}

bool Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task) {
    return FindTaskByText(workflow, name, task, Task_GetName);
}

// Null means either that the task has no parent or that it is not in the list.
Task *Workflow_GetTaskParent(Workflow *workflow, Task *task) {
    const WorkflowTaskEntry *entry = Checked(workflow)->tasks.Find(task);
    return entry != nullptr && entry->parent != nullptr ? entry->parent->task : nullptr;
}

Task *Workflow_GetRootTask(Workflow *workflow, Task *task) {
    if (!IsLive(Checked(workflow), task))
        return nullptr;
    // Climbs until no parent is left: for C under B under A the answer is A, and a task without a
    // parent is its own root.
    while (Task *parent = Workflow_GetTaskParent(workflow, task))
        task = parent;
    return task;
}

Task *Workflow_FindAncestorByName(Workflow *workflow, Task *task, const char *name) {
    Checked(workflow);
    CHECK_POINTER(name);
    // Starts at the parent, so the task itself does not match even if it has the name.
    for (Task *parent = Workflow_GetTaskParent(workflow, task); parent != nullptr;
         parent = Workflow_GetTaskParent(workflow, parent))
        if (Str_EqualNoCase(Task_GetName(parent), name))
            return parent;
    return nullptr;
}

// Counts direct children, not the whole subtree; a task that is not in the list has 0.
int32_t Workflow_CountChildren(Workflow *workflow, Task *task) {
    const WorkflowTaskEntry *entry = Checked(workflow)->tasks.Find(task);
    return entry != nullptr ? entry->childCount : 0;
}

size_t Workflow_GetTaskCount(Workflow *workflow) {
    return Checked(workflow)->tasks.Size();
}

// Judged by the oldest live task with that name.
bool Workflow_IsTaskRunning(Workflow *workflow, const char *name) {
    Task *task = nullptr;
    return Workflow_FindTaskByName(workflow, name, &task) && !Task_IsCompleted(task);
}

bool Workflow_RemoveTaskTree(Workflow *workflow, Task *task) {
    const WorkflowTaskEntry *entry = Checked(workflow)->tasks.Find(task);
    if (entry == nullptr)
        return false;
    // The subtree is collected as a whole before the first removal, because removing an entry
    // leaves its children without a parent to find them by.
    RemoveLive(workflow, workflow->tasks.Subtree(entry));
    return true;
}

bool Workflow_RemoveAllTasks(Workflow *workflow) {
    Checked(workflow);
    // The list is taken as a whole before the first release, so code run by a release no longer
    // finds the remaining tasks in it.
    for (Task *task : workflow->tasks.TakeAll()) {
        Verbose(workflow, "Removing task - %s", Class_ConvertToInstanceId(task));
        Task_Release(&task);
    }
    return true;
}

// ---- Events ---------------------------------------------------------------------------------------------------------

bool Workflow_ScheduleTask(Workflow *workflow, const char *name, int32_t mode, Dictionary *args, Task *parent,
                           void *user, WorkflowEventCallback function) {
    Checked(workflow);
    CHECK_POINTER(name);
    WorkflowScheduleContext *context =
        new WorkflowScheduleContext{WORKFLOWSCHEDULECONTEXT_CLASS_ID, workflow, nullptr, user, function, false};
    // From here on the list owns the context, until OnEventComplete or Stop frees it through
    // FreeContext.
    workflow->contexts.push_back(context);
    context->item = TaskScheduler_Add(workflow->scheduler, name, mode, parent, args);
    // Both callbacks are set before the item is queued, so an event that starts right away already
    // has them.
    TaskSchedulerItem_SetStartCallback(workflow->scheduler, context->item, context, OnEventStart);
    TaskSchedulerItem_SetCompleteCallback(workflow->scheduler, context->item, context, OnEventComplete);
    TaskScheduler_Queue(workflow->scheduler, context->item);
    // True says that the event was scheduled; how it ended reaches the caller through the
    // function.
    return true;
}

bool Workflow_RunTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent, void *user,
                              WorkflowEventCallback function) {
    return Workflow_ScheduleTask(workflow, name, TASKSCHEDULER_MODE_NOW, args, parent, user, function);
}

bool Workflow_QueueTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent, void *user,
                                WorkflowEventCallback function) {
    return Workflow_ScheduleTask(workflow, name, TASKSCHEDULER_MODE_QUEUED, args, parent, user, function);
}

bool Workflow_RunTask(Workflow *workflow, const char *name, Task *parent, void *user, WorkflowEventCallback function) {
    return Workflow_RunTaskWithArgs(workflow, name, nullptr, parent, user, function);
}

bool Workflow_QueueTask(Workflow *workflow, const char *name, Task *parent, void *user,
                        WorkflowEventCallback function) {
    return Workflow_QueueTaskWithArgs(workflow, name, nullptr, parent, user, function);
}

// Takes a task id, not a name, and asks the application, with the last argument choosing between
// local and remote tasks.
bool Workflow_HasTask(Workflow *workflow, const char *id) {
    CHECK_POINTER(id);
    return WorkflowApp_IsTaskInWorkflow(id, Class_ConvertToInstanceId(Checked(workflow)), false);
}

bool Workflow_HasRemoteTask(Workflow *workflow, const char *id) {
    CHECK_POINTER(id);
    return WorkflowApp_IsTaskInWorkflow(id, Class_ConvertToInstanceId(Checked(workflow)), true);
}

bool Workflow_HasRemoteWorkflow(Workflow *workflow, const char *id) {
    CHECK_POINTER(id);
    return WorkflowApp_IsWorkflowWithin(id, Class_ConvertToInstanceId(Checked(workflow)));
}

bool Workflow_IsTaskQueued(Workflow *workflow, const char *name) {
    CHECK_POINTER(name);
    return TaskScheduler_HasItem(Checked(workflow)->scheduler, name);
}

// Either count is enough: a waiting item or a running one keeps the workflow active.
bool Workflow_IsActivated(Workflow *workflow) {
    Checked(workflow);
    return TaskScheduler_GetItemCount(workflow->scheduler) > 0 ||
           TaskScheduler_GetRunningCount(workflow->scheduler) > 0;
}

void Workflow_Tick(Workflow *workflow) {
    Checked(workflow);
    // Monotonic time, so a change of the system clock neither stalls the ticks nor bunches them
    // up.
    const double now = Time_GetMonotonic();
    // A zero nextTick means run now; otherwise calls that come before the interval is over do
    // nothing.
    if (workflow->nextTick != 0 && workflow->nextTick > now)
        return;
    workflow->nextTick = now + WORKFLOW_TICK_INTERVAL;
    // An event may drop the last reference but the caller's while it runs.
    Workflow_AddRef(workflow);
    // A waiting "unload" cancels what still runs, so that it gets its turn. This repeats on each
    // tick for as long as it is queued.
    if (Workflow_IsTaskQueued(workflow, "unload"))
        Workflow_CancelTasks(workflow);
    // At most one event is picked per tick.
    TaskSchedulerItem *item = TaskScheduler_PickNext(workflow->scheduler);
    if (item != nullptr) {
        Task *task = nullptr;
        const char *name = TaskSchedulerItem_GetName(workflow->scheduler, item);
        Task *parent = static_cast<Task *>(TaskSchedulerItem_GetParent(workflow->scheduler, item));
        // A root task that cannot be made ends the event at once as unsuccessful, so its caller
        // still hears of it. It does not enter runningEvents.
        if (!Workflow_CreateTask(workflow, name, nullptr, TaskSchedulerItem_GetArgs(workflow->scheduler, item), parent,
                                 &task)) {
            Dictionary *result = Dictionary_Create();
            Dictionary_SetBooleanByKey(result, "successful", false);
            TaskScheduler_Complete(workflow->scheduler, item, result);
            Dictionary_Release(&result);
        } else {
            const std::string id = Class_ConvertToInstanceId(task);
            // The event is recorded and observed before the start, since a task may complete while
            // it is being started and OnTaskComplete must then find it.
            workflow->runningEvents.push_back({id, item, workflow->nextTaskSeq});
            NotificationCenter_AddInstanceObserver("Task", "Complete", id.c_str(), workflow, OnTaskComplete);
            Task_Start(task);
        }
    }
    Workflow_Release(&workflow);
}

// ---- Cancel, stop and completion -----------------------------------------------------------------------------------

bool Workflow_CancelTasks(Workflow *workflow) {
    Checked(workflow);
    // False tells the caller that a running load or unload was left to finish.
    if (CancelEventTasks(workflow))
        return false;
    if (workflow->tasks.Empty())
        return true;
    Verbose(workflow, "Canceling leaf tasks");
    // Cancelling may remove entries: walk a held copy, newest first, and skip what is no longer live.
    std::vector<Task *> tasks;
    for (auto entry = workflow->tasks.Entries().rbegin(); entry != workflow->tasks.Entries().rend(); ++entry)
        tasks.push_back(Task_AddRef(entry->task));
    for (Task *&task : tasks) {
        // Tested at this moment and not when the copy was made: newest first usually meets
        // children before parents, so a parent whose last child was just removed is now a leaf and
        // is cancelled in the same pass.
        if (IsLive(workflow, task) && !HasChildren(workflow, task) && !Task_IsCompleted(task))
            Task_Cancel(task);
        Task_Release(&task);
    }
    return true;
}

bool Workflow_Complete(Workflow *workflow, Dictionary *result) {
    Checked(workflow);
    Workflow_Log(workflow, "Complete");
    Dictionary *info = Dictionary_Create();
    Dictionary_SetPrintCallback(info, workflow, PrintDictionaryLine);
    if (result != nullptr) {
        Dictionary_Dump(result);
        // Merged into a new dictionary, so the caller's result is not changed by the key added
        // below.
        Dictionary_Merge(info, result, DictionaryMerge_Overwrite);
    }
    // Set after the merge, so a value in the result cannot override it.
    Dictionary_SetBooleanByKey(info, "canRemote", false);
    NotificationCenter_FireAfterDelay(kSender, "Complete", Id(workflow), 0, info);
    Dictionary_Release(&info);
    return true;
}

bool Workflow_Stop(Workflow *workflow) {
    Checked(workflow);
    // Completing events gives back their references; this one keeps the workflow in being until
    // the last line.
    Workflow_AddRef(workflow);
    // Cleared before any event is completed, so that a callback that asks for a new task during
    // the stop finds no definition to make it from.
    Dictionary_Clear(workflow->definitions);
    Dictionary_Clear(workflow->macros);
    // A running event still holds its context and a workflow reference: end it as unsuccessful so that its caller
    // hears of it and both are given back.
    while (!workflow->runningEvents.empty()) {
        Dictionary *result = Dictionary_Create();
        Dictionary_SetBooleanByKey(result, "successful", false);
        // Takes the event out of the list, which is what moves this loop on to the next.
        CompleteRunningEvent(workflow, workflow->runningEvents.begin(), result);
        Dictionary_Release(&result);
    }
    // Waiting events go without their callbacks; completing them keeps the scheduler's counts true.
    while (!workflow->contexts.empty()) {
        WorkflowScheduleContext *context = workflow->contexts.front();
        // Detached first, because OnEventComplete would otherwise be given the context that is
        // freed below.
        TaskSchedulerItem_SetCompleteCallback(workflow->scheduler, context->item, nullptr, nullptr);
        // Read before FreeContext deletes the context it is stored in.
        TaskSchedulerItem *item = context->item;
        FreeContext(context);
        TaskScheduler_Complete(workflow->scheduler, item, nullptr);
    }
    // Takes the tasks that belong to no event, along with anything the completions left.
    Workflow_RemoveAllTasks(workflow);
    // Clearing does not call the removal observer; there are no tasks left for it to remove.
    TaskTypeList_Clear(&workflow->taskTypes);
    Workflow_Release(&workflow);
    return true;
}

bool Workflow_SetOwnerTask(Workflow *workflow, Task *task) {
    // No reference is taken, so the owner must be reset to null before the task goes: OnRetry
    // reads its id through this pointer.
    Checked(workflow)->ownerTask = task;
    return true;
}

// ---- Status and errors ----------------------------------------------------------------------------------------------

bool Workflow_FireStatus(Workflow *workflow, Dictionary *values) {
    // Nothing is stored here. The values reach the status dictionary through OnStatus, which
    // observes this notice under the same id.
    NotificationCenter_Fire(kSender, "Status", Id(Checked(workflow)), values);
    return true;
}

bool Workflow_SetStatus(Workflow *workflow, const char *text) {
    return Workflow_SetStatusString(workflow, "status", text);
}

bool Workflow_SetStatusString(Workflow *workflow, const char *key, const char *text) {
    CHECK_POINTER(key);
    CHECK_POINTER(text);
    Dictionary *values = Dictionary_Create();
    Dictionary_SetStringByKey(values, key, text);
    Workflow_FireStatus(workflow, values);
    Dictionary_Release(&values);
    return true;
}

bool Workflow_SetStatusNumber(Workflow *workflow, const char *key, double value) {
    CHECK_POINTER(key);
    Dictionary *values = Dictionary_Create();
    // Stored as a 64-bit float, so integers beyond 2 to the power of 53 may lose their last
    // digits.
    Dictionary_SetFloat64ByKey(values, key, value);
    Workflow_FireStatus(workflow, values);
    Dictionary_Release(&values);
    return true;
}

bool Workflow_ReportError(Workflow *workflow, std::string_view text) {
    Checked(workflow);
    // Expanded first, so that the log, the list and the test for a repeat below all use the final
    // text.
    const std::string message = Workflow_ExpandText(workflow, text);
    Workflow_Log(workflow, "Error - %s", message.c_str());
    Dictionary *info = Dictionary_Create();
    Dictionary *errors = nullptr;
    Dictionary_EnsureListByKey(info, "errors", nullptr, &errors);
    Dictionary *old = nullptr;
    bool present = false;
    if (Dictionary_GetListByKey(workflow->status, "errors", &old) && old != nullptr) {
        // The notice carries the whole list, old errors included, since OnStatus overwrites what
        // the status held. With "a" present, reporting "b" sends "a" and "b", while reporting "a"
        // again sends just "a".
        Dictionary_Merge(errors, old, DictionaryMerge_Overwrite | DictionaryMerge_KeepListContents);
        Dictionary_ForEachString(old, [&](const std::string &entry) {
            present = present || entry == message;
            return true;
        });
    }
    if (!present)
        Dictionary_AddString(errors, nullptr, message.c_str(), nullptr);
    Workflow_FireStatus(workflow, info);
    // Added after the status notice, so that the single message goes out with the Error notice but
    // is not merged into the status.
    Dictionary_SetStringByKey(info, "message", message.c_str());
    NotificationCenter_Fire(kSender, "Error", Id(workflow), info);
    Dictionary_Release(&info);
    return true;
}

bool Workflow_ClearErrors(Workflow *workflow) {
    Checked(workflow);
    Dictionary_RemoveKey(workflow->status, "errors");
    // Sends the whole status to other observers; the workflow's own handler recognizes the
    // dictionary and skips it.
    Workflow_FireStatus(workflow, workflow->status);
    // An Error notice without a dictionary tells observers that the errors are gone.
    NotificationCenter_Fire(kSender, "Error", Id(workflow), nullptr);
    return true;
}

// ---- Properties -----------------------------------------------------------------------------------------------------

Dictionary *Workflow_GetStatus(Workflow *workflow) {
    // Handed out without a reference, like the objects returned by the getters below, so it is
    // valid as long as the workflow is.
    return Checked(workflow)->status;
}

Dictionary *Workflow_GetDefinitions(Workflow *workflow) {
    return Checked(workflow)->definitions;
}

Dictionary *Workflow_GetMacros(Workflow *workflow) {
    return Checked(workflow)->macros;
}

Dictionary *Workflow_GetAnalytics(Workflow *workflow) {
    return Checked(workflow)->analytics;
}

CertStoreTable *Workflow_GetCertStoreTable(Workflow *workflow) {
    return Checked(workflow)->certStores;
}

// Points into the workflow itself. Removing a type through it also removes the tasks of that type,
// as the list's observer belongs to the workflow.
TaskTypeList *Workflow_GetTaskTypeList(Workflow *workflow) {
    return &Checked(workflow)->taskTypes;
}

bool Workflow_IsGlobal(Workflow *workflow) {
    return Checked(workflow)->isGlobal;
}

// The flag is passed on to listeners as "global" in the result of an event.
bool Workflow_SetGlobal(Workflow *workflow, bool global) {
    Checked(workflow)->isGlobal = global;
    return true;
}

bool Workflow_UsesApplicationTaskTypes(Workflow *workflow) {
    return Checked(workflow)->useApplicationTaskTypes;
}

// Decides whether Workflow_CreateTask falls back to the application's types when the workflow's
// own list lacks one.
bool Workflow_SetUseApplicationTaskTypes(Workflow *workflow, bool use) {
    Checked(workflow)->useApplicationTaskTypes = use;
    return true;
}

// ---- Log ------------------------------------------------------------------------------------------------------------

bool Workflow_Log(Workflow *workflow, const char *format, ...) {
    Checked(workflow);
    va_list args;
    va_start(args, format);
    const bool written = LogV(workflow, format, args);
    va_end(args);
    return written;
}

bool Workflow_LogAtLevel(Workflow *workflow, int32_t level, const char *format, ...) {
    Checked(workflow);
    // The level decides whether the line is written at all; a line that passes is then printed in
    // the same way as by Workflow_Log.
    if (!ClassLog_IsEnabled(&workflow->header.Log, level))
        return false;
    va_list args;
    va_start(args, format);
    const bool written = LogV(workflow, format, args);
    va_end(args);
    return written;
}

bool Workflow_SetLogVerbose(Workflow *workflow, bool verbose) {
    // The level is a plain field in the shared class header, so it is stored and read atomically
    // here for callers on several threads.
    std::atomic_ref(Checked(workflow)->header.Log.Level).store(verbose ? kLevelVerbose : kLevelUnknown);
    return true;
}

bool Workflow_IsLogVerbose(Workflow *workflow) {
    // An exact comparison: another level, however high, does not count as verbose.
    return std::atomic_ref(Checked(workflow)->header.Log.Level).load() == kLevelVerbose;
}

bool Workflow_SetLogSink(Workflow *workflow, void *user, WorkflowLogSink sink) {
    Checked(workflow);
    // A null sink sends the lines back to the debug log.
    workflow->logSink = sink;
    workflow->logSinkUser = user;
    return true;
}

// ---- Task creation --------------------------------------------------------------------------------------------------

bool Workflow_CreateTask(Workflow *workflow, const char *nameText, Dictionary *overrides, Dictionary *args,
                         Task *parent, Task **out) {
    Checked(workflow);
    CHECK_POINTER(nameText);
    CHECK_POINTER(out);
    *out = nullptr;
    const std::string name = Workflow_ExpandText(workflow, nameText);
    uint8_t id[16];
    // The number is used up even if the creation fails below, so a later task does not get the
    // same id.
    TaskId_Pack({workflow->taskLane, workflow->nextTaskSeq++}, id);
    Task *task = Task_CreateAs(id);
    Task_SetWorkflow(task, workflow);
    Task_SetParent(task, parent);
    Task_SetLogSink(task, workflow, TaskLine);
    // Loaded before the overrides are merged, so that the overrides win over the definition.
    if (!Task_LoadDefinition(task, workflow->definitions, name.c_str())) {
        Task_Release(&task);
        Workflow_Log(workflow, "Cannot find task %s", name.c_str());
        return false;
    }
    if (overrides != nullptr)
        Dictionary_Merge(Task_GetArgs(task), overrides, DictionaryMerge_Overwrite);
    // Read after the merge, so an override can also change the type of a task.
    const std::optional<std::string> type = ScalarText(Task_GetArgs(task), "type");
    if (!type) {
        // Logged before the release, because the name belongs to the task.
        Workflow_Log(workflow, "Task has no type property (%s)", Task_GetName(task));
        Task_Release(&task);
        return false;
    }
    // The workflow's own types come first and hide application types of the same name.
    const TaskTypeDef *row = TaskTypeList_Find(&workflow->taskTypes, type->c_str());
    if (row == nullptr && workflow->useApplicationTaskTypes)
        row = TaskTypeList_Find(WorkflowApp_GetTaskTypes(), type->c_str());
    if (row == nullptr) {
        Workflow_Log(workflow, "Cannot find task handler for task type (%s)", type->c_str());
        Task_Release(&task);
        return false;
    }
    // The event's arguments become macros of the task, whereas the overrides above change its
    // arguments.
    if (args != nullptr)
        Dictionary_Merge(Task_GetMacros(task), Dictionary_Unwrap(args), DictionaryMerge_Overwrite);
    // The row comes from a list lookup, as TaskTypeList_RetainRow requires of any row that is to
    // be held.
    Task_SetListType(task, row);
    Workflow_Log(workflow, "Created - %s - %s", name.c_str(), Class_ConvertToInstanceId(task));
    if (Workflow_IsLogVerbose(workflow))
        Task_DumpArgs(task);
    // Done last, so a failed creation leaves the list untouched. The list takes over the reference
    // from the creation, which makes the pointer given to the caller a borrowed one.
    workflow->tasks.Add(task, parent);
    *out = task;
    return true;
}

bool Workflow_CreateTaskWithArgs(Workflow *workflow, const char *name, Dictionary *overrides, Task *parent,
                                 Task **task) {
    return Workflow_CreateTask(workflow, name, overrides, nullptr, parent, task);
}

// ---- Macros ---------------------------------------------------------------------------------------------------------

bool Workflow_SetMacro(Workflow *workflow, const char *name, const char *text) {
    // Checked here because turning the text into a view already reads it to find its length.
    CHECK_POINTER(text);
    return Workflow_SetMacroView(workflow, name, text);
}

bool Workflow_SetMacroView(Workflow *workflow, const char *name, std::string_view text) {
    Checked(workflow);
    CHECK_POINTER(name);
    // An empty view over a real string passes, but a default-made view has null data and is fatal.
    CHECK_POINTER(text.data());
    Dictionary_SetStringByKeyN(workflow->macros, name, text.data(), text.size());
    // Printed with an explicit length, since a view need not end in a zero byte.
    if (WorkflowApp_IsWorkflowVerbose())
        Workflow_Log(workflow, "Added macro %s=%.*s", name, static_cast<int>(text.size()), text.data());
    return true;
}

bool Workflow_SetMacroCallback(Workflow *workflow, void *user, WorkflowMacroCallback function) {
    Checked(workflow);
    workflow->macroUser = user;
    // With null, only the workflow's own macros are resolved.
    workflow->macroCallback = function;
    return true;
}

bool Workflow_GetMacroCallback(Workflow *workflow, void **user, WorkflowMacroCallback *function) {
    Checked(workflow);
    CHECK_POINTER(user);
    CHECK_POINTER(function);
    *user = workflow->macroUser;
    *function = workflow->macroCallback;
    return workflow->macroCallback != nullptr;
}

std::string Workflow_ExpandText(Workflow *workflow, std::string_view text) {
    // Each macro met in the text is looked up through ResolveContext and so by
    // Workflow_ResolveMacro.
    return Str_Expand(text, Checked(workflow), ResolveContext);
}

bool Workflow_CopyExpandedText(Workflow *workflow, char *buffer, uint32_t size) {
    Checked(workflow);
    // Comes before the pointer check, so a null buffer is accepted together with a size of zero.
    if (size == 0)
        return false;
    CHECK_POINTER(buffer);
    // The read stops at size, so the buffer need not end in a zero byte. The expansion is a
    // separate string, which allows the buffer to be overwritten afterwards.
    const std::string expanded = Workflow_ExpandText(workflow, std::string_view(buffer, strnlen(buffer, size)));
    Str_Copy(buffer, expanded.c_str(), size);
    return true;
}

bool Workflow_ResolveMacro(Workflow *workflow, const char *name, char *argument, std::string &value) {
    Checked(workflow);
    CHECK_POINTER(name);
    // The workflow's own macros win over the callback. A macro that holds a list or a dictionary
    // has no text and falls through to the callback.
    if (std::optional<std::string> text = ScalarText(workflow->macros, name)) {
        // Appended, not assigned: the text already in the value stays in front.
        value += *text;
        return true;
    }
    if (workflow->macroCallback == nullptr)
        return false;
    std::vector<char> buffer(WORKFLOW_MACRO_BUFFER_SIZE, '\0');
    if (!workflow->macroCallback(workflow->macroUser, name, argument, buffer.data(), WORKFLOW_MACRO_BUFFER_SIZE))
        return false;
    // Ends the text even if the callback filled the whole buffer, so a value has at most
    // WORKFLOW_MACRO_BUFFER_SIZE - 1 characters.
    buffer.back() = '\0';
    value += buffer.data();
    return true;
}

// ---- Task types -----------------------------------------------------------------------------------------------------

bool Workflow_FindTaskType(Workflow *workflow, const char *name, const TaskTypeDef **row) {
    Checked(workflow);
    CHECK_POINTER(name);
    CHECK_POINTER(row);
    *row = TaskTypeList_Find(&workflow->taskTypes, name);
    // Looks at the workflow's own list; the application's types are not searched, even when the
    // workflow uses them.
    return *row != nullptr;
}

// Marks the type as not script-defined. Replacing a type of the same name leaves its running tasks
// on the row they already hold.
bool Workflow_AddTaskType(Workflow *workflow, const TaskTypeDef *row) {
    return TaskTypeList_Add(&Checked(workflow)->taskTypes, false, row);
}

// When the type matches, its live tasks are removed first, through RemoveTasksOfType.
bool Workflow_RemoveTaskType(Workflow *workflow, const TaskTypeDef *row) {
    CHECK_POINTER(row);
    return TaskTypeList_Remove(&Checked(workflow)->taskTypes, row);
}

bool Workflow_RegisterBuiltinTaskTypes(Workflow *workflow) {
    return TaskTypeDef_RegisterBuiltins(&Checked(workflow)->taskTypes);
}

bool Workflow_UnregisterBuiltinTaskTypes(Workflow *workflow) {
    return TaskTypeDef_UnregisterBuiltins(&Checked(workflow)->taskTypes);
}

bool Workflow_FireRegisterTaskHandlers(Workflow *workflow) {
    // canRemote is false, so the notice is not relayed to the other process; the same holds for
    // the one below.
    return NotificationCenter_FireWithJSON(kSender, "RegisterTaskHandlers", Id(Checked(workflow)),
                                           "{\"canRemote\": false}");
}

bool Workflow_FireUnregisterTaskHandlers(Workflow *workflow) {
    return NotificationCenter_FireWithJSON(kSender, "UnregisterTaskHandlers", Id(Checked(workflow)),
                                           "{\"canRemote\": false}");
}
