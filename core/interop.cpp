// The interop registry: libraries in registration order, script instances by id, the sweep that polls and removes
// instances and unloads removed libraries, and the routing of method calls from pages to the libraries.
#include "core/interop.h"

#include "core/bitfield.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop_internal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <zlib.h>

namespace {

constexpr uint32_t INTEROP_LIBRARY_CLASS_ID = 0x645de094;
constexpr uint32_t INTEROP_INSTANCE_CLASS_ID = 0x8d9efcdd;
constexpr int32_t kInstanceIdBufferSize = 36;
// The pass budget is the single-precision 0.1, as the sweep has always measured it.
constexpr double kPassBudget = static_cast<double>(0.1f);
constexpr double kActiveReportInterval = 15.0;
constexpr int32_t kUnloadWaitMs = 120000;
constexpr size_t kOptionPathSize = 4096;
constexpr int kVerboseLevel = 6;
constexpr std::string_view kUndefinedId = "undefined";

} // namespace

struct InteropLibrary {
    uint32_t ClassId = INTEROP_LIBRARY_CLASS_ID;
    std::atomic<int32_t> refCount{1};
    InteropCreateInstanceFunction createInstance = nullptr;
    InteropSetOverrideFunction setOverride = nullptr;
    InteropSetOptionFunction setOption = nullptr;
    InteropLoadFunction load = nullptr;
    InteropUnloadFunction unload = nullptr;
    PlatformModule module = nullptr;
    Thread *unloadThread = nullptr; // main-thread data: set when the last reference went
    std::string name;
    std::atomic<int32_t> pendingRemovals{0};
};

