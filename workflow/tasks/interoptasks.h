// "InteropLoad" checks a plug-in library's signature in the background, loads it from the very file it checked,
// hands it the task's other arguments as options and lets the workflow register the library's task handlers;
// "InteropUnload" has the workflow drop those handlers, then unregisters the library.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t INTEROPLOADTASK_CLASS_ID = 0x7ed64f45;
constexpr uint32_t INTEROPUNLOADTASK_CLASS_ID = 0xac5976c9;

constexpr const char *Interop_Error_Authenticate = "Interop_Error_Authenticate";
constexpr const char *Interop_Error_Load = "Interop_Error_Load";
constexpr const char *Interop_Error_Unload = "Interop_Error_Unload";

// The row create functions; null for a null task.
void *InteropLoadTask_Create(Task *task);
void *InteropUnloadTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void InteropTasks_RegisterTypes();
