// Named in-memory caches of whole HTTP responses: one lock for all stores, a map from the URL's key to its entry, and
// a recency list of the committed entries that eviction walks from its least recently used end.
#include "net/webcachestore.h"

#include <algorithm>
#include <climits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/output.h"
#include "core/str.h"
#include "net/webget.h"

struct WebCacheItem {
    ObjectLog log;
    WebCacheStore *store = nullptr; // written under the cache lock
    int64_t maxAge = WEBCACHE_DEFAULT_MAX_AGE;
    uint32_t hitCount = 0;
    double lastHitTime = 0;
    double commitTime = 0;
    WebCacheMode cacheMode = WebCacheMode_Store;
    std::string data;
    size_t etagOffset = 0;
    size_t etagLength = 0;
    bool valid = true;
    bool committed = false;
};

namespace {

// An entry of a store: its item, its place in the recency list once committed, and the bytes accounted for it.
struct Entry {
    std::shared_ptr<WebCacheItem> item;
    std::optional<std::list<std::string>::iterator> position;
    int64_t size = 0;
};

} // namespace

struct WebCacheStore {
    ObjectLog log;
    int64_t nextPurge = 0;
    int64_t minAge = 0;
    uint32_t maxSize = WEBCACHE_DEFAULT_MAX_SIZE;
    int64_t currentSize = 0;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency; // least recently used at the front
};

namespace {

const char *const STORE_LOG_NAME = "WebCacheStore";
const char *const ITEM_LOG_NAME = "WebCacheItem";
constexpr int LEVEL_INFO = 2;

// One lock serves every store; the registry of names is used from the main thread only.
std::mutex g_cacheLock;
std::map<std::string, std::unique_ptr<WebCacheStore>> g_stores;
bool ItemLogEnabled(WebCacheItem *item) {
    return ObjectLog_GetLevel(&item->log) >= 1;
}

// The first line of a response, without its line end.
std::string_view FirstLine(const std::string &data) {
    return std::string_view(data).substr(0, data.find('\r'));
}

// The entry key of a URL: scheme and host (with its port) lower-cased, user name, path and query as they are.
std::string CacheKey(std::string_view url) {
    std::string key(url);
    const size_t scheme = key.find("://");
    if (scheme == std::string::npos)
        return key;
    const size_t hostStart = scheme + 3;
    size_t hostEnd = key.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = key.size();
    const size_t at = key.rfind('@', hostEnd);
    const size_t host = at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
    std::transform(key.begin(), key.begin() + (long)scheme, key.begin(), Str_LowerChar);
    std::transform(key.begin() + (long)host, key.begin() + (long)hostEnd, key.begin() + (long)host, Str_LowerChar);
    return key;
}

// The item no longer belongs to the store: later commits leave the store alone, and its log no longer reaches the
// store's, which may be gone before the item.
void Detach(WebCacheItem *item) {
    item->store = nullptr;
    item->log.Parent = nullptr;
}

// Removes an entry with its recency position and accounted size; the cache lock is held.
void RemoveEntry(WebCacheStore *store, std::unordered_map<std::string, Entry>::iterator entry) {
    if (entry->second.position)
        store->recency.erase(*entry->second.position);
    store->currentSize -= entry->second.size;
    Detach(entry->second.item.get());
    store->entries.erase(entry);
}

std::shared_ptr<WebCacheItem> NewItem(WebCacheStore *store, std::string_view url) {
    auto item = std::make_shared<WebCacheItem>();
    ObjectLog_Init(&item->log, ITEM_LOG_NAME, &store->log);
    item->store = store;
    const int32_t storeLevel = ObjectLog_GetLevel(&store->log);
    if (ObjectLog_GetLevel(&item->log) < storeLevel)
        item->log.Level = storeLevel;
    if (ItemLogEnabled(item.get()))
        ObjectLog_Print(&item->log, LEVEL_INFO, 0, "Wait - {}", Output_Url(url));
    return item;
}

// Drops invalid entries and committed ones past their lifetime; the cache lock is held.
void PurgeExpired(WebCacheStore *store, double now) {
    store->nextPurge = static_cast<int64_t>(now) + WEBCACHE_PURGE_INTERVAL;
    for (auto entry = store->entries.begin(); entry != store->entries.end();) {
        WebCacheItem *item = entry->second.item.get();
        const bool expired = item->commitTime > 0 &&
                             now >= item->commitTime + static_cast<double>(std::max(store->minAge, item->maxAge));
        if (!item->valid || expired) {
            if (ItemLogEnabled(item))
                ObjectLog_Print(&item->log, LEVEL_INFO, 0, "Expired");
            RemoveEntry(store, entry++);
        } else {
            ++entry;
        }
    }
}

// Whether a commit that left the store over its maximum should not be kept: when it and the most recently used
// other response with data cannot be held together, keeping it would push out the responses used last. The cache
// lock is held.
bool DeclineOverfull(WebCacheStore *store, const Entry &entry) {
    const size_t others = store->recency.size() - (entry.position ? 1 : 0);
    if (others < 2)
        return false;
    for (auto at = store->recency.rbegin(); at != store->recency.rend(); ++at) {
        if (entry.position && *at == **entry.position)
            continue;
        auto other = store->entries.find(*at);
        if (other == store->entries.end() || other->second.size == 0)
            continue;
        return entry.size + other->second.size > static_cast<int64_t>(store->maxSize);
    }
    return false;
}

// Accounts a committed item in its store (the cache lock is held).
void OnItemCommitted(WebCacheStore *store, WebCacheItem *item, std::string_view url) {
    const double now = Time_GetWallClock();
    // Items that never expire carry the largest max age; the sum must not wrap.
    int64_t due = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(now), item->maxAge, &due))
        due = item->maxAge > 0 ? INT64_MAX : INT64_MIN;
    store->nextPurge = std::min(store->nextPurge, due);
    auto found = store->entries.find(CacheKey(url));
    CHECK_ASSERT(found != store->entries.end(), "Commit URL changed after one passed to wait");
    Entry &entry = found->second;
    CHECK_ASSERT(entry.item.get() == item, "Commit URL changed after one passed to wait");
    const int64_t before = store->currentSize - entry.size;
    entry.size = static_cast<int64_t>(item->data.size());
    store->currentSize = before + entry.size;
    if (entry.size > static_cast<int64_t>(store->maxSize)) {
        RemoveEntry(store, found);
        return;
    }
    if (before + entry.size > static_cast<int64_t>(store->maxSize)) {
        PurgeExpired(store, now);
        found = store->entries.find(CacheKey(url));
        if (found == store->entries.end())
            return;
        if (store->currentSize > static_cast<int64_t>(store->maxSize) && DeclineOverfull(store, found->second)) {
            RemoveEntry(store, found);
            return;
        }
    }
    Entry &kept = found->second;
    if (kept.position)
        store->recency.splice(store->recency.end(), store->recency, *kept.position);
    else
        kept.position = store->recency.insert(store->recency.end(), found->first);
    for (auto at = store->recency.begin();
         at != store->recency.end() && store->currentSize > static_cast<int64_t>(store->maxSize);) {
        auto other = store->entries.find(*at++);
        if (other == found || other == store->entries.end() || !other->second.item->committed)
            continue;
        RemoveEntry(store, other);
    }
}

} // namespace

