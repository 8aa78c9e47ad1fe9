// The main-thread services that notification tests start and stop around each test (class tracker, threads, the
// global event queue and the notification center), and the pump that delivers what was queued for the main thread.
#pragma once

#include <chrono>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/interopcallback.h"
#include "core/notification.h"
#include "core/thread.h"

namespace xjqtest {

inline void StartNotificationCenter() {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
}

inline void StopNotificationCenter() {
    Interop_UninitCallbacks();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

// Runs the main thread's queued events (the posted pumps of the center among them) until none is left.
inline void PumpMainThread() {
    while (!EventQueue_Flush(nullptr)) {
    }
}

// Delivers the queued notifications and runs the main queue's due events, once.
inline void PumpNotificationsOnce() {
    NotificationCenter_Pump();
    EventQueue_Flush(nullptr);
}

// Pumps the notifications and the main queue a fixed number of rounds: for letting what the main thread queued for
// itself run, never for waiting on another thread.
inline void PumpNotificationRounds(int rounds) {
    for (int round = 0; round < rounds; ++round)
        PumpNotificationsOnce();
}

// How long a wait on the main thread may last before the test counts it as hung: the hang limit, since a starved
// machine may take far longer than a quiet one to deliver what a test waits for.
constexpr std::chrono::seconds kMainThreadPatience{120}; // as kHangLimit (testutil.h)

// Pumps the notifications and the main queue until the condition holds; false only once the patience has run out.
// Between rounds the main thread sleeps on its wake signal, which every due post for it raises and which stays raised
// until a sleep takes it: a completion another thread posts, however late, wakes the next round, and one posted
// between a look and the sleep is not lost. The sleep is short, so that timed events and per-pump ticks still come.
template <typename Condition> bool PumpNotificationsUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kMainThreadPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PumpNotificationsOnce();
        if (!condition())
            Thread_Sleep(1);
    }
    return true;
}

// The services above, up for the holder's life: what objects that fire notifications need.
class NotificationScope {
public:
    NotificationScope() { StartNotificationCenter(); }
    ~NotificationScope() { StopNotificationCenter(); }
    NotificationScope(const NotificationScope &) = delete;
    NotificationScope &operator=(const NotificationScope &) = delete;
};

} // namespace xjqtest
