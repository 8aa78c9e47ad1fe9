// The Macro task type.
#include "workflow/tasks/macrotask.h"

#include <iterator>
#include <string>

#include "core/dictionary.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Turns a task's arguments, or a fetched document, into macros on the task's workflow or on the
// application. The start callback picks the source: a "url" argument takes over and leaves the
// rest to the fetch callback, otherwise the single pair is applied first and the "keyValuePairs"
// dictionary after it. Both routes end in SetMacro, which picks the destination by the global
// flag, so start reads that flag before it launches a fetch. Completion comes at the end of start,
// or in the fetch callback when a fetch was made.
struct MacroTask : TaskHandler {
    static constexpr uint32_t kClassId = MACROTASK_CLASS_ID;
    bool global;
};

void SetMacro(MacroTask *macro, const char *name, const char *value) {
    Task *task = macro->task;
    if (macro->global) {
        Task_Log(task, "Adding macro %s=%s (global)", name, value);
        WorkflowApp_SetMacro(name, value);
    } else if (Workflow *workflow = Task_GetWorkflow(task)) {
        Workflow_SetMacro(workflow, name, value);
    } else {
        // The macro is dropped here with a log line, and the caller carries on with its remaining
        // pairs.
        Task_Log(task, "No workflow to hold macro %s", name);
    }
}

// Sets each keyed scalar item of the dictionary, its text expanded, and publishes the expanded pairs.
void ApplyPairs(MacroTask *macro, Dictionary *pairs) {
    // Expansion works in a scratch dictionary because pairs belongs to the caller: the task's
    // arguments or the fetched document.
    Dictionary *copy = Dictionary_Create();
    Dictionary_Merge(copy, pairs, DictionaryMerge_Overwrite);
    Task_ExpandDictionary(macro->task, copy);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(copy, &item); more; more = Dictionary_GetNextItem(copy, item, &item)) {
        const char *key = nullptr;
        const char *value = nullptr;
        size_t length = 0;
        // Skipped items get no macro but stay in the copy, so they still count and are published
        // below.
        if (!Dictionary_GetItemKey(copy, item, &key) || key == nullptr || Dictionary_IsItemContainer(copy, item))
            continue;
        if (!Dictionary_GetItemValue(copy, item, &value, &length))
            value = "";
        // The value comes with a length, and the temporary string supplies the terminated text
        // that SetMacro needs.
        SetMacro(macro, key, std::string(value, length).c_str());
    }
    if (Dictionary_GetCount(copy) > 0)
        Task_UpdateStatus(macro->task, copy);
    Dictionary_Release(&copy);
}

void MacroTask_OnFetched(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
    MacroTask *macro = TaskHandler_Of<MacroTask>(user);
    // A non-zero code or a missing document sets no macros; the completion below runs on both
    // paths.
    if (code == 0 && document != nullptr)
        ApplyPairs(macro, Dictionary_Unwrap(document));
    Task_Complete(task, nullptr);
}

bool MacroTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    MacroTask *macro = TaskHandler_Of<MacroTask>(user);
    Task *task = macro->task;
    macro->global = Task_GetArgBoolDefault(task, "global", false);
    const char *url = nullptr;
    // Returning here keeps the task open for the callback; "key" and "keyValuePairs" are not
    // looked at.
    if (Task_GetArgText(task, "url", &url))
        return Task_HttpGet(task, Task_ExpandMacros(task, url), macro, MacroTask_OnFetched);

    Dictionary *args = Task_GetArgs(task);
    bool applied = false;
    uint32_t keyType = DictionaryType_Unknown;
    const char *value = nullptr;
    // A "key" that is not a string does not form a pair, though "keyValuePairs" can still satisfy
    // the task.
    if (Task_GetArgType(task, "key", &keyType) && keyType == DictionaryType_String &&
        Task_GetArgText(task, "value", &value)) {
        const char *key = nullptr;
        Task_GetArgText(task, "key", &key);
        const std::string name = Task_ExpandMacros(task, key);
        const std::string expanded = Task_ExpandMacros(task, value);
        SetMacro(macro, name.c_str(), expanded.c_str());
        Task_SetStatusString(task, name.c_str(), expanded.c_str());
        applied = true;
    }
    Dictionary *pairs = nullptr;
    if (Dictionary_GetDictionaryByKey(args, "keyValuePairs", &pairs)) {
        ApplyPairs(macro, pairs);
        applied = true;
    }
    // An empty "keyValuePairs" dictionary counts as applied, so the error is for tasks with
    // neither form.
    if (!applied) {
        Task_Log(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
    }
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

void *MacroTask_Create(Task *task) {
    return TaskHandler_New<MacroTask>(task, MacroTask_OnStart);
}

void MacroTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Macro", MacroTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
