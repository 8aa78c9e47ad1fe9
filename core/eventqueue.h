// Per-thread event queues: any thread hands a timed callback with up to 64 bytes of copied data to the thread that
// owns a queue, and only that thread runs it, in posting order, when it flushes. A null queue means "Global".
#pragma once

#include <cstddef>
#include <cstdint>

// A queue of timed events (opaque, reference counted).
struct EventQueue;

// The most data bytes an event carries.
constexpr size_t EVENTQUEUE_MAX_DATA = 64;

// Runs an event on the owner thread: (user, the event's copy of the data, zero-filled behind the given bytes).
typedef void (*EventQueueCallback)(void *user, void *data);
// Answers whether a new event (new user, new data) and a pending one (its user, its data) are the same event.
typedef bool (*EventQueueCompare)(void *newUser, const void *newData, void *pendingUser, const void *pendingData);
// A plain call posted with EventQueue_PostOnce.
typedef void (*EventQueueFunction)(void *user);

// A new queue: one reference, empty name, owned by the calling thread, flush budget 0.1 s.
EventQueue *EventQueue_Create();
// The queue after one more reference. Stops on a null queue.
EventQueue *EventQueue_AddRef(EventQueue *queue);
// Drops one reference and clears *queue; at 0 frees the queue and its pending events without running them. A null
// *queue does nothing. The count left.
int32_t EventQueue_Release(EventQueue **queue);

// Creates the "Global" queue owned by the calling (main) thread, once; true.
bool EventQueue_InitGlobal();
// Releases the "Global" queue when it exists; true.
bool EventQueue_UninitGlobal();

// Names the queue (at most 31 characters are kept); true. Stops on a null queue.
bool EventQueue_SetName(EventQueue *queue, const char *name);
// The queue's name ("" until named). Null means "Global".
const char *EventQueue_GetName(EventQueue *queue);
// Makes the thread the one that may flush the queue; true. Stops on a null queue.
bool EventQueue_SetOwnerThread(EventQueue *queue, uint32_t threadId);
// The thread that may flush the queue.
uint32_t EventQueue_GetOwnerThread(EventQueue *queue);
// Sets the time a flush should take (0 or less: 0.1 s); a flush that runs longer is reported when the
// "EventQueue" verbose level is set. True.
bool EventQueue_SetFlushBudget(EventQueue *queue, double seconds);

// Queues callback(user, copy of data) due at `due` (seconds of Time_GetMonotonic); with a compare function, an equal
// pending event due later than `due` is moved forward to it instead and the result is false. True when queued. Data
// larger than 64 bytes stops the program. Wakes the owner thread when the event is already due.
bool EventQueue_PostEx(EventQueue *queue, void *user, double due, const void *data, size_t dataSize,
                       EventQueueCallback callback, EventQueueCompare compare, const char *file, int line);
// Queues an event due now; true.
bool EventQueue_Post(EventQueue *queue, void *user, const void *data, size_t dataSize, EventQueueCallback callback,
                     const char *file, int line);
// Queues an event due after `delay` seconds; true.
bool EventQueue_PostDelayed(EventQueue *queue, void *user, double delay, const void *data, size_t dataSize,
                            EventQueueCallback callback);
// Queues an event due at `due` (seconds of Time_GetMonotonic); true.
bool EventQueue_PostAt(EventQueue *queue, void *user, double due, const void *data, size_t dataSize,
                       EventQueueCallback callback);
// Queues an event due now unless the compare finds an equal pending event due later, which is moved forward; false
// when moved.
bool EventQueue_PostCoalesced(EventQueue *queue, void *user, const void *data, size_t dataSize,
                              EventQueueCallback callback, EventQueueCompare compare);
// Queues function(user) due now unless the same user and function are already pending (then nothing is queued, and
// the pending call is moved forward when it was due later); true: the call is pending.
bool EventQueue_PostOnce(EventQueue *queue, void *user, EventQueueFunction function);
// EventQueue_PostOnce on the queue of a thread made by Thread_Create, or on "Global" for the main thread; false when
// the thread has no queue.
bool EventQueue_PostToThread(uint32_t threadId, void *user, EventQueueFunction function);

// Cancels every pending event of the user; true. Called off the owner thread it first waits for a running flush pass,
// so that afterwards none of the user's callbacks runs.
bool EventQueue_RemoveUser(EventQueue *queue, void *user);
// EventQueue_RemoveUser on the queue of a thread (or "Global" for the main thread); false when there is none.
bool EventQueue_RemoveUserOnThread(uint32_t threadId, void *user);

// Runs every event due at the start of the flush, in posting order; true when nothing is pending afterwards. Only the
// owner thread may flush: another thread stops the program.
bool EventQueue_Flush(EventQueue *queue);
// The queue, or "Global" for null (which must exist then).
EventQueue *EventQueue_Resolve(EventQueue *queue);

// Posts with the caller's source location.
#define EVENTQUEUE_POST(queue, user, data, size, callback)                                                             \
    EventQueue_Post((queue), (user), (data), (size), (callback), __FILE__, __LINE__)
