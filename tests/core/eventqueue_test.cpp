// tsan
// Event queues: posting order, due times, coalescing, cancelling, growth during a flush, owner-only flushing, the
// wake-up of the owner, and posting and cancelling from other threads.
#include "core/clocks.h"
#include "core/eventqueue.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/signal.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_wakes{0};
std::atomic<int> g_wakesForEvent{0};

void CountWake(uint32_t, bool forEvent) {
    g_wakes++;
    if (forEvent)
        g_wakesForEvent++;
}

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread_Initialize();
        Thread_SetMainWakeHandler(CountWake);
        EventQueue_InitGlobal();
        g_wakes = 0;
        g_wakesForEvent = 0;
    }
    void TearDown() override {
        EventQueue_UninitGlobal();
        Thread_SetMainWakeHandler(nullptr);
        Thread_Uninitialize();
    }
};

// Records each run as its tag text; the data carries the tag.
struct Recorder {
    std::vector<std::string> runs;
};

void Record(void *user, void *data) {
    static_cast<Recorder *>(user)->runs.emplace_back(static_cast<char *>(data));
}

void PostTag(EventQueue *queue, Recorder *recorder, double due, const char *tag) {
    EXPECT_TRUE(EventQueue_PostAt(queue, recorder, due, tag, strlen(tag) + 1, Record));
}

TEST_F(EventQueueTest, DueEventsRunInPostingOrderAndLaterOnesWait) {
    Recorder recorder;
    const double now = Time_GetMonotonic();
    PostTag(nullptr, &recorder, now + 1000, "later");
    PostTag(nullptr, &recorder, now - 1, "a");
    PostTag(nullptr, &recorder, now - 1, "b");
    PostTag(nullptr, &recorder, now - 5, "c");

    EXPECT_FALSE(EventQueue_Flush(nullptr)); // "later" stays pending
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"a", "b", "c"}));

    // The waiting event keeps its place in front of events posted after the flush.
    EventQueue *global = EventQueue_Resolve(nullptr);
    PostTag(global, &recorder, now - 1, "d");
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(EventQueue_RemoveUser(nullptr, &recorder));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
}

TEST_F(EventQueueTest, DataIsCopiedAndZeroFilledBehind) {
    struct Seen {
        unsigned char bytes[EVENTQUEUE_MAX_DATA];
    } seen{};
    unsigned char data[EVENTQUEUE_MAX_DATA];
    memset(data, 0xAB, sizeof data);
    auto copy = [](void *user, void *d) { memcpy(static_cast<Seen *>(user)->bytes, d, EVENTQUEUE_MAX_DATA); };
    EXPECT_TRUE(EVENTQUEUE_POST(nullptr, &seen, data, 3, copy));
    memset(data, 0, sizeof data); // the event holds its own copy
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(seen.bytes[0], 0xAB);
    EXPECT_EQ(seen.bytes[2], 0xAB);
    EXPECT_EQ(seen.bytes[3], 0);
    EXPECT_EQ(seen.bytes[EVENTQUEUE_MAX_DATA - 1], 0);

    memset(data, 0xCD, sizeof data);
    EXPECT_TRUE(EVENTQUEUE_POST(nullptr, &seen, data, sizeof data, copy));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(seen.bytes[EVENTQUEUE_MAX_DATA - 1], 0xCD);
}

void CountOnce(void *user) {
    ++*static_cast<int *>(user);
}
void CountOnceOther(void *user) {
    *static_cast<int *>(user) += 100;
}

TEST_F(EventQueueTest, PostOnceQueuesOneCallWhileOneIsPending) {
    int calls = 0;
    int otherUser = 0;
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnceOther)); // another function is another call
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &otherUser, CountOnce));  // another user too
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 101);
    EXPECT_EQ(otherUser, 1);

    // Once it ran, or after it was cancelled, the next post queues a new call.
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_TRUE(EventQueue_RemoveUser(nullptr, &calls));
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 102);
}

bool SameUser(void *newUser, const void *, void *pendingUser, const void *) {
    return newUser == pendingUser;
}

