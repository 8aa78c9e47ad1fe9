#include "net/xcache.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/str.h"
#include "net/analytics.h"
#include "net/webget.h"

struct XCache {
    Dictionary *hosts = nullptr;
    Dictionary *totals = nullptr;
    std::mutex lock;
};

namespace {

// The record once XCache_Get has made it.
std::atomic<XCache *> gMade{nullptr};

using Entry = std::pair<std::string, std::string>; // (cache, verb)

Dictionary *NewTree() {
    return Dictionary_Create();
}

// "VERB from CACHE": the pair, or nothing.
std::optional<Entry> ParseEntry(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = Str_Trim(text); !rest.empty();) {
        const size_t space = rest.find(' ');
        const std::string_view field = Str_Trim(rest.substr(0, space));
        if (!field.empty())
            fields.push_back(field);
        if (space == std::string_view::npos)
            break;
        rest = rest.substr(space + 1);
    }
    if (fields.size() < 3 || !StringView_EqualNoCase(fields[1], "from"))
        return std::nullopt;
    return Entry{std::string(fields[2]), std::string(fields[0])};
}

std::vector<std::string_view> SplitComma(std::string_view value) {
    std::vector<std::string_view> fields;
    while (true) {
        const size_t comma = value.find(',');
        fields.push_back(Str_Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return fields;
        value = value.substr(comma + 1);
    }
}

// Every "X-Cache" line that parses, in header order.
std::vector<Entry> CollectEntries(std::string_view headers) {
    std::vector<Entry> chain;
    size_t position = 0;
    while (position < headers.size()) {
        size_t end = headers.find("\r\n", position);
        if (end == std::string_view::npos)
            end = headers.size();
        const WebHeaderPair pair = WebGet_SplitHeaderLine(headers.substr(position, end - position));
        if (StringView_EqualNoCase(pair.key, "X-Cache"))
            if (std::optional<Entry> entry = ParseEntry(pair.value))
                chain.push_back(std::move(*entry));
        position = end + 2;
    }
    return chain;
}

std::vector<Entry> FindChain(std::string_view headers) {
    const std::optional<std::string_view> remote = WebGet_FindHeaderValue(headers, "X-Cache-Remote");
    if (remote) {
        std::optional<Entry> last = ParseEntry(*remote);
        std::vector<Entry> chain = CollectEntries(headers);
        if (last && !chain.empty()) {
            chain.push_back(std::move(*last));
            return chain;
        }
    }
    const std::optional<std::string_view> cache = WebGet_FindHeaderValue(headers, "X-Cache");
    const std::optional<std::string_view> servedBy = WebGet_FindHeaderValue(headers, "X-Served-By");
    if (cache && servedBy && !cache->empty() && !servedBy->empty()) {
        const std::vector<std::string_view> verbs = SplitComma(*cache);
        const std::vector<std::string_view> caches = SplitComma(*servedBy);
        std::vector<Entry> chain;
        for (size_t i = 0; i < verbs.size() && i < caches.size(); i++)
            chain.emplace_back(std::string(caches[i]), std::string(verbs[i]));
        return chain;
    }
    return CollectEntries(headers);
}

// The child Dictionary under the key, made (or made from an item of another type) when missing.
Dictionary *Level(Dictionary *parent, const std::string &key) {
    Dictionary *child = nullptr;
    if (Dictionary_GetDictionaryByKey(parent, key.c_str(), &child) && child != nullptr)
        return child;
    Dictionary_EnsureDictionaryByKey(parent, key.c_str(), nullptr, &child);
    return child;
}

void AddCount(Dictionary *dict, const char *key, int64_t amount) {
    int64_t value = 0;
    Dictionary_GetInt64ByKey(dict, key, &value);
    Dictionary_SetInt64ByKey(dict, key, value + amount);
}

// Content-Length as a signed decimal; -1 when missing, without digits or out of range.
int64_t ReadLength(std::string_view headers) {
    const std::optional<std::string_view> value = WebGet_FindHeaderValue(headers, "Content-Length");
    if (!value)
        return -1;
    std::string_view text = Str_Trim(*value);
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int64_t result = 0;
    size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; digits++) {
        if (result > (INT64_MAX - (text[digits] - '0')) / 10)
            return -1;
        result = result * 10 + (text[digits] - '0');
    }
    if (digits == 0)
        return -1;
    return negative ? -result : result;
}

bool HasChildLevels(Dictionary *node) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(node, &item); more; more = Dictionary_GetNextItem(node, item, &item))
        if (Dictionary_GetItemType(node, item) == DictionaryType_Dictionary)
            return true;
    return false;
}

// The path text with one more name, comma-separated.
void AppendName(std::string &path, const char *name) {
    if (!path.empty())
        path += ',';
    path += name;
}

