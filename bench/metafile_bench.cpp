// Loading a large metafile: documents of 10,000 and 100,000 files (per-file padding, or a pad range after every file)
// read by the streaming reader, against the same document parsed into a Dictionary tree. Peak resident memory is
// measured for each (the document itself is held before the measure starts); the reader's peak should follow what it
// keeps (the entries, name index and digests), not the document, so it stays flat in the document's size per file.
#include "base/metafile.h"
#include "bench_harness.h"
#include "bench_heap.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/json.h"

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr int64_t kPieceSize = 4194304;

// A metafile of `files` files of up to 200 kB in a few hundred folders, with the padding the layout asks for: each
// file's own "pad" (only the last file pads, to fill the last piece) or a pad range after every file.
// Appends `count` random 20-byte digests in Base64, comma-separated and quoted, as a metafile's digest list holds them.
void AppendDigests(std::string &document, int64_t count, xjqbench::Random &random) {
    for (int64_t i = 0; i < count; i++) {
        uint8_t digest[20];
        for (uint8_t &byte : digest)
            byte = (uint8_t)random.Next();
        document += (i ? ", \"" : "\"") + Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
    }
}

std::string MakeDocument(int files, bool ranges) {
    xjqbench::Random random;
    std::string document = "{\"id\": \"bench-build\", \"files\": [";
    std::string pads = ", \"pad\": [";
    char line[256];
    int64_t content = 0;
    for (int i = 0; i < files; i++) {
        const int64_t size = 1 + (int64_t)(random.Next() % 200000);
        content += size;
        int64_t pad = 0;
        if (ranges) {
            const int64_t range = 1 + (int64_t)(random.Next() % 4096);
            snprintf(line, sizeof line, "%s{\"offset\": %" PRId64 ", \"size\": %" PRId64 "}", i ? ", " : "", content,
                     range);
            pads += line;
            content += range;
        } else if (i == files - 1) {
            pad = (kPieceSize - content % kPieceSize) % kPieceSize;
            content += pad;
        }
        snprintf(line, sizeof line,
                 "%s{\"name\": \"folder%03d/sub/file%06d.bin\", \"size\": %" PRId64
                 ", \"mtime\": 1700000000.%03d, \"attr\": %d%s",
                 i ? ", " : "", i % 300, i, size, i % 1000, i % 2, pad ? "" : "}");
        document += line;
        if (pad) {
            snprintf(line, sizeof line, ", \"pad\": %" PRId64 "}", pad);
            document += line;
        }
    }
    document += "]";
    if (ranges)
        document += pads + "]";
    document += ", \"pieces\": {\"size\": " + std::to_string(kPieceSize) +
                ", \"algorithm\": \"SHA1\", \"hashPadding\": true, \"digests\": [";
    const int64_t pieces = content / kPieceSize + (content % kPieceSize ? 1 : 0);
    AppendDigests(document, pieces, random);
    return document + "]}}";
}

const std::string &Document(int files, bool ranges) {
    static std::map<std::pair<int, bool>, std::string> documents;
    auto it = documents.find({files, ranges});
    if (it == documents.end())
        it = documents.emplace(std::make_pair(files, ranges), MakeDocument(files, ranges)).first;
    return it->second;
}

bool LoadStreaming(const std::string &text) {
    MetaFile *metafile = MetaFile_Create();
    bool ok = MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size());
    MetaFile_Destroy(&metafile);
    return ok;
}

bool LoadTree(const std::string &text) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, false);
    bool ok = Json_ParseBuffer(&json, text.data(), (int64_t)text.size());
    Dictionary_Release(&dict);
    return ok;
}

// Times the load and records its peak memory; the streaming load also records what it keeps once loaded.
void RunLoad(benchmark::State &state, bool (*load)(const std::string &), bool streaming) {
    const int files = (int)state.range(0);
    const std::string &text = Document(files, state.range(1) != 0);
    xjqbench::RunTreeRead(state, text, load);
    if (streaming) {
        const int64_t before = xjqbench::g_heapLive.load();
        MetaFile *metafile = MetaFile_Create();
        MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size());
        state.counters["kept_bytes"] = (double)(xjqbench::g_heapLive.load() - before);
        MetaFile_Destroy(&metafile);
    }
    state.counters["doc_bytes"] = (double)text.size();
    state.counters["peak_per_file"] = state.counters["peak_bytes"].value / files;
    state.SetItemsProcessed((int64_t)state.iterations() * files);
}

void BM_MetaFileStream(benchmark::State &state) {
    RunLoad(state, LoadStreaming, true);
}
BENCHMARK(BM_MetaFileStream)
    ->ArgNames({"files", "ranges"})
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MetaFileTree(benchmark::State &state) {
    RunLoad(state, LoadTree, false);
}
BENCHMARK(BM_MetaFileTree)
    ->ArgNames({"files", "ranges"})
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A build of one large file cut into many pieces: the load stays linear in the piece count (2M pieces of a 1 MiB
// piece size, a 2 TB build, load in well under 2 s on a release build).
std::string MakePieceDocument(int64_t pieces) {
    constexpr int64_t pieceSize = 1048576;
    std::string document = "{\"id\": \"bench-pieces\", \"files\": [{\"name\": \"big.bin\", \"size\": " +
                           std::to_string(pieces * pieceSize) +
                           "}], \"pieces\": {\"size\": " + std::to_string(pieceSize) +
                           ", \"algorithm\": \"SHA1\", \"digests\": [";
    document.reserve(document.size() + (size_t)pieces * 32);
    xjqbench::Random random;
    AppendDigests(document, pieces, random);
    return document + "]}}";
}

void BM_MetaFilePieces(benchmark::State &state) {
    const std::string text = MakePieceDocument(state.range(0));
    xjqbench::RunTreeRead(state, text, LoadStreaming);
    state.counters["doc_bytes"] = (double)text.size();
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_MetaFilePieces)
    ->ArgName("pieces")
    ->Arg(200000)
    ->Arg(800000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_MetaFileStream", "BM_MetaFileTree"}});
}
