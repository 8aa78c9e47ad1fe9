// The workflow manager against real workflows whose events the tests fire: the actions each outcome makes available,
// the action rules (limits, queues, dependencies, refusals), adding and unloading, the per-tick progress figure and
// the task relays; script-defined task types; and the six script classes through the interop layer.
#include "workflow/workflowmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/interop.h"
#include "core/interopcallback.h"
#include "support/fakeclock.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/taskfixture.h"
#include "workflow/taskrequest.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowinterop.h"

namespace {

// The last WorkflowManager notification of each name, and how often each came.
struct Heard {
    std::map<std::string, std::string> last;
    std::map<std::string, int> count;
    std::vector<std::string> order;
};

bool OnManager(void *user, const char *sender, const char *notification, const char *, Dictionary *info) {
    Heard *heard = static_cast<Heard *>(user);
    if (std::string(sender) != "WorkflowManager")
        return true;
    heard->last[notification] = info != nullptr ? xjqtest::DescribeDictionary(info) : "null";
    heard->count[notification]++;
    heard->order.push_back(notification);
    return true;
}

// Every action defined, each a task of a script-defined type that no page completes: it stays running, and the
// tests fire the workflow's events themselves.
constexpr const char *kAllActions =
    R"({"state": {"type": "Hold"}, "install": {"type": "Hold"}, "uninstall": {"type": "Hold"},
        "update": {"type": "Hold"}, "repair": {"type": "Hold"}, "launch": {"type": "Hold"},
        "start": {"type": "Hold"}})";

bool KeepStatus(void *user, const char *, const char *, const char *, Dictionary *fired) {
    Dictionary **out = static_cast<Dictionary **>(user);
    if (*out != nullptr)
        Dictionary_Release(out);
    *out = Dictionary_Create();
    Dictionary_Merge(*out, fired, DictionaryMerge_Overwrite);
    return true;
}

bool CountFire(void *user, const char *, const char *, const char *, Dictionary *) {
    ++*static_cast<int *>(user);
    return true;
}

class WorkflowManagerTest : public ::testing::Test {
protected:
    xjqtest::FakeClock clock_{1000};
    void SetUp() override {
        tasktest::StartAppServices();
        WorkflowManager_Init();
        WorkflowManager_SetFlowControl(false);
        ScriptTaskHandler_Register("Hold");
        NotificationCenter_AddObserver(nullptr, nullptr, &heard, OnManager);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver(nullptr, nullptr, &heard, OnManager);
        WorkflowManager_Uninit();
        for (Workflow *&workflow : workflows) {
            Workflow_Stop(workflow);
            Workflow_Release(&workflow);
        }
        Pump();
        tasktest::StopAppServices();
    }
    void Pump() {
        for (int i = 0; i < 20 && NotificationCenter_Pump(); i++) {
        }
        NotificationCenter_Pump();
    }
    // A global workflow with the definitions, announced to the manager as a run's workflow (added with that id).
    Workflow *Arrive(const char *definitions, const char *addedId = nullptr) {
        Workflow *workflow = Workflow_Create();
        Workflow_SetGlobal(workflow, true);
        Dictionary *root = tasktest::ParseJson(definitions);
        Workflow_Merge(workflow, Dictionary_Unwrap(root), false);
        Dictionary_Release(&root);
        workflows.push_back(workflow);
        std::string info = std::string(R"({"task": "t", "workflow": ")") + Id(workflow) + R"(", "arguments": {)";
        if (addedId != nullptr)
            info += std::string(R"("id": ")") + addedId + "\"";
        info += "}}";
        NotificationCenter_FireWithJSON("WorkflowRun", "RunStart", "t", "%s", info.c_str());
        return workflow;
    }
    static const char *Id(Workflow *workflow) { return Class_ConvertToInstanceId(workflow); }
    void Event(const char *notification, Workflow *workflow, const char *name, bool successful,
               const char *errors = nullptr) {
        std::string json = std::string(R"({"name": ")") + name + R"(", "workflow": ")" + Id(workflow) +
                           R"(", "successful": )" + (successful ? "true" : "false");
        if (errors != nullptr)
            json += std::string(R"(, "errors": )") + errors;
        json += "}";
        NotificationCenter_FireWithJSON("WorkflowEvent", notification, Id(workflow), "%s", json.c_str());
    }
    // The status's "available" entry of the workflow: its names sorted and joined by ',', "null" while an action
    // runs, "-" when there is no entry.
    std::string Available(Workflow *workflow) {
        Status();
        Dictionary *root = tasktest::ParseJson(lastStatusJson.c_str());
        Dictionary *info = Dictionary_Unwrap(root);
        Dictionary *available = nullptr;
        std::string result = "-";
        if (Dictionary_GetDictionaryByKey(info, "available", &available)) {
            uint32_t type = 0;
            if (Dictionary_GetTypeByKey(available, Id(workflow), &type)) {
                if (type == DictionaryType_Null) {
                    result = "null";
                } else {
                    Dictionary *list = nullptr;
                    Dictionary_GetListByKey(available, Id(workflow), &list);
                    std::vector<std::string> names;
                    Dictionary_ForEachString(list, [&](const std::string &n) {
                        names.push_back(n);
                        return true;
                    });
                    std::sort(names.begin(), names.end());
                    result.clear();
                    for (const std::string &n : names)
                        result += (result.empty() ? "" : ",") + n;
                }
            }
        }
        Dictionary_Release(&root);
        return result;
    }
    // Fires the status and returns it as the description the test reads.
    std::string Status() {
        Dictionary *info = nullptr;
        NotificationCenter_AddObserver("WorkflowManager", "Status", &info, KeepStatus);
        WorkflowManager_FireStatus();
        Pump();
        NotificationCenter_RemoveObserver("WorkflowManager", "Status", &info, KeepStatus);
        lastStatusJson = info != nullptr ? ToJson(info) : "{}";
        const std::string text = info != nullptr ? xjqtest::DescribeDictionary(info) : "";
        if (info != nullptr)
            Dictionary_Release(&info);
        return text;
    }
    static std::string ToJson(Dictionary *dict) {
        Dictionary *root = Dictionary_Create();
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(root, nullptr, &copy, nullptr);
        Dictionary_Merge(copy, dict, DictionaryMerge_Overwrite);
        Json json{};
        Json_Init(&json, root, false);
        std::ostringstream out;
        Json_WriteToOutputStream(out, &json);
        Dictionary_Release(&root);
        return out.str();
    }

