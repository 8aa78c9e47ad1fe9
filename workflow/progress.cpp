// The progress task type: the chain walk, the weighted bounds, the overall fraction and the time-based progress.
#include "workflow/progress.h"

#include <iterator>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/queue.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Turns the progress of the tasks that one workflow task leads to into a single overall fraction.
// On the task's own Start, the task names are followed through the workflow definitions, each
// member of that chain gets a weighted entry, and only then does the embedded queue run the
// actions. Later notifications find their entry through a progress id written into the
// definitions, and SetPercent maps the percent of one entry to the whole. All state sits in one
// Progress object, the user pointer of every observer here, so creation and deletion must add and
// remove the same set.
constexpr const char *kSender = "Progress";
constexpr const char *kProgressId = "progressId";
constexpr const char *kProgressTaskName = "progressTaskName";

struct Progress {
    // Must stay the first member: the Class functions and Checked are handed the Progress pointer
    // itself and read the class id through it.
    Class header;
    Task *task; // not referenced: the task owns the handler
    std::string taskId;
    Queue *queue; // owned
    // Maps a progress id to its entry: task name, weight, wait settings, last percent and, in
    // "progressTask", the instance id of the task that runs it. Item order matters, because
    // RangeOf adds up the weights in front of an entry to find where it starts.
    Dictionary *bounds;
    // Maps a task name to its progress id until that task ends; OnChainEnd removes the name after
    // a failure too.
    Dictionary *incomplete;
    // On a scale of 100, whereas percents in the entries are fractions of 1. A value of 80 makes a
    // finished chain report 0.8.
    double maxPercentage;
    // In the unit of Time_GetMonotonic. It must stay above zero because OnWaitStep divides by it;
    // OnChainStart replaces a missing or non-positive setting with 1.
    double waitInterval;
    double lastWaitStep;
    // Holds back the wait timer alone; statuses sent by the tasks themselves still move the
    // progress. Each task that starts the timer sets it anew from its own entry.
    bool paused;
    std::string waitingTaskId; // the chain task whose fraction the wait timer moves
    std::string waitingProgressId;
};

Progress *Checked(void *pointer) {
    CHECK_POINTER(pointer);
    CHECK_TAG(pointer, PROGRESS_CLASS_ID, Class_GetClassId(pointer));
    return static_cast<Progress *>(pointer);
}

double NumberOr(Dictionary *dict, const char *key, double fallback) {
    double value = 0;
    return Dictionary_GetFloat64ByKey(dict, key, &value) ? value : fallback;
}

// Null when the task has no workflow. BuildBounds treats that as an error, while OnChainComplete
// just skips its cleanup.
Dictionary *Definitions(Progress *progress) {
    Workflow *workflow = Task_GetWorkflow(progress->task);
    return workflow != nullptr && Workflow_IsWorkflow(workflow) ? Workflow_GetDefinitions(workflow) : nullptr;
}

Dictionary *Entry(Progress *progress, const char *progressId) {
    Dictionary *entry = nullptr;
    return Dictionary_GetDictionaryByKey(progress->bounds, progressId, &entry) ? entry : nullptr;
}

// The progress id of the entry whose running task has the instance id; empty when none.
std::string EntryOfTask(Progress *progress, const char *taskId) {
    // "progressTask" is not cleared when a task ends, so the Complete that follows an End still
    // finds its entry here.
    Dictionary *bounds = progress->bounds;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(bounds, &item); more; more = Dictionary_GetNextItem(bounds, item, &item)) {
        Dictionary *entry = nullptr;
        const char *running = nullptr;
        if (Dictionary_GetItemChild(bounds, item, &entry) &&
            Dictionary_GetStringByKey(entry, "progressTask", &running) && running != nullptr &&
            Str_Equal(running, taskId))
            return Dictionary_GetOptionalItemKey(bounds, item).value_or("");
    }
    return "";
}

// ---- The chain -------------------------------------------------------------------------------------------------

struct ChainWalk {
    // Carried through the whole recursion, so that a chain end found deep in one branch also stops
    // the branches beside it.
    Progress *progress;
    Dictionary *definitions;
    std::vector<std::string> chain;
    std::vector<std::string> parameters; // outcome keys to follow
    // Set by the first definition with "taskChainEnd"; callers up the recursion then return true
    // without visiting their remaining children.
    bool ended = false;
};

