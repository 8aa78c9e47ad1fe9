// Per-port failure memory of the local HTTP server: a block set and four generation sets of one bit per port from
// 1024 up; generations rotate every 60 seconds, so a port that stops failing is forgotten after four of them.
#include "net/porttracker.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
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

// The sets of the owners other than the tracker's own, each as the tracker keeps its own.
struct PortTrackerOwners {
    struct Sets {
        uint64_t Main[PORTTRACKER_PORT_COUNT / 64] = {};
        uint64_t Generations[PORTTRACKER_GENERATIONS][PORTTRACKER_PORT_COUNT / 64] = {};
    };
    std::map<uint64_t, std::unique_ptr<Sets>> byOwner;
};

namespace {

// The owners past the cap share the sets of this key.
constexpr uint64_t kOverflowOwner = PORTTRACKER_OWN - 1;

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
        for (auto &[owner, sets] : tracker->Owners->byOwner)
            memset(sets->Generations[tracker->Current], 0, sizeof sets->Generations[0]);
        t -= tracker->GenerationLength;
    }
}

// Records a failure in one owner's generation sets (oldest first, so that its memory lasts as long as possible);
// true when the port is to be blocked.
bool RecordFailure(uint64_t (*generations)[PORTTRACKER_PORT_COUNT / 64], int32_t current, int32_t bit, bool all) {
    for (int32_t back = PORTTRACKER_GENERATIONS - 1; back >= 0; back--) {
        uint64_t *set = generations[(current + back) % PORTTRACKER_GENERATIONS];
        if (all) {
            SetBit(set, bit);
        } else if (!TestBit(set, bit)) {
            SetBit(set, bit);
            return false;
        }
    }
    return true;
}

// The sets of another owner, made at its first failure (made is false: none yet, null).
PortTrackerOwners::Sets *OwnerSets(PortTracker *tracker, uint64_t owner, bool make) {
    auto &byOwner = tracker->Owners->byOwner;
    auto found = byOwner.find(owner);
    if (found == byOwner.end() && byOwner.size() >= PORTTRACKER_MAX_OWNERS)
        found = byOwner.find(owner = kOverflowOwner);
    if (found != byOwner.end())
        return found->second.get();
    if (!make)
        return nullptr;
    return byOwner.emplace(owner, std::make_unique<PortTrackerOwners::Sets>()).first->second.get();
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
    delete tracker->Owners;
    tracker->Owners = new PortTrackerOwners;
    return tracker;
}

PortTracker *PortTracker_Init(PortTracker *tracker, bool locking) {
    return PortTracker_InitAt(tracker, locking, Time_GetMonotonic());
}

PortTracker *PortTracker_Create(bool locking) {
    PortTracker *tracker = new PortTracker;
    tracker->Lock = nullptr;
    tracker->Owners = nullptr;
    return PortTracker_Init(tracker, locking);
}

void PortTracker_Destroy(PortTracker *tracker) {
    CHECK_POINTER(tracker);
    tracker->Filter.Ops = &kTrackerOps;
    delete tracker->Lock;
    tracker->Lock = nullptr;
    delete tracker->Owners;
    tracker->Owners = nullptr;
}

namespace {

// The rotation every operation begins with, then the port's bit; false for a port without one.
bool PortBit(PortTracker *tracker, int32_t port, double time, int32_t *bit) {
    CHECK_POINTER(tracker);
    Rotate(tracker, time);
    *bit = port - PORTTRACKER_FIRST_PORT;
    return HasBit(port);
}

} // namespace

void PortTracker_SetPort(PortTracker *tracker, int32_t port, double time, bool all) {
    int32_t bit = 0;
    if (!PortBit(tracker, port, time, &bit))
        return;
    Exclusive guard(tracker->Lock);
    if (RecordFailure(tracker->Generations, tracker->Current, bit, all))
        SetBlock(tracker, bit);
}

void PortTracker_SetOwnerPort(PortTracker *tracker, uint64_t owner, int32_t port, double time, bool all) {
    int32_t bit = 0;
    if (owner == PORTTRACKER_OWN) {
        PortTracker_SetPort(tracker, port, time, all);
    } else if (PortBit(tracker, port, time, &bit)) {
        Exclusive guard(tracker->Lock);
        PortTrackerOwners::Sets *sets = OwnerSets(tracker, owner, true);
        if (RecordFailure(sets->Generations, tracker->Current, bit, all))
            SetBit(sets->Main, bit);
    }
}

bool PortTracker_TestOwnerPort(PortTracker *tracker, uint64_t owner, int32_t port, double time) {
    if (owner == PORTTRACKER_OWN)
        return PortTracker_Test(tracker, port, time);
    int32_t bit = 0;
    if (!PortBit(tracker, port, time, &bit))
        return false;
    Exclusive guard(tracker->Lock);
    PortTrackerOwners::Sets *sets = OwnerSets(tracker, owner, false);
    if (sets == nullptr || !TestBit(sets->Main, bit))
        return true;
    if (TestBit(sets->Generations[tracker->Current], bit))
        return false;
    sets->Main[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
    return true;
}

bool PortTracker_Test(PortTracker *tracker, int32_t port, double time) {
    int32_t bit = 0;
    if (!PortBit(tracker, port, time, &bit))
        return false;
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
