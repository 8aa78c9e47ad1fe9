// The queue task type: one subtask at a time, the first failure ends the task, progress as completed / total.
#include "workflow/queue.h"

#include <iterator>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"

namespace {

// Runs a list of named subtasks for one task, driven by notifications instead of a loop.
// Queue/Start reports the opening counts and fires Queue/NextTask; that handler takes the next
// entry and starts it, and its completion counts it and fires NextTask again. The last entry takes
// another way: its final report is prepared beforehand and handed to the task machinery together
// with the action. Two counters carry the state between these steps, next for the entry to start
// and completed for those that succeeded. The list has to be filled before the first NextTask
// arrives, because an empty one completes the task.
constexpr const char *kSender = "Queue";

// Actions loaded from the task's "actions" have null arguments; those added with arguments own a
// copy, which ClearActions releases because the struct has no destructor for it.
struct Action {
    std::string name;
    Dictionary *arguments; // owned, or null
};

} // namespace

struct Queue {
    Class header;
    Task *task; // not referenced: the task owns the handler
    Callback progress;
    // Counts successes. While a subtask started by OnNextTask runs, next is already one ahead of
    // it.
    uint64_t completed;
    // Index of the entry to start next; it moves on before the subtask starts, not when it ends.
    uint64_t next;
    std::vector<Action> actions;
    // Remembers whether Create added the Task/Start observer, so that Queue_Delete removes it just
    // in that case.
    bool observesTaskStart;
    // A copy of the task's instance id, so that Queue_Delete can name the observed task without
    // reading the task itself.
    std::string taskId;
};

namespace {

// Stops on null or on an object of another class before the cast; the notification handlers and
// the subtask completion receive the queue as an untyped pointer and go through here first.
Queue *Checked(void *pointer) {
    CHECK_POINTER(pointer);
    CHECK_TAG(pointer, QUEUE_CLASS_ID, Class_GetClassId(pointer));
    return static_cast<Queue *>(pointer);
}

const char *QueueId(Queue *queue) {
    return Class_ConvertToInstanceId(queue);
}

// The order matters: ProgressCounts fills the keys by index, and RunLastAction removes the same
// keys again.
constexpr const char *kCountKeys[] = {"completeActions", "totalActions", "progress"};

// The counts a progress report holds with so many actions done.
Dictionary *ProgressCounts(Queue *queue, uint64_t completed) {
    // The total is read at each report, so actions added during the run lower the fraction: 2 of 4
    // gives 0.5, and with a fifth action queued the same 2 give 0.4.
    const uint64_t total = queue->actions.size();
    Dictionary *status = Dictionary_Create();
    Dictionary_SetInt64ByKey(status, kCountKeys[0], static_cast<int64_t>(completed));
    Dictionary_SetInt64ByKey(status, kCountKeys[1], static_cast<int64_t>(total));
    // An empty queue reports 0.0 instead of dividing zero by zero.
    Dictionary_SetFloat64ByKey(status, kCountKeys[2],
                               total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total));
    return status;
}

// The callback gets the dictionary itself, not a copy, so what it writes there stays in the
// caller's report.
void CallProgress(Queue *queue, Dictionary *status, uint64_t completed) {
    void *user = nullptr;
    QueueProgressFunction function = nullptr;
    if (Callback_GetAs(&queue->progress, &user, &function))
        function(queue, user, status, completed, queue->actions.size());
}

// Later steps win over earlier ones: the subtask's result is merged over the counts, so a
// "progress" key in it replaces the computed fraction, and the callback then sees and may change
// the merged report before it is published.
void ReportProgress(Queue *queue, Dictionary *result) {
    Dictionary *status = ProgressCounts(queue, queue->completed);
    if (result != nullptr)
        Dictionary_Merge(status, result, DictionaryMerge_Overwrite);
    CallProgress(queue, status, queue->completed);
    Task_UpdateStatus(queue->task, status);
    Dictionary_Release(&status);
}

// The last action: once it has succeeded, the queue reports all its actions done (the counts, the action's result
// over them, then what the progress callback adds) and the task ends with the action's result, as after any action;
// the task machinery does that itself, so that the queue's task has nothing of its own left to run after the action
// (a loop back to the queue through its action then keeps it as a round).
void RunLastAction(Queue *queue, const std::string &name, Dictionary *arguments) {
    // The report is made before the action runs and describes the state after its success, hence
    // the + 1: for the third of three actions it says 3 of 3. The queue's own counter stays at 2.
    Dictionary *report = ProgressCounts(queue, queue->completed + 1);
    // The callback works on a copy of the counts. Removing the three count keys afterwards leaves
    // just what it added, so a change it makes to one of those keys is dropped here.
    Dictionary *added = Dictionary_Create();
    Dictionary_Merge(added, report, DictionaryMerge_Overwrite);
    CallProgress(queue, added, queue->completed + 1);
    for (const char *key : kCountKeys)
        Dictionary_RemoveKey(added, key);
    // Null instead of an empty dictionary tells the callee that the callback added nothing.
    Task_RunFinalSubtask(queue->task, name.c_str(), arguments, report, Dictionary_GetCount(added) > 0 ? added : nullptr);
    Dictionary_Release(&added);
    Dictionary_Release(&report);
}

