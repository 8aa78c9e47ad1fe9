// Reading every file of a 50 MB archive store through SkinFile (each file opened by name over the deciphered image),
// against libzip reading the same plain zip from the same bytes in memory with zip_fread; the two take turns. The
// archive, made by python3's zipfile, lives under /tmp and is removed at exit.
#include "bench_harness.h"
#include "skin/skinfile.h"
#include "skin/skinstore.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 200 deflated files of 256 KiB of words: 50 MiB of content.
constexpr char kMakeArchive[] = R"PY(
import random, sys, zipfile
random.seed(11)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9))) for _ in range(4000)]
block = ' '.join(random.choice(words) for _ in range(120000)).encode()
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(200):
        start = (i * 7919) % (len(block) // 2)
        z.writestr('pages/%03d/page%03d.html' % (i % 20, i), (block[start:] + block)[:256 * 1024])
)PY";

// Both readers ask for at most this much per call, and RunReads makes their shared buffer exactly
// this long, so a 256 KiB file takes four full reads.
constexpr int32_t kChunk = 65536;

// The same archive in two forms: the plain zip in memory for libzip and a sealed store file for
// SkinFile. Each stage of the constructor returns early on failure, which leaves ready false and
// makes RunReads skip the benchmark.
struct Fixture {
    std::string folder;
    std::vector<uint8_t> image; // the plain zip
    std::vector<std::string> names;
    bool ready = false;

    Fixture() {
        char pattern[] = "/tmp/skinfile-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        // The folder is set only after it succeeds, so the destructor has nothing to remove
        // otherwise.
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        const std::string archive = folder + "/skin.zip", store = folder + "/skin.store";
        // The temporary stream closes at the end of the statement, so the script is on disk before
        // python3 opens it.
        std::ofstream(folder + "/make.py") << kMakeArchive;
        if (system(("python3 '" + folder + "/make.py' '" + archive + "'").c_str()) != 0)
            return;
        std::ifstream in(archive, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::vector<uint8_t> sealed;
        if (!SkinStore_SealEnvelope(image.data(), image.size(), SkinStore_DefaultKeyMaterial(), &sealed))
            return;
        std::ofstream(store, std::ios::binary)
            .write(reinterpret_cast<const char *>(sealed.data()), (std::streamsize)sealed.size());
        // The names can be listed only once the store is loaded. Any count but the script's 200
        // leaves the fixture unready.
        ready = SkinFile_LoadStore(store.c_str()) && SkinFile_ListArchiveNames(&names) && names.size() == 200;
    }
    ~Fixture() {
        SkinFile_UnloadStore();
        if (!folder.empty())
            fs::remove_all(folder);
    }
};

Fixture &GetFixture() {
    // Built on the first call, which RunReads makes before its timed loop, and then shared by both
    // benchmarks and all repetitions.
    static Fixture fixture;
    return fixture;
}

// Every file through SkinFile; the bytes delivered.
int64_t ReadThroughSkinFile(const Fixture &fixture, std::vector<uint8_t> &buffer) {
    int64_t total = 0;
    for (const std::string &name : fixture.names) {
        // A new object for each name keeps construction, lookup and release inside the measured
        // time. A file that does not open adds nothing, so the total comes out short and RunReads
        // reports it.
        SkinFile *file = SkinFile_Construct();
        int32_t count = 0;
        if (SkinFile_Open(file, name.c_str()))
            while (SkinFile_Read(file, buffer.data(), kChunk, &count))
                total += count;
        SkinFile_Release(&file);
    }
    return total;
}

// Every file with libzip over the same plain zip bytes; the bytes delivered.
int64_t ReadThroughLibzip(const Fixture &fixture, std::vector<uint8_t> &buffer) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: the bytes stay the fixture's and must outlive the
    // archive.
    zip_source_t *source = zip_source_buffer_create(fixture.image.data(), fixture.image.size(), 0, &error);
    zip_t *archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        // The archive takes over the source only when the open succeeds, so after a failure it is
        // still ours to free; a null source is accepted here.
        zip_source_free(source);
        return -1;
    }
    int64_t total = 0;
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; i++) {
        zip_file_t *file = zip_fopen_index(archive, (zip_uint64_t)i, 0);
        zip_int64_t n = 0;
        // Both the end of the entry (0) and a read error (-1) end the loop; an error shows only as
        // a short total.
        while (file != nullptr && (n = zip_fread(file, buffer.data(), kChunk)) > 0)
            total += n;
        if (file != nullptr)
            zip_fclose(file);
    }
    // Closes the archive without writing anything back and frees the source with it.
    zip_discard(archive);
    return total;
}

void RunReads(benchmark::State &state, int64_t (*read)(const Fixture &, std::vector<uint8_t> &)) {
    Fixture &fixture = GetFixture();
    if (!fixture.ready) {
        state.SkipWithError("no store");
        return;
    }
    std::vector<uint8_t> buffer(kChunk);
    int64_t total = 0;
    // The total is assigned and not summed, so it holds the last pass alone; the throughput below
    // multiplies it by the iterations.
    for (auto _ : state)
        total = read(fixture, buffer);
    // 200 files of 262144 bytes are 52428800 bytes. The -1 of an archive that did not open fails
    // this check too.
    if (total != 200 * 256 * 1024)
        state.SkipWithError("short read");
    state.SetBytesProcessed((int64_t)state.iterations() * total);
}

void BM_SkinFileReadAll(benchmark::State &state) {
    RunReads(state, ReadThroughSkinFile);
}
BENCHMARK(BM_SkinFileReadAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_LibzipReadAll(benchmark::State &state) {
    RunReads(state, ReadThroughLibzip);
}
BENCHMARK(BM_LibzipReadAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_SkinFileReadAll", "BM_LibzipReadAll"}});
}