// Sends one event per chain end below the node (cache levels holding verb levels); true when it sent one at its own
// level. A verb whose deeper levels sent at their own level is not reported itself.
bool EmitEvents(Dictionary *node, Dictionary *event, std::string &from, std::string &verb) {
    bool sent = false;
    DictionaryItem *cacheItem = nullptr;
    for (bool more = Dictionary_GetFirstItem(node, &cacheItem); more;
         more = Dictionary_GetNextItem(node, cacheItem, &cacheItem)) {
        Dictionary *cache = nullptr;
        const char *cacheName = nullptr;
        if (Dictionary_GetItemType(node, cacheItem) != DictionaryType_Dictionary ||
            !Dictionary_GetItemChild(node, cacheItem, &cache) || Dictionary_GetCount(cache) == 0 ||
            !Dictionary_GetItemKey(node, cacheItem, &cacheName))
            continue;
        const size_t fromLength = from.size();
        AppendName(from, cacheName);
        DictionaryItem *verbItem = nullptr;
        for (bool next = Dictionary_GetFirstItem(cache, &verbItem); next;
             next = Dictionary_GetNextItem(cache, verbItem, &verbItem)) {
            Dictionary *counts = nullptr;
            const char *verbName = nullptr;
            if (Dictionary_GetItemType(cache, verbItem) != DictionaryType_Dictionary ||
                !Dictionary_GetItemChild(cache, verbItem, &counts) ||
                !Dictionary_GetItemKey(cache, verbItem, &verbName))
                continue;
            const size_t verbLength = verb.size();
            AppendName(verb, verbName);
            const bool deeper = HasChildLevels(counts) && EmitEvents(counts, event, from, verb);
            int64_t requests = 0;
            if (!deeper && Dictionary_GetInt64ByKey(counts, "requests", &requests)) {
                Dictionary_SetStringByKey(event, "from", from.c_str());
                Dictionary_SetStringByKey(event, "verb", verb.c_str());
                int64_t bytes = 0;
                if (Dictionary_GetInt64ByKey(counts, "bytes", &bytes))
                    Dictionary_SetInt64ByKey(event, "bytes", bytes);
                else
                    Dictionary_RemoveKey(event, "bytes");
                Dictionary_SetInt64ByKey(event, "requests", requests);
                Analytics_AddEvent("WebGetXCache", event);
                sent = true;
            }
            verb.resize(verbLength);
        }
        from.resize(fromLength);
    }
    return sent;
}

} // namespace

XCache *XCache_Get() {
    if (XCache *made = gMade.load(std::memory_order_acquire))
        return made;
    static std::mutex making;
    std::lock_guard hold(making);
    XCache *made = gMade.load(std::memory_order_acquire);
    if (made == nullptr) {
        made = new XCache;
        made->hosts = NewTree();
        made->totals = NewTree();
        gMade.store(made, std::memory_order_release);
    }
    return made;
}

void XCache_Release() {
    XCache *made = gMade.exchange(nullptr, std::memory_order_acq_rel);
    if (made == nullptr)
        return;
    Dictionary_Release(&made->hosts);
    Dictionary_Release(&made->totals);
    delete made;
}

XCache *XCache_Peek() {
    return gMade.load(std::memory_order_acquire);
}

void XCache_AddResponse(XCache *record, std::string_view host, std::string_view headers) {
    if (record == nullptr || host.empty())
        return;
    const int64_t bytes = ReadLength(headers);
    const std::vector<Entry> chain = FindChain(headers);
    if (chain.empty())
        return;
    const std::string hostKey(host);
    std::lock_guard guard(record->lock);
    Dictionary *node = Level(record->hosts, hostKey);
    for (const Entry &entry : chain)
        node = Level(Level(node, entry.first), entry.second);
    AddCount(node, "requests", 1);
    if (bytes >= 0) {
        AddCount(node, "bytes", bytes);
        AddCount(node, "responsesWithBytes", 1);
    }
    Dictionary *total = Level(record->totals, hostKey);
    for (size_t i = 0; i + 1 < chain.size(); i++)
        total = Level(total, chain[i].second);
    AddCount(total, chain.back().second.c_str(), 1);
}

Dictionary *XCache_GetHosts(XCache *record) {
    return record->hosts;
}

Dictionary *XCache_GetTotals(XCache *record) {
    return record->totals;
}

void XCache_Clear(XCache *record) {
    std::lock_guard guard(record->lock);
    Dictionary_Release(&record->hosts);
    Dictionary_Release(&record->totals);
    record->hosts = NewTree();
    record->totals = NewTree();
}

bool XCache_Report(XCache *record) {
    std::lock_guard guard(record->lock);
    if (Dictionary_GetCount(record->hosts) == 0)
        return false;
    DictionaryItem *hostItem = nullptr;
    for (bool more = Dictionary_GetFirstItem(record->hosts, &hostItem); more;
         more = Dictionary_GetNextItem(record->hosts, hostItem, &hostItem)) {
        Dictionary *host = nullptr;
        const char *hostName = nullptr;
        if (!Dictionary_GetItemChild(record->hosts, hostItem, &host) ||
            !Dictionary_GetItemKey(record->hosts, hostItem, &hostName))
            continue;
        Dictionary *event = Dictionary_Create();
        Dictionary_SetStringByKey(event, "host", hostName);
        std::string from;
        std::string verb;
        EmitEvents(host, event, from, verb);
        Dictionary_Release(&event);
    }
    return true;
}

bool XCache_Save(XCache *record) {
    std::lock_guard guard(record->lock);
    Dictionary_SetLogParent(record->hosts, "XCache");
    Dictionary_SetLogParent(record->totals, "XCacheTotal");
    Dictionary_Dump(record->hosts);
    Dictionary_Dump(record->totals);
    if (!CmdLine_HasOption(nullptr, "xcache"))
        return true;
    const std::string path = Log_GetSiblingFileName(Log_Get(), "xcache.json");
    if (path.empty())
        return true;
    Dictionary *root = Dictionary_Create();
    Dictionary *tree = nullptr;
    Dictionary_AddDictionary(root, nullptr, &tree, nullptr);
    Dictionary_Merge(tree, record->hosts, 0);
    Json json;
    Json_Init(&json, root, false);
    Json_SaveFile(&json, path.c_str());
    Dictionary_Release(&root);
    return true;
}
