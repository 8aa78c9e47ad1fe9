// The script classes XJQ.Process, XJQ.Pipe and XJQ.HashFile, each over an object of its own per instance, and
// XJQ.Registry, whose methods read and write registry values by view, root, key path and value name.
#include "core/base64.h"
#include "core/log.h"
#include "core/pipe.h"
#include "core/registry.h"
#include "crypto/hashfile.h"
#include "net/coreclasses_internal.h"
#include "net/process.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Turns script calls, picked by method hash, into calls on the process, pipe, hash-file and
// registry services. A dispatcher hands its class table to ScriptClass_Dispatch; the chosen row
// reads its arguments from the request, calls the service and writes the result into the response.
// A row that returns false fails the call, whereas a service's false passed to Return is a
// completed call whose answer is false. Process, Pipe and HashFile rows work on the instance held
// in the context, so their dispatchers refuse a null one. Registry rows use no instance and take
// the full location from the arguments.
Process *ProcessOf(const ScriptCall &c) {
    return static_cast<Process *>(c.context);
}
// The cast is unchecked, so the context handed to Pipe_Dispatch must really be a Pipe; a wrong
// object would be misread without any error.
Pipe *PipeOf(const ScriptCall &c) {
    return static_cast<Pipe *>(c.context);
}

// A pipe slot setter: the argument is a Dictionary (or its JSON text) holding the pipe's "instanceId".
template <bool (*Setter)(Process *, Dictionary *)> bool SetProcessPipe(const ScriptCall &c, const char *key) {
    Dictionary *pipe = nullptr;
    // The && keeps the slot untouched when the argument is refused. Once it is read, the setter's
    // bool becomes the answer, so a rejected pipe shows as false under "returnValue" and not as a
    // failed call.
    return c.Json(key, &pipe) && c.Return(Setter(ProcessOf(c), pipe));
}
// A pipe slot getter: a Dictionary with the pipe's "instanceId", empty when the slot is.
template <bool (*Getter)(Process *, Dictionary *)> bool GetProcessPipe(const ScriptCall &c) {
    // The child is added to the response first and the getter fills it in place. Here the getter's
    // false fails the whole call, unlike in SetProcessPipe, because "returnValue" already holds
    // the Dictionary and cannot carry a flag as well.
    Dictionary *answer = c.ReturnDictionary();
    return answer != nullptr && Getter(ProcessOf(c), answer);
}

// Rows stand in ascending order of hash; put a new one in its place. ObjectMethod and
// ObjectTextMethod take the object type from the service's first parameter, not from this table,
// so a Pipe service listed here would compile and then treat a Process as a Pipe.
const ScriptMethodEntry kProcessMethods[] = {
    {"setDigest", 0x1477b57e,
     [](const ScriptCall &c) {
         const char *type = nullptr;
         const char *value = nullptr;
         // Both texts are read before the object is touched, so a call lacking "value" leaves the
         // digest as it was. The || stops at the first refusal, and only that argument is logged.
         if (!c.Text("type", &type) || !c.Text("value", &value))
             return false;
         return c.Return(Process_SetDigest(ProcessOf(c), type, value));
     }},
    {"getAuthenticateTarget", 0x1d244de1, ObjectMethod<Process_GetAuthenticateTarget>},
    {"getStdout", 0x2a804aad, GetProcessPipe<Process_GetStandardOutputPipe>},
    {"getShowWindow", 0x2ae8bfe0, ObjectMethod<Process_GetShowWindow>},
    {"getStdin", 0x3c3427c3, GetProcessPipe<Process_GetStandardInputPipe>},
    {"setAuthenticateTarget", 0x44395bb6,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetAuthenticateTarget>(c, "authenticateTarget"); }},
    {"setDigestTarget", 0x450b5296,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetDigestTarget>(c, "digestTarget"); }},
    {"setShowWindow", 0x5e5673ac,
     [](const ScriptCall &c) {
         bool show = false;
         return c.Flag("showWindow", &show) && c.Return(Process_SetShowWindow(ProcessOf(c), show));
     }},
    {"getArguments", 0x6610fd53, ObjectMethod<Process_GetArguments>},
    {"setArguments", 0x690e2bd0,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetArguments>(c, "arguments"); }},
    {"setStderr", 0x7019eff4,
     [](const ScriptCall &c) { return SetProcessPipe<Process_SetStandardErrorPipe>(c, "stderr"); }},
    {"setWorkingDirectory", 0x72d22cf8,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetWorkingDirectory>(c, "workingDirectory"); }},
    {"launch", 0x79b757f5, ObjectMethod<Process_Start>},
    {"getStderr", 0x8135fc89, GetProcessPipe<Process_GetStandardErrorPipe>},
    {"getRunningTime", 0x84696948, ObjectMethod<Process_GetRunTime>},
    {"getWorkingDirectory", 0x88f81a10, ObjectMethod<Process_GetWorkingDirectory>},
    {"getDigestTarget", 0x8b15a8ba, ObjectMethod<Process_GetDigestTarget>},
    {"getApplicationName", 0x8fb1694a, ObjectMethod<Process_GetApplication>},
    {"getElevationRights", 0x91697412, ObjectMethod<Process_GetElevation>},
    {"setApplicationName", 0xaabae254,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetApplication>(c, "applicationName"); }},
    {"setElevationRights", 0xb462ff0c,
     [](const ScriptCall &c) {
         int32_t elevation = 0;
         // The number goes to the service as it was read, with no range test in this row; the
         // service's bool is the answer.
         return c.Int32("elevationRights", &elevation) && c.Return(Process_SetElevation(ProcessOf(c), elevation));
     }},
    {"setAuthenticateCertStore", 0xbc4a498c,
     [](const ScriptCall &c) { return ObjectTextMethod<Process_SetCertificateStore>(c, "authenticateCertStore"); }},
    {"setStdin", 0xc4c51812,
     [](const ScriptCall &c) { return SetProcessPipe<Process_SetStandardInputPipe>(c, "stdin"); }},
    {"getId", 0xd954caf0, ObjectMethod<Process_GetProcessId>},
    {"setStdout", 0xdbac59d0,
     [](const ScriptCall &c) { return SetProcessPipe<Process_SetStandardOutputPipe>(c, "stdout"); }},
    {"getDigest", 0xe55ba603, ObjectMethod<Process_GetDigest>},
};

