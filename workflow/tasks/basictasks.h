// Tasks that steer a run or tidy up rather than produce a result, so each simply finishes with Task_Complete: End,
// Error and Shutdown stop a branch, a workflow or the program; Implode removes the install once the program exits;
// Sleep, Log, Notification and Status pause, log, notify and publish status values.
#pragma once

#include <cstddef>
#include <cstdint>

struct Task;

constexpr uint32_t ENDTASK_CLASS_ID = 0x5f860722;
constexpr uint32_t IMPLODETASK_CLASS_ID = 0xb461f6e7;
constexpr uint32_t SLEEPTASK_CLASS_ID = 0x2f6b2793;
constexpr uint32_t LOGTASK_CLASS_ID = 0x571f5012;
constexpr uint32_t NOTIFICATIONTASK_CLASS_ID = 0xdc1552f5;
constexpr uint32_t STATUSTASK_CLASS_ID = 0xd86db48c;

// The longest "Sleep" accepted, in seconds: the largest count of milliseconds a signed 32-bit integer holds.
constexpr double SLEEPTASK_MAX_SECONDS = 2147483.647;
// The longest error chain "Error" logs, in characters.
constexpr size_t ENDTASK_ERROR_CHAIN_MAX = 126;

// Row create functions (the rows' addRef and release are TaskHandler_AddRef and TaskHandler_Release); null for a
// null task.
void *EndTask_Create(Task *task); // "End", "Error", "Shutdown"
void *ImplodeTask_Create(Task *task);
void *SleepTask_Create(Task *task);
void *LogTask_Create(Task *task);
void *NotificationTask_Create(Task *task);
void *StatusTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void BasicTasks_RegisterTypes();
