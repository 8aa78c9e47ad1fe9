// The workflow engine's script classes: the class factory and one method table per class, each method reading its
// arguments by key, calling its service and writing "returnValue".
#include "workflow/workflowinterop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/interopcallback.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "net/coreclasses_internal.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowmgr.h"

namespace {

// Texts copied into fixed buffers by the services keep at most this many bytes, the terminator included.
constexpr size_t kTextBuffer = 8192;

// The bitwise form of the reflected CRC-32: it starts from all ones, folds in one byte at a time
// and complements the result at the end. It is constexpr so that the same function serves the
// assertions below, the method tables built at compile time and the comparison in
// WorkflowInterop_DispatchWmi. No lookup table is kept, which costs little because the texts
// hashed here are short literals.
constexpr uint32_t Crc32(std::string_view text) {
    uint32_t crc = 0xffffffffu;
    for (char c : text) {
        // The cast stops a char above 0x7f from being sign-extended, which would flip the upper 24
        // bits of the running value on platforms where char is signed.
        crc ^= static_cast<uint8_t>(c);
        // Each round shifts out the lowest bit and applies the polynomial only if that bit was
        // set: 0u - 1u is a mask of all ones, 0u - 0u a mask of zeros. For the first letter of
        // "runSubAction", 0x72, the value is 0xffffff8d; its low bit is 1, so the first round
        // gives 0x7fffffc6 ^ 0xedb88320 = 0x92477ce6.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // An empty text skips the loop and hashes to 0, the complement of the starting value.
    return ~crc;
}

// The keys pages select these methods by; the names are ours.
static_assert(Crc32("runSubAction") == 0xb11b84fa);
// Each assertion ties a spelling used in the method lists to the number callers send. Renaming
// such a method in its list alone would compile and silently change its key, so change the list
// and the assertion together, and only to a spelling with the same hash.
static_assert(Crc32("queueTaskWithMacros") == 0xbfc8f53a);
static_assert(Crc32("runTaskWithMacros") == 0xc7a65ae1);
static_assert(Crc32("queueAvailableTasks") == 0x042bdd66);
static_assert(Crc32("queueAvailableTasksByWorkflow") == 0xb5b66706);
static_assert(Crc32("clearTaskAvailability") == 0x8cdc8397);
static_assert(Crc32("setTaskAvailability") == 0xd1d7f858);
static_assert(Crc32("unloadInterop") == 0x0a85f373);
static_assert(Crc32("jwsVerifyCertStore") == 0x354a541c);
static_assert(Crc32("jwsVerifyKeyStore") == 0x6b7cbcc4);
static_assert(Crc32("jwsVerifyKey") == 0xf3416bfe);
static_assert(Crc32("getCommandFieldCount") == 0x3e1ec58d);
// The ending after the underscore is part of the hashed text. Dropping it gives another key, so
// the name has to stay exactly as it stands, here and in the method list.
static_assert(Crc32("hasCommandOption_yKzaAQ") == 0xec7f6988);
static_assert(Crc32("getCommandOption_MbhbeE") == 0xef67bb00);
static_assert(Crc32("getTaskWorkflow_JUmQuQ") == 0x70fc3e55);
static_assert(Crc32("isTaskInWorkflow") == 0xdddc2e89);
static_assert(Crc32("decodeEntities_cbBoie") == 0xcb114374);
static_assert(Crc32("encodeEntities_oQKhJW") == 0xf9c32651);

// One row of a hand-written list, without a hash. The run member is a plain function pointer, so
// an entry can be a lambda without captures or an instance of a function template, but not a
// lambda that captures something.
struct Method {
    const char *name;
    ScriptMethod run;
};

// A class's methods as the dispatcher wants them: keyed by the CRC-32 of their names, in hash order.
template <size_t N> constexpr std::array<ScriptMethodEntry, N> ByHash(const Method (&methods)[N]) {
    // N is deduced from the list, so adding a method means adding one row and nothing else. The
    // result has to be value-initialized because it is filled during constant evaluation.
    std::array<ScriptMethodEntry, N> table{};
    for (size_t i = 0; i < N; i++)
        table[i] = ScriptMethodEntry{methods[i].name, Crc32(methods[i].name), methods[i].run};
    // Sorting here lets the lists stay in whatever order reads best. In the manager's list
    // setTaskAvailability (0xd1d7f858) stands before queueTaskWithMacros (0xbfc8f53a); in the
    // finished table the smaller hash comes first. Equal hashes are not looked for, so names
    // within one list must be distinct.
    std::sort(table.begin(), table.end(),
              [](const ScriptMethodEntry &a, const ScriptMethodEntry &b) { return a.hash < b.hash; });
    return table;
}

// The cast is unchecked. It holds because WorkflowInterop_CreateInstance stores an object it
// obtained under TASK_CLASS_ID as the user context of an XJQ.Task instance, so use it only in
// methods of kTaskMethodList.
Task *TaskOf(const ScriptCall &c) {
    return static_cast<Task *>(c.context);
}
// The counterpart for XJQ.Workflow, valid only in methods of kWorkflowMethodList. Manager methods
// get their Workflow through WorkflowArgument instead, since their context is not one.
Workflow *WorkflowOf(const ScriptCall &c) {
    return static_cast<Workflow *>(c.context);
}

// A Workflow named by an instance id argument; the reference is dropped when the call ends (the page's own instance
// of the workflow, or the manager's, keeps it alive meanwhile).
struct WorkflowArgument {
    // Stays null until Read succeeds, which is how the destructor knows whether there is a
    // reference to give back.
    Workflow *workflow = nullptr;
    // Releasing in the destructor covers the paths where a later argument is refused as well as
    // the normal one. The struct must stay a local that is not copied, because two copies would
    // release the same reference twice.
    ~WorkflowArgument() {
        if (workflow != nullptr)
            Workflow_Release(&workflow);
    }
    // Call it once per object: a second successful Read would overwrite the pointer, and the first
    // reference would then not be given back.
    bool Read(const ScriptCall &c, const char *key) {
        void *object = nullptr;
        // The class id is passed so that the lookup is for a Workflow; the static_cast below
        // relies on that. The pointer goes through a void* local, so the member is touched only
        // after success.
        if (!ApiGen_GetInstanceParam(c.request, c.logName, c.method, key, false, WORKFLOW_CLASS_ID, &object))
            return false;
        workflow = static_cast<Workflow *>(object);
        return true;
    }
};

// The service is a template parameter rather than a function argument, so each use compiles to its
// own function and the lambda around it needs no capture. If the text cannot be read, the && stops
// before the service and the method returns false. Otherwise the service's bool is the answer
// handed to c.Return, so a false from the service is a value for the page and not a refused call.
template <bool (*Service)(Task *, const char *)> bool TaskText(const ScriptCall &c, const char *key) {
    const char *text = nullptr;
    return c.Text(key, &text) && c.Return(Service(TaskOf(c), text));
}

// The same pattern as TaskText with a Workflow as the target. A service with more parameters needs
// an adapter of this two-parameter shape first, like the two functions below.
template <bool (*Service)(Workflow *, const char *)> bool WorkflowText(const ScriptCall &c, const char *key) {
    const char *text = nullptr;
    return c.Text(key, &text) && c.Return(Service(WorkflowOf(c), text));
}

// Brings Workflow_RunTask down to the shape WorkflowText expects by passing null for the three
// remaining arguments. The variants that pass macros go through WorkflowWithMacros.
bool TaskWorkflowCall(Workflow *workflow, const char *name) {
    return Workflow_RunTask(workflow, name, nullptr, nullptr, nullptr);
}
// The queueing twin of TaskWorkflowCall; the two differ only in the Workflow function they reach.
bool QueueWorkflowCall(Workflow *workflow, const char *name) {
    return Workflow_QueueTask(workflow, name, nullptr, nullptr, nullptr);
}

// ---- XJQ.Task ---------------------------------------------------------------------------------------------------------

constexpr Method kTaskMethodList[] = {
    {"addError", [](const ScriptCall &c) { return TaskText<Task_AddError>(c, "message"); }},
    {"addWarning", [](const ScriptCall &c) { return TaskText<Task_AddWarning>(c, "message"); }},
    {"cancel", [](const ScriptCall &c) { return c.Return(Task_Cancel(TaskOf(c))); }},
    {"complete",
     [](const ScriptCall &c) {
         Dictionary *result = nullptr;
         return c.Json("json", &result) && c.Return(Task_Complete(TaskOf(c), result));
     }},
    {"getBooleanArgument",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         // The fallback handed over is false, so a page that must tell a missing argument from a
         // false one has to ask hasArgument as well.
         return c.Text("name", &name) && c.Return(Task_GetArgBoolDefault(TaskOf(c), name, false));
     }},
    {"getError",
     [](const ScriptCall &c) {
         int32_t index = 0;
         if (!c.Int32("index", &index))
             return false;
         // The index goes on unchecked, so its range is for Task_GetError to judge. A null result
         // becomes empty text, which means the page always gets a string here and should use
         // getErrorCount to know how many entries exist.
         const char *error = Task_GetError(TaskOf(c), index);
         return c.ReturnText(error != nullptr ? error : "");
     }},
    {"getErrorCount", [](const ScriptCall &c) { return c.ReturnInt(Task_GetErrorCount(TaskOf(c))); }},
    {"getName",
     [](const ScriptCall &c) {
         const char *name = Task_GetName(TaskOf(c));
         return c.ReturnText(name != nullptr ? name : "");
     }},
    {"getNumberArgument",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         double value = 0;
         if (!c.Text("name", &name))
             return false;
         // The value is set back to 0 on failure, so nothing the service may have left in it
         // reaches the page. A missing argument and a real 0 therefore look alike; hasArgument
         // tells them apart.
         if (!Task_GetArgNumber(TaskOf(c), name, &value))
             value = 0;
         return c.ReturnReal(value);
     }},
    {"getStringArgument",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         // The service returns an optional text, and value_or turns its absence into an empty
         // string. As with numbers, a missing argument and an empty one give the same answer.
         return c.Text("name", &name) && c.ReturnText(Task_GetArgString(TaskOf(c), name).value_or(""));
     }},
    {"getTimeElapsed", [](const ScriptCall &c) { return c.ReturnReal(Task_GetElapsedTime(TaskOf(c))); }},
    {"getType",
     [](const ScriptCall &c) {
         const char *type = Task_GetTypeName(TaskOf(c));
         return c.ReturnText(type != nullptr ? type : "");
     }},
    {"getWarning",
     [](const ScriptCall &c) {
         int32_t index = 0;
         if (!c.Int32("index", &index))
             return false;
         // Handled as in getError: the index is passed on as received, and null turns into empty
         // text.
         const char *warning = Task_GetWarning(TaskOf(c), index);
         return c.ReturnText(warning != nullptr ? warning : "");
     }},
    {"getWarningCount", [](const ScriptCall &c) { return c.ReturnInt(Task_GetWarningCount(TaskOf(c))); }},
    {"hasArgument", [](const ScriptCall &c) { return TaskText<Task_HasArg>(c, "name"); }},
    {"hasError", [](const ScriptCall &c) { return TaskText<Task_HasError>(c, "errorId"); }},
    {"hasWarning", [](const ScriptCall &c) { return TaskText<Task_HasWarning>(c, "warningId"); }},
    {"isCancelled", [](const ScriptCall &c) { return c.Return(Task_IsCancelled(TaskOf(c))); }},
    {"isCompleted", [](const ScriptCall &c) { return c.Return(Task_IsCompleted(TaskOf(c))); }},
    {"log", [](const ScriptCall &c) { return TaskText<Task_Print>(c, "message"); }},
    {"print", [](const ScriptCall &c) { return TaskText<Task_Print>(c, "message"); }},
    {"setProgress",
     [](const ScriptCall &c) {
         double progress = 0;
         // No range is applied to the number at this level; Task_SetProgress receives exactly what
         // the page sent.
         return c.Real("progress", &progress) && c.Return(Task_SetProgress(TaskOf(c), progress));
     }},
    {"setStatus", [](const ScriptCall &c) { return TaskText<Task_SetStatusText>(c, "status"); }},
    {"setStatusNumber",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         double value = 0;
         // Both arguments are read before the service is called, so a call with a usable name but
         // an unusable value leaves the task's status alone.
         return c.Text("name", &name) && c.Real("value", &value) &&
                c.Return(Task_SetStatusNumber(TaskOf(c), name, value));
     }},
    {"setStatusString",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         const char *value = nullptr;
         return c.Text("name", &name) && c.Text("value", &value) &&
                c.Return(Task_SetStatusString(TaskOf(c), name, value));
     }},
    {"start", [](const ScriptCall &c) { return c.Return(Task_Start(TaskOf(c))); }},
    {"runSubAction",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         const char *callbackId = nullptr;
         // The callback id is handed on as text and no InteropCallback is made here, unlike in the
         // manager's add and unload, so there is nothing to release afterwards.
         return c.Text("name", &name) && c.Text("callbackId", &callbackId) &&
                c.Return(Task_RunSubactionForScript(TaskOf(c), name, callbackId));
     }},
};