// Goes depth first and adds a task before its children, so the chain lists names in the order they
// are reached. It returns false only after adding an error to the task; a missing optional task
// and a chain end both return true.
bool Walk(ChainWalk &walk, const std::string &rawName, int32_t depth) {
    Task *task = walk.progress->task;
    // Definitions that lead back to each other would recurse without end; this limit turns such a
    // loop into an error.
    if (depth > PROGRESS_CHAIN_DEPTH_MAX) {
        Task_Log(task, "Task chain length exceeds maximum (%d)", PROGRESS_CHAIN_DEPTH_MAX);
        Task_AddError(task, Task_Error_InvalidArg);
        return false;
    }
    // The text is expanded before the '?' test, so the mark may also come from an expanded value.
    // It is cut off before the lookup, as definitions are keyed by the plain name.
    std::string name = Workflow_ExpandText(Task_GetWorkflow(task), rawName);
    const bool optional = name.ends_with('?');
    if (optional)
        name.pop_back();
    Dictionary *definition = nullptr;
    if (!Dictionary_GetDictionaryByKey(walk.definitions, name.c_str(), &definition) || definition == nullptr) {
        if (optional)
            return true;
        Task_Log(task, "Cannot find task %s", name.c_str());
        Task_AddError(task, Task_Error_MissingArg);
        return false;
    }
    DictionaryItem *item = nullptr;
    // This id ties a later Start to its entry, since StartProgressId reads it back from the
    // definition in the notification. Each visit writes a new one, so a name reached twice keeps
    // the last id.
    Dictionary_SetStringByKey(definition, kProgressId, Str_NewUuid(false).c_str());
    if (Dictionary_FindItemByKey(definition, kProgressId, nullptr, &item))
        Dictionary_SetItemAttribute(definition, item, true);
    Dictionary_SetStringByKey(definition, kProgressTaskName, name.c_str());
    if (Dictionary_FindItemByKey(definition, kProgressTaskName, nullptr, &item))
        Dictionary_SetItemAttribute(definition, item, true);
    // Depth 0 is the Progress task itself, which has no share of its own progress. A weight of 0
    // or less keeps a task out of the chain, but its children are still followed; a missing weight
    // counts as 1 here and lets it in.
    if (depth > 0 && NumberOr(definition, "progressWeight", 1.0) > 0)
        walk.chain.push_back(name);
    if (Dictionary_GetOptionalBooleanByKey(definition, "taskChainEnd").value_or(false)) {
        walk.ended = true;
        return true;
    }
    std::vector<std::string> next;
    Dictionary_ForEachStringByKey(definition, "actions", [&next](const std::string &text) {
        next.push_back(text);
        return true;
    });
    // "actions" has already been followed above, so naming it as a chain parameter must not add
    // the same tasks a second time.
    for (const std::string &key : walk.parameters)
        if (key != "actions")
            if (std::optional<std::string> text = Dictionary_GetOptionalStringByKey(definition, key.c_str()))
                next.push_back(*text);
    // Added last, so the tasks that "complete" leads to take the end of the overall range.
    if (std::optional<std::string> text = Dictionary_GetOptionalStringByKey(definition, "complete"))
        next.push_back(*text);
    for (const std::string &child : next) {
        if (!Walk(walk, child, depth + 1))
            return false;
        if (walk.ended)
            return true;
    }
    return true;
}

