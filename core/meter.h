// Byte meters: transferred bytes counted up a tree to one process-wide root, rates recalculated once a second on
// the main loop's tick, and bytes-per-second limits that the transferring code reads and enforces itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

// A meter lives inside its owner. Init it before use; detach it (or destroy it) before the owner is freed.
struct Meter {
    Meter *parent; // null for the root and for a detached meter
    std::atomic<int64_t> totalBytes;
    std::atomic<int64_t> intervalBytes;         // counted since intervalStart
    std::atomic<int64_t> previousIntervalBytes; // counted in the interval before
    int32_t limit;                              // bytes per second; negative for none
    std::atomic<int64_t> rate;                  // bytes per second found by the last calculation
    std::atomic<int64_t> maxRate;
    double intervalStart;         // monotonic seconds
    double previousIntervalStart; // start of the window that limits are measured over
    // The children, as an intrusive list so that a meter needs no allocation of its own.
    Meter *firstChild;
    Meter *nextSibling;
    Meter *previousSibling;
};

// Read meter first, write meter second.
struct MeterPair {
    Meter read;
    Meter write;
};

// The process-wide root with the lock that guards the tree.
class RootMeter {
public:
    // The one root, made on first use.
    static RootMeter &Get();
    Meter meter;
    std::shared_mutex lock;
    double last_calc_time = 0; // monotonic time of the last rate calculation; 0 while not started

private:
    RootMeter();
};

// Starts the module: rates are recalculated from now on. Fatal when started already.
void Meter_Initialize();
// Resets the whole tree (limits too) and stops the module. Fatal when not started.
void Meter_Uninitialize();
// Called on every main-loop tick: once at least a second has passed since the last calculation, recalculates every
// rate in the tree over the time since then. Does nothing while the module is not started.
void Meter_Update();
// The root meter.
Meter *Meter_GetRoot();

// Makes a detached meter: zero counters, no limit, both interval starts now.
void Meter_Init(Meter *meter);
// Detaches the meter from its parent and its children from it.
void Meter_Destroy(Meter *meter);
// Moves the meter under another parent (null detaches it). A parent inside the meter's own subtree is fatal.
void Meter_SetParent(Meter *meter, Meter *parent);
// Counts bytes on the meter and every ancestor; counts of 0 or less do nothing.
void Meter_AddBytes(Meter *meter, int64_t count);
// Sets the bytes-per-second limit: negative for none, positive limits are at least 1024. A new positive limit starts
// a new interval on the meter's subtree.
void Meter_SetLimit(Meter *meter, int32_t limit);
// The rate found by the last calculation and the highest since the last reset.
int64_t Meter_GetRate(Meter *meter);
int64_t Meter_GetMaxRate(Meter *meter);
// The limit that governs the meter: the smallest positive limit on its path to the root, or its own (negative) when
// none there is positive.
int32_t Meter_GetEffectiveLimit(Meter *meter);
// The start of the window that limits are measured over, and the bytes counted since then.
double Meter_GetWindowStart(Meter *meter);
int64_t Meter_GetWindowBytes(Meter *meter);
// All bytes counted since the last reset.
int64_t Meter_GetTotalBytes(Meter *meter);
// Seconds the caller should wait before it transfers more, so that the bytes of the window stay within the effective
// limit over the window's length; 0 when it may go on. A caller may overshoot by the block it sends next.
double Meter_GetWaitTime(Meter *meter);
// Sets the rate from the bytes of the current interval so far (nothing when there are none), without ending it.
void Meter_CalculateRateNow(Meter *meter);
// Over the subtree: total bytes and rates to 0, interval starts to now; limits and interval bytes stay.
void Meter_ResetCounters(Meter *meter);
// Meter_ResetCounters, and every limit in the subtree removed.
void Meter_ResetTree(Meter *meter);

// Pairs: every operation applies to both meters; results come read first, write second.
void MeterPair_Init(MeterPair *pair);
// Detaches the pair from its parents and destroys both meters.
void MeterPair_Destroy(MeterPair *pair);
void MeterPair_AddRead(MeterPair *pair, int64_t count);
void MeterPair_AddWrite(MeterPair *pair, int64_t count);
void MeterPair_GetSpeed(MeterPair *pair, int64_t *read, int64_t *write);
void MeterPair_GetMaxSpeed(MeterPair *pair, int64_t *read, int64_t *write);
// The effective limits.
void MeterPair_GetBandwidth(MeterPair *pair, int64_t *read, int64_t *write);
void MeterPair_GetBytes(MeterPair *pair, int64_t *read, int64_t *write);
void MeterPair_SetBandwidth(MeterPair *pair, int32_t readLimit, int32_t writeLimit);
// Each meter under the matching meter of the parent pair (null detaches both).
void MeterPair_SetParent(MeterPair *pair, MeterPair *parent);
// Each meter under a meter of its own choice (either may be null).
void MeterPair_SetParents(MeterPair *pair, Meter *readParent, Meter *writeParent);
void MeterPair_Update(MeterPair *pair);
void MeterPair_Reset(MeterPair *pair);
void MeterPair_Clear(MeterPair *pair);
