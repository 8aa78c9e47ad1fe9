// Page callbacks and page sinks: ids that pages registered, invoked with the event dictionaries meant for them, the
// queue of those events and the delivery pass that hands them to the sinks in batches. All of it is main-thread data.
#include "core/interopcallback.h"

#include "core/core-class.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/interop_internal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

#include <deque>
#include <list>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t INTEROP_CALLBACK_CLASS_ID = 0x76d1abff;
constexpr uint32_t INTEROP_EXECUTE_CLASS_ID = 0x021f58fa;
constexpr size_t CALLBACK_ID_SIZE = 36;
// The pass budget is the single-precision 0.1, as the sweep measures its own.
constexpr double kPassBudget = static_cast<double>(0.1f);

} // namespace

// The constructor's defaults fill the tag and the first reference, so a new callback passes
// CheckTagged and counts as live at once.
struct InteropCallback {
    uint32_t ClassId = INTEROP_CALLBACK_CLASS_ID;
    char id[CALLBACK_ID_SIZE] = {};
    void *user = nullptr;
    InteropCallbackFunction function = nullptr;
    // The count starts with the creator's own reference. At 0 the object stays in the registry
    // list, hidden from Interop_FindCallback, until a removal pass frees it.
    int32_t refCount = 1;
};

struct InteropExecute {
    char InstanceId[CLASS_INSTANCE_ID_SIZE] = {};
    uint32_t ClassId = INTEROP_EXECUTE_CLASS_ID;
    void *owner = nullptr;
    InteropExecuteFunction function = nullptr;
};

namespace {

struct CallbackRegistry {
    std::list<InteropCallback *> callbacks;
    std::list<InteropExecute *> executes;
    std::deque<Dictionary *> queued; // each entry holds one reference
    int32_t batches = 0;             // open Interop_BeginCallbackBatch calls
};

// Allocated on first use and not deleted, so no destructor empties the lists at process exit while
// other static objects may still call in.
CallbackRegistry &Registry() {
    static CallbackRegistry *registry = new CallbackRegistry();
    return *registry;
}

// Checks for null before it reads the tag, and returns the object so that a caller can check and
// use it in one expression. T may be const, as in InteropCallback_GetId.
template <typename T> T *CheckTagged(T *object, uint32_t tag) {
    CHECK_POINTER(object);
    CHECK_TAG(object, tag, object->ClassId);
    return object;
}

// The caller has already taken the callback out of the registry list. Its observers go first,
// while the pointer that identifies them is still valid; the explicit destructor call then matches
// the placement new in Interop_AddCallback.
void DestroyCallback(InteropCallback *callback) {
    NotificationCenter_RemoveCallbackObservers(callback);
    callback->~InteropCallback();
    MEMORY_FREE(callback);
}

} // namespace

InteropCallback *Interop_AddCallback(const char *callbackId, void *user, InteropCallbackFunction function) {
    THREAD_CHECK_MAIN();
    // A callback with count 0 that awaits removal is not found here, so its id gets a new object.
    // Both can be in the list for a while, but just one of them is live.
    if (InteropCallback *existing = Interop_FindCallback(callbackId)) {
        existing->refCount++;
        return existing;
    }
    InteropCallback *callback = new (MEMORY_ALLOC(sizeof(InteropCallback), MEMORY_ZERO)) InteropCallback();
    // Interop_FindCallback returns null for such an id, so each call without one makes a separate
    // callback.
    if (callbackId == nullptr || callbackId[0] == 0)
        Str_NewUuidInto(callback->id, sizeof callback->id);
    else
        Str_Copy(callback->id, callbackId, sizeof callback->id);
    callback->user = user;
    callback->function = function;
    Registry().callbacks.push_back(callback);
    return callback;
}

InteropCallback *Interop_FindCallback(const char *callbackId) {
    if (callbackId == nullptr || callbackId[0] == 0)
        return nullptr;
    for (InteropCallback *callback : Registry().callbacks) {
        if (callback->refCount > 0 && Str_EqualNoCase(callback->id, callbackId))
            return callback;
    }
    return nullptr;
}

