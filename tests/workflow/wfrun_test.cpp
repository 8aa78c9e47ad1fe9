// wf-run from outside: the configuration it prints after the defaults and an option file, read back by python3's
// JSON reader, and the task-type names it lists.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

std::string RunWf(const std::string &arguments) {
    return xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " " + arguments);
}

TEST(WfRun, DumpConfigShowsDefaultsAndTheOptionFile) {
    xjqtest::TempFolder folder("wfrun");
    const std::string read = "python3 -c \"import json,sys; d=json.load(sys.stdin); "
                             "print(d['storage']['requests'], repr(d['repository']['copyWeight']), "
                             "d['tls1']['versionMin'], d['requiresElevated'])\"";
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --dump-config | " + read),
              "12 0.800000011920929 1.2 False\n");

    std::ofstream(folder / "options.json") << R"({"storage": {"requests": 3}, "tls1": {"versionMin": "1.0"}})";
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() +
                                     " --dump-config --options=" + (folder / "options.json").string() + " | " + read),
              "3 0.800000011920929 1.0 False\n");

    std::ofstream(folder / "broken.json") << "{";
    EXPECT_EQ(RunWf("--dump-config --options=" + (folder / "broken.json").string() + " 2>/dev/null"), "");
}

TEST(WfRun, DumpTypesListsTheRegisteredBuiltins) {
    std::istringstream lines(RunWf("--dump-types --disablesecurity"));
    int count = 0;
    bool sawWorkflowRun = false;
    bool sawScriptTask = false;
    for (std::string line; std::getline(lines, line); count++) {
        sawWorkflowRun = sawWorkflowRun || line == "WorkflowRun";
        sawScriptTask = sawScriptTask || line == "ScriptTask";
    }
    EXPECT_EQ(count, 79);
    EXPECT_TRUE(sawWorkflowRun);
    EXPECT_FALSE(sawScriptTask);
}

} // namespace
