// The notification center: observers by sender, notification and target, deliveries on the main thread, a queue of
// fires from other threads and of delayed fires emptied by the pump, and the page references of script objects.
#include "core/notification.h"

#include "core/bitfield.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interopcallback.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/signal.h"
#include "core/str.h"
#include "core/thread.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t NAME_SIZE = 36; // names are cut to 35 characters
constexpr double PUMP_BUDGET = 0.1;

const char *const GLOBAL_TARGET = "Global";
const char *const GLOBAL_FIRST_TARGET = "GlobalFirst";
const char *const CENTER_NAME = "NotificationCenter";
const char *const PROCESS_NAME = "Process";
const char *const INTEROP_NAME = "Interop";

// Info keys that never reach a page: the credentials that requesters and the credential broker pass between the
// program's own parts.
const struct {
    const char *sender;
    const char *key;
} PageHiddenKeys[] = {
    {"Challenge", "password"},
};

const char *const GROWTH_WARNING =
    "Detected increase of notification center queue while raising notifications may result in unresponsive "
    "application";
const char *const GROWTH_SUMMARY =
    "Detected increase of notification center queue while raising notifications %d times";

// Keys and instance ids compare without regard to ASCII case.
struct NoCaseHash {
    size_t operator()(const std::string &text) const { return static_cast<size_t>(Str_HashNoCase(text)); }
};
struct NoCaseEqual {
    bool operator()(const std::string &a, const std::string &b) const { return Str_EqualNoCase(a.c_str(), b.c_str()); }
};

struct Observer {
    void *user;
    NotificationObserver function;
    bool removed;
};

struct ObserverEntry {
    char sender[NAME_SIZE];
    char notification[NAME_SIZE];
    char target[NAME_SIZE];
    // A list, so that observers added while a delivery walks it leave the walk's position valid. Observers are
    // unlinked only when no delivery runs.
    std::list<Observer> observers;
    bool catchAll;
};

// Shared by a sender waiting for its fire and the pump that delivers it; the last of the two frees it.
struct FireWaiter {
    Signal *signal;
    std::atomic<int32_t> references{2};
    bool delivered = false; // written before the signal is set, read after the wait
};

void ReleaseWaiter(FireWaiter *waiter) {
    if (waiter->references.fetch_sub(1) != 1)
        return;
    Signal_Close(&waiter->signal);
    delete waiter;
}

struct QueuedFire {
    char sender[NAME_SIZE];
    char notification[NAME_SIZE];
    char target[NAME_SIZE];
    double queued;
    double delay;
    Dictionary *info;
    FireWaiter *waiter;
};

struct PendingRemoval {
    std::string key;
    ObserverEntry *entry;
    std::list<Observer>::iterator observer;
};

} // namespace

struct NotificationCenter {
    Class header; // only its instance id is used: the center tracks itself
    std::mutex mutex;
    bool verbose = false;
    uint32_t thread = 0;
    std::unordered_map<std::string, ObserverEntry, NoCaseHash, NoCaseEqual> observers;
    std::unordered_map<std::string, int32_t, NoCaseHash, NoCaseEqual> retains;
    std::list<QueuedFire> queue;
    std::vector<PendingRemoval> removals;
    std::vector<ObserverEntry *> processSet;
    int32_t growthCount = 0;
    int32_t deliveryDepth = 0; // main thread, under the mutex
    int32_t pumpDepth = 0;     // written by the main thread under the mutex; read by queuing threads under it
};