    Heard heard;
    std::vector<Workflow *> workflows;
    std::string lastStatusJson;
};

TEST_F(WorkflowManagerTest, EachOutcomeOffersTheActionsThatFollowIt) {
    struct Row {
        const char *action;
        bool successful;
        const char *errors;
        bool updateAtStart;
        const char *expected;
    } rows[] = {
        {"state", true, nullptr, false, "launch,repair,uninstall"},
        {"state", false, R"(["Application_NotInstalled"])", false, "install"},
        {"state", false, R"(["Application_RepairRequired"])", false, "repair,uninstall"},
        {"state", false, R"(["Application_UpdateRequired"])", false, "repair,uninstall,update"},
        // Other errors add only "state" back; no errors List changes nothing (cleared since the start).
        {"state", false, R"(["Other_Error"])", false, "state"},
        {"state", false, nullptr, false, "null"},
        {"install", true, nullptr, false, "launch,repair,uninstall"},
        {"install", false, nullptr, false, "install"},
        {"uninstall", true, nullptr, false, "install"},
        {"uninstall", false, nullptr, false, "repair,uninstall"},
        {"update", true, nullptr, false, "launch,repair,uninstall"},
        {"update", false, nullptr, false, "uninstall,update"},
        // "repair" offers "update" again only when it was offered as the repair started.
        {"repair", true, nullptr, true, "launch,repair,uninstall,update"},
        {"repair", true, nullptr, false, "launch,repair,uninstall"},
        {"repair", false, nullptr, true, "repair,uninstall,update"},
        {"start", true, nullptr, false, "launch,repair"},
        {"start", false, nullptr, false, "repair"},
        {"launch", false, nullptr, false, "launch,repair,uninstall"},
        {"unload", true, nullptr, false, ""},
        {"custom", true, nullptr, false, "null"},
    };
    for (const Row &row : rows) {
        Workflow *workflow = Arrive(kAllActions);
        if (row.updateAtStart)
            WorkflowManager_SetAvailable(workflow, "update", true);
        Event("Start", workflow, row.action, true);
        Pump();
        Event("Complete", workflow, row.action, row.successful, row.errors);
        Pump();
        EXPECT_EQ(Available(workflow), row.expected) << row.action << " " << row.successful;
    }
    // Only what the workflow defines is offered.
    Workflow *small = Arrive(R"({"state": {"type": "Hold"}, "uninstall": {"type": "Hold"}})");
    Event("Complete", small, "state", true);
    EXPECT_EQ(Available(small), "uninstall");
}

