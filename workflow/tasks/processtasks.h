// The program and process task types:
// - "Open", "ProgramOpen", "ProcessOpen": hands "path" (and "arguments") to the desktop's opener and completes; the
//   opener takes one target, so the arguments are logged and stored but not passed on. "ProcessOpen_Error_Shell"
//   when the opener cannot be started.
// - "ProgramIsOpen", "ProcessIsOpen": runs "running" (status "processId" and "id") or "notRunning" for the first
//   process whose executable matches "path" (a pattern with '*', or a bare file name), or for the process "id".
// - "ProgramClose", "ProcessClose": ends the process "processId" (else "id") at once, or with "waitForClose" seconds
//   asks its windows to close, waits that long and then ends it; "closed" or "notClosed". A process is ended with
//   SIGKILL, so "exitCode" cannot be chosen on this system: an ended child of this process exits with 137
//   (128 + the signal). Without a display a process has no windows, so a wait ends in "notClosed" at once.
// - "ProcessList": runs "forEach" once per process that is a child of "parentId", or whose folder (a "path" holding a
//   separator, with or without a trailing one) or file name (a bare "path") matches, or every process; the status
//   holds the current process while "forEach" runs.
// A process id of 0 or below, above the largest id, or this program's own id is never looked at or signalled: it
// is "notRunning" and "notClosed".
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t OPENTASK_CLASS_ID = 0x33e61d52;
constexpr uint32_t PROGRAMISRUNNINGTASK_CLASS_ID = 0x383c1dc4;
constexpr uint32_t PROGRAMCLOSETASK_CLASS_ID = 0xb3b657ff;
constexpr uint32_t PROCESSLISTTASK_CLASS_ID = 0x58be7858;

// The row create functions; null for a null task.
void *OpenTask_Create(Task *task);
void *ProgramIsRunningTask_Create(Task *task);
void *ProgramCloseTask_Create(Task *task);
void *ProcessListTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void ProcessTasks_RegisterTypes();
