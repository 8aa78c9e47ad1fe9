// A plug-in library for the interop tests: it records what the host hands it (host functions, options, Load and
// Unload) and serves the class "Test.Echo", whose methods report those records back through the script call.
#include "core/dictionary.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These three entry points drive one instance. Interop_CreateInstance hands them out together with
// a user context, and each of them gets that context back. Release takes it by address so that it
// can also clear the holder's pointer.
typedef bool (*InvokeFunction)(void *userContext, Dictionary *request, Dictionary *response);
typedef bool (*ReleaseFunction)(void **userContext);
typedef bool (*ProcessFunction)(void *userContext);
typedef void (*OwnerCallback)(void *owner, const char *executeId, const char *batch);

// The host functions this plug-in calls, by the names the host hands them under.
typedef bool (*GenerateInstanceIdFunction)(char *buffer, size_t size);
typedef bool (*AuthenticateEnabledFunction)();
typedef Dictionary *(*DictionaryCreateFunction)();
typedef int32_t (*DictionaryReleaseFunction)(Dictionary **dict);
typedef bool (*FireAfterDelayFunction)(const char *sender, const char *notification, const char *target,
                                       uint32_t delayMs, Dictionary *info);

// Names and functions are parallel vectors: the entry at index i of one belongs to index i of the
// other. Find walks them in the order of arrival, so the first of two equal names wins, and an
// unknown name gives null, which callers check before they call.
struct Host {
    std::vector<std::string> names;
    std::vector<void *> functions;
    void *Find(const char *name) const {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return functions[i];
        }
        return nullptr;
    }
};

Host g_host;
std::vector<std::string> g_options;
std::vector<std::string> g_events;
// Counts the Echo objects created and not yet released. It is atomic because Interop_Unload reads
// it on the host's unload thread.
std::atomic<int32_t> g_live{0};

struct Echo {
    int32_t processCount = 0;
};

// Every Dictionary carries the host's operations table; a plug-in reaches the Dictionary only through it.
const DictionaryApiTable *Api(Dictionary *dict) {
    const DictionaryApiTable *table = nullptr;
    // The table pointer is copied out of the object's bytes at a fixed offset, so this code needs
    // neither the layout of Dictionary nor a symbol of the host.
    memcpy(&table, reinterpret_cast<const char *>(dict) + kDictionaryApiTableOffset, sizeof table);
    return table;
}