TEST_F(WorkflowManagerTest, ActionsFollowTheLimitsQueuesAndRefusals) {
    Workflow *a = Arrive(kAllActions);
    Workflow *b = Arrive(kAllActions);
    // "state,update" on a workflow without "state" runs "update"; an undefined action is refused.
    Workflow *onlyUpdate = Arrive(R"({"update": {"type": "Hold"}})");
    EXPECT_TRUE(WorkflowManager_RunAction(onlyUpdate, "state,update", nullptr, true, true));
    EXPECT_EQ(WorkflowManager_CountActiveActions(), 1);
    EXPECT_TRUE(WorkflowManager_IsActive());
    EXPECT_EQ(heard.count["Activate"], 1);
    EXPECT_FALSE(WorkflowManager_RunAction(onlyUpdate, "install", nullptr, true, true));
    // The action already running is refused.
    EXPECT_FALSE(WorkflowManager_RunAction(onlyUpdate, "update", nullptr, true, true));

    // A limit of 1 queues the next one, and queuing it again adds nothing.
    WorkflowManager_SetMaximumActiveTasks(1);
    EXPECT_TRUE(WorkflowManager_RunAction(a, "install", nullptr, true, true));
    EXPECT_TRUE(WorkflowManager_RunAction(a, "install", nullptr, true, true));
    EXPECT_EQ(WorkflowManager_CountQueuedActions(), 1);
    EXPECT_EQ(Available(a), "") << "queued: the name left the list";
    // The tick starts nothing while the limit holds, and the queued one once "update" completed.
    clock_.Advance(2);
    WorkflowManager_UpdateProgress();
    EXPECT_EQ(WorkflowManager_CountQueuedActions(), 1);
    Event("Complete", onlyUpdate, "update", true);
    Pump();
    EXPECT_EQ(heard.count["Deactivate"], 0) << "an action still waits in the queue";
    clock_.Advance(2);
    WorkflowManager_UpdateProgress();
    EXPECT_EQ(WorkflowManager_CountQueuedActions(), 0);
    EXPECT_EQ(WorkflowManager_CountActiveActions(), 1);
    Event("Complete", a, "install", true);
    Pump();
    EXPECT_EQ(heard.count["Deactivate"], 1);
    EXPECT_FALSE(WorkflowManager_IsActive());

    // A state limit of 0 never holds back a "state" that may start, yet the tick never starts a queued one.
    WorkflowManager_SetMaximumActiveStateTasks(0);
    EXPECT_TRUE(WorkflowManager_RunAction(b, "state", nullptr, true, true));
    EXPECT_EQ(WorkflowManager_CountActiveStateActions(), 1);
    EXPECT_TRUE(WorkflowManager_RunAction(a, "state", nullptr, false, true));
    clock_.Advance(2);
    WorkflowManager_UpdateProgress();
    EXPECT_EQ(WorkflowManager_CountActiveStateActions(), 1);
    EXPECT_EQ(WorkflowManager_CountQueuedActions(), 1);
    EXPECT_EQ(heard.count["Activate"], 1) << "a state action does not activate";
}

TEST_F(WorkflowManagerTest, StateIntervalAndUnloadRules) {
    struct Row {
        int32_t given, stored;
    } rows[] = {{10, 30}, {0, 30}, {-1, -1}, {45, 45}, {-5, 30}};
    for (const Row &row : rows) {
        WorkflowManager_SetStateInterval(row.given);
        EXPECT_EQ(WorkflowManager_GetStateInterval(), row.stored) << row.given;
    }
    // With no workflows the unload calls back at once; a second call while unloading is ignored.
    int calls = 0;
    WorkflowManager_UnloadNative(&calls, [](void *user, Dictionary *message) {
        ++*static_cast<int *>(user);
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(message, "type").value_or(""), "WorkflowManager");
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(message, "sender").value_or(""), WorkflowManager_GetInstanceId());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(WorkflowManager_IsUnloading());
    // With a workflow held, actions are refused until its "unload" completes.
    Workflow *a = Arrive(kAllActions);
    WorkflowManager_UnloadNative(&calls, [](void *user, Dictionary *) { ++*static_cast<int *>(user); });
    EXPECT_TRUE(WorkflowManager_IsUnloading());
    EXPECT_TRUE(Workflow_IsTaskQueued(a, "unload"));
    WorkflowManager_UnloadNative(&calls, [](void *user, Dictionary *) { *static_cast<int *>(user) += 100; });
    EXPECT_FALSE(WorkflowManager_RunAction(a, "install", nullptr, true, true));
    WorkflowManager_SetFlowControl(true);
    Event("Complete", a, "unload", true);
    Pump();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(WorkflowManager_IsUnloading());
}

