// tsan
// Status reported from a worker thread: each change is handed to the main thread, which records it while the worker
// waits, so main-thread observers see every change in order and readers on the worker see a consistent status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "workflow/taskfixture.h"

namespace {

using tasktest::TaskFixture;

class TaskWorkerTest : public TaskFixture {
protected:
    static bool OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
        double progress = 0;
        if (Dictionary_GetFloat64ByKey(info, "progress", &progress))
            static_cast<std::vector<double> *>(user)->push_back(progress);
        return true;
    }
};

TEST_F(TaskWorkerTest, WorkerProgressReachesMainThreadObserversInOrder) {
    constexpr int kSteps = 200;
    Task *task = MakeLoose();
    std::vector<double> seen;
    const std::string id = Class_ConvertToInstanceId(task);
    NotificationCenter_AddInstanceObserver("Task", "Status", id.c_str(), &seen, OnStatus);
    Task_SetWorkerMode(task, true);
    Task_Start(task);
    Pump();

    std::atomic<bool> done{false};
    std::atomic<int> errorsSeenByWorker{-1};
    std::thread worker([&] {
        for (int i = 1; i <= kSteps; ++i) {
            Task_SetProgress(task, static_cast<double>(i) / kSteps);
            if (i == kSteps / 2)
                Task_AddError(task, "W_Error_Half");
        }
        errorsSeenByWorker = Task_GetErrorCount(task);
        done = true;
        Thread_WakeForEvent(Thread_GetMainId());
    });
    while (!done)
        if (!NotificationCenter_Pump())
            Thread_Sleep(100); // woken by the worker's next fire
    worker.join();
    Pump();

    ASSERT_EQ(seen.size(), static_cast<size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i)
        EXPECT_EQ(seen[i], static_cast<double>(i + 1) / kSteps) << i;
    double recorded = 0;
    EXPECT_TRUE(Dictionary_GetFloat64ByKey(Task_GetStatus(task), "progress", &recorded));
    EXPECT_EQ(recorded, 1.0);
    EXPECT_EQ(errorsSeenByWorker, 1);
    EXPECT_TRUE(Task_HasError(task, "W_Error_Half"));
    NotificationCenter_RemoveInstanceObserver("Task", "Status", id.c_str(), &seen, OnStatus);
}

} // namespace
