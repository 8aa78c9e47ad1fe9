// The local HTTP server's connection filter: remembers recent failures per peer TCP port (and per owner of the peer,
// where the server knows it) in generations of 60 seconds and blocks a port that failed too often; extending filters (the skin's, the notification endpoint's) begin
// with it and put their own operations table in front.
#pragma once

#include <cstdint>

struct WebServerFilter;

// The three operations of every connection filter, in this slot order.
struct WebServerFilterOps {
    // Destroys the filter; with the lowest bit of the flag set also frees it.
    void (*Destroy)(WebServerFilter *filter, uint32_t deleteFlag);
    // Access level of a new connection: 0 blocked, 1 full access, 2 limited (CheckRequest decides per path),
    // 3 undecided (asked again at the next step).
    uint8_t (*CheckConnection)(WebServerFilter *filter, const uint32_t *address, int32_t port, double time);
    // Whether a request for the path may be answered at the access level.
    bool (*CheckRequest)(WebServerFilter *filter, const char *path, uint8_t access);
};

// Every filter begins with its operations table.
struct WebServerFilter {
    const WebServerFilterOps *Ops;
};

// Access levels of CheckConnection.
constexpr uint8_t WEBSERVER_ACCESS_BLOCKED = 0;
constexpr uint8_t WEBSERVER_ACCESS_FULL = 1;
constexpr uint8_t WEBSERVER_ACCESS_LIMITED = 2;
constexpr uint8_t WEBSERVER_ACCESS_UNDECIDED = 3;

// Ports 1024 to 65535 have a bit; others never pass a test.
constexpr int32_t PORTTRACKER_FIRST_PORT = 1024;
constexpr int32_t PORTTRACKER_PORT_COUNT = 65536 - PORTTRACKER_FIRST_PORT;
constexpr int32_t PORTTRACKER_GENERATIONS = 4;
constexpr int32_t PORTTRACKER_GENERATION_SECONDS = 60;

struct PortTrackerLock;
struct PortTrackerOwners;

// The owner key of this server's own peers: the tracker's own sets. Every other key (the screen's 32-bit key of a peer
// of another user, or of no known user) has sets of its own, so that one owner's failures never block another's port.
constexpr uint64_t PORTTRACKER_OWN = UINT64_MAX;
// Owners beyond this many share one set of sets (never the own one).
constexpr uint32_t PORTTRACKER_MAX_OWNERS = 64;

// The tracker record; owners of extending filters embed it first and construct it with PortTracker_Init.
struct PortTracker {
    WebServerFilter Filter;
    uint64_t Main[PORTTRACKER_PORT_COUNT / 64];
    uint64_t Generations[PORTTRACKER_GENERATIONS][PORTTRACKER_PORT_COUNT / 64];
    int32_t Current;
    int32_t GenerationLength;
    double NextRotation; // read and written atomically, outside the lock
    PortTrackerLock *Lock;
    PortTrackerOwners *Owners; // the sets of other owners, made at their first failure; under the lock
};

// Constructs the tracker in place (storage zeroed, or a tracker initialised before): own operations, all sets empty,
// rotation due 60 s from now (monotonic), a reader/writer lock when locking is asked for, else a lock that does nothing
// (a previous lock object is destroyed); the tracker.
PortTracker *PortTracker_Init(PortTracker *tracker, bool locking);
// PortTracker_Init with the present time given (monotonic seconds), for owners with a clock of their own.
PortTracker *PortTracker_InitAt(PortTracker *tracker, bool locking, double now);
// A new tracker on the heap, constructed by PortTracker_Init; freed through its Destroy operation with flag 1.
PortTracker *PortTracker_Create(bool locking);
// Puts the tracker's own operations back and destroys its lock object.
void PortTracker_Destroy(PortTracker *tracker);
// Records a failure of the port at the time: in the oldest generation not yet holding it (all = false; the fifth
// failure sets the block) or in every generation and the block at once (all = true). Ports without a bit are ignored.
void PortTracker_SetPort(PortTracker *tracker, int32_t port, double time, bool all);
// Whether the port may be served at the time; false for ports without a bit and for blocked ports.
bool PortTracker_Test(PortTracker *tracker, int32_t port, double time);
// PortTracker_SetPort and PortTracker_Test for the port as the owner uses it (PORTTRACKER_OWN: the tracker's own
// sets, as the two above).
void PortTracker_SetOwnerPort(PortTracker *tracker, uint64_t owner, int32_t port, double time, bool all);
bool PortTracker_TestOwnerPort(PortTracker *tracker, uint64_t owner, int32_t port, double time);
// The tracker's CheckConnection: 1 while authentication is off, else 1 when PortTracker_Test passes and 0 when not.
uint8_t PortTracker_Filter(WebServerFilter *filter, const uint32_t *address, int32_t port, double time);
