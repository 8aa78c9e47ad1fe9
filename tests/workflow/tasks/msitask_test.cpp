// tsan
// The installer task against the replay engine, which plays a script of installer messages and records what it was
// given and how each message was answered in the log file: through wf-run for events, progress, properties and error
// mapping, and in process for a task released while its installation runs.
#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "support/testutil.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/msinstaller.h"
#include "workflow/tasks/msitask.h"
#include "workflow/tasks/wfrundoc.h"

namespace {

namespace fs = std::filesystem;

// A package that installs: progress reset to 100 ticks, an action whose data messages advance 25 ticks each, and two
// progress reports of 50.
constexpr const char *kInstalls = R"({"messages": [
    {"kind": "Initialize", "text": "init"},
    {"kind": "Progress", "text": "1: 0 2: 100 3: 0 4: 0 "},
    {"kind": "ActionStart", "text": "Action 12:00:00: InstallFiles. Copying new files"},
    {"kind": "Progress", "text": "1: 1 2: 25 3: 1 "},
    {"kind": "ActionData", "text": "File: a.txt"},
    {"kind": "Progress", "text": "1: 2 2: 50 "},
    {"kind": 184549376, "text": "1: 0 2: 1033"},
    {"kind": 83886080, "text": "in use"},
    {"kind": "Progress", "text": "not a progress message"},
    {"kind": "ActionStart", "text": "NoDescription"},
    {"kind": "Progress", "text": "1: 2 2: 50 "},
    {"kind": "Terminate", "text": "done"}], "exitCode": 0})";

class MsiRunTest : public ::testing::Test {
protected:
    // Runs the document's "start" task (plus load and unload; or the events given) with the script replayed; the
    // task summary.
    std::string Run(const std::string &start, const std::string &script, const std::string &events = "") {
        xjqtest::WriteText(folder / "script.json", script);
        xjqtest::WriteText(folder / "doc.yaml", "start: " + start + "\nload: {type: Status}\nunload: {type: Status}\n");
        return tasktest::RunWorkflowFile(folder / "doc.yaml", "",
                                         "--msi-replay " + (folder / "script.json").string() + " " + events);
    }
    std::string Lines() {
        return xjqtest::CommandOutput("python3 " + std::string(XJQ_TEST_DATA_DIR) + "/workflow/tasks/msilines.py " +
                                      (folder / "doc.yaml.lines").string());
    }
    std::string Log() { return fs::exists(log()) ? xjqtest::ReadText(log()) : "<none>"; }
    std::string log() const { return (folder / "msi.log").string(); }

    xjqtest::TempFolder folder{"msitask"};
};

TEST_F(MsiRunTest, AnInstallReportsItsEventsAndItsProgressClimbsToOne) {
    const std::string start = "{type: MSI, path: /opt/pkg/../pkg.msi, logFilename: " + log() +
                              ", properties: {INSTALLDIR: '/opt/My App', QUIET: true, TITLE: 'say \"hi\"', "
                              "EVIL: 'x\" ADDLOCAL=ALL \"', PLAIN: v}}";
    EXPECT_EQ(Run(start, kInstalls), "start\nrc=0\n");
    // Files in use is outside the handler's filter; common data and a text that is no progress message fire nothing.
    // Each advancing ActionData fires its progress before its own event.
    EXPECT_EQ(Lines(), "events 11 1 9 1 1 10 1 9 1 12\n"
                       "progress 0 0 0.25 0.75 1 1\n"
                       "status Copying new files\n");
    // Blanks and quotes are quoted by the installer's rule, so each value stays one property; the package path is
    // canonical; silent means no installer interface (level 2). The answers: 0 leaves a message to the installer.
    EXPECT_EQ(Log(), "install /opt/pkg.msi [INSTALLDIR=\"/opt/My App\" QUIET TITLE=\"say \"\"hi\"\"\" "
                     "EVIL=\"x\"\" ADDLOCAL=ALL \"\"\" PLAIN=v] ui 2\n"
                     "answer Initialize 1\nanswer Progress 1\nanswer ActionStart 1\nanswer Progress 1\n"
                     "answer ActionData 1\nanswer Progress 1\nanswer Unknown 0\nanswer Progress 1\n"
                     "answer ActionStart 1\nanswer Progress 1\nanswer Terminate 1\nexit 0\n");
    // A second run appends to the same log; "silent" false keeps the installer's own interface.
    EXPECT_EQ(Run("{type: MSI, path: /p.msi, silent: 'false', logFilename: " + log() + "}",
                  R"({"messages": [], "exitCode": 0})"),
              "start\nrc=0\n");
    EXPECT_EQ(xjqtest::CountOf(Log(), "install "), 2u);
    EXPECT_NE(Log().find("install /p.msi [] ui 1\nexit 0\n"), std::string::npos);
}