// Gives each chain task an entry and splits what the explicit weights leave of 1.0 evenly among
// the others. With weights 0.5, none and none, 0.5 remains and the two others get 0.25 each.
bool BuildBounds(Progress *progress) {
    Task *task = progress->task;
    Dictionary *definitions = Definitions(progress);
    if (definitions == nullptr) {
        Task_Log(task, "Cannot find task %s", Task_GetName(task));
        Task_AddError(task, Task_Error_MissingArg);
        return false;
    }
    ChainWalk walk{progress, definitions, {}, {}};
    Dictionary_ForEachStringByKey(Task_GetArgs(task), "taskChainParameter", [&walk](const std::string &text) {
        walk.parameters.push_back(text);
        return true;
    });
    if (!Walk(walk, Task_GetName(task), 0))
        return false;
    if (Task_IsVerbose(task)) {
        Task_Log(task, "Task name chain:");
        for (const std::string &name : walk.chain)
            Task_Log(task, "    %s", name.c_str());
    }
    double remaining = 1.0;
    std::vector<Dictionary *> unweighted;
    for (const std::string &name : walk.chain) {
        Dictionary *definition = nullptr;
        const char *id = nullptr;
        if (!Dictionary_GetDictionaryByKey(definitions, name.c_str(), &definition) ||
            !Dictionary_GetStringByKey(definition, kProgressId, &id) || id == nullptr) {
            Task_Log(task, "Unknown task in chain: %s", name.c_str());
            Task_AddError(task, Task_Error_InvalidArg);
            continue;
        }
        Dictionary *entry = nullptr;
        Dictionary_EnsureDictionaryByKey(progress->bounds, id, nullptr, &entry);
        Dictionary_SetStringByKey(entry, kProgressTaskName, name.c_str());
        // The fallback of -1 marks a missing weight. It fails the range test below, as does a
        // weight above 1, so both kinds are overwritten with the even share.
        const double weight = NumberOr(definition, "progressWeight", -1);
        Dictionary_SetFloat64ByKey(entry, "progressWeight", weight);
        const double waitTime = NumberOr(definition, "progressWaitTime", 0);
        Dictionary_SetFloat64ByKey(entry, "progressWaitTime", waitTime);
        if (waitTime > 0)
            Dictionary_SetFloat64ByKey(entry, "progressWaitInterval", NumberOr(definition, "progressWaitInterval", 0));
        Dictionary_SetFloat64ByKey(entry, "progressWaitLimit", NumberOr(definition, "progressWaitLimit", 1));
        Dictionary_SetBooleanByKey(
            entry, "progressWaitPaused",
            Dictionary_GetOptionalBooleanByKey(definition, "progressWaitPaused").value_or(false));
        if (weight >= 0 && weight <= 1)
            remaining -= weight;
        else
            unweighted.push_back(entry);
        Dictionary_SetStringByKey(progress->incomplete, name.c_str(), id);
    }
    // When explicit weights use up the whole 1.0, the share is 0: those tasks are still tracked as
    // incomplete, but their percents no longer move the overall fraction.
    const double share = remaining > 0 && !unweighted.empty() ? remaining / static_cast<double>(unweighted.size()) : 0;
    for (Dictionary *entry : unweighted)
        Dictionary_SetFloat64ByKey(entry, "progressWeight", share);
    if (Task_IsVerbose(task)) {
        Task_Log(task, "Incomplete tasks:");
        // The dump goes to the task's log through the print callback set in Progress_Create.
        Dictionary_Dump(progress->incomplete);
        Task_Log(task, "Bounds:");
        Dictionary_Dump(progress->bounds);
    }
    return true;
}

// ---- The overall fraction -----------------------------------------------------------------------------------------

struct Range {
    double lo = 0;
    double hi = 0;
    double total = 0;
};

// Finds the slice that an entry takes up. With weights 0.5, 0.25 and 0.25, the second entry gets
// lo 0.5, hi 0.75 and total 1. The loop goes on past the match because the total needs the later
// weights too.
Range RangeOf(Progress *progress, const char *progressId) {
    Range range;
    bool before = true;
    Dictionary *bounds = progress->bounds;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(bounds, &item); more; more = Dictionary_GetNextItem(bounds, item, &item)) {
        Dictionary *entry = nullptr;
        if (!Dictionary_GetItemChild(bounds, item, &entry))
            continue;
        const double weight = NumberOr(entry, "progressWeight", -1);
        if (weight >= 0)
            range.total += weight;
        const char *key = nullptr;
        if (before && Dictionary_GetItemKey(bounds, item, &key) && key != nullptr && Str_Equal(key, progressId)) {
            range.hi = range.lo + weight;
            before = false;
        } else if (before) {
            range.lo += weight;
        }
    }
    // Keeps the division in SetPercent defined when no entry has any weight.
    if (range.total == 0)
        range.total = 1.0;
    if (Task_IsVerbose(progress->task))
        Task_Log(progress->task, "%s - Range (%.2f - %.2f / %.02f)", progressId, range.lo, range.hi, range.total);
    return range;
}

