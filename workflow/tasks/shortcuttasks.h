// "ShortcutCreate" and "ShortcutDelete": a launcher entry for a program (core/platform-shortcut.h), by default on the
// user's desktop. "name" is the entry's file name and must be one name: a separator or ".." is refused before
// anything is written or deleted.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t SHORTCUTCREATETASK_CLASS_ID = 0x9acb280d;
constexpr uint32_t SHORTCUTDELETETASK_CLASS_ID = 0xc8676a0c;
constexpr const char *Shortcut_Error_Create = "Shortcut_Error_Create";
constexpr const char *Shortcut_Error_Delete = "Shortcut_Error_Delete";

// The create functions of the two rows (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a
// null task.
void *ShortcutCreateTask_Create(Task *task);
void *ShortcutDeleteTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void ShortcutTasks_RegisterTypes();
