// The workflow object: events through its scheduler (order, modes, unknown names, stop), its live tasks (lookups,
// removal of trees, cancelling during "load"), documents (format by extension and by first character, merging),
// task creation from the own and the application's type lists, macros, and the operations table.
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "workflow/task_internal.h"
#include "workflow/taskfixture.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowapi.h"
#include "workflow/workflowservices.h"

namespace {

using tasktest::kTestType;

struct EventEnd {
    Workflow *workflow;
    std::string result;
};

void RecordEnd(Workflow *workflow, void *user, Dictionary *result) {
    static_cast<std::vector<EventEnd> *>(user)->push_back({workflow, xjqtest::DescribeDictionary(result)});
}

class WorkflowTest : public ::testing::Test {
protected:
    xjqtest::FakeClock clock_{1000};
    void SetUp() override {
        tasktest::StartAppServices();
        // Each reading moves on a full second, so that every pump may tick.
        clock_.SetStep(1);
        NotificationCenter_AddObserver(nullptr, nullptr, this, OnAny);
        workflow = Workflow_Create();
        Workflow_SetLogSink(workflow, this, [](void *user, const char *line) {
            static_cast<WorkflowTest *>(user)->log.emplace_back(line);
        });
        Workflow_AddTaskType(workflow, &kTestType);
    }
    void TearDown() override {
        Pump();
        if (workflow != nullptr)
            Workflow_Release(&workflow);
        NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnAny);
        tasktest::StopAppServices();
    }
    static bool OnAny(void *user, const char *sender, const char *notification, const char *, Dictionary *info) {
        const std::string name = std::string(sender) + "." + notification;
        if (name.rfind("WorkflowEvent.", 0) == 0 || name == "Workflow.Complete" || name == "Task.Start")
            static_cast<WorkflowTest *>(user)->fired.push_back(
                name + (info != nullptr ? " " + xjqtest::DescribeDictionary(info) : ""));
        return true;
    }
    template <typename Condition> bool PumpUntil(Condition condition) {
        return xjqtest::PumpNotificationsUntil(condition);
    }
    void Pump() { xjqtest::PumpNotificationRounds(3000); }
    void Load(const char *json) { ASSERT_TRUE(Workflow_LoadText(workflow, json, strlen(json), false)) << json; }
    Task *Create(const char *name, Task *parent = nullptr) {
        Task *task = nullptr;
        EXPECT_TRUE(Workflow_CreateTask(workflow, name, nullptr, nullptr, parent, &task)) << name;
        return task;
    }
    size_t CountLog(const std::string &needle) const {
        size_t count = 0;
        for (const std::string &line : log)
            count += xjqtest::CountOf(line, needle);
        return count;
    }
    std::string Fired(const std::string &prefix) const {
        std::string text;
        for (const std::string &entry : fired)
            if (entry.rfind(prefix, 0) == 0)
                text += (text.empty() ? "" : " | ") + entry;
        return text;
    }

    Workflow *workflow = nullptr;
    std::vector<std::string> log;
    std::vector<std::string> fired;
    std::vector<EventEnd> ends;
};

// ---- Events -------------------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, AnEventWithoutDefinitionEndsUnsuccessfullyAndItsCallbackSeesTheSameResult) {
    Workflow_QueueTask(workflow, "load", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return !ends.empty() && !Fired("WorkflowEvent.Complete").empty(); }));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].workflow, workflow);
    EXPECT_NE(ends[0].result.find("successful:Bfalse"), std::string::npos) << ends[0].result;
    EXPECT_NE(ends[0].result.find("exists:Bfalse"), std::string::npos) << ends[0].result;
    EXPECT_EQ(Fired("WorkflowEvent.Complete"), "WorkflowEvent.Complete " + ends[0].result);
    EXPECT_NE(fired.front().find("WorkflowEvent.Start"), std::string::npos);
    EXPECT_EQ(CountLog("Cannot find task load"), 1u);
    EXPECT_FALSE(Workflow_IsActivated(workflow));
}

TEST_F(WorkflowTest, QueuedEventsRunOneAtATimeAndARunEventStartsBesideThem) {
    Load(R"({"first": {"type": "Test", "manual": true}, "second": {"type": "Test"}, "now": {"type": "Test"}})");
    Workflow_QueueTask(workflow, "first", nullptr, &ends, RecordEnd);
    Workflow_QueueTask(workflow, "second", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "first"); }));
    Pump();
    // "first" waits for a manual completion: "second" (mode 0) must wait with it, "now" (mode -1) must not.
    EXPECT_FALSE(Workflow_IsTaskRunning(workflow, "second"));
    EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "second"));
    Workflow_RunTask(workflow, "now", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return ends.size() == 1; }));
    EXPECT_NE(ends[0].result.find("name:S\"now\""), std::string::npos);
    Task *first = nullptr;
    ASSERT_TRUE(Workflow_FindTaskByName(workflow, "first", &first));
    Task_Complete(first, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ends.size() == 3; }));
    EXPECT_NE(ends[1].result.find("name:S\"first\""), std::string::npos);
    EXPECT_NE(ends[2].result.find("name:S\"second\""), std::string::npos);
    EXPECT_NE(ends[2].result.find("successful:Btrue"), std::string::npos);
    EXPECT_FALSE(Workflow_IsActivated(workflow));
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
}

