// Blocking work of a task on a thread of its own, named "WorkerTask", in four steps a handler supplies: prepare on the
// main thread when the task starts, work on the thread, finish on the main thread (posted to the main event queue),
// and cancel on the main thread when the task is cancelled. The thread never touches the task: it reports through the
// error text and the handler's own fields, which finish turns into the task's result.
//
// Using it from a handler kind (see taskhandler.h):
//   create: worker = WorkerTask_Create(); WorkerTask_SetTask(worker, task); then the setters with the handler as
//           user (prepare, work, cancel, finish); kinds that cannot be interrupted leave cancel empty. The handler
//           does not observe Task/Start itself for that: give TaskHandler_New WorkerTask_IgnoreStart.
//   prepare: checks arguments with WorkerTask_RequireArg, copies what the work needs into the handler's fields,
//           usually Task_SetProgress(task, -1); false ends the task through finish without a thread.
//   work:   blocking work only; records a failure with WorkerTask_SetError / WorkerTask_SetSourceError; may call
//           Task_IsCancelled and Task_SetProgress (both safe from the thread) and poll a stop flag of its own.
//   cancel: records Task_Error_Cancelled, sets the stop flag the work polls, returns true; the task then ends in
//           finish. Without one (or when it returns false) the task is cancelled and completed at once.
//   finish: WorkerTask_FinishTask for the usual ending, or the kind's own outcome. It is not called once the task
//           has completed (a cancel without callback), so it may always end the task.
//   delete: WorkerTask_Release(&worker) in the handler's destructor.
// While the thread runs it holds a reference to the task (and so to the handler and its fields) and to the
// WorkerTask, dropped only after the finish step; a workflow that drops a cancelled task frees nothing under it.
#pragma once

#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "workflow/task.h"

struct WorkerTask;

constexpr uint32_t WORKERTASK_CLASS_ID = 0x675c5107;
// Recorded when the worker thread cannot be started.
constexpr const char *WorkerTask_Error_ThreadStart = "WorkerTask_Error_ThreadStart";

// Prepare and cancel answer a Boolean; work and finish return nothing. All receive (worker, user).
typedef bool (*WorkerTaskStepFunction)(WorkerTask *worker, void *user);
typedef void (*WorkerTaskVoidFunction)(WorkerTask *worker, void *user);

// A new WorkerTask: one reference, empty error text and slots, no task.
WorkerTask *WorkerTask_Create();
// Drops a reference and clears the variable; a null variable does nothing. Deleting a WorkerTask whose thread has not
// been joined stops the program ("Worker task requires join before delete").
void WorkerTask_Release(WorkerTask **worker);

// Unbinds the previous task (its observers), then binds the task (null: none): worker mode on, Task/Start and
// Task/Cancel observed; true. Main thread.
bool WorkerTask_SetTask(WorkerTask *worker, Task *task);
Task *WorkerTask_GetTask(WorkerTask *worker);

// Fill the slots (null function: empty); true.
bool WorkerTask_SetPrepareCallback(WorkerTask *worker, void *user, WorkerTaskStepFunction function);
bool WorkerTask_SetWorkCallback(WorkerTask *worker, void *user, WorkerTaskVoidFunction function);
bool WorkerTask_SetCancelCallback(WorkerTask *worker, void *user, WorkerTaskStepFunction function);
bool WorkerTask_SetFinishCallback(WorkerTask *worker, void *user, WorkerTaskVoidFunction function);

// Checks a required argument during prepare; a missing one is logged, recorded as Task_Error_MissingArg in the error
// text, and gives false.
bool WorkerTask_RequireArg(WorkerTask *worker, const char *name);
// Appends the printf-style text to the error text; safe from the worker thread; true.
bool WorkerTask_SetError(WorkerTask *worker, const char *format, ...);
// Appends "source_name", or "source_code" when the code is not 0 and its name is "Unknown" or "None"; true.
bool WorkerTask_SetSourceError(WorkerTask *worker, const char *source, int32_t code, const char *(*name)(int32_t));
// The error text (empty when the work succeeded). Read it on the main thread after the work ended.
std::string WorkerTask_GetError(WorkerTask *worker);
bool WorkerTask_HasError(WorkerTask *worker);
// Whether a started thread has not been joined yet.
bool WorkerTask_RequiresJoin(WorkerTask *worker);

// The usual finish: unless the task was cancelled, records the error text as the task's error, or sets the progress
// to 1 when there is none; then completes the task; true.
bool WorkerTask_FinishTask(WorkerTask *worker);

// A start function that does nothing, for handler kinds whose start is the WorkerTask's.
bool WorkerTask_IgnoreStart(void *user, const char *sender, const char *notification, const char *target,
                            Dictionary *info);

struct Thread;
// What starts the worker threads: Thread_Create's shape. Null restores Thread_Create; for tests of a failed start.
typedef bool (*WorkerTaskThreadStarter)(Thread **thread, void *user, uint64_t (*procedure)(void *user));
bool WorkerTask_SetThreadStarter(WorkerTaskThreadStarter starter);