TEST_F(WorkflowManagerTest, ProgressFiguresAndTaskRelays) {
    // No progress action running: unknown (-2).
    clock_.Advance(2);
    WorkflowManager_UpdateProgress();
    EXPECT_EQ(WorkflowManager_GetProgress(), -2);
    struct Row {
        std::vector<double> fractions;
        int32_t progress;
    } rows[] = {{{0.5, 0.25}, 37}, {{0.5, -1, 0.9}, -1}, {{1.5}, 150}, {{0, 0}, 0}};
    for (const Row &row : rows) {
        std::vector<Workflow *> running;
        for (double fraction : row.fractions) {
            Workflow *workflow = Arrive(kAllActions);
            ASSERT_TRUE(WorkflowManager_RunAction(workflow, "install", nullptr, true, true));
            running.push_back(workflow);
            // A progress task of the workflow reports; the relay files it under the task's workflow.
            const std::string task = "task" + std::to_string(running.size()) + Id(workflow);
            NotificationCenter_FireWithJSON("Task", "Start", task.c_str(), R"({"name": "p", "workflow": "%s"})",
                                            Id(workflow));
            NotificationCenter_FireWithJSON("Task", "Status", task.c_str(), R"({"overallProgress": %.17g})", fraction);
        }
        clock_.Advance(2);
        WorkflowManager_UpdateProgress();
        EXPECT_EQ(WorkflowManager_GetProgress(), row.progress);
        for (Workflow *workflow : running)
            Event("Complete", workflow, "install", true);
        Pump();
    }
    // A product error id is never relayed and never kept in a task record; other errors are, without "message".
    Workflow *workflow = Arrive(kAllActions);
    NotificationCenter_FireWithJSON("Task", "Start", "relayed", R"({"name": "n", "workflow": "%s"})", Id(workflow));
    heard.count.clear();
    NotificationCenter_FireWithJSON(
        "Task", "Error", "relayed",
        R"({"message": "Application_UpdateRequired", "errors": ["Application_UpdateRequired"]})");
    EXPECT_EQ(heard.count["TaskError"], 0);
    NotificationCenter_FireWithJSON(
        "Task", "Error", "relayed",
        R"({"message": "Disk_Full", "errors": ["Application_UpdateRequired", "Disk_Full"]})");
    EXPECT_EQ(heard.count["TaskError"], 1);
    EXPECT_EQ(heard.last["TaskError"].find("message"), std::string::npos) << heard.last["TaskError"];
    EXPECT_EQ(heard.last["TaskError"].find("Application_"), std::string::npos) << heard.last["TaskError"];
    EXPECT_NE(heard.last["TaskError"].find("Disk_Full"), std::string::npos);
    NotificationCenter_FireWithJSON("Task", "Complete", "relayed", R"({"successful": true})");
    EXPECT_EQ(heard.count["TaskComplete"], 1);
    // An error of a task the manager never saw start is not relayed.
    NotificationCenter_FireWithJSON("Task", "Error", "stranger", R"({"message": "Disk_Full"})");
    EXPECT_EQ(heard.count["TaskError"], 1);
}

// Documents served to the global run by name ("test:NAME"): every action a quick Status task.
bool ServeDocument(void *, TaskRequest *request, const char *url, bool, int32_t, int32_t *code, int32_t *extraCode) {
    if (std::string(url) != "test:product") {
        *code = 964;
        *extraCode = 2;
        return false;
    }
    Dictionary *root = tasktest::ParseJson(R"({"state": {"type": "Status", "status": "s"},
                                               "install": {"type": "Status", "status": "i"}})");
    TaskRequest_FinishAttempt(request, Dictionary_Unwrap(root), 0, 0);
    Dictionary_Release(&root);
    return true;
}
const TaskFetcher kDocuments{nullptr, ServeDocument, [](void *, TaskRequest *) {}};

