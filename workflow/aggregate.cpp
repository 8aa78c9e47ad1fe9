// The aggregate task type: content entries turned into queue actions of the named (or "target") task.
#include "workflow/aggregate.h"

#include <iterator>
#include <string>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "workflow/queue.h"
#include "workflow/task.h"
#include "workflow/taskrequest.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"

namespace {

// Turns a content dictionary into actions on a queue embedded in the task, each action being a
// copy of a workflow task's definition with one entry's values merged in. The task's start
// notification reads the arguments and either fetches a document or takes the inline content; both
// ways meet in StartWith, which clears, fills and starts the queue. Fill decides whether the
// content's keys name the tasks or the "target" argument does. The handler is the user pointer of
// the observer, the fetch and the progress callback, and each of them checks its class tag before
// use.
constexpr size_t kMergeKeyMax = 4095;
constexpr const char *kErrorMerge = "Aggregate_Error_Merge";

// The header stays first because the Class functions are handed the address of the whole object.
// taskId is kept so that Delete can remove the observer without using the task pointer.
struct Aggregate {
    Class header;
    Task *task; // not referenced: the task owns the handler
    std::string taskId;
    Queue *queue; // owned
    bool reportProgress;
};

Aggregate *Checked(void *pointer) {
    CHECK_POINTER(pointer);
    CHECK_TAG(pointer, AGGREGATE_CLASS_ID, Class_GetClassId(pointer));
    return static_cast<Aggregate *>(pointer);
}

// The "target" argument split at its first dot: the task name, and the merge key (empty without a dot).
bool SplitTarget(Aggregate *aggregate, std::string &name, std::string &key) {
    std::optional<std::string> target = Task_GetArgString(aggregate->task, "target");
    if (!target)
        return false;
    // "Build.env.X" gives the name "Build" and the key "env.X", since later dots stay in the key.
    // "Build." gives an empty key, and a key longer than kMergeKeyMax characters is cut.
    const size_t dot = target->find('.');
    name = target->substr(0, dot);
    key = dot == std::string::npos ? std::string() : target->substr(dot + 1, kMergeKeyMax);
    return true;
}

// Merges into a fresh dictionary, so the values added for one action never reach the workflow's
// own definition or the next action. For an unknown name it logs and returns an empty dictionary,
// and the action is still queued with its values alone. The caller releases the result.
Dictionary *CopyDefinition(Aggregate *aggregate, const std::string &name) {
    Dictionary *definition = Dictionary_Create();
    Workflow *workflow = Task_GetWorkflow(aggregate->task);
    Dictionary *source = nullptr;
    if (workflow != nullptr && Workflow_IsWorkflow(workflow) &&
        Dictionary_GetDictionaryByKey(Workflow_GetDefinitions(workflow), name.c_str(), &source) && source != nullptr)
        Dictionary_Merge(definition, source, DictionaryMerge_Overwrite);
    else
        Task_Log(aggregate->task, "Cannot find task in workflow - %s", name.c_str());
    return definition;
}

// One action of the task with the values merged into its definition (under the target's key when it names one).
void AddAction(Aggregate *aggregate, std::string name, Dictionary *values) {
    std::string targetName;
    std::string mergeKey;
    // Only a target with a merge key replaces the name passed in. With target "Build.env", an
    // entry "linux: {A: 1}" queues Build with A set under "env"; with target "Build", the same
    // entry queues a task named "linux".
    if (SplitTarget(aggregate, targetName, mergeKey) && !mergeKey.empty())
        name = targetName;
    Dictionary *definition = CopyDefinition(aggregate, name);
    Dictionary *into = definition;
    // into now points inside definition and is not released separately. Values merged there
    // replace equal keys under the merge key and leave the definition's other top-level keys
    // alone.
    if (!mergeKey.empty())
        Dictionary_EnsureDictionaryByKey(definition, mergeKey.c_str(), nullptr, &into);
    if (values != nullptr)
        Dictionary_Merge(into, values, DictionaryMerge_Overwrite);
    if (Task_IsVerbose(aggregate->task)) {
        Dictionary_SetPrintCallback(definition, aggregate->task, Task_PrintLine);
        Dictionary_Dump(definition);
    }
    Queue_AddAction(aggregate->queue, name.c_str(), definition);
    Dictionary_Release(&definition);
}

// One action per mapping of the list.
void AddActionList(Aggregate *aggregate, const std::string &name, Dictionary *list) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        Dictionary *child = nullptr;
        // Items that are not mappings are skipped, so [{A: 1}, "x", {A: 2}] gives two actions.
        if (Dictionary_IsItemType(list, item, DictionaryType_Dictionary) && Dictionary_GetItemChild(list, item, &child))
            AddAction(aggregate, name, child);
    }
}

