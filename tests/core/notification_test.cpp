// tsan
// The notification center: matching by sender, notification and target, observer order, fires from other threads
// that wait for their delivery, delayed and coalesced fires, the per-tick "Process" calls, page observers with their
// page references, and shutdown with senders still waiting.
#include "core/notification.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/interopcallback.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
    }
    void TearDown() override {
        if (centerUp)
            NotificationCenter_Uninit();
        Interop_UninitCallbacks();
        Thread_SetMainWakeHandler(nullptr);
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }
    // Runs the main thread's events (the posted pumps among them) until nothing is left to run.
    static void RunMainEvents() {
        while (!EventQueue_Flush(nullptr)) {
        }
    }
    bool centerUp = true;
    // Delays, and the page batch's budget too: a pump's events reach the page in one batch however slowly the test
    // runs.
    xjqtest::FakeClock clock_{1000.0};
};

// Records each call as "tag:sender.notification.target" and, when the info has "v", "=value".
struct Calls {
    std::vector<std::string> lines;
    uint32_t thread = 0;
};

struct Tagged {
    Calls *calls;
    const char *tag;
};

bool RecordCall(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    auto *tagged = static_cast<Tagged *>(user);
    std::string line = std::string(tagged->tag) + ":" + sender + "." + notification + "." + target;
    const char *value = nullptr;
    if (info != nullptr && Dictionary_GetStringByKey(info, "v", &value))
        line += std::string("=") + value;
    tagged->calls->lines.push_back(line);
    tagged->calls->thread = Thread_GetCurrentId();
    return true;
}

Dictionary *InfoWith(const char *value) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "v", value);
    return info;
}

TEST_F(NotificationTest, ObserversMatchBySenderNotificationAndTargetWithoutCase) {
    Calls calls;
    Tagged global{&calls, "global"}, one{&calls, "one"}, all{&calls, "all"}, lower{&calls, "lower"};
    ASSERT_TRUE(NotificationCenter_AddObserver("Task", "Status", &global, RecordCall));
    ASSERT_TRUE(NotificationCenter_AddInstanceObserver("Task", "Status", "T1", &one, RecordCall));
    ASSERT_TRUE(NotificationCenter_AddInstanceObserver(nullptr, nullptr, "Global", &all, RecordCall));
    ASSERT_TRUE(NotificationCenter_AddObserver("workflowapp", "shutdown", &lower, RecordCall));

    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", "T1", nullptr));
    EXPECT_EQ(calls.lines,
              (std::vector<std::string>{"all:Task.Status.T1", "global:Task.Status.T1", "one:Task.Status.T1"}));

    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", "T2", nullptr));
    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", nullptr, nullptr));
    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", "global", nullptr)); // still the "Global" observers once
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"all:Task.Status.T2", "global:Task.Status.T2",
                                                     "all:Task.Status.Global", "global:Task.Status.Global",
                                                     "all:Task.Status.global", "global:Task.Status.global"}));

    // Observers receive the names they registered with, the catch-all the fired ones.
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_Fire("WorkflowApp", "Shutdown", "t1", nullptr));
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"all:WorkflowApp.Shutdown.t1", "lower:workflowapp.shutdown.t1"}));

    EXPECT_TRUE(NotificationCenter_RemoveObserver("TASK", "STATUS", &global, RecordCall));
    EXPECT_FALSE(NotificationCenter_RemoveObserver("Task", "Status", &global, RecordCall));
    EXPECT_TRUE(NotificationCenter_RemoveInstanceObserver("Task", "Status", "t1", &one, RecordCall));
    EXPECT_TRUE(NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, "Global", &all, RecordCall));
    EXPECT_TRUE(NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", &lower, RecordCall));
    NotificationCenter_Pump();
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", "T1", nullptr));
    EXPECT_TRUE(calls.lines.empty());
}

