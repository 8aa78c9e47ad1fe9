// tsan
// The restore-point task with a stand-in snapper that records its arguments (and prints a snapshot number, or fails
// as told) in one record with the actions the task runs, so that the order of opening, actions and closing shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/eventqueue.h"
#include "core/platform-restorepoint.h"
#include "core/registry.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/restorepointtask.h"
#include "workflow/tasks/wfrundoc.h"

namespace {

class RestorePointTaskTest : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        setenv("XJQ_REGISTRY_ROOT", (folder / "store").c_str(), 1);
        workflow->Load(R"({"one": {}, "two": {}, "bad": {"addError": "Test_Error_Bad"}})");
        // The line is written when the workflow creates an action's task. The loose task under
        // test is not made this way, so Run watches it itself and it leaves no "action" line.
        workflow->onCreate = [this](Task *task) {
            Watch(task);
            Record(std::string("action ") + Task_GetName(task));
        };
        StandIn("echo 7");
        if (geteuid() != 0 && needsRoot)
            GTEST_SKIP() << "opening a restore point needs root";
    }
    // The environment variable belongs to the process and would otherwise carry this test's folder
    // into later tests.
    void TearDown() override {
        TaskFixture::TearDown();
        Platform_SetRestorePointProgramForTesting(nullptr);
        unsetenv("XJQ_REGISTRY_ROOT");
    }

