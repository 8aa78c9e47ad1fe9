// The shape the blocking task kinds share: a task handler that owns a WorkerTask and hands its four steps to static
// functions of the kind (Prepare, Work, Finish); a cancel
// records Task_Error_Cancelled, raises the handler's flag and lets the work run to its end, plus the progress
// events a worker thread posts to the main event queue for its handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/eventqueue.h"
#include "core/platform.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasks/workertask.h"

// The handler header of a blocking kind: the task handler, then its WorkerTask.
struct WorkerHandler : TaskHandler {
    WorkerTask *worker = nullptr;
    std::atomic<int32_t> cancelled{0};
    ~WorkerHandler() {
        // No progress event may reach a freed handler.
        EventQueue_RemoveUser(nullptr, this);
        WorkerTask_Release(&worker);
    }
};

// The kind of a progress event, checked on arrival like a class tag.
constexpr uint32_t WORKERHANDLER_PROGRESS_KIND = 0xacd7b848;

// Posts the fraction to the main event queue, where it becomes the handler's task progress. Any thread.
void WorkerHandler_PostProgress(WorkerHandler *handler, double fraction);
// Records the system error as "Platform_Error_<kind>" (the number when it has no kind) on the WorkerTask.
void WorkerHandler_SetPlatformError(WorkerHandler *handler, uint32_t code);
// The usual cancel of a kind that polls its flag: records Task_Error_Cancelled and raises the flag; true.
bool WorkerHandler_Cancel(WorkerHandler *handler);
// Runs the own outcome when the task has no errors and was not cancelled; otherwise the usual finish.
void WorkerHandler_FinishWithOutcome(WorkerHandler *handler, const char *outcome);

// The create function of a kind: the handler with its WorkerTask bound to the task and the kind's steps set.
template <typename Kind> Kind *WorkerHandler_New(Task *task) {
    Kind *handler = TaskHandler_New<Kind>(task, WorkerTask_IgnoreStart);
    if (handler == nullptr)
        return nullptr;
    handler->worker = WorkerTask_Create();
    WorkerTask_SetTask(handler->worker, task);
    WorkerTask_SetPrepareCallback(handler->worker, handler,
                                  [](WorkerTask *, void *user) { return Kind::Prepare(TaskHandler_Of<Kind>(user)); });
    WorkerTask_SetWorkCallback(handler->worker, handler,
                               [](WorkerTask *, void *user) { Kind::Work(TaskHandler_Of<Kind>(user)); });
    WorkerTask_SetFinishCallback(handler->worker, handler,
                                 [](WorkerTask *, void *user) { Kind::Finish(TaskHandler_Of<Kind>(user)); });
    WorkerTask_SetCancelCallback(handler->worker, handler, [](WorkerTask *, void *user) {
        return WorkerHandler_Cancel(TaskHandler_Of<Kind>(user));
    });
    return handler;
}
