// Extracting an archive made by python3's zipfile (one 256 MiB deflated file and 5,000 small files in 50 folders)
// with the core's zip reader, against unzip -q -o in the same run: one extraction per repetition, the two taking
// turns. The archive lives under /tmp and is removed at exit.
#include "bench_harness.h"
#include "core/mz_zip_reader.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char kMakeArchive[] = R"PY(
import random, sys, zipfile
random.seed(7)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9))) for _ in range(5000)]
block = ' '.join(random.choice(words) for _ in range(200000)).encode()[:1 << 20]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('large/text.bin', 'w', force_zip64=True) as f:
        for i in range(256):
            f.write(block[i:] + block[:i])
    for i in range(5000):
        start = (i * 7919) % (len(block) - 4096)
        z.writestr('small/%02d/file%04d.txt' % (i % 50, i), block[start:start + 512 + (i * 37) % 3584])
)PY";

using xjqbench::Since;

// Extracts once; the seconds it took, or a negative value when it failed.
double ReaderExtract(const std::string &archive, const std::string &target) {
    const auto started = std::chrono::steady_clock::now();
    void *reader = mz_zip_reader_create();
    int32_t status = mz_zip_reader_open_file(reader, archive.c_str());
    if (status == MZ_OK)
        status = mz_zip_reader_save_all(reader, target.c_str());
    mz_zip_reader_delete(&reader);
    const double seconds = Since(started);
    return status == MZ_OK ? seconds : -1;
}

double UnzipExtract(const std::string &archive, const std::string &target) {
    const std::string command = "unzip -q -o '" + archive + "' -d '" + target + "'";
    return xjqbench::TimedCommand(command);
}

struct Fixture {
    xjqbench::TempFolder folder{"zip-bench"};
    std::string archive;
    std::string target;

    Fixture() {
        if (folder.path.empty())
            return;
        archive = folder.path + "/archive.zip";
        target = folder.path + "/out";
        std::ofstream(folder.path + "/make.py") << kMakeArchive;
        if (system(("python3 '" + folder.path + "/make.py' '" + archive + "'").c_str()) != 0) {
            archive.clear();
            return;
        }
        // One untimed extraction of each kind, so that the archive is in the page cache for both.
        ReaderExtract(archive, target);
        fs::remove_all(target);
        UnzipExtract(archive, target);
        fs::remove_all(target);
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

// The time of an extraction is measured by the benchmark itself; the removal of what it made is not.
void RunExtractions(benchmark::State &state, double (*extract)(const std::string &, const std::string &)) {
    Fixture &fixture = GetFixture();
    if (fixture.archive.empty()) {
        state.SkipWithError("no archive");
        return;
    }
    xjqbench::RunOverFolders(state, fixture.archive, fixture.target, extract);
}

// One extraction per repetition; the untimed extractions of the fixture are the warm-up.
void BM_ZipReaderExtract(benchmark::State &state) {
    RunExtractions(state, ReaderExtract);
}
BENCHMARK(BM_ZipReaderExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_UnzipExtract(benchmark::State &state) {
    RunExtractions(state, UnzipExtract);
}
BENCHMARK(BM_UnzipExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_ZipReaderExtract", "BM_UnzipExtract"}});
}
