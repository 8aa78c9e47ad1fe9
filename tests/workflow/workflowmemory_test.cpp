// What a workflow holds while a failure loop runs: the same live tasks and the same heap after twice the rounds,
// whatever the loop goes through (its own task, a second task, a Queue or an Aggregate running itself again). The
// rounds still waiting to complete are kept as runs of numbered ids, and the application's registry keeps them as
// segments and progressions, so nothing is kept a round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/testutil.h"
#include "workflow/task_internal.h"
#include "workflow/taskfixture.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XJQ_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XJQ_SANITIZER_HEAP 1
#endif
#ifdef XJQ_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace {

// The heap bytes the process holds.
int64_t LiveHeap() {
#ifdef XJQ_SANITIZER_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// The heap and the workflow's live tasks at two chosen rounds.
struct Samples {
    int64_t sampleA = 0, sampleB = 0;
    int64_t heapA = 0, heapB = 0;
    size_t liveA = 0, liveB = 0;
    Workflow *workflow = nullptr;
    void Take(int64_t round) {
        if (round == sampleA) {
            heapA = LiveHeap();
            liveA = Workflow_GetTaskCount(workflow);
        }
        if (round == sampleB) {
            heapB = LiveHeap();
            liveB = Workflow_GetTaskCount(workflow);
        }
    }
};

// A "Round" fails until the round to succeed, and notes the heap held at the start of two chosen rounds.
struct Rounds : Samples {
    int64_t started = 0;
    int64_t succeedAt = 0;
};
Rounds gRounds;

bool OnRoundStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<tasktest::TestHandler *>(user)->task;
    const int64_t round = ++gRounds.started;
    gRounds.Take(round);
    if (round < gRounds.succeedAt)
        Task_AddError(task, "X_Error_Round");
    Task_Complete(task, nullptr);
    return true;
}

const TaskTypeDef kRoundType{
    "Round",
    [](Task *task) -> void * {
        auto *handler = new tasktest::TestHandler{task};
        NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, OnRoundStart);
        return handler;
    },
    nullptr,
    [](void **handler) {
        auto *round = static_cast<tasktest::TestHandler *>(*handler);
        NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(round->task), round,
                                                  OnRoundStart);
        delete round;
        *handler = nullptr;
    }};

class WorkflowMemoryTest : public ::testing::Test {
protected:
    xjqtest::FakeClock clock_{1000};
    void SetUp() override {
        tasktest::StartAppServices();
        clock_.SetStep(1);
    }
    void TearDown() override {
        xjqtest::PumpNotificationRounds(100);
        tasktest::StopAppServices();
    }
    // Runs the event "start" of the document to its end; its result.
    static std::string Run(Workflow *workflow) {
        std::string result;
        bool ended = false;
        struct Seen {
            std::string *result;
            bool *ended;
        } seen{&result, &ended};
        Workflow_RunTask(workflow, "start", nullptr, &seen, [](Workflow *, void *user, Dictionary *info) {
            Seen *own = static_cast<Seen *>(user);
            *own->result = xjqtest::DescribeDictionary(info);
            *own->ended = true;
        });
        EXPECT_TRUE(xjqtest::PumpNotificationsUntil([&] { return ended; }));
        return result;
    }
    static Workflow *Loaded(const char *json) {
        Workflow *workflow = Workflow_Create();
        Workflow_AddTaskType(workflow, &kRoundType);
        Workflow_AddTaskType(workflow, &tasktest::kTestType);
        EXPECT_TRUE(Workflow_LoadText(workflow, json, strlen(json), false)) << json;
        return workflow;
    }
};

TEST_F(WorkflowMemoryTest, AFailureLoopHoldsTheSameHeapAfterTwiceTheRounds) {
    const struct Row {
        const char *what;
        const char *document;
    } rows[] = {
        {"a task failing back to itself", R"({"start": {"type": "Round", "failure": "start"}})"},
        {"a loop of two tasks", R"({"start": {"type": "Round", "failure": "retry"},
                                    "retry": {"type": "Test", "failure": "start", "addError": "X_Error_Retry"}})"},
        {"a Queue failing back to itself", R"({"start": {"type": "Queue", "actions": ["round"], "failure": "start"},
                                               "round": {"type": "Round"}})"},
        {"an Aggregate failing back to itself",
         R"({"start": {"type": "Aggregate", "content": {"round": {}}, "failure": "start"}, "round": {"type": "Round"}})"},
    };
    constexpr int64_t kRounds = 400;
    // The heap a loop holds does not grow with its rounds (it measures 0): the 16 bytes of a round's id kept a round
    // would come to 6,400 here, a record a round to tens of kilobytes; the allowance is for a container of the
    // process that happens to grow between the two samples.
    constexpr int64_t kMostGrowth = 1024;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Workflow *workflow = Loaded(row.document);
        gRounds = Rounds{};
        gRounds.workflow = workflow;
        gRounds.succeedAt = 3 * kRounds;
        gRounds.sampleA = kRounds;
        gRounds.sampleB = 2 * kRounds;
        const std::string result = Run(workflow);
        EXPECT_NE(result.find("successful:Btrue"), std::string::npos) << result;
        EXPECT_EQ(gRounds.started, 3 * kRounds);
        EXPECT_EQ(gRounds.liveA, gRounds.liveB);
        EXPECT_LE(gRounds.liveB, 8u);
        EXPECT_LE(gRounds.heapB - gRounds.heapA, kMostGrowth);
        Workflow_Release(&workflow);
    }
}