TEST_F(WorkflowTest, StopEndsARunningEventUnsuccessfullyAndDropsWaitingOnes) {
    Load(R"({"load": {"type": "Test", "manual": true}, "start": {"type": "Test"}})");
    Workflow_QueueTask(workflow, "load", nullptr, &ends, RecordEnd);
    Workflow_QueueTask(workflow, "start", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "load"); }));
    EXPECT_TRUE(Workflow_Stop(workflow));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].result.find("name:S\"load\""), std::string::npos);
    EXPECT_NE(ends[0].result.find("successful:Bfalse"), std::string::npos);
    EXPECT_FALSE(Workflow_IsActivated(workflow));
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
    EXPECT_EQ(Dictionary_GetCount(Workflow_GetDefinitions(workflow)), 0u);
    ASSERT_TRUE(PumpUntil([&] { return !Fired("WorkflowEvent.Complete").empty(); }));
    // The event's reference went back: the fixture's release is the last one (ASan reports a leak otherwise).
    Workflow *held = Workflow_AddRef(workflow);
    EXPECT_EQ(Workflow_Release(&held), 1);
    // A stopped workflow (its own types gone too) can be filled and run again.
    EXPECT_EQ(TaskTypeList_GetCount(Workflow_GetTaskTypeList(workflow)), 0u);
    Workflow_AddTaskType(workflow, &kTestType);
    Load(R"({"start": {"type": "Test"}})");
    Workflow_QueueTask(workflow, "start", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return ends.size() == 2; }));
    EXPECT_NE(ends[1].result.find("successful:Btrue"), std::string::npos);
}

// ---- Live tasks -----------------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, LookupsTakeTheOldestTaskAndCompareNamesAsDocumented) {
    Load(R"({"Worker": {"type": "Test", "manual": true}, "other": {"type": "Test", "manual": true}})");
    Task *older = Create("Worker");
    Task *newer = Create("Worker");
    Task_Start(older);
    Task_Start(newer);
    Pump();
    EXPECT_TRUE(Workflow_IsTaskRunning(workflow, "worker"));
    Task_Complete(older, nullptr);
    Pump();
    ASSERT_FALSE(Task_IsCompleted(newer));
    Task *found = nullptr;
    EXPECT_TRUE(Workflow_FindTaskByName(workflow, "WORKER", &found));
    EXPECT_EQ(found, older);
    // Only the oldest is looked at: it has completed while the newer one still runs.
    EXPECT_FALSE(Workflow_IsTaskRunning(workflow, "worker"));
    EXPECT_TRUE(Workflow_FindTaskById(workflow, Class_ConvertToInstanceId(newer), &found));
    EXPECT_EQ(found, newer);
    EXPECT_FALSE(Workflow_FindTaskByName(workflow, "absent", &found));
    EXPECT_EQ(found, nullptr);

    Workflow_QueueTask(workflow, "other", nullptr, nullptr, nullptr);
    EXPECT_TRUE(Workflow_IsTaskQueued(workflow, "other"));
    EXPECT_FALSE(Workflow_IsTaskQueued(workflow, "Other"));
    Workflow_Stop(workflow);
}

TEST_F(WorkflowTest, IdLinksFollowTheRegistryIntoWorkflowsRunInside) {
    Load(R"({"runner": {"type": "Test", "manual": true}})");
    Task *runner = Create("runner");
    Task_Start(runner);
    Pump();
    const std::string runnerId = Class_ConvertToInstanceId(runner);
    const std::string ownId = Class_ConvertToInstanceId(workflow);
    // The runner runs a workflow of its own, whose task "inner-task" starts there.
    Dictionary *run = tasktest::ParseJson((R"({"task": ")" + runnerId + R"(", "workflow": "inner-wf"})").c_str());
    NotificationCenter_Fire("WorkflowRun", "Run", nullptr, Dictionary_Unwrap(run));
    Dictionary_Release(&run);
    Dictionary *start = tasktest::ParseJson(R"({"name": "step", "workflow": "inner-wf"})");
    NotificationCenter_Fire("Task", "Start", "inner-task", Dictionary_Unwrap(start));
    Dictionary_Release(&start);
    Pump();
    struct Row {
        const char *id;
        bool hasTask;
        bool hasRemoteTask;
        bool hasRemoteWorkflow;
    } rows[] = {
        {runnerId.c_str(), true, true, false}, {"inner-task", false, true, false}, {"inner-wf", false, false, true},
        {ownId.c_str(), false, false, true},   {"unknown", false, false, false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Workflow_HasTask(workflow, row.id), row.hasTask) << row.id;
        EXPECT_EQ(Workflow_HasRemoteTask(workflow, row.id), row.hasRemoteTask) << row.id;
        EXPECT_EQ(Workflow_HasRemoteWorkflow(workflow, row.id), row.hasRemoteWorkflow) << row.id;
    }
    Workflow_Stop(workflow);
}

TEST_F(WorkflowTest, RemovingATaskTreeTakesItsLiveDescendantsOnly) {
    Load(R"({"root": {"type": "Test"}, "child": {"type": "Test"}, "other": {"type": "Test"}})");
    Task *root = Create("root");
    Task *child = Create("child", root);
    Create("child", child);
    Task *other = Create("other");
    EXPECT_EQ(Workflow_GetRootTask(workflow, Workflow_FindAncestorByName(workflow, child, "ROOT")), root);
    EXPECT_EQ(Workflow_CountChildren(workflow, root), 1);
    EXPECT_TRUE(Workflow_RemoveTaskTree(workflow, root));
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 1u);
    Task *found = nullptr;
    EXPECT_TRUE(Workflow_FindTaskByName(workflow, "other", &found));
    EXPECT_EQ(found, other);
    // A task that is not live removes nothing.
    Task *loose = Task_Create();
    EXPECT_FALSE(Workflow_RemoveTaskTree(workflow, loose));
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 1u);
    EXPECT_EQ(Workflow_GetTaskParent(workflow, loose), nullptr);
    Task_Release(&loose);
}