TEST_F(WorkflowManagerTest, AddRefusalsAndTheAddCallback) {
    WorkflowApp_SetAllowUnsecureWorkflows(false);
    int fired = 0;
    NotificationCenter_AddObserver("WorkflowRun", "Start", &fired, CountFire);
    struct Row {
        const char *request;
        bool added;
    } rows[] = {
        {R"({"content": {}, "url": "test:product"})", false}, // inline content needs unsecure workflows allowed
        {R"({"id": "x"})", false},                            // no url
        {R"({"url": 5})", false},                             // a url that is no text
    };
    for (const Row &row : rows) {
        Dictionary *request = tasktest::ParseJson(row.request);
        EXPECT_EQ(WorkflowManager_Add(request, nullptr), row.added) << row.request;
        Dictionary_Release(&request);
    }
    // A filter that refuses the url.
    WorkflowManager_SetUrlFilter(nullptr, [](const char *url, void *) { return url != nullptr && url[5] != 'x'; });
    Dictionary *refused = tasktest::ParseJson(R"({"url": "test:xproduct"})");
    EXPECT_FALSE(WorkflowManager_Add(refused, nullptr));
    Dictionary_Release(&refused);
    Pump();
    EXPECT_EQ(fired, 0);

    // The add callback tells which workflow the request produced, with the run's arguments and a new id.
    TaskRequest_SetFetcher(&kDocuments);
    WorkflowManager_SetFlowControl(true);
    struct Answer {
        std::string sender, id, callbackId;
        int calls = 0;
    } answer;
    EXPECT_TRUE(WorkflowManager_AddUrl("test:product", &answer, [](void *user, Dictionary *message) {
        Answer *a = static_cast<Answer *>(user);
        a->calls++;
        a->sender = Dictionary_GetOptionalStringByKey(message, "sender").value_or("");
        a->id = Dictionary_GetOptionalStringByPath(message, "info.id").value_or("");
        a->callbackId = Dictionary_GetOptionalStringByKey(message, "callbackId").value_or("");
    }));
    for (int i = 0; i < 2000 && WorkflowManager_CountActiveStateActions() + answer.calls < 2; i++) {
        WorkflowApp_Tick();
        clock_.Advance(0.5);
        WorkflowManager_UpdateProgress();
        WorkflowApp_Wait(1);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.id.size(), 32u) << answer.id;
    EXPECT_FALSE(answer.callbackId.empty());
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(answer.sender.c_str()));
    ASSERT_TRUE(Workflow_IsWorkflow(workflow));
    // Flow control ran "state" after "load"; once it succeeds "install" is not offered (the product is there).
    for (int i = 0; i < 2000 && Available(workflow) != ""; i++) {
        WorkflowApp_Tick();
        clock_.Advance(0.5);
        WorkflowManager_UpdateProgress();
        WorkflowApp_Wait(1);
    }
    EXPECT_EQ(Available(workflow), "");
    int unloaded = 0;
    WorkflowManager_UnloadNative(&unloaded, [](void *user, Dictionary *) { ++*static_cast<int *>(user); });
    for (int i = 0; i < 2000 && unloaded == 0; i++) {
        WorkflowApp_Tick();
        WorkflowApp_Wait(1);
    }
    EXPECT_EQ(unloaded, 1);
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", &fired, CountFire);
    TaskRequest_SetFetcher(nullptr);
}