namespace {

std::atomic<NotificationCenter *> g_center{nullptr};

NotificationCenter *Center() {
    NotificationCenter *center = g_center.load();
    CHECK_POINTER(center);
    return center;
}

const char *OrGlobal(const char *name) {
    return name != nullptr ? name : GLOBAL_TARGET;
}

void CopyName(char (&destination)[NAME_SIZE], const char *name) {
    Str_Copy(destination, name, NAME_SIZE);
}

// The key of a triple, each name cut as the center stores it.
std::string MakeKey(const char *sender, const char *notification, const char *target) {
    char s[NAME_SIZE], n[NAME_SIZE], t[NAME_SIZE];
    CopyName(s, OrGlobal(sender));
    CopyName(n, OrGlobal(notification));
    CopyName(t, OrGlobal(target));
    std::string key;
    key.reserve(3 * NAME_SIZE);
    key.append(s).append(".").append(n).append(".").append(t);
    return key;
}

Dictionary *CopyInfo(Dictionary *info) {
    if (info == nullptr)
        return nullptr;
    Dictionary *copy = Dictionary_Create();
    Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    return copy;
}

void FreeFire(QueuedFire &fire) {
    if (fire.info != nullptr)
        Dictionary_Release(&fire.info);
}

// Calls the entry's live observers in order, releasing the mutex around each call.
void DeliverToEntry(NotificationCenter *center, std::unique_lock<std::mutex> &guard, ObserverEntry &entry,
                    const char *sender, const char *notification, const char *target, Dictionary *info) {
    center->deliveryDepth++;
    for (auto it = entry.observers.begin(); it != entry.observers.end(); ++it) {
        if (it->removed)
            continue;
        Observer observer = *it;
        // A catch-all entry hands on the fired names, any other its own.
        const char *s = entry.catchAll ? sender : entry.sender;
        const char *n = entry.catchAll ? notification : entry.notification;
        guard.unlock();
        observer.function(observer.user, s, n, target, info);
        guard.lock();
    }
    center->deliveryDepth--;
}

ObserverEntry *FindEntry(NotificationCenter *center, const std::string &key) {
    auto found = center->observers.find(key);
    return found == center->observers.end() ? nullptr : &found->second;
}

// Delivers one fire to the catch-all observers, the "Global" observers and the target's observers; the mutex is
// held on entry and exit.
void DeliverFire(NotificationCenter *center, std::unique_lock<std::mutex> &guard, const char *sender,
                 const char *notification, const char *target, Dictionary *info) {
    if (center->verbose)
        LOG_DEBUG("NotificationCenter - Fire event - %s.%s - %s", sender, notification, target);
    if (ObserverEntry *entry = FindEntry(center, MakeKey(nullptr, nullptr, GLOBAL_TARGET)))
        DeliverToEntry(center, guard, *entry, sender, notification, target, info);
    // A fire named "Global" "Global" has the catch-all key itself, which was served just now.
    const bool catchAllKey = Str_EqualNoCase(sender, GLOBAL_TARGET) && Str_EqualNoCase(notification, GLOBAL_TARGET);
    if (!catchAllKey) {
        if (ObserverEntry *entry = FindEntry(center, MakeKey(sender, notification, GLOBAL_TARGET)))
            DeliverToEntry(center, guard, *entry, sender, notification, target, info);
    }
    // Keys ignore case, so a target written "global" is the "Global" entry again and must not be served twice.
    if (!Str_EqualNoCase(target, GLOBAL_TARGET)) {
        if (ObserverEntry *entry = FindEntry(center, MakeKey(sender, notification, target)))
            DeliverToEntry(center, guard, *entry, sender, notification, target, info);
    }
}

// Tells a waiting sender the outcome and frees the fire.
void FinishFire(QueuedFire &fire, bool delivered) {
    if (fire.waiter != nullptr) {
        fire.waiter->delivered = delivered;
        SIGNAL_SET(fire.waiter->signal, true);
        ReleaseWaiter(fire.waiter);
        fire.waiter = nullptr;
    }
    FreeFire(fire);
}

void PumpEvent(void *) {
    THREAD_CHECK_MAIN();
    NotificationCenter_Pump();
}

void PostPump(NotificationCenter *center) {
    EventQueue_PostToThread(center->thread, center, PumpEvent);
}

// Appends a fire under the mutex; the names are copied (a null target is "Global"), the info is copied. True when
// the caller must post the pump: an undelayed fire queued while a pump runs is left to that pump, which delivers it
// or posts itself once at its end.
bool QueueFireLocked(NotificationCenter *center, const char *sender, const char *notification, const char *target,
                     uint32_t delayMs, Dictionary *info, FireWaiter *waiter) {
    CHECK_POINTER(sender);
    CHECK_POINTER(notification);
    QueuedFire &fire = center->queue.emplace_back();
    CopyName(fire.sender, sender);
    CopyName(fire.notification, notification);
    CopyName(fire.target, OrGlobal(target));
    fire.queued = Time_GetMonotonic();
    fire.delay = delayMs / 1000.0;
    fire.info = CopyInfo(info);
    fire.waiter = waiter;
    return delayMs == 0 && center->pumpDepth == 0;
}

bool QueueFire(const char *sender, const char *notification, const char *target, uint32_t delayMs, Dictionary *info,
               FireWaiter *waiter) {
    NotificationCenter *center = Center();
    bool post;
    {
        std::lock_guard guard(center->mutex);
        post = QueueFireLocked(center, sender, notification, target, delayMs, info, waiter);
    }
    if (post)
        PostPump(center);
    return true;
}

// Queues "NotificationCenter" "Interop" for an id with {"addRef": addRef}; the mutex is held. True when the caller
// must post the pump.
bool QueueInteropLocked(NotificationCenter *center, const std::string &instanceId, bool addRef) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "addRef", addRef);
    const bool post = QueueFireLocked(center, CENTER_NAME, INTEROP_NAME, instanceId.c_str(), 0, info, nullptr);
    Dictionary_Release(&info);
    return post;
}

