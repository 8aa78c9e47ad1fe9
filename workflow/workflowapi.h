// The operations table every workflow carries right after its class header, for code that holds only a workflow
// pointer (the workflow manager, the skin, task types of plug-in libraries): one process-wide, read-only array of
// function pointers addressed by slot number. The order and the signatures are part of the plug-in interface.
#pragma once

#include <cstddef>
#include <cstring>

#include "workflow/workflow.h"

struct WorkflowApiTable {
    decltype(&Workflow_FindTaskById) FindTaskById;                             // 0
    decltype(&Workflow_FindTaskByName) FindTaskByName;                         // 1
    decltype(&Workflow_GetTaskParent) GetTaskParent;                           // 2
    decltype(&Workflow_FindTaskType) FindTaskType;                             // 3
    decltype(&Workflow_AddTaskType) AddTaskType;                               // 4
    decltype(&Workflow_RemoveTaskType) RemoveTaskType;                         // 5
    decltype(&Workflow_HasTaskDefinition) HasTaskDefinition;                   // 6
    decltype(&Workflow_CreateTaskWithArgs) CreateTaskWithArgs;                 // 7
    decltype(&Workflow_RunTask) RunTask;                                       // 8
    decltype(&Workflow_QueueTask) QueueTask;                                   // 9
    decltype(&Workflow_CancelTasks) CancelTasks;                               // 10
    decltype(&Workflow_RemoveAllTasks) RemoveAllTasks;                         // 11
    decltype(&Workflow_IsTaskRunning) IsTaskRunning;                           // 12
    decltype(&Workflow_IsTaskQueued) IsTaskQueued;                             // 13
    decltype(&Workflow_IsActivated) IsActivated;                               // 14
    decltype(&Workflow_Complete) Complete;                                     // 15
    decltype(&Workflow_Stop) Stop;                                             // 16
    decltype(&Workflow_SetMacro) SetMacro;                                     // 17
    decltype(&Workflow_CopyExpandedText) CopyExpandedText;                     // 18
    decltype(&Workflow_LoadFile) LoadFile;                                     // 19
    decltype(&Workflow_LoadText) LoadText;                                     // 20
    decltype(&Workflow_Merge) Merge;                                           // 21
    decltype(&Workflow_RegisterBuiltinTaskTypes) RegisterBuiltinTaskTypes;     // 22
    decltype(&Workflow_UnregisterBuiltinTaskTypes) UnregisterBuiltinTaskTypes; // 23
    decltype(&Workflow_Log) Log;                                               // 24
    decltype(&Workflow_SetMacroCallback) SetMacroCallback;                     // 25
    decltype(&Workflow_GetMacroCallback) GetMacroCallback;                     // 26
    decltype(&Workflow_GetMacros) GetMacros;                                   // 27
    decltype(&Workflow_GetDefinitions) GetDefinitions;                         // 28
    decltype(&Workflow_IsGlobal) IsGlobal;                                     // 29
    decltype(&Workflow_CreateTask) CreateTask;                                 // 30
    decltype(&Workflow_RunTaskWithArgs) RunTaskWithArgs;                       // 31
    decltype(&Workflow_QueueTaskWithArgs) QueueTaskWithArgs;                   // 32
};

constexpr size_t WORKFLOW_API_SLOT_COUNT = 33;
static_assert(sizeof(WorkflowApiTable) == WORKFLOW_API_SLOT_COUNT * sizeof(void *),
              "one pointer a slot, nothing between");

// Every workflow holds the table's address at this byte offset, right after its class header.
constexpr size_t WORKFLOW_API_TABLE_OFFSET = 104;

// The process-wide table.
const WorkflowApiTable *Workflow_GetApiTable();

// The table a workflow carries, read the way a plug-in that knows only the offset reads it.
inline const WorkflowApiTable *WorkflowApi_Of(const Workflow *workflow) {
    const WorkflowApiTable *table = nullptr;
    memcpy(&table, reinterpret_cast<const char *>(workflow) + WORKFLOW_API_TABLE_OFFSET, sizeof table);
    return table;
}
