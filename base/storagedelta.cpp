// The delta source: one context per source read in flight carries the waiting operation from the read's start on
// the owner thread to its completion on the owner's event queue.
#include "base/storagedelta.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/memory.h"

// Reads the installed pieces that a delta decodes against and hands the result to a waiting
// operation. A storage enters through StorageDelta_OnDeltaSource, which binds the source request
// to the installed build and calls StorageDelta_Read. That checks the delta window, fills the
// source request and starts Storage_Get with the offset cache; OnSourceRead later counts the bytes
// and runs the callback. A window that is refused or empty runs the callback before
// StorageDelta_Read returns, so callers must be ready for both orders. The source storage and
// metafile have to be set before a window that names pieces can succeed.
struct StorageDelta {
    Class header;
    void *logUser = nullptr;
    StorageDeltaLogFunction logFunction = nullptr;
    OffsetCache *cache = nullptr;
    Storage *source = nullptr;
    const MetaFile *metafile = nullptr;
    // Atomic so that the status getters can load it while a completion adds to it.
    std::atomic<int64_t> readBytes{0};
    int64_t sourceLimit = 0;
};

namespace {

constexpr const char *kCacheSizeKey = "deltaCacheSize";
constexpr const char *kGlobalCacheSizeKey = "storage.deltaCacheSize";

// Lives in raw memory from Memory_Alloc and is released without a destructor, so its members must
// stay trivial.
struct StorageDeltaContext {
    uint32_t tag;
    StorageDelta *delta;
    StorageRequest *target;
    StorageRequest *source;
    StorageOperations *operation;
    StorageDeltaCallback callback;
};

StorageDelta *Check(StorageDelta *delta) {
    CHECK_POINTER(delta);
    CHECK_TAG(delta, STORAGEDELTA_CLASS_ID, delta->header.ClassId);
    return delta;
}

void Message(StorageDelta *delta, const char *format, ...) {
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(delta->logUser, delta->logFunction, LOG_LEVEL_DEBUG, "StorageDelta", format, args);
    va_end(args);
}

// The cache prints through the reader's sink.
void ForwardCacheMessage(void *user, const char *format, ...) {
    StorageDelta *delta = static_cast<StorageDelta *>(user);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(delta->logUser, delta->logFunction, LOG_LEVEL_DEBUG, "StorageDelta", format, args);
    va_end(args);
}

void DeleteDelta(void **object) {
    auto *delta = static_cast<StorageDelta *>(*object);
    // The cache holds this object as its message user, so it goes first, while the object still
    // exists.
    OffsetCache_Destroy(&delta->cache);
    delete delta;
    *object = nullptr;
}

bool OnSourceRead(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *context = static_cast<StorageDeltaContext *>(user);
    CHECK_TAG(context, STORAGEDELTACONTEXT_CLASS_ID, context->tag);
    // Everything the callback needs is copied out here, because the context is freed before the
    // callback runs.
    StorageDelta *delta = context->delta;
    StorageRequest *target = context->target;
    StorageOperations *operation = context->operation;
    StorageDeltaCallback callback = context->callback;
    if (error == 0)
        delta->readBytes += StorageRequest_GetLength(context->source);
    context->tag = 0;
    Memory_Free(context, __FILE__, __LINE__);
    callback(delta, target, operation, error, detail);
    return true;
}

// Has the StorageDeltaCallback signature so StorageDelta_Read can take it. An error of 988 reaches
// the operation as -988, and success stays 0.
void CompleteDeltaSource(StorageDelta *, StorageRequest *, StorageOperations *operation, int32_t error,
                         int32_t detail) {
    StorageOperations_Complete(operation, -error, detail);
}

} // namespace

StorageDelta *StorageDelta_Create() {
    auto *delta = new StorageDelta;
    Class_Construct(delta, STORAGEDELTA_CLASS_ID, DeleteDelta);
    delta->cache = OffsetCache_Create();
    // The sink is looked up at each message, so a log callback set later also receives the cache's
    // messages.
    OffsetCache_SetMessageFunction(delta->cache, delta, ForwardCacheMessage);
    return delta;
}

void StorageDelta_Destroy(StorageDelta **delta) {
    if (delta == nullptr || *delta == nullptr)
        return;
    Check(*delta);
    Class_Release(delta);
}

