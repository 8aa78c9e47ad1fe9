// The storage clean-up: candidates are decided in document order (files) or index order (pieces), at most the
// in-flight limit at once and for at most one time slice per tick.
#include "base/storagecleanup.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/platform-file.h"
#include "core/thread.h"

namespace {

// Erases from one storage the files or pieces that a metafile lists and the kept metafile does
// not. Start picks piece or file mode and resets the run. Each Tick then walks on through the
// candidates, counting kept ones as complete at once and giving the others an Item and a storage
// erase. The storage answers through OnEraseDone, which closes the item or asks the error callback
// whether to reissue it, now or later through the event queue. The items list ties this together:
// it holds each erasure not yet settled, and a run is done only when no candidate is left and that
// list is empty.
struct Item {
    StorageCleanup *cleanup;
    double startTime;
    // Subscript into errorCounts; in piece mode also the piece to erase.
    int32_t index;
    const MetaFile *metafile;
    // Points into the metafile's own file entries, so that metafile must stay unchanged while the
    // item lives. Null in piece mode.
    const FileListMember *file;
    // The item's own position in the list, so that RemoveItem needs no search when erasures end
    // out of order.
    std::list<Item *>::iterator place;
};

struct StorageCleanupResponse {
    uint32_t tag;
    int32_t response;
    Item *item;
};

} // namespace

struct StorageCleanup {
    Class header;
    void *logUser = nullptr;
    StorageCleanupLogFunction logFunction = nullptr;
    // Owns its items. An item waiting for a delayed answer stays here too, so it still takes up
    // room and keeps the run from finishing.
    std::list<Item *> items;
    EventQueue *queue = nullptr;
    Storage *storage = nullptr;
    const MetaFile *metafile = nullptr;
    const MetaFile *keep = nullptr;
    // Created and destroyed with the clean-up, unlike the storage, the queue and the other two
    // metafiles, which are only borrowed.
    MetaFile *empty = nullptr;
    // Position in file mode. It runs past the last file to mark the end, while nextIndex stops at
    // the last file's index.
    size_t fileCursor = 0;
    std::vector<int32_t> errorCounts;
    int32_t inFlightLimit = 10;
    int32_t total = 0, itemsComplete = 0, nextIndex = 0, filesErased = 0;
    uint32_t ownerThread = 0;
    bool alive = false, done = false, pieceMode = false, stopped = false;
    double timeSlice = 0.1;
    StorageTimeRing times;
    void *errorUser = nullptr;
    StorageCleanupErrorFunction errorFunction = nullptr;
    // The kept build's names, sorted, for the byte-exact comparison of file systems that tell case apart.
    std::vector<std::string_view> keptNames;
};

namespace {

StorageCleanup *Check(StorageCleanup *cleanup) {
    CHECK_POINTER(cleanup);
    CHECK_TAG(cleanup, STORAGECLEANUP_CLASS_ID, cleanup->header.ClassId);
    return cleanup;
}

const StorageCleanup *Check(const StorageCleanup *cleanup) {
    return Check(const_cast<StorageCleanup *>(cleanup));
}

void DeleteCleanup(void **object) {
    delete static_cast<StorageCleanup *>(*object);
    *object = nullptr;
}

// With no build to keep, the empty metafile stands in, so callers compare against an ordinary list
// and need no null case.
const MetaFile *Kept(const StorageCleanup *cleanup) {
    return cleanup->keep != nullptr ? cleanup->keep : cleanup->empty;
}

void IndexKeptNames(StorageCleanup *cleanup) {
    cleanup->keptNames.clear();
    // The list stays empty here because IsKept then searches the metafile's file list instead.
    if (Platform_FileNamesIgnoreCase())
        return;
    for (const FileListMember &file : MetaFile_GetFiles(Kept(cleanup))->Entries)
        cleanup->keptNames.push_back(file.Name);
    std::sort(cleanup->keptNames.begin(), cleanup->keptNames.end());
}

// A file stays when the kept build has it, or has files below it (it is a folder of the kept build). Where the file
// system tells names apart by case, so does this test: a file renamed only in case is a different file.
bool IsKept(const StorageCleanup *cleanup, const std::string &name) {
    if (Platform_FileNamesIgnoreCase()) {
        const FileList *files = MetaFile_GetFiles(Kept(cleanup));
        return FileList_FindByName(files, name) != nullptr || FileList_FindByPrefix(files, name + "/") != nullptr;
    }
    const std::vector<std::string_view> &names = cleanup->keptNames;
    if (std::binary_search(names.begin(), names.end(), std::string_view(name)))
        return true;
    const std::string prefix = name + "/";
    // Names below the folder sort together, starting at the first name not less than the prefix.
    // For "data" the prefix is "data/": a kept "data-old" sorts before it and is passed over,
    // while "data/a.txt" is found and keeps "data".
    auto it = std::lower_bound(names.begin(), names.end(), std::string_view(prefix));
    return it != names.end() && it->substr(0, prefix.size()) == prefix;
}

bool OnEraseDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail);