// ---- XJQ.Workflow -----------------------------------------------------------------------------------------------------

template <bool (*Service)(Workflow *, const char *, Dictionary *, Task *, void *, WorkflowEventCallback)>
bool WorkflowWithMacros(const ScriptCall &c) {
    // The template parameter spells out the signature shared by Workflow_QueueTaskWithArgs and
    // Workflow_RunTaskWithArgs. An instance of this function already has the shape of a
    // ScriptMethod, so the list below names it directly without a lambda. The three nulls mean
    // that no Task, no context and no completion callback are passed.
    const char *name = nullptr;
    Dictionary *macros = nullptr;
    return c.Text("name", &name) && c.Json("macros", &macros) &&
           c.Return(Service(WorkflowOf(c), name, macros, nullptr, nullptr, nullptr));
}

// The order of the rows carries no meaning, since ByHash sorts them. The quoted argument keys do:
// they are what a page must send, and they do not always match the method's wording, as with
// "expand" for expandString. Changing a key breaks callers without any compile error, because only
// method names are covered by assertions.
constexpr Method kWorkflowMethodList[] = {
    {"addMacro",
     [](const ScriptCall &c) {
         const char *key = nullptr;
         const char *value = nullptr;
         return c.Text("key", &key) && c.Text("value", &value) && c.Return(Workflow_SetMacro(WorkflowOf(c), key, value));
     }},
    {"addMacroJson", [](const ScriptCall &c) { return WorkflowText<Workflow_SetMacrosFromJSON>(c, "json"); }},
    {"canCreateTask", [](const ScriptCall &c) { return WorkflowText<Workflow_HasTaskDefinition>(c, "name"); }},
    {"cancelTasks", [](const ScriptCall &c) { return c.Return(Workflow_CancelTasks(WorkflowOf(c))); }},
    {"complete", [](const ScriptCall &c) { return c.Return(Workflow_Complete(WorkflowOf(c), nullptr)); }},
    {"expandString",
     [](const ScriptCall &c) {
         const char *text = nullptr;
         return c.Text("expand", &text) && c.ReturnText(Workflow_ExpandText(WorkflowOf(c), text));
     }},
    {"hasRemoteTask", [](const ScriptCall &c) { return WorkflowText<Workflow_HasRemoteTask>(c, "instanceId"); }},
    {"hasRemoteWorkflow",
     [](const ScriptCall &c) { return WorkflowText<Workflow_HasRemoteWorkflow>(c, "instanceId"); }},
    {"hasTask", [](const ScriptCall &c) { return WorkflowText<Workflow_HasTask>(c, "instanceId"); }},
    {"isActivated", [](const ScriptCall &c) { return c.Return(Workflow_IsActivated(WorkflowOf(c))); }},
    {"isGlobal", [](const ScriptCall &c) { return c.Return(Workflow_IsGlobal(WorkflowOf(c))); }},
    {"isTaskQueued", [](const ScriptCall &c) { return WorkflowText<Workflow_IsTaskQueued>(c, "name"); }},
    {"isTaskRunning", [](const ScriptCall &c) { return WorkflowText<Workflow_IsTaskRunning>(c, "name"); }},
    {"queueTask", [](const ScriptCall &c) { return WorkflowText<QueueWorkflowCall>(c, "name"); }},
    {"runTask", [](const ScriptCall &c) { return WorkflowText<TaskWorkflowCall>(c, "name"); }},
    {"setStatus", [](const ScriptCall &c) { return WorkflowText<Workflow_SetStatus>(c, "status"); }},
    {"setStatusNumber",
     [](const ScriptCall &c) {
         const char *key = nullptr;
         double value = 0;
         return c.Text("key", &key) && c.Real("value", &value) &&
                c.Return(Workflow_SetStatusNumber(WorkflowOf(c), key, value));
     }},
    {"setStatusString",
     [](const ScriptCall &c) {
         const char *key = nullptr;
         const char *value = nullptr;
         return c.Text("key", &key) && c.Text("value", &value) &&
                c.Return(Workflow_SetStatusString(WorkflowOf(c), key, value));
     }},
    {"queueTaskWithMacros", WorkflowWithMacros<Workflow_QueueTaskWithArgs>},
    {"runTaskWithMacros", WorkflowWithMacros<Workflow_RunTaskWithArgs>},
};

