/*
 * Runs a workflow document as a task, in this process or in an elevated worker. A task handler,
 * driven by the task's Start, Retry and Cancel, fetches or copies the document, prepares its
 * macros, progress ids and event names, then merges it into a workflow and queues "load"; the task
 * ends when that workflow's "unload" event completes. When elevation is needed, the run goes over
 * the notification endpoint instead, to a worker that is launched if none is connected. The global
 * part answers "Start" requests by making such tasks, and turns their end into "Stop" and then
 * "Complete", which the waiting handler takes as the worker's answer. That part shares the
 * endpoint, the list of unfinished tasks and the active count, so the endpoint must be set before
 * a run that needs a worker.
 */
#include "workflow/workflowrun.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/analytics.h"
#include "net/process.h"
#include "net/url.h"
#include "net/webget.h"
#include "workflow/notificationep.h"
#include "workflow/task.h"
#include "workflow/taskrequest.h"
#include "workflow/tasktypedef.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowservices.h"

namespace {

constexpr const char *kSender = "WorkflowRun";
constexpr const char *kErrorRequest = "WorkflowRun_Error_Request";
constexpr const char *kErrorRunElevated = "Launch_Error_RunElevated";
// How often a launched worker that has not connected yet is looked at.
constexpr uint32_t kWorkerPollMs = 250;
// The error pair of a fetch that could not even be made (no fetcher installed).
constexpr int32_t kErrorNoFetch = WebError_Connect;
// A moved-away event's key keeps at most this many characters.
constexpr size_t kMovedKeySize = 127;
// Events that a task argument of the same name can point at another definition of the document;
// WorkflowRun_PrepareDocument walks them last.
constexpr const char *kEvents[] = {"start", "load", "unload"};

// State of one run, from WorkflowRun_Create to Destroy. It outlives single starts: a retry keeps
// the workflow and reads the document again.
struct WorkflowRunHandler {
    Class header;
    Task *task; // not referenced: the task owns the handler
    // A copy of the task's id, used as the target of the observers, so Destroy can remove them
    // without touching the task.
    std::string taskId;
    Workflow *workflow; // one reference, from the first start on
    // Read again at every start; empty when the document comes from the "content" argument.
    std::string url;
    // One reference, made with the handler. Loaded documents are merged into it, so OnTaskStart
    // clears it before a repeated start.
    Dictionary *document;
    // True from a start until its document has arrived or failed; a further start in between is
    // ignored.
    bool loading;
    Process *worker;        // the launched elevated worker; one reference
    std::string workerUrl;  // the session URL handed to it
    bool observingEndPoint; // Connected / Running of the endpoint are observed
    bool remote;            // the run was handed to the worker
};

// State of the runs asked for by "Start" notifications. Its address is also the user value under
// which OnStart and OnStop are registered.
struct GlobalRun {
    bool initialized = false;
    // Borrowed: no reference is taken or released here. Null means that no elevated worker can be
    // reached.
    void *endpoint = nullptr;
    // Raised by OnStart and lowered by OnStop, so a run still counts between the end of its task
    // and the delivery of its "Stop".
    std::atomic<int32_t> active{0};
    std::vector<Task *> tasks; // unfinished global runs, one reference each
};

GlobalRun gGlobal;
// When set, it takes the place of the launch and hand-over done here.
WorkflowRunElevatedHandler gElevated = nullptr;

// Turns the untyped user pointer of an observer or callback back into the handler, and stops on a
// null pointer or an object of another class.
WorkflowRunHandler *Checked(void *user) {
    CHECK_POINTER(user);
    CHECK_TAG(user, WORKFLOWRUN_CLASS_ID, Class_GetClassId(user));
    return static_cast<WorkflowRunHandler *>(user);
}

const char *WorkflowId(Workflow *workflow) {
    return Class_ConvertToInstanceId(workflow);
}

// False in a process that is already elevated, whatever the argument says. That is why the worker,
// which receives the same "elevated" argument, runs the document itself instead of handing it on
// again.
bool NeedsElevation(Task *task) {
    return Task_GetArgBoolDefault(task, "elevated", false) && !WorkflowApp_IsProcessElevated();
}

NotificationEndPoint *EndPoint();
void HandOver(WorkflowRunHandler *run);

// Renames the item, keeping whether it is an attribute.
void Rename(Dictionary *dict, DictionaryItem *item, const std::string &key) {
    // The flag is read before the key changes and written back after it, so the rename cannot
    // alter it.
    const bool attribute = Dictionary_IsItemAttribute(dict, item);
    Dictionary_SetItemKey(dict, item, key.c_str());
    Dictionary_SetItemAttribute(dict, item, attribute);
}

DictionaryItem *FindItem(Dictionary *dict, const char *key) {
    DictionaryItem *item = nullptr;
    return Dictionary_FindItemByKey(dict, key, nullptr, &item) ? item : nullptr;
}

// Copies the item under the key from the source into the target (overwriting); nothing when the source lacks it.
void CopyKey(Dictionary *target, Dictionary *source, const char *key) {
    if (DictionaryItem *item = FindItem(source, key))
        Dictionary_MergeItem(target, nullptr, source, item, DictionaryMerge_Overwrite);
}

// A key that the source lacks leaves the target's value as it was.
void CopyProgressKeys(Dictionary *target, Dictionary *source) {
    CopyKey(target, source, "progressId");
    CopyKey(target, source, "progressTaskName");
}

// Null for a missing item, a list or a plain value, so the result of FindItem can be passed in
// unchecked. Nothing is handed over: callers do not release the child.
Dictionary *ChildDictionary(Dictionary *dict, DictionaryItem *item) {
    Dictionary *child = nullptr;
    if (item == nullptr || !Dictionary_IsItemType(dict, item, DictionaryType_Dictionary) ||
        !Dictionary_GetItemChild(dict, item, &child))
        return nullptr;
    return child;
}

// The source wins on shared keys, so where several merges follow each other their order is their
// precedence. A null source changes nothing.
void MergeInto(Dictionary *target, Dictionary *source) {
    if (source != nullptr)
        Dictionary_Merge(target, source, DictionaryMerge_Overwrite);
}

// The "load" event as the macro task that sets the run's macros; its keyValuePairs mapping.
Dictionary *RewriteLoad(Dictionary *document, const char *id) {
    // There are two cases: a "load" that is already a macro task is extended in place; otherwise a
    // new macro task takes the name and runs the former "load" as its follow-up. Either way the
    // caller gets a mapping inside the document to fill, not one to release.
    DictionaryItem *load = FindItem(document, "load");
    Dictionary *definition = ChildDictionary(document, load);
    std::optional<std::string> type =
        definition != nullptr ? Dictionary_GetOptionalStringByKey(definition, "type") : std::nullopt;
    // The single "key"/"value" form is folded into the mapping, so the task has one set of pairs:
    // key "a" with value "1" becomes keyValuePairs {a: 1}, and both old keys go.
    if (type && *type == "macro") {
        Dictionary *pairs = nullptr;
        Dictionary_EnsureDictionaryByKey(definition, "keyValuePairs", nullptr, &pairs);
        std::optional<std::string> key = Dictionary_GetOptionalStringByKey(definition, "key");
        DictionaryItem *value = FindItem(definition, "value");
        // A list or mapping as value cannot be stored as text, so such a pair stays as it is.
        if (key && value != nullptr && !Dictionary_IsItemContainer(definition, value)) {
            const char *text = nullptr;
            size_t length = 0;
            Dictionary_GetItemValue(definition, value, &text, &length);
            Dictionary_SetStringByKeyN(pairs, key->c_str(), text != nullptr ? text : "", length);
            Dictionary_RemoveKey(definition, "key");
            Dictionary_RemoveKey(definition, "value");
        }
        return pairs;
    }
    // An existing "load" keeps its attribute flag under the new name, and the macro task takes the
    // same flag over. Without a former "load" the flag is true.
    bool attribute = true;
    std::string moved;
    if (load != nullptr) {
        attribute = Dictionary_IsItemAttribute(document, load);
        // With the id "7" the old event becomes "load.7". The shortened text is used both as the
        // new key and as the macro's "complete", so the two still match after a cut.
        moved = ("load." + std::string(id)).substr(0, kMovedKeySize);
        Rename(document, load, moved);
    }
    DictionaryItem *item = nullptr;
    Dictionary *macro = nullptr;
    Dictionary_AddDictionary(document, "load", &macro, &item);
    Dictionary_SetItemAttribute(document, item, attribute);
    Dictionary_SetStringByKey(macro, "type", "macro");
    // Only a moved event has to be chained; without one the macro task has no follow-up.
    if (!moved.empty())
        Dictionary_SetStringByKey(macro, "complete", moved.c_str());
    Dictionary *pairs = nullptr;
    Dictionary_AddDictionary(macro, "keyValuePairs", &pairs, nullptr);
    return pairs;
}

// ---- Notifications of a run ---------------------------------------------------------------------------------------

Dictionary *RunInformation(WorkflowRunHandler *run) {
    // Needs run->workflow, so it is called only after the first start has created it. The caller
    // releases the result.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "task", run->taskId.c_str());
    Dictionary_SetStringByKey(info, "workflow", WorkflowId(run->workflow));
    Dictionary *arguments = Dictionary_AddChildDictionary(info, "arguments", nullptr);
    MergeInto(arguments, Task_GetArgs(run->task));
    return info;
}

// Tells how loading went, not how the whole run ended: it fires after a failed fetch or just
// before the document is merged. "successful" means that the task has no errors at that moment, so
// an error has to be added before this call.
void FireRun(WorkflowRunHandler *run) {
    Dictionary *info = RunInformation(run);
    Dictionary_Merge(info, Task_GetStatus(run->task), 0);
    Dictionary_SetBooleanByKey(info, "successful", Task_GetErrorCount(run->task) == 0);
    NotificationCenter_Fire(kSender, "Run", run->taskId.c_str(), info);
    Dictionary_Release(&info);
}

// Sent through the run's workflow, which therefore has to exist. canRetry is true only after a
// failed load.
void SetLoading(WorkflowRunHandler *run, bool loading, bool canRetry) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "isLoading", loading);
    Dictionary_SetBooleanByKey(info, "canRetry", canRetry);
    Workflow_FireStatus(run->workflow, info);
    Dictionary_Release(&info);
}

