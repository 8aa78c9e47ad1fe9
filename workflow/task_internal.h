// Private layout of the task module, shared by its source files: the record, the workflow hooks, and the helpers the
// argument, status and lifecycle files all use.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"
#include "workflow/task.h"
#include "workflow/taskapi.h"

// The part of the record plug-ins address: the class header, then the operations table.
struct TaskHead {
    Class header;
    const TaskApiTable *api;
};
static_assert(std::is_standard_layout_v<TaskHead>, "the head of a task is a binary interface");
static_assert(offsetof(TaskHead, api) == TASK_API_TABLE_OFFSET, "the table follows the class header");

// A task whose outcome took its place: what its final completion still needs once that outcome has completed. Equal
// results of recent rounds share one Dictionary.
struct TaskHandedOver {
    uint8_t id[16];     // packed (Class_PackInstanceId): a long loop keeps one of these a round
    Dictionary *result; // its result when it ended, one reference
};

struct Task {
    TaskHead head;              // always first
    const TaskTypeDef *typeDef; // exchanged atomically
    bool typeRetained;          // typeDef is held in its task-type list
    void *handler;              // made by the type row's create function
    std::string name;
    std::string label; // the log label
    TaskLogSink logSink;
    void *logSinkUser;
    std::mutex logLock; // one text at a time reaches the sink, whichever thread logs
    char defaultStore[TASK_DEFAULT_STORE_SIZE];
    std::shared_mutex statusLock; // guards status
    double startTime;
    double endTime;
    Dictionary *args;
    Dictionary *status;
    Dictionary *macros;
    Dictionary *result;        // made when completion begins
    Task *parent;              // not referenced
    Workflow *workflow;        // not referenced
    CertStoreList *certStores; // made on first use
    bool attribute;
    bool ending;
    bool completed;
    bool workerMode;
    bool cancelRequested;
    bool observingStatus; // between start and final completion
    Callback macroCallback;
    Callback completionCallback;
    std::vector<TaskHandedOver> handedOver; // the tasks this one stands in for, the farthest first
};

// Checks the pointer and the class tag (fatal otherwise); the task.
Task *Task_Check(Task *task);
// The installed workflow hooks (entries may be null).
const TaskWorkflowHooks &Task_Hooks();
// The instance id of the task (the notifications' target).
inline const char *Task_Id(const Task *task) {
    return task->head.header.InstanceId;
}
// The text with the workflow's macros expanded (the application's when the task has no workflow that answers).
std::string Task_ExpandWorkflowText(Task *task, std::string_view text);
// Stores the function and its user in the slot, without a reference (a null function empties it); true.
inline bool Task_SetSlot(Callback *slot, void *user, void *function) {
    return function != nullptr ? Callback_Set(slot, false, user, function) : Callback_Clear(slot);
}
// Stops recording the task's status changes (a task destroyed while it runs as well); nothing when not recording.
void Task_StopObservingStatus(Task *task);
// Lets go of the tasks the task stands in for, without completing them (it goes before its own completion).
void Task_DropHandedOver(Task *task);
// A new Dictionary with the source's items copied in (an empty one for null).
Dictionary *Task_CopyDictionary(Dictionary *source);