// An add of the request a run is still working on joins that run: one run, and every caller is told its workflow,
// whenever it asks (before the workflow exists, or after). Another request, a run that has ended, or one whose
// document could not be had starts a new run.
TEST_F(WorkflowManagerTest, AnAddOfTheRunningRequestJoinsItsRun) {
    TaskRequest_SetFetcher(&kDocuments);
    WorkflowManager_SetFlowControl(true);
    int started = 0;
    NotificationCenter_AddObserver("WorkflowRun", "Start", &started, CountFire);
    auto spin = [&](const std::function<bool()> &done) {
        for (int i = 0; i < 2000 && !done(); i++) {
            WorkflowApp_Tick();
            clock_.Advance(0.5);
            WorkflowManager_UpdateProgress();
            WorkflowApp_Wait(1);
        }
        return done();
    };
    // Each add's callback keeps the workflows it was told of.
    std::vector<std::unique_ptr<std::vector<std::string>>> told;
    auto add = [&](const char *request) {
        told.push_back(std::make_unique<std::vector<std::string>>());
        InteropCallback *callback =
            Interop_AddCallback(nullptr, told.back().get(), [](void *user, Dictionary *message) {
                static_cast<std::vector<std::string> *>(user)->push_back(
                    Dictionary_GetOptionalStringByKey(message, "sender").value_or(""));
            });
        Dictionary *json = tasktest::ParseJson(request);
        EXPECT_TRUE(WorkflowManager_Add(json, callback)) << request;
        Dictionary_Release(&json);
        InteropCallback_Release(&callback);
        EXPECT_TRUE(told.back()->empty()) << "told during its add: " << request;
        return told.back().get();
    };
    constexpr const char *kProduct = R"({"url": "test:product"})";
    constexpr const char *kProductWithMacros = R"({"url": "test:product", "macros": {"edition": "b"}})";
    constexpr const char *kMissing = R"({"url": "test:missing"})";

    // Two adds before the run's workflow exists, a third once it does: one run, all told the same workflow.
    std::vector<std::string> *first = add(kProduct);
    std::vector<std::string> *early = add(kProduct);
    ASSERT_TRUE(spin([&] { return first->size() == 1 && early->size() == 1; }));
    EXPECT_EQ(started, 1);
    const std::string workflow = first->front();
    EXPECT_EQ(early->front(), workflow);
    std::vector<std::string> *late = add(kProduct);
    ASSERT_TRUE(spin([&] { return late->size() == 1; }));
    EXPECT_EQ(late->front(), workflow);
    EXPECT_EQ(started, 1);

    // Other arguments are another workflow: a run of its own, which a repeat of them joins in turn.
    std::vector<std::string> *other = add(kProductWithMacros);
    std::vector<std::string> *otherAgain = add(kProductWithMacros);
    ASSERT_TRUE(spin([&] { return other->size() == 1 && otherAgain->size() == 1; }));
    EXPECT_EQ(started, 2);
    EXPECT_NE(other->front(), workflow);
    EXPECT_EQ(otherAgain->front(), other->front());

    // A run whose document could not be had is over: the same add again tries afresh.
    int documents = 0;
    NotificationCenter_AddObserver("WorkflowRun", "Run", &documents, CountFire);
    add(kMissing);
    ASSERT_TRUE(spin([&] { return documents == 1; }));
    add(kMissing);
    ASSERT_TRUE(spin([&] { return started == 4; }));

    // A request the local run leaves to another process starts nothing here that a repeat could join.
    add(R"({"url": "test:product", "canLocal": false})");
    add(R"({"url": "test:product", "canLocal": false})");
    ASSERT_TRUE(spin([&] { return started == 6; }));

    // Once the runs have ended (their workflows unloaded), the same add starts a new run.
    int unloaded = 0;
    WorkflowManager_UnloadNative(&unloaded, [](void *user, Dictionary *) { ++*static_cast<int *>(user); });
    ASSERT_TRUE(spin([&] { return unloaded == 1; }));
    std::vector<std::string> *again = add(kProduct);
    ASSERT_TRUE(spin([&] { return again->size() == 1; }));
    EXPECT_EQ(started, 7);
    EXPECT_NE(again->front(), workflow);
    // Every callback was told once.
    for (const auto &each : told)
        EXPECT_LE(each->size(), 1u);

    WorkflowManager_UnloadNative(&unloaded, [](void *user, Dictionary *) { ++*static_cast<int *>(user); });
    spin([&] { return unloaded == 2; });
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", &started, CountFire);
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", &documents, CountFire);
    TaskRequest_SetFetcher(nullptr);
}

// ---- Script-defined task types --------------------------------------------------------------------------------------

