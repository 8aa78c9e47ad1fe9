// The Launch task type: the judgement of exit codes by success codes and code maps, programs started through wf-run
// (exit codes, failed starts, the argument list as the program receives it), and an elevated start that the
// authorisation program refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform-process.h"
#include "support/scopedvariable.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/launchtask.h"
#include "workflow/tasks/wfrundoc.h"

namespace fs = std::filesystem;

namespace {

std::string ChildPath() {
    return (fs::path(XJQ_BINARY_DIR) / "tests" / "xjq_launchchild").string();
}

// The errors, then "?" and the warnings, of the task, joined by ','.
std::string Recorded(Task *task) {
    std::string text;
    for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
        text += std::string(i > 0 ? "," : "") + Task_GetError(task, i);
    if (Task_GetWarningCount(task) > 0)
        text += "?";
    for (int32_t i = 0; i < Task_GetWarningCount(task); i++)
        text += std::string(i > 0 ? "," : "") + Task_GetWarning(task, i);
    return text;
}

class LaunchTaskTest : public tasktest::TaskFixture {};

TEST_F(LaunchTaskTest, ExitCodesAreJudgedBySuccessCodesThenTheMaps) {
    struct Row {
        const char *args;
        uint32_t code;
        bool decided;
        const char *recorded;
    } rows[] = {
        {R"({})", 0, true, ""},
        {R"({"errorMap": {"3010": "Reboot_Error"}})", 3010, false, "Reboot_Error"},
        {R"({"warningMap": {"3010": "Reboot_Warning"}})", 3010, false, "?Reboot_Warning"},
        {R"({})", 3010, false, "Launch_Error_UnknownCode"},
        // A success code decides before any map is looked at; a text entry and a list entry count alike.
        {R"({"successCode": [0, 3010], "errorMap": {"3010": "Reboot_Error"}})", 3010, true, ""},
        {R"({"successCode": "3010"})", 3010, true, ""},
        {R"({"successCode": 1})", 0, true, ""},
        {R"({"successCode": ["x", "-1"]})", 1, false, "Launch_Error_UnknownCode"},
        // A key with the top bit set clamps to the largest signed value; the negative decimal matches.
        {R"({"errorMap": {"0x80070005": "Denied_Error"}})", 0x80070005u, false, "Launch_Error_UnknownCode"},
        {R"({"errorMap": {"-2147024891": "Denied_Error"}})", 0x80070005u, false, "Denied_Error"},
        // Flags maps match by a shared bit, the others by equality; octal and hexadecimal keys.
        {R"({"errorFlagsMap": {"0x4": "Flag_Error"}})", 6, false, "Flag_Error"},
        {R"({"errorMap": {"0x4": "Flag_Error"}})", 6, false, "Launch_Error_UnknownCode"},
        {R"({"warningMap": {"010": "Octal_Warning"}})", 8, false, "?Octal_Warning"},
        // Each map adds its first match only; every map that matches adds.
        {R"({"errorFlagsMap": {"0x1": "First_Error", "0x2": "Second_Error"}, "warningMap": {"3": "Three_Warning"}})", 3,
         false, "First_Error?Three_Warning"},
        {R"({"warningMap": {"7": "Seven_Warning"}, "errorMap": {"7": "Seven_Error"}})", 7, false,
         "Seven_Error?Seven_Warning"},
        // Only text values count.
        {R"({"errorMap": {"7": 12}})", 7, false, "Launch_Error_UnknownCode"},
    };
    for (const Row &row : rows) {
        Task *task = MakeLoose(row.args);
        Task_Start(task);
        EXPECT_EQ(LaunchTask_JudgeExitCode(task, row.code), row.decided) << row.args << " " << row.code;
        EXPECT_EQ(Recorded(task), row.recorded) << row.args << " " << row.code;
    }
}

TEST_F(LaunchTaskTest, AnErrorRecordedEarlierKeepsExitCodeZeroUndecided) {
    Task *task = MakeLoose(R"({"errorMap": {"0": "Zero_Error"}})");
    Task_Start(task);
    Task_AddError(task, "Earlier_Error");
    EXPECT_FALSE(LaunchTask_JudgeExitCode(task, 0));
    EXPECT_EQ(Recorded(task), "Earlier_Error,Zero_Error");
}

TEST(LaunchTaskKeys, KeysReadAsClampedSignedNumbers) {
    struct Row {
        const char *text;
        bool read;
        int32_t value;
    } rows[] = {
        {"3010", true, 3010},
        {"0x10", true, 16},
        {"010", true, 8},
        {"-0x10", true, -16},
        {" 42 ", true, 42},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
        {"-2147483648", true, INT32_MIN},
        {"abc", false, 0},
        {"", false, 0},
    };
    for (const Row &row : rows) {
        int32_t value = 0;
        EXPECT_EQ(LaunchTask_ParseCodeKey(row.text, &value), row.read) << row.text;
        if (row.read) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
}

// The summary of a document run, with the varying process id replaced by "N".
std::string RunLaunch(const std::string &document) {
    std::string text = tasktest::RunDocument(document);
    const std::string key = "processId=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
        size_t end = at + key.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            end++;
        text.replace(at + key.size(), end - at - key.size(), "N");
    }
    return text;
}

// As root a program starts as the invoking user; the tests name themselves as that user.
class LaunchTaskRun : public ::testing::Test {
    xjqtest::ScopedVariable user_{"SUDO_UID", std::to_string(getuid()).c_str()};
};

TEST_F(LaunchTaskRun, ProgramsRunThroughTheWorkflowRunner) {
    const std::string child = ChildPath();
    struct Row {
        std::string start;
        std::string expected;
    } rows[] = {
        {"{type: Launch, path: '" + child + "', waitForExit: true}",
         "start path=" + child + " arguments= processId=N exitCode=0\nrc=0\n"},
        {"{type: Launch, path: '" + child +
             "', arguments: '--exit=6', waitForExit: true, errorFlagsMap: {'0x4': "
             "Flag_Error}, failure: fail}",
         "start!Flag_Error path=" + child + " arguments=--exit=6 processId=N exitCode=6\nfail\nrc=0\n"},
        {"{type: Launch, path: '" + child +
             "', arguments: [--exit=10], waitForExit: true, warningMap: {'10': "
             "Ten_Warning}}",
         "start?Ten_Warning path=" + child + " arguments=\"--exit=10\"  processId=N exitCode=10\nrc=0\n"},
        {"{type: Launch, path: '" + child +
             "', arguments: '--exit=10', waitForExit: true, successCode: "
             "['0', '{exitWanted}']}",
         "start path=" + child + " arguments=--exit=10 processId=N exitCode=10\nrc=0\n"},
        {"{type: Launch, path: '" + child + "', arguments: '--exit=10', waitForExit: true}",
         "start!Launch_Error_UnknownCode path=" + child + " arguments=--exit=10 processId=N exitCode=10\nrc=1\n"},
        // Without a wait the task ends once the program runs, whatever it does later.
        {"{type: Launch, path: '" + child + "', arguments: '--exit=10 --sleep=3000'}",
         "start path=" + child + " arguments=--exit=10 --sleep=3000 processId=N\nrc=0\n"},
        {"{type: Launch, path: /nonexistent/xjq-program, waitForExit: true}",
         "start!Launch_Error_Run path=/nonexistent/xjq-program arguments= exitCode=0\nrc=1\n"},
        {"{type: Launch, waitForExit: true}", "start!Task_Error_MissingArg\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(RunLaunch("start: " + row.start + "\nfail: {type: Log, message: failed}\n" +
                            "load: {type: Macro, key: exitWanted, value: '10'}\n"),
                  "load exitWanted=10\n" + row.expected)
            << row.start;
}

TEST_F(LaunchTaskRun, ListArgumentsReachTheProgramExactlyAsWritten) {
    xjqtest::TempFolder folder("launchargs");
    const fs::path out = folder / "argv.bin";
    // Each argument after the output path, followed by a NUL byte.
    const std::string script =
        "import sys; open(sys.argv[1], \"w\").write(\"\".join(a + chr(0) for a in sys.argv[2:]))";
    const std::vector<std::string> items = {"\"", "\\", "end\\", "two  blanks", "--leading", "", "a \"b\" \\\"c"};
    std::string list = "['-c', '" + script + "', '" + out.string() + "'";
    for (const std::string &item : items) {
        std::string quoted;
        for (char c : item)
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        list += ", '" + quoted + "'";
    }
    list += "]";
    const std::string summary =
        RunLaunch("start: {type: Launch, path: /usr/bin/python3, waitForExit: true, arguments: " + list + "}\n");
    EXPECT_NE(summary.find("exitCode=0\nrc=0\n"), std::string::npos) << summary;
    std::string expected;
    for (const std::string &item : items)
        expected += item + '\0';
    EXPECT_EQ(xjqtest::ReadText(out), expected);
}

// The task fixture made and driven inside a child process, which starts the services of its own.
struct ChildHarness : tasktest::TaskFixture {
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }
    using TaskFixture::MakeLoose;
    using TaskFixture::Pump;
};

