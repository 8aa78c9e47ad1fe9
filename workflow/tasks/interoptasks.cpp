// The InteropLoad and InteropUnload task types.
#include "workflow/tasks/interoptasks.h"

#include <iterator>
#include <string>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/str.h"
#include "core/version.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Arguments that say what to load and are never handed to the library.
constexpr const char *kOwnArguments[] = {"name", "type", "path"};

// Lives across an asynchronous load: the start function fills in name and path, registers a
// polling observer and requests the load, and the load callback reports the result and completes
// the task. The polling flag records whether the observer is registered, so that the callback and
// the destructor can both ask for its removal.
struct InteropLoadTask : TaskHandler {
    static constexpr uint32_t kClassId = INTEROPLOADTASK_CLASS_ID;
    std::string name;
    std::string path;
    bool polling = false;
    ~InteropLoadTask();
};

struct InteropUnloadTask : TaskHandler {
    static constexpr uint32_t kClassId = INTEROPUNLOADTASK_CLASS_ID;
    std::string name;
    std::string path;
};

const char *TaskId(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// Sent under the handler's instance id, not the task's, so observers that filter by sender must
// use the handler. The dictionary belongs to this function and is released after the call.
void FireInterop(void *handler, const char *notification, bool successful, const std::string &name,
                 const std::string &path) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    Dictionary_SetStringByKey(info, "name", name.c_str());
    Dictionary_SetStringByKey(info, "path", path.c_str());
    NotificationCenter_Fire("Interop", notification, Class_ConvertToInstanceId(handler), info);
    Dictionary_Release(&info);
}

// Addressed to the workflow that owns the task; a task without one has nobody to tell, and nothing
// is fired.
void FireTaskHandlers(Task *task, const char *notification, const std::string &name) {
    Workflow *workflow = Task_GetWorkflow(task);
    if (workflow == nullptr)
        return;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "interop", name.c_str());
    Dictionary_SetBooleanByKey(info, "canRemote", false);
    NotificationCenter_Fire("Workflow", notification, Class_ConvertToInstanceId(workflow), info);
    Dictionary_Release(&info);
}

// Ignores case, so "Path" is held back just like "path".
bool OwnArgument(const char *key) {
    for (const char *own : kOwnArguments)
        if (Str_EqualNoCase(key, own))
            return true;
    return false;
}

// Every other keyed scalar of the definition becomes the option "<name>.<key>".
void PassOptions(Task *task, InteropLibrary *library, const std::string &name) {
    Dictionary *args = Task_GetArgs(task);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(args, &item); more; more = Dictionary_GetNextItem(args, item, &item)) {
        const char *key = nullptr;
        const char *text = nullptr;
        size_t length = 0;
        // Passes over items without a key, the task's own arguments, containers and values that
        // cannot be read. For a library named "foo", the argument "level" with value "3" becomes
        // the option "foo.level" = "3".
        if (!Dictionary_GetItemKey(args, item, &key) || key == nullptr || OwnArgument(key) ||
            Dictionary_IsItemContainer(args, item) || !Dictionary_GetItemValue(args, item, &text, &length))
            continue;
        const std::string option = name + "." + key;
        const std::string value = Task_ExpandMacros(task, std::string_view(text != nullptr ? text : "", length));
        InteropLibrary_SetOption(library, option.c_str(), value.c_str());
    }
}

// Does not use the observer's user pointer: the poll goes to the application's loads as a whole,
// not to the task that registered it.
bool PollLoads(void *, const char *, const char *, const char *, Dictionary *) {
    WorkflowApp_PollInteropLoads();
    return true;
}

void StopPolling(InteropLoadTask *load) {
    if (!load->polling)
        return;
    // The id, the user pointer and the function must be the same three that were given when the
    // observer was added.
    NotificationCenter_RemoveProcessObserver(TaskId(load->task), load, PollLoads);
    load->polling = false;
}