// The bounds with every known percent scaled as the overall fraction is.
Dictionary *ScaledBounds(Progress *progress) {
    // The caller must release the result, as Report does.
    Dictionary *copy = Dictionary_Create();
    Dictionary_Merge(copy, progress->bounds, DictionaryMerge_Overwrite);
    // With maxPercentage 50, a percent of 0.8 becomes 0.4. Negative percents are left unscaled, so
    // they stay recognisable as negative.
    const double scale = progress->maxPercentage / 100.0;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(copy, &item); more; more = Dictionary_GetNextItem(copy, item, &item)) {
        Dictionary *entry = nullptr;
        double percent = 0;
        if (Dictionary_GetItemChild(copy, item, &entry) && Dictionary_GetFloat64ByKey(entry, "percent", &percent) &&
            percent >= 0)
            Dictionary_SetFloat64ByKey(entry, "percent", percent * scale);
    }
    return copy;
}

// The Progress task itself does not count as a member, which keeps its own notifications from
// being taken for those of a chain task.
bool IsChainTask(Progress *progress, const char *taskId) {
    if (taskId == progress->taskId)
        return false;
    Workflow *workflow = Task_GetWorkflow(progress->task);
    if (workflow != nullptr && WorkflowApp_IsTaskInWorkflow(taskId, Class_ConvertToInstanceId(workflow), true))
        return true;
    // Tasks the application does not record: those run below the Progress task.
    void *object = Class_ConvertFromInstanceId(taskId);
    for (Task *task = Task_IsTask(object) ? static_cast<Task *>(object) : nullptr; task != nullptr;
         task = Task_GetParent(task))
        if (task == progress->task)
            return true;
    return false;
}

// With an info, the overall values are added to a status already on its way and nothing is fired.
// With null, a new Status is fired for the task running the entry, or for the Progress task if
// none has been recorded.
void Report(Progress *progress, const char *progressId, double overall, Dictionary *info) {
    Dictionary *scaled = ScaledBounds(progress);
    Dictionary *target = info != nullptr ? info : Dictionary_Create();
    Dictionary_SetFloat64ByKey(target, "overallProgress", overall);
    Dictionary *bounds = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary_EnsureDictionaryByKey(target, "progressBounds", &item, &bounds);
    // The info may already hold "progressBounds", so old entries are cleared before the current
    // ones are merged in.
    Dictionary_Clear(bounds);
    Dictionary_Merge(bounds, scaled, DictionaryMerge_Overwrite);
    Dictionary_SetItemAttribute(target, item, true);
    Dictionary_Release(&scaled);
    if (info == nullptr) {
        Dictionary *entry = Entry(progress, progressId);
        const char *running = nullptr;
        const std::string taskId =
            entry != nullptr && Dictionary_GetStringByKey(entry, "progressTask", &running) && running != nullptr
                ? std::string(running)
                : progress->taskId;
        if (taskId != progress->taskId && IsChainTask(progress, taskId.c_str()))
            Dictionary_SetBooleanByKey(target, "isRemote", true);
        // The fired info already has "overallProgress", and OnAnyFirst passes over such a status;
        // without that key check as a guard, a report could be processed again.
        NotificationCenter_Fire("Task", "Status", taskId.c_str(), target);
        Dictionary_Release(&target);
    }
}

