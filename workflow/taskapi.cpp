/*
 * Binds the task functions to their slots at compile time, so the table needs no setup call before
 * use and the pointer handed out stays valid for the whole process.
 */
#include "workflow/taskapi.h"

#include "core/core-class.h"
#include "workflow/task_internal.h"

// TaskApi_Of reads the pointer at a fixed byte 104, so a Class of another size has to stop the
// build.
static_assert(TASK_API_TABLE_OFFSET == sizeof(Class), "the table follows the class header");

namespace {

// Entries bind by position: two functions of the same type could trade places and still compile.
// The nullptr fills slot 47, keeping Task_RunSubactionWithArgs at 48.
constexpr TaskApiTable kTaskApi = {
    TaskApi_Reserved,
    Task_CompleteWithResult,
    Task_IsCompleted,
    Task_IsCancelled,
    Task_GetTypeName,
    Task_GetElapsedTime,
    Task_GetName,
    Task_HasArg,
    Task_GetArgText,
    Task_GetArgType,
    Task_CopyArgString,
    Task_CopyArgCommandLine,
    Task_GetArgBool,
    Task_GetArgNumber,
    Task_SetStatusText,
    Task_SetStatusString,
    Task_SetStatusNumber,
    Task_UpdateStatus,
    Task_SetProgress,
    Task_RunSubaction,
    Task_RunSubtask,
    Task_Start,
    Task_Complete,
    Task_Cancel,
    Task_DumpArgs,
    Task_Log,
    Task_LogAtLevel,
    Task_CopyExpandedText,
    Task_LoadDefinition,
    Task_HasError,
    Task_HasWarning,
    Task_GetErrorCount,
    Task_GetWarningCount,
    Task_AddError,
    Task_AddMappedError,
    Task_GetError,
    Task_AddWarning,
    Task_GetWarning,
    Task_ClearErrors,
    Task_ClearWarnings,
    Task_SetWorkerMode,
    Task_IsWorkerMode,
    Task_GetWorkflow,
    Task_GetArgs,
    Task_GetStatus,
    Task_SetMacroCallback,
    Task_GetMacroCallback,
    nullptr,
    Task_RunSubactionWithArgs,
};

} // namespace

bool TaskApi_Reserved(Task *task) {
    Task_Check(task);
    return true;
}

const TaskApiTable *Task_GetApiTable() {
    return &kTaskApi;
}
