// The skin's class factory, its workflow task-type registration and the page calls bound to a skin window.
#include "skin/skininterop.h"

#include <cstring>
#include <iterator>

#include "core/check.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinapp_internal.h"
#include "skin/skinfileextract.h"
#include "skin/skinwindow.h"
#include "workflow/workflow.h"
#include "workflow/workflowapi.h"

namespace {

// One row of the skin's classes: its exact name and the factory of its module (null until that module fills it).
struct SkinClassSlot {
    const char *name;
    InteropCreateInstanceFunction create;
};

// Makes no object of its own: the instance handed out is the running skin application under its
// own id. Release, process and context stay null, as SkinInterop_GetClass set them before the
// call, so the interop layer gets nothing to free or step for this class.
bool CreateSkinApp(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                   InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *, void **) {
    const std::string id = SkinApp_GetInstanceId();
    // Without an application id there is nothing to hand out; the answer is false before any
    // output is written.
    if (id.empty())
        return false;
    Str_Copy(instanceId, id.c_str(), static_cast<size_t>(instanceIdSize));
    *invoke = SkinApp_Invoke;
    return true;
}

// Adapts the typed release to the interop form. The context's address is passed on, not its value,
// because SkinFileExtract_Release takes a pointer to the pointer.
bool ReleaseExtract(void **context) {
    SkinFileExtract_Release(reinterpret_cast<SkinFileExtract **>(context));
    return true;
}

// The extract's own answer is passed back unchanged as the result of the step.
bool StepExtract(void *context) {
    return SkinFileExtract_Process(static_cast<SkinFileExtract *>(context));
}

// The new object travels out through userContext and comes back to StepExtract and ReleaseExtract,
// which cast it to SkinFileExtract; all three must agree on that type. The owner and its callback
// are not used here.
bool CreateSkinFileExtract(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                           InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                           InteropProcessFunction *process, void **userContext) {
    SkinFileExtract *extract = SkinFileExtract_Create();
    // The instance id is the object's own class id, so the object can also be found from the id.
    Str_Copy(instanceId, Class_ConvertToInstanceId(extract), static_cast<size_t>(instanceIdSize));
    *invoke = SkinFileExtract_Invoke;
    *release = ReleaseExtract;
    *process = StepExtract;
    *userContext = extract;
    return true;
}

// The table is writable because the null rows are filled at run time through
// SkinInterop_SetClassFactory. A name missing here can be neither created nor filled.
SkinClassSlot gClasses[] = {
    {"XJQ.SkinApp", CreateSkinApp},
    {"XJQ.SkinWindow", nullptr},
    {"XJQ.TextFileReader", nullptr},
    {"XJQ.TextFileWriter", nullptr},
    {"XJQ.SkinFileExtract", CreateSkinFileExtract},
    {"XJQ.HttpRequest", nullptr},
    {"XJQ.DirectorySize", nullptr},
};

// Returns a pointer into the table itself, not a copy: SkinInterop_SetClassFactory writes through
// it.
SkinClassSlot *FindSlot(const char *className) {
    for (SkinClassSlot &slot : gClasses)
        if (strcmp(slot.name, className) == 0)
            return &slot;
    return nullptr;
}

// Read at each create and handed to the new instance, so a replacement counts for instances
// created after it.
InteropExecuteFunction gOwnerCallback = SkinWindow_InteropRoute;

// The open skin window of the id, or null.
SkinWindow *FindWindow(const char *windowId) {
    // A missing operations table, a null id and an empty id all find no window, so the search
    // below compares only a non-empty id.
    const SkinAppWindowOps *ops = SkinApp_WindowOps();
    if (ops == nullptr || windowId == nullptr || windowId[0] == '\0')
        return nullptr;
    // The callback is a lambda without captures, as a plain function pointer requires; this record
    // carries its inputs in and the found window out.
    struct Search {
        const SkinAppWindowOps *ops;
        const char *id;
        SkinWindow *found;
    } search{ops, windowId, nullptr};
    // The callback answers true for a window with another id, and false once it has stored the
    // match.
    SkinApp_ForEachWindow(&search, [](void *user, SkinWindow *window) {
        Search *s = static_cast<Search *>(user);
        if (s->ops->getInstanceId(window) != s->id)
            return true;
        s->found = window;
        return false;
    });
    return search.found;
}

// An instance id may name an object of another class, so the cast pointer counts as a workflow
// only after Workflow_IsWorkflow has confirmed it. Null comes back for anything else.
Workflow *WorkflowOf(const char *target) {
    if (target == nullptr)
        return nullptr;
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
    return Workflow_IsWorkflow(workflow) ? workflow : nullptr;
}

// The notification's target is the workflow's instance id. False means that it named no workflow
// and nothing was added.
bool OnRegisterTaskHandlers(void *, const char *, const char *, const char *target, Dictionary *) {
    Workflow *workflow = WorkflowOf(target);
    if (workflow == nullptr)
        return false;
    WorkflowApi_Of(workflow)->AddTaskType(workflow, SkinFileExtract_GetTaskType());
    return true;
}

// Takes the type from the same getter as the registration, so what is removed is what was added.
bool OnUnregisterTaskHandlers(void *, const char *, const char *, const char *target, Dictionary *) {
    Workflow *workflow = WorkflowOf(target);
    if (workflow == nullptr)
        return false;
    WorkflowApi_Of(workflow)->RemoveTaskType(workflow, SkinFileExtract_GetTaskType());
    return true;
}

} // namespace

