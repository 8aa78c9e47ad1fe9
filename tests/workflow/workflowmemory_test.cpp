// What a workflow holds while a failure loop runs: the same live tasks and the same heap after twice the rounds,
// whatever the loop goes through (its own task, a second task, a Queue or an Aggregate running itself again). The
// rounds still waiting to complete are kept as runs of numbered ids, and the application's registry keeps them as
// segments and progressions, so nothing is kept a round.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/centertest.h"
#include "support/fakeclock.h"
#include "workflow/taskfixture.h"
#include "workflow/workflow.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XJQ_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XJQ_SANITIZER_HEAP 1
#endif
#ifdef XJQ_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace {

// The heap bytes the process holds.
int64_t LiveHeap() {
#ifdef XJQ_SANITIZER_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// A "Round" fails until the round to succeed, and notes the heap held at the start of two chosen rounds.
struct Rounds {
    int64_t started = 0;
    int64_t succeedAt = 0;
    int64_t sampleA = 0, sampleB = 0;
    int64_t heapA = 0, heapB = 0;
    size_t liveA = 0, liveB = 0;
    Workflow *workflow = nullptr;
};
Rounds gRounds;

bool OnRoundStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<tasktest::TestHandler *>(user)->task;
    const int64_t round = ++gRounds.started;
    if (round == gRounds.sampleA) {
        gRounds.heapA = LiveHeap();
        gRounds.liveA = Workflow_GetTaskCount(gRounds.workflow);
    }
    if (round == gRounds.sampleB) {
        gRounds.heapB = LiveHeap();
        gRounds.liveB = Workflow_GetTaskCount(gRounds.workflow);
    }
    if (round < gRounds.succeedAt)
        Task_AddError(task, "X_Error_Round");
    Task_Complete(task, nullptr);
    return true;
}

const TaskTypeDef kRoundType{
    "Round",
    [](Task *task) -> void * {
        auto *handler = new tasktest::TestHandler{task};
        NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, OnRoundStart);
        return handler;
    },
    nullptr,
    [](void **handler) {
        auto *round = static_cast<tasktest::TestHandler *>(*handler);
        NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(round->task), round,
                                                  OnRoundStart);
        delete round;
        *handler = nullptr;
    }};

class WorkflowMemoryTest : public ::testing::Test {
protected:
    xjqtest::FakeClock clock_{1000};
    void SetUp() override {
        tasktest::StartAppServices();
        clock_.SetStep(1);
    }
    void TearDown() override {
        xjqtest::PumpNotificationRounds(100);
        tasktest::StopAppServices();
    }
    // Runs the event "start" of the document to its end; its result.
    static std::string Run(Workflow *workflow) {
        std::string result;
        bool ended = false;
        struct Seen {
            std::string *result;
            bool *ended;
        } seen{&result, &ended};
        Workflow_RunTask(workflow, "start", nullptr, &seen, [](Workflow *, void *user, Dictionary *info) {
            Seen *own = static_cast<Seen *>(user);
            *own->result = xjqtest::DescribeDictionary(info);
            *own->ended = true;
        });
        EXPECT_TRUE(xjqtest::PumpNotificationsUntil([&] { return ended; }));
        return result;
    }
    static Workflow *Loaded(const char *json) {
        Workflow *workflow = Workflow_Create();
        Workflow_AddTaskType(workflow, &kRoundType);
        Workflow_AddTaskType(workflow, &tasktest::kTestType);
        EXPECT_TRUE(Workflow_LoadText(workflow, json, strlen(json), false)) << json;
        return workflow;
    }
};

TEST_F(WorkflowMemoryTest, AFailureLoopHoldsTheSameHeapAfterTwiceTheRounds) {
    const struct Row {
        const char *what;
        const char *document;
    } rows[] = {
        {"a task failing back to itself", R"({"start": {"type": "Round", "failure": "start"}})"},
        {"a loop of two tasks", R"({"start": {"type": "Round", "failure": "retry"},
                                    "retry": {"type": "Test", "failure": "start", "addError": "X_Error_Retry"}})"},
        {"a Queue failing back to itself", R"({"start": {"type": "Queue", "actions": ["round"], "failure": "start"},
                                               "round": {"type": "Round"}})"},
        {"an Aggregate failing back to itself",
         R"({"start": {"type": "Aggregate", "content": {"round": {}}, "failure": "start"}, "round": {"type": "Round"}})"},
    };
    constexpr int64_t kRounds = 400;
    // The heap a loop holds does not grow with its rounds (it measures 0): the 16 bytes of a round's id kept a round
    // would come to 6,400 here, a record a round to tens of kilobytes; the allowance is for a container of the
    // process that happens to grow between the two samples.
    constexpr int64_t kMostGrowth = 1024;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Workflow *workflow = Loaded(row.document);
        gRounds = Rounds{};
        gRounds.workflow = workflow;
        gRounds.succeedAt = 3 * kRounds;
        gRounds.sampleA = kRounds;
        gRounds.sampleB = 2 * kRounds;
        const std::string result = Run(workflow);
        EXPECT_NE(result.find("successful:Btrue"), std::string::npos) << result;
        EXPECT_EQ(gRounds.started, 3 * kRounds);
        EXPECT_EQ(gRounds.liveA, gRounds.liveB);
        EXPECT_LE(gRounds.liveB, 8u);
        EXPECT_LE(gRounds.heapB - gRounds.heapA, kMostGrowth);
        Workflow_Release(&workflow);
    }
}

} // namespace
