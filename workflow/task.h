// One live step of a workflow: a named definition turned into a reference-counted object with its arguments, status,
// errors, warnings and log, driven by the handler its task type made for it, ending through its outcomes. Task types,
// plug-ins (through the operations table) and pages all use the task through these operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CertStoreList;
struct CertStoreTable;
struct Dictionary;
struct DictionaryItem;
struct Task;
struct TaskTypeDef;
struct Workflow;

constexpr uint32_t TASK_CLASS_ID = 0xbfff2674;
// The buffer a task's macro callback writes a value into.
constexpr uint32_t TASK_MACRO_BUFFER_SIZE = 8192;
// The default certificate store name holds at most 63 characters.
constexpr size_t TASK_DEFAULT_STORE_SIZE = 64;
// The log level of a verbose task: everything it logs is printed.
constexpr int32_t TASK_LOG_VERBOSE = 0x7fffffff;

// The engine's own error ids; ids with this prefix are never ignored.
constexpr const char *TASK_ERROR_PREFIX = "Task_Error_";
constexpr const char *Task_Error_Cancelled = "Task_Error_Cancelled";
constexpr const char *Task_Error_MissingSubTask = "Task_Error_MissingSubTask";
constexpr const char *Task_Error_MissingArg = "Task_Error_MissingArg";
constexpr const char *Task_Error_InvalidArg = "Task_Error_InvalidArg";
constexpr const char *Task_Error_LoopBound = "Task_Error_LoopBound";

// Called once with (task, user, result or null) when an outcome, subaction or subtask has finished; the result is
// borrowed for the call. The user pointer must have its lowest bit clear.
typedef bool (*TaskContinuation)(Task *task, void *user, Dictionary *result);
// A task type's own macro resolver: writes the value of the name into the buffer (terminated, at most size - 1
// characters) and returns true, or returns false when it does not know the name.
typedef bool (*TaskMacroCallback)(Task *task, void *user, const char *name, char *buffer, uint32_t size);
// Receives each finished log line of a task (no line feed).
typedef void (*TaskLogSink)(void *user, const char *line);
// One key/value pair of the arguments: the expanded key, the container holding the item, the item (unexpanded).
// False stops the walk.
typedef bool (*TaskKeyValueVisitor)(void *user, const char *key, Dictionary *container, DictionaryItem *item);
// The name of a numeric code of some layer ("Unknown" or "None" when it has none).
typedef const char *(*TaskErrorNameFunction)(int32_t code);

// What a dotted macro path ends on.
enum TaskPathKind : int32_t {
    TaskPath_None = 0,
    TaskPath_Workflow = 1,
    TaskPath_Task = 2,
    TaskPath_Dictionary = 3,
};

// What a task asks of the workflow that made it. The workflow module installs the entries when it starts; a task
// whose workflow cannot answer behaves as a task without a workflow (the application's macros) and makes no subtask.
struct TaskWorkflowHooks {
    // The text with the workflow's macros expanded.
    std::string (*expandText)(Workflow *workflow, std::string_view text);
    // The workflow's macro resolver; false when it does not answer the name.
    bool (*resolveMacro)(Workflow *workflow, const char *name, char *argument, std::string &value);
    // Whether the workflow's definitions hold the name exactly.
    bool (*hasTaskDefinition)(Workflow *workflow, const char *name);
    // Creates (loads, types) the named task with the overrides merged in, as a child of the parent; the workflow
    // keeps the task's first reference. False (*task null) when it cannot.
    bool (*createTaskWithArgs)(Workflow *workflow, const char *name, Dictionary *overrides, Task *parent, Task **task);
    // The workflow's status Dictionary (borrowed).
    Dictionary *(*getStatus)(Workflow *workflow);
    // The workflow's named certificate stores (borrowed), or null.
    CertStoreTable *(*getCertStoreTable)(Workflow *workflow);
    // The workflow's instance id.
    const char *(*getInstanceId)(Workflow *workflow);
    // The task leaves the live tasks, dropping the workflow's reference, and its child takes its place under its
    // parent; its other children, all finished, leave with it. False, with nothing changed, when the task has no live
    // parent, the child is not its own or another child has not finished.
    bool (*handOver)(Workflow *workflow, Task *task, Task *child);
};

// Installs the entries (null: none); true. Main thread, while no task runs.
bool Task_SetWorkflowHooks(const TaskWorkflowHooks *hooks);

// ---- Creation, references and identity ----------------------------------------------------------------------------
// Every operation taking a task stops the program for a null task or an object of another class.

