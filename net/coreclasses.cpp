// The core's script classes as one interop library: the dispatch of a call by its method hash, the create step of
// each class (its dispatcher, and for Process, Pipe and HashFile a new object with release and per-tick entries).
#include "net/coreclasses.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/interopcallback.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/str.h"
#include "crypto/crc.h"
#include "crypto/hashfile.h"
#include "net/analytics.h"
#include "net/coreclasses_internal.h"
#include "net/process.h"
#include "net/webget.h"

#include <algorithm>
#include <cstring>

namespace {

const ScriptClassTable *const kClasses[] = {
    &kPlatformClass, &kFileSystemClass,         &kRegistryClass, &kProcessClass,   &kPipeClass,
    &kHashFileClass, &kNotificationCenterClass, &kWebGetClass,   &kAnalyticsClass,
};

// A few methods are selected by constants that are not the hash of the name they are built under; a call by that
// name reaches them too, so that pages may use either.
const ScriptMethodEntry *FindByName(const ScriptClassTable &table, uint32_t hash) {
    for (size_t i = 0; i < table.count; ++i) {
        const ScriptMethodEntry &entry = table.methods[i];
        const uint32_t nameHash = CRC_Compute(0, entry.name, strlen(entry.name));
        if (nameHash != entry.hash && nameHash == hash)
            return &entry;
    }
    return nullptr;
}

// The entries of a class without objects of its own: the dispatcher alone, the id as the interop layer asked.
bool CreateStateless(InteropInvokeFunction dispatcher, InteropInvokeFunction *invoke) {
    *invoke = dispatcher;
    return true;
}

// The entries of a class with an object per instance; the instance goes by the object's own id.
bool CreateWithObject(void *object, InteropInvokeFunction dispatcher, InteropReleaseFunction releaseEntry,
                      InteropProcessFunction processEntry, char *instanceId, int32_t instanceIdSize,
                      InteropInvokeFunction *invoke, InteropReleaseFunction *release, InteropProcessFunction *process,
                      void **userContext) {
    if (object == nullptr)
        return false;
    Str_Copy(instanceId, Class_ConvertToInstanceId(object), static_cast<size_t>(instanceIdSize));
    *invoke = dispatcher;
    *release = releaseEntry;
    *process = processEntry;
    *userContext = object;
    return true;
}

// The entries of a class with one process-wide object: the instance goes by that object's id.
bool CreateSingleton(const char *singletonId, InteropInvokeFunction dispatcher, char *instanceId,
                     int32_t instanceIdSize, InteropInvokeFunction *invoke) {
    if (singletonId == nullptr || singletonId[0] == '\0')
        return false;
    Str_Copy(instanceId, singletonId, static_cast<size_t>(instanceIdSize));
    *invoke = dispatcher;
    return true;
}

bool ReleaseProcess(void **context) {
    Process_Release(reinterpret_cast<Process **>(context));
    return true;
}
bool PollProcess(void *context) {
    return Process_Poll(static_cast<Process *>(context));
}
bool ReleasePipe(void **context) {
    Pipe_Release(reinterpret_cast<Pipe **>(context));
    return true;
}
bool PollPipe(void *context) {
    return Pipe_Poll(static_cast<Pipe *>(context));
}
bool ReleaseHashFile(void **context) {
    HashFile_Release(reinterpret_cast<HashFile **>(context));
    return true;
}
bool StepHashFile(void *context) {
    return HashFile_Step(static_cast<HashFile *>(context));
}
// The last page's sink going leaves no page to drop the references the pages took on the objects their events named
// (events still on their way when a page went are never answered): they are dropped with it.
bool ReleaseExecute(void **context) {
    InteropExecute_Release(reinterpret_cast<InteropExecute **>(context));
    if (Interop_GetExecuteCount() == 0)
        NotificationCenter_ReleaseAllInterop();
    return true;
}

} // namespace