// ---- The run ------------------------------------------------------------------------------------------------------

void OnDocument(Task *task, void *user, Dictionary *document, int32_t code, int32_t extraCode) {
    // Every source ends up here: a fetched document, an inline one with code 0, and a fetch that
    // could not begin, with no document and kErrorNoFetch. From here the run fails, goes to an
    // elevated worker or continues locally.
    WorkflowRunHandler *run = Checked(user);
    if (code != 0) {
        Task_Log(task, "Failed to load workflow (Err: %d/%d)", code, extraCode);
        // Added before FireRun, which works out "successful" from the error count, and before the
        // loop below, which copies the task's errors to the workflow.
        Task_AddError(task, kErrorRequest);
        FireRun(run);
        SetLoading(run, false, true);
        run->loading = false;
        for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
            if (const char *error = Task_GetError(task, i))
                Workflow_ReportError(run->workflow, std::string(error));
        // Inside another workflow a failed load ends the task at once, so the owner can go on. A
        // task without an owner stays unfinished and can be started again by Retry.
        if (Task_GetWorkflow(task) != nullptr) {
            Workflow_QueueTask(run->workflow, "unload", nullptr, nullptr, nullptr);
            Task_Complete(task, nullptr);
        }
        return;
    }
    if (document != nullptr)
        MergeInto(run->document, Dictionary_Unwrap(document));
    // One new id per load, used as the suffix for every event name moved aside, so "start" may
    // become "start." followed by this id.
    const std::string id = Str_NewUuid(false);
    // Done before the elevation choice, so an installed elevated handler also gets the finished
    // document.
    WorkflowRun_PrepareDocument(task, run->document, run->url.c_str(), id.c_str());
    if (NeedsElevation(task)) {
        run->loading = false;
        // A true result means the handler has taken the run over; only a refusal ends the task
        // here.
        if (gElevated != nullptr) {
            if (!gElevated(task, run->document)) {
                Task_AddError(task, kErrorRunElevated);
                Task_Complete(task, nullptr);
            }
        } else if (EndPoint() == nullptr) {
            Task_Log(task, "No endpoint to reach an elevated worker");
            Task_AddError(task, kErrorRunElevated);
            Task_Complete(task, nullptr);
        } else {
            // The document loaded here is not sent: the worker gets the arguments and loads it
            // itself. The task then stays open until WorkflowRun_OnRunComplete receives the
            // answer.
            HandOver(run);
        }
        return;
    }
    if (WorkflowApp_IsWorkflowVerbose())
        Dictionary_Dump(run->document);
    FireRun(run);
    SetLoading(run, false, false);
    run->loading = false;
    // The definitions go in before "load" is queued, because the macro task made by RewriteLoad is
    // one of them.
    Workflow_Merge(run->workflow, run->document, true);
    Workflow_QueueTask(run->workflow, "load", nullptr, run, nullptr);
}

// The inline document of the "content" argument: a mapping as it stands, or the definitions of the workflow that a
// text names as an object path; null when there is none.
Dictionary *InlineDocument(Task *task) {
    uint32_t type = 0;
    // Without the setting the argument counts as absent, and OnTaskStart reports a missing
    // argument when there is no URL either.
    if (!WorkflowApp_GetAllowUnsecureWorkflows() || !Task_GetArgType(task, "content", &type))
        return nullptr;
    Dictionary *content = nullptr;
    if (type == DictionaryType_Dictionary && Dictionary_GetDictionaryByKey(Task_GetArgs(task), "content", &content)) {
        // Both ways return a new dictionary, which the caller releases.
        Dictionary *document = Dictionary_Create();
        MergeInto(document, content);
        return document;
    }
    std::optional<std::string> path = Task_GetArgString(task, "content");
    if (!path)
        return nullptr;
    TaskPathKind kind = TaskPath_None;
    void *object = nullptr;
    Task_ResolvePath(task, path->c_str(), &kind, &object, nullptr);
    // The path may resolve to another kind of object, so both the kind and the object's class are
    // tested before the cast below.
    if (kind != TaskPath_Workflow || !Workflow_IsWorkflow(object))
        return nullptr;
    Dictionary *document = Dictionary_Create();
    MergeInto(document, Workflow_GetDefinitions(static_cast<Workflow *>(object)));
    return document;
}