// The child of a List or Dictionary item, with which of the two it is; null for any other item.
Dictionary *ContainerOf(Dictionary *dict, DictionaryItem *item, bool *isList) {
    Dictionary *child = nullptr;
    *isList = Dictionary_IsItemType(dict, item, DictionaryType_List);
    if (!*isList && !Dictionary_IsItemType(dict, item, DictionaryType_Dictionary))
        return nullptr;
    return Dictionary_GetItemChild(dict, item, &child) ? child : nullptr;
}

// Tries the content as a mapping of task names first and falls back to the target task only if the
// very first entry does not fit that shape. Null or empty content queues nothing.
void Fill(Aggregate *aggregate, Dictionary *content) {
    if (content == nullptr || Dictionary_GetCount(content) == 0)
        return;
    if (Task_IsVerbose(aggregate->task)) {
        Dictionary_SetPrintCallback(content, aggregate->task, Task_PrintLine);
        Dictionary_Dump(content);
    }
    DictionaryItem *first = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary_GetFirstItem(content, &first);
    for (item = first; item != nullptr;) {
        std::optional<std::string> key = Dictionary_GetOptionalItemKey(content, item);
        bool isList = false;
        Dictionary *child = ContainerOf(content, item, &isList);
        // Leaves item on the entry that does not fit, which the test after the loop compares with
        // first; a null item there means that every entry was used.
        if (!key || key->empty() || child == nullptr)
            break;
        if (isList)
            AddActionList(aggregate, *key, child);
        else
            AddAction(aggregate, *key, child);
        if (!Dictionary_GetNextItem(content, item, &item))
            item = nullptr;
    }
    std::string targetName;
    std::string mergeKey;
    // Past the first entry some actions are queued already, so the target task is not tried for
    // the rest. Without a "target" argument there is no task to fall back to.
    if (item == nullptr || item != first || !SplitTarget(aggregate, targetName, mergeKey))
        return;
    // Content that is not a mapping of task names: every entry runs the target task.
    for (; item != nullptr;) {
        bool isList = false;
        Dictionary *child = ContainerOf(content, item, &isList);
        // A plain value means the content is itself one set of values: with target "Build", {A: 1,
        // B: 2} queues a single Build holding both, while [{A: 1}, {A: 2}] never gets here and
        // queues two.
        if (child == nullptr) {
            AddAction(aggregate, targetName, content);
            return;
        }
        if (isList)
            AddActionList(aggregate, targetName, child);
        else
            AddAction(aggregate, targetName, child);
        if (!Dictionary_GetNextItem(content, item, &item))
            item = nullptr;
    }
}

// Clearing first keeps actions of an earlier start out of this run, and filling comes before
// starting so that the queue starts with its whole list.
void StartWith(Aggregate *aggregate, Dictionary *content) {
    Queue_Clear(aggregate->queue);
    Fill(aggregate, content);
    Queue_Start(aggregate->queue);
}