void Issue(StorageCleanup *cleanup, Item *item) {
    if (cleanup->pieceMode)
        Storage_Erase(cleanup->storage, item->metafile, item->index, item, OnEraseDone);
    else
        Storage_FileErase(cleanup->storage, item->file, item, OnEraseDone);
}

void AddItem(StorageCleanup *cleanup, int32_t index, const FileListMember *file) {
    auto *item = new Item{cleanup, Time_GetMonotonic(), index, cleanup->metafile, file, {}};
    // The place must be set before the erase is issued, because the completion removes the item
    // through it. Nothing here touches the item after Issue, as a completion may already have
    // freed it.
    item->place = cleanup->items.insert(cleanup->items.end(), item);
    Issue(cleanup, item);
}

void RemoveItem(StorageCleanup *cleanup, Item *item) {
    cleanup->items.erase(item->place);
    delete item;
}

void OnErased(StorageCleanup *cleanup, Item *item) {
    // The start time is renewed at each reissue, so the sample covers the last attempt only:
    // issued at 10.0, reissued at 15.0 and ended at 15.2 gives 0.2 s.
    StorageTimeRing_Add(&cleanup->times, Time_GetMonotonic() - item->startTime);
    RemoveItem(cleanup, item);
    cleanup->filesErased++;
    cleanup->itemsComplete++;
    // The owner's next tick can fill the freed place or, if this was the last item, mark the run
    // done.
    Thread_Wake(cleanup->ownerThread);
}

void HandleResponse(StorageCleanup *cleanup, Item *item, int32_t response) {
    switch (response) {
    // Reset and Retry do the same here: the erase is issued again with the same item, which keeps
    // its place in the list.
    case STORAGE_RESPONSE_RESET:
    case STORAGE_RESPONSE_RETRY:
        item->startTime = Time_GetMonotonic();
        return Issue(cleanup, item);
    // Closes the item although its erase failed; left in the list, it would keep the run from ever
    // being done.
    case STORAGE_RESPONSE_IGNORE:
        return OnErased(cleanup, item);
    default:
        FATAL("Unhandled StorageCleanup error response (%d)", response);
    }
}

void OnPostedResponse(void *user, void *data) {
    StorageCleanup *cleanup = Check(static_cast<StorageCleanup *>(user));
    StorageCleanupResponse response;
    memcpy(&response, data, sizeof response);
    CHECK_TAG(data, STORAGECLEANUPRESPONSE_CLASS_ID, response.tag);
    // The clean-up was stopped while the answer waited for its time: the item is dropped uncounted
    // rather than issued again.
    if (cleanup->stopped)
        return RemoveItem(cleanup, response.item);
    HandleResponse(cleanup, response.item, response.response);
}

bool OnEraseDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *item = static_cast<Item *>(user);
    StorageCleanup *cleanup = Check(item->cleanup);
    // Tested before the stop flag, so an erase that succeeds after Stop still counts.
    if (error == 0) {
        OnErased(cleanup, item);
        return true;
    }
    if (cleanup->stopped) {
        RemoveItem(cleanup, item);
        return true;
    }
    // Zero lies in the past, so without a callback, or when the callback leaves the time alone,
    // the Retry happens at once.
    double resume = 0;
    int32_t response = STORAGE_RESPONSE_RETRY;
    // The callback sees the count before this failure is added: 0 at an item's first failure, 1 at
    // its second.
    int32_t &count = cleanup->errorCounts[(size_t)item->index];
    if (cleanup->errorFunction != nullptr)
        response = cleanup->errorFunction(cleanup, cleanup->errorUser, count, item->index, error, detail, &resume);
    if (response != STORAGE_RESPONSE_IGNORE)
        count++;
    // Ignore takes effect at once, whatever resume time was set. Another answer waits only for a
    // time still ahead: at 20.0, a resume of 25.0 is posted and one of 20.0 is handled here.
    if (response == STORAGE_RESPONSE_IGNORE || resume <= Time_GetMonotonic()) {
        HandleResponse(cleanup, item, response);
        return true;
    }
    const StorageCleanupResponse record{STORAGECLEANUPRESPONSE_CLASS_ID, response, item};
    EventQueue_PostAt(cleanup->queue, cleanup, resume, &record, sizeof record, OnPostedResponse);
    return true;
}