// ---- XJQ.WorkflowManager ----------------------------------------------------------------------------------------------

// A page callback object for the id; the manager takes its own reference where it keeps one.
template <bool (*Service)(Dictionary *, InteropCallback *)> bool AddWithCallback(const ScriptCall &c) {
    // Both arguments are read before the callback object exists, so the early return has nothing
    // to clean up.
    Dictionary *json = nullptr;
    const char *callbackId = nullptr;
    if (!c.Json("json", &json) || !c.Text("callbackId", &callbackId))
        return false;
    // The callback is created with Interop_QueueCallback as its function and no context. This call
    // holds one reference to it, which has to be released on every path from here on.
    InteropCallback *callback = Interop_AddCallback(callbackId, nullptr, Interop_QueueCallback);
    // The result is kept in a local because the release has to come between the service and the
    // answer. The release happens whether or not the service accepted the callback.
    const bool added = Service(json, callback);
    InteropCallback_Release(&callback);
    return c.Return(added);
}

// The setters take no object, since the manager is a single one for the process. That is why the
// manager's methods never look at c.context, and why WorkflowInterop_CreateInstance sets none for
// this class.
template <bool (*Setter)(bool)> bool ManagerFlag(const ScriptCall &c, const char *key) {
    bool value = false;
    return c.Flag(key, &value) && c.Return(Setter(value));
}
// Numbers pass through without a range check, so limits on intervals and task counts are up to the
// setter.
template <bool (*Setter)(int32_t)> bool ManagerNumber(const ScriptCall &c, const char *key) {
    int32_t value = 0;
    return c.Int32(key, &value) && c.Return(Setter(value));
}
template <bool (*Setter)(const char *)> bool ManagerText(const ScriptCall &c, const char *key) {
    const char *value = nullptr;
    return c.Text(key, &value) && c.Return(Setter(value));
}