// Serves the first start and every later one. The first creates the workflow and announces it; a
// later one is recognised by run->workflow being set and reuses it, so its id stays the same for
// observers.
bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkflowRunHandler *run = Checked(user);
    Task *task = run->task;
    // A fetch is still under way and its answer will reach OnDocument; a second one would merge
    // into the same document.
    if (run->loading)
        return true;
    run->loading = true;
    run->url.clear();
    // Every start reads its source again: a start after a failed fetch fetches anew and drops what came before.
    const bool repeated = run->workflow != nullptr;
    if (repeated) {
        Task_ClearErrors(task);
        Dictionary_Clear(run->document);
    }
    // The URL has precedence: "content" is looked at only when the URL is missing or empty.
    run->url = Task_GetArgString(task, "url").value_or("");
    Dictionary *inlineDocument = run->url.empty() ? InlineDocument(task) : nullptr;
    if (run->url.empty() && inlineDocument == nullptr) {
        Task_Log(task, "url/content argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
        // Reset before completing, since OnDocument, which normally does it, is not reached on
        // this path.
        run->loading = false;
        Task_Complete(task, nullptr);
        return true;
    }
    if (!repeated) {
        run->workflow = Workflow_Create();
        // Owner, task handlers and the global mark are set before anything is loaded into the
        // workflow. Destroy undoes the registration.
        Workflow_SetOwnerTask(run->workflow, task);
        Workflow_FireRegisterTaskHandlers(run->workflow);
        // "global" is the name that OnStart gives the tasks it makes.
        if (strcmp(Task_GetName(task), "global") == 0)
            Workflow_SetGlobal(run->workflow, true);
        Task_Log(task, "Created workflow - %s", WorkflowId(run->workflow));
        // Tells observers the id of the new workflow before its document arrives; a repeated start
        // does not send it again.
        Dictionary *info = RunInformation(run);
        NotificationCenter_Fire(kSender, "RunStart", run->taskId.c_str(), info);
        Dictionary_Release(&info);
    }
    SetLoading(run, true, false);
    Workflow_ClearErrors(run->workflow);
    // The default is written into the task's own arguments, which WorkflowRun_SendRemote copies,
    // so it reaches a worker as well.
    if (!Task_HasArg(task, "cache"))
        Dictionary_SetStringByKey(Task_GetArgs(task), "#cache", "workflow");
    Task_LogAtLevel(task, 0, "Elevation %s to run workflow", NeedsElevation(task) ? "required" : "not required");
    if (inlineDocument != nullptr) {
        // Runs to its end before returning and merges the content into run->document, so the
        // inline dictionary can be released right after.
        OnDocument(task, run, inlineDocument, 0, 0);
        Dictionary_Release(&inlineDocument);
    } else if (!Task_HttpGet(task, run->url, run, OnDocument)) {
        // A fetch that cannot begin takes the same path as one that failed, so the error, the
        // status and the loading flag are dealt with in one place.
        OnDocument(task, run, nullptr, kErrorNoFetch, 0);
    }
    return true;
}

// Ends a local run. Errors and warnings of "start" are passed to the task without ending it; only
// a completed "unload" of the run's workflow completes the task.
bool OnEventComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowRunHandler *run = Checked(user);
    std::optional<std::string> workflow =
        info != nullptr ? Dictionary_GetOptionalStringByKey(info, "workflow") : std::nullopt;
    // Observed without a target, so events of other workflows arrive here too and are told apart
    // by the workflow id.
    if (run->workflow == nullptr || !workflow || *workflow != WorkflowId(run->workflow))
        return true;
    const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
    bool successful = false;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    Workflow_Log(run->workflow, "Event %s complete (%s)", name.c_str(), successful ? "true" : "false");
    if (name == "start") {
        Task_AddErrors(run->task, info);
        Task_AddWarnings(run->task, info);
    } else if (name == "unload") {
        Task_Log(run->task, "Completed from unload event");
        Task_Complete(run->task, nullptr);
    }
    return true;
}

// A run with a workflow is not completed here: "unload" is queued, and OnEventComplete ends the
// task once that event is done. Until then the task is cancelled but unfinished.
bool OnTaskCancel(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkflowRunHandler *run = Checked(user);
    Task *task = run->task;
    Task_AddError(task, Task_Error_Cancelled);
    if (run->workflow != nullptr) {
        // A repeated cancel must not queue a second unload.
        if (!Workflow_IsTaskQueued(run->workflow, "unload"))
            Workflow_QueueTask(run->workflow, "unload", nullptr, nullptr, nullptr);
        return true;
    }
    // No start has created a workflow yet. The cancel is passed to the child workflow of the
    // owner, which is the task's workflow or else the one named by the "workflow" argument;
    // without a child the task completes at once.
    Workflow *workflow = Task_GetWorkflow(task);
    const std::string owner =
        workflow != nullptr ? WorkflowId(workflow) : Task_GetArgString(task, "workflow").value_or("");
    char child[CLASS_INSTANCE_ID_SIZE] = {};
    if (WorkflowApp_GetChildWorkflow(owner.c_str(), child, sizeof child))
        NotificationCenter_Fire("Workflow", "Cancel", child, nullptr);
    else
        Task_Complete(task, nullptr);
    return true;
}

// Nothing has to mark the call as a retry, since OnTaskStart sees that the workflow already
// exists.
bool OnTaskRetry(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    return OnTaskStart(user, sender, notification, target, info);
}

struct Observation {
    const char *sender;
    const char *notification;
    NotificationObserver function;
    // True to observe only notifications aimed at the task's id, false to hear those of every
    // target.
    bool onTask;
};

// WorkflowRun_Create and Destroy both walk this table, so what is added is also removed. The two
// "Complete" observers taken by the WorkflowRun_On... functions are not in it and need a matching
// line in both places.
constexpr Observation kObservations[] = {
    {"WorkflowEvent", "Complete", OnEventComplete, false},
    {"Task", "Start", OnTaskStart, true},
    {"Task", "Retry", OnTaskRetry, true},
    {"Task", "Cancel", OnTaskCancel, true},
};

void StopObservingEndPoint(WorkflowRunHandler *run);

