// Per-port failure memory of the local HTTP server: a block set and four generation sets of one bit per port from
// 1024 up; generations rotate every 60 seconds, so a port that stops failing is forgotten after four of them.
#include "net/porttracker.h"

#include <atomic>
#include <cstring>
#include <shared_mutex>

#include "core/check.h"
#include "core/clocks.h"
#include "crypto/authenticate.h"

// The lock object: a reader/writer lock, or one whose operations do nothing when the tracker runs on one thread.
struct PortTrackerLock {
    virtual ~PortTrackerLock() = default;
    virtual void AcquireExclusive() {}
    virtual void ReleaseExclusive() {}
    virtual void AcquireShared() {}
    virtual void ReleaseShared() {}
};

namespace {

struct SharedLock final : PortTrackerLock {
    std::shared_mutex mutex;
    void AcquireExclusive() override { mutex.lock(); }
    void ReleaseExclusive() override { mutex.unlock(); }
    void AcquireShared() override { mutex.lock_shared(); }
    void ReleaseShared() override { mutex.unlock_shared(); }
};

class Exclusive {
public:
    explicit Exclusive(PortTrackerLock *lock) : lock_(lock) { lock_->AcquireExclusive(); }
    ~Exclusive() { lock_->ReleaseExclusive(); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    PortTrackerLock *lock_;
};

void DestroyTracker(WebServerFilter *filter, uint32_t deleteFlag) {
    PortTracker *tracker = reinterpret_cast<PortTracker *>(filter);
    PortTracker_Destroy(tracker);
    if (deleteFlag & 1)
        delete tracker;
}

bool AllowRequest(WebServerFilter *, const char *, uint8_t) {
    return true;
}

constexpr WebServerFilterOps kTrackerOps = {DestroyTracker, PortTracker_Filter, AllowRequest};

bool HasBit(int32_t port) {
    return port >= PORTTRACKER_FIRST_PORT && port <= 65535;
}

bool TestBit(const uint64_t *set, int32_t bit) {
    return (set[bit >> 6] >> (bit & 63)) & 1;
}

void SetBit(uint64_t *set, int32_t bit) {
    set[bit >> 6] |= uint64_t{1} << (bit & 63);
}

// The block set is also read without the lock (PortTracker_Test), so its words change atomically.
bool TestBlock(PortTracker *tracker, int32_t bit) {
    return (std::atomic_ref<uint64_t>(tracker->Main[bit >> 6]).load(std::memory_order_acquire) >> (bit & 63)) & 1;
}

void SetBlock(PortTracker *tracker, int32_t bit) {
    std::atomic_ref<uint64_t>(tracker->Main[bit >> 6]).fetch_or(uint64_t{1} << (bit & 63), std::memory_order_release);
}

void ClearBlock(PortTracker *tracker, int32_t bit) {
    std::atomic_ref<uint64_t>(tracker->Main[bit >> 6])
        .fetch_and(~(uint64_t{1} << (bit & 63)), std::memory_order_release);
}

// Clears one generation per generation length elapsed since the due time, at most all four.
void Rotate(PortTracker *tracker, double time) {
    std::atomic_ref<double> next(tracker->NextRotation);
    double due = next.load();
    if (time < due)
        return;
    // Counted from the time passed in; a thread that lost the exchange leaves the rotation to the winner.
    if (!next.compare_exchange_strong(due, time + tracker->GenerationLength))
        return;
    Exclusive guard(tracker->Lock);
    double t = time;
    for (int32_t cleared = 0; due <= t && cleared < PORTTRACKER_GENERATIONS; cleared++) {
        tracker->Current = (tracker->Current + 1) % PORTTRACKER_GENERATIONS;
        memset(tracker->Generations[tracker->Current], 0, sizeof tracker->Generations[0]);
        t -= tracker->GenerationLength;
    }
}

} // namespace

PortTracker *PortTracker_InitAt(PortTracker *tracker, bool locking, double now) {
    CHECK_POINTER(tracker);
    tracker->Filter.Ops = &kTrackerOps;
    memset(tracker->Main, 0, sizeof tracker->Main);
    memset(tracker->Generations, 0, sizeof tracker->Generations);
    tracker->Current = 0;
    tracker->GenerationLength = PORTTRACKER_GENERATION_SECONDS;
    std::atomic_ref<double>(tracker->NextRotation).store(now + PORTTRACKER_GENERATION_SECONDS);
    delete tracker->Lock;
    tracker->Lock = locking ? new SharedLock : new PortTrackerLock;
    return tracker;
}

PortTracker *PortTracker_Init(PortTracker *tracker, bool locking) {
    return PortTracker_InitAt(tracker, locking, Time_GetMonotonic());
}

PortTracker *PortTracker_Create(bool locking) {
    PortTracker *tracker = new PortTracker;
    tracker->Lock = nullptr;
    return PortTracker_Init(tracker, locking);
}

void PortTracker_Destroy(PortTracker *tracker) {
    CHECK_POINTER(tracker);
    tracker->Filter.Ops = &kTrackerOps;
    delete tracker->Lock;
    tracker->Lock = nullptr;
}

void PortTracker_SetPort(PortTracker *tracker, int32_t port, double time, bool all) {
    CHECK_POINTER(tracker);
    Rotate(tracker, time);
    if (!HasBit(port))
        return;
    const int32_t bit = port - PORTTRACKER_FIRST_PORT;
    Exclusive guard(tracker->Lock);
    // Oldest generation first, so that the memory of a failure lasts as long as possible.
    for (int32_t back = PORTTRACKER_GENERATIONS - 1; back >= 0; back--) {
        uint64_t *set = tracker->Generations[(tracker->Current + back) % PORTTRACKER_GENERATIONS];
        if (all) {
            SetBit(set, bit);
        } else if (!TestBit(set, bit)) {
            SetBit(set, bit);
            return;
        }
    }
    SetBlock(tracker, bit);
}

bool PortTracker_Test(PortTracker *tracker, int32_t port, double time) {
    CHECK_POINTER(tracker);
    Rotate(tracker, time);
    if (!HasBit(port))
        return false;
    const int32_t bit = port - PORTTRACKER_FIRST_PORT;
    // Every request asks, and nearly always of a port that is not blocked: that answer takes no lock.
    if (!TestBlock(tracker, bit))
        return true;
    Exclusive guard(tracker->Lock);
    if (!TestBlock(tracker, bit))
        return true; // another thread lifted the block meanwhile
    if (TestBit(tracker->Generations[tracker->Current], bit))
        return false;
    ClearBlock(tracker, bit);
    return true;
}

uint8_t PortTracker_Filter(WebServerFilter *filter, const uint32_t *, int32_t port, double time) {
    if (!Authenticate_Enabled())
        return WEBSERVER_ACCESS_FULL;
    return PortTracker_Test(reinterpret_cast<PortTracker *>(filter), port, time) ? WEBSERVER_ACCESS_FULL
                                                                                 : WEBSERVER_ACCESS_BLOCKED;
}
