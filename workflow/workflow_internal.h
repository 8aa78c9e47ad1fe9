// Private layout of the workflow record, shared by the workflow's source files and its operations table.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core-class.h"
#include "workflow/taskid.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"

struct CertStoreTable;
struct Dictionary;
struct Task;
struct TaskScheduler;
struct TaskSchedulerItem;
struct WorkflowApiTable;

struct WorkflowScheduleContext;

// One warning for each loop of the definitions that passes through an outcome keeping its task every round (the
// task types of Task_KeptOutcomes), naming its tasks, why it grows and its bound; the load logs them.
std::vector<std::string> Workflow_FindKeptLoops(Dictionary *definitions);

// One live task: the list holds one reference. Its parent and children are entries of the same list, linked both
// ways, so that a parent, a child count or a subtree is found without a walk of the whole list.
struct WorkflowTaskEntry {
    Task *task;
    uint64_t sequence; // creation order
    WorkflowTaskEntry *parent = nullptr;
    WorkflowTaskEntry *firstChild = nullptr; // children oldest first
    WorkflowTaskEntry *lastChild = nullptr;
    WorkflowTaskEntry *previousSibling = nullptr;
    WorkflowTaskEntry *nextSibling = nullptr;
    int32_t childCount = 0;
};

// The live tasks in creation order, each found by its task in constant time.
class WorkflowTaskList {
public:
    WorkflowTaskList() = default;
    WorkflowTaskList(const WorkflowTaskList &) = delete;
    WorkflowTaskList &operator=(const WorkflowTaskList &) = delete;

    // The task's entry; null when the task is not live.
    WorkflowTaskEntry *Find(const Task *task) const;
    // Appends the task, whose reference the list takes over, as the newest child of the parent when that is live.
    void Add(Task *task, Task *parent);
    // Takes the entry out of the list; its children keep living without a parent. The caller gets the list's
    // reference on the task.
    Task *Unlink(WorkflowTaskEntry *entry);
    // Puts the entry's only child where the entry is among its parent's children and takes the entry out of the
    // list. The caller gets the list's reference on the entry's task.
    Task *HandOver(WorkflowTaskEntry *entry);
    // The entry's task and its live descendants, newest first.
    std::vector<Task *> Subtree(const WorkflowTaskEntry *entry) const;
    // Empties the list; the tasks with the list's references, oldest first.
    std::vector<Task *> TakeAll();

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    // Oldest first.
    const std::list<WorkflowTaskEntry> &Entries() const { return entries_; }

private:
    std::list<WorkflowTaskEntry> entries_;
    std::unordered_map<const Task *, std::list<WorkflowTaskEntry>::iterator> index_;
    uint64_t nextSequence_ = 0;
};

// An event whose task has started and not completed.
struct WorkflowRunningEvent {
    std::string taskId;
    TaskSchedulerItem *item;
    uint64_t firstTaskSeq; // the number of the first task it made
};

struct Workflow {
    Class header;
    const WorkflowApiTable *api; // right after the header: plug-ins find it there
    char sender[40] = {};
    Dictionary *definitions = nullptr;
    TaskTypeList taskTypes{};
    WorkflowTaskList tasks;
    std::list<WorkflowRunningEvent> runningEvents;
    // Finished tasks that left the live tasks with a round of a loop, each batch held until the notification fired
    // when it left has been delivered: by then the Complete each fired before has reached every observer.
    std::list<std::vector<Task *>> leaving;
    std::vector<WorkflowScheduleContext *> contexts; // every scheduled event's context, until its completion
    TaskScheduler *scheduler = nullptr;
    double nextTick = 0;
    CertStoreTable *certStores = nullptr;
    Dictionary *status = nullptr;
    Dictionary *macros = nullptr;
    Dictionary *analytics = nullptr;
    Task *ownerTask = nullptr;
    // Its tasks' ids: the lane and the number of the next task made (workflow/taskid.h).
    uint64_t taskLane = TaskId_NewLane();
    uint64_t nextTaskSeq = 0;
    bool useApplicationTaskTypes = true;
    bool isGlobal = false;
    bool processObserved = false;
    void *macroUser = nullptr;
    WorkflowMacroCallback macroCallback = nullptr;
    void *logSinkUser = nullptr;
    WorkflowLogSink logSink = nullptr;
    std::mutex logLock; // its own lines and its tasks' lines, from any thread, reach the sink one text at a time
};
