// The workflow manager: the process-wide controller through which pages run product workflows. A page adds a
// workflow document; the global WorkflowRun loads it, and the manager keeps a reference to every workflow a run
// creates here and drives each global one through whole-workflow actions ("state", "start", "install", "uninstall",
// "update", "repair", "launch", "apply", "unload"): it tracks which actions each workflow offers now, runs or queues
// requested actions under two limits, carries actions along the dependencies between workflows and unloads them all
// on request. Once a tick it starts queued actions, works out the overall progress, re-runs "state" when asked to,
// and tells the pages (WorkflowManager/Status, the Task* relays, Activate and Deactivate) with the manager's
// instance id as the target.
//
// While activated (a queueable action other than "state" runs) the machine is kept awake when autoPreventSystemSleep
// is set; the lock is dropped when the last such action ends, at WorkflowManager_Uninit, and with the process.
//
// Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct InteropCallback;
struct Workflow;

constexpr uint32_t WORKFLOWMANAGER_CLASS_ID = 0xa36e5270;

// Default lists: the actions that count toward the limits and may wait in a queue, those whose progress counts, and
// those carried to dependencies ("!name": the action itself, before the workflow; "~name": only for that action).
constexpr const char *WORKFLOWMANAGER_QUEUE_TASK_NAMES = "state,start,install,uninstall,update,repair";
constexpr const char *WORKFLOWMANAGER_PROGRESS_TASK_NAMES = "start,install,uninstall,update,repair";
constexpr const char *WORKFLOWMANAGER_DEPENDENCY_TASK_NAMES = "install,!uninstall,update,~repair";

// Decides whether a workflow URL may be added: (url text, null for inline content; user) -> allowed.
typedef bool (*WorkflowManagerUrlFilter)(const char *url, void *user);
// A native add or unload callback: (user, message).
typedef void (*WorkflowManagerCallback)(void *user, Dictionary *message);

struct WorkflowManagerRecord;

// The one record (tracked while initialised; its instance id is the target of the manager's notifications).
WorkflowManagerRecord *WorkflowManager_Get();
const char *WorkflowManager_GetInstanceId();

// Once: tracks the record, installs flow control and, except in the elevated worker, subscribes; true.
bool WorkflowManager_Init();
// Defaults, the queues and lists, the dependency chain and the observers of tasks, workflow events and runs; true.
bool WorkflowManager_Subscribe();
// Removes what WorkflowManager_Subscribe added, drops the workflows held and the keep-awake lock; true.
bool WorkflowManager_Unsubscribe();
// Nothing unless initialised: unsubscribes, removes flow control and resets the record with a new id; true.
bool WorkflowManager_Uninit();

// Adds a workflow from the request ({"url"} or, when unsecure workflows are allowed, {"content"}); the callback is
// told which workflow the request produced. False (ERROR line, nothing fired) when refused.
bool WorkflowManager_Add(Dictionary *request, InteropCallback *callback);
// WorkflowManager_Add with {"url": url} and a native callback.
bool WorkflowManager_AddUrl(const char *url, void *user, WorkflowManagerCallback function);
bool WorkflowManager_SetUrlFilter(void *user, WorkflowManagerUrlFilter filter);
// Unloads every global workflow, then calls back (a page callback, or null); ignored while unloading. True.
bool WorkflowManager_Unload(InteropCallback *callback);
bool WorkflowManager_UnloadNative(void *user, WorkflowManagerCallback function);

// Runs or queues the first action of the comma list that the workflow defines; false when refused.
bool WorkflowManager_RunAction(Workflow *workflow, const char *names, Dictionary *arguments, bool mayStart,
                               bool followDependencies);
// Runs the named action on the workflow of that id (null: on every workflow) where it is available.
bool WorkflowManager_RunAvailable(const char *name, const char *workflowId);
bool WorkflowManager_SetAvailable(Workflow *workflow, const char *name, bool available);
bool WorkflowManager_ClearAvailable(Workflow *workflow);
bool WorkflowManager_AddDependency(const char *id, const char *dependencyId);

bool WorkflowManager_IsActive();
bool WorkflowManager_IsUnloading();
// Active actions other than "state", and active "state" actions.
int32_t WorkflowManager_CountActiveActions();
int32_t WorkflowManager_CountActiveStateActions();
// Actions waiting in the two queues.
int32_t WorkflowManager_CountQueuedActions();

// The main-loop step: queue drain, overall progress, periodic "state", coalesced status; true.
bool WorkflowManager_UpdateProgress();
bool WorkflowManager_FireStatus();
// The last overall progress (integer percent; negative: unknown).
int32_t WorkflowManager_GetProgress();

// Settings.
bool WorkflowManager_SetMaximumActiveTasks(int32_t count);
int32_t WorkflowManager_GetMaximumActiveTasks();
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t count);
int32_t WorkflowManager_GetMaximumActiveStateTasks();
// -1 disables the automatic re-run; 30 or more is kept; anything else becomes 30.
bool WorkflowManager_SetStateInterval(int32_t seconds);
int32_t WorkflowManager_GetStateInterval();
bool WorkflowManager_SetQueueTaskNames(const char *names);
bool WorkflowManager_SetProgressTaskNames(const char *names);
bool WorkflowManager_SetDependencyTaskNames(const char *names);
bool WorkflowManager_SetAutoStart(bool on);
bool WorkflowManager_GetAutoStart();
bool WorkflowManager_SetAutoPreventSystemSleep(bool on);
bool WorkflowManager_GetAutoPreventSystemSleep();
bool WorkflowManager_SetFlowControl(bool on);
bool WorkflowManager_GetFlowControl();
