// The process-wide workflow application: the configuration with its defaults and the options that change it, the
// global macros, the byte meters, the task-type list, certificate stores and signed-JSON checks, interop plug-ins
// loaded after their files are authenticated, log upkeep and crash information, the registry's queries and the exit
// code: what tasks and workflows read, so it includes none of them (its start, main-loop step and endpoint are
// workflow/workflowapp_runtime). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/meter.h"

struct CertStoreInterface;
struct InteropLibrary;
struct Dictionary;
struct Task;
struct TaskTypeList;
struct WorkflowAppRecord;

constexpr uint32_t WORKFLOWAPP_CLASS_ID = 0xa824b96a;
constexpr uint32_t INTEROPLOAD_CLASS_ID = 0x7ed64f45;
constexpr const char *WORKFLOWAPP_VERSION = "7.2.197";

// ---- Start, configuration and options ----------------------------------------------------------------------------

// The one record, constructed on first use.
WorkflowAppRecord *WorkflowApp_Get();
// Merges the options into the configuration (each changed scalar fires Config/OptionChanged) and applies them; true.
bool WorkflowApp_ApplyOptions(Dictionary *options);
// The configuration (borrowed); null before init.
Dictionary *WorkflowApp_GetConfig();
// The value at a dotted key path as text: a child joined as key=value pairs with ',', a scalar with its numeric
// character references decoded; the default (or empty text) when missing or before init.
std::string WorkflowApp_GetConfigString(const char *path, const char *defaultText);
// WorkflowApp_GetConfigString read as a Boolean word; none when missing or not one.
std::optional<bool> WorkflowApp_GetConfigBool(const char *path);
// After init the stored flag; before it whether the process's command line holds --wfworker.
bool WorkflowApp_IsWorker();
// Initialised and started with --wfselfupdate.
bool WorkflowApp_IsSelfUpdateWorker();
// True for exactly "debuginterop", "maxdays", "wfendpoint", "wfselfupdate" and "wfworker".
bool WorkflowApp_IsOwnOption(std::string_view name);
bool WorkflowApp_GetAllowUnsecureWorkflows();
bool WorkflowApp_SetAllowUnsecureWorkflows(bool allow);
// The application's task-type list.
TaskTypeList *WorkflowApp_GetTaskTypes();
// The record itself (the same as WorkflowApp_Get), for the script class factory.
WorkflowAppRecord *WorkflowApp_GetObject();
// Whether the process runs with raised rights. In test builds, XJQ_TEST_ELEVATION=spawn makes the workflow
// worker (--wfworker) count as elevated and every other process as not.
bool WorkflowApp_IsProcessElevated();
// XJQ_TEST_ELEVATION=spawn is in force (never in release builds): an elevated start of the worker is a plain one.
bool WorkflowApp_IsTestElevation();
// Initialised and asked to shut down: tasks and workflows skip work that shutdown has no use for.
bool WorkflowApp_IsShutdownRequested();
// Records that the application is asked to shut down (the shutdown handling sets it; init and uninit clear it); true.
bool WorkflowApp_SetShutdownRequested(bool requested);
// The process command line: a token (unquoted), an option's value, the token count, the text, an option's presence.
bool WorkflowApp_GetArgument(int index, char *buffer, size_t size);
bool WorkflowApp_GetOptionValue(const char *name, char *buffer, size_t size);
int32_t WorkflowApp_CountArguments();
const char *WorkflowApp_GetCommandLine();
bool WorkflowApp_HasOption(const char *name);

// ---- Macros ------------------------------------------------------------------------------------------------------

// Sets a global macro; a name that exists in another letter case takes the new text. False before init.
bool WorkflowApp_SetMacro(const char *name, const char *text);
// The macro provider every expansion falls back to: appVersion, restartArguments, macroCoalesce(list of names) and
// the global macros; false when it does not answer the name.
bool WorkflowApp_GetMacro(void *context, const char *name, char *argument, std::string &value);
// The text with macros expanded, the global macros last.
std::string WorkflowApp_ExpandMacros(std::string_view text);
// The macros (borrowed); null before init.
Dictionary *WorkflowApp_GetMacros();

// ---- Meters and time ---------------------------------------------------------------------------------------------

MeterPair *WorkflowApp_GetLocalMeter();
MeterPair *WorkflowApp_GetRemoteMeter();
double WorkflowApp_GetCurrentTime();
double WorkflowApp_GetStartTime();
double WorkflowApp_GetRunningTime();
bool WorkflowApp_IsWorkflowVerbose();

// ---- Signed documents and authentication --------------------------------------------------------------------------

// A new reference to the certificate store registered under that name, or null when none is.
CertStoreInterface *WorkflowApp_FindCertStore(std::string_view name);

// A new reference to the store that checks interop libraries / the data store, or null when none is kept.
CertStoreInterface *WorkflowApp_GetInteropCertStore();
CertStoreInterface *WorkflowApp_GetDataStoreCertStore();
// Refills the "app" store with the named stores in order (a null List changes nothing); true.
bool WorkflowApp_SetAppCertStores(Dictionary *names);
// Replaces the stores that check the data store by the named ones (a null List keeps none); true.
bool WorkflowApp_SetDataStoreCertStores(Dictionary *names);
// Hands the named stores (a null List: the "null" store) to the web requests, which keep their own reference; true.
bool WorkflowApp_SetWebGetCertStores(Dictionary *names);
// Registers a key store made from a Base64 public key (or HMAC secret) under the name; false when the key is not
// valid Base64 (nothing registered). A name already taken keeps its first store.
bool WorkflowApp_AddKeyStore(const char *name, const char *base64Key);
// Registers a thumbprint store (256 entries, 1800 s) of the Dictionary's Base64 thumbprints under the name; false
// when none of them is a digest (nothing registered). The replace flag is kept with the entry.
bool WorkflowApp_AddThumbprintStore(const char *name, bool replace, Dictionary *thumbprints);
// Checks a JWS (signature, then exp and nbf) against one Base64 public key; false when the key is not valid.
bool WorkflowApp_VerifyJwsWithKey(const char *text, const char *base64Key);

