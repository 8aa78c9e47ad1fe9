// Byte meters: a tree of counters under one reader-writer lock, taken shared to count (the counters are atomics)
// and exclusively to reshape the tree, change limits, reset and recalculate rates.
#include "core/meter.h"

#include <algorithm>
#include <mutex>

#include "core/check.h"
#include "core/clocks.h"
#include "core/platform.h"

namespace {

// Counts transferred bytes on a meter and all its ancestors, and turns them into rates and waiting
// times. Meter_Update ends the current interval of every meter below the root at once, keeping its
// bytes as the previous interval; limits are measured over both intervals together, the window. A
// detached meter still counts, but the tick does not reach it. Meter_Update does nothing until
// Meter_Initialize has run. The pair functions apply the single-meter operations to a read and a
// write meter.
constexpr int32_t kNoLimit = -1;
// Limits from 0 to 1023 are raised to this, so a limit of 0 means neither "none" nor "stop".
constexpr int32_t kSmallestLimit = 1024;
// The least interval a rate is computed over, so that a burst right after a reset does not read as a huge rate.
constexpr double kShortestRateInterval = 0.1;
// Seconds that must pass at least; a late tick makes the interval longer, and the rate is divided
// by the real time.
constexpr double kCalculationPeriod = 1.0;

// Overwrites the links without unlinking and takes no lock, so the meter must not be in the tree
// when this runs.
void Construct(Meter *meter, double now) {
    meter->parent = nullptr;
    meter->totalBytes.store(0);
    meter->intervalBytes.store(0);
    meter->previousIntervalBytes.store(0);
    meter->limit = kNoLimit;
    meter->rate.store(0);
    meter->maxRate.store(0);
    meter->intervalStart = now;
    meter->previousIntervalStart = now;
    meter->firstChild = nullptr;
    meter->nextSibling = nullptr;
    meter->previousSibling = nullptr;
}

// Raises the maximum without a lock of its own, since Meter_CalculateRateNow may run on several
// threads under the shared lock. A failed exchange reloads seen, so the loop ends once the stored
// value is at least rate.
void RaiseMaxRate(Meter *meter, int64_t rate) {
    int64_t seen = meter->maxRate.load();
    while (rate > seen && !meter->maxRate.compare_exchange_weak(seen, rate)) {
    }
}

// The tree helpers below expect the caller to hold the root's lock.

void Unlink(Meter *meter) {
    Meter *parent = meter->parent;
    if (parent == nullptr)
        return;
    // Without a previous sibling the meter is the first child, so the parent's list head has to
    // move instead.
    if (meter->previousSibling != nullptr)
        meter->previousSibling->nextSibling = meter->nextSibling;
    else
        parent->firstChild = meter->nextSibling;
    if (meter->nextSibling != nullptr)
        meter->nextSibling->previousSibling = meter->previousSibling;
    // Cleared links make a second Unlink do nothing and leave the meter ready for Link.
    meter->parent = nullptr;
    meter->nextSibling = nullptr;
    meter->previousSibling = nullptr;
}

// Adds at the front, which needs no walk along the siblings. The meter must already be unlinked.
void Link(Meter *meter, Meter *parent) {
    meter->parent = parent;
    meter->previousSibling = nullptr;
    meter->nextSibling = parent->firstChild;
    if (parent->firstChild != nullptr)
        parent->firstChild->previousSibling = meter;
    parent->firstChild = meter;
}

// Visits a meter before its children and reads nextSibling after the visit, so visit must not
// relink meters.
template <typename Visit> void ForSubtree(Meter *meter, const Visit &visit) {
    visit(meter);
    for (Meter *child = meter->firstChild; child != nullptr; child = child->nextSibling)
        ForSubtree(child, visit);
}

// Climbs to the root and takes the smallest limit on the way back. With -1 at the root, 2000 at
// the parent and 5000 here, the parent yields 2000 and so does this meter.
int32_t EffectiveLimit(const Meter *meter) {
    if (meter->parent == nullptr)
        return meter->limit;
    int32_t inherited = EffectiveLimit(meter->parent);
    if (inherited < 0)
        return meter->limit;
    return meter->limit > 0 ? std::min(meter->limit, inherited) : inherited;
}

// Belongs with previousIntervalStart: both cover the previous and the current interval, so a tick
// does not make a limit forget the bytes just sent.
int64_t WindowBytes(const Meter *meter) {
    return meter->previousIntervalBytes.load() + meter->intervalBytes.load();
}

// A new limit begins its window now, already holding what the limit would have let through since the interval
// began, so that a transfer cannot burst at the new rate on credit from before the limit existed.
void StartInterval(Meter *meter, double now) {
    // Taken before intervalStart is overwritten. With a limit of 2048 and 0.5 seconds elapsed,
    // 1024 bytes are allowed; if the window holds fewer, it is set to 1024, and Meter_GetWaitTime
    // then asks for half a second.
    double elapsed = now - meter->intervalStart;
    meter->intervalStart = now;
    meter->previousIntervalStart = now;
    // A descendant without a limit of its own only has its interval starts moved; its bytes stay.
    if (elapsed <= 0 || meter->limit <= 0)
        return;
    double product = (double)meter->limit * elapsed;
    // Converting a double beyond the int64_t range is undefined, so the product is capped at 2^62
    // first.
    int64_t allowed = product >= 0x1p62 ? ((int64_t)1 << 62) : (int64_t)product;
    if (allowed > WindowBytes(meter)) {
        meter->intervalBytes.store(0);
        meter->previousIntervalBytes.store(allowed);
    }
}

// All meters are divided by the same elapsed time: 3000 bytes over 1.5 seconds give a rate of
// 2000.
void CalculateRates(Meter *meter, double elapsed, double now) {
    ForSubtree(meter, [&](Meter *m) {
        int64_t bytes = m->intervalBytes.exchange(0);
        int64_t rate = (int64_t)((double)bytes / elapsed);
        m->rate.store(rate);
        RaiseMaxRate(m, rate);
        m->previousIntervalBytes.store(bytes);
        // Must come before intervalStart is replaced. After ticks at 10 and 11 seconds the window
        // starts at 10.
        m->previousIntervalStart = m->intervalStart;
        m->intervalStart = now;
    });
}

void ResetSubtree(Meter *meter, bool clearLimits) {
    double now = Time_GetMonotonic();
    ForSubtree(meter, [&](Meter *m) {
        m->totalBytes.store(0);
        m->rate.store(0);
        m->maxRate.store(0);
        m->intervalStart = now;
        m->previousIntervalStart = now;
        if (clearLimits)
            m->limit = kNoLimit;
    });
}

} // namespace

