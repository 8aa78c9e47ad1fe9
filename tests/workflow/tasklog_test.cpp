// tsan
// A task's log written from a worker thread while the main thread writes too: through the task's own sink and
// through the workflow's log that its tasks' lines join, every line arrives, each thread's in the order written, and
// a sink that keeps no lock of its own is never entered twice at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "workflow/taskfixture.h"
#include "workflow/workflow.h"

namespace {

// A sink as a plain program writes one: no lock of its own.
void Collect(void *user, const char *line) {
    static_cast<std::vector<std::string> *>(user)->emplace_back(line);
}

class TaskLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasktest::StartServices();
        Interop_Init();
        WorkflowApp_Init("prog");
        workflow = Workflow_Create();
        Workflow_SetLogSink(workflow, &workflowLog, Collect);
        Workflow_AddTaskType(workflow, &tasktest::kTestType);
        const char *json = R"({"busy": {"type": "Test", "manual": true}})";
        ASSERT_TRUE(Workflow_LoadText(workflow, json, strlen(json), false));
        ASSERT_TRUE(Workflow_CreateTask(workflow, "busy", nullptr, nullptr, nullptr, &task));
    }
    void TearDown() override {
        Workflow_Release(&workflow);
        Task_SetWorkflowHooks(nullptr);
        WorkflowApp_Uninit();
        Interop_Uninit();
        tasktest::StopServices();
    }

    // The texts of the lines that end in the mark followed by a number, in the order they arrived.
    static std::vector<int> Numbers(const std::vector<std::string> &log, const std::string &mark) {
        std::vector<int> numbers;
        for (const std::string &line : log) {
            const size_t at = line.rfind(" - " + mark + " ");
            if (at != std::string::npos)
                numbers.push_back(std::stoi(line.substr(at + 4 + mark.size())));
        }
        return numbers;
    }

    Workflow *workflow = nullptr;
    Task *task = nullptr; // held by the workflow
    std::vector<std::string> workflowLog;
};

TEST_F(TaskLogTest, LinesFromAWorkerAndTheMainThreadAllArriveInTheirOrder) {
    constexpr int kLines = 400;
    std::vector<std::string> ownLog;
    struct Row {
        const char *name;
        bool ownSink;     // the task's own sink; else the workflow's log, which the main thread writes directly
        bool mainViaTask; // the main thread writes through the task too
    } rows[] = {
        {"task's own sink", true, true},
        {"workflow's log, main thread through the workflow", false, false},
        {"workflow's log, both threads through the task", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        workflowLog.clear();
        ownLog.clear();
        Task *logging = task;
        if (row.ownSink) {
            logging = Task_Create();
            Task_SetLogSink(logging, &ownLog, Collect);
        }
        std::thread worker([&] {
            for (int i = 0; i < kLines; ++i)
                Task_Log(logging, "worker %d", i);
        });
        for (int i = 0; i < kLines; ++i) {
            if (row.mainViaTask)
                Task_Log(logging, "main %d", i);
            else
                Workflow_Log(workflow, "main %d", i);
        }
        worker.join();
        if (logging != task)
            Task_Release(&logging);

        const std::vector<std::string> &log = row.ownSink ? ownLog : workflowLog;
        EXPECT_EQ(log.size(), static_cast<size_t>(2 * kLines));
        for (const char *mark : {"worker", "main"}) {
            const std::vector<int> numbers = Numbers(log, mark);
            ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines)) << mark;
            for (int i = 0; i < kLines; ++i)
                ASSERT_EQ(numbers[i], i) << mark;
        }
    }
}

} // namespace