// ---- Generated loops --------------------------------------------------------------------------------------------
// Documents of one cycle of stations, each a task of some kind whose one edge runs the next: a Step, a Queue or an
// Aggregate with a Step for its action, or a WorkflowRun whose sub-workflow's "start" is a Step; edges by "success",
// "failure", "complete" or an outcome of the task type's own ("found"), as a name or as a Dictionary with "action";
// or a Queue's action or an Aggregate's item that is the next station itself. The first station is the gate: it keeps the
// loop going until its last cycle, then ends the other way, which no edge of its takes.

struct Cycles : Samples {
    int64_t count = 0;
    int64_t exitAt = 0;
};
Cycles gCycles;

// A Step succeeds when "pass" is true, or ends with its outcome "found" when it has one, as the task types that find
// something do; the gate counts the cycles, samples the heap and ends the loop at the last.
bool OnStepStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<tasktest::TestHandler *>(user)->task;
    if (Task_HasArg(task, "found"))
        return Task_RunSubaction(task, "found", nullptr, Task_CompleteWithResult);
    bool pass = Task_GetArgBoolDefault(task, "pass", true);
    if (Task_GetArgBoolDefault(task, "gate", false)) {
        const int64_t cycle = ++gCycles.count;
        gCycles.Take(cycle);
        if (cycle >= gCycles.exitAt)
            pass = !pass;
    }
    if (!pass)
        Task_AddError(task, "X_Error_Step");
    Task_Complete(task, nullptr);
    return true;
}

// Queues its workflow's "start", as the workflow manager would after a load; the end of "start" queues "unload".
bool OnKickStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<tasktest::TestHandler *>(user)->task;
    Workflow_QueueTask(Task_GetWorkflow(task), "start", nullptr, nullptr, nullptr);
    Task_Complete(task, nullptr);
    return true;
}

bool OnSubEventComplete(void *, const char *, const char *, const char *target, Dictionary *info) {
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
    if (workflow != gCycles.workflow && Workflow_IsWorkflow(workflow) &&
        Dictionary_GetOptionalStringByKey(info, "name").value_or("") == "start")
        Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
    return true;
}

template <NotificationObserver Start> void *CreateObserving(Task *task) {
    auto *handler = new tasktest::TestHandler{task};
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, Start);
    return handler;
}

template <NotificationObserver Start> void ReleaseObserving(void **handler) {
    auto *own = static_cast<tasktest::TestHandler *>(*handler);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(own->task), own, Start);
    delete own;
    *handler = nullptr;
}

const TaskTypeDef kStepType{"Step", CreateObserving<OnStepStart>, nullptr, ReleaseObserving<OnStepStart>};
const TaskTypeDef kKickType{"Kick", CreateObserving<OnKickStart>, nullptr, ReleaseObserving<OnKickStart>};

bool AddLoopTypes(void *, const char *, const char *, const char *target, Dictionary *) {
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
    if (Workflow_IsWorkflow(workflow)) {
        Workflow_AddTaskType(workflow, &kStepType);
        Workflow_AddTaskType(workflow, &kKickType);
    }
    return true;
}

enum class Station { Step, Queue, Aggregate, WorkflowRun, QueueAction, AggregateItem };
const char *const kStationNames[] = {"Step", "Queue", "Aggregate", "WorkflowRun", "Queue action", "Aggregate item"};
enum class Edge { Success, Failure, Complete, Found };
const char *const kEdgeKeys[] = {"success", "failure", "complete", "found"};

struct GeneratedLoop {
    std::string what;
    std::string document;
};

const char *Flag(bool value) {
    return value ? "true" : "false";
}

