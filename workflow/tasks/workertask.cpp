// WorkerTask: a task's blocking work on a thread of its own, between a prepare and a finish step on the main thread.
#include "workflow/tasks/workertask.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "core/check.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/platform.h"
#include "core/strformat.h"
#include "core/thread.h"

namespace {

// Runs a task's blocking work on a separate thread and brings the result back to the main thread.
// The task's Start notification runs the prepare step and then starts the thread; when the work
// returns, the thread posts an event whose handler runs the finish step, joins the thread and
// drops the references taken at start. Callbacks must be set before the task starts, and the error
// text, guarded by a lock, carries failures from any step to the finish.
template <typename Function> struct Slot {
    void *user = nullptr;
    Function function = nullptr;
};

std::atomic<WorkerTaskThreadStarter> gStarter{nullptr};

} // namespace

struct WorkerTask {
    Class header;
    // Borrowed: binding takes no reference, only heldTask owns one while a thread is in use.
    Task *task = nullptr;
    // Kept as text because the observers are registered under it and must be removed under the
    // same id.
    char taskId[CLASS_INSTANCE_ID_SIZE] = {};
    std::mutex errorLock; // the work appends while nothing else reads; the lock keeps the rule simple
    std::string error;
    Slot<WorkerTaskStepFunction> prepare;
    Slot<WorkerTaskVoidFunction> work;
    Slot<WorkerTaskStepFunction> cancel;
    Slot<WorkerTaskVoidFunction> finish;
    Thread *thread = nullptr;
    // True from a successful thread start until Join; Delete asserts that it is false, so a worker
    // cannot be freed under its running thread.
    bool requireJoin = false;
    // The thread's own references, taken before it starts and dropped after the finish step: the task keeps the
    // handler (and its fields) alive, however early the workflow lets the task go.
    Task *heldTask = nullptr;
};

