// A 256 MiB build synced into an empty folder through the RepositorySync task against the same sync driven directly
// through the repository on an owner thread of its own, in one program: what the task's worker loop, status
// publications and notifications cost over the repository's own pump (both log the repository's lines through a
// task's log). One run each; both times are printed, and
// the task should stay within 1.1 times the direct sync.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/repository.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "bench_harness.h"
#include "core/asyncfile.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

namespace fs = std::filesystem;

// 32 files of 8 MiB make the 256 MiB. kFileBytes has to stay a multiple of 8, because TheBuild
// fills its buffer in 8-byte words and would leave a shorter tail as zeros.
constexpr int kFiles = 32;
constexpr int64_t kFileBytes = 8 << 20;

struct Build {
    fs::path root;
    // Members of a JSON object without the braces around them, so that Configuration can append
    // "local" and each side can wrap the result as it needs. It stays empty when the build could
    // not be made, which is what BM_Sync tests.
    std::string configuration; // the repository's configuration, without the local folder's path
};

// The source tree, its metafile (by tools/mkrepo.py) and a catalog naming them, made once.
const Build &TheBuild() {
    // The lambda runs on the first call only; later calls get the same build, so both benchmarks
    // sync the same bytes.
    static const Build build = [] {
        Build made;
        made.root = fs::temp_directory_path() / xjqbench::RunName("repositorytask-bench-");
        fs::create_directories(made.root / "tree");
        xjqbench::Random random;
        // One buffer is refilled for each file while the generator runs on, so every file takes
        // the next stretch of its output.
        std::string bytes(kFileBytes, '\0');
        for (int file = 0; file < kFiles; ++file) {
            for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const uint64_t value = random.Next();
                memcpy(&bytes[at], &value, 8);
            }
            std::ofstream(made.root / "tree" / ("file" + std::to_string(file) + ".bin"), std::ios::binary) << bytes;
        }
        const std::string command = std::string("/usr/bin/python3 '") + XJQ_SOURCE_DIR + "/tools/mkrepo.py' build '" +
                                    (made.root / "meta").string() + "' --folder '" + (made.root / "tree").string() +
                                    "' --piece-size 262144 --algorithm SHA1 --layout pad > /dev/null";
        if (system(command.c_str()) != 0)
            return made;
        std::ifstream metafile(made.root / "meta" / "metafile.json");
        const std::string text((std::istreambuf_iterator<char>(metafile)), std::istreambuf_iterator<char>());
        // Cuts the first "id" value out of the metafile without parsing it. In `"id": "ab12"` the
        // key is at 0, the colon at 4 and the next quote at 6, so open is 7; the closing quote at
        // 11 gives a length of 4, "ab12".
        const size_t id = text.find("\"id\"");
        const size_t open = text.find('"', text.find(':', id)) + 1;
        // The stream is a temporary, closed at the end of this statement, so the catalog is
        // complete before a repository can read it. Its remote is the source tree itself, so the
        // pieces come from disk and not from a server.
        std::ofstream(made.root / "catalog.json")
            << R"({"id": ")" << text.substr(open, text.find('"', open) - open) << R"(", "metafile": "file://)"
            << (made.root / "meta" / "metafile.json").string()
            << R"(", "config": {"remote": {"type": "file", "path": ")" << (made.root / "tree").string() << R"("}}})";
        made.configuration = R"("repository": "bench", "authenticate": false, "catalog": "file://)" +
                             (made.root / "catalog.json").string() + R"(", "metafile": ")" +
                             (made.root / "state" / "installed.json").string() + R"(")";
        return made;
    }();
    return build;
}

std::string Configuration(const fs::path &out) {
    return TheBuild().configuration + R"(, "local": {"type": "file", "path": ")" + out.string() + R"("})";
}

// Also drops the state folder, where the configuration places installed.json, so that no sync
// starts from what an earlier one left there. The source tree, metafile and catalog stay. A folder
// that does not exist yet is no error for remove_all.
void Clean(const fs::path &out) {
    fs::remove_all(out);
    fs::remove_all(TheBuild().root / "state");
}

// ---- Direct: the repository on an owner thread, Refresh then Synchronize ----

struct DirectRun {
    // Borrowed by the owner thread; SyncDirect creates it and releases it after the join.
    Repository *repository = nullptr;
    std::atomic<bool> finished{false};
};

// Drives the direct run by flags that were set and now are clear: the end of Refresh starts
// Synchronize, and the end of Synchronize stops the repository, which lets the pump loop in
// RunDirectOwner finish. It does not ask how a phase ended; BM_Sync looks at the output for that.
void OnDirectState(Repository *repository, void *, uint32_t oldFlags, uint32_t newFlags) {
    const uint32_t falling = oldFlags & ~newFlags;
    if ((falling & REPOSITORY_STATEFLAG_REFRESH) != 0)
        Repository_SetSync(repository, true);
    if ((falling & REPOSITORY_STATEFLAG_SYNC) != 0)
        Repository_Stop(repository);
}

