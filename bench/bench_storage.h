// What the storage benchmarks share: the build they move (1 GiB of 1 MiB pieces in 16 files of 64 MiB over four
// folders) with its metafile and storage settings, the system-copy peers of the same bytes, and the program's main.
// Each program that includes this defines kStorageBuildMaker, which writes the peer's source folder.
#pragma once

#include "bench_harness.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace xjqbench {

constexpr int32_t kPieceSize = 1 << 20;
constexpr int kFiles = 16;
constexpr int32_t kPiecesPerFile = 64;
constexpr int32_t kPieces = kFiles * kPiecesPerFile;
constexpr int64_t kTotal = int64_t(kPieces) * kPieceSize;

// The build in a folder of its own: `source` is what the system copy reads, `target` what every copy writes (removed
// after each run). Ready once Describe has loaded the metafile.
struct StorageBuild {
    TempFolder folder;
    std::string source, target;
    MetaFile *metafile = nullptr;
    Dictionary *global = nullptr;
    bool ready = false;

    StorageBuild(const char *name, const char *sourceName)
        : folder(name), source(folder.path + "/" + sourceName), target(folder.path + "/target") {}
    StorageBuild(const StorageBuild &) = delete;
    StorageBuild &operator=(const StorageBuild &) = delete;

    // Loads the build's metafile with the pieces' digests (base64 JSON strings joined by commas) and the settings
    // of the storages that hold it; false when the metafile does not load.
    bool Describe(const std::string &digests) {
        std::string files;
        for (int f = 0; f < kFiles; f++)
            files += (f ? "," : "") + std::string("{\"name\": \"dir") + std::to_string(f % 4) + "/file" +
                     std::to_string(f) + ".bin\", \"size\": " + std::to_string(int64_t(kPiecesPerFile) * kPieceSize) +
                     ", \"mtime\": 1600000000.5}";
        const std::string text = "{\"id\": \"bench\", \"files\": [" + files +
                                 "], \"pieces\": {\"size\": " + std::to_string(kPieceSize) +
                                 ", \"algorithm\": \"SHA1\", \"hashPadding\": true, \"digests\": [" + digests + "]}}";
        metafile = MetaFile_Create();
        if (!MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size()))
            return false;
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
        Dictionary_SetStringByPath(global, "storage.lockDirectory", (folder.path + "/lock/").c_str());
        Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
        Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
        Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
        ready = true;
        return true;
    }

    ~StorageBuild() {
        MetaFile_Destroy(&metafile);
        if (global != nullptr)
            Dictionary_Release(&global);
    }
};

// What each program defines: its folder's name, the name of the peer's source folder in it, and the maker that writes
// the source and describes the build (false when that fails).
struct StorageBuildMaker {
    const char *name;
    const char *source;
    bool (*make)(StorageBuild &build);
};
extern const StorageBuildMaker kStorageBuildMaker;

// The program's build, made on first use.
inline StorageBuild &Build() {
    static StorageBuild build(kStorageBuildMaker.name, kStorageBuildMaker.source);
    [[maybe_unused]] static const bool made = !build.folder.path.empty() && kStorageBuildMaker.make(build);
    return build;
}

// One run of copy(source, target) per iteration, the whole build's bytes counted for each.
inline void RunCopies(benchmark::State &state, double (*copy)(const std::string &, const std::string &)) {
    StorageBuild &build = Build();
    if (!build.ready) {
        state.SkipWithError("no fixture");
        return;
    }
    RunOverFolders(state, build.source, build.target, copy);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// The peers of every storage benchmark: cp of the source folder, and cp followed by a sync of each copied file, which
// shows what committing file by file costs on the disk at hand.
inline void BM_SystemCp(benchmark::State &state) {
    RunCopies(state,
              [](const std::string &source, const std::string &target) { return CopyTree(source, target, false); });
}
BENCHMARK(BM_SystemCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

inline void BM_SystemCpSync(benchmark::State &state) {
    RunCopies(state,
              [](const std::string &source, const std::string &target) { return CopyTree(source, target, true); });
}
BENCHMARK(BM_SystemCpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

// The harness's main between the core's start-up and shutdown, with the file storage and the further back ends given
// registered.
inline int StorageMain(int argc, char **argv, const std::vector<Comparison> &pairs,
                       const std::vector<std::pair<StorageKind, const BackendOps *>> &backends) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    AsyncFile_Initialize();
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    for (const auto &[kind, ops] : backends)
        Storage_RegisterBackendOps(kind, ops);
    const int result = Main(argc, argv, pairs);
    AsyncFile_Shutdown();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    return result;
}

} // namespace xjqbench
