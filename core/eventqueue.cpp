// Per-thread event queues: timed callbacks with copied data, posted from any thread and run by the owner thread in
// posting order, outside the queue's lock, so that a callback may post further events or cancel others.
#include "core/eventqueue.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/thread.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace {

constexpr uint32_t EVENTQUEUE_CLASS_ID = 0xC97BE418; // CRC-32 of "EventQueueStruct"
constexpr size_t EVENTQUEUE_NAME_SIZE = 32;
constexpr double DEFAULT_FLUSH_BUDGET = 0.1;

const char *const GLOBAL_QUEUE_NAME = "Global";
const char *const VERBOSE_NAME = "EventQueue";
const char *const GROWTH_WARNING =
    "Detected the increase of event queue [%s] while flushing events. This may result in the unresponsive application";

struct Event {
    // Null once the event has run or was cancelled; taken with an exchange so that it runs at most once.
    std::atomic<EventQueueCallback> callback;
    void *user;
    double due;
    const char *file;
    int line;
    alignas(std::max_align_t) unsigned char user_data_[EVENTQUEUE_MAX_DATA];

    Event(EventQueueCallback cb, void *u, double d, const char *f, int l, const unsigned char *data)
        : callback(cb), user(u), due(d), file(f), line(l) {
        memcpy(user_data_, data, sizeof user_data_);
    }
};

} // namespace

struct EventQueue {
    uint32_t ClassId = EVENTQUEUE_CLASS_ID;
    std::atomic<int32_t> refCount{1};
    char name[EVENTQUEUE_NAME_SIZE] = {};
    std::atomic<uint32_t> ownerThread{0};
    int32_t growthWarnings = 0; // guarded by lock
    std::atomic<double> flushBudget{DEFAULT_FLUSH_BUDGET};
    bool flushing = false;   // guarded by lock; set and cleared by the owner thread
    size_t foreignPosts = 0; // guarded by lock: events other threads appended during the flush in progress
    // Guards both lists. The running list is only changed by the owner thread while it holds the lock exclusively,
    // so other threads may test it for emptiness under the shared lock.
    std::shared_mutex lock;
    std::list<Event> pending;
    std::list<Event> running;
};

namespace {

std::atomic<EventQueue *> g_globalQueue{nullptr};

EventQueue *CheckQueue(EventQueue *queue) {
    CHECK_POINTER(queue);
    CHECK_TAG(queue, EVENTQUEUE_CLASS_ID, queue->ClassId);
    return queue;
}

void DestroyQueue(EventQueue *queue) {
    queue->~EventQueue();
    MEMORY_FREE(queue);
}

// PostOnce keeps the function in the event's data and calls it with the user.
void CallOnceFunction(void *user, void *data) {
    EventQueueFunction function;
    memcpy(&function, data, sizeof function);
    function(user);
}

bool SameOnceCall(void *newUser, const void *newData, void *pendingUser, const void *pendingData) {
    return newUser == pendingUser && memcmp(newData, pendingData, sizeof(EventQueueFunction)) == 0;
}

// How an equal pending event (same callback, compare answers true) absorbs a new post.
enum class Coalesce {
    MoveEarlier, // only an equal event due later than the new one absorbs it, by moving forward
    Always,      // any equal event absorbs it, moving forward when the new one is due earlier
};

bool Post(EventQueue *queue, void *user, double due, const void *data, size_t user_data_size,
          EventQueueCallback callback, EventQueueCompare compare, Coalesce coalesce, bool *queued, const char *file,
          int line) {
    if (!(user_data_size <= EVENTQUEUE_MAX_DATA))
        FATAL("Assertion failed (%s) Event exceed max size", "user_data_size <= countof(Event::user_data_)");
    CHECK_POINTER(callback);
    if (user_data_size > 0)
        CHECK_POINTER(data);
    EventQueue *q = CheckQueue(EventQueue_Resolve(queue));

    unsigned char copy[EVENTQUEUE_MAX_DATA] = {};
    if (user_data_size > 0)
        memcpy(copy, data, user_data_size);

    const double now = Time_GetMonotonic();
    bool absorbed = false;
    bool dueNow = false;
    uint32_t owner = 0;
    {
        std::unique_lock guard(q->lock);
        if (compare != nullptr) {
            for (Event &event : q->pending) {
                EventQueueCallback pendingCallback = event.callback.load();
                // A cancelled event is gone already and must not swallow a new one.
                if (pendingCallback != callback || !compare(user, copy, event.user, event.user_data_))
                    continue;
                if (event.due > due) {
                    event.due = due;
                    absorbed = true;
                    break;
                }
                if (coalesce == Coalesce::Always) {
                    absorbed = true;
                    break;
                }
            }
        }
        owner = q->ownerThread.load();
        if (!absorbed) {
            q->pending.emplace_back(callback, user, due, file, line, copy);
            if (q->flushing && Thread_GetCurrentId() != owner)
                q->foreignPosts++;
        }
        // A moved event may have become due as well, and then its owner needs the wake-up as much as for a new one.
        dueNow = due <= now;
    }
    if (dueNow)
        Thread_WakeForEvent(owner);
    *queued = !absorbed;
    return true;
}

// Moves the pending events to the running list, runs the due ones without the lock, drops the finished and
// cancelled ones and puts the rest back in front of the events posted meanwhile. The lock is held on entry and exit.
void RunPass(EventQueue *q, std::unique_lock<std::shared_mutex> &guard, double now) {
    if (q->pending.empty())
        return;
    q->running.splice(q->running.end(), q->pending);
    guard.unlock();
    for (Event &event : q->running) {
        if (event.due > now)
            continue;
        if (EventQueueCallback callback = event.callback.exchange(nullptr))
            callback(event.user, event.user_data_);
    }
    guard.lock();
    q->running.remove_if([](const Event &event) { return event.callback.load() == nullptr; });
    q->pending.splice(q->pending.begin(), q->running);
}

// Cancels the user's events of one list; the caller holds the lock at least shared.
void CancelUser(std::list<Event> &events, void *user) {
    for (Event &event : events) {
        if (event.user == user)
            event.callback.store(nullptr);
    }
}

} // namespace