namespace {

struct InteropInstance {
    uint32_t ClassId = INTEROP_INSTANCE_CLASS_ID;
    std::atomic<int32_t> refCount{1};
    double reportTime = 0;
    double createTime = 0;
    void *userContext = nullptr;
    void *owner = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropInvokeFunction invoke = nullptr;
    InteropProcessFunction process = nullptr;
    InteropLibrary *library = nullptr;
    std::atomic<bool> removing{false}; // its release entry runs: no path may reach or remove it again
    // The page's own reference, one of those counted: calls and the sweep take further ones for a moment, so a
    // second release by the page must not take theirs.
    std::atomic<bool> pageHolds{true};
};

struct NoCaseHash {
    size_t operator()(const std::string &key) const { return static_cast<size_t>(Str_HashNoCase(key)); }
};

struct NoCaseEqual {
    bool operator()(const std::string &a, const std::string &b) const {
        return a.size() == b.size() && Str_EqualNNoCase(a.c_str(), b.c_str(), a.size());
    }
};

using InstanceMap = std::unordered_map<std::string, InteropInstance, NoCaseHash, NoCaseEqual>;

// Instances are inserted and erased only on the main thread, under the lock in exclusive mode; other threads only
// look them up under the lock in shared mode and change their atomic counts. So the main thread reads the map
// without the lock.
struct InteropRegistry {
    Dictionary *options = nullptr;
    std::vector<InteropLibrary *> libraries;
    InstanceMap instances;
    InstanceMap::iterator sweepPosition = instances.end(); // at the end: the next sweep starts from the first
    std::shared_mutex lock;
    std::atomic<bool> verbose{false};
};

InteropRegistry &Registry() {
    static InteropRegistry *registry = new InteropRegistry();
    return *registry;
}

bool IsVerbose() {
    return Registry().verbose.load(std::memory_order_relaxed);
}

InteropLibrary *CheckLibrary(InteropLibrary *library) {
    CHECK_POINTER(library);
    CHECK_TAG(library, INTEROP_LIBRARY_CLASS_ID, library->ClassId);
    return library;
}

const InteropLibrary *CheckLibrary(const InteropLibrary *library) {
    CHECK_POINTER(library);
    CHECK_TAG(library, INTEROP_LIBRARY_CLASS_ID, library->ClassId);
    return library;
}

template <typename T> T *NewRecord() {
    return new (MEMORY_ALLOC(sizeof(T), 0)) T();
}

template <typename T> void FreeRecord(T *record) {
    record->~T();
    MEMORY_FREE(record);
}

// ---- Host functions -------------------------------------------------------------------------------------------

std::atomic<InteropAuthenticateQuery> g_authenticateQuery{nullptr};

// Without the crypto tier's switch installed, libraries are told authentication is on, the safe answer.
bool AuthenticateEnabled() {
    const InteropAuthenticateQuery query = g_authenticateQuery.load(std::memory_order_acquire);
    return query == nullptr || query();
}

template <typename F> void *HostFunction(F *function) {
    return reinterpret_cast<void *>(function);
}

struct HostFunctionEntry {
    const char *name;
    void *function;
};

// The functions every library receives through its SetOverride entry, in this order.
const std::vector<HostFunctionEntry> &HostFunctions() {
    static const std::vector<HostFunctionEntry> table = {
        {"Debug_Print", HostFunction(&Debug_Print)},
        {"Debug_Flags", HostFunction(&Debug_Flags)},
        {"Class_ConvertFromInstanceId", HostFunction(&Class_ConvertFromInstanceId)},
        {"Class_ConvertToInstanceId", HostFunction(&Class_ConvertToInstanceId)},
        {"Class_TrackInstance", HostFunction(&Class_TrackInstance)},
        {"Class_UntrackInstance", HostFunction(&Class_UntrackInstance)},
        {"Authenticate_Enabled", HostFunction(&AuthenticateEnabled)},
        {"Dictionary_Create", HostFunction(&Dictionary_Create)},
        {"Dictionary_Delete", HostFunction(&Dictionary_Release)},
        {"Dictionary_Release", HostFunction(&Dictionary_Release)},
        {"NotificationCenter_AddInstanceObserver", HostFunction(&NotificationCenter_AddInstanceObserver)},
        {"NotificationCenter_RemoveInstanceObserver", HostFunction(&NotificationCenter_RemoveInstanceObserver)},
        {"NotificationCenter_AssertInstance", HostFunction(&NotificationCenter_AssertInstance)},
        {"NotificationCenter_Fire", HostFunction(&NotificationCenter_Fire)},
        {"NotificationCenter_FireAfterDelay", HostFunction(&NotificationCenter_FireAfterDelay)},
        {"NotificationCenter_FireWithJSON", HostFunction(&NotificationCenter_FireWithJSON)},
        {"NotificationCenter_FireWithJSONV", HostFunction(&NotificationCenter_FireWithJSONV)},
        {"NotificationCenter_FireAfterDelayWithJSON", HostFunction(&NotificationCenter_FireAfterDelayWithJSON)},
        {"NotificationCenter_FireAfterDelayWithJSONV", HostFunction(&NotificationCenter_FireAfterDelayWithJSONV)},
        {"Interop_GenerateInstanceId", HostFunction(&Interop_GenerateInstanceId)},
    };
    return table;
}

// ---- Options --------------------------------------------------------------------------------------------------

// Hands every leaf below dict to the library as (key path from the options' top, value text).
void ApplyOptionItems(InteropLibrary *library, Dictionary *options, Dictionary *dict, char *path) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        Dictionary *child = nullptr;
        if (Dictionary_IsItemContainer(dict, item)) {
            if (Dictionary_GetItemChild(dict, item, &child))
                ApplyOptionItems(library, options, child, path);
            continue;
        }
        // Measured from the options themselves, so that options held inside a larger document carry no prefix.
        Dictionary_GetItemPath(dict, item, options, path, kOptionPathSize);
        const char *text = nullptr;
        size_t length = 0;
        std::string value;
        if (Dictionary_GetItemValue(dict, item, &text, &length) && text != nullptr)
            value.assign(text, length);
        library->setOption(path, value.c_str());
    }
}

void ApplyOptions(InteropLibrary *library, Dictionary *options) {
    if (library->setOption == nullptr || options == nullptr)
        return;
    std::vector<char> path(kOptionPathSize, '\0');
    ApplyOptionItems(library, options, options, path.data());
}

// ---- Instances ------------------------------------------------------------------------------------------------

