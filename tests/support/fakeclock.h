// The fake clock tests move: while one lives, every module reads its monotonic and wall-clock time from it through
// the core's time source, so that a budget, a due time or an expiry runs out only when the test moves the clock.
#pragma once

#include <atomic>
#include <thread>

#include "core/check.h"
#include "core/clocks.h"

namespace xjqtest {

// What the readings come from. It is static, not the object's: a thread of the code under test may have looked
// up the source just before the clock went and read it just after, and must then find memory that still holds a
// time (the last one), not a destroyed clock. One fake clock lives at a time, so one state serves them all.
struct FakeClockState {
    std::atomic<double> now{0};
    std::atomic<double> step{0};
    std::atomic<double> wallOffset{0};
    std::atomic<bool> followSystem{false};
    std::atomic<std::thread::id> owner{};
};

class FakeClock {
public:
    enum class Motion {
        Still,        // reads the time set until the test moves it
        FollowSystem, // reads the system's monotonic clock plus the seconds advanced, for code that must see time pass
    };

    // A clock reading now (FollowSystem: the system's clock, now ignored); the wall clock starts at the system's.
    explicit FakeClock(double now = 1000.0, Motion motion = Motion::Still) {
        FakeClock *none = nullptr;
        CHECK_ASSERT(current_.compare_exchange_strong(none, this), "one fake clock at a time");
        state_.followSystem = motion == Motion::FollowSystem;
        state_.owner = std::this_thread::get_id();
        state_.step = 0;
        state_.now = motion == Motion::Still ? now : 0;
        state_.wallOffset = Time_GetSystemWallClock() - Read();
        const TimeSource source = {Monotonic, Wall};
        Time_SetSource(&source);
    }
    ~FakeClock() {
        Time_SetSource(nullptr);
        current_ = nullptr;
    }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    // The monotonic time reads now from here on (the wall clock keeps its distance to it).
    void Set(double now) { Advance(now - Read()); }
    // Moves both readings on by seconds (back for a negative number).
    void Advance(double seconds) { AdvanceState(seconds); }
    // Each monotonic reading on the thread that made the clock first moves it on by step (0: readings do not move
    // it), so that waits of the code under test pass within a few pumps of its loop. Other threads' readings do not
    // move it: a worker that looks at the time in a loop would otherwise run the clock ahead of the test.
    void SetStep(double step) { state_.step = step; }
    // The wall clock reads seconds from here on and moves with the monotonic one.
    void SetWall(double seconds) { state_.wallOffset = seconds - Read(); }
    // The monotonic time without a step.
    double Now() const { return Read(); }
    // The clock alive now, for code that has no way to the test's (a callback without a context); fatal when none.
    static FakeClock &Current() {
        FakeClock *clock = current_.load();
        CHECK_POINTER(clock);
        return *clock;
    }

private:
    static void AdvanceState(double seconds) {
        double was = state_.now.load();
        while (!state_.now.compare_exchange_weak(was, was + seconds)) {
        }
    }
    static double Read() { return state_.now.load() + (state_.followSystem.load() ? Time_GetSystemMonotonic() : 0); }
    static double Monotonic() {
        if (current_.load() == nullptr)
            return Time_GetSystemMonotonic();
        if (state_.step.load() != 0 && std::this_thread::get_id() == state_.owner.load())
            AdvanceState(state_.step.load());
        return Read();
    }
    static double Wall() {
        if (current_.load() == nullptr)
            return Time_GetSystemWallClock();
        return Read() + state_.wallOffset.load();
    }

    static inline std::atomic<FakeClock *> current_{nullptr};
    static inline FakeClockState state_;
};

} // namespace xjqtest
