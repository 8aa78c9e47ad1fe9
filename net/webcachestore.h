// Named in-memory caches of whole HTTP responses keyed by URL: requests for one URL share one transfer (later ones
// wait for the first), fresh responses are answered from memory, and a size limit evicts the least recently used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One store; created and owned by the registry of named stores.
struct WebCacheStore;
// One cached response, shared by its store entry and the requests that looked it up.
struct WebCacheItem;

// What a lookup gives: wait = another request is fetching the URL (the caller looks up again later); otherwise the
// caller answers from the item when it is committed, or fetches and fills it.
struct WebCacheLookup {
    bool wait = false;
    std::shared_ptr<WebCacheItem> item;
};

// How an item's response may be kept, from its Cache-Control or Pragma header.
enum WebCacheMode : uint8_t {
    WebCacheMode_Store = 0,      // kept and answered while fresh
    WebCacheMode_Revalidate = 1, // kept, but the server confirms it before each use (no-cache)
    WebCacheMode_NoStore = 2,    // nothing is kept (no-store)
};

constexpr uint32_t WEBCACHE_DEFAULT_MAX_SIZE = 0x2000000;
// Freshness of a response whose headers give none, and the spacing of a store's purges, in seconds.
constexpr int64_t WEBCACHE_DEFAULT_MAX_AGE = 10;
constexpr int64_t WEBCACHE_PURGE_INTERVAL = 10;

// The store of that name (case matters), created with the defaults when there is none. Main thread.
WebCacheStore *WebCacheStore_GetOrCreate(const char *name);
// The store of that name; null when there is none. Main thread.
WebCacheStore *WebCacheStore_Find(const char *name);
// Destroys every store; items still held by requests live on, detached from their store. Main thread.
void WebCacheStore_DeleteAll();

// The lower bound of every item's lifetime in seconds (0 unless set).
void WebCacheStore_SetMinAge(WebCacheStore *store, int64_t seconds);
// The most bytes the store keeps (32 MiB unless set). A single response larger than this is never kept.
void WebCacheStore_SetMaxSize(WebCacheStore *store, uint32_t bytes);
// The bytes of the committed responses the store keeps.
int64_t WebCacheStore_GetCurrentSize(WebCacheStore *store);

// Looks the URL up: a new pending item (wait false) when the URL has none or its item was invalidated; the pending
// item with wait true while another request fills it; the committed item (wait false), now most recently used.
// Scheme and host compare without regard to case, path and query exactly.
WebCacheLookup WebCacheStore_Lookup(WebCacheStore *store, std::string_view url);
// Removes expired and invalidated entries when forced or when the store's next purge time has come.
void WebCacheStore_Purge(WebCacheStore *store, bool force);
// WebCacheStore_Purge on every store, in name order. Main thread.
void WebCacheStore_PurgeAll(bool force);
// Marks the item committed with its whole response and accounts it in its store under the URL of the lookup that
// made it; the store keeps it unless it is larger than the store's maximum or would push out the most recently used
// other responses. Fatal when the store has no entry for the URL while the item belongs to it.
void WebCacheStore_Commit(const std::shared_ptr<WebCacheItem> &item, std::string_view url);

// Reads the cache mode and max age from the header block and makes it the start of the data (no data for no-store).
void WebCacheItem_SetResponseHeaders(WebCacheItem *item, std::string_view headers);
// Appends body bytes unless the cache mode is no-store.
void WebCacheItem_AppendData(WebCacheItem *item, const void *bytes, size_t length);
// Empties the data.
void WebCacheItem_ClearData(WebCacheItem *item);
// The raw response (header block, empty line, body); with countHit the answer is counted as a hit.
const std::string &WebCacheItem_GetData(WebCacheItem *item, bool countHit);
// Marks the item invalid: the next lookup of its URL makes a fresh one, the next purge drops it.
void WebCacheItem_Invalidate(WebCacheItem *item);

// Item facts for the requests that use it.
int64_t WebCacheItem_GetMaxAge(const WebCacheItem *item);
void WebCacheItem_SetMaxAge(WebCacheItem *item, int64_t seconds);
WebCacheMode WebCacheItem_GetCacheMode(const WebCacheItem *item);
bool WebCacheItem_IsCommitted(const WebCacheItem *item);
bool WebCacheItem_IsValid(const WebCacheItem *item);
// Wall-clock seconds of the commit; 0 before it.
double WebCacheItem_GetCommitTime(const WebCacheItem *item);
uint32_t WebCacheItem_GetHitCount(const WebCacheItem *item);
// The value of the committed response's "ETag" header; empty when none.
std::string_view WebCacheItem_GetETag(const WebCacheItem *item);