void OnDocument(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
    Aggregate *aggregate = Checked(user);
    if (code == 0 && document != nullptr) {
        Dictionary *content = Dictionary_Unwrap(document);
        if (std::optional<std::string> source = Task_GetArgString(task, "source")) {
            Dictionary *owner = nullptr;
            DictionaryItem *item = nullptr;
            bool isList = false;
            // The path may end in a nested dictionary, so the item must be read through the owner
            // the search returned, not through content. A path that leads to a plain value counts
            // as not found.
            Dictionary *found = Dictionary_FindItemByPath(content, source->c_str(), &owner, &item) && item != nullptr
                                    ? ContainerOf(owner, item, &isList)
                                    : nullptr;
            if (found != nullptr) {
                StartWith(aggregate, found);
            } else {
                Task_Log(task, "Failed to find source path - %s", source->c_str());
                Task_AddError(task, kErrorMerge);
            }
        } else {
            StartWith(aggregate, content);
        }
    }
    // Also reached when the fetch failed and nothing was queued. Any error on record completes the
    // task, including one added before this callback.
    if (Task_GetErrorCount(task) > 0)
        Task_Complete(task, nullptr);
}

// Adds the counts to the status the queue passes in: 3 of 10 actions done gives
// "aggregateProgress" with completeActions 3 and totalActions 10.
void OnQueueStatus(Queue *, void *user, Dictionary *status, uint64_t completed, uint64_t total) {
    Aggregate *aggregate = Checked(user);
    if (!aggregate->reportProgress)
        return;
    Dictionary *counts = nullptr;
    Dictionary_EnsureDictionaryByKey(status, "aggregateProgress", nullptr, &counts);
    Dictionary_SetInt64ByKey(counts, "completeActions", static_cast<int64_t>(completed));
    Dictionary_SetInt64ByKey(counts, "totalActions", static_cast<int64_t>(total));
}

bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Aggregate *aggregate = Checked(user);
    Task *task = aggregate->task;
    bool progress = false;
    // When "progress" is present it decides alone, and an unreadable value counts as false;
    // "progressAggregate" is looked at only in its absence.
    aggregate->reportProgress = Task_HasArg(task, "progress")
                                    ? Task_GetArgBool(task, "progress", &progress) && progress
                                    : Task_GetArgBoolDefault(task, "progressAggregate", false);
    const char *url = nullptr;
    // A "url" wins over inline content. The queue is then filled later, in OnDocument.
    if (Task_GetArgText(task, "url", &url) && url != nullptr) {
        Task_HttpGet(task, Task_ExpandMacros(task, url), aggregate, OnDocument);
        return true;
    }
    Dictionary *content = Dictionary_Create();
    if (Task_GetArgDictionary(task, "content", content)) {
        StartWith(aggregate, Dictionary_Unwrap(content));
    } else {
        // Without content nothing would ever complete the task.
        Task_Log(task, "Neither \"url\" nor a readable \"content\" given");
        Task_AddError(task, Task_Error_MissingArg);
        Task_Complete(task, nullptr);
    }
    Dictionary_Release(&content);
    return true;
}

void Delete(void **object) {
    Aggregate *aggregate = Checked(*object);
    *object = nullptr;
    // Must name the same observer values as Aggregate_Create, and must come before the delete, or
    // a later start would call OnTaskStart with a dangling pointer.
    NotificationCenter_RemoveInstanceObserver("Task", "Start", aggregate->taskId.c_str(), aggregate, OnTaskStart);
    Queue_Release(&aggregate->queue);
    delete aggregate;
}

} // namespace

void *Aggregate_Create(Task *task) {
    CHECK_POINTER(task);
    Aggregate *aggregate = new Aggregate();
    Class_Construct(aggregate, AGGREGATE_CLASS_ID, Delete);
    aggregate->task = task;
    aggregate->taskId = Class_ConvertToInstanceId(task);
    aggregate->queue = Queue_CreateEmbedded(task);
    Queue_SetProgressCallback(aggregate->queue, aggregate, OnQueueStatus);
    // Registered last, when the queue that OnTaskStart fills is in place.
    NotificationCenter_AddInstanceObserver("Task", "Start", aggregate->taskId.c_str(), aggregate, OnTaskStart);
    return aggregate;
}

// Appends to the queue without clearing or starting it, unlike StartWith, so repeated calls add
// up. The result is true even when nothing was queued.
bool Aggregate_FillQueue(void *aggregate, Dictionary *content) {
    Fill(Checked(aggregate), content);
    return true;
}

Queue *Aggregate_GetQueue(void *aggregate) {
    return Checked(aggregate)->queue;
}

void Aggregate_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Aggregate", Aggregate_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
