// The workflow application's start and end with its notification endpoint, and its life between: the registry's
// observers with the analytics events of finished tasks, the main-loop step with its meter statistics, shutdown,
// bandwidth limits, worker exit, and the restart and implode requests carried out at exit. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workflow/workflowapp.h"

struct Dictionary;
struct NotificationEndPoint;

// ---- Start and end -----------------------------------------------------------------------------------------------

// Starts the application with the command line (null: the process's): configuration defaults (firing nothing),
// macros, meters, task types, the notification endpoint, the registry and the global run; true. A second call without
// WorkflowApp_Uninit is fatal.
bool WorkflowApp_Init(const char *commandLine);
// Returns the record to what construction gives: types unregistered, dictionaries, stores and loads dropped; true.
bool WorkflowApp_Uninit();
// The notification endpoint towards the other process (owned by the application); null before init.
NotificationEndPoint *WorkflowApp_GetEndPoint();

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
// The file removed at exit; empty: none.
bool WorkflowApp_SetImplodePath(const char *path);
std::string WorkflowApp_GetImplodePath();
// Makes the program's own file the implode path when it exists; false (path unchanged) otherwise.
bool WorkflowApp_ImplodeDefault();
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