// As root an elevated start is a plain start, so the refused elevation is tried as the user nobody, for whom the
// start goes through the authorisation program; its stand-in exits as a refused prompt does.
TEST(LaunchTaskElevation, RefusedElevationFailsAsAnElevatedStart) {
    xjqtest::TempFolder folder("launchpkexec");
    const fs::path open = folder / "open";
    fs::create_directories(open);
    chmod(folder.Path().c_str(), 0755);
    chmod(open.c_str(), 0777);
    const fs::path pkexec = open / "pkexec";
    xjqtest::WriteText(pkexec, "#!/bin/sh\necho \"$@\" > '" + (open / "asked").string() + "'\nexit " +
                                   std::to_string(PLATFORM_ELEVATION_DISMISSED) + "\n");
    chmod(pkexec.c_str(), 0755);
    PlatformLaunchPaths paths;
    paths.pkexec = pkexec.string();
    Platform_SetLaunchPathsForTesting(&paths);
    struct Row {
        const char *rights;
        const char *expected;
    } rows[] = {{"elevated", "Launch_Error_RunElevated"}, {"User", ""}};
    for (const Row &row : rows) {
        const int rc = xjqtest::RunAsNobody([&] {
            ChildHarness harness;
            harness.Begin();
            Task *task = harness.MakeLoose(
                (std::string(R"({"path": "/bin/true", "waitForExit": true, "elevationRights": ")") + row.rights + "\"}")
                    .c_str());
            Task_SetType(task, TaskTypeDef_FindBuiltin("Launch"));
            Task_Start(task);
            for (int round = 0; round < 1000 && !Task_IsCompleted(task); round++) {
                harness.Pump();
                usleep(10000);
            }
            const int result = !Task_IsCompleted(task) ? 2 : Recorded(task) == row.expected ? 0 : 1;
            harness.End();
            return result;
        });
        EXPECT_EQ(rc, 0) << row.rights;
    }
    EXPECT_TRUE(fs::exists(open / "asked")) << "the elevated start asked the authorisation program";
    Platform_SetLaunchPathsForTesting(nullptr);
}

} // namespace