TEST_F(NotificationTest, GlobalFirstObserversComeFirstInReverseOrder) {
    Calls calls;
    Tagged a{&calls, "a"}, b{&calls, "b"}, c{&calls, "c"}, d{&calls, "d"};
    NotificationCenter_AddObserver("S", "N", &a, RecordCall);
    NotificationCenter_AddObserverFirst("S", "N", &b, RecordCall);
    NotificationCenter_AddObserver("S", "N", &c, RecordCall);
    NotificationCenter_AddInstanceObserver("S", "N", "globalfirst", &d, RecordCall);
    NotificationCenter_Fire("S", "N", "X", nullptr);
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"d:S.N.X", "b:S.N.X", "a:S.N.X", "c:S.N.X"}));
    // A "GlobalFirst" observer is removed as a "Global" one.
    EXPECT_TRUE(NotificationCenter_RemoveObserver("S", "N", &b, RecordCall));
    EXPECT_TRUE(NotificationCenter_RemoveInstanceObserver("S", "N", "GlobalFirst", &d, RecordCall));
    NotificationCenter_RemoveObserver("S", "N", &a, RecordCall);
    NotificationCenter_RemoveObserver("S", "N", &c, RecordCall);
}

TEST_F(NotificationTest, AWorkerFireReturnsOnlyAfterTheMainThreadDeliveredIt) {
    struct Probe {
        Calls calls;
        Tagged tagged{&calls, "seen"};
        std::atomic<bool> workerReturned{false};
        bool returnedBeforeDelivery = false;
        std::atomic<bool> delivered{false};
    } probe;
    auto observer = [](void *user, const char *, const char *, const char *, Dictionary *info) -> bool {
        auto *p = static_cast<Probe *>(user);
        RecordCall(&p->tagged, "Worker", "Done", "W", info);
        p->returnedBeforeDelivery = p->workerReturned.load();
        p->delivered = true;
        return true;
    };
    NotificationCenter_AddInstanceObserver("Worker", "Done", "W", &probe, observer);

    std::atomic<bool> fireResult{false};
    std::thread worker([&] {
        Dictionary *info = InfoWith("42");
        fireResult = NotificationCenter_Fire("Worker", "Done", "W", info);
        Dictionary_Release(&info); // the center keeps a copy of its own
        probe.workerReturned = true;
    });
    // The worker's fire posts the pump to this thread's queue; run it as the host's loop would.
    while (!probe.delivered.load()) {
        Thread_Sleep(100);
        EventQueue_Flush(nullptr);
    }
    worker.join();
    EXPECT_TRUE(fireResult.load());
    EXPECT_FALSE(probe.returnedBeforeDelivery);
    EXPECT_EQ(probe.calls.lines, (std::vector<std::string>{"seen:Worker.Done.W=42"}));
    EXPECT_EQ(probe.calls.thread, Thread_GetMainId());
    NotificationCenter_RemoveInstanceObserver("Worker", "Done", "W", &probe, observer);
}

TEST_F(NotificationTest, ADelayedFireArrivesAtTheFirstPumpAfterItsDelay) {
    Calls calls;
    Tagged tagged{&calls, "late"};
    NotificationCenter_AddObserver("Timer", "Tick", &tagged, RecordCall);
    Dictionary *info = InfoWith("first");
    EXPECT_TRUE(NotificationCenter_FireAfterDelay("Timer", "Tick", "T", 500, info));
    Dictionary_SetStringByKey(info, "v", "changed"); // the queued fire holds its own copy
    Dictionary_Release(&info);

    clock_.Set(1000.4);
    EXPECT_TRUE(NotificationCenter_Pump()); // not yet due: still queued
    EXPECT_TRUE(calls.lines.empty());
    clock_.Set(1000.5);
    EXPECT_FALSE(NotificationCenter_Pump());
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"late:Timer.Tick.T=first"}));

    // Without a delay the pump is posted to the main thread's queue.
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_FireAfterDelay("Timer", "Tick", nullptr, 0, nullptr));
    EXPECT_TRUE(calls.lines.empty());
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"late:Timer.Tick.Global"}));
    NotificationCenter_RemoveObserver("Timer", "Tick", &tagged, RecordCall);
}

