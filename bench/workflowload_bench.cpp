// Loading a workflow document and creating every task it defines: 1,000 and 10,000 definitions of about 500 bytes
// each (the larger document is about 5 MB of YAML). Both the parse and the creation should grow linearly, so the
// time per definition should be about the same for both sizes.
#include "bench_harness.h"
#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

int gHandler = 0;
const TaskTypeDef kNoopType{"Noop", [](Task *) -> void * { return &gHandler; }, nullptr,
                            [](void **handler) { *handler = nullptr; }};

std::string Document(int64_t count) {
    std::string text;
    const std::string padding(400, 'x');
    for (int64_t i = 0; i < count; i++) {
        text += "task" + std::to_string(i) + ":\n  type: Noop\n  title: Step " + std::to_string(i) +
                "\n  url: https://host.example/documents/" + std::to_string(i) + ".json\n  note: " + padding + "\n";
    }
    return text;
}

void BM_Workflow_LoadAndCreate(benchmark::State &state) {
    xjqbench::WorkflowServices services;
    const int64_t count = state.range(0);
    const std::string text = Document(count);
    std::vector<std::string> names;
    for (int64_t i = 0; i < count; i++)
        names.push_back("task" + std::to_string(i));
    for (auto _ : state) {
        Workflow *workflow = Workflow_Create();
        Workflow_AddTaskType(workflow, &kNoopType);
        if (!Workflow_LoadText(workflow, text.c_str(), text.size(), false))
            state.SkipWithError("the document does not load");
        for (const std::string &name : names) {
            Task *task = nullptr;
            Workflow_CreateTask(workflow, name.c_str(), nullptr, nullptr, nullptr, &task);
            benchmark::DoNotOptimize(task);
        }
        Workflow_Release(&workflow);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["definitions"] = static_cast<double>(count);
}
BENCHMARK(BM_Workflow_LoadAndCreate)->Arg(1000)->Arg(10000)->ArgName("definitions")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
