// Script-defined task types: the row each registered name gets and the empty handler of its tasks.
#include "workflow/scripttaskhandler.h"

#include "core/check.h"
#include "core/core-class.h"
#include "workflow/tasktypedef.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowapp.h"
#include <iterator>

// Lets a name registered at run time act as a task type: registering puts a row into the
// application's type list, and that row's create function makes a handler that does no more than
// remember its task.
struct ScriptTaskHandler {
    Class header;
    Task *task;
};

namespace {

void Delete(void **object) {
    ScriptTaskHandler *handler = static_cast<ScriptTaskHandler *>(*object);
    // Untracked before the delete, so the instance id never leads to freed memory.
    Class_UntrackInstance(handler);
    delete handler;
    *object = nullptr;
}

// The row every script-defined name is registered with; the list keeps the name.
TaskTypeDef ScriptRow(const char *name) {
    // The third slot stays null here, while the built-in ScriptTask row below fills it.
    return TaskTypeDef{name, ScriptTaskHandler_Create, nullptr, TaskHandler_Release};
}

} // namespace

bool ScriptTaskHandler_Register(const char *name) {
    CHECK_POINTER(name);
    const TaskTypeDef row = ScriptRow(name);
    return TaskTypeList_Add(WorkflowApp_GetTaskTypes(), true, &row);
}

bool ScriptTaskHandler_Unregister(const char *name) {
    CHECK_POINTER(name);
    return TaskTypeList_RemoveByName(WorkflowApp_GetTaskTypes(), name);
}

void *ScriptTaskHandler_Create(Task *task) {
    ScriptTaskHandler *handler = new ScriptTaskHandler{};
    Class_Construct(handler, SCRIPTTASKHANDLER_CLASS_ID, Delete);
    // Set before tracking, so a handler found by its id already knows its task.
    handler->task = task;
    Class_TrackInstance(handler);
    return handler;
}

Task *ScriptTaskHandler_GetTask(void *handler) {
    CHECK_POINTER(handler);
    // The class id is checked before the cast because the handler arrives untyped.
    CHECK_TAG(handler, SCRIPTTASKHANDLER_CLASS_ID, Class_GetClassId(handler));
    return static_cast<ScriptTaskHandler *>(handler)->task;
}

void ScriptTaskHandler_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"ScriptTask", ScriptTaskHandler_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
