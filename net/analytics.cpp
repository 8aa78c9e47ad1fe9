// The analytics client: one process-wide queue of event Dictionaries that the main thread fills and a send task
// drains in batches, POSTing each batch as a JSON array to the configured endpoint through the sender the web tier
// hands it (net/analyticssender: one request on a multi handle of its own).
#include "net/analytics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/machinefacts.h"
#include "core/meter.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/yaml.h"
#include "crypto/hash.h"

namespace {

// Seconds between regular sends until a configuration sets "analytics.sendInterval". It also sets
// how long after the client's first use the first regular send falls due.
constexpr int32_t DEFAULT_SEND_INTERVAL = 300;
constexpr int32_t DEFAULT_MAX_EVENTS = 5000;
constexpr int64_t DEFAULT_MAX_SEND_EVENTS = 100;
constexpr int32_t RETRY_BASE_DELAY = 15;
// Caps the exponent in Analytics_RetryDelay: from the ninth failure on the delay stays at 15 << 8
// = 3840 seconds, which also keeps the shift far from overflowing an int32_t.
constexpr int32_t RETRY_MAX_DOUBLINGS = 9;
constexpr const char *MACHINE_ID_FALLBACK = "{SHA1:{Lower:{MACAddress}-{MachineName}}}";
constexpr const char *DEBUG_FILE_SUFFIX = "analytics.yaml";
constexpr const char *LOG_NAME = "Analytics";

// A queue entry owns its event. inFlight marks it as part of the batch being sent: success removes
// exactly the marked entries, and failure clears the marks so that the events are taken again.
struct QueuedEvent {
    Dictionary *event;
    bool inFlight;
};

} // namespace

// Three kinds of state live here. The lock covers the members named at its declaration, and the
// atomics carry results from the send task to the main thread. The batch, writer, body,
// sendProperties and sendState belong to the send task while it runs, without any lock, so the
// main thread may touch them only after it has collected the task.
struct Analytics {
    char instanceId[36] = {};
    AnalyticsSender *sender = nullptr;
    std::string body;
    Dictionary *properties = nullptr;
    // The copy of the global properties that the running send task reads; the main thread owns the original.
    Dictionary *sendProperties = nullptr;
    MeterPair meters{};
    Dictionary *includes = nullptr;
    Dictionary *excludes = nullptr;
    Dictionary *batch = nullptr;
    // Bound to the batch at the start, so each send must clear and refill that same Dictionary
    // rather than replace it.
    Json writer{};
    File *debugFile = nullptr;
    std::atomic<int32_t> sendInterval{DEFAULT_SEND_INTERVAL};
    int32_t maxEvents = DEFAULT_MAX_EVENTS;
    int64_t maxSendEvents = DEFAULT_MAX_SEND_EVENTS;
    // Counts failed requests as well as successful ones.
    std::atomic<int32_t> sendsCompleted{0};
    std::atomic<int32_t> lastError{0};
    std::atomic<int32_t> failures{0};
    std::atomic<double> retryTime{0};
    // 1 while a prepared request waits for its result, else 0. SendTask builds a new batch only at
    // 0 and sets it back after each Send.
    int32_t sendState = 0;
    double nextSendTime = 0;
    // Oldest event first. Sending takes events from the front, and new ones are added at the back.
    std::deque<QueuedEvent> queue;
    // Guards the queue, the patterns, the limits, the endpoint and the key.
    mutable std::shared_mutex lock;
    // Stays valid after the task has ended, until get() collects it. So valid() alone does not
    // mean that a send is running.
    std::future<void> sendTask;
    std::string endpoint;
    std::string key;
    std::string machineId;
    std::string sessionId;
    // Limits the overflow warning to one per run of overflows; a successful send or a Clear arms
    // it again.
    std::atomic<bool> overflowWarned{false};
    std::atomic<bool> enabled{true};
    bool debug = false;
    bool started = false;
};