bool StorageDelta_Configure(StorageDelta *delta, Dictionary *global, Dictionary *configuration) {
    StorageDelta *d = Check(delta);
    int64_t size = 0, ceiling = 0;
    // Looked up even when the repository has its own size, because it is also the ceiling: 64 MiB
    // under a global 32 MiB gives 32 MiB, and a global -1 counts as 0 and turns the cache off.
    const bool capped = global != nullptr && Dictionary_GetInt64ByPath(global, kGlobalCacheSizeKey, &ceiling);
    bool found = configuration != nullptr && Dictionary_GetInt64ByKey(configuration, kCacheSizeKey, &size);
    if (!found && capped) {
        size = ceiling;
        found = true;
    }
    // With neither key present the cache keeps the capacity it had.
    if (!found) {
        Message(d, "Configuration dictionary missing %s", kCacheSizeKey);
        return false;
    }
    // The configuration may carry a catalog's keys: the process-wide size is the most any of them gets.
    if (capped)
        size = std::min(size, std::max<int64_t>(ceiling, 0));
    // The size is a 32-bit count of bytes; anything outside it leaves the cache off or at its largest.
    OffsetCache_SetCapacity(d->cache, size <= 0 ? 0 : size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
    return true;
}

void StorageDelta_SetSource(StorageDelta *delta, Storage *storage) {
    Check(delta)->source = storage;
}

void StorageDelta_SetMetaFile(StorageDelta *delta, const MetaFile *metafile) {
    Check(delta)->metafile = metafile;
}

void StorageDelta_SetLogCallback(StorageDelta *delta, void *user, StorageDeltaLogFunction function) {
    StorageDelta *d = Check(delta);
    d->logUser = user;
    d->logFunction = function;
}

bool StorageDelta_Read(StorageDelta *delta, StorageRequest *request, StorageOperations *operation,
                       StorageDeltaCallback callback) {
    StorageDelta *d = Check(delta);
    CHECK_POINTER(request);
    CHECK_POINTER(callback);
    StorageRequest *source = StorageRequest_GetSource(request);
    CHECK_POINTER(source);
    // The metafile is taken after this reset, so the binding made by StorageDelta_OnDeltaSource
    // has to outlive it.
    StorageRequest_Reset(source);
    const MetaFile *installed = StorageRequest_GetMetaFile(source);
    const int32_t pieces = installed != nullptr ? MetaFile_GetPieceList(installed)->Count : 0;

    int32_t first = 0, count = 0;
    if (!StorageRequest_ReadDeltaWindow(request, &first, &count)) {
        callback(d, request, operation, WebError_VCDiff, 0);
        return true;
    }
    // Tested before the range check, so an empty window succeeds even with no installed build or
    // source storage.
    if (count == 0) {
        callback(d, request, operation, 0, 0);
        return true;
    }
    // Without a metafile pieces is 0, so any window is refused here and the piece list below is
    // never read through null. Comparing count with pieces - first avoids overflowing first +
    // count: with 10 pieces, first 8 and count 3, 3 > 2 is refused.
    if (first < 0 || count < 0 || first > pieces - 1 || count > pieces - first || d->source == nullptr) {
        callback(d, request, operation, WebError_VCDiff, 0);
        return true;
    }
    // Widened before multiplying, since 255 pieces of 16 MiB already exceed a signed 32-bit value.
    const int64_t sourceBytes = static_cast<int64_t>(count) * MetaFile_GetPieceList(installed)->PieceSize;
    if (d->sourceLimit > 0 && sourceBytes > d->sourceLimit) {
        Message(d, "Delta source of %d pieces (%lld bytes) is over the room of %lld bytes: the piece is fetched whole",
            count, static_cast<long long>(sourceBytes), static_cast<long long>(d->sourceLimit));
        callback(d, request, operation, WebError_VCDiff, 0);
        return true;
    }
    // A failure midway leaves the earlier pieces in the source request; the reset at the start of
    // the next read deals with them.
    for (int32_t i = first; i < first + count; i++) {
        if (!StorageRequest_AddPiece(source, i)) {
            callback(d, request, operation, WebError_VCDiff, 0);
            return true;
        }
    }
    if (!StorageRequest_AllocateBuffer(source)) {
        callback(d, request, operation, WebError_Storage, 0);
        return true;
    }
    // Allocated only after the last refusal, so none of the early returns has a context to free.
    auto *context =
        static_cast<StorageDeltaContext *>(Memory_Alloc(sizeof(StorageDeltaContext), 0, __FILE__, __LINE__, nullptr));
    *context = StorageDeltaContext{STORAGEDELTACONTEXT_CLASS_ID, d, request, source, operation, callback};
    const StorageCache cache = OffsetCache_GetStorageCache(d->cache);
    // From here the context belongs to OnSourceRead, which frees it; nothing after this call may
    // touch it.
    Storage_Get(d->source, source, &cache, context, OnSourceRead);
    return true;
}

void StorageDelta_SetSourceLimit(StorageDelta *delta, int64_t bytes) {
    // A negative limit becomes 0, which means no limit rather than no room.
    Check(delta)->sourceLimit = std::max<int64_t>(bytes, 0);
}

void StorageDelta_OnDeltaSource(StorageOperations *operation, void *user, StorageRequest *request,
                                StorageOperations *) {
    StorageDelta *d = Check(static_cast<StorageDelta *>(user));
    StorageRequest *source = StorageRequest_GetSource(request);
    CHECK_POINTER(source);
    StorageRequest_SetMetaFile(source, d->metafile);
    // The return value carries no result: failures also reach the operation through
    // CompleteDeltaSource.
    StorageDelta_Read(d, request, operation, CompleteDeltaSource);
}

bool StorageDelta_GetStatus(StorageDelta *delta, Dictionary *status) {
    StorageDelta *d = Check(delta);
    CHECK_POINTER(status);
    Dictionary_SetInt64ByKey(status, "readBytes", d->readBytes.load());
    Dictionary *child = Dictionary_AddChildDictionary(status, "cache", nullptr);
    // Without a child dictionary the cache's part is left out and the call still succeeds.
    if (child != nullptr)
        OffsetCache_GetStatus(d->cache, child);
    return true;
}

void StorageDelta_ResetStats(StorageDelta *delta) {
    StorageDelta *d = Check(delta);
    d->readBytes = 0;
    OffsetCache_Reset(d->cache);
}

// Leaves readBytes as it is, unlike StorageDelta_ResetStats.
void StorageDelta_ClearCache(StorageDelta *delta) {
    OffsetCache_Clear(Check(delta)->cache);
}

int64_t StorageDelta_GetReadBytes(StorageDelta *delta) {
    return Check(delta)->readBytes.load();
}

// The reader keeps ownership, so the pointer is good only until StorageDelta_Destroy.
OffsetCache *StorageDelta_GetCache(StorageDelta *delta) {
    return Check(delta)->cache;
}
