/*
 * Fills the process-wide table of workflow operations and hands out its address, with a
 * compile-time check that ties the table's offset to the size of the class header.
 */
#include "workflow/workflowapi.h"

#include <cstddef>

#include "workflow/workflow_internal.h"

static_assert(WORKFLOW_API_TABLE_OFFSET == sizeof(Class), "the table follows the class header");

namespace {

// Filled by position: the functions must stand in the order of the fields of WorkflowApiTable. A
// swap of two with the same signature would still compile and send callers to the wrong operation.
constexpr WorkflowApiTable kWorkflowApi = {
    Workflow_FindTaskById,
    Workflow_FindTaskByName,
    Workflow_GetTaskParent,
    Workflow_FindTaskType,
    Workflow_AddTaskType,
    Workflow_RemoveTaskType,
    Workflow_HasTaskDefinition,
    Workflow_CreateTaskWithArgs,
    Workflow_RunTask,
    Workflow_QueueTask,
    Workflow_CancelTasks,
    Workflow_RemoveAllTasks,
    Workflow_IsTaskRunning,
    Workflow_IsTaskQueued,
    Workflow_IsActivated,
    Workflow_Complete,
    Workflow_Stop,
    Workflow_SetMacro,
    Workflow_CopyExpandedText,
    Workflow_LoadFile,
    Workflow_LoadText,
    Workflow_Merge,
    Workflow_RegisterBuiltinTaskTypes,
    Workflow_UnregisterBuiltinTaskTypes,
    Workflow_Log,
    Workflow_SetMacroCallback,
    Workflow_GetMacroCallback,
    Workflow_GetMacros,
    Workflow_GetDefinitions,
    Workflow_IsGlobal,
    Workflow_CreateTask,
    Workflow_RunTaskWithArgs,
    Workflow_QueueTaskWithArgs,
};

} // namespace

const WorkflowApiTable *Workflow_GetApiTable() {
    return &kWorkflowApi;
}