namespace {

// Installed before main, read afterwards.
const AnalyticsSenderOps *g_senderOps = nullptr;

Analytics &Client() {
    // Destroyed at exit after a running send task has ended (the future's destructor waits for it).
    static Analytics client;
    // Fills in the fields that need a computed value exactly once, whichever entry point reaches
    // the client first.
    static std::once_flag made;
    std::call_once(made, [] {
        const std::string id = Str_NewUuid(false);
        Str_CopyView(client.instanceId, id, sizeof client.instanceId);
        MeterPair_Init(&client.meters);
        client.nextSendTime = Time_GetMonotonic() + DEFAULT_SEND_INTERVAL;
    });
    return client;
}

// The global properties, made on first use and again after a stop released them. The caller holds the client's lock
// for writing, or is the main thread while no send task runs.
Dictionary *GlobalProperties(Analytics &client) {
    if (client.properties == nullptr)
        client.properties = Dictionary_Create();
    return client.properties;
}

// The queue holds plain pointers, so clearing it without releasing each event first would leak
// them. Callers hold the lock for writing, as the send task walks the same queue.
void ReleaseEvents(std::deque<QueuedEvent> &queue) {
    for (QueuedEvent &queued : queue)
        Dictionary_Release(&queued.event);
    queue.clear();
}

// Drops the queue and resets the counters.
void Clear(Analytics &client) {
    {
        // Only the queue needs the lock; the counters reset below are atomics.
        std::unique_lock guard(client.lock);
        ReleaseEvents(client.queue);
    }
    client.sendsCompleted = 0;
    client.lastError = 0;
    client.failures = 0;
    client.retryTime = 0;
    client.overflowWarned = false;
}

// A set that was never made matches nothing. The callback returns false at the first hit to end
// the walk, so a later pattern cannot overwrite the result.
bool MatchesAny(Dictionary *patterns, std::string_view name) {
    if (patterns == nullptr)
        return false;
    bool matched = false;
    Dictionary_ForEachString(patterns, [&](const std::string &pattern) {
        matched = Str_MatchWildcardNoCase(name, pattern.c_str());
        return !matched;
    });
    return matched;
}

// The caller holds the lock. Includes are exceptions to the excludes and not a whitelist: a name
// that matches neither set is allowed. With "crashDump" excluded, "CrashDump" is refused because
// case is ignored, but adding it to the includes lets it through again.
bool IsAllowedLocked(const Analytics &client, std::string_view name) {
    if (MatchesAny(client.includes, name))
        return true;
    return !MatchesAny(client.excludes, name);
}

// Replaces the pattern set by the String values of a List or Dictionary.
void SetPatterns(Dictionary **patterns, Dictionary *source) {
    Dictionary_Release(patterns);
    *patterns = Dictionary_Create();
    Dictionary_ForEachString(source, [&](const std::string &pattern) {
        Dictionary_AddString(*patterns, nullptr, pattern.c_str(), nullptr);
        return true;
    });
}

// Extends the set instead of replacing it, so a switch in the configuration adds to the patterns
// listed there.
void AddPattern(Dictionary **patterns, const char *pattern) {
    if (*patterns == nullptr)
        *patterns = Dictionary_Create();
    Dictionary_AddString(*patterns, nullptr, pattern, nullptr);
}

// Moves "arguments"."analytics" into the event's own "analytics", expanded.
void HoistArgumentAnalytics(Dictionary *event) {
    Dictionary *arguments = nullptr;
    Dictionary *inner = nullptr;
    if (!Dictionary_GetDictionaryByKey(event, "arguments", &arguments) ||
        !Dictionary_GetDictionaryByKey(arguments, "analytics", &inner))
        return;
    Dictionary *analytics = nullptr;
    Dictionary_EnsureDictionaryByKey(event, "analytics", nullptr, &analytics);
    // The merge must come before the removal below, because inner belongs to arguments. Where both
    // have a key, the value from the arguments wins.
    Dictionary_Merge(analytics, inner, DictionaryMerge_Overwrite);
    Str_ExpandDictionary(analytics, nullptr, nullptr);
    Dictionary_RemoveKey(arguments, "analytics");
}

// An element of the List with the event's items and the global properties under "analytics".
void AppendElement(Dictionary *properties, Dictionary *list, Dictionary *event, bool globalsWin) {
    // The element is filled by merging and the queued event itself is left as it was, so a batch
    // that failed can be built again from the queue.
    Dictionary *element = nullptr;
    Dictionary_AddDictionary(list, nullptr, &element, nullptr);
    Dictionary_Merge(element, event, DictionaryMerge_SkipAttributes);
    if (properties == nullptr || Dictionary_GetCount(properties) == 0)
        return;
    Dictionary *analytics = nullptr;
    Dictionary_EnsureDictionaryByKey(element, "analytics", nullptr, &analytics);
    // Decides who wins when a key exists on both sides. With "color" red in the event and blue in
    // the globals, a send (globalsWin false) keeps red, while Analytics_CopyEvents (true) gives
    // blue.
    Dictionary_Merge(analytics, properties,
                     DictionaryMerge_SkipAttributes | (globalsWin ? DictionaryMerge_Overwrite : 0u));
    // Expansion runs on the element's own Dictionary, so placeholders in the global properties
    // stay unexpanded there and are evaluated anew for each element.
    Str_ExpandDictionary(analytics, nullptr, nullptr);
}

// Takes the lock because the endpoint and key are strings that a setter may be replacing. Callers
// must not hold the lock already, since it is not recursive.
bool IsActive(const Analytics &client) {
    std::shared_lock guard(client.lock);
    return client.enabled && !client.endpoint.empty() && !client.key.empty();
}

size_t QueueCount(const Analytics &client) {
    std::shared_lock guard(client.lock);
    return client.queue.size();
}

// Polls with a zero timeout and does not block. False both when there is no task and when one has
// finished but is not yet collected.
bool IsSending(Analytics &client) {
    return client.sendTask.valid() && client.sendTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Fills the batch with the next events not in flight and prepares the send request; false when none is waiting.
bool BuildRequest(Analytics &client) {
    Dictionary_Clear(client.batch);
    Dictionary *list = nullptr;
    Dictionary_AddList(client.batch, nullptr, &list, nullptr);
    std::string endpoint;
    std::string key;
    {
        // Exclusive although the queue keeps its length, because the inFlight marks are written.
        std::unique_lock guard(client.lock);
        int64_t taken = 0;
        for (QueuedEvent &queued : client.queue) {
            if (taken >= client.maxSendEvents)
                break;
            if (queued.inFlight)
                continue;
            AppendElement(client.sendProperties, list, queued.event, false);
            // Marking the events lets SendTask tell them from those queued while the request runs,
            // which must survive its success.
            queued.inFlight = true;
            taken++;
        }
        if (taken == 0)
            return false;
        // Copied so that the lock is free during serialization and the request; the main thread
        // can keep queuing events and change either string meanwhile.
        endpoint = client.endpoint;
        key = client.key;
    }
    std::ostringstream text;
    Json_WriteToOutputStream(text, &client.writer);
    client.body = text.str();
    if (client.debug) {
        LOG_DEBUG("Analytics - Sending events:");
        Dictionary_Dump(client.batch);
    }
    // The debug copy is written before the request is sent, so a batch that fails and is retried
    // appears in it again.
    if (client.debugFile != nullptr) {
        YAML yaml;
        YAML_Init(&yaml, client.batch);
        std::string copy(static_cast<size_t>(YAML_GetWriteSize(&yaml)), '\0');
        YAML_WriteBuffer(&yaml, copy.data(), static_cast<int64_t>(copy.size()));
        YAML_Destroy(&yaml);
        int32_t written = 0;
        File_Write(client.debugFile, copy.data(), static_cast<uint32_t>(copy.size()), &written);
    }
    g_senderOps->Prepare(client.sender, endpoint.c_str(), key.c_str(), client.body);
    return true;
}

// Sends batch after batch until the queue is empty or one fails. With 250 events queued and a
// limit of 100, one task sends 100, 100 and 50. Events added during a request are picked up by the
// next round.
void SendTask(Analytics *client) {
    while (true) {
        if (client->sendState == 0) {
            if (!BuildRequest(*client))
                return;
            client->sendState = 1;
        }
        // Blocks until the request has ended. No lock is held here, so queuing on the main thread
        // is not held up by the network.
        const int32_t result = g_senderOps->Send(client->sender);
        client->sendState = 0;
        if (result != 0) {
            // The delay is taken from the count before this failure is added: the first failure in
            // a row gives 0 and is due at the next Flush, the second gives 15 seconds unless the
            // interval is shorter.
            client->retryTime = Time_GetMonotonic() + Analytics_RetryDelay(client->failures, client->sendInterval);
            client->lastError = result;
            client->failures++;
            {
                std::unique_lock guard(client->lock);
                // Puts the whole batch back in line at its old place, so the retry starts with the
                // oldest events again.
                for (QueuedEvent &queued : client->queue)
                    queued.inFlight = false;
            }
            client->sendsCompleted++;
            return;
        }
        client->overflowWarned = false;
        client->lastError = 0;
        client->failures = 0;
        client->retryTime = 0;
        bool more = false;
        {
            std::unique_lock guard(client->lock);
            // Only the marked events were in the accepted batch. If the queue was cleared
            // meanwhile there is nothing to remove, and the loop ends below.
            std::erase_if(client->queue, [](QueuedEvent &queued) {
                if (!queued.inFlight)
                    return false;
                Dictionary_Release(&queued.event);
                return true;
            });
            more = !client->queue.empty();
        }
        client->sendsCompleted++;
        if (!more)
            return;
    }
}

// Leaves a running task alone. After get() the future is no longer valid, which is how
// Analytics_WaitSent knows that it may launch another.
void CollectTask(Analytics &client) {
    if (client.sendTask.valid() && !IsSending(client))
        client.sendTask.get();
}

// Main thread, while no send task runs.
void LaunchSend(Analytics &client) {
    if (client.sendProperties == nullptr)
        client.sendProperties = Dictionary_Create();
    // The task gets its own copy because callers of Analytics_GetProperties change the original
    // without the lock. Changes made after this point reach the next launch, not the running task.
    Dictionary_Clear(client.sendProperties);
    {
        std::shared_lock guard(client.lock);
        if (client.properties != nullptr)
            Dictionary_Merge(client.sendProperties, client.properties, 0);
    }
    // Set before the launch, so when the thread cannot be started the next regular try still waits
    // a full interval.
    client.nextSendTime = Time_GetMonotonic() + client.sendInterval;
    try {
        client.sendTask = std::async(std::launch::async, SendTask, &client);
    } catch (const std::system_error &error) {
        LOG_ERROR("Unable to start analytics send task (%s)", error.what());
    }
}

// Prefers a hash of the platform's machine GUID, so the GUID itself is not sent. Without one, the
// fallback text is expanded to a hash made from the MAC address and machine name.
std::string MakeMachineId() {
    const std::string guid = Platform_GetMachineGuid();
    if (!guid.empty())
        return Hash_ComputeHex(&SHA1Interface, guid.data(), guid.size());
    return Str_Expand(MACHINE_ID_FALLBACK, nullptr, nullptr);
}

void OpenDebugFile(Analytics &client) {
    const std::string path = Log_GetSiblingFileName(Log_Get(), DEBUG_FILE_SUFFIX);
    client.debugFile = File_Create();
    if (path.empty() || client.debugFile == nullptr ||
        !File_Open(client.debugFile, path.c_str(), FileMode_Write | FileMode_Truncate | FileMode_ShareRead)) {
        LOG_ERROR("Failed to open analytics debug file");
        File_Release(&client.debugFile);
    }
}

} // namespace

// Keeps the pointer and not a copy, so the table must outlive the client's use of it.
void Analytics_SetSender(const AnalyticsSenderOps *ops) {
    g_senderOps = ops;
}

Analytics *Analytics_Get() {
    return &Client();
}

Analytics *Analytics_Instance() {
    return &Client();
}

const char *Analytics_GetInstanceId() {
    return Client().instanceId;
}

// A second call while started changes nothing. Events queued before the first start carry empty
// machine and session ids, since both are made here.
bool Analytics_Start() {
    Analytics &client = Client();
    if (client.started)
        return true;
    client.batch = Dictionary_Create();
    Json_Init(&client.writer, client.batch, true);
    client.machineId = MakeMachineId();
    const std::optional<std::string> session = CmdLine_GetOptionValue(nullptr, "session");
    // An empty "session" option counts as not given, so a new id is made.
    client.sessionId = session && !session->empty() ? *session : Str_NewUuid(false);
    LOG_DEBUG("Machine Id: %s", client.machineId.c_str());
    LOG_DEBUG("Session Id: %s", client.sessionId.c_str());
    CHECK_POINTER(g_senderOps);
    client.sender = g_senderOps->Create(&client.meters);
    client.debug = Debug_IsVerbose(LOG_NAME, 1);
    if (CmdLine_HasOption(nullptr, "debuganalytics")) {
        // The option turns on the debug dump whatever the log level is, even when the file cannot
        // be opened.
        client.debug = true;
        OpenDebugFile(client);
    }
    client.started = true;
    return true;
}

bool Analytics_Stop() {
    Analytics &client = Client();
    if (!client.started) {
        // Global properties given before any start go too.
        std::unique_lock guard(client.lock);
        Dictionary_Release(&client.properties);
        Dictionary_Release(&client.sendProperties);
        return true;
    }
    // Must run first, while the endpoint, key and sender still exist.
    const bool sent = Analytics_WaitSent(true);
    // An inactive client drops its leftover events without this line, though the result is still
    // false.
    if (!sent && IsActive(client))
        LOG_ERROR("Failed to send %zu analytics events (%d)", QueueCount(client), client.lastError.load());
    // Analytics_WaitSent does not wait when the client is inactive or the queue is empty, so a
    // task may still be running. It has to end before the sender, batch and properties it uses are
    // freed.
    if (client.sendTask.valid())
        client.sendTask.get();
    Clear(client);
    {
        std::unique_lock guard(client.lock);
        client.endpoint.clear();
        client.key.clear();
        Dictionary_Release(&client.includes);
        Dictionary_Release(&client.excludes);
        Dictionary_Release(&client.properties);
    }
    Dictionary_Release(&client.sendProperties);
    client.enabled = true;
    g_senderOps->Destroy(&client.sender);
    if (client.debugFile != nullptr) {
        File_Close(client.debugFile);
        File_Release(&client.debugFile);
    }
    // The writer refers to the batch, so it is reset before the batch is released.
    client.writer = Json{};
    Dictionary_Release(&client.batch);
    client.body.clear();
    MeterPair_Reset(&client.meters);
    client.started = false;
    return sent;
}

// Applying a configuration drops the old pattern sets even if the new one names none, whereas an
// endpoint, key, limit or interval that is absent keeps its earlier value.
bool Analytics_Configure(Dictionary *configuration) {
    Analytics &client = Client();
    Dictionary *config = Dictionary_Unwrap(configuration);
    bool enabled = true;
    // Done before the lock is taken: disabling calls Clear, which locks the same mutex and would
    // deadlock inside the guard.
    if (Dictionary_GetBooleanByPath(config, "analytics.enabled", &enabled))
        Analytics_SetEnabled(enabled);
    std::unique_lock guard(client.lock);
    Dictionary_Release(&client.includes);
    Dictionary_Release(&client.excludes);
    if (std::optional<std::string> text = Dictionary_GetOptionalStringByPath(config, "analytics.endPoint"))
        client.endpoint = *text;
    if (std::optional<std::string> text = Dictionary_GetOptionalStringByPath(config, "analytics.key"))
        client.key = *text;
    Dictionary *patterns = nullptr;
    if (Dictionary_GetChildByPath(config, "analytics.excludeEvents", &patterns))
        SetPatterns(&client.excludes, patterns);
    if (Dictionary_GetChildByPath(config, "analytics.includeEvents", &patterns))
        SetPatterns(&client.includes, patterns);
    int64_t number = 0;
    // Kept within 1 to INT32_MAX: 0 or a negative number becomes 1, and 5000000000 becomes
    // 2147483647. At least 1 ensures that a full queue has an entry for Analytics_AddEvent to
    // drop.
    if (Dictionary_GetInt64ByPath(config, "analytics.maxEvents", &number))
        client.maxEvents = number < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(number, INT32_MAX));
    // At least 1, as a limit of 0 would make BuildRequest take no event and the queue would never
    // drain.
    if (Dictionary_GetInt64ByPath(config, "analytics.maxSendEvents", &number))
        client.maxSendEvents = number < 2 ? 1 : number;
    int32_t interval = 0;
    if (Dictionary_GetInt32ByPath(config, "analytics.sendInterval", &interval)) {
        client.sendInterval = interval;
        // Restarts the wait from now, so a shorter interval takes effect without waiting for the
        // old one to pass.
        client.nextSendTime = Time_GetMonotonic() + interval;
    }
    bool flag = true;
    // Only an explicit false excludes the event. This has to follow the excludeEvents step above,
    // which replaces the set and would lose the pattern.
    if (Dictionary_GetBooleanByPath(config, "analytics.crashDump", &flag) && !flag)
        AddPattern(&client.excludes, "crashDump");
    if (Dictionary_GetBooleanByPath(config, "analytics.sendWebGetXCache", &flag) && !flag)
        AddPattern(&client.excludes, "webGetXCache");
    return true;
}