bool OnSubtaskComplete(Task *, void *user, Dictionary *result) {
    Queue *queue = Checked(user);
    // A result decides by its "successful" flag, and a result without that flag counts as failed.
    // Without any result, the task's error count decides.
    const bool successful = result != nullptr ? Dictionary_GetOptionalBooleanByKey(result, "successful").value_or(false)
                                              : Task_GetErrorCount(queue->task) <= 0;
    if (successful) {
        queue->completed++;
        ReportProgress(queue, result);
        // False here after a success means that the list was shortened while the subtask ran, for
        // example by Queue_Clear; the task then completes with this result.
        if (queue->next < queue->actions.size()) {
            // Fired with a delay, so the next subtask does not start inside the completion of this
            // one. The result travels along as the info, which OnNextTask uses as the task's
            // result if the task was cancelled meanwhile.
            NotificationCenter_FireAfterDelay(kSender, "NextTask", QueueId(queue), 0, result);
            // Gives back the reference OnNextTask took for this subtask. It comes last on both
            // paths, since it may delete the queue.
            Class_Release(&user);
            return true;
        }
    }
    // Reached on failure: the entries still in the list are not started.
    Task_Complete(queue->task, result);
    Class_Release(&user);
    return true;
}

bool OnNextTask(void *user, const char *, const char *, const char *, Dictionary *info) {
    Queue *queue = Checked(user);
    // An empty list is no error: the task ends at once with the info it was given, which is null
    // when the step comes from OnQueueStart.
    if (queue->actions.empty()) {
        Task_Complete(queue->task, info);
        return true;
    }
    // Checked between actions; the info is the result of the action before, so a cancelled queue
    // still ends with the last result it had.
    if (Task_IsCancelled(queue->task)) {
        Task_Log(queue->task, "Cancelled next task");
        Task_Complete(queue->task, info);
        return true;
    }
    // A stray NextTask must neither read past the list nor complete the task again, so it is just
    // logged.
    if (queue->next >= queue->actions.size()) {
        Task_Log(queue->task, "Queue already ran its last action");
        return true;
    }
    // Advancing next before the start keeps another NextTask that arrives during the start from
    // running the same entry twice.
    Action &action = queue->actions[queue->next++];
    Task_Log(queue->task, "Next task %s", action.name.c_str());
    // Counted from 1 for display: with nothing completed yet, the first action shows as 1.
    Task_SetStatusNumber(queue->task, "currentAction", static_cast<double>(queue->completed + 1));
    const std::string name = action.name; // the list may change while the subtask starts
    // next has already moved on, so in a list of three it goes from 2 to 3 for the last entry and
    // equals the size.
    if (queue->next == queue->actions.size()) {
        RunLastAction(queue, name, action.arguments);
        return true;
    }
    // Held until the subtask's completion, which may come after the task let go of its handler.
    Class_AddRef(queue);
    Task_RunSubtask(queue->task, name.c_str(), action.arguments, queue, OnSubtaskComplete);
    return true;
}

bool OnQueueStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Queue *queue = Checked(user);
    // Errors recorded before the start end the task without running any action.
    if (Task_GetErrorCount(queue->task) > 0) {
        Task_Complete(queue->task, nullptr);
        return true;
    }
    // A queue runs its list once; a second start after the last action would complete the task a second time.
    if (queue->next > 0 && queue->next >= queue->actions.size()) {
        Task_Log(queue->task, "Queue already ran its last action");
        return true;
    }
    // Publishes the opening counts, such as 0 of 3, before the first action can change the status.
    ReportProgress(queue, nullptr);
    NotificationCenter_Fire(kSender, "NextTask", QueueId(queue), nullptr);
    return true;
}

bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Queue *queue = Checked(user);
    // Only a missing "actions" is an error. One that is present but yields no action goes on to
    // OnNextTask, which completes the task normally.
    if (!Task_HasArg(queue->task, "actions")) {
        Task_Log(queue->task, "\"actions\" argument not defined");
        Task_AddError(queue->task, Task_Error_MissingArg);
        Task_Complete(queue->task, nullptr);
        return true;
    }
    Queue_LoadActions(queue);
    Queue_Start(queue);
    return true;
}

void ClearActions(Queue *queue) {
    for (Action &action : queue->actions)
        if (action.arguments != nullptr)
            Dictionary_Release(&action.arguments);
    queue->actions.clear();
}

