// The main of every benchmark program: the same measuring rules for all of them, and one line per comparison with a
// peer, so that a ratio reads off one run the same way in every program.
//
// The rules: seven rounds; in each, every compared pair runs side by side (ours, then the peer, or the other way round
// in every other round), each warmed up before it is measured, so that the pair a ratio divides ran close together
// on a machine whose load changes; a comparison given as the median of the per-round ratios with their range, in
// wall time beside this process's processor time; peak memory measured in a run of its own (a child process that
// times nothing), since a fork before a timed loop makes every heap page fault on its next write; and an allocator
// that keeps freed memory, so that neither side pays page faults the other was spared. Any of the defaults may be
// overridden on the command line (--benchmark_repetitions=1 for a quick look).
#pragma once

#include "core/platform.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>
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
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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
    double rate = 0;       // bytes or items per second as the benchmark reports them; 0 when it counts neither
    double work = 0;       // bytes or items of one iteration; 0 when it counts neither
    double seconds = 0;    // wall time of one iteration
    double cpuSeconds = 0; // this process's processor time of one iteration
    bool processTime = false; // the processor time is this process's own (not a time the benchmark set itself)
    double peakBytes = -1; // the "peak_bytes" counter of the memory run, when the benchmark sets it
    const char *unit = "";
};

// Reads one run's figures. Google Benchmark divides by processor time unless the benchmark asks for wall or its own
// time; the work of an iteration is taken back from that, so that both sides are compared in wall time.
inline Median FiguresOf(const benchmark::BenchmarkReporter::Run &run) {
    Median figures;
    figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    figures.cpuSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    const std::string &timeType = run.run_name.time_type;
    const bool manual = timeType.find("manual_time") != std::string::npos;
    figures.processTime = !manual;
    const double basis = manual || timeType.find("real_time") != std::string::npos ? figures.seconds : figures.cpuSeconds;
    if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        figures.rate = it->second.value;
        figures.unit = "MB/s";
    } else if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
        figures.rate = items->second.value;
        figures.unit = "M items/s";
    }
    figures.work = figures.rate * basis;
    if (auto it = run.counters.find("peak_bytes"); it != run.counters.end() && it->second.value > 0)
        figures.peakBytes = it->second.value;
    return figures;
}

// Keeps every run of each benchmark, under its name with arguments, in the order they ran; shows each run, and the
// context once.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context &context) override {
        if (contextShown_)
            return true;
        contextShown_ = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type != Run::RT_Aggregate) {
                repetitions[run.run_name.str()].push_back(FiguresOf(run));
                last = FiguresOf(run);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Median> medians;
    std::map<std::string, std::vector<Median>> repetitions;
    // The run reported last, for the pair that is running.
    std::optional<Median> last;
    // For each pair (ours, peer), the runs of both sides that ran side by side, round by round: a benchmark that
    // belongs to two pairs runs once for each, and each comparison divides only its own adjacent runs.
    std::map<std::pair<std::string, std::string>, std::pair<std::vector<Median>, std::vector<Median>>> adjacentRuns;

private:
    bool contextShown_ = false;
};

