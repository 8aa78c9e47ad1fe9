// Pieces the fuzz targets share: a stream that hands its input over a few bytes at a time, and a picture of a
// Dictionary that two readings of one input must agree on.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/stream.h"

// A stream that can only read, at most `step` bytes at a time, and tell its size: no peeking, no seeking, so a
// reader's state must survive every cut.
struct ChunkSource {
    Stream stream;
    const uint8_t *data;
    size_t size;
    size_t position = 0;
    size_t step;

    ChunkSource(const uint8_t *bytes, size_t length, size_t chunk) : data(bytes), size(length), step(chunk) {
        static const StreamOps kOps = {nullptr, nullptr, Read, nullptr, nullptr, nullptr, GetSize};
        Stream_Init(&stream, this, &kOps);
    }
    ChunkSource(const ChunkSource &) = delete;
    ChunkSource &operator=(const ChunkSource &) = delete;

    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<ChunkSource *>(context);
        *count = 0;
        if (length <= 0 || self->position >= self->size)
            return false;
        size_t n = self->size - self->position;
        n = n < self->step ? n : self->step;
        n = n < (size_t)length ? n : (size_t)length;
        memcpy(buffer, self->data + self->position, n);
        self->position += n;
        *count = (int32_t)n;
        return true;
    }
    static bool GetSize(void *context, int64_t *size) {
        *size = (int64_t) static_cast<ChunkSource *>(context)->size;
        return true;
    }
};

// Whether the input begins without a byte-order mark or a zero byte: a stream that cannot peek has no byte-order
// mark detection, so only such inputs read the same from it as from a buffer.
inline bool BeginsWithoutMark(const uint8_t *data, size_t size) {
    return size < 2 || (data[0] != 0 && data[1] != 0 && data[0] < 0xFE &&
                        !(size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF));
}

// Every item with its key, attribute flag, type and value text (its length first), containers recursively.
inline void DescribeDictionary(Dictionary *dict, std::string &out) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        if (Dictionary_GetItemKey(dict, item, &key))
            out.append(Dictionary_IsItemAttribute(dict, item) ? "#" : "").append(key).push_back(':');
        out.push_back((char)('0' + Dictionary_GetItemType(dict, item)));
        Dictionary *child = nullptr;
        const char *text = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemChild(dict, item, &child)) {
            out.push_back('(');
            DescribeDictionary(child, out);
            out.push_back(')');
        } else if (Dictionary_GetItemValue(dict, item, &text, &length) && text != nullptr) {
            out.append(std::to_string(length)).push_back('=');
            out.append(text, length);
        }
        out.push_back(';');
    }
}

inline std::string DescribeDictionary(Dictionary *dict) {
    std::string out;
    DescribeDictionary(dict, out);
    return out;
}
