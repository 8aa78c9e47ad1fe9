// The restore-point task: prepare and finish on the main thread, the opening call on the worker thread, the actions
// through the embedded queue, and the closing call when the task completes.
#include "workflow/tasks/restorepointtask.h"

#include <cinttypes>
#include <iterator>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/platform-restorepoint.h"
#include "core/platform.h"
#include "core/registry.h"
#include "core/str.h"
#include "core/strformat.h"
#include "core/strw.h"
#include "workflow/queue.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasks/workertask.h"
#include "workflow/tasktypedef.h"

namespace {

// The shadow copy service's start mode; 4 is disabled.
constexpr const char *kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VSS";
constexpr int32_t kServiceDisabled = 4;

struct RestorePointTask : TaskHandler {
    static constexpr uint32_t kClassId = RESTOREPOINTTASK_CLASS_ID;
    WorkerTask *worker = nullptr;
    Queue *queue = nullptr;
    std::string taskId; // the task's instance id, whose Task/Complete is observed
    std::string name;
    uint32_t operation = PLATFORM_RESTORE_INSTALL;
    int64_t sequenceNumber = 0; // written by the worker thread; read after it ended
    bool nested = false;
    std::vector<std::string> workerLog; // lines of the opening call, logged by the finish step

    ~RestorePointTask();
};

// The name cut to RESTOREPOINT_NAME_MAX UTF-16 code units, never inside a surrogate pair.
std::string CutName(const std::string &name) {
    std::u16string wide = StrW_Utf8ToWide(name);
    if (wide.size() <= RESTOREPOINT_NAME_MAX)
        return name;
    wide.resize(RESTOREPOINT_NAME_MAX);
    if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF)
        wide.pop_back();
    return StrW_ToUtf8(wide);
}

// Opens (begin), closes or cancels the restore point; lines go to the log function; false with the error id when the
// call failed. Missing or switched-off restore points and a disabled shadow copy service are logged, not failures.
template <typename Log> bool SetRestorePoint(RestorePointTask *handler, bool begin, bool cancel, Log &&log) {
    int32_t start = 0;
    if (Registry_ReadDword("default", "machine", kServiceKey, "Start", 0, &start) && start == kServiceDisabled) {
        log("Volume Shadow Service is disabled");
        return true;
    }
    const char *nestedText = handler->nested ? "nested " : "";
    PlatformRestorePointInfo info;
    info.eventType = begin ? (handler->nested ? PLATFORM_RESTORE_NESTED_BEGIN : PLATFORM_RESTORE_BEGIN)
                           : (handler->nested ? PLATFORM_RESTORE_NESTED_END : PLATFORM_RESTORE_END);
    info.restorePointType = cancel ? PLATFORM_RESTORE_CANCELLED : handler->operation;
    info.sequenceNumber = handler->sequenceNumber;
    info.description = handler->name;
    if (begin)
        log(Str_Format("Setting %srestore point - %s (%d)", nestedText, handler->name.c_str(),
                       static_cast<int>(handler->operation)));
    else
        log(Str_Format("%s %srestore point - %s (%lli)", cancel ? "Cancelling" : "Ending", nestedText,
                       handler->name.c_str(), static_cast<long long>(handler->sequenceNumber)));
    PlatformRestorePointStatus status;
    switch (Platform_SetRestorePoint(info, &status)) {
    case PlatformRestorePoint_NotInstalled:
        log("System restore not installed");
        return true;
    case PlatformRestorePoint_NotFound:
        log("System restore not found");
        return true;
    case PlatformRestorePoint_Done:
        if (begin)
            handler->sequenceNumber = status.sequenceNumber;
        return true;
    case PlatformRestorePoint_Failed:
        break;
    }
    if (status.status == PLATFORM_RESTORE_SERVICE_DISABLED) {
        log("System restore is turned off");
        return true;
    }
    log(Str_Format("Failed to set restore point (%lu)", static_cast<unsigned long>(status.status)));
    return false;
}