// The observers go first, so no notification can reach the freed queue, and their removal needs
// the instance id, so untracking has to wait until after them.
void Queue_Delete(void **object) {
    Queue *queue = Checked(*object);
    *object = nullptr;
    if (queue->observesTaskStart)
        NotificationCenter_RemoveInstanceObserver("Task", "Start", queue->taskId.c_str(), queue, OnTaskStart);
    NotificationCenter_RemoveInstanceObserver(kSender, "Start", QueueId(queue), queue, OnQueueStart);
    NotificationCenter_RemoveInstanceObserver(kSender, "NextTask", QueueId(queue), queue, OnNextTask);
    ClearActions(queue);
    Callback_Clear(&queue->progress);
    Class_UntrackInstance(queue);
    delete queue;
}

Queue *Create(Task *task, bool embedded) {
    CHECK_POINTER(task);
    Queue *queue = new Queue();
    Class_Construct(queue, QUEUE_CLASS_ID, Queue_Delete);
    // Tracking must precede the observers, which are registered under the queue's instance id.
    Class_TrackInstance(queue);
    queue->task = task;
    queue->taskId = Class_ConvertToInstanceId(task);
    queue->observesTaskStart = !embedded;
    if (!embedded)
        NotificationCenter_AddInstanceObserver("Task", "Start", queue->taskId.c_str(), queue, OnTaskStart);
    NotificationCenter_AddInstanceObserver(kSender, "Start", QueueId(queue), queue, OnQueueStart);
    NotificationCenter_AddInstanceObserver(kSender, "NextTask", QueueId(queue), queue, OnNextTask);
    return queue;
}

} // namespace

void *Queue_Create(Task *task) {
    return Create(task, false);
}

Queue *Queue_CreateEmbedded(Task *task) {
    return Create(task, true);
}

bool Queue_LoadActions(Queue *queue) {
    Checked(queue);
    Dictionary *args = Task_GetArgs(queue->task);
    Dictionary_ForEachStringByKey(args, "actions", [queue](const std::string &text) {
        // Macros are expanded once, at loading; a value that an earlier action changes later does
        // not alter the names already queued.
        const std::string name = Task_ExpandMacros(queue->task, text);
        queue->actions.push_back({name, nullptr});
        return true;
    });
    return true;
}

bool Queue_AddAction(Queue *queue, const char *name, Dictionary *arguments) {
    Checked(queue);
    CHECK_POINTER(name);
    Dictionary *copy = nullptr;
    if (arguments != nullptr) {
        copy = Dictionary_Create();
        Dictionary_Merge(copy, arguments, DictionaryMerge_Overwrite);
        // Sends the lines of a dump of this copy to the task's log.
        Dictionary_SetPrintCallback(copy, queue->task, Task_PrintLine);
        Task_Log(queue->task, "New action %s", name);
        // The dump goes through a redacted copy, so the stored arguments keep their real values.
        Task_DumpDictionary(queue->task, copy);
    }
    // The list takes over the copy here; ClearActions releases it.
    queue->actions.push_back({name, copy});
    return true;
}

bool Queue_Clear(Queue *queue) {
    // Neither next nor completed is reset, so a queue that has already started goes on at index
    // next in whatever is added afterwards.
    ClearActions(Checked(queue));
    return true;
}

bool Queue_SetProgressCallback(Queue *queue, void *user, QueueProgressFunction function) {
    Checked(queue);
    Callback_Clear(&queue->progress);
    return Callback_Set(&queue->progress, false, user, reinterpret_cast<void *>(function));
}

bool Queue_Start(Queue *queue) {
    return NotificationCenter_FireAfterDelay(kSender, "Start", QueueId(Checked(queue)), 0, nullptr);
}

uint64_t Queue_GetActionCount(Queue *queue) {
    return Checked(queue)->actions.size();
}

const char *Queue_GetActionName(Queue *queue, uint64_t index) {
    Checked(queue);
    // The text belongs to the entry, so adding or clearing actions may invalidate the pointer.
    return index < queue->actions.size() ? queue->actions[index].name.c_str() : nullptr;
}

Dictionary *Queue_GetActionArguments(Queue *queue, uint64_t index) {
    Checked(queue);
    // Null means either an index past the end or an action without arguments; compare with the
    // count to tell them apart.
    return index < queue->actions.size() ? queue->actions[index].arguments : nullptr;
}

int32_t Queue_Release(Queue **queue) {
    CHECK_POINTER(queue);
    return Class_Release(reinterpret_cast<void **>(queue));
}

void Queue_RegisterTypes() {
    // Static storage keeps the rows valid after this function returns.
    static constexpr TaskTypeDef kTypes[] = {
        {"Queue", Queue_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