TEST_F(WorkflowManagerTest, ScriptDefinedTypesReplaceAndLeave) {
    TaskTypeList *types = WorkflowApp_GetTaskTypes();
    ASSERT_NE(TaskTypeList_Find(types, "Sleep"), nullptr);
    EXPECT_FALSE(TaskTypeList_IsScriptDefined(types, "Sleep"));
    EXPECT_TRUE(ScriptTaskHandler_Register("Sleep"));
    EXPECT_TRUE(TaskTypeList_IsScriptDefined(types, "Sleep"));
    EXPECT_EQ(TaskTypeList_Find(types, "Sleep")->create, ScriptTaskHandler_Create);
    EXPECT_TRUE(ScriptTaskHandler_Unregister("Sleep"));
    EXPECT_EQ(TaskTypeList_Find(types, "Sleep"), nullptr);

    const size_t before = TaskTypeList_GetCount(types);
    EXPECT_TRUE(ScriptTaskHandler_Register("PageStep"));
    EXPECT_TRUE(ScriptTaskHandler_Register("pagestep"));
    EXPECT_EQ(TaskTypeList_GetCount(types), before + 1);
    EXPECT_TRUE(ScriptTaskHandler_Unregister("PageStep"));
    EXPECT_FALSE(ScriptTaskHandler_Unregister("PageStep"));
    EXPECT_FALSE(ScriptTaskHandler_Unregister("NeverRegistered"));

    // A live task keeps its row when its type is unregistered: the page can still complete it.
    ScriptTaskHandler_Register("PageStep");
    Workflow *workflow = Arrive(R"({"step": {"type": "PageStep"}})");
    Task *live = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "step", nullptr, nullptr, nullptr, &live));
    EXPECT_TRUE(ScriptTaskHandler_Unregister("PageStep"));
    EXPECT_STREQ(Task_GetTypeName(live), "PageStep");
    Task_Start(live);
    EXPECT_TRUE(Task_Complete(live, nullptr));
    EXPECT_TRUE(Task_IsCompleted(live));
    Pump();

    // The handler is a tracked object that knows its task.
    Task *task = Task_Create();
    void *handler = ScriptTaskHandler_Create(task);
    EXPECT_EQ(Class_ConvertFromInstanceId(Class_ConvertToInstanceId(handler)), handler);
    EXPECT_EQ(ScriptTaskHandler_GetTask(handler), task);
    TaskHandler_Release(&handler);
    Task_Release(&task);
}

// ---- Script classes
// --------------------------------------------------------------------------------------------------

// One call through the interop layer: the compact JSON answer, or "failed".
std::string Call(const std::string &instance, const std::string &request) {
    std::ostringstream out;
    if (!Interop_InvokeJson(instance.c_str(), request.c_str(), &out))
        return "failed " + out.str();
    return out.str();
}

