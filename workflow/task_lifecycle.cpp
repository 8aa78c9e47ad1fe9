// How a task goes from its definition to its end: templates merged under the definition, the start, the ending
// with a result, the outcome chosen by that result, the "complete" outcome and the final completion; cancelling,
// also of tasks whose work runs elsewhere; subactions and subtasks run on behalf of a task type. Main thread only.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/interopcallback.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/task_internal.h"
#include "workflow/taskid.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflowapp.h"

namespace {

constexpr const char *kSender = "Task";
constexpr const char *kUnload = "unload";

// The task's own Status observer: every change reported for the task is recorded, under the exclusive lock.
bool OnOwnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
    Task *task = static_cast<Task *>(user);
    if (info == nullptr)
        return false;
    std::unique_lock lock(task->statusLock);
    Dictionary_Merge(task->status, info, DictionaryMerge_Overwrite);
    return true;
}

void FireDeferred(Task *task, const char *notification, Dictionary *info) {
    NotificationCenter_FireAfterDelay(kSender, notification, Task_Id(task), 0, info);
}

// The text of a status form for a position ("start" 0, "success" 1, "failure" 2): a List by position, a Dictionary
// by name (or "complete" at the end), a String only at the start. Expanded; none when the form has no such text.
std::optional<std::string> StatusText(Task *task, int position, const char *name) {
    Dictionary *args = task->args;
    uint32_t type = 0;
    if (!Dictionary_GetTypeByKey(args, "status", &type))
        return std::nullopt;
    Dictionary *form = nullptr;
    std::optional<std::string> text;
    if (type == DictionaryType_String && position == 0) {
        text = Dictionary_GetOptionalStringByKey(args, "status");
    } else if (type == DictionaryType_List && Dictionary_GetListByKey(args, "status", &form)) {
        DictionaryItem *item = nullptr;
        if (Dictionary_GetItemByIndex(form, position, nullptr, &item))
            text = Dictionary_GetOptionalItemString(form, item);
    } else if (type == DictionaryType_Dictionary && Dictionary_GetDictionaryByKey(args, "status", &form)) {
        text = Dictionary_GetOptionalStringByKey(form, name);
        if (!text && position != 0)
            text = Dictionary_GetOptionalStringByKey(form, "complete");
    }
    if (!text)
        return std::nullopt;
    return Task_ExpandMacros(task, *text);
}

// A completion callback that has yet to run: the task (one reference held for it), the callback and the result it
// is given (one reference).
struct PendingCompletion {
    Task *task;
    void *user;
    TaskContinuation callback;
    Dictionary *result;
};

// A completion callback that completes its own task (the parent waiting on an outcome, and so on up a chain of any
// length) leaves that task's callback to the loop that runs it, instead of running it a frame deeper. Any other
// completion while a callback runs (one that a loop inside the callback delivers: a shutdown waiting for its runs to
// stop, a modal wait) runs at once, with a loop of its own, as it would with no callback running: were it left to
// the outer loop, it would wait for the callback to return, and a callback that ends the process never does. The
// callbacks a callback queues run next, in their order, as they would have run from within it.
struct CompletionRunner {
    std::vector<PendingCompletion> next;    // queued by the running callback
    std::vector<PendingCompletion> waiting; // to run, the last first
    Task *current = nullptr;                // the task whose callback runs: its own completion is queued
};
thread_local CompletionRunner gCompletions;

// The last steps, after the task's callback has run: it has completed.
void FinishCompletion(Task *task) {
    task->ending = false;
    task->completed = true;
    Task_StopObservingStatus(task);
    Task_Release(&task);
}

void RunCompletion(PendingCompletion pending) {
    CompletionRunner &runner = gCompletions;
    if (runner.current != nullptr && pending.task == runner.current) {
        runner.next.push_back(pending);
        return;
    }
    CompletionRunner outer = std::move(runner);
    runner = CompletionRunner{};
    runner.waiting.push_back(pending);
    while (!runner.waiting.empty()) {
        PendingCompletion now = runner.waiting.back();
        runner.waiting.pop_back();
        runner.current = now.task->parent;
        now.callback(now.task->parent, now.user, now.result);
        runner.current = nullptr;
        runner.waiting.insert(runner.waiting.end(), runner.next.rbegin(), runner.next.rend());
        runner.next.clear();
        Dictionary_Release(&now.result);
        FinishCompletion(now.task);
    }
    runner = std::move(outer);
}