// Options are set before "Load" is fired, so its observers find the library already configured.
// Polling stops before the task completes, and the task completes after a failed load too, with
// the error added to it.
void InteropLoadTask_OnLoaded(void *user, InteropLibrary *library, bool authenticated) {
    InteropLoadTask *load = TaskHandler_Of<InteropLoadTask>(user);
    Task *task = load->task;
    if (!authenticated)
        Task_AddError(task, Interop_Error_Authenticate);
    else if (library == nullptr)
        Task_AddError(task, Interop_Error_Load);
    else
        PassOptions(task, library, load->name);
    FireInterop(load, "Load", library != nullptr, load->name, load->path);
    // Fired whatever the result, so that handler registrations keep the order of the load requests.
    FireTaskHandlers(task, "RegisterTaskHandlers", load->name);
    StopPolling(load);
    Task_Complete(task, nullptr);
}

// The names in the task's "store", or the application's interop store.
CertStoreInterface *ChooseStore(Task *task) {
    // Either way the caller gets a reference that it must release, or null.
    if (Task_HasArg(task, "store"))
        return CertStoreList_GetInterface(Task_GetCertStoreList(task));
    return WorkflowApp_GetInteropCertStore();
}

bool InteropLoadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    InteropLoadTask *load = TaskHandler_Of<InteropLoadTask>(user);
    Task *task = load->task;
    // Checked before the observer is added and the load requested, so a refused start leaves
    // nothing to undo.
    if (!TaskHandler_RequireArg(task, "name") || !TaskHandler_RequireArg(task, "path"))
        return false;
    load->name = Task_GetArgString(task, "name").value_or("");
    load->path = Task_GetArgString(task, "path").value_or("");
    CertStoreInterface *store = ChooseStore(task);
    Task_Log(task, "Loading interop library (%s) (v%s)", load->path.c_str(),
             VersionInfo_GetFileVersion(load->path.c_str()).value_or("").c_str());
    // The observer and its flag come before the load request. Should the callback run inside that
    // request, it finds the flag set and removes the observer; in the opposite order the observer
    // would stay behind after completion.
    NotificationCenter_AddProcessObserver(TaskId(task), load, PollLoads);
    load->polling = true;
    WorkflowApp_LoadInteropFile(load->path.c_str(), store, load, InteropLoadTask_OnLoaded);
    if (store != nullptr)
        CertStoreInterface_Release(&store);
    return true;
}

// The observer and a pending load both hold this object's address, so both are withdrawn before
// the memory goes. StopPolling still reads the task's id, so the task must be valid here while
// polling is on.
InteropLoadTask::~InteropLoadTask() {
    StopPolling(this);
    WorkflowApp_AbandonInteropLoads(this);
}

bool InteropUnloadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    InteropUnloadTask *unload = TaskHandler_Of<InteropUnloadTask>(user);
    Task *task = unload->task;
    if (!TaskHandler_RequireArg(task, "name") || !TaskHandler_RequireArg(task, "path"))
        return false;
    unload->name = Task_GetArgString(task, "name").value_or("");
    unload->path = Task_GetArgString(task, "path").value_or("");
    // The handlers go while the library that serves them is still there.
    FireTaskHandlers(task, "UnregisterTaskHandlers", unload->name);
    // Libraries are removed by path, whereas the handlers above were unregistered by name. A
    // failed removal adds an error and fires "Unload" as unsuccessful, but the handlers stay
    // unregistered.
    const bool removed = Interop_RemoveLibrary(unload->path.c_str());
    if (!removed)
        Task_AddError(task, Interop_Error_Unload);
    FireInterop(unload, "Unload", removed, unload->name, unload->path);
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

// The default store is set on the task before its handler exists, and so before the start function
// chooses a store. The null test protects only this call; the task is passed on as it came.
void *InteropLoadTask_Create(Task *task) {
    if (task != nullptr)
        Task_SetDefaultStore(task, "null");
    return TaskHandler_New<InteropLoadTask>(task, InteropLoadTask_OnStart);
}

void *InteropUnloadTask_Create(Task *task) {
    return TaskHandler_New<InteropUnloadTask>(task, InteropUnloadTask_OnStart);
}

void InteropTasks_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"InteropLoad", InteropLoadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"InteropUnload", InteropUnloadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