// Observers go first, then the worker and the workflow, and the memory last, because an observer
// left behind would be called with a freed handler. Only the saved task id is used, not run->task.
void Destroy(void **object) {
    WorkflowRunHandler *run = Checked(*object);
    *object = nullptr;
    StopObservingEndPoint(run);
    NotificationCenter_RemoveInstanceObserver(kSender, "Complete", run->taskId.c_str(), run, WorkflowRun_OnRunComplete);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", run->taskId.c_str(), run, WorkflowRun_OnTaskComplete);
    if (run->worker != nullptr) {
        // The exit code is read before any watch step: a step that sees the end lets go of the program.
        uint32_t code = 0;
        if (Process_GetExitCode(run->worker, &code)) {
            WorkflowApp_SetExitCode(static_cast<int32_t>(code));
            if (code == 0)
                LOG_INFO("Workflow worker exit code - %d", static_cast<int32_t>(code));
            else
                LOG_ERROR("Workflow worker exit code - %d", static_cast<int32_t>(code));
        } else {
            LOG_INFO("Workflow worker is running, not waiting for exit");
        }
        // Only this handle is let go; nothing here waits for the worker or ends it.
        Process_Release(&run->worker);
    }
    for (const Observation &o : kObservations)
        NotificationCenter_RemoveInstanceObserver(o.sender, o.notification, o.onTask ? run->taskId.c_str() : nullptr,
                                                  run, o.function);
    if (run->workflow != nullptr) {
        // Counterpart of the registration at the first start, done while the workflow is still
        // held.
        Workflow_FireUnregisterTaskHandlers(run->workflow);
        Workflow_UnregisterBuiltinTaskTypes(run->workflow);
        Workflow_Release(&run->workflow);
    }
    Dictionary_Release(&run->document);
    run->url.clear();
    Class_UntrackInstance(run);
    run->header.ClassId = 0;
    delete run;
}

// ---- The global run -------------------------------------------------------------------------------------------------

bool OnGlobalTaskComplete(void *user, const char *, const char *, const char *target, Dictionary *info);

// Losing the connection cancels the global run. The user value is the task itself, not a handler.
bool OnEndPointDisconnected(void *user, const char *, const char *, const char *, Dictionary *) {
    Task_Cancel(static_cast<Task *>(user));
    return true;
}

// Null without an endpoint, which callers take as a sign to skip the endpoint's observers.
const char *EndPointId() {
    return gGlobal.endpoint != nullptr ? NotificationEndPoint_GetId(EndPoint()) : nullptr;
}

void StopObservingGlobalTask(Task *task) {
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", Class_ConvertToInstanceId(task), task,
                                              OnGlobalTaskComplete);
    if (const char *endpoint = EndPointId())
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", endpoint, task,
                                                  OnEndPointDisconnected);
}

// Turns the end of a global task into a "Stop" for whoever asked for it, carrying the task's
// errors and warnings.
bool OnGlobalTaskComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    Task *task = static_cast<Task *>(user);
    StopObservingGlobalTask(task);
    Dictionary *stop = Dictionary_Create();
    Dictionary_SetBooleanByKey(stop, "canRemote", false);
    if (info != nullptr)
        Dictionary_Merge(stop, info, 0);
    Task_CopyErrors(task, nullptr, stop);
    Task_CopyWarnings(task, nullptr, stop);
    // OnStart stored the requester's id under this argument.
    const std::string requester = Task_GetArgString(task, "workflow").value_or("");
    NotificationCenter_FireAfterDelay(kSender, "Stop", requester.c_str(), 0, stop);
    Dictionary_Release(&stop);
    // Taken off the list before the list's reference is released, as the pointer is needed for the
    // comparison.
    std::erase(gGlobal.tasks, task);
    Task_Release(&task);
    return true;
}

// Handles two kinds of request. A remote one, marked "isRemote", must bring the sender's arguments
// under "_remote"; a local one carries its arguments directly. Each accepted request becomes one
// task named "global".
bool OnStart(void *, const char *, const char *, const char *target, Dictionary *info) {
    bool flag = false;
    Dictionary *remote = nullptr;
    const bool isRemote = info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag;
    if (isRemote && !Dictionary_GetDictionaryByKey(info, "_remote", &remote))
        return true;
    // WorkflowRun_SendRemote fires its "Start" in this process as well, with "canLocal" false.
    // Ignoring it here leaves the run to the worker, where "isRemote" is set and this test does
    // not apply.
    if (!isRemote && info != nullptr && Dictionary_GetBooleanByKey(info, "canLocal", &flag) && !flag)
        return true;
    // Counted only after both refusals, because a refused request gets no "Stop" to lower the
    // count again.
    gGlobal.active.fetch_add(1);
    Task *task = Task_Create();
    Task_SetName(task, "global");
    Task_SetDefinitionAttribute(task, true);
    Task_SetLogLabel(task, "global");
    Dictionary *args = Task_GetArgs(task);
    // The sender's task arguments form the base and the request's own keys are laid over them. So
    // "_macros", "_progress" and "_analytics" end up beside "url", where
    // WorkflowRun_PrepareDocument looks for them.
    if (remote != nullptr) {
        MergeInto(args, remote);
        MergeInto(args, info);
        Dictionary_RemoveKey(args, "_remote");
    }
    // Replaces a "workflow" argument that came with the request: this id becomes the target of
    // "Stop" and then of "Complete", and so leads the answer back to the requester.
    Dictionary_SetStringByKey(args, "workflow", target != nullptr ? target : "Global");
    if (info != nullptr) {
        CopyKey(args, info, "url");
        if (std::optional<std::string> callbackId = Dictionary_GetOptionalStringByKey(info, "callbackId"))
            Dictionary_SetStringByKey(args, "#callbackId", callbackId->c_str());
        if (std::optional<std::string> id = Dictionary_GetOptionalStringByKey(info, "id"))
            Dictionary_SetStringByKey(args, "#id", id->c_str());
        Dictionary_Merge(args, info, 0);
        // The merge above can bring the key back after its first removal.
        Dictionary_RemoveKey(args, "_remote");
    }
    // A row in the application's own type list has precedence over the built-in type.
    const TaskTypeDef *row = TaskTypeList_Find(WorkflowApp_GetTaskTypes(), "WorkflowRun");
    if (row != nullptr)
        Task_SetListType(task, row);
    else
        Task_SetType(task, TaskTypeDef_FindBuiltin("WorkflowRun"));
    Task_Log(task, "Trigger workflow with parameters");
    Task_DumpArgs(task);
    if (const char *endpoint = EndPointId())
        NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", endpoint, task,
                                               OnEndPointDisconnected);
    // Observed before the start, since a task without "url" or "content" completes during it.
    NotificationCenter_AddInstanceObserver("Task", "Complete", Class_ConvertToInstanceId(task), task,
                                           OnGlobalTaskComplete);
    // The list takes over the reference from Task_Create.
    gGlobal.tasks.push_back(task);
    Task_Start(task);
    return true;
}