constexpr Method kManagerMethodList[] = {
    {"add", AddWithCallback<WorkflowManager_Add>},
    {"addDependency",
     [](const ScriptCall &c) {
         const char *id = nullptr;
         const char *dependency = nullptr;
         return c.Text("id", &id) && c.Text("dependencyId", &dependency) &&
                c.Return(WorkflowManager_AddDependency(id, dependency));
     }},
    {"getAutoPreventSystemSleep",
     [](const ScriptCall &c) { return c.Return(WorkflowManager_GetAutoPreventSystemSleep()); }},
    {"getAutoStart", [](const ScriptCall &c) { return c.Return(WorkflowManager_GetAutoStart()); }},
    {"getFlowControl", [](const ScriptCall &c) { return c.Return(WorkflowManager_GetFlowControl()); }},
    {"getMaximumActiveStateTasks",
     [](const ScriptCall &c) { return c.ReturnInt(WorkflowManager_GetMaximumActiveStateTasks()); }},
    {"getMaximumActiveTasks", [](const ScriptCall &c) { return c.ReturnInt(WorkflowManager_GetMaximumActiveTasks()); }},
    {"getStateInterval", [](const ScriptCall &c) { return c.ReturnInt(WorkflowManager_GetStateInterval()); }},
    {"queueTask",
     [](const ScriptCall &c) {
         // Declared before the other arguments and alive until the return expression has been
         // evaluated, so the Workflow stays referenced during the manager's call and is released
         // afterwards. Queueing goes through WorkflowManager_RunAction, while runTask below calls
         // the Workflow directly; a change to one path does not reach the other.
         WorkflowArgument workflow;
         const char *name = nullptr;
         return workflow.Read(c, "workflow") && c.Text("name", &name) &&
                c.Return(WorkflowManager_RunAction(workflow.workflow, name, nullptr, true, true));
     }},
    {"runTask",
     [](const ScriptCall &c) {
         WorkflowArgument workflow;
         const char *name = nullptr;
         return workflow.Read(c, "workflow") && c.Text("name", &name) &&
                c.Return(Workflow_RunTask(workflow.workflow, name, nullptr, nullptr, nullptr));
     }},
    {"setAutoPreventSystemSleep",
     [](const ScriptCall &c) {
         return ManagerFlag<WorkflowManager_SetAutoPreventSystemSleep>(c, "autoPreventSystemSleep");
     }},
    {"setAutoStart", [](const ScriptCall &c) { return ManagerFlag<WorkflowManager_SetAutoStart>(c, "autoStart"); }},
    {"setDependencyTaskNames",
     [](const ScriptCall &c) {
         return ManagerText<WorkflowManager_SetDependencyTaskNames>(c, "dependencyTaskNames");
     }},
    {"setFlowControl",
     [](const ScriptCall &c) { return ManagerFlag<WorkflowManager_SetFlowControl>(c, "flowControl"); }},
    {"setMaximumActiveStateTasks",
     [](const ScriptCall &c) {
         return ManagerNumber<WorkflowManager_SetMaximumActiveStateTasks>(c, "maximumActiveStateTasks");
     }},
    {"setMaximumActiveTasks",
     [](const ScriptCall &c) { return ManagerNumber<WorkflowManager_SetMaximumActiveTasks>(c, "maximumActiveTasks"); }},
    {"setProgressTaskNames",
     [](const ScriptCall &c) { return ManagerText<WorkflowManager_SetProgressTaskNames>(c, "progressTaskNames"); }},
    {"setQueueTaskNames",
     [](const ScriptCall &c) { return ManagerText<WorkflowManager_SetQueueTaskNames>(c, "queueTaskNames"); }},
    {"setStateInterval",
     [](const ScriptCall &c) { return ManagerNumber<WorkflowManager_SetStateInterval>(c, "stateInterval"); }},
    {"unload",
     [](const ScriptCall &c) {
         const char *callbackId = nullptr;
         if (!c.Text("callbackId", &callbackId))
             return false;
         // The same ownership as in AddWithCallback: one reference taken here, lent to
         // WorkflowManager_Unload and given back before the answer is written.
         InteropCallback *callback = Interop_AddCallback(callbackId, nullptr, Interop_QueueCallback);
         const bool done = WorkflowManager_Unload(callback);
         InteropCallback_Release(&callback);
         return c.Return(done);
     }},
    {"queueAvailableTasks",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         // The null stands where queueAvailableTasksByWorkflow passes its workflow text. Both
         // methods share WorkflowManager_RunAvailable, so a change there affects both.
         return c.Text("name", &name) && c.Return(WorkflowManager_RunAvailable(name, nullptr));
     }},
    {"queueAvailableTasksByWorkflow",
     [](const ScriptCall &c) {
         // Here "workflow" is plain text handed to the manager. In queueTask and
         // setTaskAvailability the same key holds an instance id that WorkflowArgument resolves to
         // an object.
         const char *name = nullptr;
         const char *workflow = nullptr;
         return c.Text("name", &name) && c.Text("workflow", &workflow) &&
                c.Return(WorkflowManager_RunAvailable(name, workflow));
     }},
    {"clearTaskAvailability",
     [](const ScriptCall &c) {
         WorkflowArgument workflow;
         return workflow.Read(c, "workflow") && c.Return(WorkflowManager_ClearAvailable(workflow.workflow));
     }},
    {"setTaskAvailability",
     [](const ScriptCall &c) {
         WorkflowArgument workflow;
         const char *name = nullptr;
         bool available = false;
         // The Workflow is resolved first. If the name or the flag is then refused, the destructor
         // still releases it and the manager is not called.
         return workflow.Read(c, "workflow") && c.Text("name", &name) && c.Flag("available", &available) &&
                c.Return(WorkflowManager_SetAvailable(workflow.workflow, name, available));
     }},
    {"queueTaskWithMacros",
     [](const ScriptCall &c) {
         WorkflowArgument workflow;
         const char *name = nullptr;
         Dictionary *macros = nullptr;
         // Takes the same route as the manager's queueTask, with the page's macros in place of
         // null and the same two flags.
         return workflow.Read(c, "workflow") && c.Text("name", &name) && c.Json("macros", &macros) &&
                c.Return(WorkflowManager_RunAction(workflow.workflow, name, macros, true, true));
     }},
    {"runTaskWithMacros",
     [](const ScriptCall &c) {
         WorkflowArgument workflow;
         const char *name = nullptr;
         Dictionary *macros = nullptr;
         // Bypasses the manager's queueing function like the plain runTask, and passes no Task,
         // context or callback along with the macros.
         return workflow.Read(c, "workflow") && c.Text("name", &name) && c.Json("macros", &macros) &&
                c.Return(Workflow_RunTaskWithArgs(workflow.workflow, name, macros, nullptr, nullptr, nullptr));
     }},
};