// False means that the entry is unknown or the percent has not changed. True can also come back
// without a report, when the entry's slice is empty.
bool SetPercent(Progress *progress, const char *progressId, double percent, Dictionary *info) {
    Dictionary *entry = Entry(progress, progressId);
    if (entry == nullptr)
        return false;
    double previous = 0;
    if (Dictionary_GetFloat64ByKey(entry, "percent", &previous) && previous == percent)
        return false;
    // Stored before reporting, because Report copies the bounds and must find the new percent in
    // them. The value is kept as given; only the overall calculation limits it to 1.
    Dictionary_SetFloat64ByKey(entry, "percent", percent);
    const Range range = RangeOf(progress, progressId);
    if (range.hi - range.lo <= 0)
        return true;
    // A negative percent gives an overall value of -1, with no scaling applied.
    double overall = -1;
    if (percent >= 0) {
        const double x = percent > 1 ? 1 : percent;
        // For a slice from 0.5 to 0.75, a total of 1, a percent of 0.4 and maxPercentage 80, this
        // is (0.25 * 0.4 + 0.5) / 1 * 0.8 = 0.48. Dividing by the total lets the last task end at
        // the maximum even when the weights do not sum to 1.
        overall = ((range.hi - range.lo) * x + range.lo) / range.total * (progress->maxPercentage / 100.0);
    }
    Task_Log(progress->task, "Overall progress - %.2f", overall);
    Report(progress, progressId, overall, info);
    Task_SetStatusNumber(progress->task, "progress", overall);
    return true;
}

// ---- The time-based progress ----------------------------------------------------------------------------------------

bool OnWaitStep(void *user, const char *, const char *, const char *, Dictionary *);

void StopWaitTimer(Progress *progress) {
    // An empty waitingTaskId means that no timer runs, so a repeated stop does nothing. The
    // observer has to be removed before the id is cleared, as the id is its key.
    if (progress->waitingTaskId.empty())
        return;
    NotificationCenter_RemoveProcessObserver(progress->waitingTaskId.c_str(), progress, OnWaitStep);
    progress->waitingTaskId.clear();
    progress->waitingProgressId.clear();
}

bool OnWaitStep(void *user, const char *, const char *, const char *, Dictionary *) {
    Progress *progress = Checked(user);
    const double now = Time_GetMonotonic();
    // The observer may be called more often than the interval, so elapsed time decides.
    // lastWaitStep stands still during a pause, and a long gap yields one step afterwards, not
    // several.
    if (progress->paused || now - progress->lastWaitStep < progress->waitInterval)
        return true;
    progress->lastWaitStep = now;
    // A copy is needed: StopWaitTimer clears the member, and SetPercent fires notifications that
    // can lead there while the id is still in use.
    const std::string id = progress->waitingProgressId;
    Dictionary *entry = Entry(progress, id.c_str());
    if (entry == nullptr) {
        StopWaitTimer(progress);
        return true;
    }
    const double wait = NumberOr(entry, "progressWaitTime", 0);
    const double limit = NumberOr(entry, "progressWaitLimit", 1);
    double percent = NumberOr(entry, "percent", 0);
    // The percent rests at the limit until the task ends; OnChainEnd then takes it to 1 if the
    // task succeeded.
    if (percent >= limit) {
        StopWaitTimer(progress);
        return true;
    }
    const double steps = wait / progress->waitInterval;
    // With a wait time of 10, an interval of 2 and a limit of 0.9 there are 5 steps of 0.18 each.
    percent += steps > 0 ? limit / steps : 0;
    // Sums of tenths fall short of the limit by a rounding error, which would cost one more step.
    if (limit - percent < 1e-9)
        percent = limit;
    SetPercent(progress, id.c_str(), percent < 1 ? percent : 1, nullptr);
    return true;
}

// ---- Observers --------------------------------------------------------------------------------------------------

// The progress id named by a Task/Start info: its first item is the task's definition.
std::string StartProgressId(Dictionary *info) {
    DictionaryItem *first = nullptr;
    Dictionary *definition = nullptr;
    if (info == nullptr || !Dictionary_GetFirstItem(info, &first) ||
        !Dictionary_IsItemType(info, first, DictionaryType_Dictionary) ||
        !Dictionary_GetItemChild(info, first, &definition))
        return "";
    return Dictionary_GetOptionalStringByKey(definition, kProgressId).value_or("");
}