const char *InteropCallback_GetId(const InteropCallback *callback) {
    return CheckTagged(callback, INTEROP_CALLBACK_CLASS_ID)->id;
}

InteropCallback *InteropCallback_AddRef(InteropCallback *callback) {
    CheckTagged(callback, INTEROP_CALLBACK_CLASS_ID)->refCount++;
    return callback;
}

bool InteropCallback_Invoke(InteropCallback *callback, Dictionary *dictionary) {
    CheckTagged(callback, INTEROP_CALLBACK_CLASS_ID);
    if (callback->function != nullptr)
        callback->function(callback->user, dictionary);
    return true;
}

int32_t InteropCallback_Release(InteropCallback **callback) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(callback);
    InteropCallback *c = CheckTagged(*callback, INTEROP_CALLBACK_CLASS_ID);
    *callback = nullptr;
    // Reaching 0 frees nothing here, so a callback may drop its last reference from inside its own
    // function and the object stays valid until the next removal pass.
    return --c->refCount;
}

bool Interop_RemoveReleasedCallbacks() {
    THREAD_CHECK_MAIN();
    auto &callbacks = Registry().callbacks;
    for (auto it = callbacks.begin(); it != callbacks.end();) {
        InteropCallback *callback = *it;
        if (callback->refCount > 0) {
            ++it;
            continue;
        }
        // The entry leaves the list before its object is freed, and erase supplies the next
        // position because the old iterator is no longer valid.
        it = callbacks.erase(it);
        DestroyCallback(callback);
    }
    return true;
}

void Interop_QueueCallback(void *, Dictionary *dictionary) {
    THREAD_CHECK_MAIN();
    CallbackRegistry &registry = Registry();
    // This reference is dropped by the delivery pass, or by Interop_UninitCallbacks for events not
    // delivered by then.
    registry.queued.push_back(Dictionary_AddRef(dictionary));
    if (registry.batches == 0)
        Interop_ScheduleSweep();
}

bool Interop_BeginCallbackBatch() {
    THREAD_CHECK_MAIN();
    Registry().batches++;
    return true;
}

bool Interop_EndCallbackBatch() {
    THREAD_CHECK_MAIN();
    CallbackRegistry &registry = Registry();
    CHECK_ASSERT(registry.batches > 0, "Interop callback batch ended without a begin");
    // With two nested batches the first end lowers the count from 2 to 1 and does nothing more;
    // the second reaches 0 and delivers. The count drops before the delivery, so an event that a
    // sink queues meanwhile schedules its own sweep.
    if (--registry.batches == 0 && !registry.queued.empty())
        Interop_DeliverCallbacks();
    return true;
}

bool Interop_EndCallbackBatchUndelivered() {
    THREAD_CHECK_MAIN();
    CallbackRegistry &registry = Registry();
    CHECK_ASSERT(registry.batches > 0, "Interop callback batch ended without a begin");
    // The decrement stands on the left of the && so that it happens on each call, whatever the
    // queue holds.
    return --registry.batches == 0 && !registry.queued.empty();
}

