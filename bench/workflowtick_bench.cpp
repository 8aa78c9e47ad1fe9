// One main-loop step of the workflow application while 1,000 tasks are alive and started but nothing is due: the
// registry holds them all, their workflow is idle. The step should cost well under a millisecond.
#include "bench_harness.h"
#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Tasks of this type start and then wait: their work never ends while the benchmark runs.
int gHandler = 0;
const TaskTypeDef kWaitType{"Wait", [](Task *) -> void * { return &gHandler; }, nullptr,
                            [](void **handler) { *handler = nullptr; }};

void BM_WorkflowApp_Tick(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const int64_t count = state.range(0);
    std::string text;
    for (int64_t i = 0; i < count; i++)
        text += "task" + std::to_string(i) + ":\n  type: Wait\n";
    Workflow *workflow = Workflow_Create();
    Workflow_AddTaskType(workflow, &kWaitType);
    Workflow_LoadText(workflow, text.c_str(), text.size(), false);
    for (int64_t i = 0; i < count; i++) {
        Task *task = nullptr;
        if (Workflow_CreateTask(workflow, ("task" + std::to_string(i)).c_str(), nullptr, nullptr, nullptr, &task))
            Task_Start(task);
    }
    // The starts are delivered before the measurement: from then on nothing is due.
    for (int round = 0; round < 1000 && NotificationCenter_Pump(); round++) {
    }
    if (!WorkflowApp_HasRunningTasks())
        state.SkipWithError("the tasks are not registered as running");
    for (auto _ : state)
        benchmark::DoNotOptimize(WorkflowApp_Tick());
    state.counters["tasks"] = static_cast<double>(count);
    Workflow_Release(&workflow);
}
BENCHMARK(BM_WorkflowApp_Tick)->Arg(1000)->ArgName("tasks")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