TEST_F(NotificationTest, CoalescedFiresDeliverOnceWithTheLastInfo) {
    Calls calls;
    Tagged tagged{&calls, "c"};
    NotificationCenter_AddObserver("Meter", "Rate", &tagged, RecordCall);
    Dictionary *first = InfoWith("1");
    Dictionary *second = InfoWith("2");
    EXPECT_TRUE(NotificationCenter_FireCoalesced("Meter", "Rate", "M", 0, first));
    EXPECT_TRUE(NotificationCenter_FireCoalesced("Meter", "Rate", "M", 0, second));
    EXPECT_TRUE(NotificationCenter_FireCoalesced("Meter", "Rate", "Other", 0, first));
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"c:Meter.Rate.M=2", "c:Meter.Rate.Other=1"}));

    // A coalesced fire without info drops the queued info.
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_FireCoalesced("Meter", "Rate", "M", 0, first));
    EXPECT_TRUE(NotificationCenter_FireCoalesced("Meter", "Rate", "M", 0, nullptr));
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"c:Meter.Rate.M"}));
    Dictionary_Release(&first);
    Dictionary_Release(&second);
    NotificationCenter_RemoveObserver("Meter", "Rate", &tagged, RecordCall);
}

TEST_F(NotificationTest, ShutdownReleasesAWaitingSenderWithFalse) {
    static Signal *queued;
    queued = Signal_Create();
    // The worker's fire posts the pump to the main thread, which reaches the wake hook once the fire is queued.
    Thread_SetMainWakeHandler([](uint32_t, bool forEvent) {
        if (forEvent)
            SIGNAL_SET(queued, true);
    });
    std::atomic<int> result{-1};
    std::thread worker([&] { result = NotificationCenter_Fire("Worker", "Lost", nullptr, nullptr) ? 1 : 0; });
    bool signalled = false;
    SIGNAL_WAIT(queued, &signalled, -1);
    EXPECT_TRUE(NotificationCenter_Uninit());
    centerUp = false;
    worker.join();
    EXPECT_EQ(result.load(), 0);
    Thread_SetMainWakeHandler(nullptr);
    Signal_Close(&queued);
    // The pump posted for the dropped fire was taken off the main queue with the center.
    EXPECT_TRUE(EventQueue_Flush(nullptr));
}

struct SelfRemoving {
    int calls = 0;
};

bool RemoveItself(void *user, const char *, const char *, const char *, Dictionary *) {
    auto *self = static_cast<SelfRemoving *>(user);
    self->calls++;
    EXPECT_TRUE(NotificationCenter_RemoveObserver("Once", "Only", self, RemoveItself));
    // A nested pump while this delivery still walks the entry must not unlink anything under it.
    NotificationCenter_Pump();
    return true;
}

TEST_F(NotificationTest, RemovingAnObserverFromItsOwnCall) {
    SelfRemoving self;
    Calls calls;
    Tagged after{&calls, "after"};
    NotificationCenter_AddObserver("Once", "Only", &self, RemoveItself);
    NotificationCenter_AddObserver("Once", "Only", &after, RecordCall);
    NotificationCenter_Fire("Once", "Only", nullptr, nullptr);
    NotificationCenter_Fire("Once", "Only", nullptr, nullptr);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(calls.lines.size(), 2u);

    // With its last observer gone the entry is dropped at the next pump, and the key can be observed again.
    EXPECT_TRUE(NotificationCenter_RemoveObserver("Once", "Only", &after, RecordCall));
    NotificationCenter_Pump();
    NotificationCenter_AddObserver("Once", "Only", &after, RecordCall);
    NotificationCenter_Fire("Once", "Only", nullptr, nullptr);
    EXPECT_EQ(calls.lines.size(), 3u);
    NotificationCenter_RemoveObserver("Once", "Only", &after, RecordCall);
}

