// The core's threads: every one carries its own event queue and its wake, stop and end signals, and is found by its
// id, which is all another thread needs to post to it, wake it, stop it or wait for it. The main thread is an id only.
#pragma once

#include "core/check.h"

#include <cstdint>

struct EventQueue;

// A thread made by Thread_Create (opaque, reference counted; the creator's reference goes with Thread_Join).
struct Thread;

// The work a thread runs; its result becomes the thread's result.
typedef uint64_t (*ThreadProcedure)(void *user);

// Called when an event or a wake-up is meant for a thread without a record (the main thread): (thread id, forEvent).
typedef void (*ThreadMainWakeHandler)(uint32_t threadId, bool forEvent);

// Records the calling thread as the main thread and creates the main thread's wake (automatic reset) and stop
// signals; true. A second call stops the program.
bool Thread_Initialize();
// Closes the main thread's signals; true. A call without Thread_Initialize stops the program.
bool Thread_Uninitialize();
// Installs (or with null removes) the function that wakes the main thread's message loop; true.
bool Thread_SetMainWakeHandler(ThreadMainWakeHandler handler);

// Starts a thread running procedure(user) with an event queue of its own; true with the record in *thread, false
// (*thread null) when the system thread cannot be made. thread and procedure are required.
bool Thread_Create(Thread **thread, void *user, ThreadProcedure procedure);
// Gives the thread ms milliseconds (a negative ms: as long as it takes) to finish. Once it has, drops the caller's
// reference, clears *thread and returns true; false (the record kept) while it still runs. A null *thread has ended.
bool Thread_Join(int32_t ms, Thread **thread);
// Raises the stop signal of the thread with that id, then wakes it; false for an id the core does not hold (the main
// thread, a thread that has ended).
bool Thread_RequestStop(uint32_t threadId);
// Thread_WakeEx with forEvent false or true.
bool Thread_Wake(uint32_t threadId);
bool Thread_WakeForEvent(uint32_t threadId);
// Sets the thread's wake signal; for an id without a record sets the main thread's wake signal and calls the main
// wake handler when one is installed; true.
bool Thread_WakeEx(uint32_t threadId, bool forEvent);
// Waits up to ms on the calling thread's wake signal (the main thread's on the main thread; a plain sleep on a thread
// without one); true when woken.
bool Thread_Sleep(uint32_t ms);
// Waits up to ms on the calling thread's stop signal (the main thread's on the main thread; a plain sleep on a thread
// without one); true when a stop was requested.
bool Thread_WaitForStop(uint32_t ms);
// Runs the due events of the calling thread's queue; only for threads made by Thread_Create; true.
bool Thread_ProcessEvents();
// The thread's event queue with a reference for the caller (EventQueue_Release it), or null when the id has no record.
EventQueue *Thread_GetEventQueue(uint32_t threadId);

// The calling thread's id.
uint32_t Thread_GetCurrentId();
// The main thread's id: the thread that called Thread_Initialize, before that the process's first thread.
uint32_t Thread_GetMainId();
// The id in a record; 0 for null.
uint32_t Thread_GetThreadId(const Thread *thread);
// The id of the process's first thread.
uint32_t Thread_GetInitialId();

// Stops the program with "Function not on main thread" when the calling thread is not the main thread.
#define THREAD_CHECK_MAIN() CHECK_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")
