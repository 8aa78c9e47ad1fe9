// The task library end to end: workflow documents run through wf-run, each task's outcome read back from its
// notification lines (tasklines.h): the tasks that ran, their errors and what they published.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "workflow/tasks/wfrundoc.h"

namespace {

using tasktest::RunDocument;

// The outcome tasks every comparison document may name.
const char *const kOutcomes = "eq: {type: Log, message: eq}\n"
                              "ne: {type: Log, message: ne}\n"
                              "gt: {type: Log, message: gt}\n"
                              "lt: {type: Log, message: lt}\n"
                              "fail: {type: Log, message: failed}\n";

TEST(TaskLibrary, ComparisonsRunTheirOwnOutcomes) {
    struct Row {
        const char *start;
        const char *expected;
    } rows[] = {
        // A lower-case type name selects its row.
        {"{type: versioncompare, versionOne: '1.10', versionTwo: 'V1.9', equalTo: eq, notEqualTo: ne, "
         "greaterThan: gt, lessThan: lt}",
         "start\nne\ngt\nrc=0\n"},
        {"{type: StringCompare, stringOne: ABC, stringTwo: abc, ignoreCase: 'true', equalTo: eq, notEqualTo: ne}",
         "start\neq\nrc=0\n"},
        {"{type: NumberCompare, numberOne: '2.5', numberTwo: '10', equalTo: eq, notEqualTo: ne, lessThan: lt, "
         "greaterThan: gt}",
         "start\nne\nlt\nrc=0\n"},
        // Absent outcome keys pass on: the task ends in the same step, and succeeds.
        {"{type: NumberCompare, numberOne: '3', numberTwo: '2', lessThan: lt}", "start\nrc=0\n"},
        {"{type: StringContains, stringOne: ABC, stringTwo: b, ignoreCase: 'yes', found: eq, notFound: ne}",
         "start\neq\nrc=0\n"},
        // A missing or unusable argument runs "failure", never an own outcome (the event then ends as "failure" did).
        {"{type: StringCompare, stringOne: a, equalTo: eq, notEqualTo: ne, failure: fail}",
         "start!Task_Error_MissingArg\nfail\nrc=0\n"},
        {"{type: NumberCompare, numberOne: '+1', numberTwo: '1', equalTo: eq, notEqualTo: ne, failure: fail}",
         "start!Task_Error_InvalidArg\nfail\nrc=0\n"},
        {"{type: VersionCompare, versionOne: '1..2', versionTwo: '1', equalTo: eq, notEqualTo: ne, failure: fail}",
         "start!Task_Error_InvalidArg\nfail\nrc=0\n"},
        // A failing own outcome fails the comparison.
        {"{type: StringContains, stringOne: a, stringTwo: '', found: broken}", "start!Task_Error_MissingArg\n"
                                                                               "broken!Task_Error_MissingArg\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(RunDocument(std::string("start: ") + row.start + "\nbroken: {type: Log}\n" + kOutcomes), row.expected)
            << row.start;
}

TEST(TaskLibrary, AnUnregisteredRowCannotBeNamed) {
    // No task is made, and the event fails.
    EXPECT_EQ(RunDocument("start: {type: repositorytask}\n"), "rc=1\n");
}

TEST(TaskLibrary, MacrosAndEnvironmentReachTheNextTask) {
    EXPECT_EQ(RunDocument("start: {type: Macro, key: '{prefix}name', value: '{prefix}value', success: use}\n"
                          "use: {type: EnvironmentSet, key: XJQ_TASKLIB_TEST, value: 'got {ab_name}', success: get}\n"
                          "get: {type: EnvironmentGet, key: XJQ_TASKLIB_TEST, success: unset}\n"
                          "unset: {type: EnvironmentUnset, key: XJQ_TASKLIB_TEST, success: again}\n"
                          "again: {type: environmentget, key: XJQ_TASKLIB_TEST}\n"
                          "load: {type: Macro, keyValuePairs: {prefix: ab_}}\n"),
              "load prefix=ab_\nstart ab_name=ab_value\nuse\nget XJQ_TASKLIB_TEST=got ab_value\nunset\n"
              "again XJQ_TASKLIB_TEST=\nrc=0\n");
}

// Two Singleton tasks of one name at once: the first holds the lock while its "missing" runs, so the second finds it
// taken; once the first has ended, a third finds it free again.
TEST(TaskLibrary, SingletonHoldsItsLockWhileItsOutcomeRuns) {
    EXPECT_EQ(RunDocument("start: {type: Singleton, name: 'xjq tasklib/one', missing: second, complete: third}\n"
                          "second: {type: Singleton, name: 'xjq tasklib/one', missing: fail, exists: held}\n"
                          "third: {type: Singleton, name: 'xjq tasklib/one', missing: free, exists: fail}\n"
                          "held: {type: Log, message: held}\n"
                          "free: {type: Log, message: free}\n"
                          "fail: {type: End, error: Test_Error_Unexpected}\n"),
              "start\nsecond\nheld\nthird\nfree\nrc=0\n");
}

// Every registered type has its own handler: a task of each, without arguments, starts and completes (most with
// Task_Error_MissingArg, the repository rows among them). The types that end the workflow or the program are left
// out.
TEST(TaskLibrary, EveryRegisteredTypeHasItsHandler) {
    const std::set<std::string> skipped = {"End", "Error", "Shutdown", "Implode"};
    std::istringstream types(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --dump-types"));
    std::vector<std::string> names;
    for (std::string type; std::getline(types, type);)
        if (!type.empty() && skipped.count(type) == 0)
            names.push_back(type);
    ASSERT_GT(names.size(), 60u);
    // One chain through all of them: each task's "complete" starts the next, whatever its outcome.
    std::string document;
    for (size_t i = 0; i < names.size(); i++)
        document += (i == 0 ? std::string("start") : names[i]) + ": {type: " + names[i] +
                    (i + 1 < names.size() ? ", complete: " + names[i + 1] : std::string()) + "}\n";
    xjqtest::TempFolder folder("tasklib");
    xjqtest::WriteText(folder / "doc.yaml", document + "load: {type: Status}\nunload: {type: Status}\n");
    const std::string summary = "\n" + tasktest::RunWorkflowFile(folder / "doc.yaml");
    for (size_t i = 0; i < names.size(); i++) {
        const std::string name = i == 0 ? std::string("start") : names[i];
        EXPECT_TRUE(summary.find("\n" + name + "!") != std::string::npos ||
                    summary.find("\n" + name + " ") != std::string::npos ||
                    summary.find("\n" + name + "\n") != std::string::npos)
            << names[i] << " did not run:" << summary;
    }
    for (const char *repository : {"RepositoryCheck", "RepositorySync", "RepositoryErase", "RepositoryFileCheck"})
        EXPECT_NE(summary.find("\n" + std::string(repository) + "!Task_Error_MissingArg"), std::string::npos)
            << repository << " did not miss its arguments";
}

} // namespace
