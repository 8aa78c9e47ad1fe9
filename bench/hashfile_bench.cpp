// The SHA-256 of a 1 GiB file (made under /tmp, removed at exit) through HashFile steps of 64 KiB, against
// `openssl dgst -sha256` in the same run: one digest per repetition, the two taking turns, both from the page cache,
// each digest checked.
#include "bench_harness.h"
#include "crypto/hash.h"
#include "crypto/hashfile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = int64_t(1) << 30;
constexpr size_t kWriteBlock = 1 << 20;

using xjqbench::Since;

// The digest of the file through HashFile; the seconds it took, or -1 when it failed.
double SteppedDigest(const std::string &path, std::string *digest) {
    const auto started = std::chrono::steady_clock::now();
    HashFile *hashFile = HashFile_Create();
    HashFile_SetHashInterface(hashFile, &SHA256Interface);
    HashFile_SetPath(hashFile, path);
    int successful = 0; // an aligned user word, as callback slots require
    HashFile_SetCompletionCallback(hashFile, &successful,
                                   [](HashFile *, void *user, bool ok) { *static_cast<int *>(user) = ok ? 1 : 0; });
    if (HashFile_Start(hashFile)) {
        while (HashFile_Step(hashFile)) {
        }
    }
    *digest = HashFile_GetDigestText(hashFile);
    HashFile_Release(&hashFile);
    const double seconds = Since(started);
    return successful != 0 ? seconds : -1;
}

// The file, kept for the program's life, and the digest the peer gives for it.
struct Fixture {
    std::string folder;
    std::string path;
    std::string expected;

    Fixture() {
        char pattern[] = "/tmp/hashfile-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        path = folder + "/data.bin";
        FILE *out = fopen(path.c_str(), "wb");
        if (out == nullptr)
            return;
        std::vector<uint8_t> block(kWriteBlock);
        uint64_t x = 0x243F6A8885A308D3ull;
        for (int64_t done = 0; done < kFileSize; done += kWriteBlock) {
            for (size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                memcpy(&block[i], &x, 8);
            }
            fwrite(block.data(), 1, block.size(), out);
        }
        fflush(out);
        fsync(fileno(out));
        fclose(out);
        // The untimed first read brings the file into the page cache for both.
        xjqbench::OpensslFileDigest(path, &expected);
    }
    ~Fixture() {
        if (!folder.empty())
            fs::remove_all(folder);
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

// One digest per iteration; a failed one, or one that differs from the first, marks the benchmark failed.
void RunDigests(benchmark::State &state, double (*digest)(const std::string &, std::string *)) {
    Fixture &fixture = GetFixture();
    if (fixture.expected.size() != 64) {
        state.SkipWithError("no fixture");
        return;
    }
    for (auto _ : state) {
        std::string text;
        if (digest(fixture.path, &text) < 0 || text != fixture.expected)
            state.SkipWithError("the digest failed or differs from the first");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_HashFileSHA256(benchmark::State &state) {
    RunDigests(state, SteppedDigest);
}
BENCHMARK(BM_HashFileSHA256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_OpensslDgst(benchmark::State &state) {
    RunDigests(state, xjqbench::OpensslFileDigest);
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_HashFileSHA256", "BM_OpensslDgst"}});
}
