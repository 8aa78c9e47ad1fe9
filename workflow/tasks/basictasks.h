// The control and housekeeping task types: "End", "Error" and "Shutdown" end a branch, a workflow or the
// application; "Implode" arranges the removal of the installation at exit; "Sleep" waits; "Log" writes to the log;
// "Notification" fires a notification; "Status" publishes values into a task's or a workflow's status. None has an
// outcome of its own: each ends with Task_Complete.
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