// A new task (one reference): tracked under a fresh instance id, default store "app", empty args, macros and status,
// observing its page references; fires Task/Create now.
Task *Task_Create();
// Task_Create under the id the 16 bytes stand for (its workflow numbers its tasks); a fresh id when none is given or
// another object has that one.
Task *Task_CreateAs(const uint8_t *packedId);
// The task after one more reference.
Task *Task_AddRef(Task *task);
// Drops one reference (destroying the task at 0) and clears the caller's pointer; the references left.
int32_t Task_Release(Task **task);
// Whether the pointer is non-null and carries the task class tag.
bool Task_IsTask(const void *pointer);

// ---- Setters for the task's creator --------------------------------------------------------------------------------

// The workflow and the parent are kept without a reference.
bool Task_SetWorkflow(Task *task, Workflow *workflow);
bool Task_SetParent(Task *task, Task *parent);
// Copies the name.
bool Task_SetName(Task *task, const char *name);
// The label printed in the task's log lines.
bool Task_SetLogLabel(Task *task, const char *label);
// Routes the task's log lines to the sink (null: the debug log at level DEBUG); true.
bool Task_SetLogSink(Task *task, void *user, TaskLogSink sink);
// true prints everything the task logs; false looks the level up again from the verbosity of "Task"; true.
bool Task_SetVerbose(Task *task, bool verbose);
bool Task_SetDefinitionAttribute(Task *task, bool attribute);
bool Task_IsDefinitionAttribute(Task *task);
// Exchanges the type row: the old row's release drops the old handler, the new row's create makes the new one
// (null clears the type); true. The row must outlive the task.
bool Task_SetType(Task *task, const TaskTypeDef *row);
// Task_SetType with a row found in a task-type list, which the task holds (TaskTypeList_RetainRow) until its type
// changes, so that the list may drop the entry meanwhile; true.
bool Task_SetListType(Task *task, const TaskTypeDef *row);
// Keeps at most 63 characters of the name; true.
bool Task_SetDefaultStore(Task *task, const char *name);
// Sets (null function: clears) the task type's macro resolver; true.
bool Task_SetMacroCallback(Task *task, void *user, TaskMacroCallback function);
// The macro resolver; false (null outs) when none is set.
bool Task_GetMacroCallback(Task *task, void **user, TaskMacroCallback *function);

// ---- Getters -------------------------------------------------------------------------------------------------------

const char *Task_GetName(Task *task);
Workflow *Task_GetWorkflow(Task *task);
Task *Task_GetParent(Task *task);
// The Dictionaries themselves, borrowed.
Dictionary *Task_GetArgs(Task *task);
Dictionary *Task_GetMacros(Task *task);
Dictionary *Task_GetStatus(Task *task);
const TaskTypeDef *Task_GetTypeDef(Task *task);
const char *Task_GetDefaultStore(Task *task);
// The type row's name; a task without a type is fatal.
const char *Task_GetTypeName(Task *task);
// The type name equals the name ignoring ASCII case (false without a type).
bool Task_IsType(Task *task, const char *name);
// End time minus start time, now standing in for an end time of 0.
double Task_GetElapsedTime(Task *task);
// The nearest ancestor (the parent first) whose name equals the name ignoring ASCII case; null when none.
Task *Task_FindAncestorByName(Task *task, const char *name);

// ---- Arguments (read from the args directly, without a lock) --------------------------------------------------------

bool Task_HasArg(Task *task, const char *name);
// The scalar's text as stored, not expanded; false when absent or a container.
bool Task_GetArgText(Task *task, const char *name, const char **text);
// The item's type code; false when absent.
bool Task_GetArgType(Task *task, const char *name, uint32_t *type);
// The expanded text; none when the key is missing or holds no text.
std::optional<std::string> Task_GetArgString(Task *task, const char *name);
// Parses the expanded text as a Boolean word; false (value false) when it does not parse.
bool Task_GetArgBool(Task *task, const char *name, bool *value);
bool Task_GetArgBoolDefault(Task *task, const char *name, bool defaultValue);
// Accepts only an optional '-' followed by digits and dots that read whole as a decimal number; false (value 0)
// otherwise.
bool Task_GetArgNumber(Task *task, const char *name, double *value);
// For a List, each String item's expanded text quoted as exactly one command-line token (CmdLine_QuoteToken) and
// followed by one blank; for anything else Task_GetArgString.
std::optional<std::string> Task_GetArgCommandLine(Task *task, const char *name);
// Copies the text cut to size - 1 characters and terminated; false when the argument is missing or size is 0.
bool Task_CopyArgString(Task *task, const char *name, char *buffer, uint32_t size);
bool Task_CopyArgCommandLine(Task *task, const char *name, char *buffer, uint32_t size);
// The args hold "keyValuePairs", or both "key" and "value".
bool Task_HasKeyValueArgs(Task *task);
// Visits the non-empty "keyValuePairs" Dictionary item by item (until a keyless item), else the one "key"/"value"
// pair; true when a visit returned true.
bool Task_ForEachKeyValue(Task *task, void *user, TaskKeyValueVisitor visitor);
// Prints the args into the task's log, secret values masked (Dictionary_Redact); true.
bool Task_DumpArgs(Task *task);
// Prints a copy of the dictionary into the task's log, secret values masked (Dictionary_Redact); true.
bool Task_DumpDictionary(Task *task, Dictionary *dict);