// ---- XJQ.WorkflowApp --------------------------------------------------------------------------------------------------

// A service that fills a fixed buffer, answered as text (empty when it fails).
template <typename F> bool BufferText(const ScriptCall &c, F fill) {
    // The buffer is zero-filled and handed out with its full size, so a service that counts the
    // terminator can write 8191 bytes of text. Because the fill is called before this function
    // returns, lambdas that capture the caller's locals by reference are fine.
    std::string buffer(kTextBuffer, '\0');
    // Clearing the first byte discards whatever a failing service had already written. The page
    // cannot tell a failure from an empty result.
    if (!fill(buffer.data(), buffer.size()))
        buffer[0] = '\0';
    // Cuts the string at the first terminator, so the padding is not sent. If the service writes
    // "abc", strlen gives 3 and 3 bytes remain of the 8192. A std::string keeps a terminator
    // behind its last byte, so the scan ends even when the buffer is full.
    buffer.resize(strlen(buffer.c_str()));
    return c.ReturnText(buffer);
}

// Serves both jwsVerifyCertStore and jwsVerifyKeyStore, which take the same arguments and get the
// same treatment. Giving one of them its own behaviour means splitting this function; verification
// with a key passed in goes through jwsVerifyKey.
bool VerifyJwsWithStore(const ScriptCall &c) {
    const char *signature = nullptr;
    const char *store = nullptr;
    return c.Text("signature", &signature) && c.Text("store", &store) &&
           c.Return(WorkflowApp_VerifyJws(signature, store));
}

// The application's functions work on process-wide state, so no context is involved, as with the
// manager's flags.
template <bool (*Setter)(bool)> bool AppFlag(const ScriptCall &c, const char *key) {
    bool value = false;
    return c.Flag(key, &value) && c.Return(Setter(value));
}
// Fits any service that takes one text and no object. The script task handler's two methods use it
// too, so changes here are not limited to XJQ.WorkflowApp.
template <bool (*Setter)(const char *)> bool AppText(const ScriptCall &c, const char *key) {
    const char *value = nullptr;
    return c.Text(key, &value) && c.Return(Setter(value));
}