namespace {

WorkerTask *Checked(WorkerTask *worker) {
    CHECK_POINTER(worker);
    CHECK_TAG(worker, WORKERTASK_CLASS_ID, worker->header.ClassId);
    return worker;
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *);
bool OnCancel(void *user, const char *, const char *, const char *, Dictionary *);

// Does nothing when no task is bound, so both Delete and WorkerTask_SetTask can call it without
// checking first.
void Unbind(WorkerTask *worker) {
    if (worker->task == nullptr)
        return;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", worker->taskId, worker, OnStart);
    NotificationCenter_RemoveInstanceObserver("Task", "Cancel", worker->taskId, worker, OnCancel);
    worker->task = nullptr;
    worker->taskId[0] = '\0';
}

void Delete(void **object) {
    WorkerTask *worker = Checked(static_cast<WorkerTask *>(*object));
    *object = nullptr;
    CHECK_ASSERT(!worker->requireJoin, "Worker task requires join before delete");
    Unbind(worker);
    // A finish event can never reach a deleted object.
    EventQueue_RemoveUser(nullptr, worker);
    Class_UntrackInstance(worker);
    delete worker;
}

// Without a thread this returns at once, which lets Finish call it after a refused prepare or a
// failed start. On the usual path the work function has already returned, so the wait covers only
// the tail of ThreadProc.
void Join(WorkerTask *worker) {
    if (worker->thread == nullptr)
        return;
    Thread_RequestStop(Thread_GetThreadId(worker->thread));
    Thread_Join(-1, &worker->thread);
    worker->requireJoin = false;
}

// The finish step on the main thread. A task that has already completed (cancelled without a cancel callback) is not
// told again; a task that the finish callback left running is ended with the error text, so that it ends in any case.
void Finish(WorkerTask *worker) {
    Task *task = worker->task;
    if (task != nullptr && !Task_IsCompleted(task)) {
        if (worker->finish.function != nullptr)
            worker->finish.function(worker, worker->finish.user);
        else
            WorkerTask_FinishTask(worker);
    }
    // Joins even when the task had already completed and the finish step was skipped, since
    // requireJoin must be down before the last release.
    Join(worker);
}

void OnFinishEvent(void *user, void *) {
    WorkerTask *worker = Checked(static_cast<WorkerTask *>(user));
    Finish(worker);
    Task *held = worker->heldTask;
    // The held task moves to a local first, because releasing the worker's own reference may
    // delete the worker.
    worker->heldTask = nullptr;
    WorkerTask *self = worker;
    WorkerTask_Release(&self);
    // Last: dropping the task may drop its handler and with it this WorkerTask.
    if (held != nullptr)
        Task_Release(&held);
}

uint64_t ThreadProc(void *user) {
    WorkerTask *worker = static_cast<WorkerTask *>(user);
    Platform_SetThreadName("WorkerTask");
    if (worker->work.function != nullptr)
        worker->work.function(worker, worker->work.user);
    // Posted even when there is no work function, because only this event leads to the join and to
    // the release of the references taken in OnStart. The worker must not be touched afterwards.
    EVENTQUEUE_POST(nullptr, worker, nullptr, 0, OnFinishEvent);
    return 0;
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkerTask *worker = Checked(static_cast<WorkerTask *>(user));
    THREAD_CHECK_MAIN();
    {
        // Drops text left from an earlier run before prepare can add its own; otherwise a stale
        // error would fail this one.
        std::lock_guard lock(worker->errorLock);
        worker->error.clear();
    }
    // A prepare that returns false ends the run here: the finish step still runs, but no
    // references have been taken yet, so none are dropped.
    if (worker->prepare.function != nullptr && !worker->prepare.function(worker, worker->prepare.user)) {
        Finish(worker);
        return true;
    }
    CHECK_ASSERT(worker->thread == nullptr && !worker->requireJoin, "Worker task started twice");
    // Both references must exist before the thread starts, as it uses the worker at once. Setting
    // requireJoin only after the start is enough, because the finish event is handled on this same
    // main thread, after OnStart returns.
    Class_AddRef(worker);
    worker->heldTask = Task_AddRef(worker->task);
    WorkerTaskThreadStarter starter = gStarter.load();
    const bool started = starter != nullptr ? starter(&worker->thread, worker, ThreadProc)
                                            : Thread_Create(&worker->thread, worker, ThreadProc);
    if (started) {
        worker->requireJoin = true;
        return true;
    }
    Task_Log(worker->task, "Worker thread could not be started");
    WorkerTask_SetError(worker, "%s", WorkerTask_Error_ThreadStart);
    // Makes sure that Join inside Finish finds nothing to wait for, whatever the starter left in
    // the pointer.
    worker->thread = nullptr;
    // Locals, because the finish step may unbind the task; the held reference keeps it valid for
    // the check after Finish.
    Task *task = worker->task;
    Task *held = worker->heldTask;
    worker->heldTask = nullptr;
    Finish(worker);
    // A finish step of the kind's own that neither recorded the error nor ended the task still leaves it ended.
    if (!Task_IsCompleted(task) && Task_GetErrorCount(task) == 0) {
        Task_AddError(task, WorkerTask_Error_ThreadStart);
        Task_Complete(task, nullptr);
    }
    WorkerTask *self = worker;
    WorkerTask_Release(&self);
    Task_Release(&held);
    return true;
}

// A cancel callback that returns true takes over, and the task stays open until the finish step.
// Without one, or when it returns false, the task is completed here at once while the thread may
// still be working; Finish later sees a completed task, skips the finish callback and only joins.
bool OnCancel(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkerTask *worker = Checked(static_cast<WorkerTask *>(user));
    THREAD_CHECK_MAIN();
    if (worker->cancel.function != nullptr && worker->cancel.function(worker, worker->cancel.user))
        return true;
    Task *task = worker->task;
    if (task == nullptr || Task_IsCompleted(task))
        return true;
    if (!Task_IsCancelled(task))
        Task_AddError(task, Task_Error_Cancelled);
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

WorkerTask *WorkerTask_Create() {
    WorkerTask *worker = new WorkerTask();
    Class_Construct(worker, WORKERTASK_CLASS_ID, Delete);
    Class_TrackInstance(worker);
    return worker;
}

// Clears the caller's pointer before dropping the reference, so it never points at a deleted
// worker. A pointer that is already null is accepted.
void WorkerTask_Release(WorkerTask **worker) {
    CHECK_POINTER(worker);
    if (*worker == nullptr)
        return;
    Checked(*worker);
    void *object = *worker;
    *worker = nullptr;
    Class_Release(&object);
}

bool WorkerTask_SetTask(WorkerTask *worker, Task *task) {
    Checked(worker);
    THREAD_CHECK_MAIN();
    // Any earlier binding is removed first, so a null task simply detaches the worker.
    Unbind(worker);
    if (task == nullptr)
        return true;
    worker->task = task;
    // Copies at most one byte less than the array, whose last byte stays zero from construction,
    // so the id is terminated even when cut.
    strncpy(worker->taskId, Class_ConvertToInstanceId(task), sizeof worker->taskId - 1);
    Task_SetWorkerMode(task, true);
    NotificationCenter_AddInstanceObserver("Task", "Start", worker->taskId, worker, OnStart);
    NotificationCenter_AddInstanceObserver("Task", "Cancel", worker->taskId, worker, OnCancel);
    return true;
}

Task *WorkerTask_GetTask(WorkerTask *worker) {
    return Checked(worker)->task;
}

bool WorkerTask_SetPrepareCallback(WorkerTask *worker, void *user, WorkerTaskStepFunction function) {
    Checked(worker)->prepare = {user, function};
    return true;
}

bool WorkerTask_SetWorkCallback(WorkerTask *worker, void *user, WorkerTaskVoidFunction function) {
    Checked(worker)->work = {user, function};
    return true;
}

bool WorkerTask_SetCancelCallback(WorkerTask *worker, void *user, WorkerTaskStepFunction function) {
    Checked(worker)->cancel = {user, function};
    return true;
}

bool WorkerTask_SetFinishCallback(WorkerTask *worker, void *user, WorkerTaskVoidFunction function) {
    Checked(worker)->finish = {user, function};
    return true;
}

// Meant for the prepare step: returning its false result from there skips the thread, and the
// recorded error reaches the task through WorkerTask_FinishTask.
bool WorkerTask_RequireArg(WorkerTask *worker, const char *name) {
    Checked(worker);
    CHECK_POINTER(name);
    CHECK_POINTER(worker->task);
    if (Task_HasArg(worker->task, name))
        return true;
    Task_Log(worker->task, "%s argument not defined", name);
    WorkerTask_SetError(worker, "%s", Task_Error_MissingArg);
    return false;
}

// Appends without a separator: setting "A" and then "B" leaves "AB". OnStart clears the text.
bool WorkerTask_SetError(WorkerTask *worker, const char *format, ...) {
    Checked(worker);
    CHECK_POINTER(format);
    va_list args;
    va_start(args, format);
    std::lock_guard lock(worker->errorLock);
    Str_FormatAppendV(worker->error, format, args);
    va_end(args);
    return true;
}

bool WorkerTask_SetSourceError(WorkerTask *worker, const char *source, int32_t code, const char *(*name)(int32_t)) {
    CHECK_POINTER(source);
    CHECK_POINTER(name);
    const char *text = name(code);
    // Falls back to the number when the name says nothing. With source "Platform_Error", code 5
    // named "Unknown" gives "Platform_Error_5", while code 0 named "None" keeps its name and gives
    // "Platform_Error_None".
    if (text == nullptr || (code != 0 && (strcmp(text, "Unknown") == 0 || strcmp(text, "None") == 0)))
        return WorkerTask_SetError(worker, "%s_%d", source, code);
    return WorkerTask_SetError(worker, "%s_%s", source, text);
}

// Returns a copy made under the lock, so the caller can use it while others append.
std::string WorkerTask_GetError(WorkerTask *worker) {
    Checked(worker);
    std::lock_guard lock(worker->errorLock);
    return worker->error;
}

bool WorkerTask_HasError(WorkerTask *worker) {
    Checked(worker);
    std::lock_guard lock(worker->errorLock);
    return !worker->error.empty();
}

bool WorkerTask_RequiresJoin(WorkerTask *worker) {
    return Checked(worker)->requireJoin;
}

// Needs a bound task. A cancelled task gets neither the error text nor full progress, as its
// cancel error already tells how it ended; it is completed in every case.
bool WorkerTask_FinishTask(WorkerTask *worker) {
    Task *task = Checked(worker)->task;
    CHECK_POINTER(task);
    if (!Task_IsCancelled(task)) {
        const std::string error = WorkerTask_GetError(worker);
        if (!error.empty())
            Task_AddError(task, error.c_str());
        else
            Task_SetProgress(task, 1);
    }
    Task_Complete(task, nullptr);
    return true;
}

// Serves as a handler's start function where the Start observer set by WorkerTask_SetTask does the
// real work.
bool WorkerTask_IgnoreStart(void *, const char *, const char *, const char *, Dictionary *) {
    return true;
}

// Applies to all workers from their next start; null goes back to Thread_Create. A starter that
// returns false takes the failed-start path in OnStart.
bool WorkerTask_SetThreadStarter(WorkerTaskThreadStarter starter) {
    gStarter.store(starter);
    return true;
}
