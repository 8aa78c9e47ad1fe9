// The queue of a workflow's events: named entries with a start mode, started in order of addition under a limit of
// entries that run at once, with busy and idle callbacks for the owner. It knows nothing of tasks.
#pragma once

#include <cstdint>

struct Dictionary;

constexpr uint32_t TASKSCHEDULER_CLASS_ID = 0x1f64adf1;
constexpr uint32_t TASKSCHEDULERITEM_CLASS_ID = 0xdeaa7041;

// Start modes: at once regardless of the limit; when a slot is free; a positive value is a monotonic time in whole
// seconds after which the entry starts without a slot.
constexpr int32_t TASKSCHEDULER_MODE_NOW = -1;
constexpr int32_t TASKSCHEDULER_MODE_QUEUED = 0;

struct TaskScheduler;
struct TaskSchedulerItem;

typedef void (*TaskSchedulerFunction)(TaskScheduler *scheduler, void *user);
typedef void (*TaskSchedulerStartFunction)(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user);
typedef void (*TaskSchedulerCompleteFunction)(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user,
                                              Dictionary *result);

// A null scheduler or one of another class is fatal in every operation; so is a null entry, and in Queue and
// Complete an entry of another class.

// A new scheduler with no limit (-1) and one reference; released with the class release. Its last release frees every
// entry without calling any callback.
TaskScheduler *TaskScheduler_Create();
// The global limit of entries that take a slot (-1: none).
void TaskScheduler_SetLimit(TaskScheduler *scheduler, int32_t limit);
// A limit of its own for entries of that name (bytes compared), counted instead of the global one (-1: none).
void TaskScheduler_SetNameLimit(TaskScheduler *scheduler, const char *name, int32_t limit);
// Called when the first entry becomes ready on an idle scheduler.
void TaskScheduler_SetBusyCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunction function);
// Called when a completion leaves nothing running or queued.
void TaskScheduler_SetIdleCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunction function);

// Appends an entry with a copy of the name and of the arguments (when given); the entry. A null name is fatal.
TaskSchedulerItem *TaskScheduler_Add(TaskScheduler *scheduler, const char *name, int32_t mode, void *parent,
                                     Dictionary *args);
void TaskSchedulerItem_SetStartCallback(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user,
                                        TaskSchedulerStartFunction function);
void TaskSchedulerItem_SetCompleteCallback(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user,
                                           TaskSchedulerCompleteFunction function);
// Declares the entry ready: on an idle scheduler the busy callback first; then one more queued.
void TaskScheduler_Queue(TaskScheduler *scheduler, TaskSchedulerItem *entry);
// Starts the next entry that may start (its start callback runs) and returns it; null when none may.
TaskSchedulerItem *TaskScheduler_PickNext(TaskScheduler *scheduler);
// Ends the entry (started or not): returns its slot, calls its complete callback with the result, calls the idle
// callback when nothing is left running or queued, and frees the entry.
void TaskScheduler_Complete(TaskScheduler *scheduler, TaskSchedulerItem *entry, Dictionary *result);
// Whether an entry of exactly that name exists, whatever its state.
bool TaskScheduler_HasItem(TaskScheduler *scheduler, const char *name);
int32_t TaskScheduler_GetRunningCount(TaskScheduler *scheduler);
int32_t TaskScheduler_GetItemCount(TaskScheduler *scheduler);
// Frees every entry and the per-name limits, without callbacks and without changing the counters.
void TaskScheduler_Clear(TaskScheduler *scheduler);

const char *TaskSchedulerItem_GetName(TaskScheduler *scheduler, TaskSchedulerItem *entry);
void *TaskSchedulerItem_GetParent(TaskScheduler *scheduler, TaskSchedulerItem *entry);
// The entry's copy of the arguments (borrowed), or null.
Dictionary *TaskSchedulerItem_GetArgs(TaskScheduler *scheduler, TaskSchedulerItem *entry);
double TaskSchedulerItem_GetStartTime(TaskScheduler *scheduler, TaskSchedulerItem *entry);
double TaskSchedulerItem_GetEndTime(TaskScheduler *scheduler, TaskSchedulerItem *entry);
