// The task scheduler: order of starts under a limit, entries that need no slot, busy and idle callbacks, entries
// completed before they start, per-name limits and copies of the arguments.
#include "workflow/taskscheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"

namespace {

// Drives the scheduler by hand: a test queues entries, picks them and completes them, and the
// callbacks write what happened into events in order. SetUp sets no limit, so entries start freely
// unless a test sets one.
class TaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler = TaskScheduler_Create();
        // The fixture travels as the user pointer, because a lambda passed as a plain function
        // pointer cannot capture it.
        TaskScheduler_SetBusyCallback(scheduler, this, [](TaskScheduler *, void *user) {
            static_cast<TaskSchedulerTest *>(user)->events.push_back("busy");
        });
        TaskScheduler_SetIdleCallback(scheduler, this, [](TaskScheduler *, void *user) {
            static_cast<TaskSchedulerTest *>(user)->events.push_back("idle");
        });
    }
    void TearDown() override { Class_Release(&scheduler); }

    // Adds an entry whose start and completion are recorded by name. The mode is one of the
    // TASKSCHEDULER_MODE constants or a time on the monotonic clock from which the entry may
    // start.
    TaskSchedulerItem *AddQueued(const char *name, int32_t mode) {
        TaskSchedulerItem *entry = TaskScheduler_Add(scheduler, name, mode, nullptr, nullptr);
        TaskSchedulerItem_SetStartCallback(scheduler, entry, this,
                                           [](TaskScheduler *s, TaskSchedulerItem *e, void *user) {
                                               static_cast<TaskSchedulerTest *>(user)->events.push_back(
                                                   std::string("start ") + TaskSchedulerItem_GetName(s, e));
                                           });
        TaskSchedulerItem_SetCompleteCallback(scheduler, entry, this,
                                              [](TaskScheduler *s, TaskSchedulerItem *e, void *user, Dictionary *) {
                                                  static_cast<TaskSchedulerTest *>(user)->events.push_back(
                                                      std::string("complete ") + TaskSchedulerItem_GetName(s, e));
                                              });
        // Queued last, so that both callbacks are in place before the entry can be picked.
        TaskScheduler_Queue(scheduler, entry);
        return entry;
    }

    // Not a mere look: picking starts the entry, runs its start callback and may take a slot. An
    // empty text means that nothing could start.
    std::string Picked() {
        TaskSchedulerItem *entry = TaskScheduler_PickNext(scheduler);
        return entry == nullptr ? "" : TaskSchedulerItem_GetName(scheduler, entry);
    }

    TaskScheduler *scheduler = nullptr;
    std::vector<std::string> events;
};

// Follows three entries through a single slot, from the first start to an empty scheduler.
TEST_F(TaskSchedulerTest, LimitOneStartsQueuedEntriesOneAfterAnotherInOrder) {
    TaskScheduler_SetLimit(scheduler, 1);
    TaskSchedulerItem *a = AddQueued("a", TASKSCHEDULER_MODE_QUEUED);
    AddQueued("b", TASKSCHEDULER_MODE_QUEUED);
    AddQueued("c", TASKSCHEDULER_MODE_QUEUED);
    EXPECT_EQ(Picked(), "a");
    // b and c are waiting, but a holds the one slot until it is completed.
    EXPECT_EQ(Picked(), "");
    TaskScheduler_Complete(scheduler, a, nullptr);
    // Calls PickNext directly because Complete needs the entry itself, not its name.
    TaskSchedulerItem *b = TaskScheduler_PickNext(scheduler);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(TaskSchedulerItem_GetName(scheduler, b), "b");
    TaskScheduler_Complete(scheduler, b, nullptr);
    TaskSchedulerItem *c = TaskScheduler_PickNext(scheduler);
    ASSERT_NE(c, nullptr);
    TaskScheduler_Complete(scheduler, c, nullptr);
    // Busy and idle frame the whole series. After "complete a" nothing is running, but b and c are
    // still queued, so no idle comes in between.
    EXPECT_EQ(events, (std::vector<std::string>{"busy", "start a", "complete a", "start b", "complete b", "start c",
                                                "complete c", "idle"}));
    // Completed entries have left the scheduler, so their pointers must not be used after this
    // point.
    EXPECT_EQ(TaskScheduler_GetItemCount(scheduler), 0);
}

TEST_F(TaskSchedulerTest, ImmediateEntriesBypassTheLimitAndLeaveItsSlot) {
    TaskScheduler_SetLimit(scheduler, 1);
    TaskSchedulerItem *first = AddQueued("queued", TASKSCHEDULER_MODE_QUEUED);
    ASSERT_EQ(Picked(), "queued");
    AddQueued("waiting", TASKSCHEDULER_MODE_QUEUED);
    TaskSchedulerItem *now = AddQueued("now", TASKSCHEDULER_MODE_NOW);
    // The waiting entry does not hold back the later one that needs no slot.
    EXPECT_EQ(Picked(), "now");
    // Two are running under a limit of one, because "now" is counted as running without using the
    // slot.
    EXPECT_EQ(TaskScheduler_GetRunningCount(scheduler), 2);
    TaskScheduler_Complete(scheduler, now, nullptr);
    EXPECT_EQ(Picked(), ""); // the slot is still the first entry's
    TaskScheduler_Complete(scheduler, first, nullptr);
    EXPECT_EQ(Picked(), "waiting");
    // A time that has passed starts without a slot as well.
    AddQueued("timed", 1);
    // The time 1 has long passed on the monotonic clock, so "timed" starts although "waiting" now
    // holds the slot.
    EXPECT_EQ(Picked(), "timed");
    // Lies well ahead of the clock, so it cannot fall due while the test runs.
    AddQueued("future", static_cast<int32_t>(Time_GetMonotonic()) + 3600);
    EXPECT_EQ(Picked(), "");
}

