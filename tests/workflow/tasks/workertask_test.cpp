// tsan
// WorkerTask driven through a task of the engine: a refused prepare, work on the thread with progress and the
// cancelled check, a cancel with and without a cancel callback, a task let go while its work still runs, and a
// thread that cannot be started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasks/workertask.h"

namespace {

// What the test handler's work does; set by each test before the task starts.
struct Script {
    bool prepareRefuses = false;
    bool withCancel = false;
    std::atomic<bool> release{false};     // the work waits for this (or for its stop flag)
    std::atomic<bool> workStarted{false}; // set by the work when it runs
    std::atomic<bool> workEnded{false};
    std::atomic<int> finishCalls{0};
    std::atomic<bool> sawCancelled{false};
};
Script *gScript = nullptr;

struct BlockingTask : TaskHandler {
    static constexpr uint32_t kClassId = 0x7e57b10c;
    WorkerTask *worker;
    std::atomic<bool> stop;
    ~BlockingTask() { WorkerTask_Release(&worker); }
};

bool Prepare(WorkerTask *worker, void *) {
    if (gScript->prepareRefuses)
        return WorkerTask_RequireArg(worker, "missing");
    return true;
}

void Work(WorkerTask *worker, void *user) {
    BlockingTask *handler = static_cast<BlockingTask *>(user);
    gScript->workStarted = true;
    Task_SetProgress(handler->task, 0.5);
    for (int i = 0; i < 5000 && !gScript->release && !handler->stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gScript->sawCancelled = Task_IsCancelled(handler->task);
    WorkerTask_SetError(worker, "%s_%s", "Test", "WorkError");
    gScript->workEnded = true;
}

bool Cancel(WorkerTask *, void *user) {
    BlockingTask *handler = static_cast<BlockingTask *>(user);
    Task_AddError(handler->task, Task_Error_Cancelled);
    handler->stop = true;
    return true;
}

void Finish(WorkerTask *worker, void *) {
    gScript->finishCalls++;
    WorkerTask_FinishTask(worker);
}

void *BlockingTask_Create(Task *task) {
    BlockingTask *handler = TaskHandler_New<BlockingTask>(task, WorkerTask_IgnoreStart);
    handler->worker = WorkerTask_Create();
    WorkerTask_SetTask(handler->worker, task);
    WorkerTask_SetPrepareCallback(handler->worker, handler, Prepare);
    WorkerTask_SetWorkCallback(handler->worker, handler, Work);
    if (gScript->withCancel)
        WorkerTask_SetCancelCallback(handler->worker, handler, Cancel);
    WorkerTask_SetFinishCallback(handler->worker, handler, Finish);
    return handler;
}

const TaskTypeDef kBlockingType{"Blocking", BlockingTask_Create, TaskHandler_AddRef, TaskHandler_Release};

bool RefuseStart(Thread **thread, void *, uint64_t (*)(void *)) {
    *thread = nullptr;
    return false;
}

class WorkerTaskTest : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        gScript = &script;
    }
    void TearDown() override {
        script.release = true;
        RunUntil([] { return false; }, 20);
        TaskFixture::TearDown();
        WorkerTask_SetThreadStarter(nullptr);
        gScript = nullptr;
    }
    Task *StartBlocking() {
        Task *task = MakeLoose();
        Watch(task);
        Task_SetType(task, &kBlockingType);
        Task_Start(task);
        return task;
    }
    int Count(const char *notification) const {
        int count = 0;
        for (const tasktest::Fired &f : fired)
            count += f.notification == notification;
        return count;
    }
    Script script;
};

TEST_F(WorkerTaskTest, ARefusingPrepareFinishesAtOnceWithoutAThread) {
    script.prepareRefuses = true;
    Task *task = StartBlocking();
    Pump();
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_TRUE(Task_HasError(task, Task_Error_MissingArg));
    EXPECT_EQ(script.finishCalls, 1);
    EXPECT_FALSE(script.workStarted);
    EXPECT_EQ(workflow->CountLog("missing argument not defined"), 1u);
}

TEST_F(WorkerTaskTest, WorkRunsOnItsThreadAndFinishRecordsItsError) {
    script.release = true;
    Task *task = StartBlocking();
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(task); }));
    Pump();
    EXPECT_TRUE(Task_HasError(task, "Test_WorkError"));
    EXPECT_EQ(script.finishCalls, 1);
    EXPECT_FALSE(script.sawCancelled);
    // The progress set from the thread reached the task's status.
    bool sawProgress = false;
    for (const tasktest::Fired &f : fired)
        sawProgress = sawProgress || (f.notification == "Status" && f.info.find("0.5") != std::string::npos);
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(Count("Complete"), 1);
}

TEST_F(WorkerTaskTest, CancelWithACallbackEndsOnceAfterTheWorkWithOnlyCancelled) {
    script.withCancel = true;
    Task *task = StartBlocking();
    ASSERT_TRUE(RunUntil([&] { return script.workStarted.load(); }));
    EXPECT_TRUE(Task_Cancel(task));
    EXPECT_FALSE(Task_IsCompleted(task));
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(task); }));
    Pump();
    EXPECT_TRUE(script.sawCancelled);
    EXPECT_EQ(Task_GetErrorCount(task), 1);
    EXPECT_TRUE(Task_HasError(task, Task_Error_Cancelled));
    EXPECT_EQ(Count("Complete"), 1);
    EXPECT_EQ(script.finishCalls, 1);
}

// The workflow lets the cancelled task go while its work still runs: the thread's own references keep the handler's
// fields until the finish event, and then everything is freed (ASan and the ThreadSanitizer step watch this).
TEST_F(WorkerTaskTest, ATaskLetGoAfterACallbackLessCancelFreesNothingUnderTheThread) {
    Task *task = Task_Create();
    Task_SetName(task, "dropped");
    Watch(task);
    Task_SetType(task, &kBlockingType);
    Task_Start(task);
    ASSERT_TRUE(RunUntil([&] { return script.workStarted.load(); }));
    EXPECT_TRUE(Task_Cancel(task));
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_TRUE(Task_IsCancelled(task));
    Task_Release(&task);
    script.release = true;
    ASSERT_TRUE(RunUntil([&] { return script.workEnded.load(); }));
    RunUntil([] { return false; }, 50);
    // The finish callback is not told about a task that had already completed.
    EXPECT_EQ(script.finishCalls, 0);
    EXPECT_EQ(Count("Complete"), 1);
}

TEST_F(WorkerTaskTest, AThreadThatCannotStartEndsTheTaskOnceWithAnError) {
    WorkerTask_SetThreadStarter(RefuseStart);
    Task *task = StartBlocking();
    Pump();
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_TRUE(Task_HasError(task, WorkerTask_Error_ThreadStart));
    EXPECT_EQ(Count("Complete"), 1);
    EXPECT_FALSE(script.workStarted);
}

} // namespace
