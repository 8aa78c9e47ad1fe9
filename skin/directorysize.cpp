// XJQ.DirectorySize: one worker thread per walk; the walk reads only its own copy of the path and the stop request,
// writes the total and the result, and posts the end step, which joins the thread on the main thread and reports.
#include "skin/directorysize.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <iterator>
#include <new>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/dir.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/path.h"
#include "net/coreclasses_internal.h"

struct DirectorySize {
    Class header;
    std::string path;
    int32_t state = 0;
    std::atomic<int32_t> stop{0};
    uint64_t size = 0;
    Thread *thread = nullptr;
    bool successful = false;
    // The path the running walk measures: its own copy, so that setPath during a walk races with nothing.
    std::string walkPath;
};

namespace {

constexpr const char *kLogName = "DirectorySize";
constexpr const char *kSender = "DirectorySize";

bool (*g_startThread)(Thread **, void *, ThreadProcedure) = Thread_Create;

DirectorySize *Checked(DirectorySize *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, DIRECTORYSIZE_CLASS_ID, Class_GetClassId(object));
    return object;
}

void Log(DirectorySize *object, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&object->header.Log, object, kLogName, format, args);
    va_end(args);
}

void Fire(DirectorySize *object, const char *notification, Dictionary *info) {
    NotificationCenter_FireAfterDelay(kSender, notification, object->header.InstanceId, 0, info);
}

void FireComplete(DirectorySize *object, uint64_t size, bool successful) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "size", static_cast<int64_t>(size));
    Dictionary_SetBooleanByKey(info, "successful", successful);
    Fire(object, "Complete", info);
    Dictionary_Release(&info);
}

// The end step, on the main thread. A stop has joined the thread already; it is joined only once.
void OnWalkEnded(void *user, void *) {
    auto *object = static_cast<DirectorySize *>(user);
    if (object->thread != nullptr)
        Thread_Join(-1, &object->thread);
    object->state = 0;
    FireComplete(object, object->size, object->successful);
}

uint64_t Walk(void *user) {
    auto *object = static_cast<DirectorySize *>(user);
    std::string folder = object->walkPath;
    File_ExpandPath(folder);
    File_FixPath(folder, true);
    uint64_t total = 0;
    const bool successful = File_GetDirectorySize(folder.c_str(), &object->stop, &total);
    object->size = total;
    object->successful = successful;
    EventQueue_Post(nullptr, object, nullptr, 0, OnWalkEnded, __FILE__, __LINE__);
    return 0;
}

void Delete(void **pointer) {
    DirectorySize *object = Checked(static_cast<DirectorySize *>(*pointer));
    if (object->thread != nullptr) {
        object->stop.store(1);
        Thread_Join(-1, &object->thread);
    }
    EventQueue_RemoveUser(nullptr, object);
    if (object->header.InstanceId[0] != 0)
        Class_UntrackInstance(object);
    object->~DirectorySize();
    MEMORY_FREE(object);
    *pointer = nullptr;
}

constexpr ScriptMethodEntry kMethods[] = {
    {"getPath", 0x0d348ede, ObjectMethod<DirectorySize_GetPath>},
    {"setPath", 0x9ea53603, [](const ScriptCall &c) { return ObjectTextMethod<DirectorySize_SetPath>(c, "path"); }},
    {"start", 0x9f79558f, ObjectMethod<DirectorySize_Start>},
    {"stop", 0xb95616b6, ObjectMethod<DirectorySize_Stop>},
};
const ScriptClassTable kClass = {"XJQ.DirectorySize", "DirectorySize", kMethods, std::size(kMethods)};

} // namespace

DirectorySize *DirectorySize_Create() {
    void *block = MEMORY_ALLOC(sizeof(DirectorySize), MEMORY_ZERO);
    auto *object = new (block) DirectorySize{};
    Class_Construct(object, DIRECTORYSIZE_CLASS_ID, Delete);
    Class_TrackInstance(object);
    return object;
}

int32_t DirectorySize_Release(DirectorySize **object) {
    CHECK_POINTER(object);
    Checked(*object);
    return Class_Release(reinterpret_cast<void **>(object));
}

const char *DirectorySize_GetInstanceId(DirectorySize *object) {
    return Checked(object)->header.InstanceId;
}

bool DirectorySize_SetPath(DirectorySize *object, const char *path) {
    CHECK_POINTER(path);
    Checked(object)->path = path;
    return true;
}

const char *DirectorySize_GetPath(DirectorySize *object) {
    return Checked(object)->path.c_str();
}

bool DirectorySize_Start(DirectorySize *object) {
    Checked(object);
    if (object->state == 1) {
        Log(object, "Trying to start an already in progress instance (%s).", object->path.c_str());
        return true;
    }
    if (object->path.empty()) {
        Log(object, "Path is empty.");
        FireComplete(object, 0, false);
        return true;
    }
    std::string expanded = object->path;
    File_ExpandPath(expanded);
    if (File_IsDirectoryFollowLink(expanded.c_str())) {
        object->state = 1;
        object->size = 0;
        object->successful = false;
        object->stop.store(0);
        object->walkPath = object->path;
        // Start comes first either way, so a page always sees Start before Complete.
        Fire(object, "Start", nullptr);
        if (!g_startThread(&object->thread, object, Walk)) {
            object->state = 0;
            Log(object, "Unable to start worker thread (E:%d).", errno);
            FireComplete(object, 0, false);
        }
        return true;
    }
    if (!File_Exists(expanded.c_str())) {
        Log(object, "Directory  does not exist (%s).", object->path.c_str());
        FireComplete(object, 0, true);
        return true;
    }
    Log(object, "Is not a directory (%s).", object->path.c_str());
    FireComplete(object, 0, false);
    return true;
}

bool DirectorySize_Stop(DirectorySize *object) {
    Checked(object);
    int32_t expected = 0;
    if (object->thread != nullptr && object->stop.compare_exchange_strong(expected, 1))
        Thread_Join(-1, &object->thread);
    return true;
}

bool DirectorySize_IsMeasuring(DirectorySize *object) {
    return Checked(object)->state == 1;
}

bool DirectorySize_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    if (context == nullptr)
        return false;
    return ScriptClass_Dispatch(kClass, context, request, response);
}

void DirectorySize_SetThreadStarter(bool (*starter)(Thread **thread, void *user, ThreadProcedure procedure)) {
    g_startThread = starter != nullptr ? starter : Thread_Create;
}