// The list keeps each task's parent and children beside it; after every change its answers must be those of the
// plain rules: a parent is recorded only while live, a removed task's children live on without one, a tree removal
// takes the current descendants and no former ones.
TEST_F(WorkflowTest, TheTaskTreeAnswersAsTheRulesSayAfterEveryChange) {
    const TaskTypeDef goneRow{"Gone", kTestType.create, nullptr, kTestType.release};
    Workflow_AddTaskType(workflow, &goneRow);
    Load(R"({"keep": {"type": "Test"}, "gone": {"type": "Gone"}})");
    enum Op { Add, RemoveTree, RemoveGoneType };
    struct Step {
        Op op;
        const char *name; // Add: the definition
        int task;         // Add: the parent's number (-1 none); RemoveTree: the task's number
    } steps[] = {
        {Add, "keep", -1},       // 0
        {Add, "keep", 0},        // 1
        {Add, "gone", 1},        // 2
        {Add, "keep", 2},        // 3
        {Add, "keep", 2},        // 4
        {Add, "keep", 1},        // 5
        {RemoveGoneType, "", 0}, // 2 goes: 3 and 4 live on without a parent
        {Add, "keep", 2},        // 6: its parent is not live
        {Add, "keep", 3},        // 7
        {Add, "keep", 4},        // 8
        {RemoveTree, "", 1},     // 1 and 5, not the former grandchildren
        {Add, "gone", 0},        // 9
        {Add, "keep", 9},        // 10
        {Add, "gone", 10},       // 11
        {Add, "keep", 11},       // 12
        {Add, "keep", 9},        // 13
        {RemoveGoneType, "", 0}, // 9 and 11 go: 10, 12 and 13 lose their parents
        {RemoveTree, "", 0},     // 0 alone
        {RemoveTree, "", 3},     // 3 and 7
        {RemoveTree, "", 3},     // no longer live
        {Add, "keep", 10},       // 14
        {RemoveTree, "", 10},    // 10 and 14
    };
    struct Model {
        Task *task;
        int parent;
        bool live;
        bool gone;
    };
    std::vector<Model> model;
    auto isUnder = [&](int task, int ancestor) {
        for (int at = model[task].parent; at >= 0; at = model[at].parent)
            if (at == ancestor)
                return true;
        return false;
    };
    auto drop = [&](int task) {
        model[task].live = false;
        for (Model &other : model)
            if (other.parent == task)
                other.parent = -1;
    };
    for (size_t s = 0; s < std::size(steps); s++) {
        const Step &step = steps[s];
        if (step.op == Add) {
            const bool parentLive = step.task >= 0 && model[step.task].live;
            Task *parent = step.task >= 0 ? model[step.task].task : nullptr;
            // Held here, so that a removed task keeps its address and id for the questions after its removal.
            model.push_back({Task_AddRef(Create(step.name, parent)), parentLive ? step.task : -1, true,
                             strcmp(step.name, "gone") == 0});
        } else if (step.op == RemoveTree) {
            const bool live = model[step.task].live;
            EXPECT_EQ(Workflow_RemoveTaskTree(workflow, model[step.task].task), live) << "step " << s;
            if (live) {
                for (int t = static_cast<int>(model.size()) - 1; t > step.task; t--)
                    if (model[t].live && isUnder(t, step.task))
                        drop(t);
                drop(step.task);
            }
        } else {
            EXPECT_TRUE(Workflow_RemoveTaskType(workflow, &goneRow)) << "step " << s;
            for (size_t t = 0; t < model.size(); t++)
                if (model[t].live && model[t].gone)
                    drop(static_cast<int>(t));
            Workflow_AddTaskType(workflow, &goneRow);
        }
        size_t live = 0;
        for (size_t t = 0; t < model.size(); t++) {
            const Model &m = model[t];
            Task *found = nullptr;
            const std::string id = Class_ConvertToInstanceId(m.task);
            EXPECT_EQ(Workflow_FindTaskById(workflow, id.c_str(), &found), m.live) << "step " << s << " task " << t;
            Task *parent = m.live && m.parent >= 0 ? model[m.parent].task : nullptr;
            EXPECT_EQ(Workflow_GetTaskParent(workflow, m.task), parent) << "step " << s << " task " << t;
            int children = 0;
            for (const Model &other : model)
                children += other.live && other.parent == static_cast<int>(t) ? 1 : 0;
            EXPECT_EQ(Workflow_CountChildren(workflow, m.task), children) << "step " << s << " task " << t;
            int root = m.live ? static_cast<int>(t) : -1;
            while (root >= 0 && model[root].parent >= 0)
                root = model[root].parent;
            EXPECT_EQ(Workflow_GetRootTask(workflow, m.task), root >= 0 ? model[root].task : nullptr)
                << "step " << s << " task " << t;
            live += m.live ? 1 : 0;
        }
        EXPECT_EQ(Workflow_GetTaskCount(workflow), live) << "step " << s;
    }
    Workflow_Stop(workflow);
    for (Model &m : model)
        Task_Release(&m.task);
}

