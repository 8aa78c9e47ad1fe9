// Writing a 1 GiB build of 1 MiB pieces (16 files of 64 MiB) through Storage_Put into a file storage, with the
// completion of every file, against the system's cp of the same bytes (a folder of the 16 files) in the same run.
// Neither waits for the disk (the storage commits a build in one pass once it is complete, outside this run); the
// third line, cp followed by sync of the copied files, shows what committing them costs on the disk at hand.
#include "bench_storage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/storagerequest.h"

namespace {

using namespace xjqbench;

// The bytes of piece i: a fixed pseudo-random block with the index in its first bytes.
void FillPiece(const std::vector<uint8_t> &block, int32_t index, uint8_t *out) {
    memcpy(out, block.data(), block.size());
    memcpy(out, &index, sizeof index);
}

// The pseudo-random block every piece starts from.
const std::vector<uint8_t> &Block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> made(kPieceSize);
        uint64_t x = 0x243F6A8885A308D3ull;
        for (size_t i = 0; i < made.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            memcpy(&made[i], &x, 8);
        }
        return made;
    }();
    return block;
}

// Describes the build (its digests are not checked on a put) and writes the peer's source: the same files with the
// same bytes, on the disk before any timing. False when that fails.
bool WriteSource(StorageBuild &build) {
    std::string digests;
    for (int32_t i = 0; i < kPieces; i++)
        digests += (i ? "," : "") + std::string("\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"");
    if (!build.Describe(digests))
        return false;
    std::vector<uint8_t> piece(kPieceSize);
    for (const FileListMember &file : MetaFile_GetFiles(build.metafile)->Entries) {
        std::filesystem::create_directories(std::filesystem::path(build.source + "/" + file.Name).parent_path());
        FILE *out = fopen((build.source + "/" + file.Name).c_str(), "wb");
        for (int32_t i = 0; i < kPiecesPerFile; i++) {
            FillPiece(Block(), (int32_t)(file.Offset / kPieceSize) + i, piece.data());
            fwrite(piece.data(), 1, piece.size(), out);
        }
        fflush(out);
        fsync(fileno(out));
        fclose(out);
    }
    return true;
}

constexpr int kInFlight = 4;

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
    StorageBuild &build = Build();
    const auto started = std::chrono::steady_clock::now();
    Storage storage;
    Storage_Init(&storage);
    Dictionary *connection = Dictionary_Create();
    Dictionary_SetStringByKey(connection, "type", "file");
    Dictionary_SetStringByKey(connection, "path", target.c_str());
    bool ok = Storage_Configure(&storage, build.global, connection, nullptr);
    Dictionary_Release(&connection);
    Run run;
    Slot slots[kInFlight];
    for (Slot &slot : slots) {
        slot.run = &run;
        slot.request = StorageRequest_Create();
        StorageRequest_SetMetaFile(slot.request, build.metafile);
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
        FillPiece(Block(), index, bytes);
        StorageRequest_ReleaseBuffer(request, &bytes);
        StorageRequest_SetLength(request, kPieceSize);
        StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
        run.pending++;
        slot->busy = true;
        Storage_Put(&storage, request, slot, OnSlotDone);
    }
    WaitBelow(run, 1);
    for (const FileListMember &file : MetaFile_GetFiles(build.metafile)->Entries) {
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

void BM_StoragePut(benchmark::State &state) {
    RunCopies(state, StoragePut);
}
BENCHMARK(BM_StoragePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

const xjqbench::StorageBuildMaker xjqbench::kStorageBuildMaker = {"storagefile-bench", "source", WriteSource};

int main(int argc, char **argv) {
    return xjqbench::StorageMain(argc, argv, {{"BM_StoragePut", "BM_SystemCp"}, {"BM_StoragePut", "BM_SystemCpSync"}},
                                 {});
}
