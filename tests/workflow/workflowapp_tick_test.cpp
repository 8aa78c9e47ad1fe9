// The workflow application while it runs and at its end: the once-a-second status, shutdown at once, deferred or
// left to the other process, bandwidth limits, worker exit, the restart argument text and the implode default.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "support/fakeclock.h"
#include "workflow/taskfixture.h"
#include "workflow/taskrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

// One notification as Record saw it. The info is turned into text during delivery, so a test can
// still compare it after the sender has released the dictionary; "-" stands for a null info.
struct Seen {
    std::string notification;
    std::string target;
    std::string info;
};

// Start and Stop both walk this list, so each observer added is also removed. Only notifications
// sent as "WorkflowApp" are recorded, those a test fires under that name included.
constexpr const char *kObserved[] = {"Status", "Shutdown"};

class TickTest : public ::testing::Test {
protected:
    void SetUp() override { Start("prog"); }
    void TearDown() override { Stop(); }
    void Start(const char *commandLine) {
        tasktest::StartAppServices(commandLine);
        for (const char *name : kObserved)
            NotificationCenter_AddObserver("WorkflowApp", name, this, Record);
    }
    // Pumps first, while the observers are still registered, so that what is queued reaches this
    // test and not the next one. The exit code is put back to 0 because the shutdown tests ask for
    // others.
    void Stop() {
        Pump();
        for (const char *name : kObserved)
            NotificationCenter_RemoveObserver("WorkflowApp", name, this, Record);
        WorkflowApp_Uninit();
        Core_SetExitCode(0);
        Interop_Uninit();
        tasktest::StopServices();
    }
    void Restart(const char *commandLine) {
        Stop();
        // Cleared only after Stop, whose pump may still record notifications of the old run.
        seen.clear();
        Start(commandLine);
    }
    static bool Record(void *user, const char *, const char *notification, const char *target, Dictionary *info) {
        static_cast<TickTest *>(user)->seen.push_back(
            {notification, target, info != nullptr ? xjqtest::DescribeDictionary(info) : "-"});
        return true;
    }
    // Delivers until nothing is left; the limit of 1000 rounds keeps a handler that queues a new
    // notification each time from hanging the test.
    static void Pump() {
        for (int round = 0; round < 1000 && NotificationCenter_Pump(); ++round) {
        }
    }
    static void Fire(const char *sender, const char *notification, const char *target, const char *json) {
        Dictionary *root = tasktest::ParseJson(json);
        NotificationCenter_Fire(sender, notification, target, Dictionary_Unwrap(root));
        Dictionary_Release(&root);
    }
    size_t Count(const char *notification) const {
        size_t n = 0;
        for (const Seen &s : seen)
            n += s.notification == notification;
        return n;
    }
    // As a member it is built before SetUp starts the services and outlives TearDown. Restart
    // leaves it alone, so time runs on across restarts within a test.
    xjqtest::FakeClock clock_{100};
    std::vector<Seen> seen;
};

TEST_F(TickTest, StatusIsFiredOnlyOnChangeAndAtMostOnceASecond) {
    // The advances add up: the ticks come at 100, 100.5, 100.7, 101, 102 and 103. The 10 bytes
    // read at 100.7 have to wait, as the last status went out at 100, and are reported at 101.
    struct Step {
        double advance;
        int64_t localReadBytes; // added before the tick
        size_t statusFires;     // in total after the tick
    } steps[] = {
        {0, 0, 1},    // the first figures are news
        {0.5, 0, 1},  // nothing changed
        {0.2, 10, 1}, // changed, but within the second
        {0.3, 0, 2},  // the second is over: the change goes out
        {1.0, 0, 2},  // nothing changed since
        {1.0, 5, 3},
    };
    for (const Step &step : steps) {
        clock_.Advance(step.advance);
        MeterPair_AddRead(WorkflowApp_GetLocalMeter(), step.localReadBytes);
        WorkflowApp_Tick();
        Pump();
        EXPECT_EQ(Count("Status"), step.statusFires) << "at " << clock_.Now();
    }
    ASSERT_FALSE(seen.empty());
    // The status carries the total, 10 + 5 = 15, and not what was added since the last one. No
    // remote limit was set, which shows as -1.
    EXPECT_NE(seen.back().info.find("localReadBytes:I15,localWriteBytes:I0"), std::string::npos) << seen.back().info;
    EXPECT_NE(seen.back().info.find("remoteWriteBandwidth:I-1"), std::string::npos) << seen.back().info;
}