bool IsProcessEntry(const ObserverEntry &entry) {
    return strcmp(entry.sender, CENTER_NAME) == 0 && strcmp(entry.notification, PROCESS_NAME) == 0;
}

// Unlinks the observers removed since the last pump and drops entries left empty. Only while no delivery runs: a
// delivery holds a position in an entry's list.
void ApplyRemovalsLocked(NotificationCenter *center) {
    if (center->deliveryDepth > 0)
        return;
    for (PendingRemoval &removal : center->removals) {
        ObserverEntry *entry = removal.entry;
        entry->observers.erase(removal.observer);
        if (!entry->observers.empty())
            continue;
        std::erase(center->processSet, entry);
        auto found = center->observers.find(removal.key);
        if (found == center->observers.end())
            FATAL("Failed to find notification key (%s)", removal.key.c_str());
        center->observers.erase(found);
    }
    center->removals.clear();
}

bool AddObserverLocked(NotificationCenter *center, const char *sender, const char *notification, const char *target,
                       void *user, NotificationObserver function) {
    CHECK_POINTER(function);
    bool first = false;
    if (target != nullptr && Str_EqualNoCase(target, GLOBAL_FIRST_TARGET)) {
        target = GLOBAL_TARGET;
        first = true;
    }
    std::string key = MakeKey(sender, notification, target);
    auto [it, created] = center->observers.try_emplace(key);
    ObserverEntry &entry = it->second;
    if (created) {
        CopyName(entry.sender, OrGlobal(sender));
        CopyName(entry.notification, OrGlobal(notification));
        CopyName(entry.target, OrGlobal(target));
        // Null names are "Global", so this key is the catch-all's however it was written.
        entry.catchAll = Str_EqualNoCase(entry.sender, GLOBAL_TARGET) &&
                         Str_EqualNoCase(entry.notification, GLOBAL_TARGET) &&
                         Str_EqualNoCase(entry.target, GLOBAL_TARGET);
        if (IsProcessEntry(entry))
            center->processSet.push_back(&entry);
    }
    if (center->verbose)
        LOG_DEBUG("NotificationCenter - Add observer - %s.%s - %s [0x%p]", OrGlobal(sender), OrGlobal(notification),
                  OrGlobal(target), user);
    Observer observer{user, function, false};
    if (first)
        entry.observers.push_front(observer);
    else
        entry.observers.push_back(observer);
    return true;
}