EventQueue *EventQueue_Create() {
    void *block = MEMORY_ALLOC(sizeof(EventQueue), MEMORY_ZERO);
    EventQueue *queue = new (block) EventQueue();
    queue->ownerThread.store(Thread_GetCurrentId());
    return queue;
}

EventQueue *EventQueue_AddRef(EventQueue *queue) {
    CheckQueue(queue)->refCount.fetch_add(1);
    return queue;
}

int32_t EventQueue_Release(EventQueue **queue) {
    CHECK_POINTER(queue);
    EventQueue *q = *queue;
    *queue = nullptr;
    if (q == nullptr)
        return 0;
    CheckQueue(q);
    int32_t left = q->refCount.fetch_sub(1) - 1;
    if (left == 0)
        DestroyQueue(q);
    return left;
}

bool EventQueue_InitGlobal() {
    if (g_globalQueue.load() != nullptr)
        return true;
    EventQueue *queue = EventQueue_Create();
    EventQueue_SetName(queue, GLOBAL_QUEUE_NAME);
    EventQueue_SetFlushBudget(queue, DEFAULT_FLUSH_BUDGET);
    EventQueue *expected = nullptr;
    if (!g_globalQueue.compare_exchange_strong(expected, queue))
        EventQueue_Release(&queue);
    return true;
}

bool EventQueue_UninitGlobal() {
    EventQueue *queue = g_globalQueue.exchange(nullptr);
    if (queue != nullptr)
        EventQueue_Release(&queue);
    return true;
}

bool EventQueue_SetName(EventQueue *queue, const char *name) {
    CheckQueue(queue);
    CHECK_POINTER(name);
    std::unique_lock guard(queue->lock);
    Str_Copy(queue->name, name, sizeof queue->name);
    return true;
}

const char *EventQueue_GetName(EventQueue *queue) {
    return CheckQueue(EventQueue_Resolve(queue))->name;
}

bool EventQueue_SetOwnerThread(EventQueue *queue, uint32_t threadId) {
    CheckQueue(queue)->ownerThread.store(threadId);
    return true;
}

uint32_t EventQueue_GetOwnerThread(EventQueue *queue) {
    return CheckQueue(EventQueue_Resolve(queue))->ownerThread.load();
}

bool EventQueue_SetFlushBudget(EventQueue *queue, double seconds) {
    CheckQueue(EventQueue_Resolve(queue))->flushBudget.store(seconds);
    return true;
}

bool EventQueue_PostEx(EventQueue *queue, void *user, double due, const void *data, size_t dataSize,
                       EventQueueCallback callback, EventQueueCompare compare, const char *file, int line) {
    bool queued = false;
    Post(queue, user, due, data, dataSize, callback, compare, Coalesce::MoveEarlier, &queued, file, line);
    return queued;
}

bool EventQueue_Post(EventQueue *queue, void *user, const void *data, size_t dataSize, EventQueueCallback callback,
                     const char *file, int line) {
    return EventQueue_PostEx(queue, user, Time_GetMonotonic(), data, dataSize, callback, nullptr, file, line);
}