// The request fired here is itself recorded, so a count of 1 means that the application has sent
// nothing of its own. Once no task but "global" runs, it sends a second Shutdown with "force"
// added. With "download" running the count stays 1 until that task completes, then becomes 2; a
// request already forced gets no second one.
TEST_F(TickTest, DeferredShutdownWaitsForRunningTasksAndCarriesEveryKey) {
    struct Row {
        const char *runningTask; // name of a task running besides "global", or null
        const char *info;
        size_t firesBeforeEnd; // Shutdown notifications seen while the task runs
    } rows[] = {
        {nullptr, R"({"exitCode": 3, "reason": "update"})", 2},
        {"download", R"({"exitCode": 3, "reason": "update"})", 1},
        {"download", R"({"exitCode": 3, "force": true})", 1},
    };
    for (const Row &row : rows) {
        Restart("prog");
        Fire("Task", "Start", "g", R"({"name": "global"})");
        if (row.runningTask != nullptr)
            Fire("Task", "Start", "t", (std::string(R"({"name": ")") + row.runningTask + "\"}").c_str());
        Fire("WorkflowApp", "Shutdown", "skin", row.info);
        EXPECT_TRUE(WorkflowApp_IsShutdownRequested());
        // The exit code is taken from the request at once, even while the shutdown itself still
        // waits.
        EXPECT_EQ(WorkflowApp_GetExitCode(), 3);
        // Several ticks, so that a deferred shutdown is seen to keep waiting, and one already sent
        // is seen not to repeat.
        for (int i = 0; i < 3; i++)
            WorkflowApp_Tick();
        EXPECT_EQ(Count("Shutdown"), row.firesBeforeEnd) << row.info;
        Fire("Task", "Complete", "t", "{}");
        WorkflowApp_Tick();
        const bool forced = std::string(row.info).find("force") != std::string::npos;
        ASSERT_EQ(Count("Shutdown"), forced ? 1u : 2u) << row.info;
        if (!forced) {
            EXPECT_EQ(seen.back().target, "skin");
            // The original keys and the target come through the wait unchanged, with "force"
            // appended; the 3 is a float because it was parsed from JSON.
            EXPECT_EQ(seen.back().info, R"(exitCode:F3,reason:S"update",force:Btrue)");
        }
    }
}

TEST_F(TickTest, AWorkerLeavesShutdownToTheOtherProcess) {
    struct Row {
        const char *info;
    } rows[] = {{R"({"isRemote": true})"}, {"{}"}, {R"({"canRemote": true, "exitCode": 4})"}};
    for (const Row &row : rows) {
        Restart("prog --wfworker");
        Fire("WorkflowApp", "Shutdown", nullptr, row.info);
        // Asked once, the worker ignores every later shutdown too, a forced one coming back included.
        Fire("WorkflowApp", "Shutdown", nullptr, R"({"canRemote": false, "exitCode": 5})");
        WorkflowApp_Tick();
        EXPECT_TRUE(WorkflowApp_IsShutdownRequested()) << row.info;
        // Neither the 4 nor the 5 from the requests becomes the worker's exit code.
        EXPECT_EQ(WorkflowApp_GetExitCode(), 0) << row.info;
        // Both are the ones fired above: the worker adds none of its own.
        EXPECT_EQ(Count("Shutdown"), 2u) << row.info;
    }
}

