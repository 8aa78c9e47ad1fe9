// The queue task type: one subtask at a time, the first failure ends it, its progress reports, optional and
// macro-named actions, and embedded queues that run side by side.
#include "workflow/queue.h"

#include "workflow/queuefixture.h"

namespace {

using queuetest::Contains;

class QueueTest : public queuetest::WorkflowFixture {};

TEST_F(QueueTest, RunsActionsInOrderAndReportsCompletedOfTotal) {
    struct Row {
        const char *document;
        const char *started;    // tasks started, in order
        const char *lastStatus; // part of the queue's last progress report
        const char *result;     // part of the queue's result
    } rows[] = {
        // A single text runs one subtask.
        {R"({"q": {"type": "Queue", "actions": "a"}, "a": {"type": "Test"}})", "q a",
         "completeActions:I1,totalActions:I1,progress:F1", "successful:Btrue"},
        // An empty List: 0 of 0, progress 0, success.
        {R"({"q": {"type": "Queue", "actions": []}})", "q", "completeActions:I0,totalActions:I0,progress:F0",
         "successful:Btrue"},
        // The second of three fails: the third never starts, the queue ends with the second's result.
        {R"({"q": {"type": "Queue", "actions": ["a", "b", "c"]}, "a": {"type": "Test"},
             "b": {"type": "Test", "addError": "B_Error_X"}, "c": {"type": "Test"}})",
         "q a b", "completeActions:I1,totalActions:I3", "B_Error_X"},
        // A missing optional action counts as done.
        {R"({"q": {"type": "Queue", "actions": ["gone?", "a"]}, "a": {"type": "Test"}})", "q a",
         "completeActions:I2,totalActions:I2,progress:F1", "successful:Btrue"},
        // A missing action that is not optional fails the queue.
        {R"({"q": {"type": "Queue", "actions": ["gone", "a"]}, "a": {"type": "Test"}})", "q", "totalActions:I2",
         "Task_Error_MissingSubTask"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.document);
        NewWorkflow();
        ClearSeen();
        Load(row.document);
        const std::string result = Run("q");
        EXPECT_TRUE(Contains(result, row.result)) << result;
        EXPECT_EQ(Started(), row.started);
        auto statuses = Of("q", "Status");
        std::string last;
        for (const queuetest::Seen *s : statuses)
            if (Contains(s->info, "totalActions"))
                last = s->info;
        EXPECT_TRUE(Contains(last, row.lastStatus)) << last;
    }
}

TEST_F(QueueTest, TheFailingActionIsTheCurrentOne) {
    Load(R"({"q": {"type": "Queue", "actions": ["a", "b", "c"]}, "a": {"type": "Test"},
             "b": {"type": "Test", "addError": "B_Error_X"}, "c": {"type": "Test"}})");
    const std::string result = Run("q");
    EXPECT_TRUE(Contains(result, "successful:Bfalse")) << result;
    std::string current;
    for (const queuetest::Seen *s : Of("q", "Status"))
        if (Contains(s->info, "currentAction"))
            current = s->info;
    EXPECT_TRUE(Contains(current, "currentAction:F2") || Contains(current, "currentAction:I2")) << current;
}

TEST_F(QueueTest, WithoutActionsTheTaskFailsWithMissingArg) {
    Load(R"({"q": {"type": "Queue"}})");
    const std::string result = Run("q");
    EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
    EXPECT_EQ(CountLog("\"actions\" argument not defined"), 1u);
}

TEST_F(QueueTest, ActionNamesAreExpandedAtLoadAndAgainAtRun) {
    // At load "{first}" becomes "{late}", which nothing answers yet; by the run "late" names "a".
    Workflow_SetMacro(workflow, "first", "{late}");
    Load(R"({"x": {"type": "Test", "manual": true, "actions": ["{first}"]}, "a": {"type": "Test"}})");
    Task *x = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "x", nullptr, nullptr, nullptr, &x));
    Task_Start(x);
    Pump();
    Queue *queue = Queue_CreateEmbedded(x);
    Queue_LoadActions(queue);
    ASSERT_EQ(Queue_GetActionCount(queue), 1u);
    EXPECT_STREQ(Queue_GetActionName(queue, 0), "{late}");
    Workflow_SetMacro(workflow, "late", "a");
    Queue_Start(queue);
    ASSERT_TRUE(PumpUntil([&] { return Task_IsCompleted(x); }));
    EXPECT_EQ(Started(), "x a");
    EXPECT_TRUE(Contains(xjqtest::DescribeDictionary(Task_GetResult(x)), "successful:Btrue"));
    Queue_Release(&queue);
}

