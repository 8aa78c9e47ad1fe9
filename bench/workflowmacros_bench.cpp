// Global macro expansion: a 1 KB text with 20 macro references expanded against 10 and against 10,000 global macros.
// The look-up of a global macro should not grow with their number, so both runs should cost about the same.
#include "bench_harness.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string Text() {
    std::string text;
    for (int i = 0; i < 20; i++)
        text += "some words of a template around a reference {macro" + std::to_string(i * 7 % 10) + "} ";
    while (text.size() < 1024)
        text += '.';
    return text;
}

void BM_WorkflowApp_ExpandMacros(benchmark::State &state) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    WorkflowApp_Init("bench");
    for (int64_t i = 0; i < state.range(0); i++)
        WorkflowApp_SetMacro(("macro" + std::to_string(i)).c_str(), "value of the macro");
    const std::string text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(WorkflowApp_ExpandMacros(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    WorkflowApp_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}
BENCHMARK(BM_WorkflowApp_ExpandMacros)->Arg(10)->Arg(10000)->ArgName("macros")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {});
}