// Flags the first live observer with that user and function and records its removal; false when there is none.
bool RemoveObserverLocked(NotificationCenter *center, const char *sender, const char *notification, const char *target,
                          void *user, NotificationObserver function) {
    if (target != nullptr && Str_EqualNoCase(target, GLOBAL_FIRST_TARGET))
        target = GLOBAL_TARGET;
    std::string key = MakeKey(sender, notification, target);
    ObserverEntry *entry = FindEntry(center, key);
    if (entry == nullptr)
        return false;
    for (auto it = entry->observers.begin(); it != entry->observers.end(); ++it) {
        if (it->removed || it->user != user || it->function != function)
            continue;
        it->removed = true;
        center->removals.push_back({std::move(key), entry, it});
        if (center->verbose)
            LOG_DEBUG("NotificationCenter - Remove observer - %s.%s - %s [0x%p]", OrGlobal(sender),
                      OrGlobal(notification), OrGlobal(target), user);
        return true;
    }
    return false;
}

// An undelayed fire is due at any pump, even one whose clock reading is older than the fire.
bool IsDue(const QueuedFire &fire, double now) {
    return fire.delay <= 0 || now - fire.queued >= fire.delay;
}

bool AnyDue(const std::list<QueuedFire> &fires, double now) {
    return std::any_of(fires.begin(), fires.end(), [now](const QueuedFire &fire) { return IsDue(fire, now); });
}

// Delivers the due fires of the list, taking each out before it is delivered so that no other thread sees it
// while the mutex is released; false when the budget ran out.
bool DeliverDue(NotificationCenter *center, std::unique_lock<std::mutex> &guard, std::list<QueuedFire> &fires,
                double now, double deadline) {
    for (auto it = fires.begin(); it != fires.end();) {
        if (!IsDue(*it, now)) {
            ++it;
            continue;
        }
        std::list<QueuedFire> current;
        auto next = std::next(it);
        current.splice(current.begin(), fires, it);
        it = next;
        QueuedFire &fire = current.front();
        DeliverFire(center, guard, fire.sender, fire.notification, fire.target, fire.info);
        FinishFire(fire, true);
        if (Time_GetMonotonic() > deadline)
            return false;
    }
    return true;
}

// The page forwarder: turns a fire into the event dictionary a page expects and hands it to the page callback.
bool ForwardToPage(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    if (strcmp(sender, CENTER_NAME) == 0 && strcmp(notification, INTEROP_NAME) == 0)
        return true;
    InteropCallback *callback = static_cast<InteropCallback *>(user);
    NotificationCenter *center = Center();
    Dictionary *event = Dictionary_Create();
    Dictionary_SetStringByKey(event, "type", sender);
    Dictionary_SetStringByKey(event, "notification", notification);
    Dictionary_SetStringByKey(event, "sender", target);
    Dictionary_SetStringByKey(event, "callbackId", InteropCallback_GetId(callback));
    bool retained;
    {
        std::lock_guard guard(center->mutex);
        retained = center->retains.count(target) != 0;
    }
    if (retained) {
        Dictionary_SetBooleanByKey(event, "retained", true);
        for (int32_t sink = 0, sinks = Interop_GetExecuteCount(); sink < sinks; ++sink)
            NotificationCenter_RetainInterop(target);
    }
    Dictionary *child = nullptr;
    Dictionary_EnsureDictionaryByKey(event, "info", nullptr, &child);
    if (info != nullptr && child != nullptr) {
        Dictionary_Merge(child, info, DictionaryMerge_Overwrite);
        for (const auto &hidden : PageHiddenKeys) {
            if (Str_EqualNoCase(sender, hidden.sender)) {
                while (Dictionary_RemoveKey(child, hidden.key)) {
                }
            }
        }
    }
    InteropCallback_Invoke(callback, event);
    if (center->verbose)
        LOG_DEBUG("NotificationCenter - Trigger interop observer - %s.%s - %s - %s [0x%p]", sender, notification,
                  target, InteropCallback_GetId(callback), callback);
    Dictionary_Release(&event);
    return true;
}

