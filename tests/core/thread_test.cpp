// tsan
// Threads made by the core: registration from the first line of the work on, the stop protocol and its joins, waking,
// and the final drain of a thread's queue (which must not hold the thread map while its events run).
#include "core/thread.h"

#include "core/eventqueue.h"
#include "core/platform.h"
#include "core/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> g_mainWakes{0};
std::atomic<uint32_t> g_lastWakeId{0};
std::atomic<bool> g_lastWakeForEvent{true};

void MainWake(uint32_t threadId, bool forEvent) {
    g_lastWakeId = threadId;
    g_lastWakeForEvent = forEvent;
    g_mainWakes++;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread_Initialize();
        EventQueue_InitGlobal();
        Thread_SetMainWakeHandler(MainWake);
        g_mainWakes = 0;
    }
    void TearDown() override {
        Thread_SetMainWakeHandler(nullptr);
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
    }
};

// A worker that follows the stop protocol: wait for a stop a millisecond at a time, run its events, count a step.
struct Worker {
    std::atomic<int> steps{0};
    std::atomic<bool> foundItself{false};
    std::atomic<uint32_t> id{0};
    std::string queueName;
};

uint64_t WorkerLoop(void *user) {
    auto *worker = static_cast<Worker *>(user);
    worker->id = Thread_GetCurrentId();
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    worker->foundItself = queue != nullptr;
    if (queue != nullptr) {
        worker->queueName = EventQueue_GetName(queue);
        EventQueue_Release(&queue);
    }
    while (!Thread_WaitForStop(1)) {
        Thread_ProcessEvents();
        worker->steps++;
    }
    return 7;
}

TEST_F(ThreadTest, StopProtocolJoinsWithinItsLimits) {
    Worker worker;
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &worker, WorkerLoop));
    ASSERT_NE(thread, nullptr);
    const uint32_t id = Thread_GetThreadId(thread);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, Thread_GetMainId());

    // Poll: the worker runs until asked to stop.
    EXPECT_FALSE(Thread_Join(0, &thread));
    EXPECT_NE(thread, nullptr);

    // An event posted to the worker runs on the worker.
    struct Probe {
        std::atomic<uint32_t> ranOn{0};
        Signal *done;
    } probe;
    probe.done = Signal_Create();
    EXPECT_TRUE(EventQueue_PostToThread(id, &probe, [](void *user) {
        auto *p = static_cast<Probe *>(user);
        p->ranOn = Thread_GetCurrentId();
        SIGNAL_SET(p->done, true);
    }));
    bool signalled = false;
    SIGNAL_WAIT(probe.done, &signalled, -1);
    EXPECT_EQ(probe.ranOn.load(), id);

    EXPECT_TRUE(Thread_RequestStop(id));
    EXPECT_TRUE(Thread_Join(120000, &thread));
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(worker.foundItself.load());
    EXPECT_EQ(worker.queueName, "Thread-" + std::to_string(id));

    // The ended thread is no longer found: no queue, no stop, no post.
    EXPECT_EQ(Thread_GetEventQueue(id), nullptr);
    EXPECT_FALSE(Thread_RequestStop(id));
    EXPECT_FALSE(EventQueue_PostToThread(id, &probe, [](void *) {}));
    Signal_Close(&probe.done);
}

TEST_F(ThreadTest, JoinWithoutLimitWaitsForTheEnd) {
    Worker worker;
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &worker, WorkerLoop));
    EXPECT_FALSE(Thread_Join(0, &thread));
    EXPECT_TRUE(Thread_RequestStop(Thread_GetThreadId(thread)));
    EXPECT_TRUE(Thread_Join(-1, &thread));
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(Thread_Join(-1, &thread)); // a cleared variable counts as ended
    EXPECT_TRUE(Thread_Join(0, &thread));
}

TEST_F(ThreadTest, TheMainThreadHasNoRecord) {
    EXPECT_EQ(Thread_GetMainId(), Thread_GetCurrentId());
    EXPECT_EQ(Thread_GetThreadId(nullptr), 0u);
    EXPECT_FALSE(Thread_RequestStop(Thread_GetMainId()));
    EXPECT_EQ(Thread_GetEventQueue(Thread_GetMainId()), nullptr);

    // Waking an id without a record wakes the main thread through its signal and the host's hook.
    EXPECT_TRUE(Thread_Wake(Thread_GetMainId()));
    EXPECT_EQ(g_mainWakes.load(), 1);
    EXPECT_EQ(g_lastWakeId.load(), Thread_GetMainId());
    EXPECT_FALSE(g_lastWakeForEvent.load());
    EXPECT_TRUE(Thread_Sleep(60000));
    EXPECT_FALSE(Thread_Sleep(0)); // the wake signal resets itself

    // Posting to the main thread goes to "Global" and wakes it for an event.
    int calls = 0;
    EXPECT_TRUE(EventQueue_PostToThread(Thread_GetMainId(), &calls, [](void *user) { ++*static_cast<int *>(user); }));
    EXPECT_TRUE(g_lastWakeForEvent.load());
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(Thread_WaitForStop(0));
}