TEST_F(WorkflowTest, CancelDuringLoadWaitsAndCancelsOnlyScriptDefinedLeaves) {
    const TaskTypeDef builtinRow{"BuiltinTest", kTestType.create, nullptr, kTestType.release};
    const TaskTypeDef scriptRow{"ScriptTest", kTestType.create, nullptr, kTestType.release};
    TaskTypeList_Add(WorkflowApp_GetTaskTypes(), false, &builtinRow);
    TaskTypeList_Add(WorkflowApp_GetTaskTypes(), true, &scriptRow);
    Load(R"({"load": {"type": "Test", "manual": true}, "group": {"type": "Test", "manual": true},
             "builtin": {"type": "BuiltinTest", "manual": true}, "script": {"type": "ScriptTest", "manual": true}})");
    Workflow_QueueTask(workflow, "load", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "load"); }));
    Task *load = nullptr;
    Workflow_FindTaskByName(workflow, "load", &load);
    Task *group = Create("group", load);
    Task *builtin = Create("builtin", group);
    Task *script = Create("script", group);
    for (Task *task : {group, builtin, script})
        Task_Start(task);
    Pump();

    NotificationCenter_Fire("Workflow", "Cancel", Class_ConvertToInstanceId(workflow), nullptr);
    EXPECT_EQ(CountLog("Cannot cancel load/unload tasks. Waiting for its finish."), 1u);
    EXPECT_FALSE(Workflow_CancelTasks(workflow));
    EXPECT_FALSE(Task_IsCancelled(builtin));
    EXPECT_TRUE(Task_IsCancelled(script));
    EXPECT_FALSE(Task_IsCompleted(load));
    Workflow_Stop(workflow);
    TaskTypeList_RemoveByName(WorkflowApp_GetTaskTypes(), "BuiltinTest");
    TaskTypeList_RemoveByName(WorkflowApp_GetTaskTypes(), "ScriptTest");
}

// ---- Loops ----------------------------------------------------------------------------------------------------------

// A "Round" fails while rounds are left to fail, then succeeds.
int gRoundsToFail = 0;

bool OnRoundStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<tasktest::TestHandler *>(user)->task;
    if (gRoundsToFail > 0) {
        gRoundsToFail--;
        Task_AddError(task, "X_Error_Round");
    }
    Task_Complete(task, nullptr);
    return true;
}

const TaskTypeDef kRoundType{"Round",
                             [](Task *task) -> void * {
                                 auto *handler = new tasktest::TestHandler{task};
                                 NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task),
                                                                        handler, OnRoundStart);
                                 return handler;
                             },
                             nullptr, [](void **handler) {
                                 auto *round = static_cast<tasktest::TestHandler *>(*handler);
                                 NotificationCenter_RemoveInstanceObserver(
                                     "Task", "Start", Class_ConvertToInstanceId(round->task), round, OnRoundStart);
                                 delete round;
                                 *handler = nullptr;
                             }};

// A "Probe" ends with its outcome "found", as the task types that find something do.
bool OnProbeStart(void *user, const char *, const char *, const char *, Dictionary *) {
    return Task_RunSubaction(static_cast<tasktest::TestHandler *>(user)->task, "found", nullptr,
                             Task_CompleteWithResult);
}

const TaskTypeDef kProbeType{"Probe",
                             [](Task *task) -> void * {
                                 auto *handler = new tasktest::TestHandler{task};
                                 NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task),
                                                                        handler, OnProbeStart);
                                 return handler;
                             },
                             nullptr, [](void **handler) {
                                 auto *probe = static_cast<tasktest::TestHandler *>(*handler);
                                 NotificationCenter_RemoveInstanceObserver(
                                     "Task", "Start", Class_ConvertToInstanceId(probe->task), probe, OnProbeStart);
                                 delete probe;
                                 *handler = nullptr;
                             }};

// What a loop showed: the tasks in the order they started (id and name), the Complete of each (id and information),
// and the most live tasks at any start.
struct LoopSeen {
    Workflow *workflow;
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<std::pair<std::string, std::string>> completed;
    size_t mostLive = 0;

    static bool OnStart(void *user, const char *, const char *, const char *target, Dictionary *info) {
        auto *seen = static_cast<LoopSeen *>(user);
        std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
        if (std::optional<std::string> title = Dictionary_GetOptionalStringByKey(info, "title"))
            name += "(" + *title + ")";
        seen->started.emplace_back(target, name);
        seen->mostLive = std::max(seen->mostLive, Workflow_GetTaskCount(seen->workflow));
        return true;
    }
    static bool OnComplete(void *user, const char *, const char *, const char *target, Dictionary *info) {
        static_cast<LoopSeen *>(user)->completed.emplace_back(target, xjqtest::DescribeDictionary(info));
        return true;
    }
    std::string StartedNames() const {
        std::string names;
        for (const auto &[id, name] : started)
            names += (names.empty() ? "" : " ") + name;
        return names;
    }
};

// The analytics events of finished tasks, by type name.
std::vector<std::string> gLoopEvents;

const WorkflowAnalyticsServices kLoopAnalytics{
    nullptr,
    nullptr,
    [](const char *name, Dictionary *) { gLoopEvents.emplace_back(name); },
};

