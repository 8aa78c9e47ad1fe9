// One loaded workflow document at run time: its task definitions, the tasks alive in it with their parents, its
// macros, status and task types, and the scheduler through which its named events ("load", "start", "unload", ...)
// run one after the other. Progress is reported through notifications of the senders Workflow and WorkflowEvent,
// each aimed at the workflow's instance id. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct CertStoreTable;
struct Dictionary;
struct Task;
struct TaskTypeDef;
struct TaskTypeList;
struct Workflow;

constexpr uint32_t WORKFLOW_CLASS_ID = 0x4b2c3068;
constexpr uint32_t WORKFLOWSCHEDULECONTEXT_CLASS_ID = 0x37688b5d;
// The buffer a workflow's macro callback writes a value into.
constexpr uint32_t WORKFLOW_MACRO_BUFFER_SIZE = 8192;
// The least time between two ticks of an activated workflow: at most one event is picked per tick.
constexpr double WORKFLOW_TICK_INTERVAL = 0.25;

// Called once an event has ended, with the result that WorkflowEvent/Complete carries (borrowed for the call).
typedef void (*WorkflowEventCallback)(Workflow *workflow, void *user, Dictionary *result);
// Resolves a macro the workflow's own macros do not hold: writes the value into the buffer (terminated) and returns
// true, or returns false when it does not know the name.
typedef bool (*WorkflowMacroCallback)(void *user, const char *name, char *argument, char *buffer, uint32_t size);
// Receives each finished log line of the workflow (no line feed).
typedef void (*WorkflowLogSink)(void *user, const char *line);

// Every operation taking a workflow stops the program for a null pointer or an object of another class.

// ---- Creation and references ---------------------------------------------------------------------------------------

// A new, empty, idle workflow with one reference; Workflow/Create has been fired. Installs the workflow's answers to
// the tasks it makes (Task_SetWorkflowHooks).
Workflow *Workflow_Create();
Workflow *Workflow_AddRef(Workflow *workflow);
// Drops one reference and clears the caller's pointer (destroying the workflow at 0); the references left.
int32_t Workflow_Release(Workflow **workflow);
// Whether the pointer is non-null and carries the workflow class tag.
bool Workflow_IsWorkflow(const void *pointer);

// ---- Live tasks (out tasks are not referenced for the caller) -----------------------------------------------------

// The oldest live task whose instance id (FindTaskById) or name (FindTaskByName) equals the text, ASCII case ignored;
// false (null task) when none.
bool Workflow_FindTaskById(Workflow *workflow, const char *id, Task **task);
bool Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task);
// The parent recorded for a live task; null when it has none or is not live.
Task *Workflow_GetTaskParent(Workflow *workflow, Task *task);
// The top of the live task's parent chain (the task itself without a parent); null when the task is not live.
Task *Workflow_GetRootTask(Workflow *workflow, Task *task);
// The nearest ancestor above the task whose name equals the name ignoring ASCII case; null when none.
Task *Workflow_FindAncestorByName(Workflow *workflow, Task *task, const char *name);
// The number of live tasks whose parent is the task.
int32_t Workflow_CountChildren(Workflow *workflow, Task *task);
// The number of live tasks.
size_t Workflow_GetTaskCount(Workflow *workflow);
// FindTaskByName finds a task and it has not completed.
bool Workflow_IsTaskRunning(Workflow *workflow, const char *name);
// Removes the task's live descendants and then the task, dropping the list's references; false when the task is not
// live (nothing of its own removed).
bool Workflow_RemoveTaskTree(Workflow *workflow, Task *task);
// Releases every live task; true.
bool Workflow_RemoveAllTasks(Workflow *workflow);
// Id links, as the application's registry records them: the task id belongs to this workflow (HasTask), to it or to
// a workflow run inside it at any depth (HasRemoteTask); the workflow id is this one or runs inside it
// (HasRemoteWorkflow). A null id is fatal.
bool Workflow_HasTask(Workflow *workflow, const char *id);
bool Workflow_HasRemoteTask(Workflow *workflow, const char *id);
bool Workflow_HasRemoteWorkflow(Workflow *workflow, const char *id);

// ---- Events ---------------------------------------------------------------------------------------------------------

