// The application's registry of running tasks and workflows, fed with the notifications both processes fire: what
// counts as running, how tasks and workflows nest, what an event's end forgets, and the analytics events of finished
// tasks (without secrets) and of connection errors (once an hour per address and port).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/auth.h"
#include "net/webget.h"
#include "workflow/taskfixture.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowservices.h"

namespace {

struct Event {
    std::string name;
    std::string properties;
};
std::vector<Event> gEvents;

const WorkflowAnalyticsServices kAnalytics{
    nullptr,
    nullptr,
    [](const char *name, Dictionary *properties) {
        gEvents.push_back({name, xjqtest::DescribeDictionary(properties)});
    },
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasktest::StartServices();
        Interop_Init();
        Auth_Start();
        ASSERT_TRUE(WebGet_Init());
        WorkflowApp_SetAnalyticsServices(&kAnalytics);
        WorkflowApp_Init("prog");
        gEvents.clear();
    }
    void TearDown() override {
        Pump();
        WorkflowApp_Uninit();
        WorkflowApp_SetAnalyticsServices(nullptr);
        WebGet_Shutdown();
        Auth_Stop();
        Interop_Uninit();
        tasktest::StopServices();
    }
    static void Pump() {
        for (int round = 0; round < 1000 && NotificationCenter_Pump(); ++round) {
        }
    }
    static void Fire(const char *sender, const char *notification, const char *target, const char *json) {
        Dictionary *root = tasktest::ParseJson(json);
        NotificationCenter_Fire(sender, notification, target, Dictionary_Unwrap(root));
        Dictionary_Release(&root);
    }
    static void Start(const std::string &task, const std::string &name, const std::string &workflow = "") {
        const std::string json = workflow.empty() ? R"({"name": ")" + name + "\"}"
                                                  : R"({"name": ")" + name + R"(", "workflow": ")" + workflow + "\"}";
        Fire("Task", "Start", task.c_str(), json.c_str());
    }
    static void Run(const std::string &task, const std::string &workflow) {
        Fire("WorkflowRun", "Run", nullptr,
             (R"({"task": ")" + task + R"(", "workflow": ")" + workflow + "\"}").c_str());
    }
    static void EventComplete(const std::string &name, const std::string &workflow, bool remote = false) {
        Fire("WorkflowEvent", "Complete", workflow.c_str(),
             (R"({"name": ")" + name + R"(", "workflow": ")" + workflow + R"(", "isRemote": )" +
              (remote ? "true" : "false") + "}")
                 .c_str());
    }
    static std::string TaskWorkflow(const char *task, bool outermost) {
        char buffer[64] = "unchanged";
        return WorkflowApp_GetTaskWorkflow(task, outermost, buffer, sizeof buffer) ? buffer : "-";
    }
    static std::string Child(const char *workflow) {
        char buffer[64] = {};
        return WorkflowApp_GetChildWorkflow(workflow, buffer, sizeof buffer) ? buffer : "-";
    }
};

TEST_F(RegistryTest, RunningMeansAnyTaskButOneNamedGlobal) {
    struct Row {
        std::vector<std::pair<const char *, const char *>> started; // id, name
        std::vector<std::pair<const char *, bool>> completed;       // id, isRemote
        bool running;
    } rows[] = {
        {{}, {}, false},
        {{{"t1", "global"}}, {}, false},
        {{{"t1", "GLOBAL"}}, {}, false},
        {{{"t1", "global"}, {"t2", "download"}}, {}, true},
        {{{"t1", "global"}, {"t2", "download"}}, {{"T2", false}}, false},
        // A task of the other process counts, and its remote completion drops it silently.
        {{{"r1", "remoteStep"}}, {}, true},
        {{{"r1", "remoteStep"}}, {{"r1", true}}, false},
        // A task started twice is filed twice.
        {{{"t1", "copy"}, {"t1", "copy"}}, {{"t1", false}}, true},
        {{{"t1", "copy"}}, {{"unknown", false}}, true},
        // A task's completion ends its earliest filing still running.
        {{{"t1", "global"}, {"t1", "copy"}}, {{"t1", false}}, true},
        {{{"t1", "copy"}, {"t1", "global"}}, {{"t1", false}}, false},
        {{{"t1", "copy"}, {"t1", "global"}, {"t1", "copy"}}, {{"t1", false}, {"T1", false}}, true},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        WorkflowApp_Uninit();
        WorkflowApp_Init("prog");
        for (auto [id, name] : rows[i].started)
            Start(id, name, "wf");
        for (auto [id, remote] : rows[i].completed)
            Fire("Task", "Complete", id, remote ? R"({"isRemote": true})" : "{}");
        EXPECT_EQ(WorkflowApp_HasRunningTasks(), rows[i].running) << "row " << i;
    }
    // A Start without a name files nothing.
    WorkflowApp_Uninit();
    WorkflowApp_Init("prog");
    Fire("Task", "Start", "t9", R"({"workflow": "wf"})");
    EXPECT_FALSE(WorkflowApp_HasRunningTasks());
    EXPECT_EQ(TaskWorkflow("t9", false), "-");
    EXPECT_TRUE(gEvents.empty());
}