// The last outcome that ran decides success: its flags, and its errors and warnings when it has any, go over the
// result. (The task only checks the call; the lists come from the outcome's result.)
void MergeOutcomeResult(Task *task, Dictionary *result, Dictionary *outcomeResult) {
    bool flag = false;
    if (Dictionary_GetBooleanByKey(outcomeResult, "successful", &flag))
        Dictionary_SetBooleanByKey(result, "successful", flag);
    if (Dictionary_GetBooleanByKey(outcomeResult, "cancelled", &flag))
        Dictionary_SetBooleanByKey(result, "cancelled", flag);
    Task_CopyErrors(task, outcomeResult, result);
    Task_CopyWarnings(task, outcomeResult, result);
}

// What a task that runs its last subtask does once that has completed (Task_RunFinalSubtask): the report it files when
// the subtask succeeded, and over's items over the subtask's result in it.
struct FinalReport {
    Dictionary *report;
    Dictionary *over; // or null
};

void FreeFinalReport(FinalReport *final) {
    Dictionary_Release(&final->report);
    if (final->over != nullptr)
        Dictionary_Release(&final->over);
    delete final;
}

// The status a final subtask's task reports: the report, the subtask's result (when it has one) over it, then over.
Dictionary *FinalStatus(Dictionary *report, Dictionary *over, Dictionary *result) {
    Dictionary *status = Task_CopyDictionary(report);
    if (result != nullptr)
        Dictionary_Merge(status, result, DictionaryMerge_Overwrite);
    if (over != nullptr)
        Dictionary_Merge(status, over, DictionaryMerge_Overwrite);
    return status;
}

bool OnFinalSubtaskDone(Task *task, void *user, Dictionary *result) {
    FinalReport *final = static_cast<FinalReport *>(user);
    const bool successful = result != nullptr ? Dictionary_GetOptionalBooleanByKey(result, "successful").value_or(false)
                                              : Task_GetErrorCount(task) <= 0;
    if (successful) {
        Dictionary *status = FinalStatus(final->report, final->over, result);
        Task_UpdateStatus(task, status);
        Dictionary_Release(&status);
    }
    FreeFinalReport(final);
    return Task_Complete(task, result);
}

// The result a task without errors or warnings of its own ends with, given a caller's result: the caller can turn
// success into failure and add a cancellation, and its keys go over the rest.
Dictionary *EndResult(Dictionary *callerResult) {
    Dictionary *result = Dictionary_Create();
    bool flag = false;
    Dictionary_SetBooleanByKey(result, "successful",
                               !Dictionary_GetBooleanByKey(callerResult, "successful", &flag) || flag);
    Dictionary_SetBooleanByKey(result, "cancelled",
                               Dictionary_GetBooleanByKey(callerResult, "cancelled", &flag) && flag);
    Dictionary_Merge(result, callerResult, DictionaryMerge_Overwrite);
    return result;
}

// A round that waited on its last subtask (or on an outcome it ends with) ends as it would have once that completed:
// its report, when it has one and the subtask succeeded, then its End; the result it completes with.
Dictionary *EndFinalRound(const char *id, const TaskRound &round, Dictionary *subtaskResult) {
    if (round.report != nullptr && Dictionary_GetOptionalBooleanByKey(subtaskResult, "successful").value_or(false)) {
        Dictionary *status = FinalStatus(round.report, round.over, subtaskResult);
        NotificationCenter_Fire(kSender, "Status", id, status);
        Dictionary_Release(&status);
    }
    Dictionary *result = EndResult(subtaskResult);
    NotificationCenter_FireAfterDelay(kSender, "End", id, 0, result);
    return result;
}

// The rounds a completed task stood in for complete one after another, the nearest first, each with its own result
// under the result of the round it waited on, as each would have completed after its outcome; then the task's
// completion callback is told with the last round's result. A round's Complete is fired once the one before it has
// been delivered, so that a long loop never queues the notifications of all its rounds at once.
struct Unwinding {
    Task *task;             // the completed task (the reference its final completion took)
    Task *parent;           // what its callback is given first (one reference, or null)
    TaskRoundList rounds;   // the nearest completes next
    Dictionary *result;     // of the Complete on its way (one reference)
    std::string delivering; // the id of the Complete on its way
};

bool OnUnwindingDelivered(void *user, const char *, const char *, const char *, Dictionary *);

void FireUnwinding(Unwinding *unwinding, const char *id) {
    unwinding->delivering = id;
    NotificationCenter_AddInstanceObserver(kSender, "Complete", id, unwinding, OnUnwindingDelivered);
    NotificationCenter_FireAfterDelay(kSender, "Complete", id, 0, unwinding->result);
}