RootMeter::RootMeter() {
    Construct(&meter, Time_GetMonotonic());
}

// A function-local static is constructed once even when several threads arrive together, so the
// lock exists before anyone can take it.
RootMeter &RootMeter::Get() {
    static RootMeter root;
    return root;
}

void Meter_Initialize() {
    RootMeter &root = RootMeter::Get();
    std::unique_lock hold(root.lock);
    CHECK_ASSERT(RootMeter::Get().last_calc_time == 0, "Meter already initialized");
    // Doubles as the started flag, with 0 meaning stopped, and is the time the first calculation
    // measures from.
    root.last_calc_time = Time_GetMonotonic();
}

void Meter_Uninitialize() {
    RootMeter &root = RootMeter::Get();
    std::unique_lock hold(root.lock);
    CHECK_ASSERT(RootMeter::Get().last_calc_time != 0, "Meter not initialized");
    // Meters stay linked to the root; only counters, rates, limits and interval starts are reset,
    // so the module can be started again with the same tree.
    ResetSubtree(&root.meter, true);
    root.last_calc_time = 0;
}

void Meter_Update() {
    RootMeter &root = RootMeter::Get();
    std::unique_lock hold(root.lock);
    if (root.last_calc_time == 0)
        return;
    double now = Time_GetMonotonic();
    double elapsed = now - root.last_calc_time;
    if (elapsed < kCalculationPeriod)
        return;
    CalculateRates(&root.meter, elapsed, now);
    root.last_calc_time = now;
}

Meter *Meter_GetRoot() {
    return &RootMeter::Get().meter;
}

void Meter_Init(Meter *meter) {
    CHECK_POINTER(meter);
    Construct(meter, Time_GetMonotonic());
}

void Meter_Destroy(Meter *meter) {
    CHECK_POINTER(meter);
    std::unique_lock hold(RootMeter::Get().lock);
    // Leaving the meter in its parent's list would leave a dangling entry there once the owner is freed.
    Unlink(meter);
    // The children are only detached, not destroyed: each keeps its own subtree and may be given
    // another parent.
    while (meter->firstChild != nullptr)
        Unlink(meter->firstChild);
}