// Adds one reference unless the count already reached 0: a released instance never comes back through a look-up.
bool TryAddRef(InteropInstance &instance) {
    int32_t count = instance.refCount.load();
    while (count > 0) {
        if (instance.refCount.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

// Drops one reference unless the count already reached 0.
bool TryRelease(InteropInstance &instance) {
    int32_t count = instance.refCount.load();
    while (count > 0) {
        if (instance.refCount.compare_exchange_weak(count, count - 1))
            return true;
    }
    return false;
}

// The live instance of the id with one more reference, or null.
InteropInstance *AcquireInstance(const char *instanceId) {
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    auto found = registry.instances.find(instanceId);
    if (found == registry.instances.end() || found->second.removing || !TryAddRef(found->second))
        return nullptr;
    return &found->second;
}

// Drops the reference AcquireInstance took, when the instance is still there (a forced removal may have taken it
// while the call ran).
void ReleaseAcquired(const std::string &instanceId) {
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    auto found = registry.instances.find(instanceId);
    if (found != registry.instances.end())
        found->second.refCount.fetch_sub(1);
}

// Writes the activity line every 15 s while the instance is counted.
void ReportActive(const std::string &instanceId, InteropInstance &instance, double now) {
    if (now - instance.reportTime < kActiveReportInterval)
        return;
    if (IsVerbose())
        LOG_DEBUG("Interop instance (%s) active for %.2f second(s)", instanceId.c_str(), now - instance.createTime);
    instance.reportTime = now;
}

// Runs the instance's release entry and takes it out of the map; a sweep position on it moves to the next one.
// Main thread only.
void RemoveInstance(InstanceMap::iterator position, double since) {
    InteropRegistry &registry = Registry();
    const std::string instanceId = position->first;
    InteropInstance &instance = position->second;
    instance.removing = true;
    const int32_t count = instance.refCount.load();
    if (count < 0)
        LOG_ERROR("Invalid reference count %d on %s", count, instanceId.c_str());
    if (IsVerbose())
        LOG_DEBUG("Interop remove instance (%s) after %.2f second(s)", instanceId.c_str(), since - instance.createTime);
    // Elements keep their address while the map grows, so the reference outlives what the release entry does.
    if (instance.release != nullptr)
        instance.release(&instance.userContext);
    std::unique_lock guard(registry.lock);
    auto found = registry.instances.find(instanceId);
    if (found == registry.instances.end())
        return;
    if (registry.sweepPosition == found)
        ++registry.sweepPosition;
    registry.instances.erase(found);
}

// ---- Library removal ------------------------------------------------------------------------------------------

uint64_t UnloadProcedure(void *user) {
    InteropLibrary *library = CheckLibrary(static_cast<InteropLibrary *>(user));
    if (library->refCount.load() != 0)
        FATAL("Assertion failed (%s) Attempted to remove an active library", "library->ref_count_ == 0");
    if (library->unload != nullptr)
        library->unload();
    return 0;
}

// Takes the library out of the list, frees its module and destroys it. Main thread only.
void ForgetLibrary(InteropLibrary *library) {
    InteropRegistry &registry = Registry();
    {
        std::unique_lock guard(registry.lock);
        std::erase(registry.libraries, library);
    }
    if (library->module != nullptr)
        Platform_FreeLibrary(library->module);
    FreeRecord(library);
}

// Starts the unload thread of a library whose last reference went; without a thread it unloads right here.
void StartUnload(InteropLibrary *library) {
    if (Thread_Create(&library->unloadThread, library, UnloadProcedure))
        return;
    LOG_ERROR("Unable to start the unload thread of interop (%s)", library->name.c_str());
    UnloadProcedure(library);
    ForgetLibrary(library);
}

// Ends the removal of a library whose unload thread runs: waits up to ms for the thread, then forgets the library.
// False when the thread still runs.
bool FinishUnload(InteropLibrary *library, int32_t ms) {
    if (!Thread_Join(ms, &library->unloadThread))
        return false;
    ForgetLibrary(library);
    return true;
}

std::vector<InteropLibrary *> SnapshotLibraries() {
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    return registry.libraries;
}

void SweepLibraries() {
    for (InteropLibrary *library : SnapshotLibraries()) {
        if (library->unloadThread != nullptr) {
            FinishUnload(library, 0);
            continue;
        }
        if (library->pendingRemovals.load() <= 0 || Interop_CountLibraryInstances(library) != 0)
            continue;
        library->pendingRemovals.fetch_sub(1);
        if (library->refCount.fetch_sub(1) - 1 == 0)
            StartUnload(library);
    }
}

void SweepEvent(void *) {
    Interop_RemoveReleased();
}

} // namespace

double Interop_Now() {
    return Time_GetMonotonic();
}

// ---- Life cycle -----------------------------------------------------------------------------------------------

bool Interop_Init() {
    InteropRegistry &registry = Registry();
    registry.sweepPosition = registry.instances.end();
    registry.verbose = Debug_IsVerbose("Interop", kVerboseLevel);
    return true;
}

bool Interop_Uninit() {
    THREAD_CHECK_MAIN();
    InteropRegistry &registry = Registry();
    EventQueue_RemoveUserOnThread(Thread_GetMainId(), &registry);

    // Instances first: their release entries live in the libraries' code, which goes next.
    Interop_RemoveOwnerInstances(nullptr);

    std::vector<InteropLibrary *> libraries;
    {
        std::unique_lock guard(registry.lock);
        libraries.swap(registry.libraries);
    }
    for (InteropLibrary *library : libraries) {
        if (library->unloadThread != nullptr) {
            if (!Thread_Join(kUnloadWaitMs, &library->unloadThread)) {
                // The thread still runs the library's code: its module must stay mapped, and its record with it.
                LOG_DEBUG("Timeout waiting on interop shutdown thread");
                continue;
            }
        } else if (library->unload != nullptr) {
            library->unload();
        }
        if (library->module != nullptr)
            Platform_FreeLibrary(library->module);
        FreeRecord(library);
    }

    Interop_UninitCallbacks();
    registry.options = nullptr;
    {
        std::unique_lock guard(registry.lock);
        registry.instances.clear();
        registry.sweepPosition = registry.instances.end();
    }
    return true;
}

bool Interop_SetVerbose(bool verbose) {
    Registry().verbose = verbose;
    return true;
}

// ---- Libraries ------------------------------------------------------------------------------------------------

bool Interop_SetAuthenticateQuery(InteropAuthenticateQuery query) {
    g_authenticateQuery.store(query, std::memory_order_release);
    return true;
}

InteropLibrary *Interop_RegisterLibrary(const char *name, InteropLoadFunction load, InteropUnloadFunction unload,
                                        InteropCreateInstanceFunction createInstance,
                                        InteropSetOverrideFunction setOverride, InteropSetOptionFunction setOption) {
    return Interop_AddLibrary(name, nullptr, load, unload, createInstance, setOverride, setOption);
}

InteropLibrary *Interop_AddLibrary(const char *name, PlatformModule module, InteropLoadFunction load,
                                   InteropUnloadFunction unload, InteropCreateInstanceFunction createInstance,
                                   InteropSetOverrideFunction setOverride, InteropSetOptionFunction setOption) {
    CHECK_POINTER(name);
    if (createInstance == nullptr) {
        LOG_ERROR("Failed to load interop: Interop_CreateInstance not found.");
        return nullptr;
    }
    InteropRegistry &registry = Registry();
    InteropLibrary *library = NewRecord<InteropLibrary>();
    library->createInstance = createInstance;
    library->setOverride = setOverride;
    library->setOption = setOption;
    library->load = load;
    library->unload = unload;
    library->module = module;
    library->name = name;
    {
        std::unique_lock guard(registry.lock);
        registry.libraries.push_back(library);
    }
    if (setOverride != nullptr) {
        for (const HostFunctionEntry &entry : HostFunctions())
            setOverride(entry.name, entry.function);
    }
    if (load != nullptr)
        load();
    ApplyOptions(library, registry.options);
    return library;
}

InteropLibrary *Interop_LoadLibrary(const char *path) {
    return Interop_LoadLibraryAs(path, path);
}

InteropLibrary *Interop_LoadLibraryAs(const char *path, const char *name) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(path);
    CHECK_POINTER(name);
    PlatformModule module = Interop_OpenModule(path);
    if (module == nullptr) {
        LOG_ERROR("Failed to load interop (%s)", path);
        return nullptr;
    }
    if (InteropLibrary *existing = Interop_FindLibraryByModule(module)) {
        // The library keeps the loader reference it took first; this one is not needed.
        Platform_FreeLibrary(module);
        return existing;
    }
    // A library of this module that is still being unloaded is finished first: its Unload must not run alongside
    // the Load of the fresh registration.
    for (InteropLibrary *library : SnapshotLibraries()) {
        if (library->module == module && library->unloadThread != nullptr && !FinishUnload(library, kUnloadWaitMs)) {
            LOG_ERROR("Failed to load interop (%s)", path);
            Platform_FreeLibrary(module);
            return nullptr;
        }
    }
    auto entry = [module](const char *name) { return Platform_GetProcAddress(module, name); };
    InteropLibrary *library =
        Interop_AddLibrary(name, module, reinterpret_cast<InteropLoadFunction>(entry("Interop_Load")),
                           reinterpret_cast<InteropUnloadFunction>(entry("Interop_Unload")),
                           reinterpret_cast<InteropCreateInstanceFunction>(entry("Interop_CreateInstance")),
                           reinterpret_cast<InteropSetOverrideFunction>(entry("Interop_SetOverride")),
                           reinterpret_cast<InteropSetOptionFunction>(entry("Interop_SetOption")));
    if (library == nullptr) {
        LOG_ERROR("Failed to load interop (%s)", path);
        Platform_FreeLibrary(module);
    }
    return library;
}

bool Interop_RemoveLibrary(const char *name) {
    CHECK_POINTER(name);
    InteropRegistry &registry = Registry();
    const size_t length = strlen(name);
    {
        std::shared_lock guard(registry.lock);
        for (InteropLibrary *library : registry.libraries) {
            // A library whose last reference already went is on its way out.
            if (library->refCount.load() <= 0 || library->name.size() != length ||
                !Str_EqualNNoCase(library->name.c_str(), name, length))
                continue;
            library->pendingRemovals.fetch_add(1);
            return true;
        }
    }
    if (IsVerbose())
        LOG_DEBUG("Unable to find library for removal (%s)", name);
    return false;
}

bool Interop_SetOptions(Dictionary *options) {
    Registry().options = options;
    return true;
}

bool Interop_SetOptionAll(const char *key, const char *value) {
    CHECK_POINTER(key);
    CHECK_POINTER(value);
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    for (InteropLibrary *library : registry.libraries) {
        if (library->setOption != nullptr)
            library->setOption(key, value);
    }
    return true;
}

bool InteropLibrary_SetOption(InteropLibrary *library, const char *key, const char *value) {
    CheckLibrary(library);
    CHECK_POINTER(key);
    CHECK_POINTER(value);
    if (library->setOption != nullptr)
        library->setOption(key, value);
    return true;
}

InteropLibrary *Interop_FindLibraryByModule(PlatformModule module) {
    if (module == nullptr)
        return nullptr;
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    for (InteropLibrary *library : registry.libraries) {
        if (library->module != module)
            continue;
        int32_t count = library->refCount.load();
        while (count > 0) {
            if (library->refCount.compare_exchange_weak(count, count + 1))
                return library;
        }
    }
    return nullptr;
}

const char *InteropLibrary_GetName(const InteropLibrary *library) {
    return CheckLibrary(library)->name.c_str();
}

int32_t Interop_GetLibraryCount() {
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    return static_cast<int32_t>(registry.libraries.size());
}

int32_t Interop_CountLibraryInstances(InteropLibrary *library) {
    THREAD_CHECK_MAIN();
    CheckLibrary(library);
    const double now = Interop_Now();
    int32_t count = 0;
    for (auto &[instanceId, instance] : Registry().instances) {
        if (instance.library != library)
            continue;
        ++count;
        ReportActive(instanceId, instance, now);
    }
    return count;
}

// ---- Instances ------------------------------------------------------------------------------------------------

bool Interop_NewInstance(const char *className, std::string *instanceId, void *owner, void *ownerArgument,
                         InteropExecuteFunction ownerCallback) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(className);
    CHECK_POINTER(instanceId);
    InteropRegistry &registry = Registry();
    if (instanceId->size() == kUndefinedId.size() &&
        Str_EqualNNoCase(instanceId->c_str(), kUndefinedId.data(), kUndefinedId.size()))
        instanceId->clear();
    if (!instanceId->empty() && Interop_HasInstance(instanceId->c_str()))
        return true;

    char buffer[kInstanceIdBufferSize];
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *userContext = nullptr;
    InteropLibrary *creator = nullptr;
    for (InteropLibrary *library : SnapshotLibraries()) {
        if (library->unloadThread != nullptr || library->refCount.load() <= 0) {
            LOG_DEBUG("Trying to create an instance while shutting down (%s:%s)", className, instanceId->c_str());
            continue;
        }
        memset(buffer, 0, sizeof buffer);
        Str_CopyView(buffer, *instanceId, sizeof buffer);
        invoke = nullptr;
        release = nullptr;
        process = nullptr;
        userContext = nullptr;
        if (library->createInstance(className, buffer, kInstanceIdBufferSize, ownerArgument, ownerCallback, &invoke,
                                    &release, &process, &userContext)) {
            creator = library;
            break;
        }
    }
    if (creator == nullptr) {
        LOG_DEBUG("Unhandled create instance (%s:%s)", className, instanceId->c_str());
        return false;
    }

    buffer[sizeof buffer - 1] = '\0';
    *instanceId = buffer[0] == '\0' ? Str_NewUuid(false) : std::string(buffer);
    // An object the owner's page made belongs to that owner whoever named it, so it goes with the owner; only an
    // object without a release entry (one that lives on its own) has none.
    void *recordedOwner = release != nullptr ? owner : nullptr;

    const double now = Interop_Now();
    std::unique_lock guard(registry.lock);
    const size_t buckets = registry.instances.bucket_count();
    auto [position, inserted] = registry.instances.try_emplace(*instanceId);
    if (registry.instances.bucket_count() != buckets)
        registry.sweepPosition = registry.instances.end();
    InteropInstance &instance = position->second;
    if (inserted) {
        instance.createTime = now;
        instance.userContext = userContext;
        instance.owner = recordedOwner;
        instance.library = creator;
        instance.invoke = invoke;
        instance.release = release;
        instance.process = process;
    } else {
        const char *id = instanceId->c_str();
        if (instance.library != creator)
            LOG_DEBUG("Library member doesn't match last instance (%s)", id);
        if (instance.userContext != userContext)
            LOG_DEBUG("User context pointer doesn't match last instance (%s)", id);
        if (instance.owner != recordedOwner)
            LOG_DEBUG("Request context pointer doesn't match last instance (%s)", id);
        if (instance.invoke != invoke)
            LOG_DEBUG("Invoke pointer doesn't match last instance (%s)", id);
        if (instance.release != release)
            LOG_DEBUG("Release pointer doesn't match last instance (%s)", id);
        if (instance.process != process)
            LOG_DEBUG("Process pointer doesn't match last instance (%s)", id);
        // Released but not yet swept: the page asked for the object again, so it lives on with the page's
        // reference instead of handing the page an id that no call can reach.
        if (!instance.removing && !instance.pageHolds.exchange(true))
            instance.refCount.fetch_add(1);
    }
    guard.unlock();
    // The record already there keeps its own context: the one the library just made for the same id (and the
    // reference it took on the object behind it) would otherwise never be released.
    if (!inserted && release != nullptr)
        release(&userContext);
    if (IsVerbose())
        LOG_DEBUG("Interop create instance (%s:%s)", instanceId->c_str(), className);
    return true;
}