// Answers the requester with "Complete" and closes the count that OnStart opened. The "workflow"
// entry names the requester; the target is used only when that is missing or empty.
bool OnStop(void *, const char *, const char *, const char *target, Dictionary *info) {
    Dictionary *complete = Dictionary_Create();
    MergeInto(complete, info);
    std::string requester = Dictionary_GetOptionalStringByKey(complete, "workflow").value_or("");
    if (requester.empty())
        requester = target != nullptr ? target : "Global";
    // Zero is left out. The receiver likewise takes over only a value other than zero, so a
    // successful run does not reset its exit code.
    const int32_t exitCode = WorkflowApp_GetExitCode();
    if (exitCode != 0)
        Dictionary_SetInt64ByKey(complete, "exitCode", exitCode);
    Dictionary_RemoveKey(complete, "canRemote");
    // After the Stop has reached every observer, the requester's own among them.
    NotificationCenter_FireAfterDelay(kSender, "Complete", requester.c_str(), 0, complete);
    Dictionary_Release(&complete);
    // A "Stop" without a matching "Start" must not take the count below zero.
    if (gGlobal.active.load() > 0)
        gGlobal.active.fetch_sub(1);
    return true;
}

// ---- The elevated worker ---------------------------------------------------------------------------------------------

NotificationEndPoint *EndPoint() {
    return static_cast<NotificationEndPoint *>(gGlobal.endpoint);
}

// The analytics client is asked only where the application runs one: asking makes it, for the rest of the process.
bool HasAnalytics() {
    return WorkflowApp_GetAnalyticsServices().start != nullptr;
}

bool OnEndPointConnected(void *user, const char *, const char *, const char *, Dictionary *);
bool OnEndPointRunning(void *user, const char *, const char *, const char *, Dictionary *);
bool OnWorkerPoll(void *user, const char *, const char *, const char *, Dictionary *);

// May be called any number of times: the flag lets only the first call through. It also drops the
// poll observer, so a poll that is still pending finds nobody and is not scheduled again.
void StopObservingEndPoint(WorkflowRunHandler *run) {
    if (!run->observingEndPoint)
        return;
    run->observingEndPoint = false;
    if (const char *endpoint = EndPointId()) {
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", endpoint, run,
                                                  OnEndPointConnected);
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", endpoint, run,
                                                  OnEndPointRunning);
    }
    NotificationCenter_RemoveInstanceObserver(kSender, "PollWorker", run->taskId.c_str(), run, OnWorkerPoll);
}

bool OnEndPointConnected(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkflowRunHandler *run = Checked(user);
    // From here on the end of the worker is no longer a failed launch, so the polling stops
    // together with the endpoint observers.
    StopObservingEndPoint(run);
    // The worker gets the redirect rules first: the endpoint relays them.
    WebGet_FireRedirectChanged();
    WorkflowRun_SendRemote(run);
    return true;
}

// The endpoint had to be started first and now listens, so the worker can be given a URL. Only
// this observer goes; those for "Connected" and the poll are still needed.
bool OnEndPointRunning(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkflowRunHandler *run = Checked(user);
    if (const char *endpoint = EndPointId())
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", endpoint, run,
                                                  OnEndPointRunning);
    WorkflowRun_LaunchElevated(run);
    return true;
}

// Observing stops first, so a late connection cannot send a run that has already failed. The URL
// is revoked only if one was made.
void FailLaunch(WorkflowRunHandler *run) {
    StopObservingEndPoint(run);
    if (NotificationEndPoint *endpoint = EndPoint(); endpoint != nullptr && !run->workerUrl.empty())
        NotificationEndPoint_RevokeUrl(endpoint, run->workerUrl.c_str());
    Task_AddError(run->task, kErrorRunElevated);
    Task_Complete(run->task, nullptr);
}

// Schedules a single poll; OnWorkerPoll schedules the next one for as long as the worker is alive
// and unconnected.
void SchedulePoll(WorkflowRunHandler *run) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "canRemote", false);
    NotificationCenter_FireAfterDelay(kSender, "PollWorker", run->taskId.c_str(), kWorkerPollMs, info);
    Dictionary_Release(&info);
}

// A worker that ends before it connected was refused or failed (the authorisation program answers so when the user
// declines): the run fails instead of waiting for ever.
bool OnWorkerPoll(void *user, const char *, const char *, const char *, Dictionary *) {
    WorkflowRunHandler *run = Checked(user);
    // Returning without a new poll ends the polling.
    if (!run->observingEndPoint || run->worker == nullptr)
        return true;
    uint32_t code = 0;
    if (Process_GetExitCode(run->worker, &code)) {
        Task_Log(run->task, "Elevated worker ended before it connected (%u)", code);
        FailLaunch(run);
        return true;
    }
    SchedulePoll(run);
    return true;
}

// Takes one of three ways: a connected worker gets the run at once, a listening endpoint only
// needs a worker launched, and an idle endpoint is started first, with the launch following on
// "Running". The caller has made sure that there is an endpoint.
void HandOver(WorkflowRunHandler *run) {
    NotificationEndPoint *endpoint = EndPoint();
    if (NotificationEndPoint_IsConnected(endpoint)) {
        WorkflowRun_SendRemote(run);
        return;
    }
    const char *id = EndPointId();
    // Set before a launch is tried, since a failing launch calls StopObservingEndPoint, which does
    // nothing while the flag is false.
    run->observingEndPoint = true;
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", id, run, OnEndPointConnected);
    NotificationCenter_AddInstanceObserver(kSender, "PollWorker", run->taskId.c_str(), run, OnWorkerPoll);
    if (NotificationEndPoint_IsListening(endpoint)) {
        WorkflowRun_LaunchElevated(run);
    } else {
        // Added before the endpoint starts, so its "Running" cannot be missed.
        NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", id, run, OnEndPointRunning);
        NotificationEndPoint_Start(endpoint);
    }
}

// The "_progress" entries of the workflow's definitions for the worker's run.
void AddProgress(Dictionary *target, Workflow *workflow) {
    // Picks the definitions that have a "progressId" and copies only their progress keys, under
    // the same names. In the worker, WorkflowRun_PrepareDocument writes them into the document.
    if (workflow == nullptr)
        return;
    Dictionary *definitions = Workflow_GetDefinitions(workflow);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(definitions, &item); more;
         more = Dictionary_GetNextItem(definitions, item, &item)) {
        const char *name = nullptr;
        Dictionary *definition = ChildDictionary(definitions, item);
        if (definition == nullptr || !Dictionary_GetItemKey(definitions, item, &name) || name == nullptr ||
            !Dictionary_HasKey(definition, "progressId"))
            continue;
        // A missing weight counts as 1 and keeps the entry; only an explicit 0 leaves it out.
        double weight = 1;
        if (Dictionary_GetFloat64ByKey(definition, "progressWeight", &weight) && weight == 0)
            continue;
        if (Dictionary_GetOptionalStringByKey(definition, "type").value_or("") == "progress")
            continue;
        Dictionary *entry = nullptr;
        DictionaryItem *added = nullptr;
        Dictionary_AddDictionary(target, name, &entry, &added);
        Dictionary_SetItemAttribute(target, added, Dictionary_IsItemAttribute(definitions, item));
        CopyProgressKeys(entry, definition);
    }
}

} // namespace