bool ScriptClass_Dispatch(const ScriptClassTable &table, void *context, Dictionary *request, Dictionary *response) {
    CHECK_POINTER(request);
    CHECK_POINTER(response);
    const char *method = nullptr;
    const uint32_t hash = ApiGen_GetMethod(request, table.logName, &method);
    if (hash == 0)
        return false;
    const ScriptMethodEntry *end = table.methods + table.count;
    const ScriptMethodEntry *entry =
        std::lower_bound(table.methods, end, hash, [](const ScriptMethodEntry &e, uint32_t h) { return e.hash < h; });
    if (entry == end || entry->hash != hash)
        entry = FindByName(table, hash);
    if (entry == nullptr)
        return false;
    const ScriptCall call{context, request, response, table.logName, method};
    if (entry->run(call))
        return true;
    Dictionary_Clear(response);
    return false;
}

bool CoreClasses_CreatePlatform(const char *, char *, int32_t, void *, InteropExecuteFunction,
                                InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *,
                                void **) {
    return CreateStateless(Platform_Dispatch, invoke);
}

bool CoreClasses_CreateFileSystem(const char *, char *, int32_t, void *, InteropExecuteFunction,
                                  InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *,
                                  void **) {
    return CreateStateless(FileSystem_Dispatch, invoke);
}

bool CoreClasses_CreateRegistry(const char *, char *, int32_t, void *, InteropExecuteFunction,
                                InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *,
                                void **) {
    return CreateStateless(Registry_Dispatch, invoke);
}

bool CoreClasses_CreateProcess(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                               InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                               InteropProcessFunction *process, void **userContext) {
    return CreateWithObject(Process_Create(), Process_Dispatch, ReleaseProcess, PollProcess, instanceId, instanceIdSize,
                            invoke, release, process, userContext);
}

bool CoreClasses_CreatePipe(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                            InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                            InteropProcessFunction *process, void **userContext) {
    return CreateWithObject(Pipe_Create(), Pipe_Dispatch, ReleasePipe, PollPipe, instanceId, instanceIdSize, invoke,
                            release, process, userContext);
}

bool CoreClasses_CreateHashFile(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                                InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                InteropProcessFunction *process, void **userContext) {
    return CreateWithObject(HashFile_CreateScriptInstance(), HashFile_Dispatch, ReleaseHashFile, StepHashFile,
                            instanceId, instanceIdSize, invoke, release, process, userContext);
}

bool CoreClasses_CreateNotificationCenter(const char *, char *, int32_t, void *owner,
                                          InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                          InteropReleaseFunction *release, InteropProcessFunction *,
                                          void **userContext) {
    // Events reach the owner's pages through one sink per owner; a second instance of the same owner shares it.
    InteropExecute *execute = nullptr;
    if (ownerCallback != nullptr && Interop_AddExecute(&execute, owner, ownerCallback)) {
        *release = ReleaseExecute;
        *userContext = execute;
    }
    return CreateStateless(NotificationCenter_Dispatch, invoke);
}

bool CoreClasses_CreateWebGet(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                              InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *,
                              void **) {
    // A page asking before the web settings started gets no instance rather than a stop.
    if (!WebGet_IsInitialized())
        return false;
    return CreateSingleton(WebGet_AssertInitialized(), WebGet_Dispatch, instanceId, instanceIdSize, invoke);
}

bool CoreClasses_CreateAnalytics(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                                 InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *,
                                 void **) {
    return CreateSingleton(Analytics_GetInstanceId(), Analytics_Dispatch, instanceId, instanceIdSize, invoke);
}

InteropLibrary *CoreClasses_RegisterLibrary() {
    return Interop_RegisterLibrary("core", nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr);
}

bool CoreClasses_GetMethod(const char *className, size_t index, CoreClassMethodName *method) {
    CHECK_POINTER(className);
    CHECK_POINTER(method);
    for (const ScriptClassTable *table : kClasses) {
        if (strcmp(table->className, className) != 0)
            continue;
        if (index >= table->count)
            return false;
        *method = {table->methods[index].name, table->methods[index].hash};
        return true;
    }
    return false;
}
