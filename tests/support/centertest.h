// The main-thread services that notification tests start and stop around each test (class tracker, threads, the
// global event queue and the notification center), and the pump that delivers what was queued for the main thread.
#pragma once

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

// Pumps the notifications and the main queue until the condition holds or the rounds run out; the condition's last
// answer.
template <typename Condition> bool PumpNotificationsUntil(Condition condition, int rounds = 3000) {
    for (int round = 0; round < rounds; ++round) {
        if (condition())
            return true;
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    }
    return condition();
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