// Without a limit a call still starts just one entry, so a caller has to repeat it until it gets
// null.
TEST_F(TaskSchedulerTest, NoLimitStartsOneEntryPerCall) {
    for (const char *name : {"a", "b", "c"})
        AddQueued(name, TASKSCHEDULER_MODE_QUEUED);
    EXPECT_EQ(Picked(), "a");
    EXPECT_EQ(Picked(), "b");
    EXPECT_EQ(Picked(), "c");
    EXPECT_EQ(Picked(), "");
    EXPECT_EQ(TaskScheduler_GetRunningCount(scheduler), 3);
    // Busy marks the change from having no work to having some; the second and third entries do
    // not report it again.
    EXPECT_EQ(std::count(events.begin(), events.end(), "busy"), 1);
}

TEST_F(TaskSchedulerTest, EntriesNotQueuedAreSkippedButFoundAndCompletedBeforeStartOnlyLeaveTheQueue) {
    // Added without being queued: the mode that needs no slot is not enough to get it picked. It
    // also has no callbacks, so its completion below records nothing of its own.
    TaskSchedulerItem *idle = TaskScheduler_Add(scheduler, "Load", TASKSCHEDULER_MODE_NOW, nullptr, nullptr);
    EXPECT_EQ(Picked(), "");
    EXPECT_TRUE(TaskScheduler_HasItem(scheduler, "Load"));
    // Names are compared with their case.
    EXPECT_FALSE(TaskScheduler_HasItem(scheduler, "load"));

    TaskSchedulerItem *queued = AddQueued("start", TASKSCHEDULER_MODE_QUEUED);
    TaskScheduler_Complete(scheduler, queued, nullptr); // never started: only the queued count drops
    // Idle comes although "Load" is still in the scheduler, since an entry that was never queued
    // does not count as work.
    EXPECT_EQ(events, (std::vector<std::string>{"busy", "complete start", "idle"}));
    EXPECT_EQ(TaskScheduler_GetRunningCount(scheduler), 0);
    TaskScheduler_Complete(scheduler, idle, nullptr);
    EXPECT_EQ(events.back(), "idle"); // nothing running or queued after any completion
}

// "state" takes the one global slot, yet two installs start beside it because their name has its
// own limit of 2.
TEST_F(TaskSchedulerTest, NameLimitsCountInsteadOfTheGlobalLimit) {
    TaskScheduler_SetLimit(scheduler, 1);
    TaskScheduler_SetNameLimit(scheduler, "install", 2);
    TaskSchedulerItem *other = AddQueued("state", TASKSCHEDULER_MODE_QUEUED);
    AddQueued("install", TASKSCHEDULER_MODE_QUEUED);
    AddQueued("install", TASKSCHEDULER_MODE_QUEUED);
    AddQueued("install", TASKSCHEDULER_MODE_QUEUED);
    EXPECT_EQ(Picked(), "state");
    EXPECT_EQ(Picked(), "install");
    EXPECT_EQ(Picked(), "install");
    EXPECT_EQ(Picked(), "");
    TaskScheduler_Complete(scheduler, other, nullptr);
    // The freed global slot does not help the third install: both places for its name are still
    // taken.
    EXPECT_EQ(Picked(), "");
}

TEST(TaskSchedulerArgs, EntryKeepsItsOwnCopyAndTheSchedulerFreesEntriesSilently) {
    TaskScheduler *scheduler = TaskScheduler_Create();
    Dictionary *args = Dictionary_Create();
    Dictionary_SetStringByKey(args, "workflow", "w1");
    int parent = 0;
    TaskSchedulerItem *entry = TaskScheduler_Add(scheduler, "unload", TASKSCHEDULER_MODE_NOW, &parent, args);
    // Changing and then releasing the original after Add shows that the entry depends on neither
    // its content nor its lifetime.
    Dictionary_SetStringByKey(args, "workflow", "changed");
    Dictionary_Release(&args);
    const char *text = nullptr;
    ASSERT_TRUE(Dictionary_GetStringByKey(TaskSchedulerItem_GetArgs(scheduler, entry), "workflow", &text));
    EXPECT_STREQ(text, "w1");
    EXPECT_EQ(TaskSchedulerItem_GetParent(scheduler, entry), &parent);
    bool called = false;
    TaskSchedulerItem_SetCompleteCallback(
        scheduler, entry, &called,
        [](TaskScheduler *, TaskSchedulerItem *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
    TaskScheduler_Queue(scheduler, entry);
    ASSERT_EQ(TaskScheduler_PickNext(scheduler), entry);
    // Picking sets the start time.
    EXPECT_GT(TaskSchedulerItem_GetStartTime(scheduler, entry), 0.0);
    // The entry is still running here. Freeing the scheduler drops it without its complete
    // callback, so an owner that waits for that callback has to complete the entry first.
    Class_Release(&scheduler);
    EXPECT_FALSE(called);
}

} // namespace