bool Analytics_SetEnabled(bool enabled) {
    Analytics &client = Client();
    client.enabled = enabled;
    if (!enabled)
        Clear(client);
    return true;
}

bool Analytics_SetEndpoint(const char *endpoint) {
    Analytics &client = Client();
    std::unique_lock guard(client.lock);
    // Null becomes the empty string, which makes the client inactive; events are still queued up
    // to maxEvents.
    client.endpoint = endpoint != nullptr ? endpoint : "";
    return true;
}

bool Analytics_SetKey(const char *key) {
    Analytics &client = Client();
    std::unique_lock guard(client.lock);
    client.key = key != nullptr ? key : "";
    return true;
}

bool Analytics_IsActive() {
    return IsActive(Client());
}

bool Analytics_AddEvent(const char *name, Dictionary *properties) {
    CHECK_POINTER(name);
    Analytics &client = Client();
    // The filter takes and releases the shared lock itself, so it has to run before the exclusive
    // lock further down.
    if (!client.enabled || !Analytics_IsEventAllowed(name))
        return false;
    Dictionary *event = Dictionary_Create();
    if (properties != nullptr)
        Dictionary_Merge(event, properties, DictionaryMerge_Overwrite);
    // These three are set after the merge, so values of the same name from the caller are
    // overwritten.
    Dictionary_SetStringByKey(event, "event", name);
    Dictionary_SetStringByKey(event, "machine", client.machineId.c_str());
    Dictionary_SetStringByKey(event, "session", client.sessionId.c_str());
    // Has to come before the redaction, so that values moved and expanded here are redacted as
    // well.
    HoistArgumentAnalytics(event);
    // Whatever a caller put into it, no secret value leaves the machine.
    Dictionary_Redact(event);
    // Taken only now, so the event is built without holding up the send task.
    std::unique_lock guard(client.lock);
    // Makes room by dropping the oldest event of the same name, or else the oldest of all. With a
    // limit of 3 and a queue of A, B, A, adding B leaves A, A, B; adding C then drops the first A.
    if (client.queue.size() >= static_cast<size_t>(client.maxEvents)) {
        if (!client.overflowWarned.exchange(true))
            LOG_WARNING("Analytics event count exceeds max size (%d)", client.maxEvents);
        auto dropped = std::find_if(client.queue.begin(), client.queue.end(), [&](const QueuedEvent &queued) {
            const char *queuedName = nullptr;
            return Dictionary_GetStringByKey(queued.event, "event", &queuedName) && std::strcmp(queuedName, name) == 0;
        });
        if (dropped == client.queue.end())
            dropped = client.queue.begin();
        Dictionary_Release(&dropped->event);
        client.queue.erase(dropped);
    }
    client.queue.push_back({event, false});
    return true;
}