// Only sets up state and observers; nothing is loaded until the task's "Start" arrives. The
// returned handler belongs to the task, which is why the task is not referenced in return.
void *WorkflowRun_Create(Task *task) {
    CHECK_POINTER(task);
    WorkflowRunHandler *run = new WorkflowRunHandler();
    Class_Construct(run, WORKFLOWRUN_CLASS_ID, Destroy);
    Class_TrackInstance(run);
    run->task = task;
    run->taskId = Class_ConvertToInstanceId(task);
    run->workflow = nullptr;
    run->document = Dictionary_Create();
    run->loading = false;
    run->worker = nullptr;
    run->observingEndPoint = false;
    run->remote = false;
    Task_SetWorkerMode(task, true);
    for (const Observation &o : kObservations)
        NotificationCenter_AddInstanceObserver(o.sender, o.notification, o.onTask ? run->taskId.c_str() : nullptr, run,
                                               o.function);
    NotificationCenter_AddInstanceObserver(kSender, "Complete", run->taskId.c_str(), run, WorkflowRun_OnRunComplete);
    NotificationCenter_AddInstanceObserver("Task", "Complete", run->taskId.c_str(), run, WorkflowRun_OnTaskComplete);
    return run;
}

// Null brings back the launch through the endpoint.
bool WorkflowRun_SetElevatedHandler(WorkflowRunElevatedHandler handler) {
    gElevated = handler;
    return true;
}

// Changes the document in place: progress keys first, then the macros inside "load", and the event
// names last. The id is the suffix for events moved aside.
bool WorkflowRun_PrepareDocument(Task *task, Dictionary *document, const char *url, const char *id) {
    CHECK_POINTER(task);
    CHECK_POINTER(document);
    CHECK_POINTER(url);
    CHECK_POINTER(id);
    Dictionary *args = Task_GetArgs(task);
    Workflow *owner = Task_GetWorkflow(task);
    const bool elevation = NeedsElevation(task);

    Dictionary *progress = nullptr;
    // Sent by another process through AddProgress. A name that the document lacks gets an entry of
    // its own, unlike in the next block, which only touches definitions that exist.
    if (Dictionary_GetDictionaryByKey(args, "_progress", &progress)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(progress, &item); more;
             more = Dictionary_GetNextItem(progress, item, &item)) {
            const char *name = nullptr;
            Dictionary *entry = ChildDictionary(progress, item);
            if (entry == nullptr || !Dictionary_GetItemKey(progress, item, &name) || name == nullptr)
                continue;
            Dictionary *target = nullptr;
            Dictionary_EnsureDictionaryByKey(document, name, nullptr, &target);
            CopyProgressKeys(target, entry);
        }
    }
    // A local run inside a workflow takes the progress keys from the owner's definitions of the
    // same name.
    if (!elevation && owner != nullptr) {
        Dictionary *definitions = Workflow_GetDefinitions(owner);
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(definitions, &item); more;
             more = Dictionary_GetNextItem(definitions, item, &item)) {
            const char *name = nullptr;
            Dictionary *source = ChildDictionary(definitions, item);
            if (source == nullptr || !Dictionary_GetItemKey(definitions, item, &name) || name == nullptr)
                continue;
            if (Dictionary *target = ChildDictionary(document, FindItem(document, name)))
                CopyProgressKeys(target, source);
        }
    }

    // The merges below all write into this mapping, so later ones win, and all of them win over
    // pairs the document brought itself.
    Dictionary *pairs = RewriteLoad(document, id);
    if (owner != nullptr)
        MergeInto(pairs, Workflow_GetMacros(owner));
    Dictionary *macros = nullptr;
    // Only one of the two is used: "_macros", sent with a remote run, hides "macros".
    if (Dictionary_GetDictionaryByKey(args, "_macros", &macros) ||
        Dictionary_GetDictionaryByKey(args, "macros", &macros))
        MergeInto(pairs, macros);
    // On a local run the owner's macros are merged again over the arguments, and the root task's
    // over those. With a=1 in the owner and a=2 in the arguments, a local run ends with 1 and one
    // that needs elevation with 2.
    if (!elevation && owner != nullptr) {
        MergeInto(pairs, Workflow_GetMacros(owner));
        if (Task *root = Workflow_GetRootTask(owner, task))
            MergeInto(pairs, Task_GetMacros(root));
    }

    Dictionary *analytics = nullptr;
    if (Dictionary_GetDictionaryByKey(args, "_analytics", &analytics) &&
        WorkflowApp_GetAnalyticsServices().addGlobalProperties != nullptr)
        WorkflowApp_GetAnalyticsServices().addGlobalProperties(analytics);

    // Set after the merges, so the values describe this document and not the owner's. An inline
    // document has no URL and keeps whatever the merges brought.
    if (url[0] != '\0') {
        Dictionary_SetStringByKey(pairs, "workflowUrl", url);
        const std::string path = URL_HasProtocol(url, "file") ? File_PathFromUrl(url) : std::string();
        if (!path.empty()) {
            Dictionary_SetStringByKey(pairs, "workflowPath", path.c_str());
            // The path "/opt/app/flow.json" gives the directory "/opt/app"; a path without a slash
            // gives ".".
            const size_t slash = path.find_last_of('/');
            Dictionary_SetStringByKey(pairs, "workflowDirectory",
                                      slash == std::string::npos ? "." : path.substr(0, slash).c_str());
        }
    }
    for (const char *event : kEvents)
        WorkflowRun_RebindEvent(task, document, event, id);
    return true;
}

// Makes the definition named by the task's argument play the event. With event "start", id "7" and
// the argument "begin", the document's own "start" becomes "start.7", "begin" becomes "start", and
// its "_name" keeps "begin". Without the argument, or when it equals the event, nothing changes.
bool WorkflowRun_RebindEvent(Task *task, Dictionary *document, const char *event, const char *id) {
    CHECK_POINTER(task);
    CHECK_POINTER(document);
    CHECK_POINTER(event);
    CHECK_POINTER(id);
    std::optional<std::string> name = Task_GetArgString(task, event);
    if (!name || *name == event)
        return true;
    // Moved aside first, to free the key for the definition that takes its place.
    if (DictionaryItem *own = FindItem(document, event))
        Rename(document, own, std::string(event) + "." + id);
    // An empty argument switches the event off: its own definition has been moved and none
    // replaces it.
    if (name->empty())
        return true;
    if (DictionaryItem *named = FindItem(document, name->c_str())) {
        Rename(document, named, event);
        if (Dictionary *definition = ChildDictionary(document, named))
            Dictionary_SetStringByKey(definition, "_name", name->c_str());
    }
    return true;
}

