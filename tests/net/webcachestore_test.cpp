// Web cache stores: the lookup, fill and commit protocol of requests sharing one URL, cache modes from the response
// headers, expiry by purges on an injected wall clock, the size limit with least-recently-used eviction, and keys.
#include "net/webcachestore.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core-class.h"
#include "support/fakeclock.h"

namespace {

class WebCacheStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Class_Init();
        clock_.SetWall(1'000'000.0);
        store = WebCacheStore_GetOrCreate("test");
    }
    void TearDown() override {
        WebCacheStore_DeleteAll();
        Class_Uninit();
    }
    // Looks the URL up, fills the new item with the headers and a body up to `size` bytes in all, and commits it.
    std::shared_ptr<WebCacheItem> Fill(const std::string &url, size_t size, const std::string &headers = kBare) {
        WebCacheLookup lookup = WebCacheStore_Lookup(store, url);
        EXPECT_FALSE(lookup.wait) << url;
        EXPECT_FALSE(WebCacheItem_IsCommitted(lookup.item.get())) << url;
        WebCacheItem_ClearData(lookup.item.get());
        WebCacheItem_SetResponseHeaders(lookup.item.get(), headers);
        const std::string body(size > headers.size() ? size - headers.size() : 0, 'b');
        WebCacheItem_AppendData(lookup.item.get(), body.data(), body.size());
        WebCacheStore_Commit(lookup.item, url);
        return lookup.item;
    }
    // Whether a lookup finds a committed response for the URL (a miss leaves a pending entry behind).
    bool Cached(const std::string &url) {
        return WebCacheItem_IsCommitted(WebCacheStore_Lookup(store, url).item.get());
    }
    static inline const std::string kPlain = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n";
    static inline const std::string kBare = "HTTP/1.1 200 OK\r\n\r\n";
    WebCacheStore *store = nullptr;
    xjqtest::FakeClock clock_;
};

TEST_F(WebCacheStoreTest, SecondRequesterWaitsThenHits) {
    WebCacheLookup first = WebCacheStore_Lookup(store, "http://host/a.json");
    WebCacheLookup second = WebCacheStore_Lookup(store, "http://host/a.json");
    EXPECT_FALSE(first.wait);
    EXPECT_TRUE(second.wait);
    EXPECT_EQ(first.item, second.item);

    WebCacheItem_SetResponseHeaders(first.item.get(), kPlain);
    WebCacheItem_AppendData(first.item.get(), "body", 4);
    WebCacheStore_Commit(first.item, "http://host/a.json");
    WebCacheLookup third = WebCacheStore_Lookup(store, "http://host/a.json");
    EXPECT_FALSE(third.wait);
    EXPECT_EQ(third.item, first.item);
    EXPECT_EQ(WebCacheItem_GetData(third.item.get(), true), kPlain + "body");
    EXPECT_EQ(WebCacheItem_GetHitCount(third.item.get()), 1u);
    EXPECT_EQ(WebCacheItem_GetETag(third.item.get()), "\"v1\"");
    EXPECT_EQ(WebCacheItem_GetCommitTime(third.item.get()), 1'000'000.0);
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), static_cast<int64_t>(kPlain.size() + 4));
    EXPECT_EQ(WebCacheStore_Find("test"), store);
    EXPECT_EQ(WebCacheStore_Find("Test"), nullptr);
}

TEST_F(WebCacheStoreTest, CacheModesFromHeaders) {
    struct Row {
        const char *headers;
        WebCacheMode mode;
        int64_t maxAge;
        bool keepsData;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=300\r\n\r\n", WebCacheMode_Store, 300, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: No-Store\r\n\r\n", WebCacheMode_NoStore, 10, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: no-cache, max-age=5\r\n\r\n", WebCacheMode_Revalidate, 5, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=-20\r\n\r\n", WebCacheMode_Store, -20, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=x1\r\n\r\n", WebCacheMode_Store, 10, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=99999999999999999999\r\n\r\n", WebCacheMode_Store, 10, true},
        {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\n\r\n", WebCacheMode_Revalidate, 10, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: \r\nPragma: no-cache\r\n\r\n", WebCacheMode_Revalidate, 10, true},
        {"HTTP/1.1 200 OK\r\n\r\n", WebCacheMode_Store, 10, true},
    };
    for (const Row &row : rows) {
        std::shared_ptr<WebCacheItem> item = WebCacheStore_Lookup(store, row.headers).item;
        WebCacheItem_SetResponseHeaders(item.get(), row.headers);
        WebCacheItem_AppendData(item.get(), "xyz", 3);
        EXPECT_EQ(WebCacheItem_GetCacheMode(item.get()), row.mode) << row.headers;
        EXPECT_EQ(WebCacheItem_GetMaxAge(item.get()), row.maxAge) << row.headers;
        EXPECT_EQ(WebCacheItem_GetData(item.get(), false).empty(), !row.keepsData) << row.headers;
    }
    // A no-store response is committed as an entry of size 0.
    Fill("http://host/nostore", 0, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n");
    EXPECT_TRUE(Cached("http://host/nostore"));
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 0);
}

