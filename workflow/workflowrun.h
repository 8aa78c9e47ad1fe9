// The WorkflowRun task type, which runs a whole workflow document as one task (fetched from a URL or given inline,
// its events rewritten so that the run's macros are set first), and the global run: every WorkflowRun/Start request
// becomes a task named "global" whose end is answered with WorkflowRun/Stop and then WorkflowRun/Complete aimed at
// the requester. Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct Task;

constexpr uint32_t WORKFLOWRUN_CLASS_ID = 0x42682e29;

// The create function of the "WorkflowRun" row: the handler of the task (one reference), observing its task.
void *WorkflowRun_Create(Task *task);

// What an elevated run hands over to: runs the prepared document in the elevated worker; false when it cannot (the
// run then fails). The elevated worker installs it (null: none).
typedef bool (*WorkflowRunElevatedHandler)(Task *task, Dictionary *document);
bool WorkflowRun_SetElevatedHandler(WorkflowRunElevatedHandler handler);

// Starts the global run: observes WorkflowRun/Start and WorkflowRun/Stop for every target. A second call is fatal.
bool WorkflowRun_InitGlobal();
// Ends it: observers removed, unfinished global runs dropped, the count back to 0; nothing when not started.
bool WorkflowRun_UninitGlobal();
// The endpoint of the global and elevated runs (not referenced; null: none).
bool WorkflowRun_SetEndPoint(void *endpoint);
// The number of global runs under way; true.
bool WorkflowRun_GetActiveCount(int32_t *count);

// Rewrites a fetched document for the run of the task: "_progress" entries, the owner's progress ids, the "load"
// event as the macro task that sets the run's macros ("workflowUrl" etc. for a non-empty URL), and the events named
// by the "start", "load" and "unload" arguments; the id names the moved-away events. For the run and its tests.
bool WorkflowRun_PrepareDocument(Task *task, Dictionary *document, const char *url, const char *id);
// Moves the document's own event task away to "<event>.<id>" and the task named by the event's argument (when it
// differs from the event) in its place, with "_name" set to the argument; true.
bool WorkflowRun_RebindEvent(Task *task, Dictionary *document, const char *event, const char *id);
