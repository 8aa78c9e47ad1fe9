// The operations table every task carries for code that is not linked into the program (task types of plug-in
// libraries): one process-wide, read-only array of function pointers, addressed by slot number. Slots are only ever
// appended; the order and the signatures are part of the plug-in interface.
#pragma once

#include <cstddef>
#include <cstring>

#include "workflow/task.h"

// Slot 0: does nothing and answers true for any task.
bool TaskApi_Reserved(Task *task);

struct TaskApiTable {
    decltype(&TaskApi_Reserved) Reserved;                      // 0
    decltype(&Task_CompleteWithResult) CompleteWithResult;     // 1
    decltype(&Task_IsCompleted) IsCompleted;                   // 2
    decltype(&Task_IsCancelled) IsCancelled;                   // 3
    decltype(&Task_GetTypeName) GetTypeName;                   // 4
    decltype(&Task_GetElapsedTime) GetElapsedTime;             // 5
    decltype(&Task_GetName) GetName;                           // 6
    decltype(&Task_HasArg) HasArg;                             // 7
    decltype(&Task_GetArgText) GetArgText;                     // 8
    decltype(&Task_GetArgType) GetArgType;                     // 9
    decltype(&Task_CopyArgString) CopyArgString;               // 10
    decltype(&Task_CopyArgCommandLine) CopyArgCommandLine;     // 11
    decltype(&Task_GetArgBool) GetArgBool;                     // 12
    decltype(&Task_GetArgNumber) GetArgNumber;                 // 13
    decltype(&Task_SetStatusText) SetStatusText;               // 14
    decltype(&Task_SetStatusString) SetStatusString;           // 15
    decltype(&Task_SetStatusNumber) SetStatusNumber;           // 16
    decltype(&Task_UpdateStatus) UpdateStatus;                 // 17
    decltype(&Task_SetProgress) SetProgress;                   // 18
    decltype(&Task_RunSubaction) RunSubaction;                 // 19
    decltype(&Task_RunSubtask) RunSubtask;                     // 20
    decltype(&Task_Start) Start;                               // 21
    decltype(&Task_Complete) Complete;                         // 22
    decltype(&Task_Cancel) Cancel;                             // 23
    decltype(&Task_DumpArgs) DumpArgs;                         // 24
    decltype(&Task_Log) Log;                                   // 25
    decltype(&Task_LogAtLevel) LogAtLevel;                     // 26
    decltype(&Task_CopyExpandedText) CopyExpandedText;         // 27
    decltype(&Task_LoadDefinition) LoadDefinition;             // 28
    decltype(&Task_HasError) HasError;                         // 29
    decltype(&Task_HasWarning) HasWarning;                     // 30
    decltype(&Task_GetErrorCount) GetErrorCount;               // 31
    decltype(&Task_GetWarningCount) GetWarningCount;           // 32
    decltype(&Task_AddError) AddError;                         // 33
    decltype(&Task_AddMappedError) AddMappedError;             // 34
    decltype(&Task_GetError) GetError;                         // 35
    decltype(&Task_AddWarning) AddWarning;                     // 36
    decltype(&Task_GetWarning) GetWarning;                     // 37
    decltype(&Task_ClearErrors) ClearErrors;                   // 38
    decltype(&Task_ClearWarnings) ClearWarnings;               // 39
    decltype(&Task_SetWorkerMode) SetWorkerMode;               // 40
    decltype(&Task_IsWorkerMode) IsWorkerMode;                 // 41
    decltype(&Task_GetWorkflow) GetWorkflow;                   // 42
    decltype(&Task_GetArgs) GetArgs;                           // 43
    decltype(&Task_GetStatus) GetStatus;                       // 44
    decltype(&Task_SetMacroCallback) SetMacroCallback;         // 45
    decltype(&Task_GetMacroCallback) GetMacroCallback;         // 46
    const void *Empty;                                         // 47: null, never called
    decltype(&Task_RunSubactionWithArgs) RunSubactionWithArgs; // 48
};

constexpr size_t TASK_API_SLOT_COUNT = 49;
static_assert(sizeof(TaskApiTable) == TASK_API_SLOT_COUNT * sizeof(void *), "one pointer a slot, nothing between");

// Every task holds the table's address at this byte offset, right after its class header.
constexpr size_t TASK_API_TABLE_OFFSET = 104;

// The process-wide table.
const TaskApiTable *Task_GetApiTable();

// The table a task carries, read the way a plug-in that knows only the offset reads it.
inline const TaskApiTable *TaskApi_Of(const Task *task) {
    const TaskApiTable *table = nullptr;
    memcpy(&table, reinterpret_cast<const char *>(task) + TASK_API_TABLE_OFFSET, sizeof table);
    return table;
}