// Queues the named event: mode -1 starts at the next tick whatever runs, 0 waits for a free slot (one at a time), a
// positive value is a monotonic start time. The arguments are copied; the callback (may be null) is told of the end.
// Always true.
bool Workflow_ScheduleTask(Workflow *workflow, const char *name, int32_t mode, Dictionary *args, Task *parent,
                           void *user, WorkflowEventCallback function);
bool Workflow_RunTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent, void *user,
                              WorkflowEventCallback function);
bool Workflow_QueueTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent, void *user,
                                WorkflowEventCallback function);
bool Workflow_RunTask(Workflow *workflow, const char *name, Task *parent, void *user, WorkflowEventCallback function);
bool Workflow_QueueTask(Workflow *workflow, const char *name, Task *parent, void *user, WorkflowEventCallback function);
// The scheduler holds an event of exactly that name (case compared), waiting or running.
bool Workflow_IsTaskQueued(Workflow *workflow, const char *name);
// The scheduler holds or runs any event.
bool Workflow_IsActivated(Workflow *workflow);
// One step of an activated workflow (run after each notification pump, at most every 0.25 s): picks and starts at
// most one event. Exposed for callers that drive the workflow themselves.
void Workflow_Tick(Workflow *workflow);

// ---- Cancel, stop and completion -----------------------------------------------------------------------------------

// Cancels the unfinished leaf tasks, newest first; while "load" or "unload" runs only the script-defined leaves under
// it are cancelled and the result is false.
bool Workflow_CancelTasks(Workflow *workflow);
// Fires Workflow/Complete after 0 ms with the result merged over {"canRemote": false}; true.
bool Workflow_Complete(Workflow *workflow, Dictionary *result);
// Ends every running event unsuccessfully (its callback and WorkflowEvent/Complete), drops the waiting ones without
// their callbacks, clears definitions and macros, removes every live task and empties the own task types; true.
bool Workflow_Stop(Workflow *workflow);
// The task that runs this workflow (not referenced): the target of Task/Retry on a retry; true.
bool Workflow_SetOwnerTask(Workflow *workflow, Task *task);

// ---- Status and errors ----------------------------------------------------------------------------------------------

// Each fires Workflow/Status with the values, which the workflow merges into its status; true.
bool Workflow_FireStatus(Workflow *workflow, Dictionary *values);
bool Workflow_SetStatus(Workflow *workflow, const char *text);
bool Workflow_SetStatusString(Workflow *workflow, const char *key, const char *text);
bool Workflow_SetStatusNumber(Workflow *workflow, const char *key, double value);
// Adds the expanded text to the status's "errors" (once) and fires Workflow/Error {"errors", "message"}; true.
bool Workflow_ReportError(Workflow *workflow, std::string_view text);
// Drops the status's "errors" and fires Workflow/Error without information; true.
bool Workflow_ClearErrors(Workflow *workflow);

// ---- Properties (owned objects, borrowed) ---------------------------------------------------------------------------

Dictionary *Workflow_GetStatus(Workflow *workflow);
Dictionary *Workflow_GetDefinitions(Workflow *workflow);
Dictionary *Workflow_GetMacros(Workflow *workflow);
Dictionary *Workflow_GetAnalytics(Workflow *workflow);
CertStoreTable *Workflow_GetCertStoreTable(Workflow *workflow);
TaskTypeList *Workflow_GetTaskTypeList(Workflow *workflow);
bool Workflow_IsGlobal(Workflow *workflow);
bool Workflow_SetGlobal(Workflow *workflow, bool global);
bool Workflow_UsesApplicationTaskTypes(Workflow *workflow);
// Whether types missing from the own list are looked up in the application's list; true.
bool Workflow_SetUseApplicationTaskTypes(Workflow *workflow, bool use);

// ---- Log ------------------------------------------------------------------------------------------------------------

// Writes the formatted text through the workflow's log whatever the level; true.
bool Workflow_Log(Workflow *workflow, const char *format, ...);
// Writes only when the log's level is at least the level; false when not written.
bool Workflow_LogAtLevel(Workflow *workflow, int32_t level, const char *format, ...);
bool Workflow_SetLogVerbose(Workflow *workflow, bool verbose);
bool Workflow_IsLogVerbose(Workflow *workflow);
// Routes the workflow's log lines, and those of its tasks, to the sink (null: the debug log); true.
bool Workflow_SetLogSink(Workflow *workflow, void *user, WorkflowLogSink sink);

