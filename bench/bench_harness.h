// The main of every benchmark program: the same measuring rules for all of them, and one line per comparison with a
// peer, so that a ratio reads off one run the same way in every program.
//
// The rules: a warm-up before each benchmark is measured, seven repetitions, the repetitions of all benchmarks
// interleaved at random (ours and the peer take turns on a machine whose load changes), a comparison given as the
// median of the per-round ratios with their range (a load that changes moves both sides of a round alike), and an
// allocator that keeps freed memory, so that neither side pays page faults the other was spared. Any of the defaults
// may be overridden on the command line (--benchmark_repetitions=1 for a quick look).
#pragma once

#include "core/platform.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
// Valgrind's client requests, for instruction counts; without its headers the counted scopes do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One repetition of a benchmark, or the median of its repetitions.
struct Median {
    double rate = 0;       // bytes or items per second; 0 when the benchmark counts neither
    double seconds = 0;    // real time of one iteration
    double peakBytes = -1; // the "peak_bytes" counter, when the benchmark sets it
    const char *unit = "";
};

// Reads one run's figures.
inline Median FiguresOf(const benchmark::BenchmarkReporter::Run &run) {
    Median figures;
    figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        figures.rate = it->second.value;
        figures.unit = "MB/s";
    } else if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
        figures.rate = items->second.value;
        figures.unit = "M items/s";
    }
    if (auto it = run.counters.find("peak_bytes"); it != run.counters.end())
        figures.peakBytes = it->second.value;
    return figures;
}

// Keeps the median and every repetition of each benchmark run, under its name with arguments; shows only the
// aggregates (or the run itself when there is one repetition).
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown;
        for (const Run &run : runs) {
            if (run.error_occurred) {
                shown.push_back(run);
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median")
                    medians[name] = FiguresOf(run);
                shown.push_back(run);
                continue;
            }
            repetitions[name].push_back(FiguresOf(run));
            if (run.repetitions <= 1) {
                medians[name] = FiguresOf(run);
                shown.push_back(run);
            }
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, Median> medians;
    // In the order they ran: with interleaving, the i-th repetitions of two benchmarks ran close together.
    std::map<std::string, std::vector<Median>> repetitions;
};

// Throughput of ours over the peer's ("2.00": ours does the work in half the time).
inline double Ratio(const Median &ours, const Median &theirs) {
    if (ours.rate > 0 && theirs.rate > 0)
        return ours.rate / theirs.rate;
    return ours.seconds > 0 ? theirs.seconds / ours.seconds : 0;
}

// The median of the values and their smallest and largest, as "0.93 (0.88-0.97)".
inline std::string MedianAndSpread(std::vector<double> values) {
    if (values.empty())
        return "-";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[64];
    snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median, values.front(), values.back());
    return text;
}

// For each pair: the median of the per-round ratios (the i-th repetition of ours against the i-th of the peer) with
// their range, then the two medians' throughputs and peak memory.
inline void PrintComparisons(const MedianReporter &reporter, const std::vector<Comparison> &pairs) {
    bool header = false;
    for (const Comparison &pair : pairs) {
        for (const auto &[name, ours] : reporter.medians) {
            if (name.compare(0, pair.ours.size(), pair.ours) != 0)
                continue;
            const std::string arguments = name.substr(pair.ours.size());
            if (!arguments.empty() && arguments[0] != '/')
                continue;
            auto peer = reporter.medians.find(pair.peer + arguments);
            if (peer == reporter.medians.end() || ours.seconds <= 0 || peer->second.seconds <= 0)
                continue;
            if (!header) {
                printf("\nours/peer: median of per-round ratios (lowest-highest), then both medians "
                       "(throughput > 1: ours is faster; peak memory < 1: ours needs less)\n");
                header = true;
            }
            std::vector<double> ratios;
            const auto &oursRuns = reporter.repetitions.at(name);
            const auto &peerRuns = reporter.repetitions.at(pair.peer + arguments);
            for (size_t i = 0; i < std::min(oursRuns.size(), peerRuns.size()); i++)
                ratios.push_back(Ratio(oursRuns[i], peerRuns[i]));
            const Median &theirs = peer->second;
            printf("%s vs %s: throughput %s, n=%zu;", name.c_str(), (pair.peer + arguments).c_str(),
                   MedianAndSpread(ratios).c_str(), ratios.size());
            if (ours.rate > 0 && theirs.rate > 0)
                printf(" %.3g vs %.3g %s", ours.rate / 1e6, theirs.rate / 1e6, ours.unit);
            else
                printf(" %.3g vs %.3g s per iteration", ours.seconds, theirs.seconds);
            if (ours.peakBytes > 0 && theirs.peakBytes > 0)
                printf(", peak memory %.2f (%.1f vs %.1f MB)", ours.peakBytes / theirs.peakBytes, ours.peakBytes / 1e6,
                       theirs.peakBytes / 1e6);
            printf("\n");
        }
    }
}

// Callgrind counts instructions only while one of these lives (bench/instructions.py starts it with counting off),
// so that set-up, which ours and the peer do differently, stays out of the counts; outside callgrind it costs nothing.
struct CountedScope {
    CountedScope() { CALLGRIND_START_INSTRUMENTATION; }
    ~CountedScope() { CALLGRIND_STOP_INSTRUMENTATION; }
    CountedScope(const CountedScope &) = delete;
    CountedScope &operator=(const CountedScope &) = delete;
};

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

// The SHA-256 of a file by `openssl dgst`, the peer of every file digest (the same library code a user's shell has,
// and faster than coreutils' sha256sum): the seconds it took with the lowercase hex digest, or -1 when it failed.
inline double OpensslFileDigest(const std::string &path, std::string *digest) {
    const auto started = std::chrono::steady_clock::now();
    FILE *peer = popen(("openssl dgst -sha256 -r '" + path + "'").c_str(), "r");
    if (peer == nullptr)
        return -1;
    char line[160] = {};
    const bool read = fgets(line, sizeof line, peer) != nullptr;
    const bool ok = pclose(peer) == 0 && read && strnlen(line, sizeof line) > 64 && line[64] == ' ';
    const double seconds = Since(started);
    digest->assign(line, ok ? 64 : 0);
    return ok ? seconds : -1;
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

// A benchmark's setting from the environment: the text, empty when unset.
inline std::string Setting(const char *name) {
    return Platform_GetEnvironmentVariable(name);
}

// A number setting; the fallback when unset or not a positive number.
inline int64_t NumberSetting(const char *name, int64_t fallback) {
    const int64_t value = std::atoll(Setting(name).c_str());
    return value > 0 ? value : fallback;
}

// A name for this run's files that no other running benchmark has: the prefix and the process id.
inline std::string RunName(const std::string &prefix) {
    return prefix + std::to_string(Platform_GetProcessId());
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
    std::vector<char *> arguments = {argv[0], repetitions, warmUp, interleaving};
    arguments.insert(arguments.end(), argv + 1, argv + argc); // given later, the caller's flags win
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintComparisons(reporter, pairs);
    return 0;
}

} // namespace xjqbench
