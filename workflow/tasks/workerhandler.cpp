// The shared steps of the blocking task kinds: progress events, system errors, cancel and the outcome finish.
#include "workflow/tasks/workerhandler.h"

namespace {

// Carries progress from a worker thread to its task and settles cancel and outcome for handlers
// that own a WorkerTask. Progress crosses threads as a queued event, while cancel only raises a
// flag, so the task stays open until the finish step runs.
struct ProgressEvent {
    uint32_t kind;
    double fraction;
};

void OnProgressEvent(void *user, void *data) {
    const ProgressEvent *event = static_cast<const ProgressEvent *>(data);
    CHECK_TAG(event, WORKERHANDLER_PROGRESS_KIND, event->kind);
    WorkerHandler *handler = static_cast<WorkerHandler *>(user);
    if (!Task_IsCompleted(handler->task))
        Task_SetProgress(handler->task, event->fraction);
}

const char *ErrorKindName(int32_t code) {
    return Platform_GetErrorKindName(static_cast<uint32_t>(code));
}

} // namespace

void WorkerHandler_PostProgress(WorkerHandler *handler, double fraction) {
    const ProgressEvent event{WORKERHANDLER_PROGRESS_KIND, fraction};
    EVENTQUEUE_POST(nullptr, handler, &event, sizeof event, OnProgressEvent);
}

void WorkerHandler_SetPlatformError(WorkerHandler *handler, uint32_t code) {
    WorkerTask_SetSourceError(handler->worker, "Platform_Error", static_cast<int32_t>(code), ErrorKindName);
}

// Returning true stops the WorkerTask's default cancel, which would complete the task while the
// work still runs.
bool WorkerHandler_Cancel(WorkerHandler *handler) {
    if (!Task_IsCancelled(handler->task))
        Task_AddError(handler->task, Task_Error_Cancelled);
    handler->cancelled.store(1);
    return true;
}

void WorkerHandler_FinishWithOutcome(WorkerHandler *handler, const char *outcome) {
    Task *task = handler->task;
    // Errors count from both places: text still held by the worker and errors already on the task.
    // Either one leads to WorkerTask_FinishTask, which completes the task without running the
    // outcome.
    if (!Task_IsCancelled(task) && !WorkerTask_HasError(handler->worker) && Task_GetErrorCount(task) == 0) {
        TaskHandler_RunOutcome(task, outcome);
        return;
    }
    WorkerTask_FinishTask(handler->worker);
}