// ---- Embedded queues ------------------------------------------------------------------------------------------------

TEST_F(QueueTest, TwoEmbeddedQueuesRunSideBySide) {
    Load(R"({"x": {"type": "Test", "manual": true}, "y": {"type": "Test", "manual": true},
             "a": {"type": "Test"}, "b": {"type": "Test"}, "c": {"type": "Test"}})");
    Task *x = nullptr;
    Task *y = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "x", nullptr, nullptr, nullptr, &x));
    ASSERT_TRUE(Workflow_CreateTask(workflow, "y", nullptr, nullptr, nullptr, &y));
    Task_Start(x);
    Task_Start(y);
    Pump();
    Queue *qx = Queue_CreateEmbedded(x);
    Queue *qy = Queue_CreateEmbedded(y);
    Queue_AddAction(qx, "a", nullptr);
    Queue_AddAction(qx, "b", nullptr);
    Queue_AddAction(qy, "c", nullptr);
    Queue_Start(qx);
    Queue_Start(qy);
    ASSERT_TRUE(PumpUntil([&] { return Task_IsCompleted(x) && Task_IsCompleted(y); }));
    EXPECT_EQ(Of("a", "Start").size(), 1u);
    EXPECT_EQ(Of("b", "Start").size(), 1u);
    EXPECT_EQ(Of("c", "Start").size(), 1u);
    auto xs = Of("x", "Status");
    ASSERT_FALSE(xs.empty());
    std::string lastX;
    std::string lastY;
    for (const queuetest::Seen *s : Of("x", "Status"))
        if (Contains(s->info, "totalActions"))
            lastX = s->info;
    for (const queuetest::Seen *s : Of("y", "Status"))
        if (Contains(s->info, "totalActions"))
            lastY = s->info;
    EXPECT_TRUE(Contains(lastX, "completeActions:I2,totalActions:I2")) << lastX;
    EXPECT_TRUE(Contains(lastY, "completeActions:I1,totalActions:I1")) << lastY;
    // A second start after the last action changes nothing.
    Queue_Start(qx);
    Pump();
    EXPECT_EQ(Of("a", "Start").size(), 1u);
    EXPECT_GE(CountLog("Queue already ran its last action"), 1u);
    Queue_Release(&qx);
    Queue_Release(&qy);
}

TEST_F(QueueTest, AddedActionsKeepCopiesOfTheirArguments) {
    Load(R"({"x": {"type": "Test", "manual": true}, "a": {"type": "Test"}})");
    Task *x = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "x", nullptr, nullptr, nullptr, &x));
    Task_Start(x);
    Pump();
    Queue *queue = Queue_CreateEmbedded(x);
    Dictionary *args = tasktest::ParseJson(R"({"result": {"answer": 42}, "headers": {"Authorization": "secret"}})");
    Queue_AddAction(queue, "a", Dictionary_Unwrap(args));
    Dictionary_Release(&args);
    ASSERT_EQ(Queue_GetActionCount(queue), 1u);
    EXPECT_STREQ(Queue_GetActionName(queue, 0), "a");
    EXPECT_TRUE(Contains(xjqtest::DescribeDictionary(Queue_GetActionArguments(queue, 0)), "answer:F42"));
    // Arguments with headers are not dumped into the log.
    EXPECT_EQ(CountLog("secret"), 0u);
    Queue_Clear(queue);
    EXPECT_EQ(Queue_GetActionCount(queue), 0u);
    Queue_Release(&queue);
    Task_Complete(x, nullptr);
    Pump();
}

} // namespace