// Parses the printf-style JSON text into a new root; null when it does not parse.
Dictionary *ParseJsonInfo(const char *format, va_list args) {
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, false);
    if (!Json_ParseFormatV(&json, format, args) || json.error != 0)
        Dictionary_Release(&root);
    return root;
}

} // namespace

bool NotificationCenter_Init() {
    if (g_center.load() != nullptr)
        return true;
    NotificationCenter *center = new NotificationCenter();
    center->verbose = Debug_IsVerbose(CENTER_NAME, 1);
    center->thread = Thread_GetCurrentId();
    Class_TrackSelf(center);
    g_center.store(center);
    return true;
}

bool NotificationCenter_Uninit() {
    NotificationCenter *center = Center();
    g_center.store(nullptr);
    {
        std::unique_lock guard(center->mutex);
        if (center->verbose && center->growthCount != 0)
            LOG_WARNING(GROWTH_SUMMARY, center->growthCount);
        ApplyRemovalsLocked(center);
    }
    EventQueue_RemoveUserOnThread(center->thread, center);

    std::unique_lock guard(center->mutex);
    for (QueuedFire &fire : center->queue) {
        if (center->verbose)
            LOG_DEBUG("NotificationCenter - Skipping pending fire - %s.%s - %s", fire.sender, fire.notification,
                      fire.target);
        // A sender still waiting learns that its fire was not delivered.
        FinishFire(fire, false);
    }
    center->queue.clear();
    for (auto &[key, entry] : center->observers) {
        for (Observer &observer : entry.observers) {
            if (!observer.removed)
                LOG_DEBUG("NotificationCenter - Callback not removed %s.%s - %s 0x%8p", entry.sender,
                          entry.notification, entry.target, reinterpret_cast<void *>(observer.function));
        }
    }
    center->observers.clear();
    center->processSet.clear();
    center->retains.clear();
    guard.unlock();
    Class_UntrackSelf(center);
    delete center;
    return true;
}

bool NotificationCenter_AddInstanceObserver(const char *sender, const char *notification, const char *target,
                                            void *user, NotificationObserver function) {
    NotificationCenter *center = Center();
    std::lock_guard guard(center->mutex);
    return AddObserverLocked(center, sender, notification, target, user, function);
}

bool NotificationCenter_RemoveInstanceObserver(const char *sender, const char *notification, const char *target,
                                               void *user, NotificationObserver function) {
    NotificationCenter *center = Center();
    std::lock_guard guard(center->mutex);
    return RemoveObserverLocked(center, sender, notification, target, user, function);
}

bool NotificationCenter_AddObserver(const char *sender, const char *notification, void *user,
                                    NotificationObserver function) {
    return NotificationCenter_AddInstanceObserver(sender, notification, GLOBAL_TARGET, user, function);
}

bool NotificationCenter_AddObserverFirst(const char *sender, const char *notification, void *user,
                                         NotificationObserver function) {
    return NotificationCenter_AddInstanceObserver(sender, notification, GLOBAL_FIRST_TARGET, user, function);
}

bool NotificationCenter_RemoveObserver(const char *sender, const char *notification, void *user,
                                       NotificationObserver function) {
    return NotificationCenter_RemoveInstanceObserver(sender, notification, GLOBAL_TARGET, user, function);
}

bool NotificationCenter_AddProcessObserver(const char *target, void *user, NotificationObserver function) {
    return NotificationCenter_AddInstanceObserver(CENTER_NAME, PROCESS_NAME, target, user, function);
}

bool NotificationCenter_RemoveProcessObserver(const char *target, void *user, NotificationObserver function) {
    return NotificationCenter_RemoveInstanceObserver(CENTER_NAME, PROCESS_NAME, target, user, function);
}

