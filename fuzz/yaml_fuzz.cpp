// Fuzz target of the YAML reader and writer: any input parses or fails cleanly, the same way from a stream that
// hands it over a few bytes at a time, and whatever parses is written to a text that reads back to the same items.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/stream.h"
#include "core/yaml.h"

namespace {

// A stream that can only read, a few bytes at a time, and tell its size.
struct TrickleSource {
    Stream stream;
    const uint8_t *data;
    size_t size;
    size_t position;

    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<TrickleSource *>(context);
        size_t n = self->size - self->position;
        n = n < 3 ? n : 3;
        n = n < (size_t)length ? n : (size_t)length;
        memcpy(buffer, self->data + self->position, n);
        self->position += n;
        *count = (int32_t)n;
        return n > 0;
    }
    static bool GetSize(void *context, int64_t *size) {
        *size = (int64_t) static_cast<TrickleSource *>(context)->size;
        return true;
    }
};

const StreamOps kTrickleOps = {nullptr, nullptr, TrickleSource::Read,   nullptr,
                               nullptr, nullptr, TrickleSource::GetSize};

// Every item with its key, attribute flag, type and value text, containers recursively.
void Describe(Dictionary *dict, std::string &out) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        if (Dictionary_GetItemKey(dict, item, &key))
            out.append(Dictionary_IsItemAttribute(dict, item) ? "#" : "").append(key).push_back(':');
        const uint32_t type = Dictionary_GetItemType(dict, item);
        out.push_back((char)('0' + type));
        Dictionary *child = nullptr;
        const char *text = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemChild(dict, item, &child)) {
            out.push_back('(');
            Describe(child, out);
            out.push_back(')');
        } else if (Dictionary_GetItemValue(dict, item, &text, &length)) {
            out.append(std::to_string(length)).push_back('=');
            out.append(text, length);
        }
        out.push_back(';');
    }
}

std::string Describe(Dictionary *dict) {
    std::string out;
    Describe(dict, out);
    return out;
}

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
    const std::string picture = Describe(dict);

    // A stream that cannot peek has no byte-order mark detection; compare only texts that begin without one.
    const bool plain = size < 2 || (data[0] != 0 && data[1] != 0 && data[0] < 0xFE &&
                                    !(size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF));
    if (plain) {
        Dictionary *slow = Dictionary_Create();
        YAML other;
        YAML_Init(&other, slow);
        TrickleSource source{{}, data, size, 0};
        Stream_Init(&source.stream, &source, &kTrickleOps);
        if (YAML_ParseStream(&other, &source.stream) != parsed || other.error != yaml.error ||
            Describe(slow) != picture)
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
        if (Describe(again) != picture || Write(&reread) != text)
            abort();
        YAML_Destroy(&reread);
        Dictionary_Release(&again);
    }
    YAML_Destroy(&yaml);
    Dictionary_Release(&dict);
    return 0;
}
