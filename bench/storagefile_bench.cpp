// Writing a 1 GiB build of 1 MiB pieces (16 files of 64 MiB) through Storage_Put into a file storage, with the
// completion of every file, against the system's cp of the same bytes (a folder of the 16 files) in the same run.
// Neither waits for the disk (the storage commits a build in one pass once it is complete, outside this run); the
// third line, cp followed by sync of the copied files, shows what committing them costs on the disk at hand.
#include "bench_harness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "base/storagerequest.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPieceSize = 1 << 20;
constexpr int kFiles = 16;
constexpr int32_t kPiecesPerFile = 64;
constexpr int32_t kPieces = kFiles * kPiecesPerFile;
constexpr int64_t kTotal = int64_t(kPieces) * kPieceSize;
constexpr int kInFlight = 4;

using xjqbench::Since;

// The bytes of piece i: a fixed pseudo-random block with the index in its first bytes.
void FillPiece(std::vector<uint8_t> &block, int32_t index, uint8_t *out) {
    memcpy(out, block.data(), block.size());
    memcpy(out, &index, sizeof index);
}

struct Fixture {
    std::string folder, source, target;
    std::vector<uint8_t> block = std::vector<uint8_t>(kPieceSize);
    MetaFile *metafile = nullptr;
    Dictionary *global = nullptr;

    Fixture() {
        char pattern[] = "/tmp/storagefile-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        source = folder + "/source";
        target = folder + "/target";
        uint64_t x = 0x243F6A8885A308D3ull;
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            memcpy(&block[i], &x, 8);
        }
        std::string files, digests;
        const std::string digest = "\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"";
        for (int f = 0; f < kFiles; f++)
            files += (f ? "," : "") + std::string("{\"name\": \"dir") + std::to_string(f % 4) + "/file" +
                     std::to_string(f) + ".bin\", \"size\": " + std::to_string(int64_t(kPiecesPerFile) * kPieceSize) +
                     ", \"mtime\": 1600000000.5}";
        for (int32_t i = 0; i < kPieces; i++)
            digests += (i ? "," : "") + digest;
        const std::string text = "{\"id\": \"bench\", \"files\": [" + files +
                                 "], \"pieces\": {\"size\": " + std::to_string(kPieceSize) +
                                 ", \"algorithm\": \"SHA1\", \"hashPadding\": true, \"digests\": [" + digests + "]}}";
        metafile = MetaFile_Create();
        if (!MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size())) {
            folder.clear();
            return;
        }
        // The peer's source: the same files with the same bytes, on the disk before any timing.
        std::vector<uint8_t> piece(kPieceSize);
        for (const FileListMember &file : MetaFile_GetFiles(metafile)->Entries) {
            fs::create_directories(fs::path(source + "/" + file.Name).parent_path());
            FILE *out = fopen((source + "/" + file.Name).c_str(), "wb");
            for (int32_t i = 0; i < kPiecesPerFile; i++) {
                FillPiece(block, (int32_t)(file.Offset / kPieceSize) + i, piece.data());
                fwrite(piece.data(), 1, piece.size(), out);
            }
            fflush(out);
            fsync(fileno(out));
            fclose(out);
        }
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
        Dictionary_SetStringByPath(global, "storage.lockDirectory", (folder + "/lock/").c_str());
        Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
        Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
        Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
    }
    ~Fixture() {
        MetaFile_Destroy(&metafile);
        if (global != nullptr)
            Dictionary_Release(&global);
        if (!folder.empty())
            fs::remove_all(folder);
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

struct Run {
    int32_t pending = 0;
    int32_t errors = 0;
};

// One request in flight; free again when its operation has been delivered.
struct Slot {
    Run *run = nullptr;
    StorageRequest *request = nullptr;
    bool busy = false;
};

bool OnDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t) {
    auto *run = static_cast<Run *>(user);
    run->pending--;
    if (error != 0)
        run->errors++;
    return true;
}