// Whoever still holds a round that handed its place over sees it completed, with the result its Complete carries.
void MarkHeldRoundCompleted(const char *id, Dictionary *result) {
    void *object = Class_ConvertFromInstanceId(id);
    if (!Task_IsTask(object))
        return;
    Task *held = static_cast<Task *>(object);
    Dictionary_Clear(held->result);
    Dictionary_Merge(held->result, result, DictionaryMerge_Overwrite);
    held->endTime = Time_GetMonotonic();
    held->ending = false;
    held->completed = true;
    Task_StopObservingStatus(held);
}

bool OnUnwindingDelivered(void *user, const char *, const char *, const char *, Dictionary *) {
    Unwinding *unwinding = static_cast<Unwinding *>(user);
    NotificationCenter_RemoveInstanceObserver(kSender, "Complete", unwinding->delivering.c_str(), unwinding,
                                              OnUnwindingDelivered);
    if (!unwinding->rounds.Empty()) {
        char id[CLASS_INSTANCE_ID_SIZE];
        TaskRound kept = unwinding->rounds.PopRound(id);
        Dictionary *result = nullptr;
        if (kept.result != nullptr) {
            result = Task_CopyDictionary(kept.result);
            MergeOutcomeResult(unwinding->task, result, unwinding->result);
            Dictionary_Release(&kept.result);
        } else {
            result = EndFinalRound(id, kept, unwinding->result);
            for (Dictionary **each : {&kept.report, &kept.over})
                if (*each != nullptr)
                    Dictionary_Release(each);
        }
        Dictionary_Release(&unwinding->result);
        unwinding->result = result;
        MarkHeldRoundCompleted(id, result);
        FireUnwinding(unwinding, id);
        return true;
    }
    Task *task = unwinding->task;
    Task *parent = unwinding->parent;
    Dictionary *result = unwinding->result;
    delete unwinding;
    void *callbackUser = nullptr;
    TaskContinuation callback = nullptr;
    if (Callback_GetAs(&task->completionCallback, &callbackUser, &callback)) {
        RunCompletion({task, callbackUser, callback, result});
    } else {
        Dictionary_Release(&result);
        FinishCompletion(task);
    }
    if (parent != nullptr)
        Task_Release(&parent);
    return true;
}

// The last step: the last outcome that ran decides success; Complete is fired and the completion callback told.
bool FinalCompletion(Task *task, void *, Dictionary *subtaskResult) {
    Task_AddRef(task);
    Dictionary *result = task->result;
    if (subtaskResult != nullptr)
        MergeOutcomeResult(task, result, subtaskResult);
    task->endTime = Time_GetMonotonic();
    if (!task->handedOver.Empty()) {
        Unwinding *unwinding = new Unwinding{task, task->parent != nullptr ? Task_AddRef(task->parent) : nullptr,
                                             std::move(task->handedOver), Dictionary_AddRef(result), {}};
        FireUnwinding(unwinding, Task_Id(task));
        return true;
    }
    FireDeferred(task, "Complete", result);
    void *user = nullptr;
    TaskContinuation callback = nullptr;
    if (Callback_GetAs(&task->completionCallback, &user, &callback))
        RunCompletion({task, user, callback, Dictionary_AddRef(result)});
    else
        FinishCompletion(task);
    return true;
}

bool OnCompleteOutcomeDone(Task *task, void *user, Dictionary *result) {
    return FinalCompletion(task, user, result);
}

bool OnOutcomeDone(Task *task, void *user, Dictionary *result) {
    return Task_RunSubactionWithArgs(task, "complete", result, user, OnCompleteOutcomeDone);
}

// What a subaction runs: the task's name and, for the Dictionary form, that Dictionary (its other keys are extra
// arguments).
struct OutcomeTarget {
    std::string name;
    Dictionary *form;
};

// None when the subaction of that name runs nothing.
std::optional<OutcomeTarget> FindOutcome(Task *task, const char *name) {
    uint32_t type = 0;
    Dictionary_GetTypeByKey(task->args, name, &type);
    const char *text = nullptr;
    if (type == DictionaryType_String && Dictionary_GetStringByKey(task->args, name, &text))
        return OutcomeTarget{text, nullptr}; // copied: the args may change while the subtask runs
    Dictionary *form = nullptr;
    if (type == DictionaryType_Dictionary && Dictionary_GetDictionaryByKey(task->args, name, &form) &&
        Dictionary_GetStringByKey(form, "action", &text))
        return OutcomeTarget{text, form};
    return std::nullopt;
}