TEST_F(RegistryTest, NestedRunsAnswerTheirWorkflowsAndForgetThemAsEventsEnd) {
    // Global <- g runs W1 <- a runs W2 <- b runs W3 <- leaf
    Start("g", "global", "Global");
    Run("g", "W1");
    Start("a", "runA", "W1");
    Run("a", "W2");
    Start("b", "runB", "W2");
    Run("b", "W3");
    Start("leaf", "step", "W3");
    // A task that names a task as its workflow is filed under that task's workflow.
    Start("sub", "subStep", "LEAF");

    struct Query {
        const char *task;
        bool outermost;
        const char *expected;
    } queries[] = {
        {"leaf", false, "W3"}, {"leaf", true, "W1"},  {"sub", false, "W3"},
        {"a", true, "W1"},     {"g", true, "Global"}, {"nothere", true, "-"},
    };
    for (const Query &q : queries)
        EXPECT_EQ(TaskWorkflow(q.task, q.outermost), q.expected) << q.task << " " << q.outermost;

    EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("leaf", "w3", false));
    EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("leaf", "W1", false));
    EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("leaf", "W1", true));
    EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("nothere", "W1", true));
    EXPECT_TRUE(WorkflowApp_IsWorkflowWithin("W3", "W1"));
    EXPECT_TRUE(WorkflowApp_IsWorkflowWithin("W2", "W2"));
    EXPECT_FALSE(WorkflowApp_IsWorkflowWithin("W1", "W3"));
    EXPECT_EQ(Child("W1"), "W2");
    EXPECT_EQ(Child("W3"), "-");
    char small[2] = {};
    EXPECT_FALSE(WorkflowApp_GetChildWorkflow("W1", small, sizeof small));

    // The end of W3's "start" forgets its tasks; its link to the task that runs it lasts until "unload".
    EventComplete("start", "W3");
    EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("leaf", "W3", true));
    EXPECT_TRUE(WorkflowApp_IsWorkflowWithin("W3", "W1"));
    EventComplete("unload", "W3");
    EXPECT_FALSE(WorkflowApp_IsWorkflowWithin("W3", "W1"));
    // A remote event's end also forgets the workflow filed as a task.
    Start("W2", "remoteRun", "W1");
    EventComplete("start", "W2", true);
    EXPECT_EQ(TaskWorkflow("W2", false), "-");
}

// An id the object model made is kept as its 16 bytes, any other as its text: either is found whatever the case it
// is given in, is forgotten with its event, and leaves nothing that a later id of the same kind could be taken for.
TEST_F(RegistryTest, IdsOfEitherFormAreFoundInAnyCaseAndForgottenWhole) {
    const struct Row {
        const char *id, *sameInOtherCase, *later;
    } rows[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", "fedcba98765432100123456789abcdef"},
        {"remote-step-1", "REMOTE-STEP-1", "remote-step-2"},
        // Not 32 digits, or not digits: text, never the bytes of another id.
        {"0123456789abcdef0123456789abcdeg", "0123456789ABCDEF0123456789ABCDEG", "0123456789abcdef0123456789abcde"},
        {"0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789ABCDEF0", "0123456789abcdef0123456789abcdef"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        WorkflowApp_Uninit();
        WorkflowApp_Init("prog");
        Start(row.id, "step", "W1");
        Run(row.sameInOtherCase, "W2");
        Start("child", "inner", "W2");
        EXPECT_EQ(TaskWorkflow(row.sameInOtherCase, false), "W1");
        EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("child", "W1", true));
        EXPECT_EQ(Child("W1"), "W2");
        EXPECT_EQ(TaskWorkflow(row.later, false), "-");
        Fire("Task", "Complete", row.sameInOtherCase, "{}");
        EXPECT_TRUE(WorkflowApp_HasRunningTasks()); // "child" still runs
        EXPECT_EQ(TaskWorkflow(row.id, false), "W1"); // filed until its event ends
        EventComplete("start", "W1");
        EXPECT_EQ(TaskWorkflow(row.id, false), "-");
        EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("child", "W1", true));
        Start(row.later, "again", "W3");
        EXPECT_EQ(TaskWorkflow(row.later, false), "W3");
        EXPECT_EQ(TaskWorkflow(row.id, false), "-");
    }
}