class WorkflowLoopTest : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        gLoopEvents.clear();
        WorkflowApp_SetAnalyticsServices(&kLoopAnalytics);
        Workflow_AddTaskType(workflow, &kRoundType);
        seen.workflow = workflow;
        NotificationCenter_AddObserver("Task", "Start", &seen, LoopSeen::OnStart);
        NotificationCenter_AddObserver("Task", "Complete", &seen, LoopSeen::OnComplete);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("Task", "Start", &seen, LoopSeen::OnStart);
        NotificationCenter_RemoveObserver("Task", "Complete", &seen, LoopSeen::OnComplete);
        WorkflowTest::TearDown();
        WorkflowApp_SetAnalyticsServices(nullptr);
    }
    // Runs the event to its end; its result.
    std::string RunEvent(const char *name) {
        Workflow_RunTask(workflow, name, nullptr, &ends, RecordEnd);
        EXPECT_TRUE(PumpUntil([&] { return !ends.empty(); }));
        return ends.empty() ? "" : ends.back().result;
    }

    LoopSeen seen{};
};

// A loop whose failure runs its own task again: each round leaves the workflow's live tasks once the round after it
// has started, so their count stays the same however many rounds run; every round still completes after the round
// it ran, the last first, each with the last round's success, and records its end once; a round someone still holds
// is seen completed so.
TEST_F(WorkflowLoopTest, AFailureLoopKeepsItsLiveTasksBoundedAndCompletesItsRoundsInOrder) {
    constexpr int kRounds = 200;
    Load(R"({"start": {"type": "Round", "failure": "start"}})");
    gRoundsToFail = kRounds - 1;
    // The second round, held from its start: a round handed over while someone still holds it.
    struct Hold {
        int starts = 0;
        Task *task = nullptr;
    } hold;
    auto onStart = [](void *user, const char *, const char *, const char *target, Dictionary *) {
        Hold *own = static_cast<Hold *>(user);
        if (++own->starts == 2)
            own->task = Task_AddRef(static_cast<Task *>(Class_ConvertFromInstanceId(target)));
        return true;
    };
    NotificationCenter_AddObserver("Task", "Start", &hold, onStart);
    Workflow_RunTask(workflow, "start", nullptr, &ends, RecordEnd);
    ASSERT_TRUE(PumpUntil([&] { return !ends.empty(); }));
    NotificationCenter_RemoveObserver("Task", "Start", &hold, onStart);
    Task *held = hold.task;

    EXPECT_NE(ends[0].result.find("successful:Btrue"), std::string::npos) << ends[0].result;
    ASSERT_EQ(seen.started.size(), static_cast<size_t>(kRounds));
    EXPECT_LE(seen.mostLive, 3u);
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
    ASSERT_EQ(seen.completed.size(), static_cast<size_t>(kRounds));
    const std::string last = "successful:Btrue,cancelled:Bfalse";
    const std::string earlier = R"(successful:Btrue,cancelled:Bfalse,errors:L[S"X_Error_Round"])";
    for (size_t i = 0; i < seen.completed.size(); i++) {
        SCOPED_TRACE("Complete " + std::to_string(i));
        EXPECT_EQ(seen.completed[i].first, seen.started[kRounds - 1 - i].first);
        EXPECT_EQ(seen.completed[i].second, i == 0 ? last : earlier);
    }
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Class_ConvertToInstanceId(held), seen.started[1].first);
    EXPECT_TRUE(Task_IsCompleted(held));
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetResult(held)), earlier);
    Task_Release(&held);
    EXPECT_EQ(std::count(gLoopEvents.begin(), gLoopEvents.end(), "Round"), kRounds);
}

// Where a round could be told apart from the round after it, it keeps its place: a "complete" outcome still to run
// in its own context (it runs once per round), an ancestor a later task names (it is found), a root (its event ends
// by it). A loop through another task hands a round over once a newer round of its name stands between it and the
// running task, which would otherwise find it as its nearest ancestor of that name.
TEST_F(WorkflowLoopTest, ARoundHandsOverOnlyWhereNothingCanTellItFromTheNext) {
    struct Row {
        const char *what;
        const char *definitions;
        const char *event;
        int roundsToFail;
        const char *startedNames;
        size_t mostLive; // at most
    } rows[] = {
        {"a loop through another task", R"({"start": {"type": "Round", "failure": "retry"},
                                             "retry": {"type": "Test", "addError": "X_Error_R", "failure": "start"}})",
         "start", 3, "start retry start retry start retry start", 4},
        {"a complete outcome runs for every round",
         R"({"start": {"type": "Round", "failure": "start", "complete": "done"}, "done": {"type": "Test"}})", "start",
         3, "start start start start done done done done", 8},
        {"an ancestor named further down is found",
         R"({"go": {"type": "Test", "success": "a"}, "a": {"type": "Test", "addError": "X_Error_A", "failure": "b",
                                                             "mark": "from-a"},
             "b": {"type": "Test", "addError": "X_Error_B", "failure": "c"}, "c": {"type": "Test", "success": "d"},
             "d": {"type": "Test", "title": "{this.parent:a.args.mark}"}})",
         "go", 0, "go a b c d(from-a)", 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        seen.started.clear();
        seen.completed.clear();
        seen.mostLive = 0;
        ends.clear();
        Load(row.definitions);
        gRoundsToFail = row.roundsToFail;
        const std::string result = RunEvent(row.event);
        EXPECT_NE(result.find("successful:Btrue"), std::string::npos) << result;
        EXPECT_EQ(seen.StartedNames(), row.startedNames);
        EXPECT_LE(seen.mostLive, row.mostLive);
        EXPECT_EQ(seen.completed.size(), seen.started.size());
        EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
    }
}

