// The proxy library's small lock and event wrappers: an allocated mutex, and an auto-reset event that one waiter
// at a time consumes.
#pragma once

#include <cstdint>

struct quillet_mutex;
struct quillet_event;

// A new unlocked mutex; null when memory runs out.
quillet_mutex *quillet_mutex_create();
// Frees the mutex (which must be unlocked) and clears the variable; false for a null variable or mutex.
bool quillet_mutex_delete(quillet_mutex **mutex);
// Takes and releases the mutex; false for a null mutex.
bool quillet_mutex_lock(quillet_mutex *mutex);
bool quillet_mutex_unlock(quillet_mutex *mutex);

// A new auto-reset event, not signalled; null when memory runs out.
quillet_event *quillet_event_create();
// Frees the event and clears the variable; false for a null variable or event.
bool quillet_event_delete(quillet_event **event);
// Signals the event: the next wait (or the one waiting) returns true and resets it; false for a null event.
bool quillet_event_set(quillet_event *event);
// Waits until the event is signalled, at most timeout milliseconds (0: no limit); true when it was signalled
// (and is reset again), false on timeout or for a null event.
bool quillet_event_wait(quillet_event *event, uint32_t timeout);
