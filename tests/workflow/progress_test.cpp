// The progress task type: the chain walk and its errors, the weighted shares, maxPercentage, chain tasks' own
// progress published in their status, the time-based progress with its pause, and unknown progress.
#include "workflow/progress.h"

#include <cstdio>

#include "workflow/queuefixture.h"
#include "workflow/task_internal.h"

namespace {

using queuetest::Contains;

class ProgressTest : public queuetest::WorkflowFixture {
protected:
    // Every "overallProgress" seen, as "%.2f" texts joined by blanks.
    std::string Overall() const {
        std::string text;
        for (const queuetest::Seen &s : seen) {
            double value = 0;
            if (s.notification == "Status" && s.copy != nullptr &&
                Dictionary_GetFloat64ByKey(s.copy, "overallProgress", &value)) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.2f", value);
                text += (text.empty() ? "" : " ") + std::string(buffer);
            }
        }
        return text;
    }
    Task *Running(const char *name) {
        Task *task = nullptr;
        PumpUntil([&] { return Workflow_FindTaskByName(workflow, name, &task) && !Task_IsCompleted(task); });
        return task;
    }
};

TEST_F(ProgressTest, SharesAndWeightsGiveTheOverallFraction) {
    struct Row {
        const char *document;
        const char *overall; // every overallProgress, in order
    } rows[] = {
        // Two unweighted tasks share the whole.
        {R"({"p": {"type": "Progress", "actions": ["a", "b"]}, "a": {"type": "Test"}, "b": {"type": "Test"}})",
         "0.00 0.50 1.00"},
        // 0.6 on a; b and c share the rest.
        {R"({"p": {"type": "Progress", "actions": ["a", "b", "c"]}, "a": {"type": "Test", "progressWeight": 0.6},
             "b": {"type": "Test"}, "c": {"type": "Test"}})",
         "0.00 0.60 0.80 1.00"},
        // Weights summing to 0.5 still end at 1.
        {R"({"p": {"type": "Progress", "actions": ["a", "b"]}, "a": {"type": "Test", "progressWeight": 0.25},
             "b": {"type": "Test", "progressWeight": 0.25}})",
         "0.00 0.50 1.00"},
        // maxPercentage 50 halves every figure.
        {R"({"p": {"type": "Progress", "actions": ["a", "b"], "maxPercentage": 50}, "a": {"type": "Test"},
             "b": {"type": "Test"}})",
         "0.00 0.25 0.50"},
        // A task weighted 0 is walked (its action counts) without a share of its own.
        {R"({"p": {"type": "Progress", "actions": ["q", "b"]}, "q": {"type": "Queue", "progressWeight": 0,
             "actions": ["x"]}, "x": {"type": "Test"}, "b": {"type": "Test"}})",
         "0.00 0.50 1.00"},
        // A missing optional action is skipped; outcomes named by taskChainParameter are followed.
        {R"({"p": {"type": "Progress", "actions": ["gone?", "a"], "taskChainParameter": ["success"]},
             "a": {"type": "Test", "success": "s"}, "s": {"type": "Test"}})",
         "0.00 0.50 1.00"},
        // taskChainEnd: nothing after the task is listed.
        {R"({"p": {"type": "Progress", "actions": ["a", "b"]}, "a": {"type": "Test", "taskChainEnd": true},
             "b": {"type": "Test"}})",
         "0.00 1.00"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.document);
        NewWorkflow();
        ClearSeen();
        Load(row.document);
        const std::string result = Run("p");
        EXPECT_TRUE(Contains(result, "successful:Btrue")) << result;
        EXPECT_EQ(Overall(), row.overall);
    }
}