TEST_F(WorkflowManagerTest, ScriptClassesDispatchByMethodHash) {
    ASSERT_NE(WorkflowInterop_RegisterLibrary(), nullptr);
    // Two page instances of the manager share its id.
    std::string manager, second;
    ASSERT_TRUE(Interop_NewInstance("XJQ.WorkflowManager", &manager, nullptr, nullptr, nullptr));
    ASSERT_TRUE(Interop_NewInstance("XJQ.WorkflowManager", &second, nullptr, nullptr, nullptr));
    EXPECT_EQ(manager, WorkflowManager_GetInstanceId());
    EXPECT_EQ(second, manager);
    std::string app, handler, wmi;
    ASSERT_TRUE(Interop_NewInstance("XJQ.App", &app, nullptr, nullptr, nullptr));
    ASSERT_TRUE(Interop_NewInstance("XJQ.ScriptTaskHandler", &handler, nullptr, nullptr, nullptr));
    ASSERT_TRUE(Interop_NewInstance("XJQ.Wmi", &wmi, nullptr, nullptr, nullptr));

    Workflow *workflow = Arrive(kAllActions);
    // A Task instance for a workflow's id is refused.
    std::string wrong = Id(workflow);
    EXPECT_FALSE(Interop_NewInstance("XJQ.Task", &wrong, nullptr, nullptr, nullptr));
    std::string workflowInstance = Id(workflow);
    ASSERT_TRUE(Interop_NewInstance("XJQ.Workflow", &workflowInstance, nullptr, nullptr, nullptr));

    Task *task = Task_Create();
    Task_SetName(task, "named");
    Dictionary_SetStringByKey(Task_GetArgs(task), "path", "/opt/x");
    std::string taskInstance = Class_ConvertToInstanceId(task);
    ASSERT_TRUE(Interop_NewInstance("XJQ.Task", &taskInstance, nullptr, nullptr, nullptr));

    struct Row {
        const std::string *instance;
        std::string request;
        const char *answer;
    } rows[] = {
        {&manager, R"({"method": "setStateInterval", "stateInterval": 10})", R"({"returnValue":true})"},
        {&manager, R"({"method": "getStateInterval"})", R"({"returnValue":30})"},
        {&manager, R"({"method": "setStateInterval", "stateInterval": "5"})", "failed "},
        {&manager, R"({"method": "setStateInterval"})", "failed "},
        {&manager, R"({"method": "getMaximumActiveStateTasks"})", R"({"returnValue":4})"},
        {&manager, R"({"method": "getAutoStart"})", R"({"returnValue":true})"},
        {&manager, R"({"method": "noSuchMethod"})", "failed "},
        {&manager,
         R"({"method": "setTaskAvailability", "workflow": ")" + std::string(Id(workflow)) +
             R"(", "name": "launch", "available": true})",
         R"({"returnValue":true})"},
        {&manager, R"({"method": "queueTask", "workflow": "00000000000000000000000000000000", "name": "install"})",
         "failed "},
        {&taskInstance, R"({"method": "getName"})", R"({"returnValue":"named"})"},
        {&taskInstance, R"({"method": "getStringArgument", "name": "path"})", R"({"returnValue":"/opt/x"})"},
        {&taskInstance, R"({"method": "getStringArgument", "name": "absent"})", R"({"returnValue":""})"},
        {&taskInstance, R"({"method": "getNumberArgument", "name": "absent"})", R"({"returnValue":0})"},
        {&taskInstance, R"({"method": "hasArgument", "name": "path"})", R"({"returnValue":true})"},
        {&taskInstance, R"({"method": "getErrorCount"})", R"({"returnValue":0})"},
        {&workflowInstance, R"({"method": "canCreateTask", "name": "install"})", R"({"returnValue":true})"},
        {&workflowInstance, R"({"method": "isGlobal"})", R"({"returnValue":true})"},
        {&workflowInstance, R"({"method": "expandString"})", "failed "},
        {&app, R"({"method": "getExitCode"})", R"({"returnValue":0})"},
        {&app, R"({"method": "decodeEntities_cbBoie", "entitizedString": "a&#233;"})", R"({"returnValue":"aé"})"},
        {&app, R"({"method": "getCommandFieldCount"})", R"({"returnValue":0})"},
        {&handler, R"({"method": "unregister", "name": "NeverRegistered"})", R"({"returnValue":false})"},
        {&wmi, R"({"method": "query", "server": "", "query": "SELECT * FROM Win32_Process WHERE ProcessId < 0"})",
         R"({"returnValue":[]})"},
        {&wmi, R"({"method": "query", "server": "", "query": "SELECT OSType FROM Win32_OperatingSystem"})",
         R"({"returnValue":[{"OSType":36}]})"},
        {&wmi, R"({"method": "query", "server": ""})", "failed "},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Call(*row.instance, row.request), row.answer) << row.request;
    // A missing "query" fails, though the answer already holds the empty List.
    Dictionary *request = tasktest::ParseJson(R"({"method": "query", "server": ""})");
    Dictionary_SetInt64ByKey(Dictionary_Unwrap(request), "#methodHash", 0x24bdb5eb);
    Dictionary *response = Dictionary_Create();
    EXPECT_FALSE(WorkflowInterop_DispatchWmi(nullptr, Dictionary_Unwrap(request), response));
    EXPECT_EQ(xjqtest::DescribeDictionary(response), "returnValue:L[]");
    Dictionary_Release(&response);
    Dictionary_Release(&request);
    Status();
    EXPECT_NE(lastStatusJson.find("launch"), std::string::npos);

    // Every method is selected by the CRC-32 of its name, in hash order.
    for (const char *className :
         {"XJQ.Task", "XJQ.Workflow", "XJQ.WorkflowManager", "XJQ.WorkflowApp", "XJQ.ScriptTaskHandler", "XJQ.Wmi"}) {
        uint32_t previous = 0;
        const char *name = nullptr;
        uint32_t hash = 0;
        size_t count = 0;
        for (; WorkflowInterop_GetMethod(className, count, &name, &hash); count++) {
            EXPECT_GT(hash, previous) << className << " " << name;
            previous = hash;
        }
        EXPECT_GT(count, 0u) << className;
    }
    Interop_RemoveOwnerInstances(nullptr);
    Task_Release(&task);
}

} // namespace
