// Dictionary speed: key look-up and find-or-append insertion at 10, 1,000 and 100,000 keys (the last the size of a
// large metafile) beside std::unordered_map doing the same, a merge of two 10,000-key dictionaries, the life of a
// small dictionary such as a script call's arguments, the building and freeing of a document-shaped tree, and a
// membership check through a small Dictionary for the items of a long List.
#include "bench_harness.h"
#include "core/dictionary.h"
#include "core/str.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> Keys(int64_t count, const char *prefix) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++)
        keys.push_back(std::string(prefix).append(std::to_string(i)));
    return keys;
}

Dictionary *Filled(const std::vector<std::string> &keys) {
    Dictionary *dict = Dictionary_Create();
    int64_t value = 0;
    for (const std::string &key : keys)
        Dictionary_AddInt64(dict, key.c_str(), value++, nullptr);
    return dict;
}

// The peer's key rules. Both take the key as text whose length is still to be measured, as the Dictionary's callers
// hand it (a C string), so that neither side is spared the strlen. The case-insensitive runs fold ASCII case, as the
// Dictionary compares.
struct ExactHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const {
        char folded[64];
        if (key.size() > sizeof folded)
            return std::hash<std::string_view>()(key.substr(0, 0)) ^ key.size();
        for (size_t i = 0; i < key.size(); i++)
            folded[i] = Str_LowerChar(key[i]);
        return std::hash<std::string_view>()(std::string_view(folded, key.size()));
    }
};
struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++) {
            if (Str_LowerChar(a[i]) != Str_LowerChar(b[i]))
                return false;
        }
        return true;
    }
};

// Keys are looked up in a scattered order that visits all of them; the arguments are the key count and whether keys
// compare exactly.
constexpr size_t kStride = 7919;

void BM_Dictionary_FindByKey(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    Dictionary *dict = Filled(keys);
    Dictionary_SetCaseSensitive(dict, state.range(1) != 0);
    // A large Dictionary makes its index on the first look-up: made here, as the map is built, outside the timing.
    DictionaryItem *first = nullptr;
    Dictionary_FindItemByKey(dict, keys[0].c_str(), nullptr, &first);
    size_t next = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        DictionaryItem *item = nullptr;
        benchmark::DoNotOptimize(Dictionary_FindItemByKey(dict, keys[next].c_str(), nullptr, &item));
        benchmark::DoNotOptimize(item);
        next = (next + kStride) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
    Dictionary_Release(&dict);
}

template <typename Map> Map FilledMap(const std::vector<std::string> &keys) {
    Map map;
    int64_t value = 0;
    for (const std::string &key : keys)
        map.emplace(key, value++);
    return map;
}

// The peer's look-up out of line, as ours is a call into the library; bench/instructions.py counts it by this name.
template <typename Map> [[gnu::noinline]] typename Map::const_iterator PeerFind(const Map &map, const char *key) {
    return map.find(std::string_view(key));
}

template <typename Map> void FindInMap(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    Map map = FilledMap<Map>(keys);
    size_t next = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        auto found = PeerFind(map, keys[next].c_str());
        benchmark::DoNotOptimize(found);
        next = (next + kStride) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMap_FindByKey(benchmark::State &state) {
    if (state.range(1) != 0)
        FindInMap<std::unordered_map<std::string, int64_t, ExactHash, std::equal_to<>>>(state);
    else
        FindInMap<std::unordered_map<std::string, int64_t, FoldedHash, FoldedEqual>>(state);
}

// The typed read most callers make: the look-up, then the value text read as a number.
void BM_Dictionary_GetInt64ByKey(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    Dictionary *dict = Filled(keys);
    int64_t first = 0;
    Dictionary_GetInt64ByKey(dict, keys[0].c_str(), &first);
    size_t next = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        int64_t value = 0;
        benchmark::DoNotOptimize(Dictionary_GetInt64ByKey(dict, keys[next].c_str(), &value));
        benchmark::DoNotOptimize(value);
        next = (next + kStride) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
    Dictionary_Release(&dict);
}

void BM_UnorderedMap_GetInt64ByKey(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    auto map = FilledMap<std::unordered_map<std::string, int64_t, ExactHash, std::equal_to<>>>(keys);
    size_t next = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        auto found = PeerFind(map, keys[next].c_str());
        int64_t read = found != map.end() ? found->second : 0;
        benchmark::DoNotOptimize(read);
        next = (next + kStride) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}

const std::vector<std::vector<int64_t>> kSizesAndCase = {{10, 1000, 100000}, {1, 0}};
BENCHMARK(BM_Dictionary_FindByKey)->ArgsProduct(kSizesAndCase)->ArgNames({"keys", "caseSensitive"});
BENCHMARK(BM_UnorderedMap_FindByKey)->ArgsProduct(kSizesAndCase)->ArgNames({"keys", "caseSensitive"});
BENCHMARK(BM_Dictionary_GetInt64ByKey)->Arg(10)->Arg(1000)->Arg(100000)->ArgName("keys");
BENCHMARK(BM_UnorderedMap_GetInt64ByKey)->Arg(10)->Arg(1000)->Arg(100000)->ArgName("keys");

void BM_LookUpByPath(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "entry");
    Dictionary *root = Dictionary_Create();
    Dictionary *files = Dictionary_AddChildDictionary(root, "files", nullptr);
    for (const std::string &key : keys)
        Dictionary_SetStringByKey(files, key.c_str(), "digest");
    std::vector<std::string> paths;
    for (const std::string &key : keys)
        paths.push_back(std::string("files.").append(key));
    size_t next = 0;
    for (auto _ : state) {
        const char *text = nullptr;
        benchmark::DoNotOptimize(Dictionary_GetStringByPath(root, paths[next].c_str(), &text));
        next = (next + 7919) % paths.size();
    }
    state.SetItemsProcessed(state.iterations());
    Dictionary_Release(&root);
}
BENCHMARK(BM_LookUpByPath)->Arg(10)->Arg(1000)->Arg(100000)->ArgName("keys");