// A negative limit is stored as -1 and one from 0 to 1023 is raised to 1024, so {10, -2} reads
// back as 1024 and -1. The rows share one meter, and read is set before write, so a write setter
// that touched the other direction would show in the read figure.
TEST_F(TickTest, BandwidthLimitsKeepTheOtherDirection) {
    struct Row {
        int32_t read;
        int32_t write;
        int64_t expectedRead;
        int64_t expectedWrite;
    } rows[] = {{10, -2, 1024, -1}, {0, 5000, 1024, 5000}, {-1, 2048, -1, 2048}, {1023, 1024, 1024, 1024}};
    for (const Row &row : rows) {
        WorkflowApp_SetLocalReadBandwidth(row.read);
        WorkflowApp_SetLocalWriteBandwidth(row.write);
        int64_t read = 0;
        int64_t write = 0;
        MeterPair_GetBandwidth(WorkflowApp_GetLocalMeter(), &read, &write);
        EXPECT_EQ(read, row.expectedRead) << row.read;
        EXPECT_EQ(write, row.expectedWrite) << row.write;
    }
    // Only one key is given: the read limit must stay at its initial -1 while 10 is raised to
    // 1024.
    Fire("WorkflowApp", "RemoteLimit", nullptr, R"({"writeBandwidth": 10})");
    int64_t read = 0;
    int64_t write = 0;
    MeterPair_GetBandwidth(WorkflowApp_GetRemoteMeter(), &read, &write);
    EXPECT_EQ(read, -1);
    EXPECT_EQ(write, 1024);
    Fire("WorkflowApp", "RemoteLimit", nullptr, R"({"readBandwidth": 4096, "writeBandwidth": -1})");
    MeterPair_GetBandwidth(WorkflowApp_GetRemoteMeter(), &read, &write);
    EXPECT_EQ(read, 4096);
    EXPECT_EQ(write, -1);
}

TEST_F(TickTest, RestartArgumentsAndRequestsLastUntilUninit) {
    struct Row {
        std::vector<std::pair<const char *, bool>> added;
        const char *expected;
    } rows[] = {
        {{{"elevated", true}}, "--elevated"},
        {{{"elevated", true}, {"skin=a b", true}}, "--elevated --skin=a b"},
        {{{"plain", false}, {"x", true}}, "plain --x"},
    };
    for (const Row &row : rows) {
        // Arguments accumulate, so each row starts from an empty text. They are joined by a single
        // space, and a value holding a space is not quoted.
        WorkflowApp_SetRestartArguments("");
        for (auto [text, dashes] : row.added)
            WorkflowApp_AddRestartArgument(text, dashes);
        EXPECT_EQ(WorkflowApp_GetRestartArguments(), row.expected);
    }
    // The macro sees what the last row left behind.
    EXPECT_EQ(WorkflowApp_ExpandMacros("{restartArguments}"), "plain --x");
    EXPECT_EQ(WorkflowApp_GetRestartPath(), Platform_GetModulePath(nullptr));
    WorkflowApp_SetRestart(true);
    WorkflowApp_SetPreventSystemShutdown(true);
    WorkflowApp_SetImplodePath("/tmp/x");
    Restart("prog");
    EXPECT_FALSE(WorkflowApp_GetRestart());
    EXPECT_FALSE(WorkflowApp_GetPreventSystemShutdown());
    EXPECT_EQ(WorkflowApp_GetImplodePath(), "");
    EXPECT_EQ(WorkflowApp_GetRestartArguments(), "");
}