// The task an ordinal numbers, while it lives.
Task *LiveTask(TaskOrdinal ordinal) {
    char id[CLASS_INSTANCE_ID_SIZE];
    TaskId_Format(ordinal, id);
    void *object = Class_ConvertFromInstanceId(id);
    return Task_IsTask(object) ? static_cast<Task *>(object) : nullptr;
}

// Whether all that is left of the task, once the outcome has completed, is its own completion: it has ended and
// waits on that outcome, with no "complete" outcome to run after it.
bool WaitsOnlyOn(Task *waiting, Task *outcome) {
    void *user = nullptr;
    TaskContinuation callback = nullptr;
    if (waiting == nullptr || outcome->parent != waiting || waiting->workflow != outcome->workflow ||
        !Callback_GetAs(&outcome->completionCallback, &user, &callback))
        return false;
    // A last subtask, or an outcome the task ends with (Task_CompleteWithResult): the task has not ended, and its
    // ending will run nothing of its own.
    if (callback == OnFinalSubtaskDone || callback == Task_CompleteWithResult)
        return !waiting->ending && !waiting->completed && !FindOutcome(waiting, "success") &&
               !FindOutcome(waiting, "failure") && !FindOutcome(waiting, "complete") &&
               !Task_HasArg(waiting, "status") && Task_GetErrorCount(waiting) == 0 &&
               Task_GetWarningCount(waiting) == 0;
    if (!waiting->ending || waiting->result == nullptr || user != waiting)
        return false;
    return callback == OnCompleteOutcomeDone || (callback == OnOutcomeDone && !FindOutcome(waiting, "complete"));
}

std::string NameKey(const Task *task) {
    return Str_ToLowerCopy(task->name);
}

// What joins a chain is decided above by the continuation a task waits with; these types wait with one of their own
// for the outcomes listed, and keep working once it has completed. The load's loop warning reads the same rows.
constexpr TaskKeptOutcome kKeptOutcomes[] = {
    {"Singleton", "missing,exists", "lets its lock go once its outcome has completed"},
    {"DirectoryList", "forEachFile,forEachDirectory", "lists the next entry once its outcome has completed"},
    {"ProcessList", "forEach", "looks for the next process once its outcome has completed"},
    {"ProgramList", "forEach", "looks for the next process once its outcome has completed"},
    {"StringCompare", "notEqualTo", "runs \"greaterThan\" or \"lessThan\" once \"notEqualTo\" has completed"},
    {"NumberCompare", "notEqualTo", "runs \"greaterThan\" or \"lessThan\" once \"notEqualTo\" has completed"},
    {"VersionCompare", "notEqualTo", "runs \"greaterThan\" or \"lessThan\" once \"notEqualTo\" has completed"},
};
constexpr const char *kPageSubactionWhy = "passes the subaction's end to its page's callback";

uint32_t gLoopRoundsMax = TASK_LOOP_ROUNDS_MAX;

bool ListHolds(std::string_view list, std::string_view outcome) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (StringView_EqualNoCase(list.substr(0, comma), outcome))
            return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// Whether the task may run another kept outcome: its round is one past the nearest ancestor of its name that kept
// its own (the rounds before it are its ancestors, as none of them handed over). Past the bound the task fails with
// no outcome, so that the loop ends rather than going round by its failure edge.
bool WithinLoopBound(Task *task, const char *why) {
    if (task->keptRound == 0) {
        const std::string key = NameKey(task);
        Task *older = task->parent;
        while (older != nullptr && (older->keptRound == 0 || NameKey(older) != key))
            older = older->parent;
        task->keptRound = older != nullptr ? older->keptRound + 1 : 1;
        if (task->keptRound > gLoopRoundsMax) {
            std::string loop = task->name;
            const Task *stop = older != nullptr ? older->parent : nullptr;
            for (Task *step = task->parent; step != nullptr && step != stop; step = step->parent)
                loop = step->name + " -> " + loop;
            const TaskTypeDef *row = Task_GetTypeDef(task);
            Task_Log(task, "The loop %s went round %u times, its bound: the %s task %s %s, so it keeps every round",
                     loop.c_str(), gLoopRoundsMax, row != nullptr ? row->name : "", task->name.c_str(), why);
            Task_AddError(task, Task_Error_LoopBound);
            task->loopBounded = true;
            Task_Complete(task, nullptr);
        }
    }
    return !task->loopBounded;
}

