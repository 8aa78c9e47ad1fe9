// The environment task types: one start function, told apart by the task's type name.
#include "workflow/tasks/environmenttask.h"

#include <iterator>
#include <string>

#include "core/dictionary.h"
#include "core/platform.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

using EnvironmentTask = PlainTaskHandler<ENVIRONMENTTASK_CLASS_ID>;

// Both argument forms, a single key with its value and a dictionary of pairs, end here, so every
// variable these tasks set is logged the same way, and before the change is made.
void SetVariable(Task *task, const std::string &key, const std::string &value) {
    Task_Log(task, "Set environment variable %s = %s", key.c_str(), value.c_str());
    Platform_SetEnvironmentVariable(key.c_str(), value.c_str());
}

// Sets every item of "keyValuePairs" whose key and String value are present; false when there is no such
// non-empty dictionary.
bool SetPairs(Task *task) {
    Dictionary *args = Task_GetArgs(task);
    Dictionary *pairs = nullptr;
    // An empty dictionary counts as a missing argument, so the caller reports an error instead of
    // completing with nothing done.
    if (!Dictionary_GetDictionaryByKey(args, "keyValuePairs", &pairs) || Dictionary_GetCount(pairs) == 0)
        return false;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(pairs, &item); more; more = Dictionary_GetNextItem(pairs, item, &item)) {
        const char *key = nullptr;
        const char *value = nullptr;
        // Macros are expanded in the key as well as in the value. An item that fails a test is
        // passed over without an error: of {"A": "1", "B": {}} only A is set, and the result is
        // still true.
        if (Dictionary_GetItemKey(pairs, item, &key) && key != nullptr && Dictionary_GetItemString(pairs, item, &value))
            SetVariable(task, Task_ExpandMacros(task, key), Task_ExpandMacros(task, value));
    }
    return true;
}

// Picks the action from the arguments first and the type name second: a key with a value is set
// under any of the four names, and only a key without a value makes "EnvironmentUnset" differ from
// the rest, which read the variable. The pairs are looked at only when there is no key.
bool EnvironmentTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<EnvironmentTask>(user)->task;
    if (std::optional<std::string> key = Task_GetArgString(task, "key")) {
        if (std::optional<std::string> value = Task_GetArgString(task, "value")) {
            SetVariable(task, *key, *value);
        } else if (Task_IsType(task, "EnvironmentUnset")) {
            Task_Log(task, "Unset environment variable %s", key->c_str());
            Platform_UnsetEnvironmentVariable(key->c_str());
        } else {
            Task_Log(task, "Get environment variable %s", key->c_str());
            Task_SetStatusString(task, key->c_str(), Platform_GetEnvironmentVariable(key->c_str()).c_str());
        }
    } else if (!SetPairs(task)) {
        Task_Log(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
    }
    // Every path arrives here, the missing argument included, so the task completes within its
    // start call.
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

void *EnvironmentTask_Create(Task *task) {
    return TaskHandler_New<EnvironmentTask>(task, EnvironmentTask_OnStart);
}

// The rows differ in name alone; the start function asks the task for its type when it has to tell
// them apart.
void EnvironmentTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Environment", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"EnvironmentGet", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"EnvironmentSet", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"EnvironmentUnset", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