TEST_F(EventQueueTest, ComparedPostMovesALaterEqualEventForward) {
    Recorder recorder;
    const double now = Time_GetMonotonic();
    EXPECT_TRUE(EventQueue_PostEx(nullptr, &recorder, now + 1000, "x", 2, Record, SameUser, __FILE__, __LINE__));
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_TRUE(recorder.runs.empty());

    // Due earlier: the pending event is moved forward and nothing new is queued.
    EXPECT_FALSE(EventQueue_PostEx(nullptr, &recorder, now - 1, "y", 2, Record, SameUser, __FILE__, __LINE__));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"x"}));

    // An equal event due no later than the new one does not absorb a coalesced post: both run.
    recorder.runs.clear();
    EXPECT_TRUE(EventQueue_PostCoalesced(nullptr, &recorder, "p", 2, Record, SameUser));
    EXPECT_TRUE(EventQueue_PostCoalesced(nullptr, &recorder, "q", 2, Record, SameUser));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"p", "q"}));
}

TEST_F(EventQueueTest, PostOnceMovesAPendingLaterCallForward) {
    int calls = 0;
    EventQueueFunction function = CountOnce;
    // A call of the same user and function, queued as PostOnce stores it, due far ahead.
    auto trampoline = [](void *user, void *data) {
        EventQueueFunction f;
        memcpy(&f, data, sizeof f);
        f(user);
    };
    EXPECT_TRUE(EventQueue_PostAt(nullptr, &calls, Time_GetMonotonic() + 1000, &function, sizeof function, trampoline));
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 0);
    // Different callbacks never count as the same event, whatever their data.
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(EventQueue_RemoveUser(nullptr, &calls));
    EXPECT_TRUE(EventQueue_Flush(nullptr));
}

struct Growth {
    EventQueue *queue;
    int posted = 0;
    int ran = 0;
};

void GrowingCallback(void *user, void *) {
    auto *growth = static_cast<Growth *>(user);
    growth->ran++;
    // Each first-generation event posts two more, so the queue grows while it is flushed.
    if (growth->posted < 2) {
        growth->posted++;
        EVENTQUEUE_POST(growth->queue, growth, nullptr, 0, [](void *u, void *) { static_cast<Growth *>(u)->ran++; });
        EVENTQUEUE_POST(growth->queue, growth, nullptr, 0, [](void *u, void *) { static_cast<Growth *>(u)->ran++; });
    }
}