TEST_F(RegistryTest, RecordsThatFormACycleEndTheWalk) {
    Start("a", "runA", "W1");
    Run("a", "W1");
    char buffer[64] = {};
    EXPECT_TRUE(WorkflowApp_GetTaskWorkflow("a", true, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "W1");
    EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("a", "W9", true));
    EXPECT_FALSE(WorkflowApp_IsWorkflowWithin("W1", "W9"));
}

// A finished task's event: its type, name, timing and outcome, its expanded arguments and status without attribute
// items, the values of secret keys and the passwords of URLs masked.
TEST_F(RegistryTest, FinishedTaskEventCarriesNoSecrets) {
    struct Row {
        const char *args;
        bool attribute;
        bool remote;
        const char *expected; // "" for no event
    } rows[] = {
        {R"({"url": "https://user:pw@example.com/a?b=1", "Password": "pw", "nested": {"TOKEN": "t", "keep": "k"},
            "headers": ["Cookie: x"], "cookies": "c", "secret": "s", "#hidden": "h", "list": ["ftp://u@h/x"]})",
         false, false,
         // An event carries the arguments' names and types, never their values.
         R"(taskName:S"step",cancelled:Bfalse,successful:Btrue,arguments:D{url:S"String",)"
         R"(Password:S"***",nested:D{TOKEN:S"***",keep:S"String"},headers:L[S"String"],cookies:S"***",secret:S"***",)"
         R"(list:L[S"String"]},status:D{},analytics:D{})"},
        {R"({"addError": "Test_Error_X"})", false, false,
         R"(taskName:S"step",cancelled:Bfalse,successful:Bfalse,arguments:D{addError:S"String"},)"
         R"(status:D{errors:L[S"Test_Error_X"]},analytics:D{})"},
        {"{}", true, false, ""},
        {"{}", false, true, ""},
    };
    for (const Row &row : rows) {
        gEvents.clear();
        Task *task = Task_Create();
        Task_SetName(task, "step");
        Task_SetDefinitionAttribute(task, row.attribute);
        Dictionary *root = tasktest::ParseJson(row.args);
        Dictionary_Merge(Task_GetArgs(task), Dictionary_Unwrap(root), DictionaryMerge_Overwrite);
        Dictionary_Release(&root);
        Task_SetType(task, &tasktest::kTestType);
        if (row.remote) {
            Fire("Task", "Complete", Class_ConvertToInstanceId(task), R"({"isRemote": true})");
        } else {
            Task_Start(task);
            Pump();
        }
        if (row.expected[0] == '\0') {
            EXPECT_TRUE(gEvents.empty()) << row.args;
        } else {
            ASSERT_EQ(gEvents.size(), 1u) << row.args;
            EXPECT_EQ(gEvents[0].name, "Test");
            std::string properties = gEvents[0].properties;
            // The elapsed time varies: its presence is checked, then it is left out of the comparison.
            const size_t elapsed = properties.find(",elapsedTime:F");
            ASSERT_NE(elapsed, std::string::npos) << properties;
            properties.erase(elapsed, properties.find(',', elapsed + 1) - elapsed);
            EXPECT_EQ(properties, row.expected);
        }
        Task_Release(&task);
    }
}

TEST_F(RegistryTest, ConnectionErrorsAreReportedOnceAnHourPerAddressAndPort) {
    struct Row {
        const char *info;
        bool reported;
    } rows[] = {
        {R"({"reportError": true, "remoteIp": "10.0.0.1", "remotePort": 443, "url": "u"})", true},
        {R"({"reportError": true, "remoteIp": "10.0.0.1", "remotePort": 443, "url": "again"})", false},
        {R"({"reportError": true, "remoteIp": "10.0.0.1", "remotePort": 80})", true},
        {R"({"reportError": true, "remoteIp": "10.0.0.2", "remotePort": 443, "isRemote": true})", false},
        {R"({"reportError": false, "remoteIp": "10.0.0.3", "remotePort": 443})", false},
        {R"({"reportError": true, "remoteIp": "not an address", "remotePort": 443})", false},
        {R"({"reportError": true, "remoteIp": "10.0.0.4"})", false},
    };
    for (const Row &row : rows) {
        gEvents.clear();
        Fire("WebGetConnection", "Error", nullptr, row.info);
        ASSERT_EQ(gEvents.size(), row.reported ? 1u : 0u) << row.info;
        if (row.reported) {
            EXPECT_EQ(gEvents[0].name, "WebGetError");
        }
    }
}

} // namespace
