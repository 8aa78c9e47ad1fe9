// The process-wide notification center: observers register for a sender, a notification and a target; fires on the
// main thread are delivered at once, fires from other threads or with a delay are queued and delivered by the pump.
#pragma once

#include <cstdarg>
#include <cstdint>

struct Dictionary;
struct InteropCallback;

// Called on the main thread for a delivered fire: (user, sender, notification, target, info or null). The result is
// collected but changes nothing.
typedef bool (*NotificationObserver)(void *user, const char *sender, const char *notification, const char *target,
                                     Dictionary *info);

// Creates the center on the main thread, once; true.
bool NotificationCenter_Init();
// Destroys the center: queued fires are dropped (a waiting sender is released and told false); true.
bool NotificationCenter_Uninit();

// Adds an observer of (sender, notification, target); null names mean "Global", the target "GlobalFirst" (any case)
// means "Global" with the observer called first. True.
bool NotificationCenter_AddInstanceObserver(const char *sender, const char *notification, const char *target,
                                            void *user, NotificationObserver function);
// Removes the first observer with that user and function; false when there is none.
bool NotificationCenter_RemoveInstanceObserver(const char *sender, const char *notification, const char *target,
                                               void *user, NotificationObserver function);
// NotificationCenter_AddInstanceObserver with the target "Global" or "GlobalFirst"; true.
bool NotificationCenter_AddObserver(const char *sender, const char *notification, void *user,
                                    NotificationObserver function);
bool NotificationCenter_AddObserverFirst(const char *sender, const char *notification, void *user,
                                         NotificationObserver function);
// Removes an observer added with the target "Global"; false when there is none.
bool NotificationCenter_RemoveObserver(const char *sender, const char *notification, void *user,
                                       NotificationObserver function);
// Observes the per-tick "NotificationCenter" "Process" call for the target; true.
bool NotificationCenter_AddProcessObserver(const char *target, void *user, NotificationObserver function);
// Removes it; false when there is none.
bool NotificationCenter_RemoveProcessObserver(const char *target, void *user, NotificationObserver function);

// Whether an observer of the sender and notification is registered for the target or for "Global" (observers of
// every fire not counted): whether anything listens for that fire in particular.
bool NotificationCenter_HasObserver(const char *sender, const char *notification, const char *target);
// Delivers a fire (null target: "Global"). On the main thread at once; on another thread the fire is queued and the
// call waits until the main thread delivered it; the page events it makes leave with the next pump. False when the
// center shut down before delivering it.
bool NotificationCenter_Fire(const char *sender, const char *notification, const char *target, Dictionary *info);
// Queues a fire with a copy of the info, delivered by the first pump after the delay (0: the pump running on the main
// thread, or else the next one, which is posted to it); true.
bool NotificationCenter_FireAfterDelay(const char *sender, const char *notification, const char *target,
                                       uint32_t delayMs, Dictionary *info);
// Queues a fire unless one of the same sender, notification and target is queued, whose info is then replaced; true.
bool NotificationCenter_FireCoalesced(const char *sender, const char *notification, const char *target,
                                      uint32_t delayMs, Dictionary *info);
// Main thread only: fires with the info parsed from the printf-style JSON text (null: no info); false (nothing fired)
// when the text does not parse.
bool NotificationCenter_FireWithJSON(const char *sender, const char *notification, const char *target,
                                     const char *format, ...);
bool NotificationCenter_FireWithJSONV(const char *sender, const char *notification, const char *target,
                                      const char *format, va_list args);
// Main thread only: queues as NotificationCenter_FireAfterDelay with the parsed info; false when it does not parse.
bool NotificationCenter_FireAfterDelayWithJSON(const char *sender, const char *notification, const char *target,
                                               uint32_t delayMs, const char *format, ...);
bool NotificationCenter_FireAfterDelayWithJSONV(const char *sender, const char *notification, const char *target,
                                                uint32_t delayMs, const char *format, va_list args);
// Does nothing; true.
bool NotificationCenter_AssertInstance(const void *any);

// Main thread only: delivers the due queued fires and those its deliveries queue (for about 0.1 s at most), then the
// "Process" calls, then the page events of all these in one batch; posts itself again when due fires remain. True
// when fires remain queued.
bool NotificationCenter_Pump();

// Adds an observer that forwards each fire to the page callback of the id (created when needed); true.
bool NotificationCenter_AddInteropObserver(const char *sender, const char *notification, const char *target,
                                           const char *callbackId);
bool NotificationCenter_AddInteropObserverGlobal(const char *sender, const char *notification, const char *callbackId);
// Removes such an observer and its callback reference; false when the callback or the observer is not found.
bool NotificationCenter_RemoveInteropObserver(const char *sender, const char *notification, const char *target,
                                              const char *callbackId);
bool NotificationCenter_RemoveInteropObserverGlobal(const char *sender, const char *notification,
                                                    const char *callbackId);
// Removes every observer whose user is the callback (the callback is being destroyed); true.
bool NotificationCenter_RemoveCallbackObservers(InteropCallback *callback);

// Registers the instance id for page references (count 0) and observes "NotificationCenter" "Interop" for it; true.
bool NotificationCenter_AddRetainObserver(const char *instanceId, void *user, NotificationObserver function);
// Forgets the id's page references and removes that observer; true.
bool NotificationCenter_RemoveRetainObserver(const char *instanceId, void *user, NotificationObserver function);
// Adds one page reference (the first queues "Interop" {"addRef": true}); false when the id is not registered.
bool NotificationCenter_RetainInterop(const char *instanceId);
// Drops one page reference (the last queues "Interop" {"addRef": false}); false when the id is not registered.
bool NotificationCenter_ReleaseInterop(const char *instanceId);
// Drops every page reference of every id, each id that had some queuing "Interop" {"addRef": false}: for when no page
// is left to drop them. True.
bool NotificationCenter_ReleaseAllInterop();
