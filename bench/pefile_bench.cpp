// The Authenticode digest (SHA-256) of a 256 MiB PE32+ image made by tools/genpefixtures.py, against
// `openssl dgst -sha256` of the same file (a plain digest: the nearest work a tool does; the two digests differ by
// design, so only the peer's is checked to be well-formed): one digest per repetition, the two taking turns. The
// image lives under /tmp and is removed at exit.
#include "bench_harness.h"
#include "core/file.h"
#include "crypto/hash.h"
#include "crypto/pefile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImageSize = 256ull << 20;

// One Authenticode digest of the image; the seconds it took, or a negative value when it failed.
double OurDigest(const std::string &image, const std::string &) {
    const auto started = std::chrono::steady_clock::now();
    File *file = File_Create();
    Hash *hash = Hash_Create();
    uint8_t digest[HASH_MAXSIZE];
    bool ok = File_Open(file, image.c_str(), FileMode_Read) && Hash_SetInterface(hash, &SHA256Interface) &&
              PeFile_ComputeAuthenticodeDigest(File_GetStream(file), hash) && Hash_Final(hash, digest, sizeof digest);
    Hash_Release(&hash);
    File_Release(&file);
    const double seconds = xjqbench::Since(started);
    return ok ? seconds : -1;
}

double PeerDigest(const std::string &image, const std::string &) {
    std::string digest;
    return xjqbench::OpensslFileDigest(image, &digest);
}

struct Fixture {
    xjqbench::TempFolder folder{"pefile-bench"};
    std::string image;

    Fixture() {
        if (folder.path.empty())
            return;
        image = folder.path + "/large.exe";
        const std::string command = std::string("python3 '") + XJQ_SOURCE_DIR + "/tools/genpefixtures.py' --size " +
                                    std::to_string(kImageSize) + " '" + image + "'";
        if (system(command.c_str()) != 0) {
            image.clear();
            return;
        }
        // One untimed digest of each kind, so that the image is in the page cache for both.
        OurDigest(image, "");
        PeerDigest(image, "");
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

void RunDigests(benchmark::State &state, double (*digest)(const std::string &, const std::string &)) {
    Fixture &fixture = GetFixture();
    if (fixture.image.empty()) {
        state.SkipWithError("no image");
        return;
    }
    xjqbench::RunOverFolders(state, fixture.image, "", digest);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(fixture.image));
}

void BM_PeFileAuthenticodeDigest(benchmark::State &state) {
    RunDigests(state, OurDigest);
}
BENCHMARK(BM_PeFileAuthenticodeDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_OpensslDgst(benchmark::State &state) {
    RunDigests(state, PeerDigest);
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_PeFileAuthenticodeDigest", "BM_OpensslDgst"}});
}