public:
    // Makes the stand-in: it records "snapper" and its arguments, each in brackets, then runs the body.
    void StandIn(const std::string &body) {
        const std::string path = (folder / "snapper").string();
        // Only the argument line is redirected, and it is appended so that earlier lines stay. The
        // body runs outside the braces, so its output and exit status reach the caller: "delete 7"
        // records "snapper [delete] [7]" and still prints what the body echoes.
        xjqtest::WriteText(path, "#!/bin/sh\n{ printf snapper; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                                 "echo; } >> '" +
                                     record() + "'\n" + body + "\n");
        chmod(path.c_str(), 0755);
        Platform_SetRestorePointProgramForTesting(path.c_str());
    }
    std::string record() const { return (folder / "record").string(); }
    void Record(const std::string &line) const {
        xjqtest::WriteText(record(), xjqtest::ReadText(record()) + line + "\n");
    }
    std::string Recorded() const { return xjqtest::ReadText(record()); }

    // A loose task of the "RestorePoint" row with the arguments, run until it completed and its closing call ran.
    Task *Run(const std::string &argsJson, const char *type = "RestorePoint") {
        Task *task = MakeLoose(argsJson.c_str());
        // The names in "actions" are looked up in this workflow, so it has to be set before the
        // start.
        Task_SetWorkflow(task, workflow->AsWorkflow());
        Watch(task);
        Task_SetType(task, TaskTypeDef_FindBuiltin(type));
        Task_Start(task);
        // A task that hangs ends the loop after 30 seconds and then fails the completion check
        // below instead of blocking the test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Task_IsCompleted(task) && std::chrono::steady_clock::now() < deadline)
            Step();
        // Completion can be seen before the closing snapper call has left its line, so the queue
        // is stepped a little longer.
        for (int i = 0; i < 20; ++i)
            Step();
        EXPECT_TRUE(Task_IsCompleted(task));
        return task;
    }
    static void Step() {
        Pump();
        EventQueue_Flush(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static std::string Errors(Task *task) {
        std::string text;
        for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
            text += std::string(i > 0 ? "," : "") + Task_GetError(task, i);
        return text;
    }
    // Starts from 0, so a status without an id reads as 0, which the tests take as "no snapshot".
    static double Id(Task *task) {
        double id = 0;
        Dictionary_GetFloat64ByKey(Task_GetStatus(task), "id", &id);
        return id;
    }
    size_t Logged(const std::string &text) const { return workflow->CountLog(text); }

    // Public because the row lambdas reach it and StandIn through a base-class pointer, which
    // protected access would not allow from a test's derived class.
    xjqtest::TempFolder folder{"restorepoint"};
    bool needsRoot = true;
};

class RestorePointUnprivilegedTest : public RestorePointTaskTest {
protected:
    // Set in the constructor because SetUp, which reads the flag, runs right after it.
    RestorePointUnprivilegedTest() { needsRoot = false; }
};

// The opening call up to the description's value; the trailing space lets a test append the
// bracketed name directly.
const char *const kPre = "snapper [--config] [root] [create] [--type] [pre] [--print-number] [--cleanup-algorithm] "
                         "[number] [--description] ";

TEST_F(RestorePointTaskTest, ActionsRunBetweenTheOpeningAndTheClosingSnapshot) {
    struct Row {
        const char *type;
        const char *more; // further arguments
        const char *userdata;
        const char *nested; // the text in the log lines
    } rows[] = {
        {"RestorePoint", "", "install", ""},
        {"restorePointSet", R"(, "operation": "UnInstall")", "uninstall", ""},
        {"RestorePoint", R"(, "operation": "remove")", "install", ""},
        {"RestorePoint", R"(, "operation": "UNINSTALL", "nested": true)", "uninstall", "nested "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.more);
        std::filesystem::remove(record());
        workflow->log.clear();
        Task *task =
            Run(std::string(R"({"name": "Setup 'x' \"y\"", "actions": ["one", "two"])") + row.more + "}", row.type);
        EXPECT_EQ(Errors(task), "");
        EXPECT_EQ(Id(task), 7);
        // Comparing the whole record proves the order as well as the arguments: the 7 printed by
        // the opening call must come back as the closing call's --pre-number.
        EXPECT_EQ(Recorded(), std::string(kPre) + "[Setup 'x' \"y\"] [--userdata] [operation=" + row.userdata +
                                  "]\naction one\naction two\n"
                                  "snapper [--config] [root] [create] [--type] [post] [--pre-number] [7] "
                                  "[--description] [Setup 'x' \"y\"]\n");
        // The number here is the operation, 1 for uninstall and 0 for install, whereas the
        // "Ending" line below carries the snapshot number.
        EXPECT_EQ(Logged(std::string("Setting ") + row.nested + "restore point - Setup 'x' \"y\" (" +
                         (row.userdata[0] == 'u' ? "1" : "0") + ")"),
                  1u);
        EXPECT_EQ(Logged(std::string("Ending ") + row.nested + "restore point - Setup 'x' \"y\" (7)"), 1u);
    }
}

TEST_F(RestorePointTaskTest, AFailingActionFailsTheTaskAndDeletesTheOpeningSnapshot) {
    Run(R"({"name": "n", "actions": ["bad", "one"]})");
    EXPECT_NE(Last("loose", "Complete").find("Test_Error_Bad"), std::string::npos) << Last("loose", "Complete");
    // "one" is absent because the failure of "bad" stops the sequence, and the snapshot is deleted
    // where a success would add a "post" one.
    EXPECT_EQ(Recorded(), std::string(kPre) + "[n] [--userdata] [operation=install]\naction bad\n"
                                              "snapper [--config] [root] [delete] [7]\n");
    EXPECT_EQ(Logged("Cancelling restore point - n (7)"), 1u);
}

TEST_F(RestorePointTaskTest, TheNameIsCutTo255Characters) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 code units
    // The limit counts UTF-16 units and does not split a pair: 254 + 2 = 256 is too long, so the
    // emoji goes entirely and 254 remain, while 253 + 2 = 255 just fits.
    struct Row {
        std::string name;
        std::string kept;
    } rows[] = {
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(254, 'a') + emoji, std::string(254, 'a')},
        {std::string(253, 'a') + emoji, std::string(253, 'a') + emoji},
    };
    for (const Row &row : rows) {
        std::filesystem::remove(record());
        Run(R"({"name": ")" + row.name + R"(", "actions": ["one"]})");
        // The closing call repeats the name, so the comparison stops at the first line.
        EXPECT_EQ(Recorded().substr(0, Recorded().find('\n')),
                  std::string(kPre) + "[" + row.kept + "] [--userdata] [operation=install]");
    }
}

