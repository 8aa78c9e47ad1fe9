// One pass of the workflow manager's main-loop step while 50 global workflows are held and 500 actions wait in its
// queue (none may start: the limit is 0): the queue scan, the progress figure and, in the second case, the status
// rebuilt and sent because something changed. The goal is well under a millisecond per pass.
#include "bench_harness.h"
#include "core/clocks.h"
#include "core/notification.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowmgr.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kWorkflows = 50;
constexpr int kActionsPerWorkflow = 10;

double gNow = 0;

void BM_WorkflowManager_UpdateProgress(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const bool changed = state.range(0) != 0;
    const TimeSource frozen = {[] { return gNow; }, nullptr};
    Time_SetSource(&frozen);
    WorkflowManager_Init();
    WorkflowManager_SetFlowControl(false);
    WorkflowManager_SetMaximumActiveTasks(0);
    const std::string text = "install:\n  type: Sleep\nuninstall:\n  type: Sleep\n";
    std::vector<Workflow *> workflows;
    for (int i = 0; i < kWorkflows; i++) {
        Workflow *workflow = Workflow_Create();
        Workflow_SetGlobal(workflow, true);
        Workflow_LoadText(workflow, text.c_str(), text.size(), false);
        workflows.push_back(workflow);
        NotificationCenter_FireWithJSON("WorkflowRun", "RunStart", "bench",
                                        R"({"task": "bench", "workflow": "%s", "arguments": {}})",
                                        Class_ConvertToInstanceId(workflow));
        // The first entry holds "install"; every later "uninstall" is a further entry.
        WorkflowManager_RunAction(workflow, "install", nullptr, false, false);
        for (int a = 1; a < kActionsPerWorkflow; a++)
            WorkflowManager_RunAction(workflow, "uninstall", nullptr, false, false);
    }
    if (WorkflowManager_CountQueuedActions() != kWorkflows * kActionsPerWorkflow)
        state.SkipWithError("the actions are not queued");
    bool toggle = false;
    for (auto _ : state) {
        gNow += 1.5;
        if (changed) {
            toggle = !toggle;
            WorkflowManager_SetAvailable(workflows[0], "launch", toggle);
        }
        benchmark::DoNotOptimize(WorkflowManager_UpdateProgress());
    }
    state.counters["queued"] = static_cast<double>(WorkflowManager_CountQueuedActions());
    WorkflowManager_Uninit();
    Time_SetSource(nullptr);
    for (int round = 0; round < 1000 && NotificationCenter_Pump(); round++) {
    }
    for (Workflow *&workflow : workflows)
        Workflow_Release(&workflow);
}
BENCHMARK(BM_WorkflowManager_UpdateProgress)->Arg(0)->Arg(1)->ArgName("changed")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