std::string Join(const std::vector<std::string> &parts, char separator) {
    std::string text;
    for (const std::string &part : parts) {
        // The test is on the text so far, not on the position: {"a", "", "b"} gives "a,,b", while
        // an empty first part leaves no separator, so {"", "a"} gives "a".
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

// Picks the answer by the request's "method" and puts it under "returnValue". Numeric answers
// return from their branch; text answers fall through to the one SetStringByKey at the end. A
// missing or unknown method returns false with the response untouched.
bool EchoInvoke(void *userContext, Dictionary *request, Dictionary *response) {
    const DictionaryApiTable *api = Api(request);
    Echo *echo = static_cast<Echo *>(userContext);
    const char *method = nullptr;
    if (!api->GetStringByKey(request, "method", &method))
        return false;
    std::string name = method;
    // Hands the request's own methodHash back, so a test can see what the host put beside the
    // method name. Without a hash the call fails.
    if (name == "active") {
        int64_t hash = 0;
        if (!api->GetInt64ByKey(request, "methodHash", &hash))
            return false;
        return api->SetInt64ByKey(response, "returnValue", hash);
    }
    std::string text;
    if (name == "overrides") {
        text = Join(g_host.names, ',');
    } else if (name == "options") {
        text = Join(g_options, '\n');
    } else if (name == "events") {
        text = Join(g_events, ',');
    } else if (name == "processCount") {
        return api->SetInt64ByKey(response, "returnValue", echo->processCount);
    } else if (name == "live") {
        return api->SetInt64ByKey(response, "returnValue", g_live.load());
    } else if (name == "callHost") {
        // A few host functions, called as a plug-in calls them.
        auto generate = reinterpret_cast<GenerateInstanceIdFunction>(g_host.Find("Interop_GenerateInstanceId"));
        auto authenticate = reinterpret_cast<AuthenticateEnabledFunction>(g_host.Find("Authenticate_Enabled"));
        auto create = reinterpret_cast<DictionaryCreateFunction>(g_host.Find("Dictionary_Create"));
        auto release = reinterpret_cast<DictionaryReleaseFunction>(g_host.Find("Dictionary_Delete"));
        char id[36] = {};
        // All four functions must be present before the first is called, and the id is made before
        // the scratch Dictionary, so a refusal here has nothing to release.
        if (generate == nullptr || authenticate == nullptr || create == nullptr || release == nullptr ||
            !generate(id, sizeof id))
            return false;
        Dictionary *scratch = create();
        Api(scratch)->SetStringByKey(scratch, "id", id);
        const char *copied = nullptr;
        Api(scratch)->GetStringByKey(scratch, "id", &copied);
        // The length is taken from the string read back out of the Dictionary, and before the
        // release, since the pointer came from that Dictionary.
        text = std::to_string(strlen(copied)) + (authenticate() ? ",auth" : ",noauth");
        int32_t left = release(&scratch);
        // Reports "released" only when no reference is left and the host also cleared the caller's
        // pointer.
        text += left == 0 && scratch == nullptr ? ",released" : ",kept";
    } else {
        return false;
    }
    return api->SetStringByKey(response, "returnValue", text.c_str());
}

// Frees the Echo that Interop_CreateInstance allocated, clears the host's pointer to it and takes
// it off the live count.
bool EchoRelease(void **userContext) {
    delete static_cast<Echo *>(*userContext);
    *userContext = nullptr;
    g_live.fetch_sub(1);
    return true;
}

bool EchoProcess(void *userContext) {
    static_cast<Echo *>(userContext)->processCount++;
    return true;
}

} // namespace

extern "C" {

// An unknown class is refused before any output is written or counted. Otherwise the host gets the
// three entry points and a new Echo, which it gives back through EchoRelease.
bool Interop_CreateInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *, OwnerCallback,
                            InvokeFunction *invoke, ReleaseFunction *release, ProcessFunction *process,
                            void **userContext) {
    if (strcmp(className, "Test.Echo") != 0 && strcmp(className, "Test.Named") != 0)
        return false;
    // "Test.Named" objects always carry the same id: the plug-in names an existing object.
    if (strcmp(className, "Test.Named") == 0 && instanceIdSize > 0) {
        // One byte is held back for the terminator, which strncpy does not write when the name
        // fills the space: a size of 6 gives "named".
        strncpy(instanceId, "named-echo", static_cast<size_t>(instanceIdSize) - 1);
        instanceId[instanceIdSize - 1] = '\0';
    }
    *invoke = EchoInvoke;
    *release = EchoRelease;
    *process = EchoProcess;
    *userContext = new Echo();
    g_live.fetch_add(1);
    return true;
}

void Interop_SetOverride(const char *name, void *function) {
    g_host.names.emplace_back(name);
    g_host.functions.push_back(function);
}

void Interop_SetOption(const char *key, const char *value) {
    g_options.push_back(std::string(key) + "=" + value);
}

// Notes how many host functions had arrived by now, which shows the order of the calls: "load
// after 0" would mean that Load came before the first override.
void Interop_Load() {
    g_events.push_back("load after " + std::to_string(g_host.names.size()));
}

// Runs on the host's unload thread: tells the host which thread that was through a queued notification.
void Interop_Unload() {
    auto create = reinterpret_cast<DictionaryCreateFunction>(g_host.Find("Dictionary_Create"));
    auto release = reinterpret_cast<DictionaryReleaseFunction>(g_host.Find("Dictionary_Release"));
    auto fire = reinterpret_cast<FireAfterDelayFunction>(g_host.Find("NotificationCenter_FireAfterDelay"));
    if (create == nullptr || release == nullptr || fire == nullptr)
        return;
    // The notification carries the thread id and the number of objects still alive at unload. The
    // plug-in's own reference goes only after the notification was handed over.
    Dictionary *info = create();
    Api(info)->SetInt64ByKey(info, "thread", static_cast<int64_t>(gettid()));
    Api(info)->SetInt64ByKey(info, "live", g_live.load());
    fire("TestPlugin", "Unload", "Global", 0, info);
    release(&info);
}

} // extern "C"