// The waiting task leaves the workflow's live tasks and its outcome takes its place under its parent: the outcome
// takes its completion callback and keeps its id and result (with the rounds it stood in for), to complete it with, in
// the same order, once the outcome has completed. A root stays: its workflow ends its event by it.
void HandOver(Task *waiting, Task *outcome) {
    const TaskWorkflowHooks &hooks = Task_Hooks();
    TaskOrdinal ordinal;
    TaskOrdinal outcomeOrdinal;
    if (hooks.handOver == nullptr || waiting->parent == nullptr || !TaskId_ParseOrdinal(Task_Id(waiting), &ordinal) ||
        !TaskId_ParseOrdinal(Task_Id(outcome), &outcomeOrdinal))
        return;
    Task *held = Task_AddRef(waiting); // the workflow's reference may be the last
    if (!hooks.handOver(outcome->workflow, waiting, outcome)) {
        Task_Release(&held);
        return;
    }
    void *user = nullptr;
    TaskContinuation callback = nullptr;
    FinalReport *final = nullptr;
    if (Callback_GetAs(&outcome->completionCallback, &user, &callback) && callback == OnFinalSubtaskDone)
        final = static_cast<FinalReport *>(user);
    TaskRoundList rounds = std::move(waiting->handedOver);
    const bool endsWithOutcome = final != nullptr || callback == Task_CompleteWithResult;
    rounds.Push(Task_Id(waiting), final != nullptr   ? TaskRound{nullptr, final->report, final->over}
                                  : endsWithOutcome ? TaskRound{nullptr, nullptr, nullptr}
                                                    : TaskRound{waiting->result, nullptr, nullptr});
    outcome->handedOver.PutInFront(std::move(rounds));
    outcome->parent = waiting->parent;
    if (outcome->parent->chain != nullptr && outcome->parent->chain == waiting->chain)
        outcome->parent->waitsOn = outcomeOrdinal;
    if (Callback_GetAs(&waiting->completionCallback, &user, &callback))
        Task_SetCompletionCallback(outcome, user, callback);
    else
        Task_SetCompletionCallback(outcome, nullptr, nullptr);
    if (final != nullptr)
        FreeFinalReport(final); // its continuation never runs: the round ends as it would have
    waiting->chain.reset();
    waiting->waitsOn.reset();
    // A round nobody else holds is gone before its Complete arrives, which would have recorded its end.
    if (__atomic_load_n(&waiting->head.header.RefCount, __ATOMIC_ACQUIRE) == 1) {
        waiting->endTime = Time_GetMonotonic();
        WorkflowApp_RecordTaskEnd(waiting);
    }
    Task_Release(&held);
}

// A loop (tasks whose outcomes run one another again, through any number of tasks) would keep every round alive until
// its last round completes, since each completes only after the outcome it runs. The tasks that wait each on the next
// alone form a chain; once a task of the chain runs its outcome, whoever looks a name up from that outcome or below
// finds the task before any older task of the chain with the same name (an ancestor is found nearest first, and a
// name shared by several live tasks names a round of the same definition either way). So that older task is reached
// by nothing but its own completion, and it hands its place over to the task it waits on. What a loop keeps is thus
// one task of each name it runs, with its waiting rounds as runs of ids and results.
void JoinChain(Task *task, Task *outcome) {
    TaskOrdinal own;
    TaskOrdinal joining;
    if (!WaitsOnlyOn(task, outcome) || !TaskId_ParseOrdinal(Task_Id(task), &own) ||
        !TaskId_ParseOrdinal(Task_Id(outcome), &joining))
        return;
    if (task->chain == nullptr) {
        task->chain = std::make_shared<TaskChain>();
        task->chain->newest[NameKey(task)] = own;
    }
    task->waitsOn = joining;
    outcome->chain = task->chain;
    if (std::optional<TaskOrdinal> older = std::exchange(task->olderOfName, std::nullopt)) {
        Task *shadowed = LiveTask(*older);
        Task *next = shadowed != nullptr && shadowed->chain == task->chain && shadowed->waitsOn
                         ? LiveTask(*shadowed->waitsOn)
                         : nullptr;
        if (next != nullptr && WaitsOnlyOn(shadowed, next))
            HandOver(shadowed, next);
    }
    auto [slot, added] = outcome->chain->newest.try_emplace(NameKey(outcome), joining);
    if (!added)
        outcome->olderOfName = std::exchange(slot->second, joining);
}

