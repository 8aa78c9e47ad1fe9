// A benchmark main that prints, after the usual table, each named pair of byte rates side by side with their ratio,
// so a comparison with a reference library reads off one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace xjqbench {

// The console table, keeping the byte rate of every benchmark it reports.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

// Runs the benchmarks, then prints "ours / reference" for each pair of benchmark names that both ran.
inline int RunWithRatios(int argc, char **argv, const std::vector<std::pair<std::string, std::string>> &pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto &[ours, reference] : pairs) {
        auto a = reporter.rates.find(ours);
        auto b = reporter.rates.find(reference);
        if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0)
            continue;
        printf("%s %.1f MB/s, %s %.1f MB/s, ratio %.3f\n", ours.c_str(), a->second / 1e6, reference.c_str(),
               b->second / 1e6, a->second / b->second);
    }
    return 0;
}

} // namespace xjqbench