constexpr Method kAppMethodList[] = {
    {"addMacro",
     [](const ScriptCall &c) {
         const char *key = nullptr;
         const char *value = nullptr;
         return c.Text("key", &key) && c.Text("value", &value) && c.Return(WorkflowApp_SetMacro(key, value));
     }},
    {"crash", [](const ScriptCall &) -> bool { WorkflowApp_Crash(); }},
    {"debugPrint", [](const ScriptCall &c) { return AppText<WorkflowApp_LogLine>(c, "message"); }},
    {"expandString",
     [](const ScriptCall &c) {
         const char *text = nullptr;
         return c.Text("expand", &text) && c.ReturnText(WorkflowApp_ExpandMacros(text));
     }},
    {"getCommandField",
     [](const ScriptCall &c) {
         int32_t index = 0;
         // The index is read first, because the && settles it before BufferText allocates and
         // calls the lambda that captures it. An index the service rejects is answered with empty
         // text.
         return c.Int32("index", &index) &&
                BufferText(c, [&](char *buffer, size_t size) { return WorkflowApp_GetArgument(index, buffer, size); });
     }},
    {"getCommandLine",
     [](const ScriptCall &c) {
         const char *line = WorkflowApp_GetCommandLine();
         return c.ReturnText(line != nullptr ? line : "");
     }},
    {"getConfig",
     [](const ScriptCall &c) {
         const char *key = nullptr;
         const char *fallback = nullptr;
         // The page supplies the fallback, and both texts are read before the lookup, so the
         // configuration is not consulted when either cannot be read.
         return c.Text("key", &key) && c.Text("defaultValue", &fallback) &&
                c.ReturnText(WorkflowApp_GetConfigString(key, fallback));
     }},
    {"getCurrentTime", [](const ScriptCall &c) { return c.ReturnReal(WorkflowApp_GetCurrentTime()); }},
    {"getDebugFilename", [](const ScriptCall &c) { return c.ReturnText(WorkflowApp_GetLogFilePath()); }},
    {"getDebugFlags", [](const ScriptCall &c) { return c.ReturnInt(WorkflowApp_GetDebugFlags()); }},
    {"getExitCode", [](const ScriptCall &c) { return c.ReturnInt(WorkflowApp_GetExitCode()); }},
    {"getPreventSystemShutdown", [](const ScriptCall &c) { return c.Return(WorkflowApp_GetPreventSystemShutdown()); }},
    {"getRestart", [](const ScriptCall &c) { return c.Return(WorkflowApp_GetRestart()); }},
    {"getRestartArguments", [](const ScriptCall &c) { return c.ReturnText(WorkflowApp_GetRestartArguments()); }},
    {"getRestartElevated", [](const ScriptCall &c) { return c.Return(WorkflowApp_GetRestartElevated()); }},
    {"getRestartPath", [](const ScriptCall &c) { return c.ReturnText(WorkflowApp_GetRestartPath()); }},
    {"getRunningTime", [](const ScriptCall &c) { return c.ReturnReal(WorkflowApp_GetRunningTime()); }},
    {"getSecurityEnabled", [](const ScriptCall &c) { return c.Return(WorkflowApp_IsAuthenticationEnabled()); }},
    {"getStartTime", [](const ScriptCall &c) { return c.ReturnReal(WorkflowApp_GetStartTime()); }},
    {"implode", [](const ScriptCall &c) { return c.Return(WorkflowApp_ImplodeDefault()); }},
    {"isElevated", [](const ScriptCall &c) { return c.Return(WorkflowApp_IsProcessElevated()); }},
    {"loadInterop",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         const char *path = nullptr;
         return c.Text("name", &name) && c.Text("path", &path) && c.Return(WorkflowApp_LoadInterop(name, path));
     }},
    {"log", [](const ScriptCall &c) { return AppText<Debug_Print>(c, "message"); }},
    {"sendCrashEvent",
     [](const ScriptCall &c) {
         const char *format = nullptr;
         Dictionary *info = nullptr;
         // The text and the dictionary are both required. If either is refused, no event is sent.
         return c.Text("format", &format) && c.Json("info", &info) &&
                c.Return(WorkflowApp_SendCrashEvent(format, info));
     }},
    {"setExitCode",
     [](const ScriptCall &c) {
         int32_t code = 0;
         return c.Int32("exitCode", &code) && c.Return(WorkflowApp_SetExitCode(code));
     }},
    {"setPreventSystemShutdown",
     [](const ScriptCall &c) { return AppFlag<WorkflowApp_SetPreventSystemShutdown>(c, "preventSystemShutdown"); }},
    {"setRestart", [](const ScriptCall &c) { return AppFlag<WorkflowApp_SetRestart>(c, "restart"); }},
    {"setRestartArguments",
     [](const ScriptCall &c) { return AppText<WorkflowApp_SetRestartArguments>(c, "restartArguments"); }},
    {"setRestartElevated",
     [](const ScriptCall &c) { return AppFlag<WorkflowApp_SetRestartElevated>(c, "restartElevated"); }},
    {"setRestartPath", [](const ScriptCall &c) { return AppText<WorkflowApp_SetRestartPath>(c, "restartPath"); }},
    {"unloadInterop",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         const char *path = nullptr;
         return c.Text("name", &name) && c.Text("path", &path) && c.Return(WorkflowApp_UnloadInterop(name, path));
     }},
    {"jwsVerifyCertStore", VerifyJwsWithStore},
    {"jwsVerifyKeyStore", VerifyJwsWithStore},
    {"jwsVerifyKey",
     [](const ScriptCall &c) {
         const char *signature = nullptr;
         const char *key = nullptr;
         return c.Text("signature", &signature) && c.Text("key", &key) &&
                c.Return(WorkflowApp_VerifyJwsWithKey(signature, key));
     }},
    {"getCommandFieldCount", [](const ScriptCall &c) { return c.ReturnInt(WorkflowApp_CountArguments()); }},
    {"hasCommandOption_yKzaAQ", [](const ScriptCall &c) { return AppText<WorkflowApp_HasOption>(c, "commandField"); }},
    {"getCommandOption_MbhbeE",
     [](const ScriptCall &c) {
         const char *name = nullptr;
         // An option that is absent and one without a value may both arrive as empty text, since
         // BufferText answers a failure that way; hasCommandOption_yKzaAQ is the separate question
         // of presence.
         return c.Text("commandField", &name) && BufferText(c, [&](char *buffer, size_t size) {
                    return WorkflowApp_GetOptionValue(name, buffer, size);
                });
     }},
    {"getTaskWorkflow_JUmQuQ",
     [](const ScriptCall &c) {
         const char *task = nullptr;
         bool traverse = false;
         // The task is given as text and passed to the service as such, so no reference is taken
         // and none has to be released. A lookup that fails is answered with empty text.
         return c.Text("task", &task) && c.Flag("traverse", &traverse) &&
                BufferText(c, [&](char *buffer, size_t size) {
                    return WorkflowApp_GetTaskWorkflow(task, traverse, buffer, size);
                });
     }},
    {"isTaskInWorkflow",
     [](const ScriptCall &c) {
         const char *task = nullptr;
         const char *workflow = nullptr;
         bool traverse = false;
         return c.Text("task", &task) && c.Text("workflow", &workflow) && c.Flag("traverse", &traverse) &&
                c.Return(WorkflowApp_IsTaskInWorkflow(task, workflow, traverse));
     }},
    {"decodeEntities_cbBoie",
     [](const ScriptCall &c) {
         const char *text = nullptr;
         // The decoded text is returned directly and is not bound by kTextBuffer, unlike the
         // result of the encoding method below.
         return c.Text("entitizedString", &text) && c.ReturnText(WorkflowApp_DecodeEntities(text));
     }},
    {"encodeEntities_oQKhJW",
     [](const ScriptCall &c) {
         const char *text = nullptr;
         // The answer passes through the fixed buffer, so the encoded form is limited to 8191
         // bytes. Encoding can lengthen text: a single & becomes the five bytes of &amp;, so the
         // limit can be reached by a much shorter input.
         return c.Text("utf8String", &text) && BufferText(c, [&](char *buffer, size_t size) {
                    return WorkflowApp_EncodeEntities(text, buffer, size);
                });
     }},
};

