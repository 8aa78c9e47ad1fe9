// The basic, comparison and environment task types on loose tasks of the engine: the log lines they write, the
// notifications they fire, their errors, and what a started child process inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/platform-process.h"
#include "core/platform.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/basictasks.h"

namespace {

// Runs one loose task at a time and checks what it leaves behind: log lines, errors, notifications
// and, for the comparisons, the outcome tasks it makes. Run does the setup: it builds the task,
// ties it to the fake workflow and an optional parent, then starts it and pumps once, so a task
// that ends quickly is already complete when Run returns. Watch and the type have to be in place
// before the start, because the start is what the tests observe. Logged matches part of a log
// line, which lets the tests leave out the times and names around a text.
class BasicTasksTest : public tasktest::TaskFixture {
protected:
    // A loose task of the built-in row with the arguments, started and pumped.
    Task *Run(const char *type, const char *argsJson, Task *parent = nullptr) {
        Task *task = MakeLoose(argsJson);
        Task_SetWorkflow(task, workflow->AsWorkflow());
        if (parent != nullptr)
            Task_SetParent(task, parent);
        Watch(task);
        Task_SetType(task, TaskTypeDef_FindBuiltin(type));
        Task_Start(task);
        Pump();
        return task;
    }
    bool Logged(const std::string &text) const { return workflow->CountLog(text) > 0; }
    // The user pointer is the std::string that the test registered; each call overwrites it with
    // sender and name joined by a bar, as in "a|b.c".
    static bool OnNotification(void *user, const char *sender, const char *name, const char *, Dictionary *) {
        *static_cast<std::string *>(user) = std::string(sender) + "|" + name;
        return true;
    }
};

// The limit is a signed 32-bit count of milliseconds: 2147483.647 seconds is 2147483647 ms, the
// largest value, and 2147483.648 is one too many.
TEST_F(BasicTasksTest, SleepAcceptsUpToTheLargestMillisecondCountAndEndsAtOnceWhenCancelled) {
    struct Row {
        const char *args;
        // Judged after the single pump in Run; the rejected rows count as completed too, with
        // their error.
        bool completesAtNextPump;
        const char *error; // null: none
    } rows[] = {
        {R"({"seconds": 0.9})", true, nullptr},          {R"({"seconds": -5})", true, nullptr},
        {R"({"seconds": "soon"})", true, nullptr}, // not a number counts as 0
        {R"({"seconds": 2147483.647})", false, nullptr}, {R"({"seconds": 2147483.648})", true, Task_Error_InvalidArg},
        {R"({})", true, Task_Error_MissingArg},
    };
    for (const Row &row : rows) {
        Task *task = Run("Sleep", row.args);
        EXPECT_EQ(Task_IsCompleted(task), row.completesAtNextPump) << row.args;
        EXPECT_EQ(Task_GetErrorCount(task), row.error != nullptr ? 1 : 0) << row.args;
        if (row.error != nullptr) {
            EXPECT_TRUE(Task_HasError(task, row.error)) << row.args;
        }
        // Only the 2147483.647 row gets here; it would wait almost 25 days, so the test cancels
        // it. The task must be complete right after the cancel, before the next pump.
        if (!Task_IsCompleted(task)) {
            EXPECT_TRUE(Task_Cancel(task));
            EXPECT_TRUE(Task_IsCompleted(task));
            Pump();
            EXPECT_TRUE(Logged("Wait cancelled - "));
        }
    }
    // The log shows two decimals, so 2147483.648 reads as 2147483.65.
    EXPECT_TRUE(Logged("Sleep timeout 2147483.65 seconds is too long"));
    EXPECT_TRUE(Logged("\"seconds\" argument not defined"));
    EXPECT_TRUE(Logged("Waiting 0.90 seconds - "));
    EXPECT_TRUE(Logged(" GMT"));
}

// Only the first dot splits, so "a.b.c" gives sender "a" and name "b.c"; without a dot the whole
// text serves as both.
TEST_F(BasicTasksTest, NotificationSplitsItsEventAtTheFirstDot) {
    struct Row {
        const char *event;
        const char *sender;
        const char *name;
    } rows[] = {{"a.b", "a", "b"}, {"a", "a", "a"}, {"a.b.c", "a", "b.c"}};
    for (const Row &row : rows) {
        std::string seen;
        // Registered before the run so that the notification finds its observer. A wrong split
        // reaches no observer for this pair, seen stays empty and the comparison below fails.
        NotificationCenter_AddObserver(row.sender, row.name, &seen, OnNotification);
        Task *task = Run("Notification", (std::string(R"({"event": ")") + row.event + "\"}").c_str());
        Pump();
        // Removed with the same four values, because seen is gone after this round and the center
        // would keep a dangling pointer.
        NotificationCenter_RemoveObserver(row.sender, row.name, &seen, OnNotification);
        EXPECT_EQ(seen, std::string(row.sender) + "|" + row.name) << row.event;
        EXPECT_EQ(Task_GetErrorCount(task), 0);
    }
    Task *missing = Run("Notification", "{}");
    EXPECT_TRUE(Task_HasError(missing, Task_Error_MissingArg));
}

// "Error" logs the names from its parent up to the root, and cuts the chain at 126 characters.
TEST_F(BasicTasksTest, ErrorLogsItsChainCutAndRecordsItsMessage) {
    Task *root = MakeLoose();
    Task_SetName(root, "root");
    Task *middle = MakeLoose();
    Task_SetName(middle, "middle");
    Task_SetParent(middle, root);
    Task *error = Run("Error", R"({"message": "Test_Error_Chain"})", middle);
    // The chain starts at the parent; the Error task itself is not in it.
    EXPECT_TRUE(Logged("Error Chain - middle -> root"));
    EXPECT_TRUE(Task_HasError(error, "Test_Error_Chain"));

    const std::string longName(60, 'n');
    Task_SetName(root, longName.c_str());
    Task_SetName(middle, longName.c_str());
    Task *grand = MakeLoose();
    Task_SetName(grand, "grand");
    Task_SetParent(grand, middle);
    Run("Error", "{}", grand);
    // The chain is 9 + 60 + 4 + 60 = 133 characters, so a cut at 126 drops the last seven.
    const std::string chain = "grand -> " + longName + " -> " + longName;
    EXPECT_TRUE(Logged("Error Chain - " + chain.substr(0, 126)));
    // Since Logged matches parts of a line, the check above would also pass on an uncut chain;
    // this one proves that character 127 is gone.
    EXPECT_FALSE(Logged("Error Chain - " + chain.substr(0, 127)));
}

TEST_F(BasicTasksTest, EndFailsOnlyWithAnErrorAndLogAndStatusPublishAsWritten) {
    EXPECT_TRUE(Task_HasError(Run("End", R"({"error": "Test_Error_End"})"), "Test_Error_End"));
    // Without an "error" argument the task ends with no error, whatever "break" says.
    EXPECT_EQ(Task_GetErrorCount(Run("End", R"({"break": "false"})")), 0);

    Task *log = Run("Log", R"({"message": ["one", "two", "three"]})");
    EXPECT_TRUE(Logged("one") && Logged("two") && Logged("three"));
    // Each entry of the list gets logged, and the status last published is that of the last entry.
    EXPECT_NE(Last("loose", "Status").find("three"), std::string::npos);
    EXPECT_EQ(Task_GetErrorCount(log), 0);
    EXPECT_EQ(Task_GetErrorCount(Run("Log", R"({"message": 5})")), 0);
    EXPECT_TRUE(Task_HasError(Run("Log", "{}"), Task_Error_MissingArg));

    // Braces go out as written: {raw} is not taken for a macro to replace.
    Task *status = Run("Status", R"({"note": "{raw}"})");
    EXPECT_NE(Last("loose", "Status").find("{raw}"), std::string::npos);
    EXPECT_EQ(Task_GetErrorCount(status), 0);
    // Run gives this task no parent, so the target "parent" leads nowhere and is an invalid
    // argument.
    EXPECT_TRUE(Task_HasError(Run("Status", R"({"target": "parent", "a": 1})"), Task_Error_InvalidArg));
}

// The comparisons' edge rows: which outcome keys run, read from the subtasks the fake workflow made.
TEST_F(BasicTasksTest, ComparisonsChooseTheirOutcomes) {
    // One task per outcome, named like the value passed for its key, so a started outcome can be
    // recognised by its name.
    workflow->Load(R"({"eq": {}, "ne": {}, "gt": {}, "lt": {}, "found": {}, "notFound": {}})");
    // The rows fix these rules: a leading V and missing trailing zeros do not matter in versions,
    // "2" equals "2.0" as a number, "1e3" is no number and runs no outcome at all, an empty text
    // is found in any text, and case counts.
    struct Row {
        const char *type;
        const char *args;
        const char *outcomes;
    } rows[] = {
        {"VersionCompare", R"("versionOne": "V1.2", "versionTwo": "1.2.0.0")", "eq"},
        {"VersionCompare", R"("versionOne": "1.2.3.4-beta", "versionTwo": "1.2.3.4-alpha")", "ne gt"},
        {"StringCompare", R"("stringOne": "abc", "stringTwo": "abcd")", "ne lt"},
        {"NumberCompare", R"("numberOne": "2", "numberTwo": "2.0")", "eq"},
        {"NumberCompare", R"("numberOne": "1e3", "numberTwo": "1")", ""},
        {"StringContains", R"("stringOne": "abc", "stringTwo": "")", "found"},
        {"StringContains", R"("stringOne": "ab", "stringTwo": "abc")", "notFound"},
        {"StringContains", R"("stringOne": "ABC", "stringTwo": "b")", "notFound"},
    };
    for (const Row &row : rows) {
        // The workflow keeps the tasks of earlier rows, so only those added from this index on
        // belong to this row.
        const size_t before = workflow->tasks.size();
        // Every row gets all six outcome keys, which also shows that a type leaves the keys of the
        // others alone.
        Run(row.type, (std::string("{") + row.args +
                       R"(, "equalTo": "eq", "notEqualTo": "ne", "greaterThan": "gt", "lessThan": "lt",
                          "found": "found", "notFound": "notFound"})")
                          .c_str());
        // Joined in the order they were made: an unequal pair runs "ne" first and then "gt" or
        // "lt", giving "ne gt".
        std::string outcomes;
        for (size_t i = before; i < workflow->tasks.size(); ++i)
            outcomes += (outcomes.empty() ? "" : " ") + std::string(Task_GetName(workflow->tasks[i]));
        EXPECT_EQ(outcomes, row.outcomes) << row.type << " " << row.args;
    }
}

