// The fake clock tests move: while one lives, every module reads its monotonic and wall-clock time from it through
// the core's time source, so that a budget, a due time or an expiry runs out only when the test moves the clock.
#pragma once

#include <atomic>
#include <thread>

#include "core/check.h"
#include "core/clocks.h"

namespace xjqtest {

class FakeClock {
public:
    enum class Motion {
        Still,        // reads the time set until the test moves it
        FollowSystem, // reads the system's monotonic clock plus the seconds advanced, for code that must see time pass
    };

    // A clock reading now (FollowSystem: the system's clock, now ignored); the wall clock starts at the system's.
    explicit FakeClock(double now = 1000.0, Motion motion = Motion::Still) : motion_(motion) {
        now_ = motion == Motion::Still ? now : 0;
        wallOffset_ = Time_GetSystemWallClock() - Read();
        FakeClock *none = nullptr;
        CHECK_ASSERT(current_.compare_exchange_strong(none, this), "one fake clock at a time");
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
    void Advance(double seconds) {
        double was = now_.load();
        while (!now_.compare_exchange_weak(was, was + seconds)) {
        }
    }
    // Each monotonic reading on the thread that made the clock first moves it on by step (0: readings do not move
    // it), so that waits of the code under test pass within a few pumps of its loop. Other threads' readings do not
    // move it: a worker that looks at the time in a loop would otherwise run the clock ahead of the test.
    void SetStep(double step) { step_ = step; }
    // The wall clock reads seconds from here on and moves with the monotonic one.
    void SetWall(double seconds) { wallOffset_ = seconds - Read(); }
    // The monotonic time without a step.
    double Now() const { return Read(); }
    // The clock alive now, for code that has no way to the test's (a callback without a context); fatal when none.
    static FakeClock &Current() {
        FakeClock *clock = current_.load();
        CHECK_POINTER(clock);
        return *clock;
    }

private:
    double Read() const { return now_.load() + (motion_ == Motion::FollowSystem ? Time_GetSystemMonotonic() : 0); }
    static double Monotonic() {
        FakeClock *clock = current_.load();
        if (clock == nullptr)
            return Time_GetSystemMonotonic();
        if (clock->step_.load() != 0 && std::this_thread::get_id() == clock->owner_)
            clock->Advance(clock->step_.load());
        return clock->Read();
    }
    static double Wall() {
        FakeClock *clock = current_.load();
        if (clock == nullptr)
            return Time_GetSystemWallClock();
        return clock->Read() + clock->wallOffset_.load();
    }

    static inline std::atomic<FakeClock *> current_{nullptr};
    const Motion motion_;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<double> now_{0};
    std::atomic<double> step_{0};
    std::atomic<double> wallOffset_{0};
};

} // namespace xjqtest