void Meter_SetParent(Meter *meter, Meter *parent) {
    CHECK_POINTER(meter);
    std::unique_lock hold(RootMeter::Get().lock);
    // Starts at the new parent itself, so a meter cannot become its own parent either. A loop in
    // the tree would keep Meter_AddBytes and ForSubtree from ending.
    for (const Meter *above = parent; above != nullptr; above = above->parent)
        CHECK_ASSERT(above != meter, "Meter parent lies inside its own subtree");
    if (meter->parent == parent)
        return;
    // Bytes already counted stay with the old ancestors; only later ones reach the new parent.
    Unlink(meter);
    if (parent != nullptr)
        Link(meter, parent);
}

void Meter_AddBytes(Meter *meter, int64_t count) {
    CHECK_POINTER(meter);
    if (count <= 0)
        return;
    // Shared is enough because the counters are atomic; the lock keeps the parent links steady
    // during the climb.
    std::shared_lock hold(RootMeter::Get().lock);
    for (Meter *m = meter; m != nullptr; m = m->parent) {
        m->totalBytes.fetch_add(count);
        m->intervalBytes.fetch_add(count);
    }
}

void Meter_SetLimit(Meter *meter, int32_t limit) {
    CHECK_POINTER(meter);
    if (limit >= 0 && limit < kSmallestLimit)
        limit = kSmallestLimit;
    std::unique_lock hold(RootMeter::Get().lock);
    // Compared after the raise to 1024, so setting 500 twice changes nothing the second time.
    // Repeating a limit therefore does not restart the window.
    if (limit == meter->limit)
        return;
    meter->limit = limit;
    if (limit > 0) {
        // One time for the whole subtree, so every meter that inherits the limit measures its
        // window from the same moment.
        double now = Time_GetMonotonic();
        ForSubtree(meter, [&](Meter *m) { StartInterval(m, now); });
    }
}

int64_t Meter_GetRate(Meter *meter) {
    CHECK_POINTER(meter);
    std::shared_lock hold(RootMeter::Get().lock);
    return meter->rate.load();
}

int64_t Meter_GetMaxRate(Meter *meter) {
    CHECK_POINTER(meter);
    std::shared_lock hold(RootMeter::Get().lock);
    return meter->maxRate.load();
}

int32_t Meter_GetEffectiveLimit(Meter *meter) {
    CHECK_POINTER(meter);
    std::shared_lock hold(RootMeter::Get().lock);
    return EffectiveLimit(meter);
}

double Meter_GetWindowStart(Meter *meter) {
    CHECK_POINTER(meter);
    // The interval starts are plain doubles, so reading one needs the lock; the total byte count
    // is atomic and is read without it.
    std::shared_lock hold(RootMeter::Get().lock);
    return meter->previousIntervalStart;
}

int64_t Meter_GetWindowBytes(Meter *meter) {
    CHECK_POINTER(meter);
    return WindowBytes(meter);
}

int64_t Meter_GetTotalBytes(Meter *meter) {
    CHECK_POINTER(meter);
    return meter->totalBytes.load();
}

double Meter_GetWaitTime(Meter *meter) {
    CHECK_POINTER(meter);
    std::shared_lock hold(RootMeter::Get().lock);
    int32_t limit = EffectiveLimit(meter);
    if (limit <= 0)
        return 0;
    double start = meter->previousIntervalStart;
    // These are the meter's own bytes, even when the limit comes from an ancestor.
    double bytes = (double)WindowBytes(meter);
    double now = Time_GetMonotonic();
    if ((double)limit * (now - start) >= bytes)
        return 0;
    // With a limit of 2000, a window starting at 10 and 5000 bytes, the bytes are paid for at
    // 12.5; at 11 the wait is 1.5 seconds.
    return start + bytes / limit - now;
}

void Meter_CalculateRateNow(Meter *meter) {
    CHECK_POINTER(meter);
    // Shared, so that the calculation on the tick cannot move intervalStart under this read.
    std::shared_lock hold(RootMeter::Get().lock);
    int64_t bytes = meter->intervalBytes.load();
    // Without new bytes the last rate stands instead of dropping to 0.
    if (bytes == 0)
        return;
    // 5000 bytes counted 0.01 seconds into the interval read as 50000 per second, not 500000. The
    // bytes are not taken out, so the next tick counts them too.
    double elapsed = std::max(kShortestRateInterval, Time_GetMonotonic() - meter->intervalStart);
    int64_t rate = (int64_t)((double)bytes / elapsed);
    meter->rate.store(rate);
    RaiseMaxRate(meter, rate);
}

