// Option forwarding: the tables per kind of child, the default arguments that no child receives, the workflow
// application's restart arguments and the hand-over message of a second instance.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/platform-process.h"
#include "host/hostoptions.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"

namespace {

// Default arguments are global and keep options from the children, so each test starts with an
// empty set and the override is taken back afterwards.
class HostOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { Host_SetDefaultArgumentsForTesting(""); }
    void TearDown() override { Host_SetDefaultArgumentsForTesting(nullptr); }
};

// The three named kinds work as lists of what is allowed, so an unknown name such as "Verbose" or
// "" is refused. HostChild_Other works the other way round: it lets unknown names through and
// holds back listed ones such as debugfileid, wfworker and wfendpoint.
TEST_F(HostOptionsTest, EachKindOfChildReceivesItsTableOnly) {
    struct Row {
        const char *name;
        bool unsandboxed, sandboxed, reporter, other;
    } rows[] = {
        {"debugfileid", true, true, false, false},    {"debugdir", true, false, true, true},
        {"debugfile", true, false, true, true},       {"disable-setuid-sandbox", false, true, false, true},
        {"verbose", true, true, true, true},          {"wfworker", false, false, false, false},
        {"wfendpoint", false, false, false, false},   {"skin", true, true, true, true},
        {"Verbose", false, false, false, true}, // names match exactly, case included
        {"crashautosend", false, false, false, true}, {"", false, false, false, true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Host_ShouldForwardOption(row.name, HostChild_Unsandboxed), row.unsandboxed) << row.name;
        EXPECT_EQ(Host_ShouldForwardOption(row.name, HostChild_Sandboxed), row.sandboxed) << row.name;
        EXPECT_EQ(Host_ShouldForwardOption(row.name, HostChild_CrashReporter), row.reporter) << row.name;
        EXPECT_EQ(Host_ShouldForwardOption(row.name, HostChild_Other), row.other) << row.name;
        // A kind outside the known ones has no table and receives everything, even wfworker.
        EXPECT_TRUE(Host_ShouldForwardOption(row.name, 9)) << row.name;
    }
}

// The comparison is by name, so the value Core:3 plays no part. The default arguments outrank the
// tables: verbose is refused to kinds that otherwise receive it, and also to 7, a number without a
// table.
TEST_F(HostOptionsTest, AnOptionOfTheDefaultArgumentsGoesToNoChild) {
    Host_SetDefaultArgumentsForTesting("--verbose=Core:3 --cmdline");
    for (int kind : {0, 1, 2, 3, 7}) {
        EXPECT_FALSE(Host_ShouldForwardOption("verbose", kind)) << kind;
        EXPECT_FALSE(Host_ShouldForwardOption("cmdline", kind)) << kind;
    }
    // An option that is not among the defaults still follows its table.
    EXPECT_TRUE(Host_ShouldForwardOption("debug", HostChild_Sandboxed));
}

// Names are compared whole: "i" is just the start of "ie", and "cefx" goes on after "cef", so
// neither is a member.
TEST_F(HostOptionsTest, MembershipOfTheCoreHostAndSkinTables) {
    EXPECT_TRUE(Host_IsCoreOption("proxy-wpad"));
    EXPECT_TRUE(Host_IsCoreOption("window"));
    EXPECT_FALSE(Host_IsCoreOption("skin"));
    EXPECT_TRUE(Host_IsHostOnlyOption("ie"));
    EXPECT_TRUE(Host_IsHostOnlyOption("skin"));
    EXPECT_FALSE(Host_IsHostOnlyOption("i"));
    EXPECT_TRUE(SkinApp_IsForwardedOption("cef"));
    EXPECT_FALSE(SkinApp_IsForwardedOption("cefx"));
}

// Of the six arguments after the program name, wfworker and debugfileid are dropped and four
// remain, in their old order.
TEST_F(HostOptionsTest, TheWorkflowReceivesEveryArgumentButTheNeverForwardedOnesUnchanged) {
    CmdLine_Initialize(R"(host --verbose=Task:2 plain "two words" --wfworker --debugfileid=x --skin="/a b")");
    // The restart arguments are global, so they are emptied before the call and again at the end.
    // Otherwise the count below could include what another test left.
    WorkflowApp_SetRestartArguments("");
    Host_ForwardOptionsToWorkflow();
    const std::string forwarded = WorkflowApp_GetRestartArguments();
    // Read back by the tokenizer, as the restarted process reads them: each argument one token again.
    EXPECT_EQ(CmdLine_CountTokens(forwarded.c_str()), 4) << forwarded;
    // The index starts at 0 and counts options too: --verbose is 0, plain is 1 and "two words" is
    // 2.
    EXPECT_EQ(CmdLine_GetArgument(forwarded.c_str(), 2), "two words") << forwarded;
    EXPECT_EQ(CmdLine_GetOptionValue(forwarded.c_str(), "skin"), "/a b") << forwarded;
    EXPECT_EQ(CmdLine_GetOptionValue(forwarded.c_str(), "verbose"), "Task:2") << forwarded;
    EXPECT_FALSE(CmdLine_HasOption(forwarded.c_str(), "wfworker"));
    EXPECT_FALSE(CmdLine_HasOption(forwarded.c_str(), "debugfileid"));
    WorkflowApp_SetRestartArguments("");
    CmdLine_Uninitialize();
}