TEST_F(MsiRunTest, FailuresMapToTheirIdentifiers) {
    // Each task is an event of its own; the script's exit code holds for all of them.
    struct Row {
        int exitCode;
        const char *document;
        const char *expected;
    } rows[] = {
        {1603,
         "{type: MSI, path: /p.msi, errorMap: {'1603': Setup_Error_Fatal}}\n"
         // A code the map lacks still fails, with the default identifier.
         "t1: {type: MSI, path: /p.msi, errorMap: {'1618': Setup_Error_Busy}}",
         "start!Setup_Error_Fatal\nt1!MsiError_Install\nrc=1\n"},
        {3010, "{type: MSI, path: /p.msi}", "start!MsiError_Install\nrc=1\n"},
        {0,
         "{type: MSI, path: /p.msi, errorMap: {'0': Setup_Error_Never}}\n"
         "t1: {type: MSI}\n"
         // A property name that would change the command line is refused before anything runs.
         "t2: {type: MSI, path: /p.msi, properties: {'A B': x}}\n"
         "t3: {type: MSI, path: /p.msi, properties: {'A=B': x}}",
         "start\nt1!Task_Error_MissingArg\nt2!Task_Error_InvalidArg\nt3!Task_Error_InvalidArg\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Run(row.document, R"({"messages": [], "exitCode": )" + std::to_string(row.exitCode) + "}",
                      "--event start --event t1 --event t2 --event t3"),
                  row.expected)
            << row.document;
}

TEST_F(MsiRunTest, WithoutAnInstallerTheTaskFailsHonestly) {
    xjqtest::WriteText(folder / "doc.yaml", "start: {type: MSI, path: /p.msi, failure: fell}\n"
                                            "fell: {type: Log, message: fell}\n"
                                            "load: {type: Status}\nunload: {type: Status}\n");
    EXPECT_EQ(tasktest::RunWorkflowFile(folder / "doc.yaml"), "start!MsiError_Install\nfell\nrc=0\n");
}

TEST(MsiProgress, MessagesReadIntoFourFields) {
    struct Row {
        const char *text;
        bool valid;
        int32_t fields[4];
    } rows[] = {
        {"1: 0 2: 1500 3: 0 4: 1 ", true, {0, 1500, 0, 1}},
        {"1: 0 2: 0x10 3: 010 4: 1", true, {0, 16, 8, 1}},
        {"1:1 2:25 3:1 4:9", true, {1, 25, 1, 0}}, // kind 1 stops after field 3
        {"1: 2 2: 50 3: 7", true, {2, 50, 0, 0}},  // kind 2 stops after field 2
        {"1: 3 2: 70", true, {3, 70, 0, 0}},
        {"1: 0", true, {0, 0, 0, 0}},
        {"", false, {}},
        {"5: 1", false, {}},
        {"1: x", false, {}},
        {"1: 0 2: -5", false, {}},
        {"Copying files", false, {}},
    };
    for (const Row &row : rows) {
        int32_t fields[4] = {-1, -1, -1, -1};
        EXPECT_EQ(MSInstaller_ParseProgress(row.text, fields), row.valid) << row.text;
        if (row.valid) {
            EXPECT_EQ(std::vector<int32_t>(fields, fields + 4), std::vector<int32_t>(row.fields, row.fields + 4))
                << row.text;
        }
    }
}

// A task released while its installation waits for a message: the release returns at once, and the installer's
// next message is answered "cancel", which ends the installation with 1602.
bool OnEvent(void *user, const char *, const char *, const char *, Dictionary *) {
    *static_cast<bool *>(user) = true;
    return true;
}

class MsiReleaseTest : public tasktest::TaskFixture {
protected:
    void TearDown() override {
        MSInstaller_SetEngine(nullptr);
        TaskFixture::TearDown();
    }
    xjqtest::TempFolder folder{"msirelease"};
};

TEST_F(MsiReleaseTest, ReleasingDuringAnInstallCancelsItAtTheNextMessage) {
    const fs::path gate = folder / "gate";
    const fs::path log = folder / "msi.log";
    xjqtest::WriteText(folder / "script.json", R"({"messages": [{"kind": "Initialize", "text": "init"},
        {"kind": "ActionStart", "text": "a. b", "waitFor": ")" +
                                                   gate.string() + R"("},
        {"kind": "Terminate", "text": "done"}], "exitCode": 0})");
    MSInstaller_UseReplayEngine((folder / "script.json").c_str());

    bool initialized = false, completed = false;
    NotificationCenter_AddObserver("MSInstaller", "Event", &initialized, OnEvent);
    NotificationCenter_AddObserver("MSInstaller", "Complete", &completed, OnEvent);
    Task *task = Task_Create();
    Task_SetName(task, "install");
    Dictionary_SetStringByKey(Task_GetArgs(task), "path", "/p.msi");
    Dictionary_SetStringByKey(Task_GetArgs(task), "logFilename", log.c_str());
    Task_SetType(task, TaskTypeDef_FindBuiltin("MSI"));
    Task_Start(task);
    ASSERT_TRUE(RunUntil([&] { return initialized; }));
    // The installation now waits for the gate, which only opens after the release has returned: a release that waited
    // for the installation would find it ended.
    Task_Release(&task);
    EXPECT_EQ(xjqtest::ReadText(log).find("exit"), std::string::npos) << xjqtest::ReadText(log);
    xjqtest::WriteText(gate, "");
    EXPECT_TRUE(RunUntil([&] { return xjqtest::ReadText(log).find("exit") != std::string::npos; }, 30000));
    EXPECT_EQ(xjqtest::ReadText(log), "install /p.msi [] ui 2\nanswer Initialize 1\nanswer ActionStart 2\nexit 1602\n");
    // The install thread is joined from the main event queue; the object goes with it (a leak would be reported). The
    // join is queued before the completion goes out, so the round that delivers the completion runs the join too.
    EXPECT_TRUE(RunUntil([&] { return completed; }, 30000));
    NotificationCenter_RemoveObserver("MSInstaller", "Complete", &completed, OnEvent);
    NotificationCenter_RemoveObserver("MSInstaller", "Event", &initialized, OnEvent);
}

} // namespace