// ---- XJQ.ScriptTaskHandler and XJQ.Wmi -------------------------------------------------------------------------------

constexpr Method kScriptTaskHandlerMethodList[] = {
    {"register", [](const ScriptCall &c) { return AppText<ScriptTaskHandler_Register>(c, "name"); }},
    {"unregister", [](const ScriptCall &c) { return AppText<ScriptTaskHandler_Unregister>(c, "name"); }},
};

// Listed for the method table only: the dispatcher of XJQ.Wmi answers its one method itself.
constexpr Method kWmiMethodList[] = {
    {"query", [](const ScriptCall &) { return false; }},
};

// The tables are computed at compile time and have static storage. The class records below keep
// raw pointers into them, so they must not become locals or temporaries.
constexpr auto kTaskMethods = ByHash(kTaskMethodList);
constexpr auto kWorkflowMethods = ByHash(kWorkflowMethodList);
constexpr auto kManagerMethods = ByHash(kManagerMethodList);
constexpr auto kAppMethods = ByHash(kAppMethodList);
constexpr auto kScriptTaskHandlerMethods = ByHash(kScriptTaskHandlerMethodList);
constexpr auto kWmiMethods = ByHash(kWmiMethodList);

// The first text is the class name that scripts ask for and TableOf compares; the second is the
// shorter name that goes with log output. The method pointer and the count must come from the same
// table.
const ScriptClassTable kTaskClass{"XJQ.Task", "Task", kTaskMethods.data(), kTaskMethods.size()};
const ScriptClassTable kWorkflowClass{"XJQ.Workflow", "Workflow", kWorkflowMethods.data(), kWorkflowMethods.size()};
const ScriptClassTable kManagerClass{"XJQ.WorkflowManager", "WorkflowManager", kManagerMethods.data(),
                                     kManagerMethods.size()};
const ScriptClassTable kAppClass{"XJQ.WorkflowApp", "WorkflowApp", kAppMethods.data(), kAppMethods.size()};
const ScriptClassTable kScriptTaskHandlerClass{"XJQ.ScriptTaskHandler", "ScriptTaskHandler",
                                               kScriptTaskHandlerMethods.data(), kScriptTaskHandlerMethods.size()};
// Present so that WorkflowInterop_GetMethod can list the class and for its log name. Calls do not
// run through its entries, because WorkflowInterop_DispatchWmi handles them without
// ScriptClass_Dispatch.
const ScriptClassTable kWmiClass{"XJQ.Wmi", "WMI", kWmiMethods.data(), kWmiMethods.size()};

// Finds a class by exact, case-sensitive name for listing its methods. Null and unknown names both
// give null. A new class has to be added to the loop here and also to
// WorkflowInterop_CreateInstance, which does its own comparisons.
const ScriptClassTable *TableOf(const char *className) {
    if (className == nullptr)
        return nullptr;
    // XJQ.App is a second name for the application class. It needs its own test because kAppClass
    // stores only "XJQ.WorkflowApp", which the loop would not match.
    if (strcmp(className, "XJQ.App") == 0)
        return &kAppClass;
    for (const ScriptClassTable *table :
         {&kTaskClass, &kWorkflowClass, &kManagerClass, &kAppClass, &kScriptTaskHandlerClass, &kWmiClass})
        if (strcmp(className, table->className) == 0)
            return table;
    return nullptr;
}

// Gives the reference taken by RetainObject back when the instance ends. It is paired with the
// Workflow dispatcher in WorkflowInterop_CreateInstance; the cast is valid only for a context
// stored there as a Workflow.
bool ReleaseWorkflowContext(void **context) {
    Workflow_Release(reinterpret_cast<Workflow **>(context));
    return true;
}

// The Task counterpart, to be paired only with WorkflowInterop_DispatchTask.
bool ReleaseTaskContext(void **context) {
    Task_Release(reinterpret_cast<Task **>(context));
    return true;
}

// A live object of the class under the requested id, with a reference for the instance; null (DEBUG line) otherwise.
void *RetainObject(const char *className, const char *instanceId, uint32_t classId) {
    // The lookup takes the expected class id, so the id of an object of a different class fails in
    // the same way as an unknown one. On success the caller owns one reference and must arrange
    // its release.
    void *object = Class_RetainFromInstanceId(instanceId, classId, nullptr);
    if (object == nullptr)
        LOG_DEBUG("Instance %s is not a type of %s", instanceId, className);
    return object;
}

} // namespace

// The context must be the Task stored at creation, because TaskOf casts it without a check.
bool WorkflowInterop_DispatchTask(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kTaskClass, context, request, response);
}
// The context must be the Workflow stored at creation; WorkflowOf relies on it.
bool WorkflowInterop_DispatchWorkflow(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kWorkflowClass, context, request, response);
}
// The context is passed on for uniformity only. None of the manager's methods reads it.
bool WorkflowInterop_DispatchManager(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kManagerClass, context, request, response);
}
bool WorkflowInterop_DispatchApp(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kAppClass, context, request, response);
}
bool WorkflowInterop_DispatchScriptTaskHandler(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kScriptTaskHandlerClass, context, request, response);
}
namespace {

// Null until a query function is installed. Until then a well-formed query call still succeeds and
// is answered with an empty list.
WorkflowInteropWmiQuery gWmiQuery = nullptr;

} // namespace