bool NotificationCenter_HasObserver(const char *sender, const char *notification, const char *target) {
    NotificationCenter *center = Center();
    std::lock_guard guard(center->mutex);
    for (const char *each : {GLOBAL_TARGET, OrGlobal(target)}) {
        const ObserverEntry *entry = FindEntry(center, MakeKey(sender, notification, each));
        if (entry != nullptr && std::any_of(entry->observers.begin(), entry->observers.end(),
                                            [](const Observer &observer) { return !observer.removed; }))
            return true;
    }
    return false;
}

bool NotificationCenter_Fire(const char *sender, const char *notification, const char *target, Dictionary *info) {
    NotificationCenter *center = Center();
    CHECK_POINTER(sender);
    CHECK_POINTER(notification);
    if (Thread_GetCurrentId() == center->thread) {
        // Page events of a fire outside a pump ride on the next pump, which hands them over at its end: one posted
        // pump carries them and the fires the observers queue, where a sweep of their own would be a second event
        // from the one that fired. Inside a pump they wait for its end.
        Interop_BeginCallbackBatch();
        {
            std::unique_lock guard(center->mutex);
            DeliverFire(center, guard, sender, notification, OrGlobal(target), info);
        }
        if (Interop_EndCallbackBatchUndelivered())
            PostPump(center);
        return true;
    }
    // Another thread: the main thread delivers it, and this thread waits until it has.
    FireWaiter *waiter = new FireWaiter();
    waiter->signal = Signal_Create();
    CHECK_POINTER(waiter->signal);
    QueueFire(sender, notification, target, 0, info, waiter);
    bool signalled = false;
    SIGNAL_WAIT(waiter->signal, &signalled, -1);
    const bool delivered = waiter->delivered;
    ReleaseWaiter(waiter);
    return delivered;
}

bool NotificationCenter_FireAfterDelay(const char *sender, const char *notification, const char *target,
                                       uint32_t delayMs, Dictionary *info) {
    return QueueFire(sender, notification, target, delayMs, info, nullptr);
}

bool NotificationCenter_FireCoalesced(const char *sender, const char *notification, const char *target,
                                      uint32_t delayMs, Dictionary *info) {
    CHECK_POINTER(sender);
    CHECK_POINTER(notification);
    CHECK_POINTER(target);
    NotificationCenter *center = Center();
    char s[NAME_SIZE], n[NAME_SIZE], t[NAME_SIZE];
    CopyName(s, sender);
    CopyName(n, notification);
    CopyName(t, target);
    bool post;
    {
        std::lock_guard guard(center->mutex);
        for (QueuedFire &fire : center->queue) {
            if (strcmp(fire.sender, s) != 0 || strcmp(fire.notification, n) != 0 || strcmp(fire.target, t) != 0)
                continue;
            if (info == nullptr) {
                if (fire.info != nullptr)
                    Dictionary_Release(&fire.info);
            } else {
                if (fire.info == nullptr)
                    fire.info = Dictionary_Create();
                else
                    Dictionary_Clear(fire.info);
                Dictionary_Merge(fire.info, info, DictionaryMerge_Overwrite);
            }
            return true;
        }
        post = QueueFireLocked(center, sender, notification, target, delayMs, info, nullptr);
    }
    if (post)
        PostPump(center);
    return true;
}

bool NotificationCenter_FireWithJSON(const char *sender, const char *notification, const char *target,
                                     const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = NotificationCenter_FireWithJSONV(sender, notification, target, format, args);
    va_end(args);
    return result;
}

bool NotificationCenter_FireWithJSONV(const char *sender, const char *notification, const char *target,
                                      const char *format, va_list args) {
    THREAD_CHECK_MAIN();
    if (format == nullptr)
        return NotificationCenter_Fire(sender, notification, target, nullptr);
    Dictionary *root = ParseJsonInfo(format, args);
    if (root == nullptr)
        return false;
    NotificationCenter_Fire(sender, notification, target, Dictionary_Unwrap(root));
    Dictionary_Release(&root);
    return true;
}

