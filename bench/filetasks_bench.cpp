// The FileHash and Unzip task types run by wf-run, against their peers in the same run: the SHA-256 of a 1 GiB file
// against `openssl dgst -sha256` (each digest checked), and the extraction of a 512 MiB archive of mixed files (made by
// python3's zipfile) against unzip -q. One run a repetition, ours and the peer taking turns; the fixtures live under
// /tmp until the exit.
#include "bench_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kHashSize = int64_t(1) << 30;
constexpr int64_t kArchiveContent = int64_t(512) << 20;

// A deflated text file of 384 MiB, a stored random file of 64 MiB and 16,384 small files in 64 folders (64 MiB).
constexpr char kMakeArchive[] = R"PY(
import random, sys, zipfile
random.seed(11)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9))) for _ in range(5000)]
block = ' '.join(random.choice(words) for _ in range(200000)).encode()[:1 << 20]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('large/text.bin', 'w', force_zip64=True) as f:
        for i in range(384):
            f.write(block[i:] + block[:i])
    info = zipfile.ZipInfo('large/random.bin')
    info.compress_type = zipfile.ZIP_STORED
    with z.open(info, 'w', force_zip64=True) as f:
        for i in range(64):
            f.write(random.randbytes(1 << 20))
    for i in range(16384):
        start = (i * 7919) % (len(block) - 4096)
        z.writestr('small/%02d/file%05d.txt' % (i % 64, i), (block[start:] + block)[:4096])
)PY";

// wf-run answers 0 only when every event it runs exists and succeeds.
constexpr char kLoadUnload[] = "load: {type: Status}\nunload: {type: Status}\n";

struct Fixture {
    std::string folder;
    std::string data;     // the file to hash
    std::string digest;   // its SHA-256 by the peer
    std::string archive;  // the archive to extract
    std::string hashDoc;  // the FileHash document
    std::string unzipDoc; // the Unzip document
    std::string target;   // where both extract

    Fixture() {
        char pattern[] = "/tmp/filetasks-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        data = folder + "/data.bin";
        archive = folder + "/archive.zip";
        target = folder + "/out";
        FILE *out = fopen(data.c_str(), "wb");
        if (out == nullptr)
            return;
        std::vector<uint8_t> block(1 << 20);
        xjqbench::Random random;
        for (int64_t done = 0; done < kHashSize; done += static_cast<int64_t>(block.size())) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t word = random.Next();
                memcpy(&block[i], &word, 8);
            }
            fwrite(block.data(), 1, block.size(), out);
        }
        fclose(out);
        xjqbench::OpensslFileDigest(data, &digest);
        std::ofstream(folder + "/make.py") << kMakeArchive;
        if (system(("python3 '" + folder + "/make.py' '" + archive + "'").c_str()) != 0)
            archive.clear();
        hashDoc = folder + "/hash.yaml";
        std::ofstream(hashDoc) << "start: {type: FileHash, algorithm: sha256, path: '" << data << "', expectedDigest: '"
                               << digest << "', notEqualTo: differs}\n"
                               << "differs: {type: End, error: Bench_Error_Digest}\n"
                               << kLoadUnload;
        unzipDoc = folder + "/unzip.yaml";
        std::ofstream(unzipDoc) << "start: {type: Unzip, path: '" << archive << "', outputDirectory: '" << target
                                << "'}\n"
                                << kLoadUnload;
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

double RunDocument(const std::string &document) {
    return xjqbench::TimedCommand(std::string(XJQ_WFRUN) + " --disablesecurity '" + document + "' > /dev/null 2>&1");
}

void BM_FileHashTask(benchmark::State &state) {
    Fixture &fixture = GetFixture();
    if (fixture.digest.size() != 64) {
        state.SkipWithError("no fixture");
        return;
    }
    for (auto _ : state)
        if (RunDocument(fixture.hashDoc) < 0)
            state.SkipWithError("the task failed");
    state.SetBytesProcessed(state.iterations() * kHashSize);
}
BENCHMARK(BM_FileHashTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_OpensslDgst(benchmark::State &state) {
    Fixture &fixture = GetFixture();
    for (auto _ : state) {
        std::string digest;
        if (xjqbench::OpensslFileDigest(fixture.data, &digest) < 0 || digest != fixture.digest)
            state.SkipWithError("openssl dgst failed or differs");
    }
    state.SetBytesProcessed(state.iterations() * kHashSize);
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void RunExtractions(benchmark::State &state, double (*extract)(const std::string &, const std::string &)) {
    Fixture &fixture = GetFixture();
    if (fixture.archive.empty()) {
        state.SkipWithError("no archive");
        return;
    }
    xjqbench::RunTimedWork(state, fixture.archive, fixture.target, extract,
                           [](const std::string &target) { fs::remove_all(target); });
    state.SetBytesProcessed(state.iterations() * kArchiveContent);
}

void BM_UnzipTask(benchmark::State &state) {
    RunExtractions(state, [](const std::string &, const std::string &) { return RunDocument(GetFixture().unzipDoc); });
}
BENCHMARK(BM_UnzipTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_UnzipPeer(benchmark::State &state) {
    RunExtractions(state, [](const std::string &archive, const std::string &target) {
        return xjqbench::TimedCommand("unzip -q -o '" + archive + "' -d '" + target + "'");
    });
}
BENCHMARK(BM_UnzipPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_FileHashTask", "BM_OpensslDgst"}, {"BM_UnzipTask", "BM_UnzipPeer"}});
}
