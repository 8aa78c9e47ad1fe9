// Fuzz target of the JSON reader: any input parses or fails cleanly, the same way whether the stream hands it over
// in blocks or one byte at a time, and whatever parses is written back to a text that reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/stream.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string Write(Json *json) {
    std::ostringstream out;
    Json_WriteToOutputStream(out, json);
    if (!out.good())
        abort();
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, false);
    bool parsed =
        Json_ParseBuffer(&json, data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), (int64_t)size);
    int32_t error = json.error;
    std::string text = parsed ? Write(&json) : std::string();

    Dictionary *bytewise = Dictionary_Create();
    if (BeginsWithoutMark(data, size)) {
        Json slow;
        Json_Init(&slow, bytewise, false);
        ChunkSource source(data, size, 1);
        if (Json_ParseStream(&slow, &source.stream) != parsed || slow.error != error)
            abort();
        if (parsed && Write(&slow) != text)
            abort();
    }

    if (parsed) {
        Json again;
        Json_Init(&again, dict, true);
        if (!Json_ParseText(&again, text))
            abort();
        again.compact = false;
        if (Write(&again) != text)
            abort();
    }
    Dictionary_Release(&bytewise);
    Dictionary_Release(&dict);
    return 0;
}
