// Private layout of the task module, shared by its source files: the record, the workflow hooks, and the helpers the
// argument, status and lifecycle files all use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"
#include "workflow/task.h"
#include "workflow/taskapi.h"
#include "workflow/taskid.h"
#include "workflow/taskidrun.h"

// The part of the record plug-ins address: the class header, then the operations table.
struct TaskHead {
    Class header;
    const TaskApiTable *api;
};
static_assert(std::is_standard_layout_v<TaskHead>, "the head of a task is a binary interface");
static_assert(offsetof(TaskHead, api) == TASK_API_TABLE_OFFSET, "the table follows the class header");

// What a round that handed its place over still needs to complete: the result it ended with; or none, for a task
// that waited on a subtask it ends with (an outcome run with Task_CompleteWithResult, or its last subtask,
// Task_RunFinalSubtask, which adds the status it reports when that succeeded: report, then the subtask's result and
// over's items over it).
struct TaskRound {
    Dictionary *result;
    Dictionary *report;
    Dictionary *over;
};

// The rounds a task stands in for (tasks whose outcome took their place), the farthest first: what each one's final
// completion still needs once the task has completed, its id and its round. Rounds of one lane whose numbers and
// results repeat in a cycle (a loop's rounds are made at the same distances and end the same few ways) are kept as
// one run, so a loop of any length keeps a few runs; what comes off is exactly what went on, nearest first.
class TaskRoundList {
public:
    TaskRoundList() = default;
    TaskRoundList(TaskRoundList &&other) noexcept : runs_(std::move(other.runs_)) { other.runs_.clear(); }
    TaskRoundList &operator=(TaskRoundList &&other) noexcept;
    TaskRoundList(const TaskRoundList &) = delete;
    TaskRoundList &operator=(const TaskRoundList &) = delete;
    ~TaskRoundList() { Clear(); }

    bool Empty() const { return runs_.empty(); }
    // The runs kept (for measurements).
    size_t Runs() const { return runs_.size(); }
    // Adds the nearest round: its id (false, nothing added, for text that is not an id of 32 hexadecimal digits) and
    // what its completion needs, each Dictionary shared with an equal one already kept or copied.
    bool Push(const char *id, const TaskRound &round);
    bool Push(const char *id, Dictionary *result) { return Push(id, TaskRound{result, nullptr, nullptr}); }
    // Takes the nearest round off: writes its id and returns what it kept (one reference on each Dictionary). The list
    // is not empty.
    TaskRound PopRound(char id[CLASS_INSTANCE_ID_SIZE]);
    // The same, for a round that kept a result: that result.
    Dictionary *Pop(char id[CLASS_INSTANCE_ID_SIZE]);
    // Puts the rounds of the other list in front of these, the farthest first (the other list is left empty).
    void PutInFront(TaskRoundList &&farther);
    // Lets every round go (their results released).
    void Clear();

private:
    struct Run {
        TaskIdRun ids;                 // each id's tag is its round's index below
        std::vector<TaskRound> rounds; // the run's distinct rounds, one reference on each Dictionary
    };
    std::vector<Run> runs_;
};

// The tasks that wait each on the next alone, from the first down to the one that runs: each ended, and what is left
// of it once its outcome has completed is its completion alone. For each name, the newest of them with that name.
struct TaskChain {
    std::unordered_map<std::string, TaskOrdinal> newest; // by the name in lower case
};

// A task type that still does work of its own once one of its outcomes has completed, so that the task waits on
// that outcome with more than its completion left and joins no chain: a loop through that outcome keeps the task for
// every round until the event ends. The one list of them, which both the load's loop warning and the engine's bound
// read.
struct TaskKeptOutcome {
    const char *type;     // the task type's name
    const char *outcomes; // its outcomes that keep it, comma-separated
    const char *why;      // what the task still does once such an outcome has completed
};
// The rows (a page's subaction, which any task may run, is bounded too but has no row: its name is the page's).
std::span<const TaskKeptOutcome> Task_KeptOutcomes();
// The row of the type (any case) when the outcome is one of those that keep it; null otherwise.
const TaskKeptOutcome *Task_FindKeptOutcome(std::string_view type, std::string_view outcome);
// The most rounds a loop through a kept outcome runs: the task of the round past it fails with
// Task_Error_LoopBound and takes no outcome. 10,000 unless set; tests set a small bound (0 restores the default).
constexpr uint32_t TASK_LOOP_ROUNDS_MAX = 10000;
void Task_SetLoopRoundsMax(uint32_t rounds);
uint32_t Task_GetLoopRoundsMax();

struct Task {
    TaskHead head;              // always first
    const TaskTypeDef *typeDef; // exchanged atomically
    bool typeRetained;          // typeDef is held in its task-type list
    void *handler;              // made by the type row's create function
    std::string name;
    std::string label; // the log label
    TaskLogSink logSink;
    void *logSinkUser;
    std::mutex logLock; // one text at a time reaches the sink, whichever thread logs
    char defaultStore[TASK_DEFAULT_STORE_SIZE];
    std::shared_mutex statusLock; // guards status
    double startTime;
    double endTime;
    Dictionary *args;
    Dictionary *status;
    Dictionary *macros;
    Dictionary *result;        // made when completion begins
    Task *parent;              // not referenced
    Workflow *workflow;        // not referenced
    CertStoreList *certStores; // made on first use
    bool attribute;
    bool ending;
    bool completed;
    bool workerMode;
    bool cancelRequested;
    bool observingStatus; // between start and final completion
    Callback macroCallback;
    Callback completionCallback;
    TaskRoundList handedOver; // the tasks this one stands in for
    // The chain of waiting tasks it belongs to (none while nothing waits on it alone and it waits on nothing alone),
    // the older task of its name in that chain when it joined, and the task it waits on there.
    std::shared_ptr<TaskChain> chain;
    std::optional<TaskOrdinal> olderOfName;
    std::optional<TaskOrdinal> waitsOn;
    // Its round in a loop through an outcome that keeps it (0 until it runs one), and whether it failed at the bound.
    uint32_t keptRound;
    bool loopBounded;
};

// Checks the pointer and the class tag (fatal otherwise); the task.
Task *Task_Check(Task *task);
// The installed workflow hooks (entries may be null).
const TaskWorkflowHooks &Task_Hooks();
// The instance id of the task (the notifications' target).
inline const char *Task_Id(const Task *task) {
    return task->head.header.InstanceId;
}
// The text with the workflow's macros expanded (the application's when the task has no workflow that answers).
std::string Task_ExpandWorkflowText(Task *task, std::string_view text);
// Stores the function and its user in the slot, without a reference (a null function empties it); true.
inline bool Task_SetSlot(Callback *slot, void *user, void *function) {
    return function != nullptr ? Callback_Set(slot, false, user, function) : Callback_Clear(slot);
}
// Stops recording the task's status changes (a task destroyed while it runs as well); nothing when not recording.
void Task_StopObservingStatus(Task *task);
// Lets go of the tasks the task stands in for, without completing them (it goes before its own completion).
void Task_DropHandedOver(Task *task);
// A new Dictionary with the source's items copied in (an empty one for null).
Dictionary *Task_CopyDictionary(Dictionary *source);