// ---- Macros ---------------------------------------------------------------------------------------------------------

// The text expanded in the task's context.
std::string Task_ExpandMacros(Task *task, std::string_view text);
// Expands every String of the Dictionary tree in place in the task's context; true.
bool Task_ExpandDictionary(Task *task, Dictionary *dictionary);
// Expands the buffer's text in place, cut to size - 1 characters; false when size is 0.
bool Task_CopyExpandedText(Task *task, char *buffer, uint32_t size);
// The resolver of the task's expansions (context: the task): object paths (this, workflow, parent, parent:NAME,
// status, args), then the task macros up the parent chain, then the workflow's or the application's resolver.
bool Task_ResolveMacro(void *context, const char *name, char *argument, std::string &value);
// Turns the leading object words of the dotted name into an object; *keyPath (may be null) gets where the key path
// starts (null when there is none). Always true.
bool Task_ResolvePath(Task *task, const char *path, TaskPathKind *kind, void **object, const char **keyPath);
// The name's text in the task's macros or its nearest ancestor's that has it, unexpanded; false when none has it.
bool Task_LookupMacro(Task *task, const char *name, std::string &value);

// ---- Certificate stores ---------------------------------------------------------------------------------------------

// The stores named by "store" (or the default store), built on the first call and kept; borrowed.
CertStoreList *Task_GetCertStoreList(Task *task);

// ---- Status (any thread; changes are recorded on the main thread between start and final completion) ------------

// Fires Task/Status now with the values (the caller keeps them); from a worker the call waits for the main thread;
// true.
bool Task_UpdateStatus(Task *task, Dictionary *values);
bool Task_SetStatusString(Task *task, const char *key, const char *text);
bool Task_SetStatusNumber(Task *task, const char *key, double value);
// Sets "status"; true.
bool Task_SetStatusText(Task *task, const char *text);
// Sets "progress"; true.
bool Task_SetProgress(Task *task, double progress);

// ---- Errors and warnings --------------------------------------------------------------------------------------------

// Records the expanded id unless "ignoreError" ignores it (never a Task_Error_ id): Status, then Task/Error; true.
bool Task_AddError(Task *task, const char *id);
// Task_AddError for each String of the Dictionary's "errors" list; Task_AddWarnings likewise with "warnings"; true.
bool Task_AddErrors(Task *task, Dictionary *dictionary);
bool Task_AddWarnings(Task *task, Dictionary *dictionary);
// With "errorMap": the id mapped from the code's decimal text (nothing when unmapped); else the default id; true.
bool Task_AddMappedError(Task *task, int32_t code, const char *defaultId);
// The error ids of a web error pair: Platform_Error_ for 964, Json_Error_ or Xml_Error_ and then WebGet_Error_ for
// 987 and 992, WebGet_Error_ for any other code; true.
bool Task_AddErrorFromCode(Task *task, int32_t code, int32_t extraCode);
// Adds "area_name", or "area_code" when the name function answers "Unknown" or "None"; true.
bool Task_AddSourceError(Task *task, const char *area, int32_t code, TaskErrorNameFunction nameFunction);
// The words a user reads for an error id where the skin gives none: one sentence ending in '.', never the id itself.
// The ids of the web, platform, network, repository and engine layers have words of their own; a task family's
// "Family_Error_Name" is said as that task failing; "" for an id whose words another id of the same error gives
// (the request method; a web error that a system or network error follows) or that reports no failure (a
// cancellation). A text that is no id (it holds a blank) comes back as it is.
std::string Task_DescribeErrorId(std::string_view id);
// Whether the id names the cause of a failure (a web, system or network error) rather than what failed.
bool Task_IsCauseErrorId(std::string_view id);
// Records the expanded warning id (warnings are never ignored) and fires Task/Warning; true.
bool Task_AddWarning(Task *task, const char *id);
int32_t Task_GetErrorCount(Task *task);
int32_t Task_GetWarningCount(Task *task);
// The entry at the index, or null; the text lives until the list next changes.
const char *Task_GetError(Task *task, int32_t index);
const char *Task_GetWarning(Task *task, int32_t index);
// With an id: the list holds exactly that text; with null: the list has any entry.
bool Task_HasError(Task *task, const char *id);
bool Task_HasWarning(Task *task, const char *id);
// Empties the list: Status, then Task/Error (Task/Warning) with the empty list; true.
bool Task_ClearErrors(Task *task);
bool Task_ClearWarnings(Task *task);
// Copies the source's (null: the task's status) non-empty "errors" ("warnings") list over the target's; true.
bool Task_CopyErrors(Task *task, Dictionary *source, Dictionary *target);
bool Task_CopyWarnings(Task *task, Dictionary *source, Dictionary *target);

