// The offset cache: a list from least to most recently used under one reader-writer lock. Lookups copy the bytes
// out under the lock, so an eviction by a store on a pool thread can never free bytes a caller still reads.
#include "base/offsetcache.h"

#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"

namespace {

constexpr const char *kLogName = "OffsetCache";

// Lookups match only an exact key, so an offset in the middle of an entry's bytes does not find
// it.
struct Entry {
    uint64_t key;
    std::vector<uint8_t> bytes;
};

} // namespace

struct OffsetCache {
    // Class_Construct and Class_Release receive the cache pointer itself, so the header has to
    // stay the first member.
    Class header;
    std::list<Entry> entries; // front: least recently used
    std::shared_mutex lock;
    // Sum of the byte sizes of the entries, without list or key overhead; every change to the list
    // must adjust it under the lock.
    uint32_t used = 0;
    // Zero turns the cache off: lookups and stores then return early without touching the list or
    // the counters.
    uint32_t capacity = 0;
    uint32_t hits = 0;
    uint32_t misses = 0;
    uint64_t readBytes = 0;
    void *messageUser = nullptr;
    OffsetCacheMessageFunction message = nullptr;
};

namespace {

OffsetCache *Check(OffsetCache *cache) {
    CHECK_POINTER(cache);
    CHECK_TAG(cache, OFFSETCACHE_CLASS_ID, cache->header.ClassId);
    return cache;
}

void Trace(OffsetCache *cache, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_TraceV(&cache->header.Log, cache, kLogName, level, format, args);
    va_end(args);
}

// Store calls this with the lock held, so a message function that called back into the cache would
// wait on a lock its own thread owns.
void Message(OffsetCache *cache, const char *format, ...) {
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(cache->messageUser, cache->message, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

// Takes no lock itself; callers hold it exclusively so that the list and the byte count change
// together.
void RemoveAll(OffsetCache *cache) {
    cache->entries.clear();
    cache->used = 0;
}

void DeleteCache(void **object) {
    delete static_cast<OffsetCache *>(*object);
    *object = nullptr;
}

int32_t LookupEntry(void *context, uint64_t contentOffset, uint8_t *out, int32_t capacity) {
    return OffsetCache_Lookup(static_cast<OffsetCache *>(context), contentOffset, out, capacity);
}

bool StoreEntry(void *context, uint64_t contentOffset, const uint8_t *bytes, int32_t length) {
    return OffsetCache_Store(static_cast<OffsetCache *>(context), contentOffset, bytes, length);
}

} // namespace

// A new cache has capacity 0 and keeps nothing until OffsetCache_SetCapacity gives it room.
OffsetCache *OffsetCache_Create() {
    auto *cache = new OffsetCache;
    Class_Construct(cache, OFFSETCACHE_CLASS_ID, DeleteCache);
    return cache;
}

void OffsetCache_Destroy(OffsetCache **cache) {
    if (cache == nullptr || *cache == nullptr)
        return;
    Check(*cache);
    Class_Release(cache);
}

void OffsetCache_SetMessageFunction(OffsetCache *cache, void *user, OffsetCacheMessageFunction function) {
    OffsetCache *c = Check(cache);
    c->messageUser = user;
    c->message = function;
}

int32_t OffsetCache_Lookup(OffsetCache *cache, uint64_t contentOffset, uint8_t *out, int32_t capacity) {
    OffsetCache *c = Check(cache);
    // Exclusive although this is a lookup, because a hit reorders the list and both outcomes
    // change counters.
    std::unique_lock guard(c->lock);
    if (c->capacity == 0)
        return -1;
    for (auto it = c->entries.begin(); it != c->entries.end(); ++it) {
        if (it->key != contentOffset)
            continue;
        const int32_t length = (int32_t)it->bytes.size();
        if (length > capacity || out == nullptr)
            break; // no room to copy into: as good as absent
        memcpy(out, it->bytes.data(), (size_t)length);
        // Moves the node to the recently used end without copying its bytes or allocating.
        c->entries.splice(c->entries.end(), c->entries, it);
        c->hits++;
        c->readBytes += (uint64_t)length;
        return length;
    }
    c->misses++;
    return -1;
}

// True means that the cache is on, not that these bytes are now held.
bool OffsetCache_Store(OffsetCache *cache, uint64_t contentOffset, const uint8_t *bytes, int32_t length) {
    OffsetCache *c = Check(cache);
    std::unique_lock guard(c->lock);
    if (c->capacity == 0)
        return false;
    for (auto it = c->entries.begin(); it != c->entries.end(); ++it) {
        // A key already present only becomes the most recent; its old bytes stay and the new ones
        // are ignored.
        if (it->key == contentOffset) {
            c->entries.splice(c->entries.end(), c->entries, it);
            return true;
        }
    }
    CHECK_ASSERT(length > 0, "OffsetCache length must be greater than 0");
    CHECK_POINTER(bytes);
    // Evicts from the least recently used end until the new bytes fit. With capacity 100 and two
    // entries of 40, storing 50 gives 130, so one entry goes and 40 + 50 = 90 fits. The sum is
    // taken in 64 bits because it could wrap in 32.
    while ((uint64_t)c->used + (uint64_t)length > c->capacity && !c->entries.empty()) {
        Entry &oldest = c->entries.front();
        c->used -= (uint32_t)oldest.bytes.size();
        // Must precede pop_front, which destroys the entry that the reference names.
        Trace(c, 0, "Evict (%lli) (%zd)", (long long)oldest.key, oldest.bytes.size());
        c->entries.pop_front();
    }
    if ((uint64_t)c->used + (uint64_t)length > c->capacity) {
        Message(c, "Unable to clear enough cache space (%d)", length);
        return true;
    }
    c->used += (uint32_t)length;
    c->entries.push_back(Entry{contentOffset, std::vector<uint8_t>(bytes, bytes + length)});
    return true;
}

// Drops all entries even when the capacity grows, so the used bytes can't exceed a smaller limit;
// the counters are kept.
void OffsetCache_SetCapacity(OffsetCache *cache, uint32_t capacity) {
    OffsetCache *c = Check(cache);
    std::unique_lock guard(c->lock);
    RemoveAll(c);
    c->capacity = capacity;
}

void OffsetCache_Clear(OffsetCache *cache) {
    OffsetCache *c = Check(cache);
    std::unique_lock guard(c->lock);
    RemoveAll(c);
}

// Unlike OffsetCache_Clear this also zeroes the counters; the capacity stays, so the cache remains
// usable.
void OffsetCache_Reset(OffsetCache *cache) {
    OffsetCache *c = Check(cache);
    std::unique_lock guard(c->lock);
    RemoveAll(c);
    c->hits = 0;
    c->misses = 0;
    c->readBytes = 0;
}

bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *status) {
    OffsetCache *c = Check(cache);
    CHECK_POINTER(status);
    // Shared is enough as nothing is changed here, and it keeps the figures consistent with one
    // another.
    std::shared_lock guard(c->lock);
    Dictionary_SetInt64ByKey(status, "size", c->capacity);
    Dictionary_SetInt64ByKey(status, "hits", c->hits);
    Dictionary_SetInt64ByKey(status, "misses", c->misses);
    Dictionary_SetInt64ByKey(status, "used", c->used);
    Dictionary_SetInt64ByKey(status, "readBytes", (int64_t)c->readBytes);
    return true;
}

// The result carries a plain pointer to the cache as its context, so the cache must outlive every
// use of it.
StorageCache OffsetCache_GetStorageCache(OffsetCache *cache) {
    return StorageCache{Check(cache), LookupEntry, StoreEntry};
}