// Ours over the peer ("2.00": ours does the work in half the time), in wall time or in this process's processor
// time; 0 when a side has no such time.
inline double Ratio(const Median &ours, const Median &theirs, bool processor) {
    const double oursTime = processor ? ours.cpuSeconds : ours.seconds;
    const double theirTime = processor ? theirs.cpuSeconds : theirs.seconds;
    if (oursTime <= 0 || theirTime <= 0)
        return 0;
    if (ours.work > 0 && theirs.work > 0)
        return (ours.work / oursTime) / (theirs.work / theirTime);
    return theirTime / oursTime;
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

// The median of each figure over a benchmark's runs.
inline Median MedianOf(const std::vector<Median> &runs) {
    const auto middle = [&runs](double Median::*field) {
        std::vector<double> values;
        for (const Median &run : runs)
            values.push_back(run.*field);
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n == 0 ? 0 : n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    Median median;
    if (runs.empty())
        return median;
    median.rate = middle(&Median::rate);
    median.work = middle(&Median::work);
    median.seconds = middle(&Median::seconds);
    median.cpuSeconds = middle(&Median::cpuSeconds);
    median.processTime = runs.front().processTime;
    median.unit = runs.front().unit;
    return median;
}

// The arguments a benchmark of the pair's ours has ("/keys:10", "" for none); false for a benchmark of another name.
inline bool ArgumentsOf(const std::string &name, const std::string &base, std::string *arguments) {
    if (name.compare(0, base.size(), base) != 0)
        return false;
    *arguments = name.substr(base.size());
    return arguments->empty() || (*arguments)[0] == '/';
}

// For each pair: the median of the per-round ratios in wall time (the i-th run of ours against the i-th of the peer,
// which ran beside it) with their range, the same in this process's processor time where both sides do their work
// in this process, then both medians and peak memory.
inline void PrintComparisons(const MedianReporter &reporter, const std::vector<Comparison> &pairs) {
    bool header = false;
    for (const Comparison &pair : pairs) {
        for (const auto &[name, ours] : reporter.medians) {
            std::string arguments;
            if (!ArgumentsOf(name, pair.ours, &arguments))
                continue;
            auto peer = reporter.medians.find(pair.peer + arguments);
            if (peer == reporter.medians.end() || ours.seconds <= 0 || peer->second.seconds <= 0)
                continue;
            if (!header) {
                printf("\nours/peer: median of per-round ratios (lowest-highest) in wall time, then in this process's "
                       "processor time, then both medians (throughput > 1: ours is faster; peak memory < 1: ours "
                       "needs less)\n");
                header = true;
            }
            const Median &theirs = peer->second;
            std::vector<double> wall;
            std::vector<double> processor;
            const auto adjacent = reporter.adjacentRuns.find({name, pair.peer + arguments});
            const auto &oursRuns =
                adjacent != reporter.adjacentRuns.end() ? adjacent->second.first : reporter.repetitions.at(name);
            const auto &peerRuns = adjacent != reporter.adjacentRuns.end()
                                       ? adjacent->second.second
                                       : reporter.repetitions.at(pair.peer + arguments);
            for (size_t i = 0; i < std::min(oursRuns.size(), peerRuns.size()); i++) {
                wall.push_back(Ratio(oursRuns[i], peerRuns[i], false));
                processor.push_back(Ratio(oursRuns[i], peerRuns[i], true));
            }
            printf("%s vs %s: wall %s", name.c_str(), (pair.peer + arguments).c_str(), MedianAndSpread(wall).c_str());
            // A side whose work ran in a child process (a whole-process peer) or mostly waited has little processor
            // time of its own: a ratio of it would say nothing.
            const auto ownWork = [](const Median &side) {
                return side.processTime && side.cpuSeconds >= 0.25 * side.seconds;
            };
            if (ownWork(ours) && ownWork(theirs))
                printf(", cpu %s", MedianAndSpread(processor).c_str());
            printf(", n=%zu;", wall.size());
            if (ours.work > 0 && theirs.work > 0)
                printf(" %.3g vs %.3g %s (wall)", ours.work / ours.seconds / 1e6, theirs.work / theirs.seconds / 1e6,
                       ours.unit);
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

// Set by a benchmark that measures peak memory (RunTreeRead) in a timing run: the program then measures it in a run
// of its own.
inline bool g_memoryWanted = false;

// The file a memory run writes its figures to (XJQ_BENCH_MEMORY, set by the timing run for its child); empty in a
// timing run.
inline const std::string &MemoryRunFile() {
    static const std::string path = Setting("XJQ_BENCH_MEMORY");
    return path;
}

inline bool IsMemoryRun() {
    return !MemoryRunFile().empty();
}

// Writes each run's peak memory to the memory run's file, one "name<TAB>bytes" line each.
class MemoryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::ofstream out(MemoryRunFile(), std::ios::app);
        for (const Run &run : runs)
            if (auto it = run.counters.find("peak_bytes"); !run.error_occurred && it != run.counters.end())
                out << run.run_name.str() << '\t' << static_cast<int64_t>(it->second.value) << '\n';
        ConsoleReporter::ReportRuns(runs);
    }
};

// Collects the names the list flag prints.
class NameReporter : public benchmark::ConsoleReporter {
public:
    NameReporter() { SetOutputStream(&text); }
    std::ostringstream text;
};

// A benchmark name as a filter that matches it alone.
inline std::string ExactFilter(const std::string &name) {
    std::string filter = "^";
    for (char c : name) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr)
            filter += '\\';
        filter += c;
    }
    return filter + "$";
}

// Initialises the library with these flags before the caller's (which win).
inline void Start(char *program, std::vector<const char *> flags, const std::vector<char *> &passed) {
    std::vector<char *> arguments = {program};
    for (const char *flag : flags)
        arguments.push_back(const_cast<char *>(flag));
    arguments.insert(arguments.end(), passed.begin(), passed.end());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
}

// Runs this program again as a memory run of the benchmarks the filter picks and enters each one's peak memory.
inline void MeasureMemory(const char *program, const std::string &filter, MedianReporter &reporter) {
    char path[] = "/tmp/xjqbench-memory-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0)
        return;
    close(file);
    const std::string command = std::string("XJQ_BENCH_MEMORY=") + path + " '" + program + "' '--benchmark_filter=" +
                                filter + "' >/dev/null";
    if (system(command.c_str()) == 0) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            auto at = reporter.medians.find(line.substr(0, tab));
            if (tab != std::string::npos && at != reporter.medians.end())
                at->second.peakBytes = std::atof(line.c_str() + tab + 1);
        }
    }
    std::filesystem::remove(path);
}

