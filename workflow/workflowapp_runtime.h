// The workflow application while the process runs and when it ends: the registry of running tasks and workflows with
// the analytics events of finished tasks, the main-loop step with its meter statistics, shutdown, bandwidth limits,
// worker exit, and the restart and implode requests carried out at exit. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Dictionary;

// ---- Task registry -------------------------------------------------------------------------------------------------

// A task other than one named "global" (any case) runs, in this process or the other one.
bool WorkflowApp_HasRunningTasks();
// The workflow of the task; outermost: the outermost workflow below one named "Global". False when the task is not
// registered (or, outermost, when a recorded parent task has no workflow); the buffer always ends terminated.
bool WorkflowApp_GetTaskWorkflow(const char *taskId, bool outermost, char *buffer, size_t size);
// The task belongs to the workflow, directly or (through parents) inside a workflow that a task of it runs.
bool WorkflowApp_IsTaskInWorkflow(const char *taskId, const char *workflowId, bool throughParents);
// The workflow is the ancestor or nested in it, at any depth.
bool WorkflowApp_IsWorkflowWithin(const char *workflowId, const char *ancestorId);
// The workflow run by the last task the workflow started; false when none or when it does not fit the buffer.
bool WorkflowApp_GetChildWorkflow(const char *workflowId, char *buffer, size_t size);

// ---- Main-loop step and exit ---------------------------------------------------------------------------------------

// One main-loop step: statistics and status once a second, interop loads, the main event queue, meters and web
// caches, the notification pump, released interop objects, analytics, worker exit; always true.
bool WorkflowApp_Tick();
// Before init true; after init whether the worker may end (its peer left and no global run is active).
bool WorkflowApp_IsReadyToExit();
// The global workflow run has runs under way.
bool WorkflowApp_IsGlobalRunActive();
// Waits on the calling thread's wake signal at most that long; the result of Thread_Sleep.
bool WorkflowApp_Wait(uint32_t milliseconds);
// Fires WorkflowApp/Status with the values at the next pump; the result of the fire.
bool WorkflowApp_FireStatus(Dictionary *values);
// Observes the endpoint's Disconnected notification (its instance id as the target); a worker whose peer left
// becomes ready to exit once no global run is active. True.
bool WorkflowApp_ObserveEndPoint(const char *endpointId);

bool WorkflowApp_SetRestart(bool restart);
bool WorkflowApp_GetRestart();
bool WorkflowApp_SetRestartElevated(bool elevated);
bool WorkflowApp_GetRestartElevated();
// The program to start (init sets the program's own path).
bool WorkflowApp_SetRestartPath(const char *path);
std::string WorkflowApp_GetRestartPath();
bool WorkflowApp_SetRestartArguments(const char *arguments);
std::string WorkflowApp_GetRestartArguments();
// Appends a blank unless the arguments are empty, then "--" when withDashes, then the text; true.
bool WorkflowApp_AddRestartArgument(std::string_view argument, bool withDashes);
// The file removed at exit; empty: none.
bool WorkflowApp_SetImplodePath(const char *path);
std::string WorkflowApp_GetImplodePath();
// Makes the program's own file the implode path when it exists; false (path unchanged) otherwise.
bool WorkflowApp_ImplodeDefault();
int32_t WorkflowApp_GetExitCode();
bool WorkflowApp_SetExitCode(int32_t code);
bool WorkflowApp_GetPreventSystemShutdown();
bool WorkflowApp_SetPreventSystemShutdown(bool prevent);
// Bytes per second for one direction of a meter pair; negative: no limit; 0 to 1023 become 1024. True.
bool WorkflowApp_SetLocalReadBandwidth(int32_t bytesPerSecond);
bool WorkflowApp_SetLocalWriteBandwidth(int32_t bytesPerSecond);
bool WorkflowApp_SetRemoteReadBandwidth(int32_t bytesPerSecond);
bool WorkflowApp_SetRemoteWriteBandwidth(int32_t bytesPerSecond);

// ---- For WorkflowApp_Init and WorkflowApp_Uninit ------------------------------------------------------------------

// Creates the registry and status, installs the observers and starts the global run.
void WorkflowApp_StartRuntime();
// Cancels the unfinished global runs and steps the main loop until each has ended with its Stop, or a bounded time has
// passed; nothing when none runs.
void WorkflowApp_StopGlobalRuns();
// Drains the queues, stops the global run, removes the observers and returns everything to its constructed state.
void WorkflowApp_StopRuntime();
// The registry's part of the two.
void WorkflowAppRegistry_Start();
void WorkflowAppRegistry_Stop();