// The names a "template" key gives: one String, or the Strings of a List in order.
std::vector<std::string> TemplateNames(Dictionary *definition) {
    std::vector<std::string> names;
    Dictionary_ForEachStringByKey(definition, "template", [&](const std::string &name) {
        names.push_back(name);
        return true;
    });
    return names;
}

void ApplyTemplates(Task *task, Dictionary *definitions, Dictionary *definition) {
    for (const std::string &name : TemplateNames(definition)) {
        const std::string expanded = Task_ExpandWorkflowText(task, name);
        Dictionary *owner = nullptr;
        DictionaryItem *item = nullptr;
        if (!Dictionary_FindItemByPath(definitions, expanded.c_str(), &owner, &item) || item == nullptr)
            continue;
        Dictionary *child = nullptr;
        if (!Dictionary_IsItemType(owner, item, DictionaryType_Dictionary) ||
            !Dictionary_GetItemChild(owner, item, &child)) {
            // Merging a scalar or a List would scatter its items over the arguments.
            Task_Log(task, "Skipping template %s: not a dictionary", expanded.c_str());
            continue;
        }
        Dictionary_Merge(task->args, child, DictionaryMerge_Overwrite);
    }
}

// Reports a page's subaction to its callback and lets the registration go.
bool OnScriptSubactionDone(Task *task, void *user, Dictionary *result) {
    InteropCallback *callback = static_cast<InteropCallback *>(user);
    Dictionary *event = Dictionary_Create();
    Dictionary_SetStringByKey(event, "callbackId", InteropCallback_GetId(callback));
    Dictionary_SetStringByKey(event, "type", kSender);
    Dictionary_SetStringByKey(event, "sender", Task_Id(task));
    Dictionary *info = Dictionary_AddChildDictionary(event, "info", nullptr);
    if (result != nullptr)
        Dictionary_Merge(info, result, DictionaryMerge_Overwrite);
    InteropCallback_Invoke(callback, event);
    Dictionary_Release(&event);
    InteropCallback_Release(&callback);
    return true;
}

} // namespace

std::span<const TaskKeptOutcome> Task_KeptOutcomes() {
    return kKeptOutcomes;
}

const TaskKeptOutcome *Task_FindKeptOutcome(std::string_view type, std::string_view outcome) {
    for (const TaskKeptOutcome &row : kKeptOutcomes)
        if (StringView_EqualNoCase(row.type, type) && ListHolds(row.outcomes, outcome))
            return &row;
    return nullptr;
}

void Task_SetLoopRoundsMax(uint32_t rounds) {
    gLoopRoundsMax = rounds != 0 ? rounds : TASK_LOOP_ROUNDS_MAX;
}

uint32_t Task_GetLoopRoundsMax() {
    return gLoopRoundsMax;
}


void Task_DropHandedOver(Task *task) {
    task->handedOver.Clear();
}

void Task_StopObservingStatus(Task *task) {
    if (!task->observingStatus)
        return;
    NotificationCenter_RemoveInstanceObserver(kSender, "Status", Task_Id(task), task, OnOwnStatus);
    task->observingStatus = false;
}

bool Task_LoadDefinition(Task *task, Dictionary *definitions, const char *name) {
    Task_Check(task);
    CHECK_POINTER(definitions);
    CHECK_POINTER(name);
    DictionaryItem *item = nullptr;
    Dictionary *definition = nullptr;
    if (!Dictionary_FindItemByKey(definitions, name, nullptr, &item) ||
        !Dictionary_IsItemType(definitions, item, DictionaryType_Dictionary) ||
        !Dictionary_GetItemChild(definitions, item, &definition))
        return false;
    const char *key = nullptr;
    Dictionary_GetItemKey(definitions, item, &key);
    Task_SetName(task, key != nullptr ? key : name);
    Task_SetLogLabel(task, task->name.c_str());
    task->attribute = Dictionary_IsItemAttribute(definitions, item);
    ApplyTemplates(task, definitions, definition);
    Dictionary_Merge(task->args, definition, DictionaryMerge_Overwrite);
    bool verbose = false;
    if (Task_GetArgBool(task, "verbose", &verbose))
        Task_SetVerbose(task, verbose);
    return true;
}

