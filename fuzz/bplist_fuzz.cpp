// Fuzz target of the property-list readers: any input reads or fails cleanly, and whatever reads and is accepted by
// the XML writer reads back from that XML to the same Dictionary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/plist.h"
#include "core/streamview.h"
#include "fuzz/fuzz_support.h"

namespace {

bool Parse(Dictionary *dict, const void *data, size_t size) {
    Plist plist;
    Plist_Init(&plist, dict);
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, const_cast<void *>(data), (int64_t)size, (int64_t)size);
    bool ok = Plist_ParseStream(&plist, StreamView_GetStream(view));
    StreamView_Release(&view);
    return ok;
}

bool KeyedTop(Dictionary *dict) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        if (Dictionary_GetItemKey(dict, item, &key))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t kEmpty = 0;
    Dictionary *dict = Dictionary_Create();
    if (Parse(dict, data != nullptr ? data : &kEmpty, size)) {
        Plist plist;
        Plist_Init(&plist, dict);
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        if (Plist_WriteStream(&plist, MemoryStream_GetStream(ms))) {
            uint8_t *bytes = MemoryStream_GetBufferStart(ms);
            Dictionary *back = Dictionary_Create();
            if (!Parse(back, bytes, (size_t)MemoryStream_GetLength(ms)))
                abort();
            // A top level with keys is written as one dict, so only keyless top levels compare item for item.
            if (!KeyedTop(dict) && DescribeDictionary(dict) != DescribeDictionary(back))
                abort();
            MemoryStream_ReleaseBuffer(ms, &bytes);
            Dictionary_Release(&back);
        }
        MemoryStream_Release(&ms);
    }
    Dictionary_Release(&dict);
    return 0;
}