// Runs the program's benchmarks under the rules above, then prints the comparisons.
inline int Main(int argc, char **argv, const std::vector<Comparison> &pairs) {
    // Freed memory stays in the process: no block is given its own mapping and the heap top is never trimmed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    int rounds = 7;
    std::string filter = ".";
    std::vector<char *> passed;
    for (int i = 1; i < argc; i++) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--benchmark_repetitions="))
            rounds = std::max(1, std::atoi(argv[i] + std::strlen("--benchmark_repetitions=")));
        else if (argument.starts_with("--benchmark_filter="))
            filter = argument.substr(std::strlen("--benchmark_filter="));
        else
            passed.push_back(argv[i]);
    }
    if (IsMemoryRun()) {
        Start(argv[0], {"--benchmark_repetitions=1", "--benchmark_min_time=0.01"}, passed);
        MemoryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter, filter);
        benchmark::Shutdown();
        return 0;
    }
    Start(argv[0], {"--benchmark_list_tests=true"}, passed);
    NameReporter listing;
    benchmark::RunSpecifiedBenchmarks(&listing, filter);
    std::vector<std::string> names;
    std::istringstream lines(listing.text.str());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    // Every pair both of whose sides are picked runs side by side; the rest on their own, in each round.
    std::vector<std::pair<std::string, std::string>> adjacent;
    std::set<std::string> paired;
    for (const Comparison &pair : pairs)
        for (const std::string &name : names) {
            std::string arguments;
            if (!ArgumentsOf(name, pair.ours, &arguments))
                continue;
            const std::string peer = pair.peer + arguments;
            if (std::find(names.begin(), names.end(), peer) == names.end())
                continue;
            adjacent.emplace_back(name, peer);
            paired.insert(name);
            paired.insert(peer);
        }
    Start(argv[0], {"--benchmark_list_tests=false", "--benchmark_repetitions=1", "--benchmark_min_warmup_time=0.3"},
          passed);
    MedianReporter reporter;
    for (int round = 0; round < rounds; round++) {
        for (const auto &[ours, peer] : adjacent) {
            const bool oursFirst = round % 2 == 0;
            std::optional<Median> oursRun;
            std::optional<Median> peerRun;
            for (const bool oursNow : {oursFirst, !oursFirst}) {
                reporter.last.reset();
                benchmark::RunSpecifiedBenchmarks(&reporter, ExactFilter(oursNow ? ours : peer));
                (oursNow ? oursRun : peerRun) = reporter.last;
            }
            if (oursRun && peerRun) {
                auto &runs = reporter.adjacentRuns[{ours, peer}];
                runs.first.push_back(*oursRun);
                runs.second.push_back(*peerRun);
            }
        }
        for (const std::string &name : names)
            if (paired.count(name) == 0)
                benchmark::RunSpecifiedBenchmarks(&reporter, ExactFilter(name));
    }
    benchmark::Shutdown();
    for (const auto &[name, runs] : reporter.repetitions)
        reporter.medians[name] = MedianOf(runs);
    if (g_memoryWanted)
        MeasureMemory(argv[0], filter, reporter);
    PrintComparisons(reporter, pairs);
    return 0;
}

} // namespace xjqbench