bool Interop_HasInstance(const char *instanceId) {
    if (instanceId == nullptr)
        return false;
    InteropRegistry &registry = Registry();
    std::shared_lock guard(registry.lock);
    auto found = registry.instances.find(instanceId);
    return found != registry.instances.end() && !found->second.removing && found->second.pageHolds.load() &&
           found->second.refCount.load() > 0;
}

bool Interop_Invoke(const char *instanceId, Dictionary *request, Dictionary *response) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(request);
    CHECK_POINTER(response);
    const std::string id = instanceId != nullptr ? instanceId : "";
    Dictionary_Clear(response);
    const char *method = nullptr;
    if (!Dictionary_GetStringByKey(request, "method", &method)) {
        LOG_DEBUG("Unable to dispatch invoke. (missing method)");
        return false;
    }
    InteropInstance *instance = AcquireInstance(id.c_str());
    if (instance == nullptr) {
        LOG_DEBUG("Unable to dispatch invoke. (%s not found) (%s)", id.c_str(), method);
        return false;
    }
    bool result = false;
    if (instance->invoke != nullptr) {
        // The CRC-32 of the name, as libraries compute it (zlib's is the same checksum).
        const auto hash = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(method), strlen(method)));
        Dictionary_SetInt64ByKey(request, "#methodHash", hash);
        result = instance->invoke(instance->userContext, request, response);
    } else {
        LOG_DEBUG("%s does not contain invoke callback. (%s)", id.c_str(), method);
    }
    ReleaseAcquired(id);
    return result;
}

