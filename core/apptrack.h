// Single-instance tracking: one process of the user claims a name, and later processes hand bytes to the one that
// holds it. The claim is a file lock in the user's pipe folder; the holder listens on a local socket beside it and
// hands every message to its receiver on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest message a holder accepts, in bytes.
constexpr size_t APPTRACK_MAX_MESSAGE = 1 << 20;
// How long a sender waits for the holder's answer unless set otherwise.
constexpr uint32_t APPTRACK_ANSWER_TIMEOUT_MS = 20000;

// Receives the messages of later processes, on the main thread, one at a time; the sender waits until the call
// returned. The receiver must not destroy the tracker from inside the call.
class AppTrackReceiver {
public:
    virtual ~AppTrackReceiver() = default;
    virtual void OnAppTrackMessage(const void *data, size_t length) = 0;
};

// A tracker of one name (opaque, owned by its creator).
struct AppTrack;

// A new tracker of the name: no receiver, nothing claimed. A null name is fatal.
AppTrack *AppTrack_Create(const char *name);
// Unregisters and frees the tracker, and clears the variable; a null *track does nothing.
void AppTrack_Destroy(AppTrack **track);
// Sets the receiver (not owned; null: messages are answered and dropped).
void AppTrack_SetReceiver(AppTrack *track, AppTrackReceiver *receiver);
// Sets how long a send waits for the holder's answer.
void AppTrack_SetAnswerTimeout(AppTrack *track, uint32_t timeoutMs);

// Claims the name, trying again every min(timeout / 2, 500) ms (at least 1 ms) until the time-out is used up; a
// time-out of 0 or less makes one attempt. Once held, starts listening for messages (which needs the main thread's
// "Global" event queue; a listener that cannot start is logged and leaves the claim held). True when the claim is held.
bool AppTrack_Register(AppTrack *track, int32_t timeoutMs);
// One claim attempt; true when this tracker now holds the name (also when it held it already). Another tracker of
// the same name, in this process too, is refused.
bool AppTrack_IsFirstInstance(AppTrack *track);
// Sends the bytes to the process that holds the name; true when it received them and answered within the answer
// time-out. False at once for an empty name, a message over APPTRACK_MAX_MESSAGE, no holder, or a holder of another
// user.
bool AppTrack_SendToRunningInstance(AppTrack *track, const void *data, size_t length);
// Stops listening and gives up the claim; true.
bool AppTrack_Unregister(AppTrack *track);