TEST_F(WebCacheStoreTest, PurgesHonourTheMinimumAge) {
    WebCacheStore_SetMinAge(store, 60);
    Fill("http://host/short", 100); // max age 10
    clock_.SetWall(1'000'000.0 + 59);
    WebCacheStore_Purge(store, true);
    EXPECT_TRUE(Cached("http://host/short"));
    // Not due yet: the purge just run set the next one 10 s ahead.
    clock_.SetWall(1'000'000.0 + 60);
    WebCacheStore_Purge(store, false);
    EXPECT_TRUE(Cached("http://host/short"));
    clock_.SetWall(1'000'000.0 + 69);
    WebCacheStore_Purge(store, false);
    EXPECT_FALSE(Cached("http://host/short"));
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 0);
    // Pending items never expire.
    WebCacheLookup pending = WebCacheStore_Lookup(store, "http://host/pending");
    clock_.SetWall(1'000'000.0 + 100'000);
    WebCacheStore_PurgeAll(true);
    EXPECT_TRUE(WebCacheStore_Lookup(store, "http://host/pending").wait);
}

TEST_F(WebCacheStoreTest, OversizedResponseIsNotKept) {
    Fill("http://host/small", 1000);
    std::shared_ptr<WebCacheItem> big = Fill("http://host/big", 33u << 20);
    EXPECT_EQ(WebCacheItem_GetData(big.get(), false).size(), 33u << 20); // its holders still have it
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 1000);
    EXPECT_FALSE(Cached("http://host/big"));
    EXPECT_TRUE(Cached("http://host/small"));
}

TEST_F(WebCacheStoreTest, EvictionFromTheLeastRecentlyUsedEndSkipsPending) {
    WebCacheStore_SetMaxSize(store, 100);
    WebCacheLookup pending = WebCacheStore_Lookup(store, "http://host/pending");
    WebCacheItem_AppendData(pending.item.get(), std::string(90, 'p').data(), 90);
    Fill("http://host/a", 40);
    Fill("http://host/b", 40);
    EXPECT_TRUE(Cached("http://host/a")); // a is now the most recently used
    Fill("http://host/c", 40);
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 80);
    EXPECT_TRUE(WebCacheStore_Lookup(store, "http://host/pending").wait);
    EXPECT_TRUE(Cached("http://host/a"));
    EXPECT_TRUE(Cached("http://host/c"));
    EXPECT_FALSE(Cached("http://host/b"));
}

TEST_F(WebCacheStoreTest, ResponseThatWouldFlushTheRecentOnesIsDeclined) {
    WebCacheStore_SetMaxSize(store, 100);
    Fill("http://host/a", 30);
    Fill("http://host/b", 30);
    Fill("http://host/c", 30);
    Fill("http://host/huge", 80);
    EXPECT_FALSE(Cached("http://host/huge"));
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 90);
}

TEST_F(WebCacheStoreTest, InvalidatedItemIsReplacedByAFreshOne) {
    std::shared_ptr<WebCacheItem> old = Fill("http://host/x", 50);
    WebCacheItem_Invalidate(old.get());
    WebCacheLookup fresh = WebCacheStore_Lookup(store, "http://host/x");
    EXPECT_FALSE(fresh.wait);
    EXPECT_NE(fresh.item, old);
    EXPECT_FALSE(WebCacheItem_IsCommitted(fresh.item.get()));
    EXPECT_TRUE(WebCacheItem_IsValid(fresh.item.get()));
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 0);
    // The replaced item committed late by a holder touches neither the entry nor the size.
    WebCacheStore_Commit(old, "http://host/x");
    EXPECT_TRUE(WebCacheStore_Lookup(store, "http://host/x").wait);
    EXPECT_EQ(WebCacheStore_GetCurrentSize(store), 0);
    // A failed transfer invalidates its pending item; the next requester fetches anew.
    WebCacheItem_Invalidate(fresh.item.get());
    EXPECT_FALSE(WebCacheStore_Lookup(store, "http://host/x").wait);
}

TEST_F(WebCacheStoreTest, KeysIgnoreCaseOfSchemeAndHostOnly) {
    Fill("http://Host.Example/A.json?Q=1", 10);
    EXPECT_TRUE(Cached("HTTP://host.example/A.json?Q=1"));
    EXPECT_FALSE(Cached("http://host.example/a.json?Q=1"));
    EXPECT_FALSE(Cached("http://host.example/A.json?q=1"));
    // A committed item is found under its lookup's URL in any case of scheme and host.
    WebCacheLookup lookup = WebCacheStore_Lookup(store, "http://user@MIXED:8080/P");
    WebCacheStore_Commit(lookup.item, "http://user@mixed:8080/P");
    EXPECT_TRUE(Cached("http://user@Mixed:8080/P"));
    EXPECT_FALSE(Cached("http://USER@mixed:8080/P"));
}

TEST_F(WebCacheStoreTest, ItemsOutliveTheirStores) {
    WebCacheLookup lookup = WebCacheStore_Lookup(store, "http://host/late");
    WebCacheStore_DeleteAll();
    WebCacheItem_AppendData(lookup.item.get(), "x", 1);
    WebCacheStore_Commit(lookup.item, "http://host/late");
    EXPECT_TRUE(WebCacheItem_IsCommitted(lookup.item.get()));
    EXPECT_EQ(WebCacheStore_Find("test"), nullptr);
    store = WebCacheStore_GetOrCreate("test");
    EXPECT_FALSE(Cached("http://host/late"));
}

TEST_F(WebCacheStoreTest, CommitUnderAnotherUrlIsFatal) {
    WebCacheLookup lookup = WebCacheStore_Lookup(store, "http://host/one");
    EXPECT_DEATH(WebCacheStore_Commit(lookup.item, "http://host/two"), "Commit URL changed after one passed to wait");
}

} // namespace
