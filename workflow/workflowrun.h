// The WorkflowRun task type, which runs a whole workflow document as one task (fetched from a URL or given inline,
// its events rewritten so that the run's macros are set first), and the global run: every WorkflowRun/Start request
// becomes a task named "global" whose end is answered with WorkflowRun/Stop and then WorkflowRun/Complete aimed at
// the requester. Main thread only.
#pragma once

#include <cstdint>
#include <string>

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
// Cancels every unfinished global run, as a lost requester does: its workflow's running tasks are cancelled and its
// "unload" queued, so the run ends through its Stop. The number of runs told.
int32_t WorkflowRun_StopGlobal();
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

// ---- The elevated worker -----------------------------------------------------------------------------------------
// A run whose "elevated" argument is true, in a process that is not elevated, hands its document to an elevated copy
// of the program started in the workflow-worker mode (--wfworker) and linked to this process by the notification
// endpoint: WorkflowRun/Start goes across, WorkflowRun/Complete comes back.

// The task's "elevated" argument is true and the process is not elevated.
bool WorkflowRun_NeedsElevation(Task *task);
// The worker's argument text: the given arguments, then --debugfileid=elevated --wfworker --wfendpoint="URL"
// --session="ID", then --skin, --debug, --debugfile and --verbose as this process's command line has them, unless
// the text has them already.
std::string WorkflowRun_BuildWorkerArguments(const std::string &arguments, const char *endpointUrl,
                                             const char *session, const char *ownCommandLine);
// The task's "arguments" as the start of the worker's command line: each item of a List stays exactly one argument
// whatever its macros expand to; a text is cut into arguments as written and each, once expanded, stays one.
std::string WorkflowRun_GetWorkerArguments(Task *task);
// Starts the worker for the run (its handler); false, with "Launch_Error_RunElevated" and the task completed, when it
// cannot be started.
bool WorkflowRun_LaunchElevated(void *handler);
// Fires WorkflowRun/Start for the worker (canLocal false) with the run's arguments, macros, analytics properties and
// progress ids; true.
bool WorkflowRun_SendRemote(void *handler);
// The worker's WorkflowRun/Complete aimed at the task: errors, warnings and exit code taken over, task completed.
bool WorkflowRun_OnRunComplete(void *user, const char *sender, const char *notification, const char *target,
                               Dictionary *info);
// The task's Task/Complete: the endpoint is no longer observed for the run.
bool WorkflowRun_OnTaskComplete(void *user, const char *sender, const char *notification, const char *target,
                                Dictionary *info);
// The worker launch's macro resolver: "task.path" expands {path} in the context of the run's task of that name.
bool WorkflowRun_ResolveTaskMacro(Task *task, void *user, const char *name, char *buffer, uint32_t size);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void WorkflowRun_RegisterTypes();