// Hashes need to be unique only within one table: "start" has the same 0x9f79558f here and in the
// HashFile table, and the class table chosen by the dispatcher tells them apart.
const ScriptMethodEntry kPipeMethods[] = {
    {"setOpenExisting", 0x09fb48ea,
     [](const ScriptCall &c) {
         bool openExisting = false;
         if (!c.Flag("openExisting", &openExisting))
             return false;
         // No result is taken from this setter, so the true answered next says only that the flag
         // was read and passed on.
         Pipe_SetOpenExisting(PipeOf(c), openExisting);
         return c.Return(true);
     }},
    {"getName", 0x58437bd7, ObjectMethod<Pipe_GetName>},
    {"write", 0x7d6b7a5f,
     [](const ScriptCall &c) {
         const char *buffer = nullptr;
         if (!c.Text("buffer", &buffer))
             return false;
         // The page sends the bytes as Base64 text, which lets a JSON string carry binary data,
         // zero bytes included.
         const std::vector<uint8_t> bytes = Base64_Decode(buffer, true);
         // An empty result has two causes. Empty text is a valid write of 0 bytes and goes on;
         // text that has characters but decodes to nothing is bad input and fails the call before
         // the pipe is used.
         if (bytes.empty() && buffer[0] != '\0')
             return false;
         const int32_t size = static_cast<int32_t>(bytes.size());
         // Only a complete write answers true. "QUJD" decodes to 3 bytes, so Pipe_Write must
         // return 3; a return of 2 answers false, though the call itself succeeds.
         return c.Return(Pipe_Write(PipeOf(c), bytes.data(), size) == size);
     }},
    {"setBufferSize", 0x8544944b,
     [](const ScriptCall &c) {
         int32_t size = 0;
         return c.Int32("bufferSize", &size) && c.Return(Pipe_SetBufferSize(PipeOf(c), size));
     }},
    {"start", 0x9f79558f, ObjectMethod<Pipe_Open>},
    {"getOpenExisting", 0xc7e5b2c6, ObjectMethod<Pipe_GetOpenExisting>},
    {"setName", 0xcbd2c30a,
     [](const ScriptCall &c) {
         // The length must stay below PIPE_NAME_SIZE, which leaves room for the terminating zero:
         // a name of exactly that many characters is already refused. The refusal is an answer of
         // false, and Pipe_SetName is then not called.
         const char *name = nullptr;
         if (!c.Text("name", &name))
             return false;
         // A name the pipe could only keep cut short is refused rather than opened under another name.
         return c.Return(strlen(name) < PIPE_NAME_SIZE && Pipe_SetName(PipeOf(c), name));
     }},
    {"getBufferSize", 0xf1fa5807, ObjectMethod<Pipe_GetBufferSize>},
};

