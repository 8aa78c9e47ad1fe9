// A byte-capacity cache of member bytes keyed by their offset in the installed content, least recently used first
// out: neighbouring deltas that share source pieces read them once. Shared by the owner thread and storage pools.
#pragma once

#include <cstdint>

#include "base/storage.h"

constexpr uint32_t OFFSETCACHE_CLASS_ID = 0x38bc9180;

struct Dictionary;
struct OffsetCache;

// Where the cache's messages for the user's log go.
typedef void (*OffsetCacheMessageFunction)(void *user, const char *format, ...);

// A new cache, switched off (capacity 0).
OffsetCache *OffsetCache_Create();
// Frees the cache with its entries and clears the pointer; null does nothing.
void OffsetCache_Destroy(OffsetCache **cache);
// Sets the message sink (null: the core debug log).
void OffsetCache_SetMessageFunction(OffsetCache *cache, void *user, OffsetCacheMessageFunction function);
// Copies the bytes held under the offset into `out` when they fit in `capacity` and marks them most recently used;
// their length, or -1 when none are held (a miss), or when the cache is off (then nothing is counted).
int32_t OffsetCache_Lookup(OffsetCache *cache, uint64_t contentOffset, uint8_t *out, int32_t capacity);
// Keeps a copy of the bytes under the offset (an offset held already only becomes most recently used), evicting the
// least recently used; true whenever the cache is on, stored or not. A length below 1 stops the program.
bool OffsetCache_Store(OffsetCache *cache, uint64_t contentOffset, const uint8_t *bytes, int32_t length);
// Empties the cache and sets its capacity in bytes (0 switches it off).
void OffsetCache_SetCapacity(OffsetCache *cache, uint32_t capacity);
// Empties the cache.
void OffsetCache_Clear(OffsetCache *cache);
// Empties the cache and zeroes hits, misses and read bytes.
void OffsetCache_Reset(OffsetCache *cache);
// Writes "size", "hits", "misses", "used" and "readBytes"; true.
bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *status);
// The cache as the read path consults it.
StorageCache OffsetCache_GetStorageCache(OffsetCache *cache);