TEST_F(NotificationTest, EveryPumpCallsTheProcessObservers) {
    Calls calls;
    Tagged a{&calls, "a"}, b{&calls, "b"};
    NotificationCenter_AddProcessObserver("Task-1", &a, RecordCall);
    NotificationCenter_AddProcessObserver("Task-2", &b, RecordCall);
    NotificationCenter_Pump();
    NotificationCenter_Pump();
    std::sort(calls.lines.begin(), calls.lines.end());
    EXPECT_EQ(calls.lines,
              (std::vector<std::string>{"a:NotificationCenter.Process.Task-1", "a:NotificationCenter.Process.Task-1",
                                        "b:NotificationCenter.Process.Task-2", "b:NotificationCenter.Process.Task-2"}));
    EXPECT_TRUE(NotificationCenter_RemoveProcessObserver("Task-1", &a, RecordCall));
    EXPECT_FALSE(NotificationCenter_RemoveProcessObserver("Task-1", &a, RecordCall));
    calls.lines.clear();
    NotificationCenter_Pump();
    NotificationCenter_Pump();
    EXPECT_EQ(calls.lines,
              (std::vector<std::string>{"b:NotificationCenter.Process.Task-2", "b:NotificationCenter.Process.Task-2"}));
    NotificationCenter_RemoveProcessObserver("Task-2", &b, RecordCall);
}

TEST_F(NotificationTest, APumpStopsWhenItsBudgetIsSpentAndPostsItselfAgain) {
    Calls calls;
    Tagged slow{&calls, "slow"};
    auto advance = [](void *user, const char *sender, const char *notification, const char *target,
                      Dictionary *info) -> bool {
        xjqtest::FakeClock::Current().Advance(0.2); // each delivery takes longer than a pump may
        return RecordCall(user, sender, notification, target, info);
    };
    NotificationCenter_AddObserver("Slow", "Work", &slow, advance);
    for (int i = 0; i < 3; ++i)
        NotificationCenter_FireAfterDelay("Slow", "Work", std::to_string(i).c_str(), 1, nullptr);
    clock_.Advance(1);
    EXPECT_TRUE(NotificationCenter_Pump());
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"slow:Slow.Work.0"}));
    // The rest follows, in order, from the pumps posted to the main thread.
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"slow:Slow.Work.0", "slow:Slow.Work.1", "slow:Slow.Work.2"}));
    NotificationCenter_RemoveObserver("Slow", "Work", &slow, advance);
}

TEST_F(NotificationTest, FiresQueuedWhileAPumpDeliversRunInThatPump) {
    static std::atomic<int> wakes;
    wakes = 0;
    Thread_SetMainWakeHandler([](uint32_t, bool forEvent) {
        if (forEvent)
            wakes++;
    });
    Calls calls;
    Tagged tagged{&calls, "g"};
    // A chain of undelayed fires, two of them queued by one delivery, and one delayed fire.
    auto spawn = [](void *user, const char *sender, const char *notification, const char *target,
                    Dictionary *info) -> bool {
        if (strcmp(target, "first") == 0) {
            NotificationCenter_FireAfterDelay("Grow", "Work", "new1", 0, nullptr);
            NotificationCenter_FireAfterDelay("Grow", "Work", "new2", 0, nullptr);
            NotificationCenter_FireAfterDelay("Grow", "Work", "later", 30000, nullptr);
        } else if (strcmp(target, "new2") == 0) {
            NotificationCenter_FireAfterDelay("Grow", "Work", "new3", 0, nullptr);
        }
        return RecordCall(user, sender, notification, target, info);
    };
    NotificationCenter_AddObserver("Grow", "Work", &tagged, spawn);
    NotificationCenter_FireAfterDelay("Grow", "Work", "first", 1, nullptr);
    NotificationCenter_FireAfterDelay("Grow", "Work", "waiting", 60000, nullptr);
    clock_.Advance(1);
    EXPECT_TRUE(NotificationCenter_Pump()); // "waiting" and "later" stay
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"g:Grow.Work.first", "g:Grow.Work.new1", "g:Grow.Work.new2",
                                                     "g:Grow.Work.new3"}));
    // Nothing was posted for them: the main thread was never woken, and its queue is empty.
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    // The fires left keep their order and their delays.
    clock_.Advance(60);
    EXPECT_FALSE(NotificationCenter_Pump());
    EXPECT_EQ(calls.lines.size(), 6u);
    EXPECT_EQ(calls.lines[4], "g:Grow.Work.waiting");
    EXPECT_EQ(calls.lines[5], "g:Grow.Work.later");
    NotificationCenter_RemoveObserver("Grow", "Work", &tagged, spawn);
}

