// The launch and close task types against programs with X11 windows, on the virtual X server the test runs on:
// waiting for a program's window, and closing programs that obey or ignore the window manager's close request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/platform-machine.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "support/scopedvariable.h"
#include "workflow/tasks/childtaskfixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kChild = tasktest::ChildProgramPath();

class LaunchWindowTest : public tasktest::ChildTaskFixture {
protected:
    void SetUp() override {
        if (getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no display";
        ChildTaskFixture::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped())
            ChildTaskFixture::TearDown();
    }
    // A child with a window; its handle once the window is there.
    PlatformProcessHandle &StartWindow(const char *arguments) {
        PlatformProcessHandle &child = StartChild(kChild, arguments);
        for (int round = 0; round < 1000 && Platform_FindWindow(nullptr, nullptr, true, child.pid) == 0; round++)
            usleep(10000);
        EXPECT_NE(Platform_FindWindow(nullptr, nullptr, true, child.pid), 0u) << "the child's window showed";
        return child;
    }
};

// Only the window can end the first wait before its time is up, and only the time the second before the program
// ends: both limits are a hang's, so that a start the machine starves is never taken for the other ending.
TEST_F(LaunchWindowTest, WaitForVisibleEndsWhenTheWindowShowsOrTheTimeIsUp) {
    // As root a program starts as the invoking user; the test names itself as that user.
    xjqtest::ScopedVariable user("SUDO_UID", std::to_string(getuid()).c_str());
    constexpr double kHang = 100;
    struct Row {
        const char *arguments;
        double timeout;
        double atLeast;
    } rows[] = {
        {"--window=800 --sleep=300000", kHang, 0.7},
        {"--sleep=300000", 1.5, 1.4},
    };
    for (const Row &row : rows) {
        const double start = Time_GetMonotonic();
        Task *task =
            Run("Launch",
                std::string(R"({"path": ")") + kChild + R"(", "arguments": ")" + row.arguments +
                    R"(", "waitForVisible": true, "waitForVisibleTimeout": )" + std::to_string(row.timeout) + "}",
                kHang + 10);
        const double took = Time_GetMonotonic() - start;
        EXPECT_TRUE(Task_IsCompleted(task)) << row.arguments;
        EXPECT_EQ(Task_GetErrorCount(task), 0) << row.arguments;
        EXPECT_GE(took, row.atLeast) << row.arguments;
        EXPECT_LT(took, kHang) << row.arguments;
        double pid = 0;
        EXPECT_TRUE(Dictionary_GetFloat64ByKey(Task_GetStatus(task), "processId", &pid)) << row.arguments;
        PlatformProcessHandle child;
        if (Platform_OpenProcess(static_cast<uint32_t>(pid), &child)) {
            EXPECT_TRUE(Platform_IsProcessRunning(child)) << "the program runs on";
            Platform_TerminateProcess(child, 1);
            Platform_CloseProcess(&child);
        }
    }
}

// The program that obeys is given far longer than it needs, so that only its own exit can end it however starved the
// machine is: the task answers as soon as the program has gone. The one that ignores the request is ended after the
// wait.
TEST_F(LaunchWindowTest, CloseAsksTheWindowsThenEndsAProgramThatIgnoresThem) {
    constexpr double kObeyWait = 60;
    struct Row {
        const char *arguments;
        double wait;
        uint32_t exitCode;
    } rows[] = {
        {"--window=0 --exit=7", kObeyWait, 7},            // closes itself when asked
        {"--window=0 --exit=7 --ignore-close", 0.5, 137}, // ended after the wait
    };
    for (const Row &row : rows) {
        PlatformProcessHandle &child = StartWindow(row.arguments);
        fired.clear();
        const double start = Time_GetMonotonic();
        Task *task = Run("ProcessClose",
                         R"({"processId": )" + std::to_string(child.pid) + R"(, "waitForClose": )" +
                             std::to_string(row.wait) + R"(, "closed": "yes", "notClosed": "no"})",
                         2 * kObeyWait);
        const double took = Time_GetMonotonic() - start;
        EXPECT_EQ(Outcome(), "yes") << row.arguments;
        EXPECT_EQ(Task_GetErrorCount(task), 0) << row.arguments;
        // Once the wait has answered, the exit code is there to read.
        ASSERT_TRUE(Platform_WaitProcess(child, -1)) << row.arguments;
        uint32_t code = 0;
        EXPECT_TRUE(Platform_GetProcessExitCode(child, &code));
        EXPECT_EQ(code, row.exitCode) << row.arguments;
        if (row.exitCode == 137) {
            EXPECT_GE(took, 0.9) << "a wait below 1 s counts as 1 s";
        }
    }
}

} // namespace