// ---- Documents ------------------------------------------------------------------------------------------------------

// Parses the file (JSON when the extension is exactly "json", else YAML) and merges it over the definitions; sets
// the macros "workflowPath" and "workflowDirectory". False, definitions unchanged, when it does not parse.
bool Workflow_LoadFile(Workflow *workflow, const char *path);
// Parses the text (JSON when it begins with "{" after white space, else YAML) and merges it; false when it does not
// parse. A null text is fatal.
bool Workflow_LoadText(Workflow *workflow, const char *text, size_t length, bool keepExisting);
// Merges the definitions (overwriting equal keys), after clearing the old ones unless keepExisting; the merge result.
bool Workflow_Merge(Workflow *workflow, Dictionary *definitions, bool keepExisting);
// The definitions hold exactly that key.
bool Workflow_HasTaskDefinition(Workflow *workflow, const char *name);
// The first field of the comma-separated list that names a definition (fields trimmed); empty when none.
std::string Workflow_FirstDefinedTask(Workflow *workflow, const char *list);

// ---- Task creation --------------------------------------------------------------------------------------------------

// Makes the named task (name expanded) from its definition with the overrides merged in and the args merged into its
// macros, typed from the own list (then the application's), as a child of the parent. The live-task list holds its
// only reference; the caller starts it. False (null task) when there is no definition, no type or no such type.
bool Workflow_CreateTask(Workflow *workflow, const char *name, Dictionary *overrides, Dictionary *args, Task *parent,
                         Task **task);
bool Workflow_CreateTaskWithArgs(Workflow *workflow, const char *name, Dictionary *overrides, Task *parent,
                                 Task **task);

// ---- Macros ---------------------------------------------------------------------------------------------------------

// Sets or replaces the macro (names compared ignoring ASCII case); true. Null texts are fatal.
bool Workflow_SetMacro(Workflow *workflow, const char *name, const char *text);
bool Workflow_SetMacroView(Workflow *workflow, const char *name, std::string_view text);
// Sets each text member of the JSON object as a macro; true when at least one was set.
bool Workflow_SetMacrosFromJSON(Workflow *workflow, const char *json);
// Sets the resolver asked after the workflow's macros (user not referenced); true.
bool Workflow_SetMacroCallback(Workflow *workflow, void *user, WorkflowMacroCallback function);
// The resolver; false when none is set. Both out pointers are required.
bool Workflow_GetMacroCallback(Workflow *workflow, void **user, WorkflowMacroCallback *function);
// The text with its macros expanded in the workflow's context.
std::string Workflow_ExpandText(Workflow *workflow, std::string_view text);
// Expands the buffer's text in place, cut to size - 1 characters; true when size is above 0.
bool Workflow_CopyExpandedText(Workflow *workflow, char *buffer, uint32_t size);
// The workflow's resolver: its own macros, then the macro callback; false when neither answers.
bool Workflow_ResolveMacro(Workflow *workflow, const char *name, char *argument, std::string &value);

// ---- Task types -----------------------------------------------------------------------------------------------------

// The row stored under the name in the own list (the application's is not asked); false (null) when absent.
bool Workflow_FindTaskType(Workflow *workflow, const char *name, const TaskTypeDef **row);
// Adds or replaces the row in the own list; true.
bool Workflow_AddTaskType(Workflow *workflow, const TaskTypeDef *row);
// Removes the row's entry when it holds the same type, after removing the live tasks of that type; false otherwise.
bool Workflow_RemoveTaskType(Workflow *workflow, const TaskTypeDef *row);
bool Workflow_RegisterBuiltinTaskTypes(Workflow *workflow);
bool Workflow_UnregisterBuiltinTaskTypes(Workflow *workflow);
// Fire Workflow/RegisterTaskHandlers or Workflow/UnregisterTaskHandlers at once with {"canRemote": false}; true.
bool Workflow_FireRegisterTaskHandlers(Workflow *workflow);
bool Workflow_FireUnregisterTaskHandlers(Workflow *workflow);