bool Analytics_AddProperties(Dictionary *properties) {
    CHECK_POINTER(properties);
    Analytics &client = Client();
    std::unique_lock guard(client.lock);
    Dictionary_Merge(GlobalProperties(client), Dictionary_Unwrap(properties), DictionaryMerge_Overwrite);
    return true;
}

Dictionary *Analytics_GetProperties() {
    Analytics &client = Client();
    // Exclusive because the call may create the Dictionary. The lock ends with the return and does
    // not cover what the caller does with the pointer.
    std::unique_lock guard(client.lock);
    return GlobalProperties(client);
}

bool Analytics_IsEventAllowed(const char *name) {
    CHECK_POINTER(name);
    Analytics &client = Client();
    std::shared_lock guard(client.lock);
    return IsAllowedLocked(client, name);
}

// Cheap when there is nothing to do: each early return leaves the queue untouched for a later
// tick.
void Analytics_Flush() {
    Analytics &client = Client();
    if (!client.started || !IsActive(client) || QueueCount(client) == 0)
        return;
    const double now = Time_GetMonotonic();
    const double retry = client.retryTime;
    // A failed send waits for its retry time, even when a full batch is waiting.
    if (client.failures > 0 && now < retry)
        return;
    // A due retry does not wait for the regular interval. With a 300 second interval and a retry
    // time 15 seconds away, the send happens at the first tick after those 15 seconds.
    const bool retryDue = client.failures > 0 && now >= retry;
    int64_t maxSend = 0;
    {
        std::shared_lock guard(client.lock);
        maxSend = client.maxSendEvents;
    }
    if (now < client.nextSendTime && static_cast<int64_t>(QueueCount(client)) < maxSend && !retryDue)
        return;
    if (IsSending(client))
        return;
    // A finished task is collected first, so the future is free for the new one.
    CollectTask(client);
    LaunchSend(client);
}