bool OnSlotDone(StorageOperations *operation, void *user, StorageRequest *request, int32_t error, int32_t detail) {
    auto *slot = static_cast<Slot *>(user);
    slot->busy = false;
    return OnDone(operation, slot->run, request, error, detail);
}

void WaitBelow(Run &run, int32_t limit) {
    while (run.pending >= limit)
        if (EventQueue_Flush(nullptr) && run.pending >= limit)
            Thread_Sleep(1000);
}

// Writes every piece through a new file storage at the target and completes every file; the seconds, or -1.
double StoragePut(const std::string &, const std::string &target) {
    Fixture &fixture = GetFixture();
    const auto started = std::chrono::steady_clock::now();
    Storage storage;
    Storage_Init(&storage);
    Dictionary *connection = Dictionary_Create();
    Dictionary_SetStringByKey(connection, "type", "file");
    Dictionary_SetStringByKey(connection, "path", target.c_str());
    bool ok = Storage_Configure(&storage, fixture.global, connection, nullptr);
    Dictionary_Release(&connection);
    Run run;
    Slot slots[kInFlight];
    for (Slot &slot : slots) {
        slot.run = &run;
        slot.request = StorageRequest_Create();
        StorageRequest_SetMetaFile(slot.request, fixture.metafile);
    }
    for (int32_t index = 0; ok && index < kPieces; index++) {
        WaitBelow(run, kInFlight);
        Slot *slot = slots;
        while (slot->busy)
            slot++;
        StorageRequest *request = slot->request;
        StorageRequest_Reset(request);
        if (!StorageRequest_AddPiece(request, index) || !StorageRequest_AllocateBuffer(request)) {
            ok = false;
            break;
        }
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        FillPiece(fixture.block, index, bytes);
        StorageRequest_ReleaseBuffer(request, &bytes);
        StorageRequest_SetLength(request, kPieceSize);
        StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
        run.pending++;
        slot->busy = true;
        Storage_Put(&storage, request, slot, OnSlotDone);
    }
    WaitBelow(run, 1);
    for (const FileListMember &file : MetaFile_GetFiles(fixture.metafile)->Entries) {
        run.pending++;
        Storage_FileComplete(&storage, &file, &run, OnDone);
    }
    WaitBelow(run, 1);
    Storage_Stop(&storage);
    Storage_Destroy(&storage);
    for (Slot &slot : slots)
        StorageRequest_Free(&slot.request);
    const double seconds = Since(started);
    return ok && run.errors == 0 ? seconds : -1;
}

double SystemCopy(const std::string &source, const std::string &target) {
    return xjqbench::CopyTree(source, target, false);
}

double SystemCopySync(const std::string &source, const std::string &target) {
    return xjqbench::CopyTree(source, target, true);
}

void RunCopies(benchmark::State &state, double (*copy)(const std::string &, const std::string &)) {
    Fixture &fixture = GetFixture();
    if (fixture.folder.empty()) {
        state.SkipWithError("no fixture");
        return;
    }
    xjqbench::RunTimedWork(state, fixture.source, fixture.target, copy,
                           [](const std::string &target) { fs::remove_all(target); });
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_StoragePut(benchmark::State &state) {
    RunCopies(state, StoragePut);
}
BENCHMARK(BM_StoragePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_SystemCp(benchmark::State &state) {
    RunCopies(state, SystemCopy);
}
BENCHMARK(BM_SystemCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_SystemCpSync(benchmark::State &state) {
    RunCopies(state, SystemCopySync);
}
BENCHMARK(BM_SystemCpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    AsyncFile_Initialize();
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    const int result =
        xjqbench::Main(argc, argv, {{"BM_StoragePut", "BM_SystemCp"}, {"BM_StoragePut", "BM_SystemCpSync"}});
    AsyncFile_Shutdown();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    return result;
}