// Links a started task to its entry. A known progress id alone is not enough: the task must also
// belong to this workflow or run below the Progress task.
void OnChainStart(Progress *progress, const char *taskId, Dictionary *info) {
    const std::string id = StartProgressId(info);
    Dictionary *entry = id.empty() ? nullptr : Entry(progress, id.c_str());
    if (entry == nullptr || !IsChainTask(progress, taskId))
        return;
    // Recorded before the weight test, so that a task with no share is still found by OnChainEnd
    // and leaves the incomplete list.
    Dictionary_SetStringByKey(entry, "progressTask", taskId);
    if (NumberOr(entry, "progressWeight", -1) <= 0)
        return;
    if (NumberOr(entry, "progressWaitTime", 0) > 0) {
        // There is room for one timer. The old observer must go before waitingTaskId is
        // overwritten, since its key would be lost.
        StopWaitTimer(progress);
        const double interval = NumberOr(entry, "progressWaitInterval", 0);
        progress->lastWaitStep = Time_GetMonotonic();
        progress->waitInterval = interval > 0 ? interval : 1;
        progress->paused = Dictionary_GetOptionalBooleanByKey(entry, "progressWaitPaused").value_or(false);
        progress->waitingTaskId = taskId;
        progress->waitingProgressId = id;
        NotificationCenter_AddProcessObserver(taskId, progress, OnWaitStep);
        return;
    }
    DictionaryItem *first = nullptr;
    const char *firstKey = nullptr;
    // Only the first entry reports a 0. For a later one, 0 is the point where the slice before it
    // ends, for example 0.5 after a first weight of 0.5.
    if (Dictionary_GetFirstItem(progress->bounds, &first) &&
        Dictionary_GetItemKey(progress->bounds, first, &firstKey) && firstKey != nullptr && id == firstKey)
        SetPercent(progress, id.c_str(), 0, nullptr);
}

void OnChainEnd(Progress *progress, const char *taskId, Dictionary *info) {
    const std::string id = EntryOfTask(progress, taskId);
    if (id.empty())
        return;
    if (progress->waitingTaskId == taskId)
        StopWaitTimer(progress);
    if (Dictionary *entry = Entry(progress, id.c_str()))
        if (std::optional<std::string> name = Dictionary_GetOptionalStringByKey(entry, kProgressTaskName))
            Dictionary_RemoveKey(progress->incomplete, name->c_str());
    // After a failure, or an End without info, the percent stays at its last value.
    if (info != nullptr && Dictionary_GetOptionalBooleanByKey(info, "successful").value_or(false))
        SetPercent(progress, id.c_str(), 1, nullptr);
}

void OnChainComplete(Progress *progress, const char *taskId) {
    const std::string id = EntryOfTask(progress, taskId);
    Dictionary *entry = id.empty() ? nullptr : Entry(progress, id.c_str());
    Dictionary *definitions = Definitions(progress);
    std::optional<std::string> name =
        entry != nullptr ? Dictionary_GetOptionalStringByKey(entry, kProgressTaskName) : std::nullopt;
    Dictionary *definition = nullptr;
    if (name && definitions != nullptr && Dictionary_GetDictionaryByKey(definitions, name->c_str(), &definition)) {
        // Takes back what Walk wrote into the definition. This waits for Complete, since the id
        // has to be there when the task starts.
        Dictionary_RemoveKey(definition, kProgressId);
        Dictionary_RemoveKey(definition, kProgressTaskName);
    }
}

bool OnAnyTask(void *user, const char *, const char *notification, const char *target, Dictionary *info) {
    Progress *progress = Checked(user);
    // The Progress task's own Start is handled by OnOwnStart, and its End and Complete do not
    // concern the chain.
    if (target == nullptr || progress->taskId == target)
        return true;
    if (Str_Equal(notification, "Start"))
        OnChainStart(progress, target, info);
    else if (Str_Equal(notification, "End"))
        OnChainEnd(progress, target, info);
    else if (Str_Equal(notification, "Complete"))
        OnChainComplete(progress, target);
    return true;
}

// Runs before every other observer, so that they see "overallProgress" in the chain task's own status.
bool OnAnyFirst(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    Progress *progress = Checked(user);
    // Registered for every sender and notification, so it has to filter here. A status that
    // already has "overallProgress" was handled before, by Report or by another Progress task.
    if (info == nullptr || target == nullptr || !Str_Equal(sender, "Task") || !Str_Equal(notification, "Status") ||
        Dictionary_HasKey(info, "overallProgress"))
        return true;
    double percent = 0;
    if (!Dictionary_GetFloat64ByKey(info, "progress", &percent))
        return true;
    const std::string id = EntryOfTask(progress, target);
    Dictionary *entry = id.empty() ? nullptr : Entry(progress, id.c_str());
    // For a task with a wait time the timer sets the percent; its own figures would make the
    // overall value jump back and forth.
    if (entry == nullptr || NumberOr(entry, "progressWaitTime", 0) > 0)
        return true;
    SetPercent(progress, id.c_str(), percent, info);
    return true;
}

