// Copying a 1 GiB build of 1 MiB pieces (16 files of 64 MiB) from a file-piece folder into a file storage through
// the piece queue and the storage copy (a pool of 12 requests, 10 file completions at once, every piece's digest
// checked on the way), against the system's cp of the same piece folder in the same run. Neither waits for the disk;
// the second pair does: the copy followed by the file storage's commit (one pass over the file system) against cp
// followed by a sync of the target's file system, and the third line, cp followed by a sync of each copied file,
// shows what committing file by file costs on the disk at hand. The copy's peak heap is reported: it is bounded by
// the pool's buffers (12 pieces and their slack), not by the build.
#include "bench_heap.h"
#include "bench_storage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/storagecopy.h"
#include "base/storagefilepiece.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "crypto/hash.h"

namespace {

using namespace xjqbench;

// Writes the pieces as the files of a piece folder, named by their digests, then describes the build; false when
// that fails.
bool WritePieces(StorageBuild &build) {
    std::vector<uint8_t> piece(kPieceSize);
    Random random;
    std::string digests;
    const HashInterface *sha1 = Hash_GetInterfaceByName("SHA1");
    for (int32_t i = 0; i < kPieces; i++) {
        for (size_t at = 0; at < piece.size(); at += 8) {
            const uint64_t x = random.Next();
            memcpy(&piece[at], &x, 8);
        }
        uint8_t digest[20];
        Hash_Compute(sha1, piece.data(), piece.size(), digest, sizeof digest);
        digests += (i ? ",\"" : "\"") + Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
        std::string hex;
        for (uint8_t byte : digest) {
            char two[3];
            snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        const std::string path = build.source + "/pieces/" + hex.substr(0, 2) + "/" + hex + ".vexelpiece";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE *out = fopen(path.c_str(), "wb");
        fwrite(piece.data(), 1, piece.size(), out);
        fclose(out);
    }
    if (!build.Describe(digests))
        return false;
    sync();
    Dictionary_SetStringByPath(build.global, STORAGE_PIECE_FORMAT_KEY, STORAGE_DEFAULT_PIECE_FORMAT);
    return true;
}

constexpr int kRequests = 12;

bool Open(Storage *storage, const char *type, const char *flags, const std::string &path) {
    Storage_Init(storage);
    Dictionary *connection = Dictionary_Create();
    Dictionary_SetStringByKey(connection, "type", type);
    Dictionary_SetStringByKey(connection, "flags", flags);
    Dictionary_SetStringByKey(connection, "path", path.c_str());
    const bool ok = Storage_Configure(storage, Build().global, connection, nullptr);
    Dictionary_Release(&connection);
    return ok;
}

void Close(Storage *storage) {
    Storage_Stop(storage);
    while (Storage_GetPendingRequests(storage) > 0)
        if (EventQueue_Flush(nullptr))
            Thread_Sleep(10);
    Storage_Destroy(storage);
}

struct Pool {
    Storage *source = nullptr;
    std::vector<StorageRequest *> free;
    bool failed = false;
};

int64_t g_copyPeak = 0;

void Quiet(void *, const char *, ...) {}

// Copies every piece from the piece folder into a new file storage at the target and completes every file, then
// commits the target to the disk when asked; the seconds, or -1.
double StorageCopyRun(const std::string &pieces, const std::string &target, bool commit) {
    StorageBuild &build = Build();
    const auto started = std::chrono::steady_clock::now();
    Storage source, destination;
    const bool sourceOpen = Open(&source, "filePiece", "pad", pieces);
    const bool ok = Open(&destination, "file", "pad", target) && sourceOpen;
    Pool pool{&source, {}, false};
    for (int i = 0; i < kRequests; i++)
        pool.free.push_back(StorageRequest_Create());
    const std::vector<StorageRequest *> all = pool.free;
    StorageCopy *copy = StorageCopy_Create();
    StorageCopy_SetLogCallback(copy, nullptr, Quiet);
    StorageCopy_SetTarget(copy, &destination);
    StorageCopy_SetMetaFile(copy, build.metafile);
    StorageCopy_SetFlags(copy, STORAGECOPY_FLAG_READ | STORAGECOPY_FLAG_WRITE);
    StorageCopy_SetRequests(copy, kRequests);
    StorageCopy_SetSourceCallback(copy, &pool,
                                  [](StorageCopy *, void *user) { return static_cast<Pool *>(user)->source; });
    StorageCopy_SetRequestCallback(copy, &pool, [](StorageCopy *, void *user) -> StorageRequest * {
        auto *p = static_cast<Pool *>(user);
        if (p->free.empty())
            return nullptr;
        StorageRequest *request = p->free.back();
        p->free.pop_back();
        return request;
    });
    StorageCopy_SetReleaseCallback(copy, &pool, [](StorageCopy *, void *user, StorageRequest **request) {
        static_cast<Pool *>(user)->free.push_back(*request);
        *request = nullptr;
    });
    StorageCopy_SetErrorCallback(copy, &pool,
                                 [](StorageCopy *copy, void *user, StorageRequest *, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, double *) {
                                     static_cast<Pool *>(user)->failed = true;
                                     StorageCopy_Stop(copy);
                                     return STORAGE_RESPONSE_RESET;
                                 });
    if (ok) {
        g_copyPeak = PeakHeapOf([&] {
            StorageCopy_Configure(copy);
            StorageCopy_Start(copy);
            while (!StorageCopy_IsDone(copy)) {
                const size_t free = pool.free.size();
                StorageCopy_Tick(copy);
                if (EventQueue_Flush(nullptr) && pool.free.size() >= free && !StorageCopy_IsDone(copy))
                    Thread_Sleep(50);
            }
        });
    }
    int32_t commitError = 0;
    const bool committed = !commit || StorageFile_Commit(&destination, &commitError);
    StorageCopy_Stop(copy);
    Close(&source);
    Close(&destination);
    StorageCopy_Destroy(&copy);
    for (StorageRequest *request : all)
        StorageRequest_Free(&request);
    const double seconds = Since(started);
    return ok && !pool.failed && committed ? seconds : -1;
}

double StorageCopyOnly(const std::string &pieces, const std::string &target) {
    return StorageCopyRun(pieces, target, false);
}

double StorageCopyCommit(const std::string &pieces, const std::string &target) {
    return StorageCopyRun(pieces, target, true);
}

// cp followed by one sync of the target's file system: the peer of the copy and its commit.
double SystemCopySyncFs(const std::string &source, const std::string &target) {
    const auto started = std::chrono::steady_clock::now();
    if (xjqbench::CopyTree(source, target, false) < 0 || xjqbench::TimedCommand("sync -f '" + target + "'") < 0)
        return -1;
    return Since(started);
}

void BM_StorageCopy(benchmark::State &state) {
    RunCopies(state, StorageCopyOnly);
    state.counters["peak_bytes"] = static_cast<double>(g_copyPeak);
}
BENCHMARK(BM_StorageCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_StorageCopyCommit(benchmark::State &state) {
    RunCopies(state, StorageCopyCommit);
}
BENCHMARK(BM_StorageCopyCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_SystemCpSyncFs(benchmark::State &state) {
    RunCopies(state, SystemCopySyncFs);
}
BENCHMARK(BM_SystemCpSyncFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

const xjqbench::StorageBuildMaker xjqbench::kStorageBuildMaker = {"storagecopy-bench", "pieces", WritePieces};

int main(int argc, char **argv) {
    return xjqbench::StorageMain(argc, argv,
                                 {{"BM_StorageCopy", "BM_SystemCp"},
                                  {"BM_StorageCopyCommit", "BM_SystemCpSyncFs"},
                                  {"BM_StorageCopyCommit", "BM_SystemCpSync"}},
                                 {{StorageKind::FilePiece, StorageFilePiece_GetOps()}});
}