bool Interop_InvokeJson(const char *instanceId, const char *json, std::ostream *output) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(json);
    CHECK_POINTER(output);
    Dictionary *requestRoot = Dictionary_Create();
    Dictionary *responseRoot = Dictionary_Create();
    bool result = false;
    Json reader;
    Json_Init(&reader, requestRoot, true);
    if (!Json_ParseBuffer(&reader, json, static_cast<int64_t>(strlen(json)))) {
        LOG_DEBUG("Invoker unable to parse method string as json (%s)", json);
    } else {
        Dictionary *request = Dictionary_Unwrap(requestRoot);
        Dictionary *response = Dictionary_AddChildDictionary(responseRoot, nullptr, nullptr);
        if (Interop_Invoke(instanceId, request, response)) {
            Json writer;
            Json_Init(&writer, responseRoot, true);
            Json_WriteToOutputStream(*output, &writer);
            result = output->good();
        }
    }
    Dictionary_Release(&requestRoot);
    Dictionary_Release(&responseRoot);
    return result;
}

bool Interop_ReleaseInstance(const char *instanceId) {
    InteropRegistry &registry = Registry();
    {
        std::shared_lock guard(registry.lock);
        auto found = instanceId != nullptr ? registry.instances.find(instanceId) : registry.instances.end();
        if (found != registry.instances.end() && !found->second.removing && found->second.pageHolds.exchange(false)) {
            TryRelease(found->second);
            return true;
        }
    }
    LOG_DEBUG("Unable to release instance. (%s not found)", instanceId != nullptr ? instanceId : "");
    return false;
}

