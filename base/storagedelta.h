// The delta source: reads the installed build's pieces that a delta piece is decoded against, through the ordinary
// read path of the storage holding the installed build, with an offset cache so that neighbouring deltas sharing
// source pieces read them once.
#pragma once

#include <cstdint>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storage.h"

constexpr uint32_t STORAGEDELTA_CLASS_ID = 0x27f28343;
constexpr uint32_t STORAGEDELTACONTEXT_CLASS_ID = 0xcd777b0a;

struct StorageDelta;

// Where the delta reader's messages for the user's log go.
typedef void (*StorageDeltaLogFunction)(void *user, const char *format, ...);
// The end of a source read: (delta, target request, the waiting operation, code, detail).
typedef void (*StorageDeltaCallback)(StorageDelta *delta, StorageRequest *request, StorageOperations *operation,
                                     int32_t error, int32_t detail);

// A new delta reader with its cache (off until configured).
StorageDelta *StorageDelta_Create();
// Frees the reader and its cache and clears the pointer; null does nothing.
void StorageDelta_Destroy(StorageDelta **delta);
// Sets the cache's capacity from "deltaCacheSize" of the repository configuration, else "storage.deltaCacheSize" of
// the global one; false with "Configuration dictionary missing deltaCacheSize" when neither has it.
bool StorageDelta_Configure(StorageDelta *delta, Dictionary *global, Dictionary *configuration);
// The storage that holds the installed build.
void StorageDelta_SetSource(StorageDelta *delta, Storage *storage);
// The most bytes of installed pieces one delta may hold at once (0: no limit). A window naming more fails with 988
// before any read, so the piece is fetched whole instead: the memory budget of the pieces admits each request with one
// source piece's room, and a delta may name up to 255 of them.
void StorageDelta_SetSourceLimit(StorageDelta *delta, int64_t bytes);
// The installed build, which StorageDelta_OnDeltaSource gives each source request.
void StorageDelta_SetMetaFile(StorageDelta *delta, const MetaFile *metafile);
void StorageDelta_SetLogCallback(StorageDelta *delta, void *user, StorageDeltaLogFunction function);
// Reads the source pieces the target's delta window names into the target's source request (already bound to the
// installed build); the callback runs exactly once: 988 without a read when the window cannot be read or names
// pieces outside the installed build, 0 at once when it names none, else the source read's result. True.
bool StorageDelta_Read(StorageDelta *delta, StorageRequest *request, StorageOperations *operation,
                       StorageDeltaCallback callback);
// The delta-source callback of a storage whose user is the reader: binds the source request to the installed build,
// reads it, and completes the operation's step with the negated code (so that a copy names the delta source).
void StorageDelta_OnDeltaSource(StorageOperations *operation, void *user, StorageRequest *request,
                                StorageOperations *same);
// Writes "readBytes" and a child "cache" with the cache's status; true.
bool StorageDelta_GetStatus(StorageDelta *delta, Dictionary *status);
// Zeroes the read bytes and resets the cache.
void StorageDelta_ResetStats(StorageDelta *delta);
// Empties the cache.
void StorageDelta_ClearCache(StorageDelta *delta);
// Bytes of source pieces read for deltas.
int64_t StorageDelta_GetReadBytes(StorageDelta *delta);
OffsetCache *StorageDelta_GetCache(StorageDelta *delta);