// Find-or-append of every key into a fresh Dictionary, then its release: each insertion looks its key up first.
void BM_Dictionary_InsertByKey(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    for (auto _ : state) {
        Dictionary *dict = Dictionary_Create();
        int64_t value = 0;
        for (const std::string &key : keys)
            Dictionary_SetInt64ByKey(dict, key.c_str(), value++);
        Dictionary_Release(&dict);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Dictionary_InsertByKey)->Arg(10)->Arg(1000)->Arg(100000)->ArgName("keys")->Unit(benchmark::kMicrosecond);

void BM_UnorderedMap_InsertByKey(benchmark::State &state) {
    std::vector<std::string> keys = Keys(state.range(0), "files/content/chunk-");
    for (auto _ : state) {
        std::unordered_map<std::string, int64_t> map;
        int64_t value = 0;
        for (const std::string &key : keys)
            map.insert_or_assign(key, value++);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMap_InsertByKey)->Arg(10)->Arg(1000)->Arg(100000)->ArgName("keys")->Unit(benchmark::kMicrosecond);

// Two 10,000-key dictionaries sharing half their keys, merged with overwrite.
void BM_Merge(benchmark::State &state) {
    std::vector<std::string> targetKeys = Keys(10000, "k");
    std::vector<std::string> sourceKeys;
    for (int i = 5000; i < 15000; i++)
        sourceKeys.push_back(std::string("k").append(std::to_string(i)));
    Dictionary *source = Filled(sourceKeys);
    for (auto _ : state) {
        state.PauseTiming();
        Dictionary *target = Filled(targetKeys);
        state.ResumeTiming();
        Dictionary_Merge(target, source, DictionaryMerge_Overwrite);
        state.PauseTiming();
        Dictionary_Release(&target);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    Dictionary_Release(&source);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

// A small root made, filled with five values of mixed kinds and released: the cost every call and notification pays.
void BM_SmallDictionaryLife(benchmark::State &state) {
    for (auto _ : state) {
        Dictionary *dict = Dictionary_Create();
        Dictionary_AddString(dict, "method", "open", nullptr);
        Dictionary_AddString(dict, "path", "/home/user/.local/share/product/content/manifest.json", nullptr);
        Dictionary_AddInt64(dict, "flags", 0x21, nullptr);
        Dictionary_SetBooleanByKey(dict, "wait", true);
        Dictionary_SetStringByKey(dict, "callbackId", "cb-000123");
        Dictionary_Release(&dict);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallDictionaryLife);

// Every item of a List taken out one by one, in a scattered order so that most are neither first nor last: each
// removal first makes sure the item is in the List, which on a large one is a look-up in its index, so the cost per
// item stays flat from 1,000 to 100,000 items. The List is built and released outside the timing.
void BM_Dictionary_RemoveEach(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<DictionaryItem *> items(count);
    for (auto _ : state) {
        state.PauseTiming();
        Dictionary *root = Dictionary_Create();
        Dictionary *list = nullptr;
        Dictionary_AddList(root, "list", &list, nullptr);
        for (size_t i = 0; i < count; i++)
            Dictionary_AddTypedValue(list, nullptr, DictionaryType_Float64, "1", 1, &items[(i * kStride) % count]);
        state.ResumeTiming();
        {
            xjqbench::CountedScope counted;
            for (DictionaryItem *item : items)
                Dictionary_RemoveItem(list, &item);
        }
        state.PauseTiming();
        Dictionary_Release(&root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Dictionary_RemoveEach)->Arg(1000)->Arg(100000)->ArgName("items")->Unit(benchmark::kMillisecond);

// Each item of a long List asked for through a small Dictionary of the same tree, which does not hold it (as a caller
// that names an item through the wrong Dictionary does): the answer comes within the small Dictionary's own length, so
// the cost per look-up stays flat from 1,000 to 64,000 items instead of growing with the List.
void BM_Dictionary_MembershipThroughSmall(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    Dictionary *root = Dictionary_Create();
    Dictionary *small = nullptr;
    Dictionary *list = nullptr;
    Dictionary_AddList(root, "small", &small, nullptr);
    for (int i = 0; i < 5; i++)
        Dictionary_AddTypedValue(small, nullptr, DictionaryType_Float64, "1", 1, nullptr);
    Dictionary_AddList(root, "list", &list, nullptr);
    std::vector<DictionaryItem *> items(count);
    for (size_t i = 0; i < count; i++)
        Dictionary_AddTypedValue(list, nullptr, DictionaryType_Float64, "1", 1, &items[i]);
    for (auto _ : state) {
        int32_t found = 0;
        for (DictionaryItem *item : items) {
            int32_t index = -1;
            found += Dictionary_GetItemIndex(small, item, &index) ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    Dictionary_Release(&root);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Dictionary_MembershipThroughSmall)->Arg(1000)->Arg(8000)->Arg(64000)->ArgName("items");

// A list of file entries as a metafile holds them (texts, numbers, a boolean and a short list each), built through
// the calls a reader makes and then released, both timed.
void BM_DocumentTreeBuildAndRelease(benchmark::State &state) {
    const int64_t entries = state.range(0);
    std::vector<std::string> names;
    for (int64_t i = 0; i < entries; i++)
        names.push_back("data/maps/file_" + std::to_string(i) + ".pak");
    const char digest[] = "3f786850e387550fdab836ed7e6dc881de23001b";
    for (auto _ : state) {
        Dictionary *root = Dictionary_Create();
        Dictionary *files = nullptr;
        Dictionary_AddList(root, "files", &files, nullptr);
        for (int64_t i = 0; i < entries; i++) {
            Dictionary *entry = nullptr;
            Dictionary_AddDictionary(files, nullptr, &entry, nullptr);
            Dictionary_AddTypedValue(entry, "name", DictionaryType_String, names[i].data(), names[i].size(), nullptr);
            Dictionary_AddTypedValue(entry, "size", DictionaryType_Float64, "1048576", 7, nullptr);
            Dictionary_AddTypedValue(entry, "offset", DictionaryType_Float64, "734003200", 9, nullptr);
            Dictionary_AddTypedValue(entry, "digest", DictionaryType_String, digest, sizeof digest - 1, nullptr);
            Dictionary_AddTypedValue(entry, "modified", DictionaryType_Float64, "1700123456.125", 14, nullptr);
            Dictionary *pieces = nullptr;
            Dictionary_AddList(entry, "pieces", &pieces, nullptr);
            Dictionary_AddTypedValue(pieces, nullptr, DictionaryType_Float64, "700", 3, nullptr);
            Dictionary_AddTypedValue(pieces, nullptr, DictionaryType_Float64, "701", 3, nullptr);
            Dictionary_AddTypedValue(entry, "executable", DictionaryType_Boolean, "false", 5, nullptr);
        }
        Dictionary_Release(&root);
    }
    state.SetItemsProcessed(state.iterations() * entries * 11);
}
BENCHMARK(BM_DocumentTreeBuildAndRelease)->Arg(1000)->Arg(40000)->ArgName("entries")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv,
                          {{"BM_Dictionary_FindByKey", "BM_UnorderedMap_FindByKey"},
                           {"BM_Dictionary_GetInt64ByKey", "BM_UnorderedMap_GetInt64ByKey"},
                           {"BM_Dictionary_InsertByKey", "BM_UnorderedMap_InsertByKey"}});
}