TEST_F(BasicTasksTest, AChildStartedAfterEnvironmentSetSeesTheVariable) {
    // The variables go into this process's own environment, from which the child started below
    // inherits; the number 3 is accepted as a value as well.
    Task *set = Run("Environment", R"({"keyValuePairs": {"XJQ_BASIC_ONE": "1", "XJQ_BASIC_TWO": "two", "n": 3}})");
    EXPECT_EQ(Task_GetErrorCount(set), 0);
    EXPECT_TRUE(Task_HasError(Run("Environment", R"({"keyValuePairs": {}})"), Task_Error_MissingArg));
    // EnvironmentUnset with a value sets.
    Run("EnvironmentUnset", R"({"key": "XJQ_BASIC_THREE", "value": "three"})");

    xjqtest::TempFolder folder("envtask");
    const std::string out = (folder / "out").string();
    PlatformProcessHandle process{};
    // As this process's user: the test may run as an administrator, whom Platform_Execute would step down from.
    ASSERT_TRUE(
        Platform_ExecuteNormal("sh", ("-c 'echo $XJQ_BASIC_ONE $XJQ_BASIC_TWO $XJQ_BASIC_THREE > " + out + "'").c_str(),
                               folder.Path().c_str(), 0, nullptr, nullptr, nullptr, &process));
    // The shell has written the file by the time it exits, so the wait of up to 20 seconds must
    // come before the read.
    ASSERT_TRUE(Platform_WaitProcess(process, 20000));
    Platform_CloseProcess(&process);
    EXPECT_EQ(xjqtest::ReadText(out), "1 two three\n");
    // The variables would otherwise stay set for later tests in the same process.
    for (const char *name : {"XJQ_BASIC_ONE", "XJQ_BASIC_TWO", "XJQ_BASIC_THREE"})
        Platform_UnsetEnvironmentVariable(name);
}

} // namespace
