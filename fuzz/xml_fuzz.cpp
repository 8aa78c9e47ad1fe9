// Fuzz target of the XML reader: any input parses the same whether the stream hands it over whole or a byte at a
// time, and whatever the writer accepts reads back and settles to one text after a second round.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "core/xml.h"

namespace {

// A stream that reads one byte at a time and tells its size: the reader's state must survive every cut.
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

// Every item with its key, attribute flag, type and value, in order.
void Describe(Dictionary *dict, std::string &out) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        out += Dictionary_GetItemKey(dict, item, &key) ? key : "<none>";
        out += Dictionary_IsItemAttribute(dict, item) ? "@" : "";
        out += (char)('0' + Dictionary_GetItemType(dict, item));
        const char *value = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemValue(dict, item, &value, &length) && value != nullptr)
            out.append(value, length);
        Dictionary *child = nullptr;
        if (Dictionary_GetItemChild(dict, item, &child)) {
            out += '{';
            Describe(child, out);
            out += '}';
        }
        out += ';';
    }
}

// The written text, or nothing when the writer refuses the tree.
bool Write(Xml *xml, std::string *text) {
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    bool ok = Xml_WriteStream(xml, MemoryStream_GetStream(ms));
    text->clear();
    if (ok && MemoryStream_GetLength(ms) > 0) {
        uint8_t *bytes = MemoryStream_GetBufferStart(ms);
        text->assign(reinterpret_cast<const char *>(bytes), (size_t)MemoryStream_GetLength(ms));
        MemoryStream_ReleaseBuffer(ms, &bytes);
    }
    MemoryStream_Release(&ms);
    if (ok && (int64_t)text->size() != Xml_GetWriteSize(xml))
        abort();
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const bool preserve = size > 0 && (data[0] & 1) != 0;
    Dictionary *dict = Dictionary_Create();
    Xml xml;
    Xml_Init(&xml, dict);
    xml.preserveText = preserve;
    bool parsed = Xml_ParseBuffer(&xml, data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), (int64_t)size);
    std::string whole;
    Describe(dict, whole);

    Dictionary *bytewise = Dictionary_Create();
    Xml slow;
    Xml_Init(&slow, bytewise);
    slow.preserveText = preserve;
    ByteSource source{{}, data, size, 0};
    Stream_Init(&source.stream, &source, &kByteSourceOps);
    if (Xml_ParseStream(&slow, &source.stream) != parsed || slow.error != xml.error)
        abort();
    std::string pieces;
    Describe(bytewise, pieces);
    if (pieces != whole)
        abort();

    std::string first;
    if (parsed && Write(&xml, &first)) {
        for (bool compact : {true, false}) {
            // Kept whole, the indentation of mixed content becomes part of its text: only compact text settles.
            if (!compact && preserve)
                continue;
            xml.compact = compact;
            Write(&xml, &first);
            Xml again;
            Xml_Init(&again, bytewise);
            again.preserveText = preserve;
            again.compact = compact;
            if (!Xml_ParseBuffer(&again, first.data(), (int64_t)first.size()) && !first.empty())
                abort();
            std::string second, third;
            if (!Write(&again, &second))
                abort();
            if (!second.empty() && !Xml_ParseBuffer(&again, second.data(), (int64_t)second.size()))
                abort();
            if (!Write(&again, &third) || third != second)
                abort();
            Xml_Destroy(&again);
        }
    }
    Xml_Destroy(&slow);
    Xml_Destroy(&xml);
    Dictionary_Release(&bytewise);
    Dictionary_Release(&dict);
    return 0;
}
