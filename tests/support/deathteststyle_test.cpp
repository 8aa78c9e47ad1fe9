// The test main's choice of death-test style: a test that begins as the process's one thread forks its death tests,
// one that begins beside a thread an earlier test left alive starts the program anew in each death test's child.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Exit code 0 in a child that started the program anew, 1 in a forked one.
[[noreturn]] void ExitTellingHowTheChildStarted() {
    _exit(GTEST_FLAG_GET(internal_run_death_test).empty() ? 1 : 0);
}

// A thread that outlives the test that starts it, until a later test lets it end.
struct LingeringThread {
    std::mutex lock;
    std::condition_variable released;
    bool done = false;
    std::thread thread{[this] {
        std::unique_lock hold(lock);
        released.wait(hold, [this] { return done; });
    }};
};
LingeringThread *g_lingering = nullptr;

TEST(DeathTestStyle, AProcessOfOneThreadForks) {
    EXPECT_EXIT(ExitTellingHowTheChildStarted(), ::testing::ExitedWithCode(1), "");
}

TEST(DeathTestStyle, LeavesAThreadForTheNextTest) {
    g_lingering = new LingeringThread;
}

TEST(DeathTestStyle, AThreadOfAnEarlierTestMakesTheChildStartAnew) {
    // The child started anew runs this test alone, without the earlier one's thread.
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    if (g_lingering == nullptr && !child)
        GTEST_SKIP() << "runs after the test that leaves a thread";
    EXPECT_EXIT(ExitTellingHowTheChildStarted(), ::testing::ExitedWithCode(0), "");
    {
        std::lock_guard hold(g_lingering->lock);
        g_lingering->done = true;
    }
    g_lingering->released.notify_one();
    g_lingering->thread.join();
    delete g_lingering;
    g_lingering = nullptr;
}

} // namespace
