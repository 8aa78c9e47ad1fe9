// The elevated worker: its command line (the options passed on, each "arguments" item one argument) and, with
// XJQ_TEST_ELEVATION=spawn, a whole elevated run of wf-run handed to a worker process and answered back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "support/centertest.h"
#include "support/testutil.h"
#include "workflow/task.h"
#include "workflow/workflowrun.h"

namespace {

constexpr const char *kFixed = R"( --debugfileid=elevated --wfworker --wfendpoint="http://127.0.0.1:9/abc" --session="s1")";

TEST(WorkerLaunch, PassesOnTheProcessOptions) {
    struct Row {
        const char *arguments;
        const char *own;
        const char *after;
    };
    const Row rows[] = {
        {"", "prog", ""},
        {"", "prog --debug --verbose=3", " --debug --verbose=\"3\""},
        {"", "prog --verbose --debugfile", " --debugfile --verbose"},
        {"--verbose=1 --debug ", "prog --debug --verbose=3", ""},
        {"", "prog --skin=\"/a b/skin\"", " --skin=\"/a b/skin\""},
        {"--skin=mine ", "prog --skin=theirs", ""},
        {"", "prog --debugger --verbosely", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.own);
        EXPECT_EQ(WorkflowRun_BuildWorkerArguments(row.arguments, "http://127.0.0.1:9/abc", "s1", row.own),
                  std::string(row.arguments) + kFixed + row.after);
    }
    // A value cannot close its quotes early and add options of its own.
    const std::string built =
        WorkflowRun_BuildWorkerArguments("", "http://127.0.0.1:9/x\" --wfselfupdate \"", "s", "prog");
    EXPECT_FALSE(CmdLine_HasOption(built.c_str(), "wfselfupdate"));
}

// Each item of a List stays one argument of the worker's command line, whatever it holds; a text is cut as written.
TEST(WorkerLaunch, ArgumentsCannotAddOptions) {
    xjqtest::NotificationScope scope;
    Task *task = Task_Create();
    Dictionary *list = nullptr;
    Dictionary_EnsureListByKey(Task_GetArgs(task), "arguments", nullptr, &list);
    const std::vector<std::string> items = {"plain", "two words", "x\" --wfendpoint=\"http://evil", "{a}' --b"};
    for (const std::string &item : items)
        Dictionary_AddString(list, nullptr, item.c_str(), nullptr);
    const std::string line =
        WorkflowRun_BuildWorkerArguments(WorkflowRun_GetWorkerArguments(task), "http://127.0.0.1:1/s", "s", "prog");
    const std::vector<std::string> arguments = CmdLine_SplitArguments(line.c_str());
    ASSERT_EQ(arguments.size(), items.size() + 4) << line;
    EXPECT_EQ(
        std::vector<std::string>(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(items.size())),
        items)
        << line;
    // The worker receives its own options with their values unquoted.
    EXPECT_EQ(arguments.back(), "--session=s") << line;
    EXPECT_EQ(CmdLine_GetOptionValue(line.c_str(), "wfendpoint").value_or(""), "http://127.0.0.1:1/s");

    Dictionary_SetStringByKey(Task_GetArgs(task), "arguments", "--one \"two three\"");
    EXPECT_EQ(CmdLine_Split(WorkflowRun_GetWorkerArguments(task).c_str()).size(), 2u);
    Task_Release(&task);
}

// A process may end while its command line is read (the read then fails with ESRCH): ReadText takes that as an
// empty text, where reading through a stream iterator would throw.
bool ProcessWithText(const std::string &text) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        if (xjqtest::ReadText(entry.path() / "cmdline").find(text) != std::string::npos)
            return true;
    }
    return false;
}

// wf-run --global FILE --elevated hands the run to a worker it starts: the worker's task notifications come back with
// isRemote, WorkflowRun/Complete carries the worker's outcome, and the worker ends once this side has gone.
TEST(WorkerLaunch, ElevatedRunGoesThroughTheWorker) {
#if !defined(XJQ_TEST_HOOKS)
    GTEST_SKIP() << "needs the test hooks (XJQ_TEST_HOOKS), which optimised builds leave out";
#endif
    const std::string data = std::string(XJQ_TEST_DATA_DIR) + "/workflow/";
    xjqtest::TempFolder folder("wfworker");
    struct Row {
        const char *document;
        const char *extra; // one more worker argument
        const char *code;
        const char *error;
    };
    const Row rows[] = {
        {"global.yaml", "--disablesecurity", "0", ""},
        {"failstart.json", "--disablesecurity", "1", "Test_Error_Failed"},
        // A worker that ends before it links up (as when the authorisation is refused) fails the run, and its exit
        // code (2: misuse) becomes this process's.
        {"global.yaml", "--options=/nonexistent/options.json", "2", "Launch_Error_RunElevated"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.document);
        const std::string marker = "--marker=" + std::string(row.document) + std::to_string(getpid());
        const std::string lines = (folder / "lines.txt").string();
        const std::string command =
            "cd " + folder.Path().string() + " && XJQ_TEST_ELEVATION=spawn timeout 60 " +
            xjqtest::ToolPath("wf-run").string() + " --disablesecurity --global " + data + row.document +
            " --elevated --args '{\"arguments\": [\"" + row.extra + "\", \"" + marker + "\"]}' > " + lines +
            " 2>/dev/null; echo $?";
        EXPECT_EQ(xjqtest::CommandOutput(command), std::string(row.code) + "\n");
        const std::string text = xjqtest::ReadText(lines);
        const bool linked = std::string(row.error) != "Launch_Error_RunElevated";
        EXPECT_EQ(text.find(R"("isRemote":true)") != std::string::npos, linked) << text;
        EXPECT_NE(text.find(R"("sender":"WorkflowRun","notification":"Complete")"), std::string::npos) << text;
        if (row.error[0] != '\0') {
            EXPECT_NE(text.find(row.error), std::string::npos) << text;
        }
        EXPECT_TRUE(xjqtest::Eventually([&] { return !ProcessWithText(marker); })) << "the worker still runs";
    }
}

} // namespace