// A cycle of the given length from the seed: the stations and edges drawn, the gate first. Stations whose action is
// the next station (a Queue's action, an Aggregate's item) are drawn only when asked for.
GeneratedLoop GenerateLoop(uint32_t seed, int length, bool actionEdges) {
    std::mt19937 draw(seed);
    GeneratedLoop loop;
    std::string document = R"({"start": {"type": "Step", "success": "n0"})";
    for (int i = 0; i < length; i++) {
        const std::string name = "n" + std::to_string(i);
        const std::string next = "n" + std::to_string((i + 1) % length);
        // Steps twice as often as each other kind.
        constexpr Station kDrawn[] = {Station::Step,      Station::Step,        Station::Queue,        Station::Aggregate,
                                      Station::WorkflowRun, Station::QueueAction, Station::AggregateItem};
        const Station station = i == 0 ? Station::Step : kDrawn[draw() % (actionEdges ? 7 : 5)];
        // A task type's own outcome ("found") only from a Step, there as often as the other three together.
        const uint32_t drawnEdge = draw() % (i == 0 ? 2 : station == Station::Step ? 6 : 3);
        const Edge edge = static_cast<Edge>(std::min<uint32_t>(drawnEdge, 3));
        // What the station must end with for its edge to be taken ("complete" is taken either way).
        const bool pass = edge == Edge::Success || (edge == Edge::Complete && draw() % 2 == 0);
        const bool asDictionary = draw() % 2 == 0;
        const std::string target =
            asDictionary ? R"({"action": ")" + next + R"(", "round": 1})" : "\"" + next + "\"";
        const std::string outcome = std::string(", \"") + kEdgeKeys[static_cast<int>(edge)] + "\": " + target;
        const std::string step = R"({"type": "Step", "pass": )" + std::string(Flag(pass)) + "}";
        loop.what += std::string(i == 0 ? "" : " -> ") + kStationNames[static_cast<int>(station)] +
                     (station == Station::QueueAction || station == Station::AggregateItem
                          ? ""
                          : std::string(" by ") + kEdgeKeys[static_cast<int>(edge)]);
        document += ", \"" + name + "\": ";
        switch (station) {
        case Station::Step:
            document += R"({"type": "Step", "pass": )" + std::string(Flag(pass)) + (i == 0 ? R"(, "gate": true)" : "") +
                        outcome + "}";
            break;
        case Station::Queue:
            document += R"({"type": "Queue", "actions": [")" + name + R"(a"])" + outcome + "}, \"" + name +
                        "a\": " + step;
            break;
        case Station::Aggregate:
            document += R"({"type": "Aggregate", "content": {")" + name + R"(a": {}})" + outcome + "}, \"" + name +
                        "a\": " + step;
            break;
        case Station::WorkflowRun:
            document += R"({"type": "WorkflowRun", "content": {"load": {"type": "Kick"}, "start": )" + step +
                        R"(, "unload": {"type": "Step"}})" + outcome + "}";
            break;
        case Station::QueueAction:
            document += R"({"type": "Queue", "actions": [")" + next + R"("]})";
            break;
        case Station::AggregateItem:
            document += R"({"type": "Aggregate", "content": {")" + next + R"(": {}}})";
            break;
        }
    }
    loop.document = document + "}";
    return loop;
}

TEST_F(WorkflowMemoryTest, GeneratedLoopsHoldTheSameHeapAfterTwiceTheCycles) {
    WorkflowApp_SetAllowUnsecureWorkflows(true);
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", &gCycles, AddLoopTypes);
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", &gCycles, OnSubEventComplete);
    constexpr int64_t kCycles = 40;
    // The allowance is for a container of the process that happens to grow between the two samples; a task kept a
    // cycle would come to some hundred kilobytes here, an id or a record a cycle to several.
    constexpr int64_t kMostGrowth = 1024;
    for (int length = 1; length <= 8; length++) {
        for (uint32_t variant = 0; variant < 6; variant++) {
            const uint32_t seed = static_cast<uint32_t>(length * 100 + variant);
            const GeneratedLoop loop = GenerateLoop(seed, length, true);
            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + loop.what + "\n" + loop.document);
            Workflow *workflow = Loaded(loop.document.c_str());
            Workflow_AddTaskType(workflow, &kStepType);
            gCycles = Cycles{};
            gCycles.workflow = workflow;
            gCycles.sampleA = kCycles;
            gCycles.sampleB = 2 * kCycles;
            gCycles.exitAt = 2 * kCycles + 5;
            Run(workflow);
            EXPECT_EQ(gCycles.count, gCycles.exitAt);
            EXPECT_EQ(gCycles.liveA, gCycles.liveB);
            EXPECT_LE(gCycles.heapB - gCycles.heapA, kMostGrowth);
            EXPECT_EQ(Workflow_GetTaskCount(workflow), 0u);
            Workflow_Release(&workflow);
            xjqtest::PumpNotificationRounds(20);
        }
    }
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &gCycles, OnSubEventComplete);
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", &gCycles, AddLoopTypes);
    WorkflowApp_SetAllowUnsecureWorkflows(false);
}

// ---- Loops that keep a task every round ---------------------------------------------------------------------------
// A loop through an outcome after which its task type still works keeps that task a round: the load names the loop,
// and the task of the round past the bound fails without taking its failure edge, so the loop ends. A loop of plain
// tasks is flat, draws no warning and runs as long as it goes.