bool Task_Start(Task *task) {
    Task_Check(task);
    task->startTime = Time_GetMonotonic();
    task->endTime = 0;
    THREAD_CHECK_MAIN();
    if (!task->observingStatus) {
        NotificationCenter_AddInstanceObserver(kSender, "Status", Task_Id(task), task, OnOwnStatus);
        task->observingStatus = true;
    }
    Dictionary *info = Dictionary_Create();
    Dictionary *args = Dictionary_AddChildDictionary(info, task->name.c_str(), nullptr);
    Dictionary_Merge(args, task->args, DictionaryMerge_Overwrite);
    const TaskTypeDef *row = Task_GetTypeDef(task);
    Dictionary_SetStringByKey(info, "type", row != nullptr ? row->name : "");
    Dictionary_SetStringByKey(info, "name", task->name.c_str());
    const char *workflowText = nullptr;
    if (Dictionary_GetStringByKey(task->args, "workflow", &workflowText))
        Dictionary_SetStringByKey(info, "workflow", workflowText);
    else if (task->workflow != nullptr && Task_Hooks().getInstanceId != nullptr)
        Dictionary_SetStringByKey(info, "workflow", Task_Hooks().getInstanceId(task->workflow));
    if (std::optional<std::string> title = Dictionary_GetOptionalStringByKey(task->args, "title"))
        Dictionary_SetStringByKey(info, "title", Task_ExpandMacros(task, *title).c_str());
    if (std::optional<std::string> status = StatusText(task, 0, "start"))
        Dictionary_SetStringByKey(info, "status", status->c_str());
    FireDeferred(task, "Start", info);
    Dictionary_Release(&info);
    return true;
}

bool Task_Complete(Task *task, Dictionary *result) {
    Task_Check(task);
    THREAD_CHECK_MAIN();
    if (task->ending || task->completed)
        return true;
    task->ending = true;
    task->completed = false;
    task->endTime = 0;

    bool cancelled = Task_IsCancelled(task);
    bool successful = Task_GetErrorCount(task) == 0;
    // A caller can turn success into failure and add a cancellation, never the reverse.
    bool flag = false;
    if (result != nullptr && successful && Dictionary_GetBooleanByKey(result, "successful", &flag))
        successful = flag;
    if (result != nullptr && !cancelled && Dictionary_GetBooleanByKey(result, "cancelled", &flag))
        cancelled = flag;
    const bool success = successful && !cancelled;
    const char *outcome = success ? "success" : "failure";

    if (!cancelled)
        if (std::optional<std::string> text = StatusText(task, success ? 1 : 2, outcome))
            Task_SetStatusText(task, text->c_str());

    if (task->result != nullptr)
        Dictionary_Clear(task->result);
    else
        task->result = Dictionary_Create();
    Dictionary_SetBooleanByKey(task->result, "successful", successful);
    Dictionary_SetBooleanByKey(task->result, "cancelled", cancelled);
    Task_CopyErrors(task, nullptr, task->result);
    Task_CopyWarnings(task, nullptr, task->result);
    if (result != nullptr)
        Dictionary_Merge(task->result, result, DictionaryMerge_Overwrite);
    FireDeferred(task, "End", task->result);

    if (Task_IsCancelled(task)) {
        Task_LogAtLevel(task, 0, "Cancelled");
        return FinalCompletion(task, task, nullptr);
    }
    if (task->loopBounded)
        return FinalCompletion(task, task, nullptr);
    Task_LogAtLevel(task, 0, "Completed");
    return Task_RunSubaction(task, outcome, task, OnOutcomeDone);
}

bool Task_CompleteWithResult(Task *task, void *, Dictionary *result) {
    return Task_Complete(task, result);
}

bool Task_IsCompleted(Task *task) {
    return Task_Check(task)->completed;
}

bool Task_IsCancelled(Task *task) {
    return Task_HasError(task, Task_Error_Cancelled);
}

bool Task_Cancel(Task *task) {
    Task_Check(task);
    THREAD_CHECK_MAIN();
    if (task->completed || Task_IsCancelled(task))
        return false;
    if (!task->workerMode) {
        Task_Log(task, "Cancel");
        Task_AddError(task, Task_Error_Cancelled);
        Task_Complete(task, nullptr);
        return true;
    }
    // The work runs elsewhere: its task type ends it once the work has stopped.
    if (!task->cancelRequested) {
        task->cancelRequested = true;
        Task_Log(task, "Cancel delayed");
        NotificationCenter_Fire(kSender, "Cancel", Task_Id(task), nullptr);
    }
    return true;
}

bool Task_SetWorkerMode(Task *task, bool workerMode) {
    Task_Check(task)->workerMode = workerMode;
    return true;
}

bool Task_IsWorkerMode(Task *task) {
    return Task_Check(task)->workerMode;
}

bool Task_IsCancelRequested(Task *task) {
    return Task_Check(task)->cancelRequested;
}