// Returns true when the tick has nothing left to issue, which may be before the run is done: the
// last erasures can still be in flight, and a later tick then finds the list empty. A run without
// candidates is done at its first tick.
bool Finishing(StorageCleanup *cleanup, bool candidatesLeft) {
    if (candidatesLeft)
        return false;
    if (cleanup->items.empty()) {
        cleanup->alive = false;
        cleanup->done = true;
    }
    return true;
}

bool SliceOver(const StorageCleanup *cleanup, double deadline) {
    // A slice of zero or less means no time limit.
    return cleanup->timeSlice > 0 && Time_GetMonotonic() > deadline;
}

bool Room(const StorageCleanup *cleanup) {
    return (int32_t)cleanup->items.size() <= cleanup->inFlightLimit;
}

void EraseFiles(StorageCleanup *cleanup) {
    const std::vector<FileListMember> &files = MetaFile_GetFiles(cleanup->metafile)->Entries;
    // Also guards the loop below, which reads the entry at the cursor before it tests for the end.
    if (Finishing(cleanup, cleanup->fileCursor < files.size()))
        return;
    const double deadline = Time_GetMonotonic() + cleanup->timeSlice;
    while (Room(cleanup)) {
        const FileListMember &file = files[cleanup->fileCursor];
        // An entry without a name is never erased; it counts as complete so that the total can
        // still be reached.
        if (!file.Name.empty() && !IsKept(cleanup, file.Name))
            AddItem(cleanup, cleanup->nextIndex, &file);
        else
            cleanup->itemsComplete++;
        cleanup->fileCursor++;
        if (cleanup->fileCursor >= files.size())
            break;
        cleanup->nextIndex++;
        // Tested after a candidate is decided, so even a very short slice moves the run on by one
        // whenever there is room.
        if (SliceOver(cleanup, deadline))
            break;
    }
}

void ErasePieces(StorageCleanup *cleanup) {
    if (Finishing(cleanup, cleanup->nextIndex < cleanup->total))
        return;
    const PieceList *cleaned = MetaFile_GetPieceList(cleanup->metafile);
    const PieceList *kept = MetaFile_GetPieceList(Kept(cleanup));
    const double deadline = Time_GetMonotonic() + cleanup->timeSlice;
    while (Room(cleanup)) {
        const int32_t i = cleanup->nextIndex;
        uint8_t digest[PIECELIST_MAX_DIGEST_LENGTH] = {};
        PieceList_CopyDigest(cleaned, i, digest, sizeof digest);
        // An erase is decided by digest alone, so a piece stays even if the kept build has it at
        // another index.
        if (kept->Count == 0 || PieceList_FindDigest(kept, digest) < 0)
            AddItem(cleanup, i, nullptr);
        else
            cleanup->itemsComplete++;
        cleanup->nextIndex++;
        if (cleanup->nextIndex >= cleanup->total || SliceOver(cleanup, deadline))
            break;
    }
}

} // namespace

StorageCleanup *StorageCleanup_Create() {
    auto *cleanup = new StorageCleanup;
    Class_Construct(cleanup, STORAGECLEANUP_CLASS_ID, DeleteCleanup);
    cleanup->empty = MetaFile_Create();
    cleanup->ownerThread = Thread_GetCurrentId();
    return cleanup;
}

void StorageCleanup_Destroy(StorageCleanup **cleanup) {
    if (cleanup == nullptr || *cleanup == nullptr)
        return;
    StorageCleanup *c = Check(*cleanup);
    // Posted answers hold pointers to the items, so they must leave the queue before the items are
    // freed.
    EventQueue_RemoveUser(c->queue, c);
    for (Item *item : c->items)
        delete item;
    c->items.clear();
    MetaFile_Destroy(&c->empty);
    Class_Release(cleanup);
}

void StorageCleanup_SetStorage(StorageCleanup *cleanup, Storage *storage) {
    Check(cleanup)->storage = storage;
}

void StorageCleanup_SetMetaFile(StorageCleanup *cleanup, const MetaFile *metafile) {
    Check(cleanup)->metafile = metafile;
}

void StorageCleanup_SetKeepMetaFile(StorageCleanup *cleanup, const MetaFile *metafile) {
    Check(cleanup)->keep = metafile;
}

void StorageCleanup_KeepNothing(StorageCleanup *cleanup) {
    Check(cleanup)->keep = nullptr;
}

void StorageCleanup_SetEventQueue(StorageCleanup *cleanup, EventQueue *queue) {
    Check(cleanup)->queue = queue;
}

void StorageCleanup_SetLogCallback(StorageCleanup *cleanup, void *user, StorageCleanupLogFunction function) {
    StorageCleanup *c = Check(cleanup);
    c->logUser = user;
    c->logFunction = function;
}

void StorageCleanup_SetErrorCallback(StorageCleanup *cleanup, void *user, StorageCleanupErrorFunction function) {
    StorageCleanup *c = Check(cleanup);
    c->errorUser = user;
    c->errorFunction = function;
}

