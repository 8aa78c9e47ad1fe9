// "RestorePoint" and "restorePointSet" (one handler): open a system restore point (core/platform-restorepoint.h) on
// a worker thread, run "actions" one after another through an embedded queue, and close the restore point when the
// task completes, cancelling it when the task failed. Only an elevated process may open one
// ("Platform_Error_AccessDenied" otherwise, and no action runs). A machine without restore points, with them switched
// off, or whose shadow copy service is disabled in the registry, still runs the actions, without a restore point.
// The status "id" holds the opened restore point's sequence number.
#pragma once

#include <cstddef>
#include <cstdint>

struct Task;

constexpr uint32_t RESTOREPOINTTASK_CLASS_ID = 0xc21ce234;
constexpr const char *RestorePoint_Error_Set = "RestorePoint_Error_Set";
// The longest description, in UTF-16 code units.
constexpr size_t RESTOREPOINT_NAME_MAX = 255;

// The create function of both rows (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a null
// task.
void *RestorePointTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void RestorePointTask_RegisterTypes();