uint64_t RunDirectOwner(void *user) {
    auto *run = static_cast<DirectRun *>(user);
    Repository *repository = run->repository;
    Repository_SetOwnerThread(repository, Thread_GetCurrentId());
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    Repository_SetEventQueue(repository, queue);
    EventQueue_Release(&queue);
    // Set before Refresh is requested, so that the fall of its flag cannot be missed; without that
    // call nothing would start the sync.
    Repository_SetStateChangeCallback(repository, run, OnDirectState);
    Repository_ResetStatistics(repository);
    Repository_SetRequireCatalog(repository, true);
    Repository_SetActive(repository, true);
    Repository_SetRefresh(repository, true);
    while (Repository_Pump(repository, 1000)) {
    }
    Repository_SetStateChangeCallback(repository, nullptr, nullptr);
    // Stored before the wake: a main thread woken first could still read false and go back to
    // sleep.
    run->finished = true;
    Thread_Wake(Thread_GetMainId());
    return 0;
}

// Returns the seconds from configuring the repository to the join of its owner thread, or -1 when
// it cannot be configured or the thread cannot be made.
double SyncDirect(const fs::path &out) {
    Dictionary *root = Dictionary_Create();
    Json reader;
    Json_Init(&reader, root, false);
    Json_ParseText(&reader, "{" + Configuration(out) + "}");
    DirectRun run;
    run.repository = Repository_Create();
    // The repository logs every piece; both sides write those lines through a task's log, so the comparison
    // measures the task's own machinery.
    Task *logger = Task_Create();
    Task_SetName(logger, "direct");
    Repository_SetLogCallback(run.repository, logger, Task_PrintLine);
    Repository_SetLimits(run.repository, WorkflowApp_GetConfig());
    Repository_SetAuthenticateCallback(run.repository, nullptr,
                                       [](Repository *, void *, const char *, size_t) { return false; });
    const auto started = std::chrono::steady_clock::now();
    double seconds = -1;
    Thread *owner = nullptr;
    if (Repository_Configure(run.repository, Dictionary_Unwrap(root)) && Thread_Create(&owner, &run, RunDirectOwner)) {
        while (!run.finished.load()) {
            // finished is read again after the flush, since the owner may have set it meanwhile
            // and the sleep would then only add to the measured time.
            if (EventQueue_Flush(nullptr) && !run.finished.load())
                Thread_Sleep(100);
        }
        Thread_Join(-1, &owner);
        seconds = xjqbench::Since(started);
    }
    Repository_SetLimits(run.repository, nullptr);
    Class_Release(&run.repository);
    // The logger goes after the repository, whose log callback holds it as its user pointer.
    Task_Release(&logger);
    Dictionary_Release(&root);
    return seconds;
}

// ---- Through the task: a one-task workflow run on this thread's main loop ----

double SyncThroughTask(const fs::path &out) {
    Workflow *workflow = Workflow_Create();
    // Configuration closes "local" itself; the two braces here close the task and the document.
    const std::string document = R"({"sync": {"type": "RepositorySync", )" + Configuration(out) + "}}";
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    bool failed = !Workflow_LoadText(workflow, document.c_str(), document.size(), true);
    if (!failed) {
        // The callback writes to a local of this function, so the loop below must not be left
        // before it has run. It ignores the result, so a task that ended badly still yields a time
        // here.
        Workflow_RunTask(workflow, "sync", nullptr, &ended,
                         [](Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
        while (!ended) {
            // Sleeps only when the pump had nothing to do either; a callback run by the pump or
            // the flush may have set ended, hence the second look.
            const bool idle = !NotificationCenter_Pump();
            if (EventQueue_Flush(nullptr) && idle && !ended)
                Thread_Sleep(100);
        }
    }
    const double seconds = xjqbench::Since(started);
    Workflow_Release(&workflow);
    return failed ? -1 : seconds;
}

template <double (*Sync)(const fs::path &)> void BM_Sync(benchmark::State &state) {
    const fs::path out = TheBuild().root / "out";
    if (TheBuild().configuration.empty()) {
        state.SkipWithError("no build");
        return;
    }
    for (auto _ : state) {
        // Outside the measured time, since only the seconds passed to SetIterationTime count.
        Clean(out);
        const double seconds = Sync(out);
        // A time alone does not prove a sync, so the first file must also exist in the output
        // folder.
        if (seconds < 0 || !fs::exists(out / "file0.bin"))
            state.SkipWithError("the sync failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
    Clean(out);
}

void BM_SyncThroughTask(benchmark::State &state) {
    BM_Sync<SyncThroughTask>(state);
}
void BM_SyncDirect(benchmark::State &state) {
    BM_Sync<SyncDirect>(state);
}
BENCHMARK(BM_SyncThroughTask)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_SyncDirect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    AsyncFile_Initialize();
    WebGet_Init();
    WorkflowApp_Init("repositorytask_bench");
    // The direct sync may run first: the task registers the file back end too, but only when it is made.
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    const int result = xjqbench::Main(argc, argv, {{"BM_SyncThroughTask", "BM_SyncDirect"}});
    // The shutdown mirrors the start in reverse. The web pool goes first among the services, and
    // the main queue is then flushed until it reports that it is done, while WebGet, the
    // notifications and the queues still exist for the callbacks it may run.
    WorkflowApp_Uninit();
    WebPool::Shutdown(WebPool_Get());
    while (!EventQueue_Flush(nullptr)) {
    }
    WebGet_Shutdown();
    AsyncFile_Shutdown();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    fs::remove_all(TheBuild().root);
    return result;
}
