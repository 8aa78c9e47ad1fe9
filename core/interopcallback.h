// Page callbacks and page sinks of the script interop layer: callback ids that pages registered, the queue of event
// dictionaries bound for the pages, and its delivery in batches to the page sinks. Main-thread data.
#pragma once

#include <cstdint>

struct Dictionary;

// A page callback (opaque, tag 0x76d1abff): an id, a user pointer and a function, with a plain reference count.
struct InteropCallback;
// A page sink (opaque, tag 0x021f58fa) that receives the batches of page events of its owner.
struct InteropExecute;

// Receives an event dictionary for the page: (user, dictionary).
typedef void (*InteropCallbackFunction)(void *user, Dictionary *dictionary);
// Delivers a batch of page events to a sink's owner: (owner, the sink's id, batch text).
typedef void (*InteropExecuteFunction)(void *owner, const char *executeId, const char *batch);

// The live callback of the id (ASCII case ignored) with one more reference, keeping its own user and function; else
// a new one (a fresh id when the id is null or empty) with one reference. Main thread only.
InteropCallback *Interop_AddCallback(const char *callbackId, void *user, InteropCallbackFunction function);
// The live callback (count above 0) of the id, without a reference; null for none, a null or an empty id.
InteropCallback *Interop_FindCallback(const char *callbackId);
// The callback's id text.
const char *InteropCallback_GetId(const InteropCallback *callback);
// The callback after one more reference.
InteropCallback *InteropCallback_AddRef(InteropCallback *callback);
// Calls function(user, dictionary) when a function is set; true.
bool InteropCallback_Invoke(InteropCallback *callback, Dictionary *dictionary);
// Drops one reference and clears *callback; the count left. A callback at 0 is destroyed by the next
// Interop_RemoveReleasedCallbacks.
int32_t InteropCallback_Release(InteropCallback **callback);
// Destroys the callbacks whose count reached 0, removing their notification observers; true. Main thread only.
bool Interop_RemoveReleasedCallbacks();

// The function handed to Interop_AddCallback when events go to the pages: keeps a reference to the dictionary in the
// queue of page events and, outside a batch, schedules a sweep, whose delivery pass hands it to the sinks. Main
// thread only.
void Interop_QueueCallback(void *user, Dictionary *dictionary);
// Opens a batch: page events queued until the matching Interop_EndCallbackBatch wait for its end instead of each
// scheduling a sweep. Batches nest. Main thread only; true.
bool Interop_BeginCallbackBatch();
// Closes a batch; closing the outermost runs the delivery pass when page events wait. Main thread only; true.
bool Interop_EndCallbackBatch();
// Closes a batch and leaves its page events queued: true when it closed the outermost and page events wait, which the
// caller then has delivered by a pass of its own posting. Main thread only.
bool Interop_EndCallbackBatchUndelivered();
// The delivery pass: destroys released callbacks, then writes the queued events as one JSON array text (for about
// 0.1 s at most; the rest wait for the next pass, which is scheduled) and hands it to every sink; true. Main thread.
bool Interop_DeliverCallbacks();
// The number of page events waiting for delivery.
int32_t Interop_GetQueuedCallbackCount();

// Adds a page sink for the owner and function; true with *execute set, false (*execute null) when one with the same
// owner and function exists. Main thread only.
bool Interop_AddExecute(InteropExecute **execute, void *owner, InteropExecuteFunction function);
// Removes and frees the sink and clears *execute; true. Main thread only.
bool InteropExecute_Release(InteropExecute **execute);
// The number of page sinks.
int32_t Interop_GetExecuteCount();

// Shutdown of this part: frees the sinks, reports and destroys every callback (their observers removed) and releases
// the queued page events; true. Main thread only.
bool Interop_UninitCallbacks();