bool OnOwnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Progress *progress = Checked(user);
    Dictionary_Clear(progress->incomplete);
    // Has to come before the queue starts, because the first chain task's Start already needs its
    // entry and the id in its definition. On failure the errors are already on the task, so it
    // completes without running any action.
    if (!BuildBounds(progress)) {
        Task_Complete(progress->task, nullptr);
        return true;
    }
    Queue_LoadActions(progress->queue);
    Queue_Start(progress->queue);
    return true;
}

bool OnTogglePause(void *user, const char *, const char *, const char *, Dictionary *) {
    Progress *progress = Checked(user);
    progress->paused = !progress->paused;
    return true;
}

constexpr const char *kTaskNotifications[] = {"Start", "End", "Complete"};

void Delete(void **object) {
    Progress *progress = Checked(*object);
    *object = nullptr;
    // Observers go first, as each holds this object as a bare pointer; a notification fired while
    // the queue is being released then cannot reach it.
    StopWaitTimer(progress);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", progress->taskId.c_str(), progress, OnOwnStart);
    for (const char *name : kTaskNotifications)
        NotificationCenter_RemoveObserver("Task", name, progress, OnAnyTask);
    NotificationCenter_RemoveObserver(nullptr, nullptr, progress, OnAnyFirst);
    NotificationCenter_RemoveInstanceObserver(kSender, "TogglePause", Class_ConvertToInstanceId(progress), progress,
                                              OnTogglePause);
    Queue_Release(&progress->queue);
    Dictionary_Release(&progress->bounds);
    Dictionary_Release(&progress->incomplete);
    Class_UntrackInstance(progress);
    delete progress;
}

} // namespace

void *Progress_Create(Task *task) {
    CHECK_POINTER(task);
    // The parentheses zero the plain members, so paused and lastWaitStep need no assignment below.
    Progress *progress = new Progress();
    Class_Construct(progress, PROGRESS_CLASS_ID, Delete);
    Class_TrackInstance(progress);
    progress->task = task;
    progress->taskId = Class_ConvertToInstanceId(task);
    progress->bounds = Dictionary_Create();
    progress->incomplete = Dictionary_Create();
    Dictionary_SetPrintCallback(progress->bounds, task, Task_PrintLine);
    Dictionary_SetPrintCallback(progress->incomplete, task, Task_PrintLine);
    double maxPercentage = 0;
    progress->maxPercentage = Task_GetArgNumber(task, "maxPercentage", &maxPercentage) ? maxPercentage : 100.0;
    progress->waitInterval = 1;
    NotificationCenter_AddInstanceObserver("Task", "Start", progress->taskId.c_str(), progress, OnOwnStart);
    for (const char *name : kTaskNotifications)
        NotificationCenter_AddObserver("Task", name, progress, OnAnyTask);
    // OnAnyFirst writes into the info itself, so it must run ahead of the observers that read the
    // status.
    NotificationCenter_AddObserverFirst(nullptr, nullptr, progress, OnAnyFirst);
    NotificationCenter_AddInstanceObserver(kSender, "TogglePause", Class_ConvertToInstanceId(progress), progress,
                                           OnTogglePause);
    progress->queue = Queue_CreateEmbedded(task);
    return progress;
}

// A null info makes the change fire a Status of its own; otherwise the overall values are written
// into the given info and the caller passes it on.
bool Progress_SetPercent(void *progress, const char *progressId, double percent, Dictionary *info) {
    CHECK_POINTER(progressId);
    return SetPercent(Checked(progress), progressId, percent, info);
}

// The dictionary still belongs to the handler and must not be released. Its percents are unscaled,
// unlike those in the "progressBounds" of a status.
Dictionary *Progress_GetBounds(void *progress) {
    return Checked(progress)->bounds;
}

void Progress_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Progress", Progress_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