// Handing rounds over changes nothing anyone sees of a task: for loops of several shapes (three tasks, one of them by
// "complete"; a Queue whose action fails back to it; an Aggregate whose item does, with its progress), every task fires
// the same Start, Status, End and Complete, with the same information and in the same order, as with every round kept
// alive, and the tasks complete in the same order.
TEST_F(WorkflowLoopTest, HandingRoundsOverChangesNoTasksNotifications) {
    struct Row {
        const char *what;
        const char *definitions;
        size_t mostLive; // with rounds handed over, at most
    } rows[] = {
        {"three tasks, one by complete",
         R"({"start": {"type": "Round", "failure": "b"}, "b": {"type": "Test", "complete": {"action": "c", "x": 1}},
             "c": {"type": "Test", "addError": "X_Error_C", "failure": "start"}})",
         7},
        {"a Queue whose action fails back to it",
         R"({"start": {"type": "Queue", "actions": ["round"]}, "round": {"type": "Round", "failure": "start"}})", 6},
        {"a task type that ends with its own outcome",
         R"({"start": {"type": "Round", "failure": "probe"}, "probe": {"type": "Probe", "found": "start"}})", 5},
        {"an Aggregate whose item fails back to it, with its progress",
         R"({"start": {"type": "Aggregate", "progressAggregate": true, "content": {"round": {"note": 1}}},
             "round": {"type": "Round", "failure": "start"}})",
         6},
    };
    // Each task's notifications by its place in the order of starts, and the order of the Completes.
    struct Record {
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> byTask;
        std::vector<size_t> completes;
        size_t Place(const char *id) {
            auto at = std::find(ids.begin(), ids.end(), id);
            if (at == ids.end()) {
                ids.emplace_back(id);
                byTask.emplace_back();
                return ids.size() - 1;
            }
            return static_cast<size_t>(at - ids.begin());
        }
        static bool On(void *user, const char *, const char *notification, const char *target, Dictionary *info) {
            Record *record = static_cast<Record *>(user);
            const size_t place = record->Place(target);
            record->byTask[place].push_back(std::string(notification) + " " +
                                            (info != nullptr ? xjqtest::DescribeDictionary(info) : "-"));
            if (std::string(notification) == "Complete")
                record->completes.push_back(place);
            return true;
        }
    };
    constexpr const char *kNotifications[] = {"Start", "Status", "End", "Complete"};
    Workflow_AddTaskType(workflow, &kProbeType);
    const TaskWorkflowHooks installed = Task_Hooks();
    TaskWorkflowHooks keepingRounds = installed;
    keepingRounds.handOver = nullptr;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Record records[2];
        size_t mostLive[2] = {};
        for (int handOver = 0; handOver < 2; handOver++) {
            Task_SetWorkflowHooks(handOver != 0 ? &installed : &keepingRounds);
            for (const char *notification : kNotifications)
                NotificationCenter_AddObserver("Task", notification, &records[handOver], Record::On);
            seen.mostLive = 0;
            ends.clear();
            Load(row.definitions);
            gRoundsToFail = 6;
            const std::string result = RunEvent("start");
            EXPECT_NE(result.find("successful:Btrue"), std::string::npos) << result;
            for (const char *notification : kNotifications)
                NotificationCenter_RemoveObserver("Task", notification, &records[handOver], Record::On);
            mostLive[handOver] = seen.mostLive;
            EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
        }
        Task_SetWorkflowHooks(&installed);
        ASSERT_EQ(records[1].byTask.size(), records[0].byTask.size());
        for (size_t place = 0; place < records[0].byTask.size(); place++)
            EXPECT_EQ(records[1].byTask[place], records[0].byTask[place]) << "task " << place;
        EXPECT_EQ(records[1].completes, records[0].completes);
        EXPECT_LE(mostLive[1], row.mostLive);
        EXPECT_GT(mostLive[0], row.mostLive) << "every round kept alive";
    }
}

// ---- Documents ------------------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, FilesAreReadByTheirExactExtensionAndMergeIntoTheDefinitions) {
    xjqtest::TempFolder folder("workflow");
    struct Row {
        const char *file;
        const char *text;
        bool loads;
    } rows[] = {
        {"a.json", R"({"first": {"type": "Test"}, "shared": {"type": "Test", "from": "json"}})", true},
        // "JSON" is not "json": the text is read as YAML, and this one is valid YAML too.
        {"b.JSON", "shared:\n  type: Test\n  from: yaml\nsecond:\n  type: Test\n", true},
        {"c.json", "shared:\n  type: Test\n", false},
        {"d.yaml", "[unclosed", false},
    };
    for (const Row &row : rows) {
        const std::string path = (folder.Path() / row.file).string();
        std::ofstream(path) << row.text;
        EXPECT_EQ(Workflow_LoadFile(workflow, path.c_str()), row.loads) << row.file;
    }
    Dictionary *definitions = Workflow_GetDefinitions(workflow);
    EXPECT_TRUE(Workflow_HasTaskDefinition(workflow, "first"));
    EXPECT_TRUE(Workflow_HasTaskDefinition(workflow, "second"));
    EXPECT_FALSE(Workflow_HasTaskDefinition(workflow, "Second"));
    const char *from = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByPath(definitions, "shared.from", &from));
    EXPECT_STREQ(from, "yaml");
    EXPECT_EQ(Workflow_ExpandText(workflow, "{workflowPath}"), (folder.Path() / "b.JSON").string());
    EXPECT_EQ(Workflow_ExpandText(workflow, "{WorkflowDirectory}"), folder.Path().string());
    EXPECT_EQ(Workflow_FirstDefinedTask(workflow, " missing , second ,first"), "second");
}