// The work of a thread that returns at once, after the test has posted to it.
struct Finisher {
    Signal *posted;
    std::atomic<uint32_t> ranOn{0};
    std::atomic<uint32_t> forwardedTo{0};
    uint32_t otherThread = 0;
    std::atomic<int> forwardedRuns{0};
};

uint64_t ReturnAfterPost(void *user) {
    auto *f = static_cast<Finisher *>(user);
    bool signalled = false;
    SIGNAL_WAIT(f->posted, &signalled, -1);
    return 0;
}

TEST_F(ThreadTest, EventsPostedBeforeTheEndRunOnTheThreadBeforeJoinReturns) {
    Finisher finisher;
    finisher.posted = Signal_Create();
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &finisher, ReturnAfterPost));
    const uint32_t id = Thread_GetThreadId(thread);
    EXPECT_TRUE(EventQueue_PostToThread(
        id, &finisher, [](void *user) { static_cast<Finisher *>(user)->ranOn = Thread_GetCurrentId(); }));
    SIGNAL_SET(finisher.posted, true);
    EXPECT_TRUE(Thread_Join(120000, &thread));
    EXPECT_EQ(finisher.ranOn.load(), id);
    Signal_Close(&finisher.posted);
}

TEST_F(ThreadTest, TheFinalDrainMayReachOtherThreads) {
    // A second worker that the first one's last event posts to: posting looks that worker up in the thread map,
    // and creating a thread takes the map exclusively; neither may wait for the ending thread.
    Worker other;
    Thread *otherThread = nullptr;
    ASSERT_TRUE(Thread_Create(&otherThread, &other, WorkerLoop));

    Finisher finisher;
    finisher.posted = Signal_Create();
    finisher.otherThread = Thread_GetThreadId(otherThread);
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &finisher, ReturnAfterPost));
    EXPECT_TRUE(EventQueue_PostToThread(Thread_GetThreadId(thread), &finisher, [](void *user) {
        auto *f = static_cast<Finisher *>(user);
        EventQueue_PostToThread(f->otherThread, f, [](void *u) {
            auto *inner = static_cast<Finisher *>(u);
            inner->forwardedTo = Thread_GetCurrentId();
            inner->forwardedRuns++;
        });
        Worker nested;
        Thread *nestedThread = nullptr;
        if (Thread_Create(&nestedThread, &nested, WorkerLoop)) {
            Thread_RequestStop(Thread_GetThreadId(nestedThread));
            Thread_Join(-1, &nestedThread);
        }
        Thread_Wake(Thread_GetMainId());
    }));
    SIGNAL_SET(finisher.posted, true);
    EXPECT_TRUE(Thread_Join(120000, &thread));

    EXPECT_TRUE(Thread_RequestStop(finisher.otherThread));
    EXPECT_TRUE(Thread_Join(120000, &otherThread));
    EXPECT_EQ(finisher.forwardedRuns.load(), 1);
    EXPECT_EQ(finisher.forwardedTo.load(), finisher.otherThread);
    Signal_Close(&finisher.posted);
}

TEST_F(ThreadTest, WakeEndsTheSleepOfAWorker) {
    struct Sleeper {
        Signal *started;
        std::atomic<bool> woken{false};
    } sleeper;
    sleeper.started = Signal_Create();
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &sleeper, [](void *user) -> uint64_t {
        auto *s = static_cast<Sleeper *>(user);
        SIGNAL_SET(s->started, true);
        s->woken = Thread_Sleep(600000); // only a wake ends this in time
        return 0;
    }));
    bool signalled = false;
    SIGNAL_WAIT(sleeper.started, &signalled, -1);
    // A wake set before the sleep begins is kept by the signal, so the order does not matter.
    EXPECT_TRUE(Thread_Wake(Thread_GetThreadId(thread)));
    EXPECT_TRUE(Thread_Join(-1, &thread));
    EXPECT_TRUE(sleeper.woken.load());
    EXPECT_EQ(g_mainWakes.load(), 0);
    Signal_Close(&sleeper.started);
}

using ThreadDeathTest = ThreadTest;

TEST_F(ThreadDeathTest, MisuseStopsTheProgram) {
    EXPECT_EXIT(Thread_Initialize(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(!g_thread.initialized\\) Thread already initialized");
    EXPECT_EXIT(
        {
            Thread_Uninitialize();
            Thread_Uninitialize();
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(g_thread.initialized\\) Thread not initialized");
    EXPECT_EXIT(Thread_Create(nullptr, nullptr, WorkerLoop), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Thread_Join(0, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(
        {
            uint32_t notAThread[8] = {5};
            Thread *fake = reinterpret_cast<Thread *>(notAThread);
            Thread_Join(0, &fake);
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Class mismatch pointer \\(0x.*: expected 0x25b3fa47 but was 0x00000005\\)");
    EXPECT_EXIT(Thread_ProcessEvents(), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