// Captures what the log writes to standard error until Stop, which returns it.
class ConsoleLog {
public:
    ConsoleLog() : flags_(Debug_Flags()) {
        Debug_SetFlags(flags_ | DEBUG_FLAG_CONSOLE);
        ::testing::internal::CaptureStderr();
    }
    std::string Stop() {
        std::string log = ::testing::internal::GetCapturedStderr();
        Debug_SetFlags(flags_);
        return log;
    }

private:
    uint32_t flags_;
};

const char *const kGrowthWarning = "Detected the increase of event queue";

// A page sink: the event batches it was handed, in order.
struct PageBatches {
    PageBatches() {
        EXPECT_TRUE(Interop_AddExecute(&sink, this, [](void *owner, const char *, const char *batch) {
            static_cast<PageBatches *>(owner)->batches.emplace_back(batch);
        }));
    }
    ~PageBatches() { InteropExecute_Release(&sink); }
    std::vector<std::string> batches;
    InteropExecute *sink = nullptr;
};

// An undelayed fire whose observers fire again, feed a page and post work of their own to the main queue, as a
// workflow's start does: the one pump delivers the whole chain and hands the page one batch, and the flush that ran
// the pump is left with that work alone, so the main queue does not grow while it is flushed.
TEST_F(NotificationTest, AChainOfFiresFromOnePumpDoesNotGrowTheMainQueue) {
    ConsoleLog console;
    struct Chain {
        Calls calls;
        Tagged tagged{&calls, "c"};
        int ownWork = 0;
        PageBatches page;
    } chain;
    auto relay = [](void *user, const char *sender, const char *notification, const char *target,
                    Dictionary *info) -> bool {
        auto *c = static_cast<Chain *>(user);
        if (strcmp(notification, "Start") == 0) {
            NotificationCenter_FireAfterDelay("Run", "Started", target, 0, nullptr);
            EVENTQUEUE_POST(nullptr, c, nullptr, 0, [](void *u, void *) { static_cast<Chain *>(u)->ownWork++; });
        }
        return RecordCall(&c->tagged, sender, notification, target, info);
    };
    NotificationCenter_AddObserver("Run", "Start", &chain, relay);
    NotificationCenter_AddObserver("Run", "Started", &chain, relay);
    NotificationCenter_AddInteropObserverGlobal("Run", "Start", "page");
    NotificationCenter_AddInteropObserverGlobal("Run", "Started", "page");

    NotificationCenter_FireAfterDelay("Run", "Start", "R1", 0, nullptr);
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_EQ(chain.calls.lines, (std::vector<std::string>{"c:Run.Start.R1", "c:Run.Started.R1"}));
    ASSERT_EQ(chain.page.batches.size(), 1u);
    EXPECT_LT(chain.page.batches[0].find("\"Start\""), chain.page.batches[0].find("\"Started\""))
        << chain.page.batches[0];
    EXPECT_EQ(chain.ownWork, 0);
    // The next flush runs the work the chain posted, and nothing else is left.
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(chain.ownWork, 1);
    EXPECT_EQ(chain.page.batches.size(), 1u);

    const std::string log = console.Stop();
    EXPECT_EQ(log.find(kGrowthWarning), std::string::npos) << log;
    NotificationCenter_RemoveObserver("Run", "Start", &chain, relay);
    NotificationCenter_RemoveObserver("Run", "Started", &chain, relay);
    NotificationCenter_RemoveInteropObserverGlobal("Run", "Start", "page");
    NotificationCenter_RemoveInteropObserverGlobal("Run", "Started", "page");
}