// Runs in two roles. The parent checks the default against its own path, then copies its program
// and runs this same test from the copy with XJQ_IMPLODE_CHILD set. The copy is needed because the
// child deletes the file it runs from.
TEST_F(TickTest, ImplodeDefaultNamesTheProgramOnlyWhileItsFileExists) {
    if (const char *path = getenv("XJQ_IMPLODE_CHILD")) {
        // The copy of the test program that the test below runs: its file is gone when it asks.
        std::filesystem::remove(path);
        // Set beforehand so that a failing default which cleared or replaced the path would be
        // noticed.
        WorkflowApp_SetImplodePath("kept");
        EXPECT_FALSE(WorkflowApp_ImplodeDefault());
        EXPECT_EQ(WorkflowApp_GetImplodePath(), "kept");
        return;
    }
    EXPECT_TRUE(WorkflowApp_ImplodeDefault());
    EXPECT_EQ(WorkflowApp_GetImplodePath(), Platform_GetModulePath(nullptr));

    xjqtest::TempFolder folder("implode");
    const std::filesystem::path copy = folder / "copy";
    std::filesystem::copy_file(Platform_GetModulePath(nullptr), copy);
    // The child's own output is discarded, which leaves its exit code as the only text to compare.
    const std::string command = "XJQ_IMPLODE_CHILD=" + copy.string() + " " + copy.string() +
                                " --gtest_filter=TickTest.ImplodeDefaultNamesTheProgramOnlyWhileItsFileExists "
                                ">/dev/null 2>&1; echo $?";
    EXPECT_EQ(xjqtest::CommandOutput(command), "0\n");
    // Shows that the child really took its branch: a filter that matches no test also exits with 0
    // by default, but would leave the copy in place.
    EXPECT_FALSE(std::filesystem::exists(copy));
}

bool RememberRunTask(void *user, const char *, const char *, const char *, Dictionary *info) {
    *static_cast<std::string *>(user) = Dictionary_GetOptionalStringByKey(info, "task").value_or("");
    return true;
}

// Every fetch fails at once, as a missing file does.
const TaskFetcher kFailingFetcher{
    nullptr,
    [](void *, TaskRequest *, const char *, bool, int32_t, int32_t *code, int32_t *extraCode) {
        *code = 964;
        *extraCode = 2;
        return false;
    },
    [](void *, TaskRequest *) {}};

// A worker whose peer leaves while its global run is active runs on until the run ends, then may exit.
TEST_F(TickTest, AWorkerExitsOnceItsPeerLeftAndNoGlobalRunIsActive) {
    Restart("prog --wfworker");
    EXPECT_FALSE(WorkflowApp_IsReadyToExit());
    clock_.SetStep(1);
    TaskRequest_SetFetcher(&kFailingFetcher);
    std::string taskId;
    // Registered before the run starts, since the task id it notes is the only handle for
    // cancelling the run later.
    NotificationCenter_AddObserver("WorkflowRun", "RunStart", &taskId, RememberRunTask);
    WorkflowApp_ObserveEndPoint("endpoint");
    // A run whose document cannot be fetched stays open for a retry.
    Fire("WorkflowRun", "Start", "requester", R"({"url": "file:///nonexistent/flow.yaml"})");
    for (int i = 0; i < 20; i++)
        WorkflowApp_Tick();
    ASSERT_TRUE(WorkflowApp_IsGlobalRunActive());
    // A disconnect counts only for the observed end point; this one names another.
    Fire("NotificationEndPoint", "Disconnected", "elsewhere", "{}");
    Fire("NotificationEndPoint", "Disconnected", "endpoint", "{}");
    WorkflowApp_Tick();
    // The peer has left, but the global run is still active and holds the worker.
    EXPECT_FALSE(WorkflowApp_IsReadyToExit());

    Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(taskId.c_str()));
    ASSERT_TRUE(Task_IsTask(task));
    Task_Cancel(task);
    // Cancelling need not end the run at once, so it is ticked until it does, at most 200 times.
    for (int i = 0; i < 200 && WorkflowApp_IsGlobalRunActive(); i++)
        WorkflowApp_Tick();
    EXPECT_FALSE(WorkflowApp_IsGlobalRunActive());
    // One more tick lets the application notice that the run is over.
    WorkflowApp_Tick();
    EXPECT_TRUE(WorkflowApp_IsReadyToExit());
    // The observer points at the local taskId, so it has to go before the test returns; the clock
    // step and the fetcher are put back for the tests that follow.
    NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", &taskId, RememberRunTask);
    clock_.SetStep(0);
    TaskRequest_SetFetcher(nullptr);
}

} // namespace