// The type a page receives follows the service's return type through the Answer overloads: bool
// gives a flag, other integers a 64-bit number, strings a text. Changing a return type in the
// hash-file service therefore changes the script interface without any edit here.
const ScriptMethodEntry kHashFileMethods[] = {
    {"setAlgorithm", 0x07ddd047,
     [](const ScriptCall &c) { return ObjectTextMethod<HashFile_SetAlgorithm>(c, "algorithm"); }},
    {"getPath", 0x0d348ede, ObjectMethod<HashFile_GetPath>},
    {"getFileSize", 0x2167ceb2, ObjectMethod<HashFile_GetSize>},
    {"setPath", 0x9ea53603, [](const ScriptCall &c) { return ObjectTextMethod<HashFile_SetPath>(c, "path"); }},
    {"start", 0x9f79558f, ObjectMethod<HashFile_Start>},
    {"getBytesLeft", 0xbf389ace, ObjectMethod<HashFile_GetRemaining>},
    {"getDigest", 0xe55ba603, ObjectMethod<HashFile_GetDigestText>},
};

// The arguments every registry method starts with: view (with security for setters), then root, key and name.
// An unknown root fails the call here, before any service sees it.
struct RegistryPlace {
    const char *view = nullptr;
    // Stays null unless the place is read for a setter; getters and the delete methods never use
    // it.
    const char *security = nullptr;
    // Comes from the argument called "type", not "root".
    const char *root = nullptr;
    const char *key = nullptr;
    // Stays null for deleteKey and keyExists, which work on a whole key.
    const char *name = nullptr;
};

// Fills the place argument by argument and stops at the first refusal, so on false the later
// fields are still null and the caller must not use the place. With setter and withName both true,
// as for setInt32, the order is view, security, type, key, name; the row then reads its own
// "value".
bool ReadRegistryPlace(const ScriptCall &c, bool setter, bool withName, RegistryPlace *place) {
    if (!c.Text("view", &place->view))
        return false;
    if (setter && !c.Text("security", &place->security))
        return false;
    if (!c.Text("type", &place->root))
        return false;
    // The parsed root serves only as a check. The services receive the original text, so the value
    // is not kept.
    if (Registry_ParseRoot(place->root) == RegistryRoot_Invalid) {
        LOG_ERROR("Unknown registry root (%s.%s::%s)", c.logName, c.method, place->root);
        return false;
    }
    if (!c.Text("key", &place->key))
        return false;
    return !withName || c.Text("name", &place->name);
}

