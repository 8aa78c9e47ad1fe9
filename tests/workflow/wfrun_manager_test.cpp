// wf-run --manager from outside: a product document of the runner's own task types driven through the workflow
// manager's script class, its notification lines read back in order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

constexpr const char *kProduct = R"(state:
  type: TestPass
  status: checked
install:
  type: TestPass
  progress: 0.5
uninstall:
  type: TestFail
  error: Test_Error_Uninstall
)";

struct Outcome {
    int code = -1;
    std::vector<std::string> lines;
};

Outcome RunManager(const std::string &document, const std::string &actions) {
    xjqtest::TempFolder folder("wfmanager");
    const std::string path = (folder / "product.yaml").string();
    std::ofstream(path) << document;
    const std::string output = xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() +
                                                      " --disablesecurity --manager " + path + actions +
                                                      " 2>/dev/null; echo rc=$?");
    Outcome outcome;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("rc=", 0) == 0)
            outcome.code = std::stoi(line.substr(3));
        else
            outcome.lines.push_back(line);
    }
    return outcome;
}

// The first line holding every one of the texts, or -1.
int Find(const Outcome &outcome, const std::vector<std::string> &texts, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < outcome.lines.size(); i++) {
        bool all = true;
        for (const std::string &text : texts)
            all = all && outcome.lines[i].find(text) != std::string::npos;
        if (all)
            return static_cast<int>(i);
    }
    return -1;
}

TEST(WfRunManager, RunsStateThenTheActionAndRelaysItsTasks) {
    const Outcome outcome = RunManager(kProduct, " --action install");
    EXPECT_EQ(outcome.code, 0);
    const int state = Find(outcome, {R"("sender":"WorkflowEvent","notification":"Complete")", R"("name":"state")"});
    const int install =
        Find(outcome, {R"("sender":"WorkflowEvent","notification":"Complete")", R"("name":"install")"});
    ASSERT_GE(state, 0);
    ASSERT_GT(install, state);
    // The install task is relayed from start to completion, and the manager's status was sent.
    const int started = Find(outcome, {R"("notification":"TaskStart")", R"("name":"install")"});
    ASSERT_GE(started, 0);
    EXPECT_GT(Find(outcome, {R"("notification":"TaskComplete")", R"("name":"install")"}, started), started);
    EXPECT_GE(Find(outcome, {R"("sender":"WorkflowManager","notification":"Status")"}), 0);
    EXPECT_GE(Find(outcome, {R"("sender":"WorkflowManager","notification":"Activate")"}), 0);
}

TEST(WfRunManager, AFailedActionEndsTheRunWithOne) {
    const Outcome outcome = RunManager(kProduct, " --action uninstall");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_GE(Find(outcome, {R"("notification":"TaskError")", "Test_Error_Uninstall"}), 0);
    // The run still unloads the workflow.
    EXPECT_GE(Find(outcome, {R"("sender":"WorkflowEvent","notification":"Start")", R"("name":"unload")"}), 0);
}

} // namespace
