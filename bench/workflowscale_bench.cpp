// Workflows of many tasks, run as one event to its end and torn down: a Queue of N Status actions, a chain of N tasks
// linked by "success", and a task whose "failure" runs it again until its Nth attempt succeeds. The time per task
// should be the same at 10,000 and at 100,000 tasks. The failure loops' memory is measured apart from their time, for
// each shape of loop (a task failing back to itself, loops of two, three and four tasks, a Queue or an Aggregate
// failing back to itself, a Queue whose action or an Aggregate whose item fails back to it): the heap held (above what was held before the event) when a tenth
// of its rounds and when all of them have started, the bytes each round between the two adds ("bytes_per_round"), the
// most heap held at once over the whole event, its end included ("peak_bytes"), and the most live tasks of the
// workflow at a round's start ("live_tasks"). The finished Queue's memory: the heap a Queue of N actions holds per
// action once its last action has started, before its event ends ("bytes_per_task_at_end"), and the resident memory
// kept once the event has ended ("resident_kept_after_event").
#include "bench_harness.h"
#include "bench_heap.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

// The attempts the failure loop still fails; its task succeeds once this reaches 0.
int64_t gFailuresLeft = 0;

// What the memory run samples at the start of each attempt.
struct LoopSamples {
    Workflow *workflow = nullptr;
    int64_t rounds = 0;
    int64_t started = 0;
    int64_t heapBefore = 0;
    int64_t heapAtTenth = 0; // above heapBefore
    int64_t heapAtLast = 0;
    size_t mostLiveTasks = 0;
};
LoopSamples *gSamples = nullptr;

void SampleRound() {
    LoopSamples &samples = *gSamples;
    samples.started++;
    samples.mostLiveTasks = std::max(samples.mostLiveTasks, Workflow_GetTaskCount(samples.workflow));
    const int64_t held = xjqbench::g_heapLive.load() - samples.heapBefore;
    if (samples.started == samples.rounds / 10)
        samples.heapAtTenth = held;
    if (samples.started == samples.rounds)
        samples.heapAtLast = held;
}

struct AttemptHandler {
    Task *task;
};

bool OnAttemptStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<AttemptHandler *>(user)->task;
    if (gSamples != nullptr)
        SampleRound();
    if (gFailuresLeft > 0) {
        gFailuresLeft--;
        Task_AddError(task, "Bench_Error_Attempt");
    }
    Task_Complete(task, nullptr);
    return true;
}

void *CreateAttempt(Task *task) {
    AttemptHandler *handler = new AttemptHandler{task};
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, OnAttemptStart);
    return handler;
}

void ReleaseAttempt(void **handler) {
    AttemptHandler *attempt = static_cast<AttemptHandler *>(*handler);
    *handler = nullptr;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(attempt->task), attempt,
                                              OnAttemptStart);
    delete attempt;
}

const TaskTypeDef kAttemptType{"Attempt", CreateAttempt, nullptr, ReleaseAttempt};

// Every reading a second later, so that every pump may tick; read by the I/O worker's threads too.
double FastClock() {
    static std::atomic<int64_t> now{0};
    return static_cast<double>(++now);
}

std::string QueueDocument(int64_t count) {
    std::string text = "start:\n  type: Queue\n  actions:\n";
    for (int64_t i = 0; i < count; i++)
        text += "    - step\n";
    return text + "step:\n  type: Status\n  status: Working\n";
}

std::string ChainDocument(int64_t count) {
    std::string text;
    for (int64_t i = 0; i < count; i++) {
        text += (i == 0 ? std::string("start") : "link" + std::to_string(i)) + ":\n  type: Status\n  status: Working\n";
        if (i + 1 < count)
            text += "  success: link" + std::to_string(i + 1) + "\n";
    }
    return text;
}

const char kLoopDocument[] = "start:\n  type: Attempt\n  failure: start\n";

// The shapes of failure loop whose memory is measured, by the benchmark's first argument.
const char *const kLoopShapes[] = {
    kLoopDocument,
    "start:\n  type: Attempt\n  failure: retry\nretry:\n  type: Attempt\n  failure: start\n",
    "start:\n  type: Queue\n  actions: [attempt]\n  failure: start\nattempt:\n  type: Attempt\n",
    "start:\n  type: Aggregate\n  content:\n    attempt: {}\n  failure: start\nattempt:\n  type: Attempt\n",
    "start:\n  type: Queue\n  actions: [attempt]\nattempt:\n  type: Attempt\n  failure: start\n",
    "start:\n  type: Attempt\n  failure: second\nsecond:\n  type: Attempt\n  failure: third\nthird:\n  type: "
    "Attempt\n  failure: start\n",
    "start:\n  type: Attempt\n  failure: second\nsecond:\n  type: Attempt\n  failure: third\nthird:\n  type: "
    "Attempt\n  failure: fourth\nfourth:\n  type: Attempt\n  failure: start\n",
    "start:\n  type: Aggregate\n  content:\n    attempt: {}\nattempt:\n  type: Attempt\n  failure: start\n",
};
const char *const kLoopShapeNames[] = {"itself",      "two_tasks",  "queue",     "aggregate",
                                       "queue_action", "three_tasks", "four_tasks", "aggregate_item"};

// Runs "start" of the document to its end and removes its tasks; false when the event did not succeed.
bool RunStart(Workflow *workflow) {
    bool ended = false;
    bool successful = false;
    struct Outcome {
        bool *ended;
        bool *successful;
    } outcome{&ended, &successful};
    Workflow_RunTask(workflow, "start", nullptr, &outcome, [](Workflow *, void *user, Dictionary *result) {
        Outcome *seen = static_cast<Outcome *>(user);
        *seen->ended = true;
        *seen->successful = Dictionary_GetOptionalBooleanByKey(result, "successful").value_or(false);
    });
    while (!ended && NotificationCenter_Pump()) {
    }
    while (!ended) {
        NotificationCenter_Pump();
        Workflow_Tick(workflow);
    }
    return successful && Workflow_GetTaskCount(workflow) == 0;
}

