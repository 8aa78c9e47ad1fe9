// The core's script classes: the dispatchers that turn a page's call of XJQ.Platform, XJQ.FileSystem, XJQ.Registry,
// XJQ.Process, XJQ.Pipe, XJQ.HashFile, XJQ.NotificationCenter, XJQ.WebGet or XJQ.Analytics into a service call.
#pragma once

#include "core/interop.h"

#include <cstddef>
#include <cstdint>

struct Dictionary;

// Dispatchers, in the interop layer's invoke form (context, request, response): true when the method ran and wrote
// "returnValue"; false (the response left empty) for an unknown method hash or a missing or mistyped argument.
// Main thread only.
bool Platform_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool FileSystem_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool Registry_Dispatch(void *context, Dictionary *request, Dictionary *response);
// The context is the instance's own Process, Pipe or HashFile.
bool Process_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool Pipe_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool HashFile_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool NotificationCenter_Dispatch(void *context, Dictionary *request, Dictionary *response);
// The Boolean that XJQ.NotificationCenter sets true in the info of every notification a page fires, over any value the
// page gave it: an observer that must not act on a page's word tells such a notification by it.
constexpr const char *NOTIFICATION_FROM_PAGE_KEY = "fromPage";
// Whether a page may fire the notification through XJQ.NotificationCenter: under the names of the system's own
// senders only the user interface's requests (pausing, resuming, skipping or retrying a task or a download, pausing a
// progress, answering a credential prompt); under any other sender name, anything. Names compare without case.
bool NotificationCenter_PageMayFire(const char *sender, const char *notification);
bool WebGet_Dispatch(void *context, Dictionary *request, Dictionary *response);
bool Analytics_Dispatch(void *context, Dictionary *request, Dictionary *response);

// The create steps of the core's interop library, one per class (the arguments of CoreInterop_CreateInstance): the
// dispatcher and, for the classes with objects of their own, a new object with its release and per-tick entries and
// its instance id. False when the class cannot be served now (a service not started).
bool CoreClasses_CreatePlatform(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
bool CoreClasses_CreateFileSystem(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                  InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                  InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
bool CoreClasses_CreateRegistry(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
bool CoreClasses_CreateProcess(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                               InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                               InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
bool CoreClasses_CreatePipe(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                            InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                            InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
bool CoreClasses_CreateHashFile(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
// The page sink of the owner is the instance's context when the owner has none yet.
bool CoreClasses_CreateNotificationCenter(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                          InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                          InteropReleaseFunction *release, InteropProcessFunction *process,
                                          void **userContext);
// The one instance of the web settings (their instance id); false while they are not started.
bool CoreClasses_CreateWebGet(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                              InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                              InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
// The one instance of the analytics client (its instance id).
bool CoreClasses_CreateAnalytics(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                 InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                 InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);

// Registers the core's script classes with the interop layer as the built-in library "core"; the library, null
// when it cannot be added. Main thread, after Interop_Init.
InteropLibrary *CoreClasses_RegisterLibrary();

// One method of a class: the name it is built under and the hash that selects it.
struct CoreClassMethodName {
    const char *name;
    uint32_t hash;
};

// Method number index (from 0, in hash order) of the core class of that exact name; false past the last one and for
// any other name.
bool CoreClasses_GetMethod(const char *className, size_t index, CoreClassMethodName *method);