TEST_F(EventQueueTest, OwnGrowthDuringAFlushRunsASecondPassAndWarnsOnce) {
    const uint32_t flags = Debug_Flags();
    Debug_SetFlags(flags | DEBUG_FLAG_CONSOLE);
    ::testing::internal::CaptureStderr();

    Growth growth{EventQueue_Create()};
    EventQueue_SetName(growth.queue, "Growth");
    EVENTQUEUE_POST(growth.queue, &growth, nullptr, 0, GrowingCallback);
    // One event taken, two posted meanwhile: the queue grew, so the flush runs them at once.
    EXPECT_TRUE(EventQueue_Flush(growth.queue));
    EXPECT_EQ(growth.ran, 3);
    // It grows again, and is told about only once in the queue's life.
    growth.ran = 0;
    growth.posted = 0;
    EVENTQUEUE_POST(growth.queue, &growth, nullptr, 0, GrowingCallback);
    EXPECT_TRUE(EventQueue_Flush(growth.queue));
    EXPECT_EQ(growth.ran, 3);

    // Posting no more than the flush took waits for the next flush.
    growth.ran = 0;
    growth.posted = 1;
    EVENTQUEUE_POST(growth.queue, &growth, nullptr, 0, GrowingCallback);
    EVENTQUEUE_POST(growth.queue, &growth, nullptr, 0, [](void *u, void *) { static_cast<Growth *>(u)->ran++; });
    EXPECT_FALSE(EventQueue_Flush(growth.queue));
    EXPECT_EQ(growth.ran, 2);
    EXPECT_TRUE(EventQueue_Flush(growth.queue));
    EXPECT_EQ(growth.ran, 4);
    EventQueue_Release(&growth.queue);

    // Events another thread posts while a pass runs are traffic, not growth: they wait for the next flush (their post
    // woke the owner), and that queue is never reported. The other thread posts and ends before the callback returns.
    Growth traffic{EventQueue_Create()};
    EventQueue_SetName(traffic.queue, "Traffic");
    EVENTQUEUE_POST(traffic.queue, &traffic, nullptr, 0, [](void *user, void *) {
        auto *posted = static_cast<Growth *>(user);
        posted->ran++;
        std::thread([posted] {
            for (int i = 0; i < 2; i++)
                EVENTQUEUE_POST(posted->queue, posted, nullptr, 0,
                                [](void *u, void *) { static_cast<Growth *>(u)->ran++; });
        }).join();
    });
    EXPECT_FALSE(EventQueue_Flush(traffic.queue));
    EXPECT_EQ(traffic.ran, 1);
    EXPECT_TRUE(EventQueue_Flush(traffic.queue));
    EXPECT_EQ(traffic.ran, 3);
    EventQueue_Release(&traffic.queue);

    const std::string log = ::testing::internal::GetCapturedStderr();
    Debug_SetFlags(flags);
    EXPECT_EQ(log.find("Detected the increase of event queue [Traffic]"), std::string::npos) << log;
    const std::string warning = "WARNING - Detected the increase of event queue [Growth] while flushing events. This "
                                "may result in the unresponsive application";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

struct Canceller {
    Recorder recorder;
    Recorder victim;
};

TEST_F(EventQueueTest, CancellingFromACallbackSkipsTheRestOfThePass) {
    Canceller c;
    const double now = Time_GetMonotonic();
    PostTag(nullptr, &c.victim, now - 1, "first");
    EXPECT_TRUE(EventQueue_PostAt(nullptr, &c, now - 1, nullptr, 0, [](void *user, void *) {
        auto *self = static_cast<Canceller *>(user);
        self->recorder.runs.emplace_back("cancel");
        EventQueue_RemoveUser(nullptr, &self->victim);
    }));
    PostTag(nullptr, &c.victim, now - 1, "second");
    PostTag(nullptr, &c.victim, now + 1000, "future");
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(c.victim.runs, (std::vector<std::string>{"first"}));
    EXPECT_EQ(c.recorder.runs, (std::vector<std::string>{"cancel"}));
}

TEST_F(EventQueueTest, ReleasingTheLastReferenceDropsPendingEvents) {
    EventQueue *queue = EventQueue_Create();
    EXPECT_EQ(EventQueue_AddRef(queue), queue);
    Recorder recorder;
    PostTag(queue, &recorder, Time_GetMonotonic() - 1, "never");
    EventQueue *second = queue;
    EXPECT_EQ(EventQueue_Release(&second), 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(EventQueue_Release(&queue), 0);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(EventQueue_Release(&queue), 0); // a cleared pointer is no error
    EXPECT_TRUE(recorder.runs.empty());
}

TEST_F(EventQueueTest, NamesOwnersAndTheGlobalQueue) {
    EXPECT_STREQ(EventQueue_GetName(nullptr), "Global");
    EXPECT_EQ(EventQueue_GetOwnerThread(nullptr), Thread_GetCurrentId());
    EventQueue *queue = EventQueue_Create();
    EXPECT_STREQ(EventQueue_GetName(queue), "");
    EXPECT_TRUE(EventQueue_SetName(queue, "0123456789012345678901234567890123456789"));
    EXPECT_STREQ(EventQueue_GetName(queue), "0123456789012345678901234567890");
    EXPECT_TRUE(EventQueue_SetOwnerThread(queue, 77));
    EXPECT_EQ(EventQueue_GetOwnerThread(queue), 77u);
    EventQueue_Release(&queue);
}

TEST_F(EventQueueTest, OnlyDueEventsWakeTheOwner) {
    Recorder recorder;
    PostTag(nullptr, &recorder, Time_GetMonotonic() + 1000, "later");
    EXPECT_EQ(g_wakes.load(), 0);
    int calls = 0;
    EXPECT_TRUE(EventQueue_PostOnce(nullptr, &calls, CountOnce));
    EXPECT_EQ(g_wakesForEvent.load(), 1);
    // The main thread's wake signal is set as well, so a sleep on the main thread ends at once.
    EXPECT_TRUE(Thread_Sleep(60000));
    EventQueue_RemoveUser(nullptr, &recorder);
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls, 1);
}

using EventQueueDeathTest = EventQueueTest;

TEST_F(EventQueueDeathTest, MisuseStopsTheProgram) {
    unsigned char big[EVENTQUEUE_MAX_DATA + 1] = {};
    EXPECT_EXIT(
        EVENTQUEUE_POST(nullptr, nullptr, big, sizeof big, [](void *, void *) {}), ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(user_data_size <= countof\\(Event::user_data_\\)\\) Event exceed max size");
    EXPECT_EXIT(
        {
            EventQueue *queue = EventQueue_Create();
            std::thread other([queue] { EventQueue_Flush(queue); });
            other.join();
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(Thread_GetCurrentId\\(\\) == thread_id\\) Unable to flush event queue on invalid "
        "thread");
    EXPECT_EXIT(
        {
            EventQueue_UninitGlobal();
            EventQueue_Flush(nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(EventQueue_SetName(nullptr, "x"), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    uint32_t notAQueue[4] = {1};
    EXPECT_EXIT(EventQueue_AddRef(reinterpret_cast<EventQueue *>(notAQueue)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer \\(0x.*: expected 0xc97be418 but was 0x00000001\\)");
}

// Many threads post into one queue while its owner flushes: every event runs once, on the owner, and each
// poster's events keep their order.
TEST_F(EventQueueTest, PostsFromManyThreadsRunOnceOnTheOwner) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    struct Sink {
        uint32_t owner;
        std::atomic<int> wrongThread{0};
        int last[kThreads];
        int outOfOrder = 0;
        int ran = 0;
    } sink;
    sink.owner = Thread_GetCurrentId();
    for (int &l : sink.last)
        l = -1;
    struct Item {
        int thread;
        int index;
    };
    auto run = [](void *user, void *data) {
        auto *s = static_cast<Sink *>(user);
        Item item;
        memcpy(&item, data, sizeof item);
        if (Thread_GetCurrentId() != s->owner)
            s->wrongThread++;
        if (item.index != s->last[item.thread] + 1)
            s->outOfOrder++;
        s->last[item.thread] = item.index;
        s->ran++;
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &sink, run] {
            for (int i = 0; i < kEach; ++i) {
                Item item{t, i};
                EVENTQUEUE_POST(nullptr, &sink, &item, sizeof item, run);
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        for (auto &p : posters)
            p.join();
        done = true;
        Thread_Wake(Thread_GetMainId());
    });
    while (!done.load() || !EventQueue_Flush(nullptr))
        Thread_Sleep(5);
    watcher.join();
    EXPECT_EQ(sink.ran, kThreads * kEach);
    EXPECT_EQ(sink.outOfOrder, 0);
    EXPECT_EQ(sink.wrongThread.load(), 0);
}

// Cancelling from another thread waits for the running pass, so that afterwards none of the user's callbacks runs.
TEST_F(EventQueueTest, RemoveUserFromAnotherThreadWaitsForTheRunningPass) {
    struct Shared {
        Signal *go;
        std::atomic<bool> passEnded{false};
        std::atomic<bool> removed{false};
        std::atomic<bool> removedBeforePassEnded{false};
        std::atomic<int> victimRuns{0};
    } shared;
    shared.go = Signal_Create();
    int victim = 0;
    Shared *sharedPointer = &shared;
    const double now = Time_GetMonotonic();

    std::thread remover([&] {
        bool signalled = false;
        SIGNAL_WAIT(shared.go, &signalled, -1);
        EventQueue_RemoveUser(nullptr, &victim);
        if (!shared.passEnded.load())
            shared.removedBeforePassEnded = true;
        shared.removed = true;
    });

    EventQueue_PostAt(nullptr, &shared, now - 1, nullptr, 0, [](void *user, void *) {
        auto *s = static_cast<Shared *>(user);
        SIGNAL_SET(s->go, true);
        // Give the remover time to reach the queue while this pass still runs.
        Platform_Sleep(20);
    });
    EventQueue_PostAt(nullptr, &victim, now - 1, &sharedPointer, sizeof sharedPointer, [](void *, void *data) {
        Shared *s;
        memcpy(&s, data, sizeof s);
        s->victimRuns++;
    });
    EventQueue_PostAt(nullptr, &shared, now - 1, nullptr, 0,
                      [](void *user, void *) { static_cast<Shared *>(user)->passEnded = true; });
    EventQueue_PostAt(nullptr, &victim, now + 1000, &sharedPointer, sizeof sharedPointer, [](void *, void *data) {
        Shared *s;
        memcpy(&s, data, sizeof s);
        s->victimRuns++;
    });

    EventQueue_Flush(nullptr);
    remover.join();
    EXPECT_TRUE(shared.removed.load());
    EXPECT_FALSE(shared.removedBeforePassEnded.load());
    EXPECT_EQ(shared.victimRuns.load(), 1); // the event of the running pass ran; the later one was cancelled
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    Signal_Close(&shared.go);
}

} // namespace