// May be called again only after WorkflowRun_UninitGlobal, which itself does nothing when not
// initialised.
bool WorkflowRun_InitGlobal() {
    CHECK_ASSERT(!gGlobal.initialized, "WorkflowRun already initialized");
    NotificationCenter_AddObserver(kSender, "Start", &gGlobal, OnStart);
    NotificationCenter_AddObserver(kSender, "Stop", &gGlobal, OnStop);
    gGlobal.initialized = true;
    return true;
}

// Returns how many runs were told to cancel, not how many have ended: a run with a workflow goes
// on until its "unload" is done.
int32_t WorkflowRun_StopGlobal() {
    // A cancel can end a run at once, and its end takes it off the list: walk a held copy.
    std::vector<Task *> runs;
    for (Task *task : gGlobal.tasks)
        runs.push_back(Task_AddRef(task));
    for (Task *&task : runs) {
        Task_Cancel(task);
        Task_Release(&task);
    }
    return static_cast<int32_t>(runs.size());
}

// Lets go of unfinished runs without cancelling them or sending a "Stop". The endpoint is cleared
// only after the loop, because removing the observers needs its id.
bool WorkflowRun_UninitGlobal() {
    if (!gGlobal.initialized)
        return true;
    NotificationCenter_RemoveObserver(kSender, "Start", &gGlobal, OnStart);
    NotificationCenter_RemoveObserver(kSender, "Stop", &gGlobal, OnStop);
    for (Task *&task : gGlobal.tasks) {
        StopObservingGlobalTask(task);
        Task_Release(&task);
    }
    gGlobal.tasks.clear();
    gGlobal.endpoint = nullptr;
    gGlobal.active.store(0);
    gGlobal.initialized = false;
    return true;
}

// Change it only while no run observes the old endpoint: observers are removed under the id of the
// current one.
bool WorkflowRun_SetEndPoint(void *endpoint) {
    gGlobal.endpoint = endpoint;
    return true;
}

// Can still be above zero when the task list is empty, as a "Stop" may be waiting for delivery.
bool WorkflowRun_GetActiveCount(int32_t *count) {
    CHECK_POINTER(count);
    *count = gGlobal.active.load();
    return true;
}

// ---- The elevated worker ---------------------------------------------------------------------------------------------

bool WorkflowRun_NeedsElevation(Task *task) {
    CHECK_POINTER(task);
    return NeedsElevation(task);
}

// Puts the task's own arguments first, then the options that make the program a worker, then
// "skin", "debug", "debugfile" and "verbose" from this process's command line. Each inherited
// option is added only if the text so far lacks it, so the task's own choice wins.
std::string WorkflowRun_BuildWorkerArguments(const std::string &arguments, const char *endpointUrl,
                                             const char *session, const char *ownCommandLine) {
    CHECK_POINTER(endpointUrl);
    CHECK_POINTER(session);
    CHECK_POINTER(ownCommandLine);
    // The values go in double quotes; a quote or backslash of theirs cannot end the token early.
    auto quoted = [](const char *value) {
        // Quotes and backslashes are dropped, not escaped: the value a"b\c comes out as "abc".
        std::string text;
        for (const char *c = value; *c != '\0'; c++)
            if (*c != '"' && *c != '\\')
                text += *c;
        return "\"" + text + "\"";
    };
    std::string text = arguments;
    text += " --debugfileid=elevated --wfworker --wfendpoint=" + quoted(endpointUrl) + " --session=" + quoted(session);
    if (!CmdLine_HasOption(text.c_str(), "skin"))
        if (std::optional<std::string> skin = CmdLine_GetOptionValue(ownCommandLine, "skin"))
            text += " --skin=" + quoted(skin->c_str());
    for (const char *bare : {"debug", "debugfile"})
        if (!CmdLine_HasOption(text.c_str(), bare) && CmdLine_HasOption(ownCommandLine, bare))
            text += std::string(" --") + bare;
    // Passed on in the form it was given, with its value or bare.
    if (!CmdLine_HasOption(text.c_str(), "verbose")) {
        if (std::optional<std::string> verbose = CmdLine_GetOptionValue(ownCommandLine, "verbose"))
            text += " --verbose=" + quoted(verbose->c_str());
        else if (CmdLine_HasOption(ownCommandLine, "verbose"))
            text += " --verbose";
    }
    return text;
}

// Gives the "arguments" argument as command-line text, from either a list or a string; empty when
// it is missing.
std::string WorkflowRun_GetWorkerArguments(Task *task) {
    CHECK_POINTER(task);
    Dictionary *list = nullptr;
    if (Dictionary_GetListByKey(Task_GetArgs(task), "arguments", &list))
        return Task_GetArgCommandLine(task, "arguments").value_or("");
    const char *raw = nullptr;
    if (!Dictionary_GetStringByKey(Task_GetArgs(task), "arguments", &raw) || raw == nullptr)
        return "";
    std::string line;
    // The raw text is split before macros are expanded, so a value with spaces stays in its token:
    // with who set to "a b", --name={who} is still one argument.
    for (const std::string &token : CmdLine_Split(raw)) {
        line += CmdLine_QuoteToken(Task_ExpandMacros(task, token));
        line += ' ';
    }
    return line;
}

// Starts this same program again as the worker, told apart by its options. Success only means that
// the process runs: the run is sent when the worker connects, and OnWorkerPoll notices if it ends
// before that. On failure the task has already been completed.
bool WorkflowRun_LaunchElevated(void *handler) {
    WorkflowRunHandler *run = Checked(handler);
    Task *task = run->task;
    NotificationEndPoint *endpoint = EndPoint();
    if (endpoint == nullptr) {
        FailLaunch(run);
        return false;
    }
    // Kept in the handler so that FailLaunch can revoke it.
    run->workerUrl = NotificationEndPoint_MakeUrl(endpoint);
    // A worker left from an earlier launch is let go before its pointer is replaced.
    if (run->worker != nullptr)
        Process_Release(&run->worker);
    run->worker = Process_Create();
    const std::string path = Platform_GetModulePath(nullptr);
    Task_Log(task, "Launching as elevated [%s]", path.c_str());
    Process_SetApplication(run->worker, path.c_str());
    Process_SetWorkingDirectory(run->worker, Platform_GetWorkingDirectory().c_str());
    // The session id goes along only where analytics runs; otherwise the option is passed with an
    // empty value.
    const std::string arguments = WorkflowRun_BuildWorkerArguments(
        WorkflowRun_GetWorkerArguments(task), run->workerUrl.c_str(), HasAnalytics() ? Analytics_GetSessionId().c_str() : "",
        WorkflowApp_GetCommandLine());
    Process_SetArguments(run->worker, arguments.c_str());
    // Under XJQ_TEST_ELEVATION=spawn (builds with tests only) the worker is started plainly.
    Process_SetElevation(run->worker,
                         WorkflowApp_IsTestElevation() ? ProcessElevation_AsInvoker : ProcessElevation_Elevated);
    Process_SetShowWindow(run->worker, false);
    Task_SetStatusString(task, "path", Process_GetApplication(run->worker));
    // The status is published by FireRun, and this command line holds the endpoint URL and the
    // session, so it is stored masked.
    Task_SetStatusString(task, "arguments", Output_Masked(Process_GetArguments(run->worker)).c_str());
    Task_SetMacroCallback(task, run, WorkflowRun_ResolveTaskMacro);
    Task_Log(task, "Launching process");
    Process_LogSettings(run->worker);
    if (!Process_Start(run->worker) || Process_GetProcessId(run->worker) == 0) {
        Task_Log(task, "Unable to start the elevated worker");
        FailLaunch(run);
        return false;
    }
    // Possible only now, as the process id is not known before the start; this is also why an id
    // of 0 counts as a failed launch above.
    NotificationEndPoint_AllowProcess(endpoint, Process_GetProcessId(run->worker));
    SchedulePoll(run);
    return true;
}