// A restart starts the program again with the recorded arguments: the process starter cuts them into the child's
// argv, from which the child builds its command line as the program's entry does. An option value holding a blank
// (a skin folder "a b") reaches the child as the same value, and so do the others.
TEST_F(HostOptionsTest, ARestartedProgramReadsTheSameOptionValuesBack) {
    const xjqtest::TempFolder folder("xjq_restart.");
    const std::string record = (folder / "argv.txt").string();
    // The script writes its arguments one per line into the file named by the first of them, so
    // the record shows exactly how the process starter cut the string.
    xjqtest::WriteText(folder / "argv.py", "import sys\nopen(sys.argv[1], 'w').write('\\n'.join(sys.argv[2:]))\n");
    // The values cover a blank inside an option, a single quote and a plain argument with a blank,
    // which are the cases where quoting could go wrong on the way.
    const char *const argv[] = {"host", "--skin=/skins/a b", "--verbose=Task:2", "--session=it's", "two words"};
    CmdLine_Initialize(CmdLine_FromArguments(static_cast<int>(std::size(argv)), argv).c_str());
    WorkflowApp_SetRestartArguments("");
    Host_ForwardOptionsToWorkflow();
    // The script and record paths are joined without quotes, so the temporary folder's path must
    // hold no blank.
    const std::string arguments =
        (folder / "argv.py").string() + " " + record + " " + WorkflowApp_GetRestartArguments();
    WorkflowApp_SetRestartArguments("");
    CmdLine_Uninitialize();

    PlatformProcessHandle process;
    ASSERT_TRUE(Platform_ExecuteNormal("python3", arguments.c_str(), "", 0, nullptr, nullptr, nullptr, &process));
    // The record is complete once the child has ended, so the wait comes before the file is read.
    EXPECT_TRUE(Platform_WaitProcess(process, 30000));
    Platform_CloseProcess(&process);
    // The script leaves out its own name and the record path. "host" takes the place of the
    // program name, which puts "two words" at index 4 again.
    std::vector<std::string> received{"host"};
    std::istringstream lines(xjqtest::ReadText(record));
    for (std::string line; std::getline(lines, line);)
        received.push_back(line);
    // These pointers refer to the strings in received, which must not change until the command
    // line is built.
    std::vector<const char *> pointers;
    for (const std::string &item : received)
        pointers.push_back(item.c_str());
    const std::string child = CmdLine_FromArguments(static_cast<int>(pointers.size()), pointers.data());
    EXPECT_EQ(CmdLine_GetOptionValue(child.c_str(), "skin"), "/skins/a b") << child;
    EXPECT_EQ(CmdLine_GetOptionValue(child.c_str(), "verbose"), "Task:2") << child;
    EXPECT_EQ(CmdLine_GetOptionValue(child.c_str(), "session"), "it's") << child;
    EXPECT_EQ(CmdLine_GetArgument(child.c_str(), 4), "two words") << child;
}

// The hand-over message's "args", read back with the JSON reader.
std::vector<std::string> HandedOver(const std::string &message) {
    // A message without an "args" list gives an empty result, as an empty list does.
    std::vector<std::string> args;
    Dictionary *dict = Dictionary_Create();
    Json json{};
    Json_Init(&json, dict, true);
    EXPECT_TRUE(Json_ParseText(&json, message)) << message;
    Dictionary *list = nullptr;
    if (Dictionary_GetListByKey(Dictionary_Unwrap(dict), "args", &list)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
            const char *text = nullptr;
            EXPECT_TRUE(Dictionary_GetItemString(list, item, &text));
            // The text belongs to the dictionary, so it is copied before the release below.
            args.push_back(text != nullptr ? text : "");
        }
    }
    Dictionary_Release(&dict);
    return args;
}

// Options the first instance already knows are left out, and if nothing remains the message is
// empty, not a message with an empty list.
TEST_F(HostOptionsTest, ASecondInstanceHandsOverOnlyWhatTheFirstDoesNotKnow) {
    const char *onlyKnown[] = {"--skin=/s", "--debug", "--cef", "--maxdays=3", "--verbose"};
    EXPECT_EQ(Host_BuildHandOver(onlyKnown, 5), "");
    // The argument holds quotes and a backslash, so it comes back unchanged only if the message
    // escapes them for JSON.
    const char *withOne[] = {"--skin=/s", "--debug", "--page=\"a \\\" b\""};
    const std::string message = Host_BuildHandOver(withOne, 3);
    EXPECT_EQ(HandedOver(message), std::vector<std::string>{"--page=\"a \\\" b\""}) << message;
    EXPECT_EQ(Host_BuildHandOver(nullptr, 0), "");
}

TEST_F(HostOptionsTest, AHandOverThatDoesNotFitLeavesWholeArgumentsOut) {
    std::vector<std::string> long_;
    for (int i = 0; i < 200; i++)
        long_.push_back("--item" + std::to_string(i) + "=" + std::string(40, 'a' + i % 26) + "\"\\");
    std::vector<const char *> argv;
    for (const std::string &arg : long_)
        argv.push_back(arg.c_str());
    std::string message;
    const std::string log = xjqtest::ConsoleLog([&] { message = Host_BuildHandOver(argv.data(), 200); });
    EXPECT_LE(message.size(), 4095u);
    const std::vector<std::string> args = HandedOver(message);
    // The bounds make sure that some arguments were kept and some left out, since the checks below
    // would prove nothing otherwise.
    ASSERT_GT(args.size(), 10u);
    ASSERT_LT(args.size(), 200u);
    // The kept arguments are the first ones, in order and uncut, so a shortened last one would
    // show up here.
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_EQ(args[i], long_[i]);
    EXPECT_NE(log.find(std::to_string(200 - args.size()) + " of 200 arguments left out"), std::string::npos) << log;
    // One more argument would not have fitted.
    EXPECT_GT(message.size() + long_[args.size()].size() + 3, 4095u);
}

} // namespace