// Work of the main queue that is not a pump, as a worker's finish is: it fires to a page directly and queues an
// undelayed fire. Both ride on one posted pump, which delivers the fire and hands the page both events in one batch,
// so the flush that ran the work leaves one event behind for the one it ran, and the main queue does not grow.
TEST_F(NotificationTest, PageEventsOfADirectFireRideOnThePumpOfTheFiresItQueues) {
    ConsoleLog console;
    Calls calls;
    Tagged tagged{&calls, "f"};
    PageBatches page;
    NotificationCenter_AddObserver("Task", "Complete", &tagged, RecordCall);
    NotificationCenter_AddInteropObserverGlobal("Task", "Status", "page");
    NotificationCenter_AddInteropObserverGlobal("Task", "Complete", "page");

    EVENTQUEUE_POST(nullptr, nullptr, nullptr, 0, [](void *, void *) {
        NotificationCenter_Fire("Task", "Status", "T1", nullptr);
        NotificationCenter_FireAfterDelay("Task", "Complete", "T1", 0, nullptr);
    });
    EXPECT_FALSE(EventQueue_Flush(nullptr));
    EXPECT_TRUE(calls.lines.empty());
    EXPECT_TRUE(page.batches.empty());
    EXPECT_TRUE(EventQueue_Flush(nullptr));
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"f:Task.Complete.T1"}));
    ASSERT_EQ(page.batches.size(), 1u);
    EXPECT_LT(page.batches[0].find("\"Status\""), page.batches[0].find("\"Complete\"")) << page.batches[0];

    // A direct fire that queues nothing else still reaches the page, by a pump of its own.
    NotificationCenter_Fire("Task", "Status", "T2", nullptr);
    EXPECT_EQ(page.batches.size(), 1u);
    RunMainEvents();
    ASSERT_EQ(page.batches.size(), 2u);
    EXPECT_NE(page.batches[1].find("\"T2\""), std::string::npos) << page.batches[1];

    const std::string log = console.Stop();
    EXPECT_EQ(log.find(kGrowthWarning), std::string::npos) << log;
    NotificationCenter_RemoveObserver("Task", "Complete", &tagged, RecordCall);
    NotificationCenter_RemoveInteropObserverGlobal("Task", "Status", "page");
    NotificationCenter_RemoveInteropObserverGlobal("Task", "Complete", "page");
}

// What an "Interop" observer of a retained object saw, in order: "+" for addRef true, "-" for false.
bool RecordRetain(void *user, const char *, const char *, const char *target, Dictionary *info) {
    bool addRef = false;
    EXPECT_TRUE(Dictionary_GetBooleanByKey(info, "addRef", &addRef));
    static_cast<Calls *>(user)->lines.push_back(std::string(addRef ? "+" : "-") + target);
    return true;
}

TEST_F(NotificationTest, PageReferencesFireInteropOnTheFirstAndTheLast) {
    Calls calls;
    NotificationCenter_AddRetainObserver("obj1", &calls, RecordRetain);
    EXPECT_FALSE(NotificationCenter_RetainInterop("unknown"));
    EXPECT_FALSE(NotificationCenter_ReleaseInterop("unknown"));
    EXPECT_TRUE(NotificationCenter_RetainInterop("obj1"));
    EXPECT_TRUE(NotificationCenter_RetainInterop("OBJ1"));
    EXPECT_TRUE(NotificationCenter_ReleaseInterop("obj1"));
    EXPECT_TRUE(NotificationCenter_ReleaseInterop("obj1"));
    EXPECT_TRUE(calls.lines.empty());
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"+obj1", "-obj1"}));
    NotificationCenter_RemoveRetainObserver("obj1", &calls, RecordRetain);
    EXPECT_FALSE(NotificationCenter_RetainInterop("obj1"));
}

// With no page left to drop them, the references pages took are dropped at once: each object that had some hears
// "-" once, one without any hears nothing, and a second drop finds nothing more.
TEST_F(NotificationTest, DroppingEveryPageReferenceReleasesEachObjectOnce) {
    Calls calls;
    for (const char *id : {"obj1", "obj2", "obj3"})
        NotificationCenter_AddRetainObserver(id, &calls, RecordRetain);
    EXPECT_TRUE(NotificationCenter_RetainInterop("obj1"));
    EXPECT_TRUE(NotificationCenter_RetainInterop("obj1"));
    EXPECT_TRUE(NotificationCenter_RetainInterop("obj2"));
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"+obj1", "+obj2"}));
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_ReleaseAllInterop());
    EXPECT_TRUE(NotificationCenter_ReleaseAllInterop());
    RunMainEvents();
    std::sort(calls.lines.begin(), calls.lines.end());
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"-obj1", "-obj2"}));
    // The objects stay registered: a page of later takes references as before.
    calls.lines.clear();
    EXPECT_TRUE(NotificationCenter_RetainInterop("obj3"));
    EXPECT_TRUE(NotificationCenter_ReleaseInterop("obj3"));
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"+obj3", "-obj3"}));
    for (const char *id : {"obj1", "obj2", "obj3"})
        NotificationCenter_RemoveRetainObserver(id, &calls, RecordRetain);
}

