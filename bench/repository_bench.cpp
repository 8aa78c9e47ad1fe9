// The repository's owner loop: what an idle active repository costs on its thread (it sleeps on its wake signal
// between ticks), and how many ticks a Refresh against a loopback server takes after its last document arrived.
#include "bench_harness.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/repository.h"
#include "base/repository_internal.h"
#include "bench_web.h"
#include "core/asyncfile.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webpool.h"

namespace {

namespace fs = std::filesystem;

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Repository *MakeRepository(const std::string &json) {
    Dictionary *root = Dictionary_Create();
    Json reader;
    Json_Init(&reader, root, false);
    Json_ParseText(&reader, json);
    Repository *repository = Repository_Create();
    Repository_Configure(repository, Dictionary_Unwrap(root));
    Dictionary_Release(&root);
    return repository;
}

struct OwnerRun {
    Repository *repository = nullptr;
    double seconds = 0;          // idle run: how long to keep the repository alive
    double cpu = 0;              // the owner thread's CPU seconds
    int64_t ticksAfterLast = -1; // refresh run: pumps between the last document's arrival and the phase end
    std::atomic<bool> finished{false};
};

uint64_t RunOwner(void *user) {
    auto *run = static_cast<OwnerRun *>(user);
    Repository *repository = run->repository;
    Repository_SetOwnerThread(repository, Thread_GetCurrentId());
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    Repository_SetEventQueue(repository, queue);
    EventQueue_Release(&queue);
    Repository_SetActive(repository, true);
    Repository_SetRefresh(repository, true);
    const double startCpu = ThreadCpuSeconds();
    const double end = Time_GetMonotonic() + run->seconds;
    int64_t sinceLast = -1;
    for (int guard = 0; guard < 100000; ++guard) {
        Repository_Pump(repository, 1000);
        const bool settled = Catalog_IsSettled(repository->catalog) && !Catalog_IsBusy(repository->catalog);
        if (settled && sinceLast < 0)
            sinceLast = 0;
        else if (sinceLast >= 0)
            ++sinceLast;
        const bool refreshing = (Repository_GetStateFlags(repository) & REPOSITORY_STATEFLAG_REFRESH) != 0;
        if (run->seconds == 0 && !refreshing && sinceLast >= 0)
            break;
        if (run->seconds > 0 && Time_GetMonotonic() >= end)
            break;
    }
    run->cpu = ThreadCpuSeconds() - startCpu;
    run->ticksAfterLast = sinceLast;
    Repository_Stop(repository);
    for (int guard = 0; guard < 1000 && Repository_Pump(repository, 10); ++guard) {
    }
    run->finished = true;
    Thread_Wake(Thread_GetMainId());
    return 0;
}

void RunOnOwner(OwnerRun *run) {
    Thread *owner = nullptr;
    if (!Thread_Create(&owner, run, RunOwner))
        return;
    while (!run->finished.load()) {
        if (EventQueue_Flush(nullptr) && !run->finished.load())
            Thread_Sleep(100);
    }
    Thread_Join(-1, &owner);
}

// An idle active repository: Refresh done at once, then nothing to do for the rest of the run.
void BM_RepositoryIdleActive(benchmark::State &state) {
    for (auto _ : state) {
        OwnerRun run;
        run.repository = MakeRepository(R"({"repository": "bench", "remoteId": "b1"})");
        Repository_SetRequireCatalog(run.repository, false);
        run.seconds = static_cast<double>(state.range(0));
        RunOnOwner(&run);
        state.counters["cpuPercent"] = 100 * run.cpu / run.seconds;
        Class_Release(&run.repository);
    }
}
BENCHMARK(BM_RepositoryIdleActive)->Arg(10)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(1);

// A Refresh over a loopback server (alias, then catalog); the ticks it needs after the catalog arrived.
void BM_RepositoryRefreshLoopback(benchmark::State &state) {
    const fs::path root = fs::temp_directory_path() / xjqbench::RunName("repository-bench-");
    fs::create_directories(root / "cat" / "b1");
    std::ofstream(root / "alias.json") << R"({"bench": "b1"})";
    std::ofstream(root / "cat" / "b1" / "catalog.json") << R"({"id": "b1", "metafile": "m.json"})";
    const std::string command =
        std::string("/usr/bin/python3 '") + XJQ_SOURCE_DIR + "/tools/repo_server.py' '" + root.string() + "' --idle 5";
    FILE *server = popen(command.c_str(), "r");
    int port = 0;
    if (server == nullptr || fscanf(server, "%d", &port) != 1) {
        state.SkipWithError("no server");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    int64_t ticks = 0;
    for (auto _ : state) {
        OwnerRun run;
        run.repository = MakeRepository(R"({"repository": "bench", "alias": ")" + base +
                                        R"(/alias.json", "catalog": ")" + base + R"(/cat"})");
        Repository_SetAuthenticateCallback(run.repository, nullptr,
                                           [](Repository *, void *, const char *, size_t) { return false; });
        RunOnOwner(&run);
        ticks = run.ticksAfterLast;
        Class_Release(&run.repository);
    }
    state.counters["ticksAfterLastDocument"] = static_cast<double>(ticks);
    pclose(server); // the server ends by itself after its idle time
    fs::remove_all(root);
}
BENCHMARK(BM_RepositoryRefreshLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    const int result = xjqbench::Main(argc, argv, {});
    WebPool::Shutdown(WebPool_Get());
    while (!EventQueue_Flush(nullptr)) {
    }
    return result;
}
