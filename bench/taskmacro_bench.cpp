// Macro resolution in a task: a name defined only at the top of a chain of parents, 100 task macros on every level,
// looked up from the deepest task. The cost should grow with the chain's depth (1, 5, 10 levels) and not at all with
// the number of other live tasks (0, 1,000, 10,000 beside a 10-level chain).
#include "bench_harness.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kMacrosPerLevel = 100;

struct Services {
    Services() {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        WorkflowApp_Init("bench");
    }
    ~Services() {
        WorkflowApp_Uninit();
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }
};

// A chain of `depth` tasks, each the parent of the next, each with its own macros; the last is the deepest.
std::vector<Task *> MakeChain(int depth) {
    std::vector<Task *> chain;
    for (int level = 0; level < depth; ++level) {
        Task *task = Task_Create();
        Task_SetParent(task, chain.empty() ? nullptr : chain.back());
        for (int i = 0; i < kMacrosPerLevel; ++i)
            Dictionary_SetStringByKey(Task_GetMacros(task),
                                      ("m" + std::to_string(level) + "_" + std::to_string(i)).c_str(), "value");
        chain.push_back(task);
    }
    return chain;
}

void ReleaseAll(std::vector<Task *> &tasks) {
    for (Task *&task : tasks)
        Task_Release(&task);
    tasks.clear();
}

void Measure(benchmark::State &state, int depth, int live) {
    Services services;
    std::vector<Task *> chain = MakeChain(depth);
    std::vector<Task *> others;
    for (int i = 0; i < live; ++i)
        others.push_back(Task_Create());
    Task *deepest = chain.back();
    const std::string text = "{m0_" + std::to_string(kMacrosPerLevel / 2) + "}";
    for (auto _ : state)
        benchmark::DoNotOptimize(Task_ExpandMacros(deepest, text));
    state.SetItemsProcessed(state.iterations());
    ReleaseAll(others);
    ReleaseAll(chain);
    while (NotificationCenter_Pump()) {
    }
}

void BM_Task_ResolveMacro_Depth(benchmark::State &state) {
    Measure(state, static_cast<int>(state.range(0)), 0);
}
BENCHMARK(BM_Task_ResolveMacro_Depth)->Arg(1)->Arg(5)->Arg(10)->ArgName("depth")->Unit(benchmark::kMicrosecond);

void BM_Task_ResolveMacro_LiveTasks(benchmark::State &state) {
    Measure(state, 10, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Task_ResolveMacro_LiveTasks)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("live")
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