TEST_F(WorkflowTest, TextsAreJsonWhenTheyBeginWithABraceAndKeepDecidesOverOldDefinitions) {
    const std::string json = " \n\t{\"a\": {\"type\": \"Test\"}}";
    EXPECT_TRUE(Workflow_LoadText(workflow, json.c_str(), json.size(), false));
    const std::string yaml = "b:\n  type: Test\n";
    EXPECT_TRUE(Workflow_LoadText(workflow, yaml.c_str(), yaml.size(), true));
    EXPECT_TRUE(Workflow_HasTaskDefinition(workflow, "a"));
    EXPECT_TRUE(Workflow_LoadText(workflow, yaml.c_str(), yaml.size(), false));
    EXPECT_FALSE(Workflow_HasTaskDefinition(workflow, "a"));
    EXPECT_TRUE(Workflow_HasTaskDefinition(workflow, "b"));
    const std::string broken = "  {\"a\": ";
    EXPECT_FALSE(Workflow_LoadText(workflow, broken.c_str(), broken.size(), false));
    EXPECT_TRUE(Workflow_HasTaskDefinition(workflow, "b"));
}

// ---- Task creation --------------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, CreationFailsWithItsLogLineForEachMissingPiece) {
    TaskTypeList_Add(WorkflowApp_GetTaskTypes(), false, &kTestType);
    Load(R"({"untyped": {"title": "x"}, "unknown": {"type": "NoSuchType"}, "app": {"type": "test"},
             "named-{which}": {"type": "Test"}})");
    Workflow_SetMacro(workflow, "Which", "one");
    Workflow_RemoveTaskType(workflow, &kTestType);
    struct Row {
        const char *name;
        bool useApplicationTypes;
        bool created;
        const char *line;
    } rows[] = {
        {"missing", true, false, "Cannot find task missing"},
        {"untyped", true, false, "Task has no type property (untyped)"},
        {"unknown", true, false, "Cannot find task handler for task type (NoSuchType)"},
        {"app", true, true, "Created - app - "},
        {"app", false, false, "Cannot find task handler for task type (test)"},
        {"named-{which}", true, false, "Cannot find task named-one"},
    };
    for (const Row &row : rows) {
        log.clear();
        Workflow_SetUseApplicationTaskTypes(workflow, row.useApplicationTypes);
        Task *task = nullptr;
        EXPECT_EQ(Workflow_CreateTask(workflow, row.name, nullptr, nullptr, nullptr, &task), row.created) << row.name;
        EXPECT_EQ(task != nullptr, row.created);
        EXPECT_EQ(CountLog(row.line), 1u) << row.name;
    }
    TaskTypeList_RemoveByName(WorkflowApp_GetTaskTypes(), "Test");
}

TEST_F(WorkflowTest, ArgsBecomeTaskMacrosAndOverridesTheDefinition) {
    Load(R"({"job": {"type": "Test", "value": "{given}", "kept": "yes"}})");
    Dictionary *args = tasktest::ParseJson(R"({"given": "from args"})");
    Dictionary *overrides = tasktest::ParseJson(R"({"kept": "overridden"})");
    Task *task = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "job", Dictionary_Unwrap(overrides), args, nullptr, &task));
    EXPECT_EQ(Task_GetArgString(task, "value").value_or(""), "from args");
    EXPECT_EQ(Task_GetArgString(task, "kept").value_or(""), "overridden");
    Dictionary_Release(&args);
    Dictionary_Release(&overrides);
}