bool NotificationCenter_FireAfterDelayWithJSON(const char *sender, const char *notification, const char *target,
                                               uint32_t delayMs, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = NotificationCenter_FireAfterDelayWithJSONV(sender, notification, target, delayMs, format, args);
    va_end(args);
    return result;
}

bool NotificationCenter_FireAfterDelayWithJSONV(const char *sender, const char *notification, const char *target,
                                                uint32_t delayMs, const char *format, va_list args) {
    THREAD_CHECK_MAIN();
    if (format == nullptr)
        return NotificationCenter_FireAfterDelay(sender, notification, target, delayMs, nullptr);
    Dictionary *root = ParseJsonInfo(format, args);
    if (root == nullptr)
        return false;
    NotificationCenter_FireAfterDelay(sender, notification, target, delayMs, Dictionary_Unwrap(root));
    Dictionary_Release(&root);
    return true;
}

bool NotificationCenter_AssertInstance(const void *) {
    return true;
}

bool NotificationCenter_Pump() {
    THREAD_CHECK_MAIN();
    NotificationCenter *center = Center();
    const double deadline = Time_GetMonotonic() + PUMP_BUDGET;
    // Page events of this pump's deliveries leave in one batch when it ends, not each by a sweep of its own.
    Interop_BeginCallbackBatch();

    std::unique_lock guard(center->mutex);
    center->pumpDepth++;
    const size_t before = center->queue.size();
    // Each round takes the whole queue, so that the fires the deliveries queue (a chain of undelayed fires, a
    // worker's fire meanwhile) are delivered by this pump too, within its budget. Fires that stay go back to the
    // front, before those queued meanwhile, where coalescing and a nested pump can see them.
    bool budgetLeft = true;
    for (double now = Time_GetMonotonic(); budgetLeft && AnyDue(center->queue, now); now = Time_GetMonotonic()) {
        std::list<QueuedFire> taken;
        taken.swap(center->queue);
        budgetLeft = DeliverDue(center, guard, taken, now, deadline);
        center->queue.splice(center->queue.begin(), taken);
    }
    // The queue outgrew the pump: its deliveries queued more than it could deliver within its budget.
    if (!budgetLeft && center->queue.size() > before) {
        if (center->growthCount++ == 0 && center->verbose)
            LOG_WARNING(GROWTH_WARNING);
    }

    // The per-tick calls; entries only leave when removals are applied below, so the copy stays valid.
    std::vector<ObserverEntry *> process = center->processSet;
    for (ObserverEntry *entry : process)
        DeliverToEntry(center, guard, *entry, CENTER_NAME, PROCESS_NAME, entry->target, nullptr);

    ApplyRemovalsLocked(center);
    // Due fires left (the budget ran out, or the per-tick calls queued some) need a pump of their own; an outer pump
    // that is still running takes them instead. Queuing threads read the depth under the mutex, so a fire they queue
    // either is seen here or posts the pump itself.
    const bool post = --center->pumpDepth == 0 && AnyDue(center->queue, Time_GetMonotonic());
    const bool remain = !center->queue.empty();
    guard.unlock();

    Interop_EndCallbackBatch();
    if (post)
        PostPump(center);
    return remain;
}

bool NotificationCenter_AddInteropObserver(const char *sender, const char *notification, const char *target,
                                           const char *callbackId) {
    NotificationCenter *center = Center();
    if (center->verbose)
        LOG_DEBUG("NotificationCenter - Add interop observer - %s.%s - %s - %s", OrGlobal(sender),
                  OrGlobal(notification), OrGlobal(target), callbackId != nullptr ? callbackId : "");
    InteropCallback *callback = Interop_AddCallback(callbackId, center, Interop_QueueCallback);
    return NotificationCenter_AddInstanceObserver(sender, notification, target, callback, ForwardToPage);
}

bool NotificationCenter_AddInteropObserverGlobal(const char *sender, const char *notification, const char *callbackId) {
    return NotificationCenter_AddInteropObserver(sender, notification, GLOBAL_TARGET, callbackId);
}