Workflow *LoadedWorkflow(const std::string &text) {
    Workflow *workflow = Workflow_Create();
    Workflow_AddTaskType(workflow, &kAttemptType);
    Workflow_LoadText(workflow, text.c_str(), text.size(), false);
    return workflow;
}

void RunEvents(benchmark::State &state, const std::string &text) {
    xjqbench::WorkflowServices services;
    const TimeSource fast = {FastClock, nullptr};
    Time_SetSource(&fast);
    const int64_t count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Workflow *workflow = LoadedWorkflow(text);
        gFailuresLeft = count - 1;
        state.ResumeTiming();
        if (!RunStart(workflow))
            state.SkipWithError("the event failed or left tasks behind");
        state.PauseTiming();
        Workflow_Release(&workflow);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["tasks"] = static_cast<double>(count);
    Time_SetSource(nullptr);
}

void BM_Workflow_Queue(benchmark::State &state) {
    RunEvents(state, QueueDocument(state.range(0)));
}
BENCHMARK(BM_Workflow_Queue)->Arg(10000)->Arg(100000)->ArgName("tasks")->Unit(benchmark::kMillisecond);

void BM_Workflow_Chain(benchmark::State &state) {
    RunEvents(state, ChainDocument(state.range(0)));
}
BENCHMARK(BM_Workflow_Chain)->Arg(10000)->Arg(100000)->ArgName("tasks")->Unit(benchmark::kMillisecond);

void BM_Workflow_FailureLoop(benchmark::State &state) {
    RunEvents(state, kLoopDocument);
}
BENCHMARK(BM_Workflow_FailureLoop)->Arg(1000)->Arg(10000)->ArgName("rounds")->Unit(benchmark::kMillisecond);

// The failure loops' heap, apart from the timed runs: the shape, then the rounds.
void BM_Workflow_FailureLoopMemory(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    // Each reading a second later: each pump delivers one fire and lets the observers removed meanwhile go, so the heap
    // shows what the loop holds, not what a pump's time budget of removed observers does.
    const TimeSource fast = {FastClock, nullptr};
    Time_SetSource(&fast);
    const int64_t rounds = state.range(1);
    state.SetLabel(kLoopShapeNames[state.range(0)]);
    LoopSamples samples;
    int64_t peak = 0;
    for (auto _ : state) {
        Workflow *workflow = LoadedWorkflow(kLoopShapes[state.range(0)]);
        gFailuresLeft = rounds - 1;
        samples = LoopSamples{workflow, rounds, 0, xjqbench::g_heapLive.load()};
        gSamples = &samples;
        bool ok = false;
        peak = xjqbench::PeakHeapOf([&] { ok = RunStart(workflow); });
        gSamples = nullptr;
        if (!ok)
            state.SkipWithError("the event failed or left tasks behind");
        Workflow_Release(&workflow);
    }
    const int64_t between = rounds - rounds / 10;
    state.counters["heap_at_tenth"] = static_cast<double>(samples.heapAtTenth);
    state.counters["heap_at_last"] = static_cast<double>(samples.heapAtLast);
    state.counters["bytes_per_round"] =
        static_cast<double>(samples.heapAtLast - samples.heapAtTenth) / static_cast<double>(between);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["live_tasks"] = static_cast<double>(samples.mostLiveTasks);
    Time_SetSource(nullptr);
}
BENCHMARK(BM_Workflow_FailureLoopMemory)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {1000, 10000, 100000}})
    ->ArgNames({"shape", "rounds"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A Queue of N actions whose last action has started: what the finished actions still hold, per action, before the
// event ends; and the resident memory the process still holds once the event has ended (the document and the
// workflow still loaded), above what it held before.
void BM_Workflow_FinishedQueueMemory(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const TimeSource fast = {FastClock, nullptr};
    Time_SetSource(&fast);
    const int64_t count = state.range(0);
    LoopSamples samples;
    int64_t residentKept = 0;
    for (auto _ : state) {
        const int64_t residentBefore = xjqbench::ProcessStatusBytes("VmRSS");
        // The Queue's actions, then one Attempt that samples the heap when it starts.
        std::string document = "start:\n  type: Queue\n  actions:\n";
        for (int64_t i = 0; i < count; i++)
            document += "    - step\n";
        document += "    - last\nstep:\n  type: Status\n  status: Working\nlast:\n  type: Attempt\n";
        Workflow *workflow = LoadedWorkflow(document);
        gFailuresLeft = 0;
        samples = LoopSamples{workflow, 1, 0, xjqbench::g_heapLive.load()};
        gSamples = &samples;
        if (!RunStart(workflow))
            state.SkipWithError("the event failed or left tasks behind");
        gSamples = nullptr;
        residentKept = xjqbench::ProcessStatusBytes("VmRSS") - residentBefore;
        Workflow_Release(&workflow);
    }
    state.counters["heap_at_end"] = static_cast<double>(samples.heapAtLast);
    state.counters["bytes_per_task_at_end"] = static_cast<double>(samples.heapAtLast) / static_cast<double>(count);
    state.counters["resident_kept_after_event"] = static_cast<double>(residentKept);
    Time_SetSource(nullptr);
}
BENCHMARK(BM_Workflow_FinishedQueueMemory)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("tasks")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