// ---- Macros ---------------------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, MacrosIgnoreCaseFallBackToTheApplicationAndCopyCutToTheBuffer) {
    Workflow_SetMacro(workflow, "MixedCase", "abcdef");
    WorkflowApp_SetMacro("appOnly", "from app");
    EXPECT_EQ(Workflow_ExpandText(workflow, "{mixedcase}|{APPONLY}|{unknownName}"), "abcdef|from app|{unknownName}");
    Workflow_SetMacro(workflow, "m", "abcdef");
    char buffer[5] = "{M}";
    EXPECT_TRUE(Workflow_CopyExpandedText(workflow, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(Workflow_CopyExpandedText(workflow, buffer, 0));

    EXPECT_TRUE(Workflow_SetMacrosFromJSON(workflow, R"({"fromJson": "text", "nested": {"a": "b"}})"));
    EXPECT_EQ(Workflow_ExpandText(workflow, "{fromjson}{nested}"), "text{nested}");
    EXPECT_FALSE(Workflow_SetMacrosFromJSON(workflow, "[]"));
    EXPECT_FALSE(Workflow_SetMacrosFromJSON(workflow, "{"));
}

// ---- Status and errors ----------------------------------------------------------------------------------------------

TEST_F(WorkflowTest, ReportedErrorsCollectOnceInTheStatusUntilCleared) {
    Workflow_SetMacro(workflow, "code", "E1");
    Workflow_ReportError(workflow, "Failed {code}");
    Workflow_ReportError(workflow, "Failed E1");
    Workflow_ReportError(workflow, "Other");
    Workflow_SetStatus(workflow, "busy");
    Dictionary *status = Workflow_GetStatus(workflow);
    EXPECT_EQ(xjqtest::DescribeDictionary(status), R"(errors:L[S"Failed E1",S"Other"],status:S"busy")");
    Workflow_ClearErrors(workflow);
    EXPECT_EQ(xjqtest::DescribeDictionary(status), R"(status:S"busy")");
}

// ---- The operations table -------------------------------------------------------------------------------------------

TEST(WorkflowApiTable, SlotsHoldTheirOperationsInOrder) {
    const void *const expected[WORKFLOW_API_SLOT_COUNT] = {
        reinterpret_cast<const void *>(Workflow_FindTaskById),
        reinterpret_cast<const void *>(Workflow_FindTaskByName),
        reinterpret_cast<const void *>(Workflow_GetTaskParent),
        reinterpret_cast<const void *>(Workflow_FindTaskType),
        reinterpret_cast<const void *>(Workflow_AddTaskType),
        reinterpret_cast<const void *>(Workflow_RemoveTaskType),
        reinterpret_cast<const void *>(Workflow_HasTaskDefinition),
        reinterpret_cast<const void *>(Workflow_CreateTaskWithArgs),
        reinterpret_cast<const void *>(Workflow_RunTask),
        reinterpret_cast<const void *>(Workflow_QueueTask),
        reinterpret_cast<const void *>(Workflow_CancelTasks),
        reinterpret_cast<const void *>(Workflow_RemoveAllTasks),
        reinterpret_cast<const void *>(Workflow_IsTaskRunning),
        reinterpret_cast<const void *>(Workflow_IsTaskQueued),
        reinterpret_cast<const void *>(Workflow_IsActivated),
        reinterpret_cast<const void *>(Workflow_Complete),
        reinterpret_cast<const void *>(Workflow_Stop),
        reinterpret_cast<const void *>(Workflow_SetMacro),
        reinterpret_cast<const void *>(Workflow_CopyExpandedText),
        reinterpret_cast<const void *>(Workflow_LoadFile),
        reinterpret_cast<const void *>(Workflow_LoadText),
        reinterpret_cast<const void *>(Workflow_Merge),
        reinterpret_cast<const void *>(Workflow_RegisterBuiltinTaskTypes),
        reinterpret_cast<const void *>(Workflow_UnregisterBuiltinTaskTypes),
        reinterpret_cast<const void *>(Workflow_Log),
        reinterpret_cast<const void *>(Workflow_SetMacroCallback),
        reinterpret_cast<const void *>(Workflow_GetMacroCallback),
        reinterpret_cast<const void *>(Workflow_GetMacros),
        reinterpret_cast<const void *>(Workflow_GetDefinitions),
        reinterpret_cast<const void *>(Workflow_IsGlobal),
        reinterpret_cast<const void *>(Workflow_CreateTask),
        reinterpret_cast<const void *>(Workflow_RunTaskWithArgs),
        reinterpret_cast<const void *>(Workflow_QueueTaskWithArgs),
    };
    const void *const *slots = reinterpret_cast<const void *const *>(Workflow_GetApiTable());
    for (size_t slot = 0; slot < WORKFLOW_API_SLOT_COUNT; ++slot)
        EXPECT_EQ(slots[slot], expected[slot]) << "slot " << slot;
}

TEST_F(WorkflowTest, TheTableReadFromTheWorkflowCompletesAndAddsAndRemovesTypes) {
    const WorkflowApiTable *api = WorkflowApi_Of(workflow);
    ASSERT_EQ(api, Workflow_GetApiTable());
    api->Complete(workflow, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Fired("Workflow.Complete").empty(); }));
    EXPECT_EQ(Fired("Workflow.Complete"), "Workflow.Complete canRemote:Bfalse");

    const TaskTypeDef pluginRow{"PluginType", kTestType.create, nullptr, kTestType.release};
    const size_t before = TaskTypeList_GetCount(Workflow_GetTaskTypeList(workflow));
    EXPECT_TRUE(api->AddTaskType(workflow, &pluginRow));
    Load(R"({"plugged": {"type": "plugintype", "manual": true}, "kept": {"type": "Test", "manual": true}})");
    Create("plugged");
    Create("kept");
    const TaskTypeDef *found = nullptr;
    EXPECT_TRUE(api->FindTaskType(workflow, "PLUGINTYPE", &found));
    EXPECT_TRUE(api->RemoveTaskType(workflow, &pluginRow));
    EXPECT_EQ(TaskTypeList_GetCount(Workflow_GetTaskTypeList(workflow)), before);
    EXPECT_FALSE(api->FindTaskType(workflow, "PluginType", &found));
    EXPECT_TRUE(api->FindTaskType(workflow, "Test", &found));
    EXPECT_EQ(found->create, kTestType.create);
    EXPECT_EQ(Workflow_GetTaskCount(workflow), 1u);
    Task *task = nullptr;
    EXPECT_FALSE(api->FindTaskByName(workflow, "plugged", &task));
    // A row of another type under the same name removes nothing.
    EXPECT_FALSE(api->RemoveTaskType(workflow, &pluginRow));
}

} // namespace
