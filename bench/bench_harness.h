// The main of every benchmark program: the same measuring rules for all of them, and one line per comparison with a
// peer, so that a ratio reads off one run the same way in every program.
//
// The rules: a warm-up before each benchmark is measured, several repetitions whose median is reported, the
// repetitions of all benchmarks interleaved at random (ours and the peer take turns on a machine whose load changes),
// and an allocator that keeps freed memory, so that neither side pays page faults the other was spared. Any of the
// defaults may be overridden on the command line (--benchmark_repetitions=1 for a quick look).
#pragma once

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace xjqbench {

// A small deterministic generator, so every run measures the same bytes.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
    template <size_t N> const char *Pick(const char *const (&choices)[N]) { return choices[Below(N)]; }
};

// Ours against the peer doing the same work: two benchmark names without their arguments. Every argument set that
// both ran ("/keys:10") gives its own line.
struct Comparison {
    std::string ours;
    std::string peer;
};

// The median of each benchmark run, under its name with arguments.
struct Median {
    double rate = 0;       // bytes or items per second; 0 when the benchmark counts neither
    double seconds = 0;    // real time of one iteration
    double peakBytes = -1; // the "peak_bytes" counter, when the benchmark sets it
    const char *unit = "";
};

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // A single repetition has no aggregates: its own run is the median then.
            if (run.error_occurred ||
                (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : run.repetitions > 1))
                continue;
            Median &median = medians[run.run_name.str()];
            median.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
                median.rate = it->second.value;
                median.unit = "MB/s";
            } else if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
                median.rate = items->second.value;
                median.unit = "M items/s";
            }
            if (auto it = run.counters.find("peak_bytes"); it != run.counters.end())
                median.peakBytes = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Median> medians;
};

// Throughput of ours over the peer's ("2.00": ours does the work in half the time), from the medians.
inline void PrintComparisons(const std::map<std::string, Median> &medians, const std::vector<Comparison> &pairs) {
    bool header = false;
    for (const Comparison &pair : pairs) {
        for (const auto &[name, ours] : medians) {
            if (name.compare(0, pair.ours.size(), pair.ours) != 0)
                continue;
            const std::string arguments = name.substr(pair.ours.size());
            if (!arguments.empty() && arguments[0] != '/')
                continue;
            auto peer = medians.find(pair.peer + arguments);
            if (peer == medians.end() || ours.seconds <= 0 || peer->second.seconds <= 0)
                continue;
            if (!header) {
                printf("\nours/peer, medians (throughput > 1: ours is faster; peak memory < 1: ours needs less)\n");
                header = true;
            }
            const Median &theirs = peer->second;
            printf("%s vs %s: throughput ", name.c_str(), (pair.peer + arguments).c_str());
            if (ours.rate > 0 && theirs.rate > 0)
                printf("%.2f (%.3g vs %.3g %s)", ours.rate / theirs.rate, ours.rate / 1e6, theirs.rate / 1e6,
                       ours.unit);
            else
                printf("%.2f (%.3g vs %.3g s per iteration)", theirs.seconds / ours.seconds, ours.seconds,
                       theirs.seconds);
            if (ours.peakBytes > 0 && theirs.peakBytes > 0)
                printf(", peak memory %.2f (%.1f vs %.1f MB)", ours.peakBytes / theirs.peakBytes, ours.peakBytes / 1e6,
                       theirs.peakBytes / 1e6);
            printf("\n");
        }
    }
}

// Seconds since `started` on the monotonic clock.
inline double Since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Runs a shell command of the peer; the seconds it took, or -1 when it failed.
inline double TimedCommand(const std::string &command) {
    const auto started = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0)
        return -1;
    return Since(started);
}

// `cp -r` of a folder, the peer of every copy benchmark; with `sync`, followed by a sync of each copied file, so
// that the peer also waits for its data to reach the disk. The seconds it took, or -1 when it failed.
inline double CopyTree(const std::string &source, const std::string &target, bool sync) {
    std::string command = "cp -r '" + source + "' '" + target + "'";
    if (sync)
        command += " && find '" + target + "' -type f -exec sync {} +";
    return TimedCommand(command);
}

// One run of `work(from, to)` per iteration, timed; `removeOutput(to)` after each, untimed, so that every run starts
// from the same state. A negative answer of the work marks the benchmark failed.
template <typename Work, typename RemoveOutput>
void RunTimedWork(benchmark::State &state, const std::string &from, const std::string &to, Work work,
                  RemoveOutput removeOutput) {
    for (auto _ : state) {
        if (work(from, to) < 0)
            state.SkipWithError("the work failed");
        state.PauseTiming();
        removeOutput(to);
        state.ResumeTiming();
    }
}

// The same with the output folder `to` removed after each run; an empty `to` names no output.
template <typename Work>
void RunOverFolders(benchmark::State &state, const std::string &from, const std::string &to, Work work) {
    RunTimedWork(state, from, to, work, [](const std::string &output) {
        if (!output.empty())
            std::filesystem::remove_all(output);
    });
}

// A fixture's folder of its own under /tmp ("/tmp/<name>-XXXXXX"), removed with all in it at exit; an empty path when
// it could not be made.
struct TempFolder {
    std::string path;
    explicit TempFolder(const char *name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// Runs the program's benchmarks under the rules above, then prints the comparisons.
inline int Main(int argc, char **argv, const std::vector<Comparison> &pairs) {
    // Freed memory stays in the process: no block is given its own mapping and the heap top is never trimmed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);

    static char repetitions[] = "--benchmark_repetitions=7";
    static char warmUp[] = "--benchmark_min_warmup_time=0.3";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char *> arguments = {argv[0], repetitions, warmUp, interleaving, aggregates};
    arguments.insert(arguments.end(), argv + 1, argv + argc); // given later, the caller's flags win
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintComparisons(reporter.medians, pairs);
    return 0;
}

} // namespace xjqbench
