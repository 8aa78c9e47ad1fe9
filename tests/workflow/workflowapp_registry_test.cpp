// The application's registry of running tasks and workflows, fed with the notifications both processes fire: what
// counts as running, how tasks and workflows nest, what an event's end forgets, and the analytics events of finished
// tasks (without secrets) and of connection errors (once an hour per address and port).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/str.h"
#include "crypto/auth.h"
#include "net/webget.h"
#include "workflow/taskfixture.h"
#include "workflow/taskid.h"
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

// The registry keeps the tasks of a lane side by side as segments and progressions, not a record each. Whatever the
// order of starts, completions and event ends, it answers as one record a task would: generated runs of ids in the
// shapes a workflow makes (distances that repeat in a cycle, as a loop's rounds; gaps; restarts; tasks started twice;
// ids of another process and of another form, in either case) against a plain model of those records.
TEST_F(RegistryTest, RunsOfIdsAnswerAsARecordATaskWould) {
    struct Model {
        struct Record {
            std::optional<std::string> workflow;
            std::deque<bool> filings; // true: a name other than "global"
        };
        std::map<std::string, Record> tasks; // by lower-cased id
        std::vector<std::pair<std::string, std::vector<std::string>>> started;
        std::vector<std::pair<std::string, std::string>> parents; // workflow, task

        std::vector<std::string> *Started(const std::string &workflow) {
            for (auto &[name, ids] : started)
                if (name == workflow)
                    return &ids;
            return nullptr;
        }
        void Start(const std::string &id, bool global, const std::string &workflow) {
            Record &record = tasks[Str_ToLowerCopy(id)];
            record.filings.push_back(!global);
            record.workflow = workflow;
            if (std::vector<std::string> *ids = Started(workflow))
                ids->push_back(Str_ToLowerCopy(id));
            else
                started.emplace_back(workflow, std::vector<std::string>{Str_ToLowerCopy(id)});
        }
        void Complete(const std::string &id) {
            auto at = tasks.find(Str_ToLowerCopy(id));
            if (at != tasks.end() && !at->second.filings.empty())
                at->second.filings.pop_front();
        }
        void EventComplete(const std::string &workflow) {
            for (auto at = started.begin(); at != started.end(); ++at)
                if (at->first == workflow) {
                    for (const std::string &id : at->second)
                        tasks[id].workflow.reset();
                    started.erase(at);
                    return;
                }
        }
        bool Running() const {
            for (const auto &[id, record] : tasks)
                for (bool named : record.filings)
                    if (named)
                        return true;
            return false;
        }
        std::string WorkflowOf(const std::string &id) const {
            auto at = tasks.find(Str_ToLowerCopy(id));
            return at != tasks.end() && at->second.workflow ? *at->second.workflow : "-";
        }
        std::string Child(const std::string &workflow) {
            std::vector<std::string> *ids = Started(workflow);
            if (ids == nullptr || ids->empty())
                return "-";
            for (const auto &[child, task] : parents)
                if (Str_EqualNoCase(task.c_str(), ids->back().c_str()))
                    return child;
            return "-";
        }
    };
    const char *const workflows[] = {"W1", "W2", "W3", ""};
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        WorkflowApp_Uninit();
        WorkflowApp_Init("prog");
        std::mt19937 random(seed);
        auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
        // Ids: two lanes numbered as a workflow numbers its tasks, ids of another process, ids of another form.
        const uint64_t lanes[] = {TaskId_NewLane(), TaskId_NewLane()};
        std::vector<std::string> pool;
        auto laneId = [&](size_t lane, uint64_t seq) {
            char id[CLASS_INSTANCE_ID_SIZE];
            return std::string(TaskId_Format({lanes[lane], seq}, id));
        };
        Model model;
        // Parents for some ids, so that a workflow's last started task names a child workflow.
        for (uint64_t seq = 0; seq < 60; seq += 7) {
            const std::string task = laneId(0, seq);
            const std::string child = "C" + std::to_string(seq);
            Run(task, child);
            model.parents.emplace_back(child, task);
        }
        uint64_t cursor[2] = {0, 0};
        // The distances between a lane's tasks repeat in a cycle, as a loop through tasks of several kinds makes them.
        std::vector<uint64_t> steps{1};
        size_t stepAt = 0;
        auto nextStep = [&] { return steps[stepAt++ % steps.size()]; };
        std::vector<std::string> startedIds;
        for (int op = 0; op < 1500; ++op) {
            const size_t kind = below(100);
            std::string id;
            if (kind < 45) {
                // The next task of a lane at the current step, now and then a step of another size, a restart or an
                // earlier number; an id of another process or form now and then.
                const size_t pick = below(100);
                const size_t lane = below(2);
                if (pick < 70) {
                    id = laneId(lane, cursor[lane]);
                    cursor[lane] += nextStep();
                } else if (pick < 78) {
                    steps.assign(1 + below(4), 0);
                    for (uint64_t &each : steps)
                        each = 1 + below(4);
                    id = laneId(lane, cursor[lane]);
                    cursor[lane] += nextStep();
                } else if (pick < 88 && cursor[lane] > 0) {
                    id = laneId(lane, below(static_cast<size_t>(cursor[lane])));
                } else if (pick < 94) {
                    char foreign[CLASS_INSTANCE_ID_SIZE];
                    id = Class_NewInstanceId(foreign);
                } else {
                    id = "Other-" + std::to_string(below(12));
                }
                const bool global = below(10) == 0;
                const std::string workflow = workflows[below(10) < 7 ? 0 : below(std::size(workflows))];
                Start(id, global ? "global" : "step", workflow);
                model.Start(id, global, workflow);
                startedIds.push_back(id);
            } else if (kind < 90 && !startedIds.empty()) {
                // Mostly the latest (a loop unwinds from its end), now and then any, in either case.
                id = below(3) != 0 ? startedIds.back() : startedIds[below(startedIds.size())];
                if (below(3) == 0)
                    startedIds.pop_back();
                const std::string sent = below(5) == 0 ? Str_ToUpperCopy(id) : id;
                Fire("Task", "Complete", sent.c_str(), "{}");
                model.Complete(id);
            } else {
                const std::string workflow = workflows[below(std::size(workflows) - 1)];
                EventComplete("start", workflow);
                model.EventComplete(workflow);
            }
            ASSERT_EQ(WorkflowApp_HasRunningTasks(), model.Running()) << "op " << op;
            if (op % 25 != 0 && op != 1499)
                continue;
            for (size_t lane = 0; lane < 2; ++lane)
                for (uint64_t seq = 0; seq <= cursor[lane] + 1; ++seq) {
                    const std::string task = laneId(lane, seq);
                    ASSERT_EQ(TaskWorkflow(task.c_str(), false), model.WorkflowOf(task)) << "op " << op;
                }
            for (const auto &[lower, record] : model.tasks) {
                ASSERT_EQ(TaskWorkflow(Str_ToUpperCopy(lower).c_str(), false), model.WorkflowOf(lower)) << lower;
                for (const char *workflow : workflows)
                    ASSERT_EQ(WorkflowApp_IsTaskInWorkflow(lower.c_str(), workflow, false),
                              model.WorkflowOf(lower) == workflow)
                        << lower << " in " << workflow;
            }
            for (const char *workflow : workflows)
                ASSERT_EQ(Child(workflow), model.Child(workflow)) << workflow << ", op " << op;
        }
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
