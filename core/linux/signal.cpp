// Signal on Linux: a flag under a mutex with a condition variable; manual reset keeps it set for every waiter,
// automatic reset lets one successful wait consume it.
#include "core/signal.h"

#include "core/check.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
    bool autoReset = false;
};

Signal *Signal_Create() {
    return new (std::nothrow) Signal;
}

bool Signal_Close(Signal **signal) {
    CHECK_POINTER(signal);
    CHECK_POINTER(*signal);
    delete *signal;
    *signal = nullptr;
    return true;
}

bool Signal_SetAutoReset(Signal *signal, bool autoReset) {
    CHECK_POINTER(signal);
    std::lock_guard<std::mutex> guard(signal->lock);
    if (signal->autoReset != autoReset) {
        // A change of kind starts from a fresh, not-set signal.
        signal->autoReset = autoReset;
        signal->set = false;
    }
    return true;
}

bool Signal_Set(Signal *signal, bool set, const char *file, int line) {
    if (signal == nullptr)
        Debug_Abort(file != nullptr ? file : __FILE__, file != nullptr ? line : __LINE__, "Pointer is NULL");
    // Notify under the lock: a waiter that wakes may close the signal as soon as the lock is free.
    std::lock_guard<std::mutex> guard(signal->lock);
    signal->set = set;
    if (set) {
        if (signal->autoReset)
            signal->changed.notify_one();
        else
            signal->changed.notify_all();
    }
    return true;
}

bool Signal_Wait(Signal *signal, bool *signalled, int ms, const char *file, int line) {
    if (signal == nullptr)
        Debug_Abort(file != nullptr ? file : __FILE__, file != nullptr ? line : __LINE__, "Pointer is NULL");
    CHECK_POINTER(signalled);
    *signalled = false;
    std::unique_lock<std::mutex> guard(signal->lock);
    auto isSet = [signal] { return signal->set; };
    bool came;
    if (ms < 0) {
        signal->changed.wait(guard, isSet);
        came = true;
    } else {
        came = signal->changed.wait_for(guard, std::chrono::milliseconds(ms), isSet);
    }
    if (came) {
        *signalled = true;
        if (signal->autoReset)
            signal->set = false;
    }
    return true;
}