// Checks a JWS against the comma-separated stores (blanks around each name trimmed; an unknown name logs an error
// and stands for a store that holds nothing; an empty list means the "app" store), then its exp and nbf claims; the
// payload is discarded. False when the check fails.
bool WorkflowApp_VerifyJws(const char *text, const char *storeNames);
// Authentication of files, libraries and certificates on or off; true.
bool WorkflowApp_SetAuthenticationEnabled(bool enabled);
bool WorkflowApp_IsAuthenticationEnabled();
// Replaces the stores that check interop libraries by the named ones (a null List keeps none); true.
bool WorkflowApp_SetInteropCertStores(Dictionary *names);

// ---- Interop plug-ins --------------------------------------------------------------------------------------------

// Opens the library file and authenticates the open file against the interop store on a thread of its own; the
// poll that sees it trusted loads that same file. Interop/Load {successful, name, path} is fired either way (at once
// when the file does not open). True.
bool WorkflowApp_LoadInterop(const char *name, const char *path);
// Told on the main thread, by the poll, how a load of WorkflowApp_LoadInteropFile ended: the library now registered
// under its path (null when the file did not open, was not trusted or did not load) and whether the check passed.
typedef void (*WorkflowAppInteropLoaded)(void *user, InteropLibrary *library, bool authenticated);
// As WorkflowApp_LoadInterop, with the store given (null: nothing passes while authentication is on), and the end
// told to the callback instead of fired; true. A null path or callback is fatal.
bool WorkflowApp_LoadInteropFile(const char *path, CertStoreInterface *store, void *user,
                                 WorkflowAppInteropLoaded callback);
// The loads of that user end without a word and load nothing (their owner is going); true.
bool WorkflowApp_AbandonInteropLoads(void *user);
// Called with the path between a passed check and the load (null: none); for tests that change the file then. True.
bool WorkflowApp_SetInteropCheckedHook(void (*hook)(const char *path));
// Polls the checks, completes those that finished and frees their records (the main-loop step calls it); the number
// still pending.
int32_t WorkflowApp_PollInteropLoads();
// Removes the library loaded from the path and fires Interop/Unload {successful, name, path}; true.
bool WorkflowApp_UnloadInterop(const char *name, const char *path);

// ---- Logs and crash reports --------------------------------------------------------------------------------------

// Writes the text as one raw log line (one trailing line feed dropped); true.
bool WorkflowApp_LogLine(const char *text);
// Removes log files of this log's name (any date, id or process id; ".log" and ".har") created more than --maxdays
// days (and one second) ago, when logs are kept per day and the command line given to init has the option; true.
bool WorkflowApp_RemoveExpiredLogs();
// The current log file's path ("" when there is none) and the debug flag word.
std::string WorkflowApp_GetLogFilePath();
uint32_t WorkflowApp_GetDebugFlags();
// Stops the program on the fatal path with "Crashing", so that crash reporting can be tried.
[[noreturn]] void WorkflowApp_Crash();
// The text with numeric character references decoded.
std::string WorkflowApp_DecodeEntities(const char *text);
// Copies the text with every non-ASCII character written as "&#N;" into the buffer (cut to fit, terminated); true
// when anything was copied.
bool WorkflowApp_EncodeEntities(const char *text, char *buffer, size_t size);
// Adds the expanded global macros (without attribute items and secrets) and the analytics crash fields to the report.
void WorkflowApp_AddCrashInfo(const char *format, Dictionary *report);
// WorkflowApp_AddCrashInfo, then queues the report as the analytics event "CrashDump"; true. A null format is fatal.
bool WorkflowApp_SendCrashEvent(const char *format, Dictionary *report);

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
// Queues the analytics event that the task's Complete would queue, for a task that will be gone when its Complete is
// delivered; true.
bool WorkflowApp_RecordTaskEnd(Task *task);

// ---- Exit ----------------------------------------------------------------------------------------------------------

bool WorkflowApp_SetRestartArguments(const char *arguments);
std::string WorkflowApp_GetRestartArguments();
// Appends a blank unless the arguments are empty, then "--" when withDashes, then the text; true.
bool WorkflowApp_AddRestartArgument(std::string_view argument, bool withDashes);
int32_t WorkflowApp_GetExitCode();
bool WorkflowApp_SetExitCode(int32_t code);

// ---- For the start and end in WorkflowApp_Init and WorkflowApp_Uninit ---------------------------------------------

// The configuration defaults (firing nothing), macros, stores, task types, meters and challenge state from the
// command line (null: the process's). A second call without WorkflowApp_UninitState is fatal.
void WorkflowApp_InitState(const char *commandLine);
// The start is complete: the getters answer as initialised.
void WorkflowApp_MarkInitialised();
bool WorkflowApp_IsInitialised();
// Returns the record to what construction gives: types unregistered, dictionaries, stores and loads dropped.
void WorkflowApp_UninitState();
// What WorkflowApp_RecordTaskEnd does (null: nothing); the runtime installs it while it runs.
void WorkflowApp_SetTaskEndRecorder(void (*recorder)(Task *task));
// The registry's part of the runtime's start and end.
void WorkflowAppRegistry_Start();
void WorkflowAppRegistry_Stop();