// ---- InteropBridge ----

void InteropBridge_Init(InteropBridge *bridge, const char *ownerId) {
    CHECK_POINTER(bridge);
    // Terminated first, so a null id leaves an empty owner. With such a bridge, a create call must
    // name its window itself, since an empty id finds none.
    bridge->ownerId[0] = '\0';
    if (ownerId != nullptr)
        Str_Copy(bridge->ownerId, ownerId, sizeof bridge->ownerId);
}

bool InteropBridge_CreateInstance(InteropBridge *bridge, const char *windowId, const char *className,
                                  std::string *instanceId) {
    CHECK_POINTER(bridge);
    CHECK_POINTER(className);
    CHECK_POINTER(instanceId);
    // The page's window comes first: with "B" passed and "A" in the bridge, "B" is looked up; with
    // null or "" passed, "A" is.
    const char *ownerId = windowId != nullptr && windowId[0] != '\0' ? windowId : bridge->ownerId;
    // Only an open skin window can own page objects: its dispatch is the route of their events.
    SkinWindow *owner = FindWindow(ownerId);
    if (owner == nullptr) {
        LOG_DEBUG("Unknown owner window of create instance (%s:%s)", className, ownerId);
        return false;
    }
    // Binds the instance to the window object just found, not to its id, together with the event
    // route in force now.
    return Interop_NewInstance(className, instanceId, owner, owner, gOwnerCallback);
}

// Goes by the instance id alone; the bridge's owner plays a part only in creation.
bool InteropBridge_HasInstance(InteropBridge *bridge, const char *instanceId) {
    CHECK_POINTER(bridge);
    CHECK_POINTER(instanceId);
    return Interop_HasInstance(instanceId);
}

bool InteropBridge_Invoke(InteropBridge *bridge, const char *instanceId, const char *json, std::ostream *result) {
    CHECK_POINTER(bridge);
    CHECK_POINTER(instanceId);
    CHECK_POINTER(json);
    CHECK_POINTER(result);
    return Interop_InvokeJson(instanceId, json, result);
}

bool InteropBridge_ReleaseInstance(InteropBridge *bridge, const char *instanceId) {
    CHECK_POINTER(bridge);
    CHECK_POINTER(instanceId);
    return Interop_ReleaseInstance(instanceId);
}

// Null is stored as it is and then handed to new instances as their route.
void InteropBridge_SetOwnerCallback(InteropExecuteFunction callback) {
    gOwnerCallback = callback;
}

// ---- The class library ----

bool SkinInterop_GetClass(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                          InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                          InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext) {
    CHECK_POINTER(className);
    CHECK_POINTER(invoke);
    CHECK_POINTER(release);
    CHECK_POINTER(process);
    CHECK_POINTER(userContext);
    *invoke = nullptr;
    *release = nullptr;
    *process = nullptr;
    *userContext = nullptr;
    // The outputs are null by now, so a factory writes only the entries its class has;
    // CreateSkinApp relies on this.
    const SkinClassSlot *slot = FindSlot(className);
    // A known name with an empty slot is answered like an unknown one.
    if (slot == nullptr || slot->create == nullptr)
        return false;
    return slot->create(className, instanceId, instanceIdSize, owner, ownerCallback, invoke, release, process,
                        userContext);
}

bool SkinInterop_SetClassFactory(const char *className, InteropCreateInstanceFunction create) {
    CHECK_POINTER(className);
    SkinClassSlot *slot = FindSlot(className);
    // The two rows served by this module are recognised by the factory they hold, not by name, so
    // they can be neither replaced nor emptied. The other rows may be overwritten at any time,
    // also with null.
    if (slot == nullptr || slot->create == CreateSkinApp || slot->create == CreateSkinFileExtract)
        return false;
    slot->create = create;
    return true;
}

void SkinInterop_Load() {
    // The null target means that no single workflow is picked; each handler finds its workflow
    // from the target it receives.
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegisterTaskHandlers);
    NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnUnregisterTaskHandlers);
}

void SkinInterop_Unload() {
    // Repeats the arguments of SkinInterop_Load exactly; a change to one registration has to be
    // made in both places.
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegisterTaskHandlers);
    NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnUnregisterTaskHandlers);
}

InteropLibrary *SkinInterop_RegisterLibrary() {
    return Interop_RegisterLibrary("skin", SkinInterop_Load, SkinInterop_Unload, SkinInterop_GetClass, nullptr,
                                   nullptr);
}

// Uses the same search as InteropBridge_CreateInstance, so both agree on which windows are open.
bool InteropBridge_IsOpenWindow(const char *windowId) {
    return FindWindow(windowId) != nullptr;
}