// Open batches are not looked at: a pass run during one delivers what is queued so far.
bool Interop_DeliverCallbacks() {
    THREAD_CHECK_MAIN();
    CallbackRegistry &registry = Registry();
    // Taken before the removal of released callbacks, so the time that takes counts against the
    // budget too.
    const double deadline = Interop_Now() + kPassBudget;
    Interop_RemoveReleasedCallbacks();
    if (registry.queued.empty())
        return true;

    Json writer;
    Json_Init(&writer, nullptr, true);
    // Set after Json_Init, which turns it on: attribute items then get their plain key, without a
    // leading dot.
    writer.attributePrefix = false;
    std::string batch = "[";
    bool first = true;
    while (!registry.queued.empty()) {
        Dictionary *event = registry.queued.front();
        registry.queued.pop_front();
        // Each event is written apart, so that one that cannot be written leaves the batch valid JSON.
        std::ostringstream text;
        if (Json_WriteItems(&writer, text, event, DictionaryType_Dictionary, 0)) {
            // Json_WriteItems writes just the members, so the braces are added here. The flag
            // changes only on success, so a failed first event leaves no stray comma: events a=1
            // and b=2 give [{"a":1},{"b":2}], and [{"b":2}] when the first fails.
            batch += first ? "{" : ",{";
            batch += text.str();
            batch += '}';
            first = false;
        } else {
            LOG_ERROR("Interop - Unable to write page event");
        }
        Dictionary_Release(&event);
        // Tested after an event is taken, so each pass makes progress even when the budget is
        // already spent. If events take 0.04 s each, the third ends at 0.12 s and the rest wait.
        if (!registry.queued.empty() && Interop_Now() >= deadline) {
            Interop_ScheduleSweep();
            break;
        }
    }
    batch += ']';

    // A sink's owner may remove sinks while it receives the batch: each is looked up again before its turn.
    std::vector<std::string> sinkIds;
    for (InteropExecute *sink : registry.executes)
        sinkIds.emplace_back(sink->InstanceId);
    for (const std::string &sinkId : sinkIds) {
        for (InteropExecute *sink : registry.executes) {
            // An id whose sink was removed meanwhile matches nothing and is skipped; a sink added
            // during the pass is not among the ids and first gets a later batch.
            if (sinkId != sink->InstanceId)
                continue;
            if (sink->function != nullptr)
                sink->function(sink->owner, sinkId.c_str(), batch.c_str());
            // The call may have removed this very sink, so the loop must not advance from its list
            // entry. For the same reason the sink receives the copied id, not its own field.
            break;
        }
    }
    return true;
}

int32_t Interop_GetQueuedCallbackCount() {
    return static_cast<int32_t>(Registry().queued.size());
}

bool Interop_AddExecute(InteropExecute **execute, void *owner, InteropExecuteFunction function) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(execute);
    *execute = nullptr;
    // Owner and function together identify a sink, so one owner may have several with different
    // functions.
    for (InteropExecute *existing : Registry().executes) {
        if (existing->owner == owner && existing->function == function)
            return false;
    }
    InteropExecute *sink = new (MEMORY_ALLOC(sizeof(InteropExecute), MEMORY_ZERO)) InteropExecute();
    Class_NewInstanceId(sink->InstanceId);
    sink->owner = owner;
    sink->function = function;
    Registry().executes.push_back(sink);
    *execute = sink;
    return true;
}

bool InteropExecute_Release(InteropExecute **execute) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(execute);
    InteropExecute *sink = CheckTagged(*execute, INTEROP_EXECUTE_CLASS_ID);
    Registry().executes.remove(sink);
    sink->~InteropExecute();
    MEMORY_FREE(sink);
    *execute = nullptr;
    return true;
}

int32_t Interop_GetExecuteCount() {
    return static_cast<int32_t>(Registry().executes.size());
}

bool Interop_UninitCallbacks() {
    THREAD_CHECK_MAIN();
    CallbackRegistry &registry = Registry();
    while (!registry.executes.empty()) {
        InteropExecute *sink = registry.executes.front();
        // Release unlinks the sink from the list, which ends the loop, and clears the local copy
        // rather than a list slot that is already gone.
        InteropExecute_Release(&sink);
    }
    while (!registry.callbacks.empty()) {
        InteropCallback *callback = registry.callbacks.front();
        registry.callbacks.pop_front();
        if (callback->refCount > 0)
            LOG_DEBUG("Interop - Callback not removed - Id %s (%d)", callback->id, callback->refCount);
        // Destroyed whatever its count, so pointers still held elsewhere must not be used after
        // this.
        DestroyCallback(callback);
    }
    while (!registry.queued.empty()) {
        Dictionary *dictionary = registry.queued.front();
        registry.queued.pop_front();
        Dictionary_Release(&dictionary);
    }
    return true;
}