int32_t Interop_CountOwnerInstances(void *owner) {
    THREAD_CHECK_MAIN();
    const double now = Interop_Now();
    int32_t count = 0;
    for (auto &[instanceId, instance] : Registry().instances) {
        if (instance.owner != owner)
            continue;
        ++count;
        ReportActive(instanceId, instance, now);
    }
    return count;
}

bool Interop_RemoveOwnerInstances(void *owner) {
    THREAD_CHECK_MAIN();
    InteropRegistry &registry = Registry();
    // Ids first: release entries may add or remove instances while the walk goes on.
    std::vector<std::string> instanceIds;
    for (auto &[instanceId, instance] : registry.instances) {
        if (!instance.removing && (owner == nullptr || instance.owner == owner))
            instanceIds.push_back(instanceId);
    }
    for (const std::string &instanceId : instanceIds) {
        auto found = registry.instances.find(instanceId);
        if (found == registry.instances.end() || found->second.removing)
            continue;
        if (found->second.owner != nullptr)
            LOG_DEBUG("%s forcibly removed", instanceId.c_str());
        RemoveInstance(found, Interop_Now());
    }
    return true;
}

bool Interop_RemoveReleased() {
    THREAD_CHECK_MAIN();
    InteropRegistry &registry = Registry();
    const double start = Interop_Now();
    const double deadline = start + kPassBudget;
    if (registry.sweepPosition == registry.instances.end())
        registry.sweepPosition = registry.instances.begin();
    while (registry.sweepPosition != registry.instances.end()) {
        const std::string instanceId = registry.sweepPosition->first;
        InteropInstance &instance = registry.sweepPosition->second;
        int32_t count = instance.refCount.load();
        if (instance.removing) {
            ++registry.sweepPosition;
        } else if (count > 0 && instance.process != nullptr && TryAddRef(instance)) {
            instance.process(instance.userContext);
            // The poll step may have changed the map: find the instance again by its id.
            auto found = registry.instances.find(instanceId);
            if (found != registry.instances.end()) {
                count = found->second.refCount.fetch_sub(1) - 1;
                if (count <= 0)
                    RemoveInstance(found, start);
                else if (registry.sweepPosition == found)
                    ++registry.sweepPosition;
            }
        } else if (count <= 0) {
            RemoveInstance(registry.sweepPosition, start);
        } else {
            ++registry.sweepPosition;
        }
        if (Interop_Now() >= deadline)
            break;
    }
    SweepLibraries();
    Interop_DeliverCallbacks();
    return true;
}

bool Interop_ScheduleSweep() {
    return EventQueue_PostOnce(nullptr, &Registry(), SweepEvent);
}

bool Interop_GenerateInstanceId(char *buffer, size_t size) {
    CHECK_POINTER(buffer);
    return Str_NewUuidInto(buffer, size);
}
