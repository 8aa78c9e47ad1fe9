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

namespace {

// A stream that can only read one byte at a time and tell its size: no peeking, no seeking.
struct ByteSource {
    Stream stream;
    const uint8_t *data;
    size_t size;
    size_t position;

    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<ByteSource *>(context);
        *count = 0;
        if (length <= 0 || self->position >= self->size)
            return false;
        memcpy(buffer, self->data + self->position++, 1);
        *count = 1;
        return true;
    }
    static bool GetSize(void *context, int64_t *size) {
        *size = (int64_t) static_cast<ByteSource *>(context)->size;
        return true;
    }
};

const StreamOps kByteSourceOps = {nullptr, nullptr, ByteSource::Read, nullptr, nullptr, nullptr, ByteSource::GetSize};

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

    // A stream that cannot peek has no byte-order mark detection; compare only texts that begin without one.
    const bool plain = size < 2 || (data[0] != 0 && data[1] != 0 && data[0] < 0xFE &&
                                    !(size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF));
    Dictionary *bytewise = Dictionary_Create();
    if (plain) {
        Json slow;
        Json_Init(&slow, bytewise, false);
        ByteSource source{{}, data, size, 0};
        Stream_Init(&source.stream, &source, &kByteSourceOps);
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