const ScriptMethodEntry kRegistryMethods[] = {
    {"getInt32", 0x176f146a,
     [](const ScriptCall &c) {
         RegistryPlace p;
         int32_t fallback = 0;
         if (!ReadRegistryPlace(c, false, true, &p) || !c.Int32("defaultValue", &fallback))
             return false;
         // Starting from the default keeps the answer defined when the read fails without storing
         // anything; the result of Registry_ReadDword is not looked at, so a page cannot tell a
         // missing value from one equal to the default.
         int32_t value = fallback;
         Registry_ReadDword(p.view, p.root, p.key, p.name, fallback, &value);
         return c.ReturnInt(value);
     }},
    {"deleteKey", 0x2694a7c4,
     [](const ScriptCall &c) {
         RegistryPlace p;
         // Deletion passes setter as false, since the service takes no security argument; a
         // "security" sent by the page is simply not read.
         return ReadRegistryPlace(c, false, false, &p) && c.Return(Registry_DeleteKey(p.view, p.root, p.key));
     }},
    {"setData", 0x38024e6f,
     [](const ScriptCall &c) {
         RegistryPlace p;
         const char *value = nullptr;
         if (!ReadRegistryPlace(c, true, true, &p) || !c.Text("value", &value))
             return false;
         // The text goes to the service undecoded, while getData decodes its default itself. In
         // the write services security stands between key and name, although it is read right
         // after view; these are all text pointers, so a swap would compile unnoticed.
         return c.Return(Registry_WriteBinary(p.view, p.root, p.key, p.security, p.name, value));
     }},
    {"getString", 0x76f7b418,
     [](const ScriptCall &c) {
         RegistryPlace p;
         const char *fallback = nullptr;
         if (!ReadRegistryPlace(c, false, true, &p) || !c.Text("defaultValue", &fallback))
             return false;
         return c.ReturnText(Registry_ReadAsText(p.view, p.root, p.key, p.name, fallback));
     }},
    {"setInt64", 0x7b8a7acb,
     [](const ScriptCall &c) {
         RegistryPlace p;
         int64_t value = 0;
         if (!ReadRegistryPlace(c, true, true, &p) || !c.Int64("value", &value))
             return false;
         return c.Return(Registry_WriteQword(p.view, p.root, p.key, p.security, p.name, value));
     }},
    {"getInt64", 0x837b451a,
     [](const ScriptCall &c) {
         RegistryPlace p;
         int64_t fallback = 0;
         if (!ReadRegistryPlace(c, false, true, &p) || !c.Int64("defaultValue", &fallback))
             return false;
         // Unlike the 32-bit read, this service returns the value itself and is given the default
         // to fall back on.
         return c.ReturnInt(Registry_ReadQword(p.view, p.root, p.key, p.name, fallback));
     }},
    {"setString", 0x87dba765,
     [](const ScriptCall &c) {
         RegistryPlace p;
         const char *value = nullptr;
         if (!ReadRegistryPlace(c, true, true, &p) || !c.Text("value", &value))
             return false;
         return c.Return(Registry_WriteString(p.view, p.root, p.key, p.security, p.name, value));
     }},
    {"getData", 0xab93f6b2,
     [](const ScriptCall &c) {
         RegistryPlace p;
         const char *fallback = nullptr;
         if (!ReadRegistryPlace(c, false, true, &p) || !c.Text("defaultValue", &fallback))
             return false;
         const std::vector<uint8_t> bytes = Base64_Decode(fallback, true);
         // The same rule as in the pipe's "write": an empty default is allowed and means no bytes,
         // but a non-empty one that decodes to nothing fails the call before the registry is read.
         if (bytes.empty() && fallback[0] != '\0')
             return false;
         return c.ReturnText(Registry_ReadBinary(p.view, p.root, p.key, p.name, bytes.data(), bytes.size()));
     }},
    {"deleteValue", 0xc492adf1,
     [](const ScriptCall &c) {
         RegistryPlace p;
         return ReadRegistryPlace(c, false, true, &p) && c.Return(Registry_DeleteValue(p.view, p.root, p.key, p.name));
     }},
    {"keyExists", 0xdd35f2d5,
     [](const ScriptCall &c) {
         RegistryPlace p;
         // A key that does not exist is an answer of false; the call fails only when view, type or
         // key is refused.
         return ReadRegistryPlace(c, false, false, &p) && c.Return(Registry_KeyExists(p.view, p.root, p.key));
     }},
    {"setInt32", 0xef9e2bbb,
     [](const ScriptCall &c) {
         RegistryPlace p;
         int32_t value = 0;
         if (!ReadRegistryPlace(c, true, true, &p) || !c.Int32("value", &value))
             return false;
         return c.Return(Registry_WriteDword(p.view, p.root, p.key, p.security, p.name, value));
     }},
};

} // namespace

// The first name is the script class, the second the short name for log lines. A const at
// namespace scope would be local to this source, so the extern declarations in the included header
// are what make these tables visible elsewhere. std::size follows the array, so an added row is
// counted by itself.
const ScriptClassTable kProcessClass = {"XJQ.Process", "Process", kProcessMethods, std::size(kProcessMethods)};
const ScriptClassTable kPipeClass = {"XJQ.Pipe", "Pipe", kPipeMethods, std::size(kPipeMethods)};
const ScriptClassTable kHashFileClass = {"XJQ.HashFile", "HashFile", kHashFileMethods, std::size(kHashFileMethods)};
const ScriptClassTable kRegistryClass = {"XJQ.Registry", "Registry", kRegistryMethods, std::size(kRegistryMethods)};

bool Process_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    // Rows cast the context and use it without a test of their own, so null has to be stopped
    // here. This path returns before ScriptClass_Dispatch and leaves the response as it was.
    if (context == nullptr)
        return false;
    return ScriptClass_Dispatch(kProcessClass, context, request, response);
}

bool Pipe_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    if (context == nullptr)
        return false;
    return ScriptClass_Dispatch(kPipeClass, context, request, response);
}

bool HashFile_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    if (context == nullptr)
        return false;
    return ScriptClass_Dispatch(kHashFileClass, context, request, response);
}

bool Registry_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    // No null test is needed: none of the registry rows reads the context.
    return ScriptClass_Dispatch(kRegistryClass, context, request, response);
}