bool EventQueue_PostDelayed(EventQueue *queue, void *user, double delay, const void *data, size_t dataSize,
                            EventQueueCallback callback) {
    return EventQueue_PostEx(queue, user, Time_GetMonotonic() + delay, data, dataSize, callback, nullptr, __FILE__,
                             __LINE__);
}

bool EventQueue_PostAt(EventQueue *queue, void *user, double due, const void *data, size_t dataSize,
                       EventQueueCallback callback) {
    return EventQueue_PostEx(queue, user, due, data, dataSize, callback, nullptr, __FILE__, __LINE__);
}

bool EventQueue_PostCoalesced(EventQueue *queue, void *user, const void *data, size_t dataSize,
                              EventQueueCallback callback, EventQueueCompare compare) {
    return EventQueue_PostEx(queue, user, Time_GetMonotonic(), data, dataSize, callback, compare, __FILE__, __LINE__);
}

bool EventQueue_PostOnce(EventQueue *queue, void *user, EventQueueFunction function) {
    CHECK_POINTER(function);
    bool queued = false;
    return Post(queue, user, Time_GetMonotonic(), &function, sizeof function, CallOnceFunction, SameOnceCall,
                Coalesce::Always, &queued, __FILE__, __LINE__);
}

bool EventQueue_PostToThread(uint32_t threadId, void *user, EventQueueFunction function) {
    if (EventQueue *queue = Thread_GetEventQueue(threadId)) {
        EventQueue_PostOnce(queue, user, function);
        EventQueue_Release(&queue);
        return true;
    }
    if (threadId != Thread_GetMainId())
        return false;
    return EventQueue_PostOnce(nullptr, user, function);
}

bool EventQueue_RemoveUser(EventQueue *queue, void *user) {
    EventQueue *q = CheckQueue(EventQueue_Resolve(queue));
    std::shared_lock guard(q->lock);
    if (Thread_GetCurrentId() == q->ownerThread.load()) {
        // From inside a flush: the running pass skips what is cancelled here.
        CancelUser(q->running, user);
    } else {
        // Wait for a running pass to end, so that none of the user's callbacks is running when this returns.
        while (!q->running.empty()) {
            guard.unlock();
            Platform_Yield();
            guard.lock();
        }
    }
    CancelUser(q->pending, user);
    return true;
}

bool EventQueue_RemoveUserOnThread(uint32_t threadId, void *user) {
    if (EventQueue *queue = Thread_GetEventQueue(threadId)) {
        EventQueue_RemoveUser(queue, user);
        EventQueue_Release(&queue);
        return true;
    }
    if (threadId != Thread_GetMainId() || g_globalQueue.load() == nullptr)
        return false;
    return EventQueue_RemoveUser(nullptr, user);
}

bool EventQueue_Flush(EventQueue *queue) {
    EventQueue *q = CheckQueue(EventQueue_Resolve(queue));
    const uint32_t thread_id = q->ownerThread.load();
    CHECK_ASSERT(Thread_GetCurrentId() == thread_id, "Unable to flush event queue on invalid thread");

    std::unique_lock guard(q->lock);
    // A callback that flushes its own queue again would pull the list from under the running pass.
    if (q->flushing)
        return q->pending.empty();
    q->flushing = true;
    q->foreignPosts = 0;

    const double start = Time_GetMonotonic();
    const double budget = q->flushBudget.load();
    const double deadline = start + (budget > 0 ? budget : DEFAULT_FLUSH_BUDGET);
    const size_t before = q->pending.size();

    RunPass(q, guard, start);
    // Growth is what the flush's own callbacks posted beyond what it took out. Other threads keep posting while a
    // pass runs (a transfer's next step, a worker's next request); their events woke the owner for the next flush,
    // and counting them would take ordinary traffic for a queue that outgrows its thread.
    if (q->pending.size() > before + q->foreignPosts) {
        if (q->growthWarnings++ == 0)
            LOG_WARNING(GROWTH_WARNING, q->name);
        RunPass(q, guard, Time_GetMonotonic());
    }
    const bool empty = q->pending.empty();
    q->flushing = false;
    guard.unlock();

    const double end = Time_GetMonotonic();
    if (end > deadline && Debug_IsVerbose(VERBOSE_NAME, 1))
        LOG_DEBUG("Event queue [%s] flush took %.3f s (budget %.3f s)", q->name, end - start, deadline - start);
    return empty;
}

EventQueue *EventQueue_Resolve(EventQueue *queue) {
    if (queue != nullptr)
        return queue;
    EventQueue *global = g_globalQueue.load();
    CHECK_POINTER(global);
    return global;
}
