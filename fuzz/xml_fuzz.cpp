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
#include "fuzz/fuzz_support.h"

namespace {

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
    const std::string whole = DescribeDictionary(dict);

    Dictionary *bytewise = Dictionary_Create();
    Xml slow;
    Xml_Init(&slow, bytewise);
    slow.preserveText = preserve;
    ChunkSource source(data, size, 1);
    if (Xml_ParseStream(&slow, &source.stream) != parsed || slow.error != xml.error)
        abort();
    if (DescribeDictionary(bytewise) != whole)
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