// One task is enough to drain the queue, as SendTask loops until it is empty or a send fails.
// Without wait, the result usually tells only whether there was anything to send.
bool Analytics_WaitSent(bool wait) {
    Analytics &client = Client();
    if (client.started && IsActive(client) && QueueCount(client) != 0) {
        CollectTask(client);
        // Still valid after the collect means that a task is running; it is waited for rather than
        // joined by a second one, which would share its batch and sender.
        if (!client.sendTask.valid())
            LaunchSend(client);
        // Checked again because the launch may have failed to start a thread.
        if (wait && client.sendTask.valid())
            client.sendTask.get();
    }
    return QueueCount(client) == 0;
}

bool Analytics_CopyEvents(Dictionary *list) {
    CHECK_POINTER(list);
    Analytics &client = Client();
    std::shared_lock guard(client.lock);
    // Includes events in flight, and reads the global properties directly, under the lock, instead
    // of the send task's copy.
    for (QueuedEvent &queued : client.queue)
        AppendElement(client.properties, list, queued.event, true);
    return true;
}

bool Analytics_AddEventsFromList(Dictionary *list) {
    CHECK_POINTER(list);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        Dictionary *element = nullptr;
        const char *name = nullptr;
        // Elements that are not Dictionaries or have no "event" string are skipped silently. The
        // rest pass through Analytics_AddEvent, so the filters apply and the machine and session
        // ids become those of this process.
        if (Dictionary_GetItemChild(list, item, &element) &&
            Dictionary_GetItemType(list, item) == DictionaryType_Dictionary &&
            Dictionary_GetStringByKey(element, "event", &name))
            Analytics_AddEvent(name, element);
    }
    return true;
}