struct PageEvents {
    std::vector<std::string> lines;
};

// A page callback of the test: records the event dictionary's fields.
void RecordPageEvent(void *user, Dictionary *event) {
    const char *type = "", *notification = "", *sender = "", *callbackId = "", *value = "";
    bool retained = false;
    Dictionary_GetStringByKey(event, "type", &type);
    Dictionary_GetStringByKey(event, "notification", &notification);
    Dictionary_GetStringByKey(event, "sender", &sender);
    Dictionary_GetStringByKey(event, "callbackId", &callbackId);
    Dictionary_GetBooleanByKey(event, "retained", &retained);
    Dictionary *info = nullptr;
    if (Dictionary_GetDictionaryByKey(event, "info", &info))
        Dictionary_GetStringByKey(info, "v", &value);
    static_cast<PageEvents *>(user)->lines.push_back(std::string(type) + "|" + notification + "|" + sender + "|" +
                                                     callbackId + "|" + value + (retained ? "|retained" : ""));
}

TEST_F(NotificationTest, PageObserversForwardEventDictionaries) {
    PageEvents page;
    InteropCallback *callback = Interop_AddCallback("cb1", &page, RecordPageEvent);
    EXPECT_TRUE(NotificationCenter_AddInteropObserver("Task", "Status", "T1", "CB1"));
    EXPECT_TRUE(NotificationCenter_AddInteropObserverGlobal("NotificationCenter", "Interop", "cb1"));

    Dictionary *info = InfoWith("running");
    NotificationCenter_Fire("Task", "Status", "T1", info);
    NotificationCenter_Fire("Task", "Status", "T2", info);
    EXPECT_EQ(page.lines, (std::vector<std::string>{"Task|Status|T1|cb1|running"}));

    // A retained target carries "retained" and takes one page reference per page sink.
    InteropExecute *sink1 = nullptr, *sink2 = nullptr;
    EXPECT_TRUE(Interop_AddExecute(&sink1, &page, nullptr));
    EXPECT_TRUE(Interop_AddExecute(&sink2, &info, nullptr));
    Calls retains;
    NotificationCenter_AddRetainObserver("T1", &retains, RecordRetain);
    NotificationCenter_Fire("Task", "Status", "T1", info);
    EXPECT_EQ(page.lines.back(), "Task|Status|T1|cb1|running|retained");
    EXPECT_TRUE(NotificationCenter_ReleaseInterop("T1"));
    EXPECT_TRUE(NotificationCenter_ReleaseInterop("T1"));
    // "Interop" itself never goes to the page, though the page observes it.
    page.lines.clear();
    RunMainEvents();
    EXPECT_EQ(retains.lines, (std::vector<std::string>{"+T1", "-T1"}));
    EXPECT_TRUE(page.lines.empty());

    EXPECT_TRUE(NotificationCenter_RemoveInteropObserver("Task", "Status", "T1", "cb1"));
    EXPECT_FALSE(NotificationCenter_RemoveInteropObserver("Task", "Status", "T1", "cb1"));
    EXPECT_FALSE(NotificationCenter_RemoveInteropObserver("Task", "Status", "T1", "no-such-callback"));
    NotificationCenter_Fire("Task", "Status", "T1", info);
    EXPECT_TRUE(page.lines.empty());

    // Without observers and references the callback is no longer found by its id.
    EXPECT_EQ(InteropCallback_Release(&callback), 1);
    EXPECT_TRUE(NotificationCenter_RemoveInteropObserverGlobal("NotificationCenter", "Interop", "cb1"));
    EXPECT_EQ(Interop_FindCallback("cb1"), nullptr);
    Interop_RemoveReleasedCallbacks();
    NotificationCenter_RemoveRetainObserver("T1", &retains, RecordRetain);
    InteropExecute_Release(&sink1);
    InteropExecute_Release(&sink2);
    Dictionary_Release(&info);
}

