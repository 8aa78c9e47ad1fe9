// The skin's script objects as interop instances: each instance is its object, under the object's own id, with its
// dispatcher, its release and, for XJQ.HttpRequest, the per-tick step that drives the transfer.
#include "skin/skinobjects.h"

#include "core/core-class.h"
#include "core/interop.h"
#include "core/str.h"
#include "skin/directorysize.h"
#include "skin/httprequest.h"
#include "skin/skininterop.h"
#include "skin/textfile.h"

namespace {

// The common end of the factories below: publishes the object under its own class id and makes it
// the context that the release and process entries get back later.
bool Fill(void *object, InteropInvokeFunction dispatcher, InteropReleaseFunction releaseEntry,
          InteropProcessFunction processEntry, char *instanceId, int32_t instanceIdSize, InteropInvokeFunction *invoke,
          InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext) {
    // A create function that returned null ends here, with the outputs untouched.
    if (object == nullptr)
        return false;
    Str_Copy(instanceId, Class_ConvertToInstanceId(object), static_cast<size_t>(instanceIdSize));
    *invoke = dispatcher;
    *release = releaseEntry;
    *process = processEntry;
    *userContext = object;
    return true;
}

// The release function is a template argument, so each class gets its own plain function without
// captured state, as the interop entry requires. The typed release's number is dropped and the
// answer is true.
template <typename T, int32_t (*Release)(T **)> bool ReleaseObject(void **context) {
    Release(reinterpret_cast<T **>(context));
    return true;
}

// The object is made while the arguments of Fill are evaluated, so Fill sees either a complete
// object or null. A class that leaves out Process gets a null step entry.
template <auto Create, auto Dispatch, auto Release, InteropProcessFunction Process = nullptr>
bool CreateObject(const char *, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                  InteropInvokeFunction *invoke, InteropReleaseFunction *release, InteropProcessFunction *process,
                  void **userContext) {
    return Fill(Create(), Dispatch, Release, Process, instanceId, instanceIdSize, invoke, release, process,
                userContext);
}

bool StepHttpRequest(void *context) {
    return HttpRequest_Process(static_cast<HttpRequest *>(context));
}

struct Row {
    const char *name;
    InteropCreateInstanceFunction create;
};

// The names must match rows of the skin's class table letter for letter, or
// SkinInterop_SetClassFactory refuses them. XJQ.HttpRequest is the one row with a step.
const Row kRows[] = {
    {"XJQ.DirectorySize",
     CreateObject<DirectorySize_Create, DirectorySize_Dispatch, ReleaseObject<DirectorySize, DirectorySize_Release>>},
    {"XJQ.HttpRequest", CreateObject<HttpRequest_Create, HttpRequest_Dispatch,
                                     ReleaseObject<HttpRequest, HttpRequest_Release>, StepHttpRequest>},
    {"XJQ.TextFileReader", CreateObject<TextFileReader_Create, TextFileReader_Dispatch,
                                        ReleaseObject<TextFileReader, TextFileReader_Release>>},
    {"XJQ.TextFileWriter", CreateObject<TextFileWriter_Create, TextFileWriter_Dispatch,
                                        ReleaseObject<TextFileWriter, TextFileWriter_Release>>},
};

} // namespace

bool SkinObjects_Register() {
    bool all = true;
    // The call stands before "&& all" so that it runs for each row; the other way round, one
    // refused row would keep the later slots empty.
    for (const Row &row : kRows)
        all = SkinInterop_SetClassFactory(row.name, row.create) && all;
    return all;
}

bool SkinObjects_Unregister() {
    // A null factory empties the slot, after which SkinInterop_GetClass answers false for the
    // name.
    for (const Row &row : kRows)
        SkinInterop_SetClassFactory(row.name, nullptr);
    return true;
}