// ---- Log ------------------------------------------------------------------------------------------------------------

// Prints the formatted text, one line per text line, whatever the level; true.
bool Task_Log(Task *task, const char *format, ...);
// Task_Log for print channels that take a user pointer (the task) first: Dictionaries' dumps, fetch logs.
void Task_PrintLine(void *task, const char *format, ...);
// Prints only when Task_IsLogEnabled at the level; false when not printed.
bool Task_LogAtLevel(Task *task, int32_t level, const char *format, ...);
bool Task_IsLogEnabled(Task *task, int32_t level);
bool Task_IsVerbose(Task *task);
// Task_Log of the text as it stands; true.
bool Task_Print(Task *task, const char *text);

// ---- Lifecycle (main thread only) -----------------------------------------------------------------------------------

// Loads the definition under the name from the definitions: templates, then the definition itself, then "verbose";
// false, nothing changed, when the name holds no Dictionary.
bool Task_LoadDefinition(Task *task, Dictionary *definitions, const char *name);
// Starts recording status and fires Task/Start deferred with the start information; true.
bool Task_Start(Task *task);
// Ends the task with an optional caller result, runs its outcome and "complete", then completes it; ignored (true)
// while ending or completed.
bool Task_Complete(Task *task, Dictionary *result);
// Task_Complete as a continuation; true.
bool Task_CompleteWithResult(Task *task, void *ignored, Dictionary *result);
bool Task_IsCompleted(Task *task);
// The errors hold Task_Error_Cancelled.
bool Task_IsCancelled(Task *task);
// Cancels at once, or in worker mode asks the task type once through Task/Cancel; false when completed or already
// cancelled.
bool Task_Cancel(Task *task);
bool Task_SetWorkerMode(Task *task, bool workerMode);
bool Task_IsWorkerMode(Task *task);
// A delayed cancel was asked for (worker mode).
bool Task_IsCancelRequested(Task *task);
// Task_RunSubactionWithArgs with no result to pass on; true.
bool Task_RunSubaction(Task *task, const char *name, void *user, TaskContinuation continuation);
// Runs the outcome stored under the key; the continuation runs once: at once with the given result when there is
// nothing to run, else with the subtask's final result (null when none ran); true.
bool Task_RunSubactionWithArgs(Task *task, const char *name, Dictionary *result, void *user,
                               TaskContinuation continuation);
// Creates and starts the named task of the workflow as this task's subtask ("name?" is optional); the continuation
// gets its final result, or null when nothing ran; true.
bool Task_RunSubtask(Task *task, const char *name, Dictionary *arguments, void *user, TaskContinuation continuation);
// Runs the named task as this task's last subtask, as Task_RunSubtask does; once it has completed, the task reports the
// status (a copy of report, the subtask's result merged over it, then over's items) when the subtask succeeded (without
// a result: when the task has no errors), and completes with the subtask's result. What is left of the task once the
// subtask has completed is thus its own ending alone, which a loop through the two keeps as a round; true.
bool Task_RunFinalSubtask(Task *task, const char *name, Dictionary *arguments, Dictionary *report, Dictionary *over);
// Called as function(parent of the task, user, final result) once the task has finally completed; true.
bool Task_SetCompletionCallback(Task *task, void *user, TaskContinuation function);
// The result made at completion (borrowed), or null before.
Dictionary *Task_GetResult(Task *task);
// Runs the subaction for a page: its result goes to the page's callback as {"callbackId", "type": "Task", "sender":
// the task's id, "info": the result}; true.
bool Task_RunSubactionForScript(Task *task, const char *name, const char *callbackId);