// Without a restore point the actions still run and the task succeeds; nothing is closed that was not opened.
TEST_F(RestorePointTaskTest, MachinesWithoutRestorePointsStillRunTheActions) {
    struct Row {
        const char *what;
        std::function<void(RestorePointTaskTest *)> given;
        const char *recorded;
        const char *logged;
    } rows[] = {
        {"the shadow copy service is disabled",
         [](RestorePointTaskTest *) {
             ASSERT_TRUE(Registry_WriteDword("default", "machine", "SYSTEM\\CurrentControlSet\\Services\\VSS",
                                             "default", "Start", 4));
         },
         "action one\n", "Volume Shadow Service is disabled"},
        {"no snapper",
         [](RestorePointTaskTest *self) {
             Platform_SetRestorePointProgramForTesting((self->folder / "nothing").c_str());
         },
         "action one\n", "System restore not installed"},
        {"no root configuration",
         [](RestorePointTaskTest *self) { self->StandIn("echo 'Unknown config.' >&2; exit 1"); }, "pre\naction one\n",
         "System restore is turned off"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(record());
        // Drops the service value written by the first row, which would otherwise disable restore
        // points for the rows after it.
        std::filesystem::remove_all(folder / "store");
        workflow->log.clear();
        StandIn("echo 7");
        row.given(this);
        Task *task = Run(R"({"name": "n", "actions": ["one"]})");
        EXPECT_EQ(Errors(task), "");
        EXPECT_EQ(Id(task), 0);
        std::string recorded = Recorded();
        // Shortens a full opening call to "pre" and keeps the rest from the newline on, giving for
        // example "pre\naction one\n".
        if (recorded.rfind(kPre, 0) == 0)
            recorded = "pre" + recorded.substr(recorded.find('\n'));
        EXPECT_EQ(recorded, row.recorded);
        EXPECT_EQ(Logged(row.logged), 1u);
        EXPECT_EQ(Logged("Ending"), 0u);
    }
}

// A refused or failed opening runs no action and closes nothing: snapshot 0 is never named.
TEST_F(RestorePointTaskTest, AFailedOpeningRunsNoActionAndClosesNothing) {
    // Missing arguments leave an empty record because they are refused before snapper is called.
    // Output without a number counts as a failed opening even though the exit status is 0.
    struct Row {
        const char *what;
        const char *body;
        const char *args;
        const char *errors;
        const char *recorded;
    } rows[] = {
        {"snapper fails", "echo 'disk full' >&2; exit 3", R"({"name": "n", "actions": ["one"]})",
         "RestorePoint_Error_Set", "pre\n"},
        {"snapper prints no number", "echo none", R"({"name": "n", "actions": ["one"]})", "RestorePoint_Error_Set",
         "pre\n"},
        {"no actions", "echo 7", R"({"name": "n"})", "Task_Error_MissingArg", ""},
        {"no name", "echo 7", R"({"actions": ["one"]})", "Task_Error_MissingArg", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(record());
        StandIn(row.body);
        Task *task = Run(row.args);
        EXPECT_EQ(Errors(task), row.errors);
        std::string recorded = Recorded();
        if (recorded.rfind(kPre, 0) == 0)
            recorded = "pre" + recorded.substr(recorded.find('\n'));
        EXPECT_EQ(recorded, row.recorded);
    }
    EXPECT_EQ(Logged("Failed to set restore point (3)"), 1u);
    EXPECT_EQ(Logged("actions argument not defined"), 1u);
}

// wf-run as the user nobody: the task refuses before anything is opened, and the action never runs.
TEST_F(RestorePointUnprivilegedTest, OnlyAnElevatedProcessMayOpenOne) {
    // The user nobody has to get into the folder, which serves as its home and holds the document.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
    xjqtest::WriteText(folder / "doc.yaml", "start: {type: RestorePoint, name: n, actions: [one], failure: after}\n"
                                            "one: {type: Log, message: one}\nafter: {type: Log, message: after}\n"
                                            "load: {type: Status}\nunload: {type: Status}\n");
    // Root drops its user, group and supplementary groups for the child; another user is
    // unprivileged already and needs no prefix.
    const std::string prefix =
        geteuid() == 0 ? "HOME=" + folder.Path().string() + " setpriv --reuid=65534 --regid=65534 --clear-groups "
                       : std::string();
    // "failure" leads to "after", whose success ends the event with rc=0; the missing "one" line
    // shows that the action did not run.
    EXPECT_EQ(tasktest::RunWorkflowFile(folder / "doc.yaml", prefix),
              "start!Platform_Error_AccessDenied\nafter\nrc=0\n");
}

} // namespace
