// The progress task's chain walk over 1,000 chain tasks and the aggregate fill of 10,000 content entries, each also
// at 100. Both should grow linearly: the "per_item" counter (seconds per chain task or entry) should be about the
// same at both sizes.
#include "bench_harness.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "workflow/aggregate.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

int gHandler = 0;
// Tasks that never start anything: the walk and the fill are what is measured.
const TaskTypeDef kNoopType{"Noop", [](Task *) -> void * { return &gHandler; }, nullptr,
                            [](void **handler) { *handler = nullptr; }};

void Drain() {
    for (int round = 0; round < 100 && NotificationCenter_Pump(); round++)
        EventQueue_Flush(nullptr);
}

// "p" is a Progress task whose actions name n tasks, each of which names the next through "complete" every tenth
// step, so that the walk both fans out and descends.
std::string ChainDocument(int64_t count) {
    std::string text = "{\"p\": {\"type\": \"Progress\", \"actions\": [";
    for (int64_t i = 0; i < count; i += 10)
        text += (i == 0 ? "\"t" : ", \"t") + std::to_string(i) + "\"";
    text += "]}";
    for (int64_t i = 0; i < count; i++) {
        text += ", \"t" + std::to_string(i) + "\": {\"type\": \"Noop\", \"progressWeight\": 0.0005";
        if (i % 10 != 9)
            text += ", \"complete\": \"t" + std::to_string(i + 1) + "\"";
        text += "}";
    }
    return text + "}";
}

void BM_Progress_ChainWalk(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const int64_t count = state.range(0);
    const std::string text = ChainDocument(count);
    for (auto _ : state) {
        state.PauseTiming();
        Workflow *workflow = Workflow_Create();
        Workflow_AddTaskType(workflow, &kNoopType);
        Workflow_AddTaskType(workflow, TaskTypeDef_FindBuiltin("Progress"));
        Workflow_LoadText(workflow, text.c_str(), text.size(), false);
        Task *task = nullptr;
        Workflow_CreateTask(workflow, "p", nullptr, nullptr, nullptr, &task);
        Task_Start(task);
        state.ResumeTiming();
        // The deferred start builds the chain and the bounds.
        NotificationCenter_Pump();
        state.PauseTiming();
        Task_Cancel(task);
        Drain();
        Workflow_Release(&workflow);
        state.ResumeTiming();
    }
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Progress_ChainWalk)->Arg(100)->Arg(1000)->ArgName("tasks")->Unit(benchmark::kMillisecond);

void BM_Aggregate_Fill(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const int64_t count = state.range(0);
    const std::string text = R"({"t": {"type": "Noop", "url": "https://host.example/x.json", "inner": {"a": 1}}})";
    Workflow *workflow = Workflow_Create();
    Workflow_AddTaskType(workflow, &kNoopType);
    Workflow_AddTaskType(workflow, TaskTypeDef_FindBuiltin("Aggregate"));
    Workflow_LoadText(workflow, text.c_str(), text.size(), false);
    Task *task = nullptr;
    Workflow_CreateTask(workflow, "t", nullptr, nullptr, nullptr, &task);
    Dictionary *content = Dictionary_Create();
    Dictionary *list = nullptr;
    Dictionary_AddList(content, "t", &list, nullptr);
    for (int64_t i = 0; i < count; i++) {
        Dictionary *entry = nullptr;
        Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
        Dictionary_SetInt64ByKey(entry, "index", i);
        Dictionary_SetStringByKey(entry, "path", ("/data/file" + std::to_string(i)).c_str());
    }
    for (auto _ : state) {
        void *aggregate = Aggregate_Create(task);
        Aggregate_FillQueue(aggregate, content);
        Class_Release(&aggregate);
    }
    Dictionary_Release(&content);
    Workflow_Release(&workflow);
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Aggregate_Fill)->Arg(100)->Arg(10000)->ArgName("entries")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
