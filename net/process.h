// The handle on one launched program: what to run, an optional digest to verify and a file whose signature must
// check out first; then the start through the platform, the watch, and the notifications "Process" "Start", "Ready"
// {id} and "Complete" {successful, exitCode}. The owner drives it by calling Process_Poll regularly.
#pragma once

#include "core/core-class.h"

#include <cstdint>
#include <string_view>

struct Dictionary;

constexpr uint32_t PROCESS_CLASS_ID = 0xd2245880;
// How long a program runs before "Ready" is sent, in seconds.
constexpr double PROCESS_READY_DELAY = 0.25;

enum ProcessElevation : int32_t {
    ProcessElevation_User = 0,
    ProcessElevation_Elevated = 1,
    ProcessElevation_AsInvoker = 2,
};

enum ProcessState : int32_t {
    ProcessState_Idle = 0,
    ProcessState_Hashing = 1,
    ProcessState_Authenticating = 2,
    ProcessState_Running = 3,
};

struct Process;

// Every operation is fatal for a null Process or another class's object.

// A new idle Process with one reference, tracked under a fresh instance id: digest algorithm SHA256, certificate
// store "app", window shown, elevation User.
Process *Process_Create();
// One more reference; the Process.
Process *Process_AddRef(Process *process);
// Drops one reference and clears the variable; the last one stops watching a running program (which runs on and is
// reaped when it ends) and frees the Process. The count left.
int32_t Process_Release(Process **process);

// Settings. Texts are copied; a null text is fatal.
bool Process_SetApplication(Process *process, const char *application);
const char *Process_GetApplication(Process *process);
// The argument text, cut into arguments by the command-line tokenizer at the start.
bool Process_SetArguments(Process *process, const char *arguments);
const char *Process_GetArguments(Process *process);
bool Process_SetWorkingDirectory(Process *process, const char *folder);
const char *Process_GetWorkingDirectory(Process *process);
// A ProcessElevation code; true.
bool Process_SetElevation(Process *process, int32_t elevation);
int32_t Process_GetElevation(Process *process);
bool Process_SetShowWindow(Process *process, bool show);
bool Process_GetShowWindow(Process *process);
// The digest the program (or the digest target) must have, computed with the named algorithm; stored lower-cased.
// False, with nothing changed, when the algorithm has no hash interface.
bool Process_SetDigest(Process *process, const char *algorithm, const char *digest);
const char *Process_GetDigest(Process *process);
// The file to hash instead of the program; true.
bool Process_SetDigestTarget(Process *process, const char *path);
const char *Process_GetDigestTarget(Process *process);
// The file whose signature must be valid before the start; a non-empty path turns the check on. True.
bool Process_SetAuthenticateTarget(Process *process, const char *path);
const char *Process_GetAuthenticateTarget(Process *process);
// The certificate store of that name for the signature check; false when none is had.
bool Process_SetCertificateStore(Process *process, const char *name);

// The pipe slots: the dictionary's "instanceId" names a Pipe. An absent or empty id empties the slot (true); an id
// of no Pipe gives false and leaves the slot. The child writes into output and error pipes and reads its input.
bool Process_SetStandardInputPipe(Process *process, Dictionary *pipe);
bool Process_SetStandardOutputPipe(Process *process, Dictionary *pipe);
bool Process_SetStandardErrorPipe(Process *process, Dictionary *pipe);
// Puts the slot's Pipe id under "instanceId" into the dictionary (nothing for an empty slot); true.
bool Process_GetStandardInputPipe(Process *process, Dictionary *pipe);
bool Process_GetStandardOutputPipe(Process *process, Dictionary *pipe);
bool Process_GetStandardErrorPipe(Process *process, Dictionary *pipe);

// Fires "Start", then checks and starts: hashing when a digest is set, else the signature check when a target is
// set, else the launch. False, after "Complete" {false, 0}, when the Process was not idle (the program it watched is
// no longer watched), the application is empty or the step taken failed at once.
bool Process_Start(Process *process);
// One step of the run: a hashing step, a look at the signature check, or a look at the program ("Ready" once it
// ran PROCESS_READY_DELAY seconds, "Complete" when it ended); true.
bool Process_Poll(Process *process);
// Ends the run: "Complete" {successful, exitCode}, end time now, idle; true.
bool Process_SetResult(Process *process, bool successful, uint32_t exitCode);
// The ProcessState.
int32_t Process_GetState(Process *process);

// The watched program's process id; 0 without one.
uint32_t Process_GetProcessId(Process *process);
// Seconds from the start to the end, or to now while the run goes on.
double Process_GetRunTime(Process *process);
// The exit code of the watched program once it ended, kept in the Process until the next start, so a reader after
// "Complete" gets it too; false while it runs or when no code was read.
bool Process_GetExitCode(Process *process, uint32_t *code);

// Logs the application, working folder, arguments, elevation and digest.
void Process_LogSettings(Process *process);
// Sends the Process's log lines to fn(user, format, ...) instead of the core log.
void Process_SetLogHandler(Process *process, void *user, ClassLogPrintFunction function);

// The name of an elevation code ("User" for a code without one) and the code of a name (0 for an unknown name).
const char *Process_GetElevationName(int32_t elevation);
int32_t Process_ParseElevation(std::string_view name);

// Called right before the start of each program, after every check; tests use it to change the disk in between.
typedef void (*ProcessLaunchHook)(Process *process, void *user);
// Sets the hook (null: none).
void Process_SetLaunchHookForTesting(ProcessLaunchHook hook, void *user);