WebCacheStore *WebCacheStore_GetOrCreate(const char *name) {
    CHECK_POINTER(name);
    std::unique_ptr<WebCacheStore> &slot = g_stores[name];
    if (!slot) {
        slot = std::make_unique<WebCacheStore>();
        ObjectLog_Init(&slot->log, STORE_LOG_NAME, nullptr);
        slot->nextPurge = static_cast<int64_t>(Time_GetWallClock()) + WEBCACHE_PURGE_INTERVAL;
    }
    return slot.get();
}

WebCacheStore *WebCacheStore_Find(const char *name) {
    CHECK_POINTER(name);
    auto found = g_stores.find(name);
    return found != g_stores.end() ? found->second.get() : nullptr;
}

void WebCacheStore_DeleteAll() {
    std::lock_guard guard(g_cacheLock);
    for (auto &[name, store] : g_stores) {
        for (auto &[key, entry] : store->entries)
            Detach(entry.item.get());
    }
    g_stores.clear();
}

void WebCacheStore_SetMinAge(WebCacheStore *store, int64_t seconds) {
    CHECK_POINTER(store);
    std::lock_guard guard(g_cacheLock);
    store->minAge = seconds;
}

void WebCacheStore_SetMaxSize(WebCacheStore *store, uint32_t bytes) {
    CHECK_POINTER(store);
    std::lock_guard guard(g_cacheLock);
    store->maxSize = bytes;
}

int64_t WebCacheStore_GetCurrentSize(WebCacheStore *store) {
    CHECK_POINTER(store);
    std::lock_guard guard(g_cacheLock);
    return store->currentSize;
}

WebCacheLookup WebCacheStore_Lookup(WebCacheStore *store, std::string_view url) {
    CHECK_POINTER(store);
    std::lock_guard guard(g_cacheLock);
    Entry &entry = store->entries[CacheKey(url)];
    WebCacheLookup result;
    if (!entry.item) {
        entry.item = NewItem(store, url);
    } else if (!entry.item->valid) {
        // The invalid item lives on with its other holders, detached; a fresh one takes its place.
        store->currentSize -= entry.size;
        entry.size = 0;
        if (entry.position) {
            store->recency.erase(*entry.position);
            entry.position.reset();
        }
        Detach(entry.item.get());
        entry.item = NewItem(store, url);
    } else if (!entry.item->committed) {
        result.wait = true;
        if (ItemLogEnabled(entry.item.get()))
            ObjectLog_Print(&entry.item->log, LEVEL_INFO, 0, "Wait - {}", Output_Url(url));
    } else {
        if (entry.position)
            store->recency.splice(store->recency.end(), store->recency, *entry.position);
        if (ItemLogEnabled(entry.item.get()))
            ObjectLog_Print(&entry.item->log, LEVEL_INFO, 0, "Hit - {} - {}", Output_Url(url),
                            FirstLine(entry.item->data));
    }
    result.item = entry.item;
    return result;
}