// Replaces the previous function without any further bookkeeping. Passing null returns to
// answering with empty lists.
bool WorkflowInterop_SetWmiQuery(WorkflowInteropWmiQuery query) {
    gWmiQuery = query;
    return true;
}

bool WorkflowInterop_DispatchWmi(void *, Dictionary *request, Dictionary *response) {
    CHECK_POINTER(request);
    CHECK_POINTER(response);
    const char *method = nullptr;
    // The method arrives as a hash, so the comparison is with the CRC-32 of "query", and any other
    // method is refused before the response is touched. The name received in method is kept for
    // the call record below.
    if (ApiGen_GetMethod(request, kWmiClass.logName, &method) != Crc32("query"))
        return false;
    // The answer List is in place before the arguments are read: a refused call still shows it, and a failed query
    // leaves it empty.
    Dictionary *results = nullptr;
    if (!Dictionary_AddList(response, "returnValue", &results, nullptr))
        return false;
    // Built by hand because this class does not go through ScriptClass_Dispatch. It gives access
    // to the same argument readers as the other methods; the context is null since a query belongs
    // to no object.
    const ScriptCall call{nullptr, request, response, kWmiClass.logName, method};
    const char *server = nullptr;
    const char *query = nullptr;
    if (!call.Text("server", &server) || !call.Text("query", &query))
        return false;
    // The outcome of the query is not examined. The rows it adds to the list are the whole answer,
    // and the call counts as successful either way.
    if (gWmiQuery != nullptr)
        gWmiQuery(server, query, results);
    return true;
}

// Chooses the dispatcher for a class name. The instance id works in both directions: for Workflow
// and Task it names the existing object to bind to, for the manager and the application it is
// overwritten with the id of the single object, and for the other two classes it is left alone.
// Release function and user context are written only for Workflow and Task, so for the rest the
// caller's own initial values stand, and for those two both pointers must be valid.
bool WorkflowInterop_CreateInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                                    InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                    InteropProcessFunction *process, void **userContext) {
    CHECK_POINTER(className);
    CHECK_POINTER(instanceId);
    CHECK_POINTER(invoke);
    // The only output that may be null. It is cleared before the class is known, so it is null
    // even when the name turns out to be unknown.
    if (process != nullptr)
        *process = nullptr;
    // The size is converted to an unsigned type, so it must be the real, non-negative size of the
    // caller's buffer.
    const auto copyId = [&](const char *id) { Str_Copy(instanceId, id, static_cast<size_t>(instanceIdSize)); };
    if (strcmp(className, "XJQ.Workflow") == 0 || strcmp(className, "XJQ.Task") == 0) {
        // "XJQ." takes indexes 0 to 3, so index 4 is the first letter of the class: W for
        // Workflow, T for Task. This works only because the condition above admits exactly these
        // two names; a third one would need a real comparison.
        const bool workflow = className[4] == 'W';
        // Nothing is created here: the instance attaches to an object that already exists. The
        // reference taken keeps that object alive as long as the script instance, and passes to
        // the instance through the user context, to be given back by the release function chosen
        // with it.
        void *object = RetainObject(className, instanceId, workflow ? WORKFLOW_CLASS_ID : TASK_CLASS_ID);
        if (object == nullptr)
            return false;
        *invoke = workflow ? WorkflowInterop_DispatchWorkflow : WorkflowInterop_DispatchTask;
        *release = workflow ? ReleaseWorkflowContext : ReleaseTaskContext;
        *userContext = object;
        return true;
    }
    // This class and the next have no object behind them, so setting the dispatcher is enough.
    if (strcmp(className, "XJQ.ScriptTaskHandler") == 0) {
        *invoke = WorkflowInterop_DispatchScriptTaskHandler;
        return true;
    }
    if (strcmp(className, "XJQ.Wmi") == 0) {
        *invoke = WorkflowInterop_DispatchWmi;
        return true;
    }
    if (strcmp(className, "XJQ.WorkflowManager") == 0) {
        // The page may ask without knowing the id. Writing the manager's own id back gives every
        // instance of this class the same identity.
        copyId(WorkflowManager_GetInstanceId());
        *invoke = WorkflowInterop_DispatchManager;
        return true;
    }
    // Both names lead to the same object and dispatcher, in agreement with TableOf. The id is
    // derived from the application object, so it does not depend on which name was used.
    if (strcmp(className, "XJQ.WorkflowApp") == 0 || strcmp(className, "XJQ.App") == 0) {
        copyId(Class_ConvertToInstanceId(WorkflowApp_GetObject()));
        *invoke = WorkflowInterop_DispatchApp;
        return true;
    }
    // An unknown class name is refused without a dispatcher being set.
    return false;
}

// Class names are not registered one by one: the library's only hook is the factory, which
// compares the name when an instance is requested.
InteropLibrary *WorkflowInterop_RegisterLibrary() {
    return Interop_RegisterLibrary("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr);
}

// Lets a caller walk a class's methods by counting index up from 0 until the result is false. The
// order is that of the hashes, not of the lists. For "XJQ.Wmi", index 0 gives "query" and index 1
// gives false. Either output may be null if it is not wanted, neither is written on failure, and
// the name points to a string literal that must not be freed.
bool WorkflowInterop_GetMethod(const char *className, size_t index, const char **name, uint32_t *hash) {
    const ScriptClassTable *table = TableOf(className);
    if (table == nullptr || index >= table->count)
        return false;
    if (name != nullptr)
        *name = table->methods[index].name;
    if (hash != nullptr)
        *hash = table->methods[index].hash;
    return true;
}