TEST_F(ProgressTest, ChainErrorsEndTheTaskBeforeAnyAction) {
    struct Row {
        const char *document;
        const char *error;
        const char *line;
    } rows[] = {
        {R"({"p": {"type": "Progress", "actions": ["gone", "a"]}, "a": {"type": "Test"}})", "Task_Error_MissingArg",
         "Cannot find task gone"},
        // A definition that runs itself again: the walk gives up at its depth limit.
        {R"({"p": {"type": "Progress", "actions": ["a"]}, "a": {"type": "Test", "complete": "a"}})",
         "Task_Error_InvalidArg", "Task chain length exceeds maximum (1000)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.document);
        NewWorkflow();
        ClearSeen();
        log.clear();
        Load(row.document);
        const std::string result = Run("p");
        EXPECT_TRUE(Contains(result, row.error)) << result;
        EXPECT_EQ(CountLog(row.line), 1u);
        EXPECT_EQ(Started(), "p");
    }
}

TEST_F(ProgressTest, AChainTasksOwnProgressMovesTheOverallFractionInItsStatus) {
    Load(R"({"p": {"type": "Progress", "actions": ["a", "b"]}, "a": {"type": "Test"},
             "b": {"type": "Test", "manual": true}})");
    std::string result;
    Workflow_RunTask(workflow, "p", nullptr, &result, RecordEnd);
    Task *b = Running("b");
    ASSERT_NE(b, nullptr);
    Pump();
    ClearSeen();
    Task_SetProgress(b, 0.5);
    // The chain task's own Status carries the overall fraction and the scaled bounds.
    auto statuses = Of("b", "Status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(Contains(statuses[0]->info, "overallProgress:F0.75")) << statuses[0]->info;
    EXPECT_TRUE(Contains(statuses[0]->info, "#progressBounds")) << statuses[0]->info;
    ClearSeen();
    Task_SetProgress(b, -0.5);
    EXPECT_EQ(Overall(), "-1.00");
    ClearSeen();
    // Above 1 counts as 1.
    Task_SetProgress(b, 3);
    EXPECT_EQ(Overall(), "1.00");
    Task_Complete(b, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !result.empty(); }));
    EXPECT_TRUE(Contains(result, "successful:Btrue")) << result;
    // The definition attributes are gone once the chain tasks completed.
    Dictionary *definition = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(Workflow_GetDefinitions(workflow), "b", &definition));
    EXPECT_FALSE(Dictionary_HasKey(definition, "progressId"));
}

TEST_F(ProgressTest, AFailingChainTaskDoesNotReachItsUpperBound) {
    Load(R"({"p": {"type": "Progress", "actions": ["a", "b"]}, "a": {"type": "Test", "addError": "A_Error_X"},
             "b": {"type": "Test"}})");
    const std::string result = Run("p");
    EXPECT_TRUE(Contains(result, "A_Error_X")) << result;
    EXPECT_EQ(Overall(), "0.00");
}

TEST_F(ProgressTest, AWaitTimeClimbsInStepsAndPauses) {
    Load(R"({"p": {"type": "Progress", "actions": ["w"]}, "w": {"type": "Test", "manual": true,
             "progressWaitTime": 10}})");
    // The clock moves only at the test's steps.
    clock_.SetStep(0);
    std::string result;
    Workflow_RunTask(workflow, "p", nullptr, &result, RecordEnd);
    Task *w = Running("w");
    ASSERT_NE(w, nullptr);
    Task *p = nullptr;
    ASSERT_TRUE(Workflow_FindTaskByName(workflow, "p", &p));
    const std::string handlerId = Class_ConvertToInstanceId(reinterpret_cast<::Task *>(p)->handler);
    Pump();
    ClearSeen();
    auto step = [&] {
        clock_.Advance(1);
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    };
    for (int i = 0; i < 3; i++)
        step();
    EXPECT_EQ(Overall(), "0.10 0.20 0.30");
    // Paused: the steps do nothing; toggled again, the climb goes on.
    NotificationCenter_Fire("Progress", "TogglePause", handlerId.c_str(), nullptr);
    for (int i = 0; i < 3; i++)
        step();
    EXPECT_EQ(Overall(), "0.10 0.20 0.30");
    NotificationCenter_Fire("Progress", "TogglePause", handlerId.c_str(), nullptr);
    for (int i = 0; i < 10; i++)
        step();
    EXPECT_EQ(Overall(), "0.10 0.20 0.30 0.40 0.50 0.60 0.70 0.80 0.90 1.00");
    Task_Complete(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !result.empty(); }));
}

} // namespace
