// Lock and event wrappers of the proxy library on the standard library's mutex and condition variable.
#include "net/proxy/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// Heap-allocated mutexes and auto-reset events behind opaque pointers, where a null argument
// yields false. An event's flag, guarded by its own mutex, carries the signal from set to wait, so
// a set that comes before the wait is not lost.
struct quillet_mutex {
    std::mutex lock;
};

struct quillet_event {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

quillet_mutex *quillet_mutex_create() {
    return new (std::nothrow) quillet_mutex;
}

bool quillet_mutex_delete(quillet_mutex **mutex) {
    if (mutex == nullptr || *mutex == nullptr)
        return false;
    delete *mutex;
    *mutex = nullptr;
    return true;
}

bool quillet_mutex_lock(quillet_mutex *mutex) {
    if (mutex == nullptr)
        return false;
    // Not recursive: a thread already holding the mutex must not lock it again.
    mutex->lock.lock();
    return true;
}

bool quillet_mutex_unlock(quillet_mutex *mutex) {
    if (mutex == nullptr)
        return false;
    mutex->lock.unlock();
    return true;
}

quillet_event *quillet_event_create() {
    return new (std::nothrow) quillet_event;
}

bool quillet_event_delete(quillet_event **event) {
    if (event == nullptr || *event == nullptr)
        return false;
    // No thread may still be waiting on the event here.
    delete *event;
    *event = nullptr;
    return true;
}

bool quillet_event_set(quillet_event *event) {
    if (event == nullptr)
        return false;
    std::lock_guard guard(event->lock);
    // A flag, not a count: two sets before a wait let one wait through.
    event->signalled = true;
    event->changed.notify_one();
    return true;
}

bool quillet_event_wait(quillet_event *event, uint32_t timeout) {
    if (event == nullptr)
        return false;
    std::unique_lock guard(event->lock);
    // Tested again after each wakeup, so a spurious one does not end the wait.
    auto isSignalled = [event] { return event->signalled; };
    if (timeout == 0)
        event->changed.wait(guard, isSignalled);
    else if (!event->changed.wait_for(guard, std::chrono::milliseconds(timeout), isSignalled))
        return false;
    // Cleared under the same lock, so no second waiter sees this signal.
    event->signalled = false;
    return true;
}