bool Prepare(WorkerTask *worker, void *user) {
    RestorePointTask *handler = TaskHandler_Of<RestorePointTask>(user);
    Task *task = handler->task;
    if (!WorkerTask_RequireArg(worker, "name") || !WorkerTask_RequireArg(worker, "actions"))
        return false;
    if (!Platform_IsProcessElevated()) {
        WorkerTask_SetError(worker, "%s", "Platform_Error_AccessDenied");
        return false;
    }
    handler->name = CutName(Task_GetArgString(task, "name").value_or(""));
    handler->nested = Task_GetArgBoolDefault(task, "nested", false);
    const std::string operation = Task_GetArgString(task, "operation").value_or("");
    handler->operation =
        Str_EqualNoCase(operation.c_str(), "uninstall") ? PLATFORM_RESTORE_UNINSTALL : PLATFORM_RESTORE_INSTALL;
    Task_SetProgress(task, -1);
    return true;
}

void Work(WorkerTask *worker, void *user) {
    RestorePointTask *handler = TaskHandler_Of<RestorePointTask>(user);
    auto log = [handler](const std::string &line) { handler->workerLog.push_back(line); };
    if (!SetRestorePoint(handler, true, false, log))
        WorkerTask_SetError(worker, "%s", RestorePoint_Error_Set);
}

bool Cancel(WorkerTask *, void *user) {
    Task *task = TaskHandler_Of<RestorePointTask>(user)->task;
    if (!Task_IsCancelled(task))
        Task_AddError(task, Task_Error_Cancelled);
    return true;
}

void Finish(WorkerTask *worker, void *user) {
    RestorePointTask *handler = TaskHandler_Of<RestorePointTask>(user);
    Task *task = handler->task;
    for (const std::string &line : handler->workerLog)
        Task_Print(task, line.c_str());
    handler->workerLog.clear();
    if (Task_IsCancelled(task)) {
        Task_Complete(task, nullptr);
        return;
    }
    if (WorkerTask_HasError(worker))
        Task_AddError(task, WorkerTask_GetError(worker).c_str());
    if (handler->sequenceNumber != 0)
        Task_SetStatusNumber(task, "id", static_cast<double>(handler->sequenceNumber));
    Queue_LoadActions(handler->queue);
    Queue_Start(handler->queue);
}

// Closes the restore point once the task has completed, cancelling it when the task failed. Nothing is closed when
// nothing was opened (a refused prepare, a failed opening, no restore points on this machine).
bool OnComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    RestorePointTask *handler = TaskHandler_Of<RestorePointTask>(user);
    if (handler->sequenceNumber == 0)
        return true;
    bool successful = false;
    if (info != nullptr)
        Dictionary_GetBooleanByKey(info, "successful", &successful);
    Task *task = handler->task;
    SetRestorePoint(handler, false, !successful, [task](const std::string &line) { Task_Print(task, line.c_str()); });
    handler->sequenceNumber = 0;
    return true;
}

RestorePointTask::~RestorePointTask() {
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", taskId.c_str(), this, OnComplete);
    WorkerTask_Release(&worker);
    Queue_Release(&queue);
}

} // namespace

void *RestorePointTask_Create(Task *task) {
    RestorePointTask *handler = TaskHandler_New<RestorePointTask>(task, WorkerTask_IgnoreStart);
    if (handler == nullptr)
        return nullptr;
    handler->queue = Queue_CreateEmbedded(task);
    handler->worker = WorkerTask_Create();
    WorkerTask_SetTask(handler->worker, task);
    WorkerTask_SetPrepareCallback(handler->worker, handler, Prepare);
    WorkerTask_SetWorkCallback(handler->worker, handler, Work);
    WorkerTask_SetCancelCallback(handler->worker, handler, Cancel);
    WorkerTask_SetFinishCallback(handler->worker, handler, Finish);
    handler->taskId = Class_ConvertToInstanceId(task);
    NotificationCenter_AddInstanceObserver("Task", "Complete", handler->taskId.c_str(), handler, OnComplete);
    return handler;
}

void RestorePointTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"RestorePoint", RestorePointTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"restorePointSet", RestorePointTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
