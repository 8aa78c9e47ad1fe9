// JSON reading and writing on a metafile-sized document (about 9 MB: a build record with 40000 file entries of names,
// sizes, digests and piece lists), with RapidJSON's DOM parse of the same bytes in the same run as the yardstick.
// XJQ_JSON_BENCH_FILE names a document to use instead (tools/genjson.py writes one of the same shape).
#include "core/dictionary.h"
#include "core/json.h"
#include "core/memstream.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A small deterministic generator, so every run measures the same bytes.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
};

std::string MakeDocument(int entries) {
    static const char *const kFolders[] = {"bin",           "data/maps",   "data/sound",       "locale/de-DE",
                                           "shaders/cache", "textures/hd", "\xC3\xA9t\xC3\xA9"};
    static const char *const kExtensions[] = {"bin", "pak", "dat", "json"};
    static const int kFlags[] = {0, 0, 0, 1, 4};
    Random random;
    std::string text = "{\"version\":\"1.4.2910\",\"pieceSize\":1048576,\"build\":{\"id\":1,\"channel\":\"live\"},"
                       "\"files\":[";
    uint64_t offset = 0;
    char line[512];
    for (int i = 0; i < entries; ++i) {
        uint64_t size = random.Below(4u << 20);
        int n = snprintf(
            line, sizeof(line),
            "%s{\"name\":\"%s/file_%06d.%s\",\"size\":%llu,\"offset\":%llu,\"digest\":\"%016llx%016llx%08x\","
            "\"flags\":%d,\"modified\":%llu.%06llu,\"pieces\":[",
            i ? "," : "", kFolders[random.Below(7)], i, kExtensions[random.Below(4)], (unsigned long long)size,
            (unsigned long long)offset, (unsigned long long)random.Next(), (unsigned long long)random.Next(),
            (unsigned)random.Next(), kFlags[random.Below(5)], (unsigned long long)(1700000000 + random.Below(10000000)),
            (unsigned long long)random.Below(1000000));
        text.append(line, (size_t)n);
        int pieces = 1 + (int)random.Below(3);
        for (int p = 0; p < pieces; ++p)
            text += (p ? "," : "") + std::to_string(random.Below(1u << 20));
        text += random.Below(10) == 0 ? "],\"executable\":true}" : "],\"executable\":false}";
        offset += size;
    }
    text += "]}";
    return text;
}

const std::string &Document() {
    static const std::string document = [] {
        if (const char *path = getenv("XJQ_JSON_BENCH_FILE")) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        return MakeDocument(40000);
    }();
    return document;
}

// Both parses start from an empty target and leave the freeing of the previous tree out of the timing.
void BM_Json_ParseIntoDictionary(benchmark::State &state) {
    const std::string &text = Document();
    for (auto _ : state) {
        state.PauseTiming();
        Dictionary *dict = Dictionary_Create();
        Json json;
        Json_Init(&json, dict, true);
        state.ResumeTiming();
        if (!Json_ParseBuffer(&json, text.data(), (int64_t)text.size()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(dict);
        state.PauseTiming();
        Dictionary_Release(&dict);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_Json_ParseIntoDictionary)->Unit(benchmark::kMillisecond);

void BM_RapidJson_ParseIntoDocument(benchmark::State &state) {
    const std::string &text = Document();
    for (auto _ : state) {
        state.PauseTiming();
        auto *document = new rapidjson::Document;
        state.ResumeTiming();
        document->Parse(text.data(), text.size());
        if (document->HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(document);
        state.PauseTiming();
        delete document;
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_RapidJson_ParseIntoDocument)->Unit(benchmark::kMillisecond);

// The Dictionary's share of a parse: the same items made with the same calls the reader makes, without any text.
void Rebuild(Dictionary *target, Dictionary *source) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(source, &item); more; more = Dictionary_GetNextItem(source, item, &item)) {
        const char *key = nullptr;
        Dictionary_GetItemKey(source, item, &key);
        uint32_t type = Dictionary_GetItemType(source, item);
        const char *text = nullptr;
        size_t length = 0;
        Dictionary_GetItemValue(source, item, &text, &length);
        DictionaryItem *made = nullptr;
        if (type == DictionaryType_String) {
            Dictionary_AddStringN(target, key, text, length, &made);
            continue;
        }
        Dictionary_AddItem(target, key, &made);
        Dictionary_SetItemType(target, made, type);
        Dictionary *child = nullptr;
        if (Dictionary_GetItemChild(source, item, &child)) {
            Dictionary *targetChild = nullptr;
            Dictionary_GetItemChild(target, made, &targetChild);
            Rebuild(targetChild, child);
        } else if (text != nullptr) {
            Dictionary_SetItemValue(target, made, text, length);
        }
    }
}

void BM_Dictionary_BuildParsedTree(benchmark::State &state) {
    const std::string &text = Document();
    Dictionary *source = Dictionary_Create();
    Json json;
    Json_Init(&json, source, true);
    Json_ParseBuffer(&json, text.data(), (int64_t)text.size());
    for (auto _ : state) {
        state.PauseTiming();
        Dictionary *target = Dictionary_Create();
        state.ResumeTiming();
        Rebuild(target, source);
        state.PauseTiming();
        Dictionary_Release(&target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    Dictionary_Release(&source);
}
BENCHMARK(BM_Dictionary_BuildParsedTree)->Unit(benchmark::kMillisecond);

void BM_Json_WriteFromDictionary(benchmark::State &state) {
    const std::string &text = Document();
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, true);
    Json_ParseBuffer(&json, text.data(), (int64_t)text.size());
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    int64_t written = 0;
    for (auto _ : state) {
        MemoryStream_Clear(ms);
        if (!Json_WriteStream(&json, MemoryStream_GetStream(ms)))
            state.SkipWithError("write failed");
        written += MemoryStream_GetLength(ms);
    }
    state.SetBytesProcessed(written);
    MemoryStream_Release(&ms);
    Dictionary_Release(&dict);
}
BENCHMARK(BM_Json_WriteFromDictionary)->Unit(benchmark::kMillisecond);

// A handler-only parse of 100,000 entries stores nothing; the peak resident size must not move while it runs.
class CountingHandler : public JsonNodeHandler {
public:
    bool OnNode(Json *, std::string_view, uint8_t, std::string_view, int64_t, int64_t, int32_t *) override {
        ++nodes;
        return true;
    }
    int64_t nodes = 0;
};

long PeakResidentKilobytes() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Json_HandlerOnly100k(benchmark::State &state) {
    static const std::string text = MakeDocument(100000);
    long before = PeakResidentKilobytes();
    int64_t nodes = 0;
    for (auto _ : state) {
        CountingHandler handler;
        Json json;
        Json_Init(&json, nullptr, true);
        Json_SetNodeHandler(&json, &handler);
        if (!Json_ParseBuffer(&json, text.data(), (int64_t)text.size()))
            state.SkipWithError("parse failed");
        nodes = handler.nodes;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["nodes"] = (double)nodes;
    state.counters["peakGrowthKiB"] = (double)(PeakResidentKilobytes() - before);
}
BENCHMARK(BM_Json_HandlerOnly100k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::RunWithRatios(argc, argv, {{"BM_Json_ParseIntoDictionary", "BM_RapidJson_ParseIntoDocument"}});
}
