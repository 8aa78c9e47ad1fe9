// tsan
// Signals: set, reset and timed waits with manual and automatic reset, and wake-ups across threads.
#include "core/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Closes the signal when a test ends, also when an assertion leaves it early. The null check is
// needed because closing a null signal ends the process. Tests with threads join them before the
// holder goes out of scope.
struct SignalHolder {
    Signal *signal = Signal_Create();
    ~SignalHolder() {
        if (signal != nullptr)
            Signal_Close(&signal);
    }
};

TEST(Signal, ManualResetStaysSetUntilReset) {
    SignalHolder s;
    ASSERT_NE(s.signal, nullptr);
    // Starts as the opposite of the expected result, so a wait that left the variable alone would
    // be noticed.
    bool signalled = true;
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 0));
    EXPECT_FALSE(signalled); // a new signal is not set
    EXPECT_TRUE(SIGNAL_SET(s.signal, true));
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 0));
        EXPECT_TRUE(signalled);
    }
    // A negative time waits without limit; it returns here because the signal is still set after
    // two waits.
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, -1));
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(SIGNAL_SET(s.signal, false));
    // Running out of time is not a failure: the call returns true and only the variable tells that
    // the signal was not set.
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 10));
    EXPECT_FALSE(signalled);
}

TEST(Signal, AutoResetIsConsumedByOneWait) {
    SignalHolder s;
    EXPECT_TRUE(Signal_SetAutoReset(s.signal, true));
    SIGNAL_SET(s.signal, true);
    // After two settings the first wait takes the signal and the second runs out of time.
    SIGNAL_SET(s.signal, true); // settings do not add up
    bool signalled = false;
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 0));
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 5));
    EXPECT_FALSE(signalled);
}

TEST(Signal, ChangingTheKindLeavesItNotSet) {
    SignalHolder s;
    SIGNAL_SET(s.signal, true);
    // The set state is lost when a manual signal becomes an automatic one.
    EXPECT_TRUE(Signal_SetAutoReset(s.signal, true));
    bool signalled = true;
    SIGNAL_WAIT(s.signal, &signalled, 0);
    EXPECT_FALSE(signalled);

    // Asking for the kind it already has keeps the state.
    SIGNAL_SET(s.signal, true);
    EXPECT_TRUE(Signal_SetAutoReset(s.signal, true));
    SIGNAL_WAIT(s.signal, &signalled, 0);
    EXPECT_TRUE(signalled);
}

TEST(Signal, CloseClearsTheVariable) {
    Signal *s = Signal_Create();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Signal_Close(&s));
    EXPECT_EQ(s, nullptr);
}

TEST(Signal, ManualSetWakesEveryWaiter) {
    SignalHolder s;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&] {
            bool signalled = false;
            SIGNAL_WAIT(s.signal, &signalled, -1);
            if (signalled)
                woken++;
        });
    }
    // Some threads may not be waiting yet. A manual signal stays set, so latecomers pass as well.
    SIGNAL_SET(s.signal, true);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(Signal, EachAutoSetReleasesOneWaiter) {
    SignalHolder s;
    Signal_SetAutoReset(s.signal, true);
    // Carries the answer back: a released waiter counts itself first and then sets this, so the
    // count is up to date when the main thread wakes.
    SignalHolder done;
    Signal_SetAutoReset(done.signal, true);
    constexpr int kWaiters = 3;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&] {
            bool signalled = false;
            SIGNAL_WAIT(s.signal, &signalled, -1);
            woken++;
            SIGNAL_SET(done.signal, true);
        });
    }
    for (int i = 1; i <= kWaiters; i++) {
        SIGNAL_SET(s.signal, true);
        bool signalled = false;
        // The next setting must wait for this answer. Two settings in a row could merge into one
        // and leave a waiter blocked for good.
        SIGNAL_WAIT(done.signal, &signalled, -1);
        // Exactly one waiter went through per setting; the others still wait.
        EXPECT_EQ(woken.load(), i);
    }
    for (std::thread &t : waiters)
        t.join();
    // Three settings were used up by three waiters, so nothing is left over.
    bool left = true;
    SIGNAL_WAIT(s.signal, &left, 0);
    EXPECT_FALSE(left);
}

TEST(Signal, TimedWaitEndsWhenSetFromAnotherThread) {
    SignalHolder s;
    // The setting may come before the wait starts; the signal stays set, so both orders give the
    // same result.
    std::thread setter([&] { SIGNAL_SET(s.signal, true); });
    bool signalled = false;
    // Long enough that only the setting can end it in practice; the result does not depend on the timing.
    EXPECT_TRUE(SIGNAL_WAIT(s.signal, &signalled, 60000));
    EXPECT_TRUE(signalled);
    setter.join();
}

TEST(SignalDeath, NullSignalNamesTheCaller) {
    // The message must hold this test's file name and a line number, so the macro passes on the
    // place of the call, not one inside the library.
    EXPECT_EXIT(SIGNAL_SET(nullptr, true), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL \\(.*signal_test\\.cpp:[0-9]+\\)");
    bool signalled = false;
    EXPECT_EXIT(SIGNAL_WAIT(nullptr, &signalled, 0), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL \\(.*signal_test\\.cpp:[0-9]+\\)");
    SignalHolder s;
    EXPECT_EXIT(SIGNAL_WAIT(s.signal, nullptr, 0), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // The address passed to Signal_Close is valid here; it is the null signal behind it that is
    // refused.
    Signal *none = nullptr;
    EXPECT_EXIT(Signal_Close(&none), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
