// Copying a 1 GiB file (made under /tmp, removed at exit) with asynchronous reads and writes, a few 1 MiB chunks in
// flight, against the system's cp in the same run: one copy per repetition, the two kinds taking turns.
#include "bench_harness.h"
#include "core/asyncfile.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = int64_t(1) << 30;
constexpr int32_t kChunk = 1 << 20;
constexpr int kSlots = 4;

using xjqbench::Since;

struct Copy;

// One chunk buffer cycling through read, write, next read.
struct Slot {
    Copy *copy = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk);
};

struct Copy {
    AsyncFile *source = nullptr;
    AsyncFile *target = nullptr;
    std::atomic<int64_t> nextOffset{0};
    std::atomic<int64_t> chunksLeft{(kFileSize + kChunk - 1) / kChunk};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    Slot slots[kSlots];
};

bool ReadDone(AsyncFile *, void *user, int64_t offset, void *buffer, int32_t transferred, int32_t error);

bool StartNext(Slot *slot) {
    Copy *copy = slot->copy;
    const int64_t offset = copy->nextOffset.fetch_add(kChunk);
    if (offset >= kFileSize)
        return false;
    AsyncFile_Read(copy->source, offset, slot->buffer.data(), kChunk, slot, ReadDone);
    return true;
}

bool WriteDone(AsyncFile *, void *user, int64_t, void *, int32_t, int32_t error) {
    auto *slot = static_cast<Slot *>(user);
    Copy *copy = slot->copy;
    if (error != 0)
        copy->failed = true;
    if (copy->chunksLeft.fetch_sub(1) == 1) {
        std::lock_guard guard(copy->lock);
        copy->done = true;
        copy->finished.notify_all();
    } else {
        StartNext(slot);
    }
    return true;
}

bool ReadDone(AsyncFile *, void *user, int64_t offset, void *buffer, int32_t transferred, int32_t error) {
    auto *slot = static_cast<Slot *>(user);
    if (error != 0 || transferred <= 0) {
        slot->copy->failed = true;
        return WriteDone(nullptr, user, offset, buffer, 0, error != 0 ? error : 38);
    }
    AsyncFile_Write(slot->copy->target, offset, buffer, transferred, slot, WriteDone);
    return true;
}

// Copies the file once; the seconds it took, or a negative value when it failed.
double AsyncCopy(const std::string &source, const std::string &target) {
    auto copy = std::make_unique<Copy>();
    copy->source = AsyncFile_Create();
    copy->target = AsyncFile_Create();
    const auto started = std::chrono::steady_clock::now();
    bool opened = AsyncFile_Open(copy->source, source.c_str(), ASYNCFILE_READ | ASYNCFILE_SHARE_READ) &&
                  AsyncFile_Open(copy->target, target.c_str(), ASYNCFILE_WRITE);
    if (opened) {
        for (Slot &slot : copy->slots) {
            slot.copy = copy.get();
            StartNext(&slot);
        }
        std::unique_lock guard(copy->lock);
        copy->finished.wait(guard, [&] { return copy->done; });
    }
    AsyncFile_Release(&copy->source);
    AsyncFile_Release(&copy->target);
    const double seconds = Since(started);
    std::error_code error;
    if (!opened || copy->failed || fs::file_size(target, error) != static_cast<uintmax_t>(kFileSize))
        return -1;
    return seconds;
}

double SystemCopy(const std::string &source, const std::string &target) {
    const std::string command = "cp '" + source + "' '" + target + "'";
    return xjqbench::TimedCommand(command);
}

// The source file, kept for the program's life.
struct Fixture {
    std::string folder;
    std::string source;
    std::string target;

    Fixture() {
        char pattern[] = "/tmp/asyncfile-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        source = folder + "/source.bin";
        target = folder + "/target.bin";
        FILE *out = fopen(source.c_str(), "wb");
        if (out == nullptr)
            return;
        std::vector<uint8_t> block(kChunk);
        uint64_t x = 0x243F6A8885A308D3ull;
        for (int64_t done = 0; done < kFileSize; done += kChunk) {
            for (size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                memcpy(&block[i], &x, 8);
            }
            fwrite(block.data(), 1, block.size(), out);
        }
        fflush(out);
        fsync(fileno(out)); // on the disk before any timing, so that no write-back of it competes with a copy
        fclose(out);
        AsyncFile_Initialize();
        // One untimed copy of each kind: the first large writes of a run are slow whichever copy makes them.
        AsyncCopy(source, target);
        fs::remove(target);
        SystemCopy(source, target);
        fs::remove(target);
    }
    ~Fixture() {
        AsyncFile_Shutdown();
        if (!folder.empty())
            fs::remove_all(folder);
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

// The time of a copy is measured by the benchmark itself; the removal of the copy after it is not.
void RunCopies(benchmark::State &state, double (*copy)(const std::string &, const std::string &)) {
    Fixture &fixture = GetFixture();
    if (fixture.folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    xjqbench::RunTimedWork(state, fixture.source, fixture.target, copy,
                           [](const std::string &target) { fs::remove(target); });
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// One copy per repetition: the untimed copies of the fixture are the warm-up.
void BM_AsyncFileCopy(benchmark::State &state) {
    RunCopies(state, AsyncCopy);
}
BENCHMARK(BM_AsyncFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_SystemCp(benchmark::State &state) {
    RunCopies(state, SystemCopy);
}
BENCHMARK(BM_SystemCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_AsyncFileCopy", "BM_SystemCp"}});
}