void StorageCleanup_SetInFlightLimit(StorageCleanup *cleanup, int32_t limit) {
    Check(cleanup)->inFlightLimit = limit;
}

void StorageCleanup_SetTimeSlice(StorageCleanup *cleanup, double seconds) {
    Check(cleanup)->timeSlice = seconds;
}

void StorageCleanup_Start(StorageCleanup *cleanup) {
    StorageCleanup *c = Check(cleanup);
    if (c->alive)
        FATAL("Assertion failed (%s) Cleanup already running", "!self->alive");
    CHECK_POINTER(c->storage);
    CHECK_POINTER(c->metafile);
    // Fixed for the whole run: the total, the tick's walk and each reissue follow this one choice.
    c->pieceMode = Storage_IsPieceBackend(c->storage);
    c->total = c->pieceMode ? MetaFile_GetPieceList(c->metafile)->Count
                            : (int32_t)MetaFile_GetFiles(c->metafile)->Entries.size();
    c->fileCursor = 0;
    // One count for each candidate, as OnEraseDone indexes this by the item's index without a
    // range check.
    c->errorCounts.resize((size_t)c->total, 0);
    // Each run reports its own progress: counts and samples start from zero.
    c->itemsComplete = 0;
    c->filesErased = 0;
    c->times = StorageTimeRing{};
    if (!c->pieceMode)
        IndexKeptNames(c);
    c->alive = true;
    c->done = false;
    c->stopped = false;
    c->nextIndex = 0;
}

void StorageCleanup_Tick(StorageCleanup *cleanup) {
    StorageCleanup *c = Check(cleanup);
    // The stop flag needs its own test: a stopped clean-up stays active while items remain, and
    // must not issue more.
    if (!StorageCleanup_IsActive(c) || c->stopped)
        return;
    if (c->pieceMode)
        ErasePieces(c);
    else
        EraseFiles(c);
}

// Leaves done false, and since ticks no longer act, it stays false until another run ends. To
// learn when a stopped run has drained, use StorageCleanup_IsActive, not StorageCleanup_IsDone.
void StorageCleanup_Stop(StorageCleanup *cleanup) {
    StorageCleanup *c = Check(cleanup);
    c->stopped = true;
    c->alive = false;
}

bool StorageCleanup_IsDone(const StorageCleanup *cleanup) {
    return Check(cleanup)->done;
}

bool StorageCleanup_IsActive(const StorageCleanup *cleanup) {
    const StorageCleanup *c = Check(cleanup);
    return !c->done && (!c->items.empty() || c->alive);
}

int32_t StorageCleanup_GetItemsTotal(const StorageCleanup *cleanup) {
    return Check(cleanup)->total;
}

int32_t StorageCleanup_GetItemsComplete(const StorageCleanup *cleanup) {
    return Check(cleanup)->itemsComplete;
}

int32_t StorageCleanup_GetFilesErased(const StorageCleanup *cleanup) {
    return Check(cleanup)->filesErased;
}

double StorageCleanup_GetAverageTime(const StorageCleanup *cleanup) {
    return StorageTimeRing_GetAverage(&Check(cleanup)->times);
}

double StorageCleanup_GetRemainingTime(const StorageCleanup *cleanup) {
    const StorageCleanup *c = Check(cleanup);
    // The in-flight limit goes into the estimate, so changing it mid-run also shifts the remaining
    // time.
    return StorageTimeRing_GetRemaining(&c->times, (int64_t)c->total - c->itemsComplete, c->inFlightLimit);
}

double StorageCleanup_GetProgress(const StorageCleanup *cleanup) {
    const StorageCleanup *c = Check(cleanup);
    // A total of 0 divides by 1 and gives 0; 3 complete of 4 gives 0.75.
    return std::clamp((double)c->itemsComplete / std::max(c->total, 1), 0.0, 1.0);
}

bool StorageCleanup_GetStatus(StorageCleanup *cleanup, Dictionary *status) {
    StorageCleanup *c = Check(cleanup);
    CHECK_POINTER(status);
    Dictionary_SetFloat64ByKey(status, "progress", StorageCleanup_GetProgress(c));
    Dictionary_SetInt64ByKey(status, "itemsTotal", c->total);
    Dictionary_SetInt64ByKey(status, "itemsComplete", c->itemsComplete);
    Dictionary_SetInt64ByKey(status, "filesErased", c->filesErased);
    Dictionary_SetFloat64ByKey(status, "itemAverageTime", StorageCleanup_GetAverageTime(c));
    Dictionary_SetFloat64ByKey(status, "remainingTime", StorageCleanup_GetRemainingTime(c));
    return true;
}