void Meter_ResetCounters(Meter *meter) {
    CHECK_POINTER(meter);
    std::unique_lock hold(RootMeter::Get().lock);
    ResetSubtree(meter, false);
}

void Meter_ResetTree(Meter *meter) {
    CHECK_POINTER(meter);
    std::unique_lock hold(RootMeter::Get().lock);
    ResetSubtree(meter, true);
}

void MeterPair_Init(MeterPair *pair) {
    CHECK_POINTER(pair);
    const double now = Time_GetMonotonic();
    Construct(&pair->read, now);
    Construct(&pair->write, now);
}

void MeterPair_Destroy(MeterPair *pair) {
    CHECK_POINTER(pair);
    // Both meters leave the tree under one hold of the lock: every web request destroys two pairs.
    std::unique_lock hold(RootMeter::Get().lock);
    // Repeats the steps of Meter_Destroy because calling it would take the lock a second time, and
    // std::shared_mutex is not recursive.
    for (Meter *meter : {&pair->write, &pair->read}) {
        Unlink(meter);
        while (meter->firstChild != nullptr)
            Unlink(meter->firstChild);
    }
}

void MeterPair_AddRead(MeterPair *pair, int64_t count) {
    CHECK_POINTER(pair);
    Meter_AddBytes(&pair->read, count);
}

void MeterPair_AddWrite(MeterPair *pair, int64_t count) {
    CHECK_POINTER(pair);
    Meter_AddBytes(&pair->write, count);
}

// The two rates are read under separate holds of the lock, so a tick in between can make them come
// from different calculations.
void MeterPair_GetSpeed(MeterPair *pair, int64_t *read, int64_t *write) {
    CHECK_POINTER(pair);
    CHECK_POINTER(read);
    CHECK_POINTER(write);
    *read = Meter_GetRate(&pair->read);
    *write = Meter_GetRate(&pair->write);
}

void MeterPair_GetMaxSpeed(MeterPair *pair, int64_t *read, int64_t *write) {
    CHECK_POINTER(pair);
    CHECK_POINTER(read);
    CHECK_POINTER(write);
    *read = Meter_GetMaxRate(&pair->read);
    *write = Meter_GetMaxRate(&pair->write);
}

void MeterPair_GetBandwidth(MeterPair *pair, int64_t *read, int64_t *write) {
    CHECK_POINTER(pair);
    CHECK_POINTER(read);
    CHECK_POINTER(write);
    *read = Meter_GetEffectiveLimit(&pair->read);
    *write = Meter_GetEffectiveLimit(&pair->write);
}

void MeterPair_GetBytes(MeterPair *pair, int64_t *read, int64_t *write) {
    CHECK_POINTER(pair);
    CHECK_POINTER(read);
    CHECK_POINTER(write);
    *read = Meter_GetTotalBytes(&pair->read);
    *write = Meter_GetTotalBytes(&pair->write);
}

// Each limit is raised and compared on its own, so changing one direction leaves the window of the
// other alone.
void MeterPair_SetBandwidth(MeterPair *pair, int32_t readLimit, int32_t writeLimit) {
    CHECK_POINTER(pair);
    Meter_SetLimit(&pair->read, readLimit);
    Meter_SetLimit(&pair->write, writeLimit);
}

void MeterPair_SetParent(MeterPair *pair, MeterPair *parent) {
    CHECK_POINTER(pair);
    Meter_SetParent(&pair->read, parent != nullptr ? &parent->read : nullptr);
    Meter_SetParent(&pair->write, parent != nullptr ? &parent->write : nullptr);
}

void MeterPair_SetParents(MeterPair *pair, Meter *readParent, Meter *writeParent) {
    CHECK_POINTER(pair);
    Meter_SetParent(&pair->read, readParent);
    Meter_SetParent(&pair->write, writeParent);
}

// Unlike Meter_Update this needs no started module and ends no interval; it refreshes the rates of
// these two meters only.
void MeterPair_Update(MeterPair *pair) {
    CHECK_POINTER(pair);
    Meter_CalculateRateNow(&pair->read);
    Meter_CalculateRateNow(&pair->write);
}

void MeterPair_Reset(MeterPair *pair) {
    CHECK_POINTER(pair);
    Meter_ResetCounters(&pair->read);
    Meter_ResetCounters(&pair->write);
}

// Differs from MeterPair_Reset in also removing the limits, on both meters and everything below
// them.
void MeterPair_Clear(MeterPair *pair) {
    CHECK_POINTER(pair);
    Meter_ResetTree(&pair->read);
    Meter_ResetTree(&pair->write);
}
