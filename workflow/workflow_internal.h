// Private layout of the workflow record, shared by the workflow's source files and its operations table.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"

struct CertStoreTable;
struct Dictionary;
struct Task;
struct TaskScheduler;
struct TaskSchedulerItem;
struct WorkflowApiTable;

struct WorkflowScheduleContext;

// One live task: the list holds one reference; the parent (not referenced) is a live task or null.
struct WorkflowTaskEntry {
    Task *task;
    Task *parent;
};

// An event whose task has started and not completed.
struct WorkflowRunningEvent {
    std::string taskId;
    TaskSchedulerItem *item;
};

struct Workflow {
    Class header;
    const WorkflowApiTable *api; // right after the header: plug-ins find it there
    char sender[40] = {};
    Dictionary *definitions = nullptr;
    TaskTypeList taskTypes{};
    std::list<WorkflowTaskEntry> tasks;
    std::list<WorkflowRunningEvent> runningEvents;
    std::vector<WorkflowScheduleContext *> contexts; // every scheduled event's context, until its completion
    TaskScheduler *scheduler = nullptr;
    double nextTick = 0;
    CertStoreTable *certStores = nullptr;
    Dictionary *status = nullptr;
    Dictionary *macros = nullptr;
    Dictionary *analytics = nullptr;
    Task *ownerTask = nullptr;
    bool useApplicationTaskTypes = true;
    bool isGlobal = false;
    bool processObserved = false;
    void *macroUser = nullptr;
    WorkflowMacroCallback macroCallback = nullptr;
    void *logSinkUser = nullptr;
    WorkflowLogSink logSink = nullptr;
    std::mutex logLock; // its own lines and its tasks' lines, from any thread, reach the sink one text at a time
};
