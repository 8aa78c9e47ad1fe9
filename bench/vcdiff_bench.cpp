// Decoding speed of the delta decoder against xdelta3 -d: a 64 MiB target with 200 scattered edits of a 64 MiB
// source, decoded from one window of the repository's format by us and from the same instructions in the standard
// file form (windows of 16 MiB, xdelta3's largest) by xdelta3. The fair row runs both as the user would: whole
// processes that read the delta and source files and write the target (`repodriver vcdiff` against `xdelta3 -d`).
// The in-memory row shows the decoder alone and is compared with nothing: it is no process against a process. Every
// output is checked against the target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/vcdiffcodetable.h"
#include "base/vcdiffdecoder.h"
#include "bench/bench_harness.h"
#include "core/core-class.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kWindow = 16ull << 20;
constexpr int kEdits = 200;
constexpr uint64_t kEditLength = 100;

using Bytes = std::vector<uint8_t>;

struct Sections {
    Bytes data, instructions, addresses;
};

// The instructions that make target [begin, end) from the source: source COPYs (self addresses) between the edits
// and ADDs of the edited bytes.
Sections MakeSections(const Bytes &target, const std::vector<uint64_t> &edits, uint64_t begin, uint64_t end) {
    Sections s;
    uint64_t at = begin;
    auto copy = [&](uint64_t until) {
        if (until <= at)
            return;
        s.instructions.push_back(19); // COPY, size follows, mode self
        VCDiff_AppendVarint(&s.instructions, until - at);
        VCDiff_AppendVarint(&s.addresses, at);
        at = until;
    };
    for (uint64_t edit : edits) {
        uint64_t editEnd = std::min(edit + kEditLength, end);
        if (editEnd <= begin || edit >= end)
            continue;
        copy(std::max(edit, begin));
        s.instructions.push_back(1); // ADD, size follows
        VCDiff_AppendVarint(&s.instructions, editEnd - at);
        s.data.insert(s.data.end(), target.begin() + at, target.begin() + editEnd);
        at = editEnd;
    }
    copy(end);
    return s;
}

struct Fixture {
    fs::path folder;
    Bytes source, target, delta;
    double oursBest = 0, xdeltaBest = 0;

    Fixture() {
        folder = fs::temp_directory_path() / xjqbench::RunName("vcdiff_bench_");
        fs::create_directories(folder);
        source.resize(kSize);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (uint64_t i = 0; i < kSize; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            memcpy(&source[i], &state, 8);
        }
        target = source;
        std::vector<uint64_t> edits;
        for (int i = 0; i < kEdits; i++) {
            uint64_t at = (kSize / kEdits) * i + (uint64_t)(i * 7919 % 1000);
            edits.push_back(at);
            for (uint64_t j = 0; j < kEditLength; j++)
                target[at + j] ^= 0x5a;
        }
        Sections whole = MakeSections(target, edits, 0, kSize);
        delta = {0};
        for (uint64_t value : {kSize, (uint64_t)0, (uint64_t)0, (uint64_t)0, (uint64_t)whole.data.size(),
                               (uint64_t)whole.instructions.size(), (uint64_t)whole.addresses.size()})
            VCDiff_AppendVarint(&delta, value);
        for (const Bytes *part : {&whole.data, &whole.instructions, &whole.addresses})
            delta.insert(delta.end(), part->begin(), part->end());

        Bytes rfc = {0xd6, 0xc3, 0xc4, 0x00, 0x00};
        for (uint64_t begin = 0; begin < kSize; begin += kWindow) {
            Sections s = MakeSections(target, edits, begin, begin + kWindow);
            Bytes body;
            VCDiff_AppendVarint(&body, kWindow);
            body.push_back(0);
            for (uint64_t value : {s.data.size(), s.instructions.size(), s.addresses.size()})
                VCDiff_AppendVarint(&body, value);
            for (const Bytes *part : {&s.data, &s.instructions, &s.addresses})
                body.insert(body.end(), part->begin(), part->end());
            rfc.push_back(0x01); // VCD_SOURCE
            VCDiff_AppendVarint(&rfc, kSize);
            VCDiff_AppendVarint(&rfc, 0);
            VCDiff_AppendVarint(&rfc, body.size());
            rfc.insert(rfc.end(), body.begin(), body.end());
        }
        Write("source", source);
        Write("delta.rfc", rfc);
        Write("delta.ours", delta);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void Write(const char *name, const Bytes &bytes) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    }
};

Fixture &GetFixture() {
    static Fixture fixture;
    return fixture;
}

void BM_VCDiffDecode(benchmark::State &state) {
    Fixture &f = GetFixture();
    Bytes out(kSize);
    VCDiffDecoder *decoder = VCDiffDecoder_Create();
    for (auto _ : state) {
        VCDiffDecoder_SetInput(decoder, f.delta.data(), (uint32_t)f.delta.size());
        VCDiffDecoder_SetSource(decoder, f.source.data(), (uint32_t)f.source.size());
        uint64_t position = 0;
        if (!VCDiffDecoder_ReadWindow(decoder) || !VCDiffDecoder_Decode(decoder, out.data(), kSize, &position) ||
            position != kSize)
            state.SkipWithError("decode failed");
    }
    if (out != f.target)
        state.SkipWithError("decoded bytes differ");
    Class_Release(reinterpret_cast<void **>(&decoder));
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}
BENCHMARK(BM_VCDiffDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Runs a decoding program, a whole process per iteration, and checks the file it wrote against the target.
void RunDecoderProcess(benchmark::State &state, const std::string &command, const fs::path &out, const char *name) {
    Fixture &f = GetFixture();
    for (auto _ : state) {
        if (system(command.c_str()) != 0)
            state.SkipWithError((std::string(name) + " failed").c_str());
    }
    std::ifstream in(out, std::ios::binary);
    Bytes decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (decoded != f.target)
        state.SkipWithError((std::string(name) + " decoded other bytes").c_str());
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

void BM_Xdelta3Decode(benchmark::State &state) {
    Fixture &f = GetFixture();
    const fs::path out = f.folder / "out";
    RunDecoderProcess(state,
                      "xdelta3 -d -f -B " + std::to_string(kSize) + " -s '" + (f.folder / "source").string() + "' '" +
                          (f.folder / "delta.rfc").string() + "' '" + out.string() + "'",
                      out, "xdelta3 -d");
}
BENCHMARK(BM_Xdelta3Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same decode as a process of our own tool, from files to a file.
void BM_RepodriverDecode(benchmark::State &state) {
    Fixture &f = GetFixture();
    const fs::path out = f.folder / "out.ours";
    RunDecoderProcess(state,
                      std::string(XJQ_REPODRIVER) + " vcdiff '" + (f.folder / "delta.ours").string() + "' '" +
                          (f.folder / "source").string() + "' '" + out.string() + "' --capacity " +
                          std::to_string(kSize),
                      out, "repodriver vcdiff");
}
BENCHMARK(BM_RepodriverDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv,
                          {{"BM_RepodriverDecode", "BM_Xdelta3Decode"}});
}