bool Task_RunSubaction(Task *task, const char *name, void *user, TaskContinuation continuation) {
    return Task_RunSubactionWithArgs(task, name, nullptr, user, continuation);
}

bool Task_RunSubactionWithArgs(Task *task, const char *name, Dictionary *result, void *user,
                               TaskContinuation continuation) {
    Task_Check(task);
    THREAD_CHECK_MAIN();
    CHECK_POINTER(name);
    CHECK_POINTER(continuation);
    Task_LogAtLevel(task, 0, "Running subaction %s", name);
    std::optional<OutcomeTarget> outcome = FindOutcome(task, name);
    if (!outcome) {
        continuation(task, user, result);
        return true;
    }
    const TaskTypeDef *row = Task_GetTypeDef(task);
    const TaskKeptOutcome *kept = row != nullptr ? Task_FindKeptOutcome(row->name, name) : nullptr;
    if (kept != nullptr && !WithinLoopBound(task, kept->why))
        return true;
    if (outcome->form == nullptr)
        return Task_RunSubtask(task, outcome->name.c_str(), nullptr, user, continuation);
    Dictionary *arguments = Task_CopyDictionary(outcome->form);
    Dictionary_RemoveKey(arguments, "action");
    Task_RunSubtask(task, outcome->name.c_str(), arguments, user, continuation);
    Dictionary_Release(&arguments);
    return true;
}

bool Task_RunSubtask(Task *task, const char *name, Dictionary *arguments, void *user, TaskContinuation continuation) {
    Task_Check(task);
    THREAD_CHECK_MAIN();
    CHECK_POINTER(name);
    CHECK_POINTER(continuation);
    const TaskWorkflowHooks &hooks = Task_Hooks();
    std::string subtask = Task_ExpandWorkflowText(task, name);
    if (subtask.ends_with('?')) {
        subtask.pop_back();
        if (task->workflow == nullptr || hooks.hasTaskDefinition == nullptr ||
            !hooks.hasTaskDefinition(task->workflow, subtask.c_str())) {
            Task_Log(task, "Skipping subtask %s", subtask.c_str());
            continuation(task, user, nullptr);
            return true;
        }
    }
    Task_Log(task, "Running subtask %s", subtask.c_str());
    if (Task_IsCancelled(task)) {
        Task_Log(task, "Cancelled subtask %s", subtask.c_str());
        continuation(task, user, nullptr);
        return true;
    }
    if (WorkflowApp_IsShutdownRequested() && !StringView_EqualNoCase(task->name, kUnload) &&
        Task_FindAncestorByName(task, kUnload) == nullptr) {
        Task_Log(task, "Shutdown prevented subtask from running (%s)", subtask.c_str());
        Task_AddError(task, Task_Error_Cancelled);
        continuation(task, user, nullptr);
        return true;
    }
    Task *child = nullptr;
    if (task->workflow == nullptr || hooks.createTaskWithArgs == nullptr ||
        !hooks.createTaskWithArgs(task->workflow, subtask.c_str(), arguments, task, &child) || child == nullptr) {
        Task_AddError(task, Task_Error_MissingSubTask);
        continuation(task, user, nullptr);
        return true;
    }
    Task_SetCompletionCallback(child, user, continuation);
    Task_Start(child);
    JoinChain(task, child);
    return true;
}

bool Task_RunFinalSubtask(Task *task, const char *name, Dictionary *arguments, Dictionary *report, Dictionary *over) {
    CHECK_POINTER(report);
    FinalReport *final =
        new FinalReport{Task_CopyDictionary(report), over != nullptr ? Task_CopyDictionary(over) : nullptr};
    return Task_RunSubtask(task, name, arguments, final, OnFinalSubtaskDone);
}

bool Task_SetCompletionCallback(Task *task, void *user, TaskContinuation function) {
    return Task_SetSlot(&Task_Check(task)->completionCallback, user, reinterpret_cast<void *>(function));
}

Dictionary *Task_GetResult(Task *task) {
    return Task_Check(task)->result;
}

bool Task_RunSubactionForScript(Task *task, const char *name, const char *callbackId) {
    Task_Check(task);
    CHECK_POINTER(name);
    CHECK_POINTER(callbackId);
    if (FindOutcome(task, name) && !WithinLoopBound(task, kPageSubactionWhy))
        return true;
    InteropCallback *callback = Interop_AddCallback(callbackId, nullptr, Interop_QueueCallback);
    return Task_RunSubaction(task, name, callback, OnScriptSubactionDone);
}
