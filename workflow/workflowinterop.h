// The workflow engine's script classes: XJQ.Task, XJQ.Workflow, XJQ.WorkflowManager, XJQ.WorkflowApp (also XJQ.App),
// XJQ.ScriptTaskHandler and XJQ.Wmi, made by one class factory that the host registers with the interop layer.
// Pages reach them through the web view's bridge; nothing in the engine calls the dispatchers.
//
// Methods are selected by the CRC-32 of the name the page sends. Besides the names of their services, these names
// are served (each the CRC-32 key of its method):
//   XJQ.Task:            runSubAction
//   XJQ.Workflow:        queueTaskWithMacros, runTaskWithMacros
//   XJQ.WorkflowManager: queueAvailableTasks, queueAvailableTasksByWorkflow, clearTaskAvailability,
//                        setTaskAvailability, queueTaskWithMacros, runTaskWithMacros
//   XJQ.WorkflowApp:     unloadInterop, jwsVerifyCertStore, jwsVerifyKeyStore, jwsVerifyKey, getCommandFieldCount,
//                        hasCommandOption_yKzaAQ, getCommandOption_MbhbeE, getTaskWorkflow_JUmQuQ, isTaskInWorkflow,
//                        decodeEntities_cbBoie, encodeEntities_oQKhJW
// (the last letters of five names only make their CRC-32 reach the key their method is selected by).
//
// Main thread only.
#pragma once

#include "core/interop.h"

#include <cstddef>
#include <cstdint>

struct Dictionary;

// The factory: the six classes by exact name; false for any other class (the interop layer asks the next library)
// and for an XJQ.Task or XJQ.Workflow whose requested id names no live object of that class.
bool WorkflowInterop_CreateInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                    InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                    InteropReleaseFunction *release, InteropProcessFunction *process,
                                    void **userContext);
// Registers the factory as the built-in library "workflow"; the library, or null.
InteropLibrary *WorkflowInterop_RegisterLibrary();

// The system query XJQ.Wmi answers with: adds one Dictionary per object found to the List. The task library, which
// holds the query reader, sets it before main; unset, every query answers an empty List.
typedef bool (*WorkflowInteropWmiQuery)(const char *server, const char *query, Dictionary *results);
// Sets the query (null: none); true.
bool WorkflowInterop_SetWmiQuery(WorkflowInteropWmiQuery query);

// The dispatchers (context: the Task or Workflow for those two classes, else unused).
bool WorkflowInterop_DispatchTask(void *context, Dictionary *request, Dictionary *response);
bool WorkflowInterop_DispatchWorkflow(void *context, Dictionary *request, Dictionary *response);
bool WorkflowInterop_DispatchManager(void *context, Dictionary *request, Dictionary *response);
bool WorkflowInterop_DispatchApp(void *context, Dictionary *request, Dictionary *response);
bool WorkflowInterop_DispatchScriptTaskHandler(void *context, Dictionary *request, Dictionary *response);
bool WorkflowInterop_DispatchWmi(void *context, Dictionary *request, Dictionary *response);

// The index-th method (in hash order) of the class: its name and hash; false past the last one or for another name.
bool WorkflowInterop_GetMethod(const char *className, size_t index, const char **name, uint32_t *hash);