bool NotificationCenter_RemoveInteropObserver(const char *sender, const char *notification, const char *target,
                                              const char *callbackId) {
    NotificationCenter *center = Center();
    InteropCallback *callback = Interop_FindCallback(callbackId);
    if (callback == nullptr)
        return false;
    if (center->verbose)
        LOG_DEBUG("NotificationCenter - Remove interop observer - %s.%s - %s - %s", OrGlobal(sender),
                  OrGlobal(notification), OrGlobal(target), callbackId);
    if (!NotificationCenter_RemoveInstanceObserver(sender, notification, target, callback, ForwardToPage))
        return false;
    InteropCallback_Release(&callback);
    return true;
}

bool NotificationCenter_RemoveInteropObserverGlobal(const char *sender, const char *notification,
                                                    const char *callbackId) {
    return NotificationCenter_RemoveInteropObserver(sender, notification, GLOBAL_TARGET, callbackId);
}

bool NotificationCenter_RemoveCallbackObservers(InteropCallback *callback) {
    // A callback may outlive the center at shutdown; then there is nothing left to remove.
    NotificationCenter *center = g_center.load();
    if (center == nullptr)
        return true;
    std::lock_guard guard(center->mutex);
    for (auto &[key, entry] : center->observers) {
        for (auto it = entry.observers.begin(); it != entry.observers.end(); ++it) {
            if (it->removed || it->user != callback)
                continue;
            it->removed = true;
            center->removals.push_back({key, &entry, it});
        }
    }
    return true;
}

bool NotificationCenter_AddRetainObserver(const char *instanceId, void *user, NotificationObserver function) {
    CHECK_POINTER(instanceId);
    NotificationCenter *center = Center();
    std::lock_guard guard(center->mutex);
    center->retains[instanceId] = 0;
    return AddObserverLocked(center, CENTER_NAME, INTEROP_NAME, instanceId, user, function);
}

bool NotificationCenter_RemoveRetainObserver(const char *instanceId, void *user, NotificationObserver function) {
    CHECK_POINTER(instanceId);
    NotificationCenter *center = Center();
    std::lock_guard guard(center->mutex);
    auto found = center->retains.find(instanceId);
    if (found != center->retains.end()) {
        if (center->verbose && found->second != 0)
            LOG_WARNING("NotificationCenter - Retain interop %s has %d references", instanceId, found->second);
        center->retains.erase(found);
    }
    RemoveObserverLocked(center, CENTER_NAME, INTEROP_NAME, instanceId, user, function);
    return true;
}

bool NotificationCenter_RetainInterop(const char *instanceId) {
    CHECK_POINTER(instanceId);
    NotificationCenter *center = Center();
    bool post;
    {
        std::lock_guard guard(center->mutex);
        auto found = center->retains.find(instanceId);
        if (found == center->retains.end())
            return false;
        if (found->second++ != 0)
            return true;
        post = QueueInteropLocked(center, found->first, true);
    }
    if (post)
        PostPump(center);
    return true;
}

bool NotificationCenter_ReleaseAllInterop() {
    NotificationCenter *center = Center();
    bool post = false;
    {
        std::lock_guard guard(center->mutex);
        for (auto &[instanceId, count] : center->retains) {
            if (count <= 0)
                continue;
            count = 0;
            post = QueueInteropLocked(center, instanceId, false) || post;
        }
    }
    if (post)
        PostPump(center);
    return true;
}

bool NotificationCenter_ReleaseInterop(const char *instanceId) {
    CHECK_POINTER(instanceId);
    NotificationCenter *center = Center();
    bool post;
    {
        std::lock_guard guard(center->mutex);
        auto found = center->retains.find(instanceId);
        if (found == center->retains.end())
            return false;
        const int32_t count = --found->second;
        if (center->verbose && count < 0)
            LOG_WARNING("NotificationCenter - Retain interop %s has %d negative references", instanceId, count);
        if (count != 0)
            return true;
        post = QueueInteropLocked(center, found->first, false);
    }
    if (post)
        PostPump(center);
    return true;
}
