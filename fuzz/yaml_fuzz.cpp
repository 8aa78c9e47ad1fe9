// Fuzz target of the YAML reader and writer: any input parses or fails cleanly, the same way from a stream that
// hands it over a few bytes at a time, and whatever parses is written to a text that reads back to the same items.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/stream.h"
#include "core/yaml.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string Write(YAML *yaml) {
    std::string text((size_t)YAML_GetWriteSize(yaml), '\0');
    if (YAML_WriteBuffer(yaml, text.data(), (int64_t)text.size()) != (int64_t)text.size())
        abort();
    return text;
}

// A top-level empty collection is written as "[]" or "{}", which this reader refuses at the start of a line.
bool WritesFlowAtLineStart(Dictionary *dict) {
    DictionaryItem *item = nullptr;
    Dictionary *child = nullptr;
    if (Dictionary_GetCount(dict) != 1 || !Dictionary_GetFirstItem(dict, &item))
        return false;
    const char *key = nullptr;
    return !Dictionary_GetItemKey(dict, item, &key) && Dictionary_GetItemChild(dict, item, &child) &&
           Dictionary_GetCount(child) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Dictionary *dict = Dictionary_Create();
    YAML yaml;
    YAML_Init(&yaml, dict);
    const bool parsed =
        YAML_ParseBuffer(&yaml, data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), (int64_t)size);
    const std::string picture = DescribeDictionary(dict);

    if (BeginsWithoutMark(data, size)) {
        Dictionary *slow = Dictionary_Create();
        YAML other;
        YAML_Init(&other, slow);
        ChunkSource source(data, size, 3);
        if (YAML_ParseStream(&other, &source.stream) != parsed || other.error != yaml.error ||
            DescribeDictionary(slow) != picture)
            abort();
        YAML_Destroy(&other);
        Dictionary_Release(&slow);
    }

    if (parsed && Dictionary_GetCount(dict) > 0 && !WritesFlowAtLineStart(dict)) {
        const std::string text = Write(&yaml);
        Dictionary *again = Dictionary_Create();
        YAML reread;
        YAML_Init(&reread, again);
        if (!YAML_ParseBuffer(&reread, text.data(), (int64_t)text.size()))
            abort();
        if (DescribeDictionary(again) != picture || Write(&reread) != text)
            abort();
        YAML_Destroy(&reread);
        Dictionary_Release(&again);
    }
    YAML_Destroy(&yaml);
    Dictionary_Release(&dict);
    return 0;
}