// Writes into the caller's report and does not consult the filters or the enabled flag.
bool Analytics_AddCrashDump(const char *format, const char *appVersion, Dictionary *report) {
    CHECK_POINTER(format);
    CHECK_POINTER(report);
    Analytics &client = Client();
    Dictionary_SetStringByKey(report, "event", "CrashDump");
    Dictionary_SetStringByKey(report, "format", format);
    Dictionary_SetStringByKey(report, "session", client.sessionId.c_str());
    Dictionary_SetStringByKey(report, "appVersion", appVersion != nullptr ? appVersion : "");
    Dictionary_SetStringByKey(report, "os", Platform_GetOSName());
    Dictionary_SetStringByKey(report, "osVersion", Platform_GetOSVersionText().c_str());
    std::shared_lock guard(client.lock);
    // Without global properties, no empty "analytics" entry is added to the report.
    if (client.properties != nullptr && Dictionary_GetCount(client.properties) != 0) {
        Dictionary *analytics = nullptr;
        Dictionary_EnsureDictionaryByKey(report, "analytics", nullptr, &analytics);
        Dictionary_Merge(analytics, client.properties, DictionaryMerge_Overwrite | DictionaryMerge_SkipAttributes);
    }
    return true;
}

std::string Analytics_GetMachineId() {
    return Client().machineId;
}

std::string Analytics_GetSessionId() {
    return Client().sessionId;
}

MeterPair *Analytics_GetMeterPair() {
    return &Client().meters;
}

// Each value is read on its own, so while a send task is finishing they may not all belong to the
// same moment.
AnalyticsStatus Analytics_GetStatus() {
    Analytics &client = Client();
    return {QueueCount(client),     client.sendsCompleted.load(), client.lastError.load(),
            client.failures.load(), client.retryTime.load(),      IsSending(client)};
}

int32_t Analytics_RetryDelay(int32_t failures, int32_t sendInterval) {
    if (failures <= 0)
        return 0;
    // Doubles from 15: failures 1, 2 and 3 give 15, 30 and 60. With an interval of 300, the fifth
    // gives 240 and the sixth, 480 before the cut, gives 300. An interval of 0 or less sets no
    // cap.
    const int32_t delay = RETRY_BASE_DELAY << (std::min(failures, RETRY_MAX_DOUBLINGS) - 1);
    return sendInterval > 0 && sendInterval < delay ? sendInterval : delay;
}
