// tsan
// The worker thread pool: every job runs exactly once within the maximum, jobs queued behind long-lived ones still
// run, and wait and delete return only when every job has returned.
#include "core/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A latch that opens once: after Open the flag stays true, so a job that reaches Wait late returns
// at once instead of blocking.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void Open() {
        std::lock_guard guard(lock);
        // The flag changes under the lock, so a waiter that has just found it false cannot miss
        // the notification before it goes to sleep.
        open = true;
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return open; });
    }
};

// Shared by jobs on several threads, so the counts are atomic. The object lives on the test's
// stack, and must outlast its jobs: each test waits for or deletes the pool before leaving scope.
struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    Gate *gate = nullptr;
};

void CountedJob(void *user) {
    auto *counters = static_cast<Counters *>(user);
    int now = ++counters->running;
    int most = counters->mostRunning.load();
    // Raises the maximum without a lock. A failed exchange reloads most: with now at 3 and most at
    // 2, another thread storing 4 makes the next check false, so the higher value is never
    // overwritten.
    while (now > most && !counters->mostRunning.compare_exchange_weak(most, now)) {
    }
    // With a gate the job keeps its thread until the test opens it. Without one, the short sleep
    // makes jobs overlap, so that mostRunning can climb above one.
    if (counters->gate != nullptr)
        counters->gate->Wait();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    --counters->running;
    // Counted last, so a job still held at its gate shows in running but not in runs.
    ++counters->runs;
}

TEST(ThreadPoolTest, EveryJobRunsOnceWithinTheMaximum) {
    quillet_threadpool *pool = quillet_threadpool_create(2, 5);
    ASSERT_NE(pool, nullptr);
    Counters counters;
    for (int i = 0; i < 500; i++)
        ASSERT_TRUE(quillet_threadpool_enqueue(pool, &counters, CountedJob));
    quillet_threadpool_wait(pool);
    EXPECT_EQ(counters.runs.load(), 500);
    EXPECT_LE(counters.mostRunning.load(), 5);
    // The lower bound shows that jobs really overlapped; a pool that ran them one after another
    // would also pass the upper bound.
    EXPECT_GE(counters.mostRunning.load(), 2);
    EXPECT_LE(quillet_threadpool_get_thread_count(pool), 5);
    EXPECT_TRUE(quillet_threadpool_delete(&pool));
    EXPECT_EQ(pool, nullptr);
}

TEST(ThreadPoolTest, JobsBehindLongLivedJobsRunWhenAThreadFrees) {
    quillet_threadpool *pool = quillet_threadpool_create(1, 3);
    Gate gate;
    Counters blocked;
    blocked.gate = &gate;
    // These go in before the short jobs, and the loop below waits until all three have started.
    // Only then does a count of zero short runs mean that they are stuck in the queue.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(quillet_threadpool_enqueue(pool, &blocked, CountedJob));
    Counters queued;
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(quillet_threadpool_enqueue(pool, &queued, CountedJob));
    // Once the three long-lived jobs hold the three threads, nothing is left to run the queued ones.
    while (blocked.running.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(queued.runs.load(), 0);
    EXPECT_EQ(quillet_threadpool_get_thread_count(pool), 3);
    gate.Open();
    quillet_threadpool_wait(pool);
    EXPECT_EQ(blocked.runs.load(), 3);
    EXPECT_EQ(queued.runs.load(), 10);
    quillet_threadpool_delete(&pool);
}

TEST(ThreadPoolTest, DeleteRunsQueuedJobsAndJoins) {
    quillet_threadpool *pool = quillet_threadpool_create(1, 1);
    Counters counters;
    for (int i = 0; i < 50; i++)
        quillet_threadpool_enqueue(pool, &counters, CountedJob);
    // Called without a wait first, so the 50 runs show that delete itself sees the queued jobs
    // through.
    EXPECT_TRUE(quillet_threadpool_delete(&pool));
    EXPECT_EQ(counters.runs.load(), 50);
}

TEST(ThreadPoolTest, JobsMayQueueJobsAndWaitCountsThem) {
    struct Chain {
        quillet_threadpool *pool;
        std::atomic<int> left{100};
    } chain;
    chain.pool = quillet_threadpool_create(2, 4);
    auto step = [](void *user) {
        auto *self = static_cast<Chain *>(user);
        // The 100 steps take left from 100 to 0. The first 99 decrements each queue an empty job
        // and the last queues none, so jobs are added while the test is already waiting.
        if (--self->left > 0)
            quillet_threadpool_enqueue(
                self->pool, user, +[](void *) {});
    };
    for (int i = 0; i < 100; i++)
        quillet_threadpool_enqueue(chain.pool, &chain, step);
    quillet_threadpool_wait(chain.pool);
    EXPECT_EQ(chain.left.load(), 0);
    quillet_threadpool_delete(&chain.pool);
}

TEST(ThreadPoolTest, NullArgumentsAreRefused) {
    quillet_threadpool *pool = nullptr;
    quillet_threadpool_wait(nullptr);
    EXPECT_FALSE(quillet_threadpool_delete(nullptr));
    EXPECT_FALSE(quillet_threadpool_delete(&pool));
    EXPECT_FALSE(quillet_threadpool_enqueue(nullptr, nullptr, CountedJob));
    pool = quillet_threadpool_create(0, 0); // raised to one thread
    ASSERT_NE(pool, nullptr);
    // The pool is valid here, so the missing function alone causes the refusal.
    EXPECT_FALSE(quillet_threadpool_enqueue(pool, nullptr, nullptr));
    Counters counters;
    EXPECT_TRUE(quillet_threadpool_enqueue(pool, &counters, CountedJob));
    quillet_threadpool_wait(pool);
    EXPECT_EQ(counters.runs.load(), 1);
    quillet_threadpool_delete(&pool);
}

TEST(ThreadPoolDeathTest, WaitingFromAPoolThreadStops) {
    // The job gets its own pool as user data and waits on it from inside. The outer wait keeps the
    // child process alive until the job's assertion ends it.
    EXPECT_EXIT(
        {
            quillet_threadpool *pool = quillet_threadpool_create(1, 1);
            quillet_threadpool_enqueue(
                pool, pool, [](void *user) { quillet_threadpool_wait(static_cast<quillet_threadpool *>(user)); });
            quillet_threadpool_wait(pool);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed");
}

} // namespace
