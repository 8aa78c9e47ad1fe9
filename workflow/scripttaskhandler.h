// Task types that page scripts define: a page registers a type name, and every task of that type gets an empty
// handler; the page learns of the task through its notifications, works with it through XJQ.Task and completes it.
// Nothing times such a task out: one that no page completes stays running (a workflow's cancel ends it directly).
// Main thread only.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t SCRIPTTASKHANDLER_CLASS_ID = 0xeaca5180;

// Adds (or replaces, whatever its kind) the type of that name in the application's list, marked script-defined; true.
bool ScriptTaskHandler_Register(const char *name);
// Removes the type of that name from the application's list; false when it is not there. Live tasks of the type keep
// their row and can still be completed.
bool ScriptTaskHandler_Unregister(const char *name);
// The empty handler of one task (one reference, tracked under a new instance id).
void *ScriptTaskHandler_Create(Task *task);
// The task the handler belongs to (no reference).
Task *ScriptTaskHandler_GetTask(void *handler);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void ScriptTaskHandler_RegisterTypes();