// The tasks that ended with the loop's bound among their own errors.
int gBoundFailures = 0;

bool OnAnyComplete(void *, const char *sender, const char *notification, const char *, Dictionary *info) {
    Dictionary *errors = nullptr;
    if (strcmp(sender, "Task") == 0 && strcmp(notification, "End") == 0 && info != nullptr &&
        Dictionary_GetListByKey(info, "errors", &errors))
        Dictionary_ForEachString(errors, [](const std::string &error) {
            gBoundFailures += error == Task_Error_LoopBound ? 1 : 0;
            return true;
        });
    return true;
}

TEST_F(WorkflowMemoryTest, ALoopKeepingItsTaskEachRoundIsNamedAtLoadAndEndsAtItsBound) {
    xjqtest::TempFolder folder("loopbound");
    std::ofstream(folder.Path() / "entry.txt") << "x";
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // Each kept row runs "round" (which always fails) by the kept outcome and comes back by its failure edge.
    const std::string keptTail = R"(}, "round": {"type": "Round", "failure": "start"}})";
    const struct Row {
        const char *what;
        std::string document;
        const char *type;  // in the warning; null for a flat loop
        bool exactRounds;  // false where other processes of this program may match too
    } rows[] = {
        {"a Singleton",
         R"({"start": {"type": "Singleton", "name": "xjq-loop-bound-)" + std::to_string(getpid()) +
             R"(", "missing": "round", "exists": "round")" + keptTail,
         "Singleton", true},
        {"a folder listing",
         R"({"start": {"type": "DirectoryList", "path": ")" + folder.Path().string() + R"(", "forEachFile": "round")" +
             keptTail,
         "DirectoryList", true},
        {"a process list", R"({"start": {"type": "ProcessList", "path": ")" + exe + R"(", "forEach": "round")" + keptTail,
         "ProcessList", false},
        {"a number comparison's first outcome",
         R"({"start": {"type": "NumberCompare", "numberOne": 1, "numberTwo": 2, "notEqualTo": "round")" + keptTail,
         "NumberCompare", true},
        {"a string comparison's first outcome",
         R"({"start": {"type": "StringCompare", "stringOne": "a", "stringTwo": "b", "notEqualTo": "round")" + keptTail,
         "StringCompare", true},
        {"a version comparison's first outcome",
         R"({"start": {"type": "VersionCompare", "versionOne": "1.0", "versionTwo": "2.0", "notEqualTo": "round")" +
             keptTail,
         "VersionCompare", true},
        {"three plain tasks", R"({"start": {"type": "Round", "failure": "b"},
             "b": {"type": "Test", "addError": "X_Error_B", "failure": "c"},
             "c": {"type": "Test", "addError": "X_Error_C", "failure": "start"}})",
         nullptr, true},
    };
    constexpr uint32_t kBound = 4;
    Task_SetLoopRoundsMax(kBound);
    NotificationCenter_AddObserver(nullptr, nullptr, &gBoundFailures, OnAnyComplete);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Workflow *workflow = Loaded(row.document.c_str());
        const std::vector<std::string> warnings = Workflow_FindKeptLoops(Workflow_GetDefinitions(workflow));
        gRounds = Rounds{};
        gRounds.workflow = workflow;
        gRounds.succeedAt = row.type != nullptr ? 1000 : 3 * kBound;
        gBoundFailures = 0;
        std::vector<std::string> lines;
        Workflow_SetLogSink(workflow, &lines, [](void *user, const char *line) {
            static_cast<std::vector<std::string> *>(user)->emplace_back(line);
        });
        Run(workflow);
        const auto bounded = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find("The loop start -> round -> start went round 4 times, its bound") != std::string::npos;
        });
        if (row.type == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            EXPECT_EQ(gRounds.started, 3 * kBound);
            EXPECT_EQ(gBoundFailures, 0);
            EXPECT_EQ(bounded, 0);
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("The loop start -> round -> start passes through the " + std::string(row.type) +
                                       " task start"),
                      std::string::npos)
                << warnings[0];
            EXPECT_NE(warnings[0].find("bounded to 4 rounds"), std::string::npos) << warnings[0];
            // The failed round's error reaches the rounds that end with its result, and none runs its failure edge.
            EXPECT_GE(gBoundFailures, 1);
            if (row.exactRounds) {
                EXPECT_EQ(gRounds.started, kBound);
                EXPECT_EQ(bounded, 1);
            } else {
                EXPECT_GE(gRounds.started, kBound);
                EXPECT_GE(bounded, 1);
            }
        }
        Workflow_Release(&workflow);
    }
    NotificationCenter_RemoveObserver(nullptr, nullptr, &gBoundFailures, OnAnyComplete);
    Task_SetLoopRoundsMax(0);
}

} // namespace