TEST_F(NotificationTest, PageObserversOfACallbackMadeByTheCenterQueuePageEvents) {
    EXPECT_TRUE(NotificationCenter_AddInteropObserverGlobal("Process", "Complete", "page-7"));
    NotificationCenter_Fire("Process", "Complete", "P1", nullptr);
    EXPECT_EQ(Interop_GetQueuedCallbackCount(), 1);
    // Destroying a released callback removes its observers.
    InteropCallback *callback = Interop_FindCallback("page-7");
    ASSERT_NE(callback, nullptr);
    EXPECT_EQ(InteropCallback_Release(&callback), 0);
    Interop_RemoveReleasedCallbacks();
    NotificationCenter_Pump(); // applies the removals, and hands the waiting page event to the (absent) sinks
    EXPECT_EQ(Interop_GetQueuedCallbackCount(), 0);
    NotificationCenter_Fire("Process", "Complete", "P1", nullptr);
    EXPECT_EQ(Interop_GetQueuedCallbackCount(), 0);
}

TEST_F(NotificationTest, JsonFiresParseTheirInfo) {
    Calls calls;
    Tagged tagged{&calls, "j"};
    NotificationCenter_AddObserver("Json", "Fire", &tagged, RecordCall);
    EXPECT_TRUE(NotificationCenter_FireWithJSON("Json", "Fire", "A", "{\"v\": \"%s-%d\"}", "x", 7));
    EXPECT_TRUE(NotificationCenter_FireWithJSON("Json", "Fire", "B", nullptr));
    EXPECT_FALSE(NotificationCenter_FireWithJSON("Json", "Fire", "C", "{\"v\": "));
    EXPECT_TRUE(NotificationCenter_FireAfterDelayWithJSON("Json", "Fire", "D", 0, "{\"v\": \"later\"}"));
    EXPECT_FALSE(NotificationCenter_FireAfterDelayWithJSON("Json", "Fire", "E", 0, "[1,"));
    RunMainEvents();
    EXPECT_EQ(calls.lines, (std::vector<std::string>{"j:Json.Fire.A=x-7", "j:Json.Fire.B", "j:Json.Fire.D=later"}));
    NotificationCenter_RemoveObserver("Json", "Fire", &tagged, RecordCall);
}

// Several workers fire at once while the main thread runs its events: every fire is delivered once, on the main
// thread, and every sender learns it was delivered.
TEST_F(NotificationTest, ManyWorkersFireWhileTheMainThreadPumps) {
    constexpr int kWorkers = 4;
    constexpr int kFires = 50;
    struct Count {
        int delivered = 0;
        int offMain = 0;
    } count;
    auto observer = [](void *user, const char *, const char *, const char *, Dictionary *) -> bool {
        auto *c = static_cast<Count *>(user);
        c->delivered++;
        if (Thread_GetCurrentId() != Thread_GetMainId())
            c->offMain++;
        return true;
    };
    NotificationCenter_AddObserver("Load", "Fire", &count, observer);
    std::atomic<int> confirmed{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < kFires; ++i) {
                if (NotificationCenter_Fire("Load", "Fire", nullptr, nullptr))
                    confirmed++;
            }
            finished++;
        });
    }
    while (finished.load() < kWorkers) {
        Thread_Sleep(100);
        EventQueue_Flush(nullptr);
    }
    for (auto &worker : workers)
        worker.join();
    RunMainEvents();
    EXPECT_EQ(confirmed.load(), kWorkers * kFires);
    EXPECT_EQ(count.delivered, kWorkers * kFires);
    EXPECT_EQ(count.offMain, 0);
    NotificationCenter_RemoveObserver("Load", "Fire", &count, observer);
}

using NotificationDeathTest = NotificationTest;

TEST_F(NotificationDeathTest, MisuseStopsTheProgram) {
    EXPECT_EXIT(
        {
            std::thread other([] { NotificationCenter_Pump(); });
            other.join();
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main "
        "thread");
    EXPECT_EXIT(NotificationCenter_ReleaseInterop(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(NotificationCenter_FireAfterDelay(nullptr, "N", nullptr, 0, nullptr), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    EXPECT_EXIT(
        {
            NotificationCenter_Uninit();
            NotificationCenter_Fire("S", "N", nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