void WebCacheStore_Purge(WebCacheStore *store, bool force) {
    CHECK_POINTER(store);
    const double now = Time_GetWallClock();
    std::lock_guard guard(g_cacheLock);
    if (!force && now < static_cast<double>(store->nextPurge))
        return;
    PurgeExpired(store, now);
}

void WebCacheStore_PurgeAll(bool force) {
    for (auto &[name, store] : g_stores)
        WebCacheStore_Purge(store.get(), force);
}

void WebCacheStore_Commit(const std::shared_ptr<WebCacheItem> &item, std::string_view url) {
    CHECK_POINTER(item);
    item->committed = true;
    item->commitTime = Time_GetWallClock();
    item->hitCount = 0;
    item->etagOffset = item->etagLength = 0;
    if (std::optional<std::string_view> etag = WebGet_FindHeaderValue(item->data, "ETag")) {
        item->etagOffset = static_cast<size_t>(etag->data() - item->data.data());
        item->etagLength = etag->size();
    }
    {
        std::lock_guard guard(g_cacheLock);
        if (item->store != nullptr)
            OnItemCommitted(item->store, item.get(), url);
    }
    if (ItemLogEnabled(item.get()))
        ObjectLog_Print(&item->log, LEVEL_INFO, 0, "Committed - {}", FirstLine(item->data));
}

void WebCacheItem_SetResponseHeaders(WebCacheItem *item, std::string_view headers) {
    CHECK_POINTER(item);
    std::optional<int64_t> maxAge;
    std::optional<std::string_view> control = WebGet_FindHeaderValue(headers, "Cache-Control");
    if (control && !control->empty()) {
        if (std::optional<std::string_view> age = WebGet_FindHeaderParameter(*control, "max-age", ',')) {
            int64_t value = 0;
            if (Str_ReadDecimal(*age, INT64_MIN, INT64_MAX, &value))
                maxAge = value;
        }
        if (StringView_FindNoCase(*control, "no-store", 0) >= 0)
            item->cacheMode = WebCacheMode_NoStore;
        else if (StringView_FindNoCase(*control, "no-cache", 0) >= 0)
            item->cacheMode = WebCacheMode_Revalidate;
        else
            item->cacheMode = WebCacheMode_Store;
    } else {
        std::optional<std::string_view> pragma = WebGet_FindHeaderValue(headers, "Pragma");
        if (pragma && StringView_FindNoCase(*pragma, "no-cache", 0) >= 0) {
            item->cacheMode = WebCacheMode_Revalidate;
            maxAge = WEBCACHE_DEFAULT_MAX_AGE;
        } else {
            item->cacheMode = WebCacheMode_Store;
        }
    }
    item->maxAge = maxAge.value_or(WEBCACHE_DEFAULT_MAX_AGE);
    if (item->cacheMode == WebCacheMode_NoStore)
        item->data.clear();
    else
        item->data.assign(headers);
    item->etagOffset = item->etagLength = 0;
}

void WebCacheItem_AppendData(WebCacheItem *item, const void *bytes, size_t length) {
    CHECK_POINTER(item);
    if (item->cacheMode == WebCacheMode_NoStore || length == 0)
        return;
    CHECK_POINTER(bytes);
    item->data.append(static_cast<const char *>(bytes), length);
}

void WebCacheItem_ClearData(WebCacheItem *item) {
    CHECK_POINTER(item);
    item->data.clear();
    item->etagOffset = item->etagLength = 0;
}

const std::string &WebCacheItem_GetData(WebCacheItem *item, bool countHit) {
    CHECK_POINTER(item);
    if (countHit) {
        item->hitCount++;
        item->lastHitTime = Time_GetWallClock();
    }
    return item->data;
}

void WebCacheItem_Invalidate(WebCacheItem *item) {
    CHECK_POINTER(item);
    item->valid = false;
    if (ItemLogEnabled(item))
        ObjectLog_Print(&item->log, LEVEL_INFO, 0, "Invalidated");
}

int64_t WebCacheItem_GetMaxAge(const WebCacheItem *item) {
    return item->maxAge;
}

void WebCacheItem_SetMaxAge(WebCacheItem *item, int64_t seconds) {
    item->maxAge = seconds;
}

WebCacheMode WebCacheItem_GetCacheMode(const WebCacheItem *item) {
    return item->cacheMode;
}

bool WebCacheItem_IsCommitted(const WebCacheItem *item) {
    return item->committed;
}

bool WebCacheItem_IsValid(const WebCacheItem *item) {
    return item->valid;
}

double WebCacheItem_GetCommitTime(const WebCacheItem *item) {
    return item->commitTime;
}

uint32_t WebCacheItem_GetHitCount(const WebCacheItem *item) {
    return item->hitCount;
}

std::string_view WebCacheItem_GetETag(const WebCacheItem *item) {
    return std::string_view(item->data).substr(item->etagOffset, item->etagLength);
}