// Packs all that the worker needs into one "Start" notification: the task's arguments, macros,
// analytics properties and progress entries. The answer comes back as "Complete" for this task's
// id.
bool WorkflowRun_SendRemote(void *handler) {
    WorkflowRunHandler *run = Checked(handler);
    Task *task = run->task;
    // WorkflowRun_OnRunComplete ignores answers until this is set.
    run->remote = true;
    Workflow *owner = Task_GetWorkflow(task);
    // The macros and progress entries come from the owner if there is one, otherwise from the
    // run's own workflow.
    Workflow *workflow = owner != nullptr ? owner : run->workflow;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "canLocal", false);

    Dictionary *remote = Dictionary_AddChildDictionary(info, "_remote", nullptr);
    MergeInto(remote, Task_GetArgs(task));
    // These name what follows this task here, so they are not carried into the worker's run.
    for (const char *key : {"complete", "failure", "success"})
        Dictionary_RemoveKey(remote, key);
    // The URL is expanded here, except {contentUrl}: the worker resolves that one itself.
    if (std::optional<std::string> url = Dictionary_GetOptionalStringByKey(Task_GetArgs(task), "url")) {
        static constexpr std::string_view kContentUrl = "{contentUrl}";
        // Stands in for {contentUrl} during the expansion, as it has no braces to expand. With
        // base set to "h", "{base}/x?u={contentUrl}" becomes "h/x?u={contentUrl}".
        static constexpr std::string_view kKept = "\x1f" "contentUrl" "\x1f";
        std::string text = *url;
        for (size_t at = 0; (at = text.find(kContentUrl, at)) != std::string::npos; at += kKept.size())
            text.replace(at, kContentUrl.size(), kKept);
        text = Task_ExpandMacros(task, text);
        for (size_t at = 0; (at = text.find(kKept, at)) != std::string::npos; at += kContentUrl.size())
            text.replace(at, kKept.size(), kContentUrl);
        // Replaces the unexpanded URL that came with the arguments above.
        Dictionary_SetStringByKey(remote, "url", text.c_str());
    }

    Dictionary *macros = Dictionary_AddChildDictionary(info, "_macros", nullptr);
    if (workflow != nullptr)
        MergeInto(macros, Workflow_GetMacros(workflow));
    if (owner != nullptr)
        if (Task *root = Workflow_GetRootTask(owner, task))
            MergeInto(macros, Task_GetMacros(root));
    Dictionary *own = nullptr;
    if (Dictionary_GetDictionaryByKey(Task_GetArgs(task), "macros", &own) && own != nullptr) {
        // Expanded on a separate dictionary, so the task's own argument keeps its macros. Merged
        // last, these win over the workflow's and the root task's.
        Dictionary *expanded = Dictionary_Create();
        MergeInto(expanded, own);
        Task_ExpandDictionary(task, expanded);
        MergeInto(macros, expanded);
        Dictionary_Release(&expanded);
    }
    // These describe a document of this process; the worker sets its own from the URL it receives.
    for (const char *key : {"workflowUrl", "workflowPath", "workflowDirectory"})
        Dictionary_RemoveKey(macros, key);

    Dictionary *analytics = Dictionary_AddChildDictionary(info, "_analytics", nullptr);
    if (HasAnalytics())
        MergeInto(analytics, Analytics_GetProperties());
    AddProgress(Dictionary_AddChildDictionary(info, "_progress", nullptr), workflow);

    if (WorkflowApp_IsWorkflowVerbose()) {
        // The run's arguments may carry passwords: the dump shows them masked.
        Dictionary *shown = NotificationEndPoint_CopyForLog(info);
        Dictionary_Dump(shown);
        Dictionary_Release(&shown);
    }
    Task_Log(task, "Sending the run to the elevated worker");
    // The task id as target makes the round trip: OnStart in the worker stores it as "workflow",
    // and OnStop there aims "Complete" at it.
    NotificationCenter_Fire(kSender, "Start", run->taskId.c_str(), info);
    Dictionary_Release(&info);
    return true;
}

// Ends a run that was handed to the worker: takes over its errors, warnings and exit code, then
// completes the local task.
bool WorkflowRun_OnRunComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowRunHandler *run = Checked(user);
    bool flag = false;
    // Only the worker's answer: the local global run answers requests of its own.
    if (!run->remote || info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &flag) || !flag)
        return true;
    Task_AddErrors(run->task, info);
    Task_AddWarnings(run->task, info);
    int32_t exitCode = 0;
    if (Dictionary_GetInt32ByKey(info, "exitCode", &exitCode) && exitCode != 0)
        WorkflowApp_SetExitCode(exitCode);
    Task_Complete(run->task, nullptr);
    return true;
}

// However the task ends, a worker that connects afterwards must not be sent the finished run.
bool WorkflowRun_OnTaskComplete(void *user, const char *, const char *, const char *, Dictionary *) {
    StopObservingEndPoint(Checked(user));
    return true;
}

// Resolves names of the form task.macro against the run's workflow: "setup.path" finds the task
// "setup" and expands {path} there. It splits at the first dot, so the rest may contain more. The
// result is true in every case; an unresolved name leaves the buffer untouched.
bool WorkflowRun_ResolveTaskMacro(Task *, void *user, const char *name, char *buffer, uint32_t size) {
    WorkflowRunHandler *run = Checked(user);
    const char *dot = strchr(name, '.');
    if (dot == nullptr || run->workflow == nullptr)
        return true;
    const std::string taskName = std::string(name, dot).substr(0, 127);
    Task *found = nullptr;
    if (!Workflow_FindTaskByName(run->workflow, taskName.c_str(), &found) || found == nullptr) {
        Task_Log(run->task, "Cannot find task %s for path evaluation", name);
        return true;
    }
    const std::string value = Task_ExpandMacros(found, "{" + std::string(dot + 1) + "}");
    // With no room there is not even space for a terminator, so nothing is written.
    if (size > 0)
        Str_CopyView(buffer, value, size);
    return true;
}

// Makes the type known under the name that OnStart falls back to when the application's list has
// no row for it.
void WorkflowRun_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"WorkflowRun", WorkflowRun_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
