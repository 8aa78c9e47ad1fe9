// The Synchronize and Erase pipelines: the copy and erase configurations that turn the repository's configuration
// into storages, a piece mask, copy flags and a request pool, the callbacks lent to the copies, and the steps that
// fetch the remote metafile, copy, make the new build durable, clean up and save or erase the local metafile.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/repository_internal.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagefile.h"
#include "base/storagehttp.h"
#include "base/storagerequest.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/output.h"
#include "core/path.h"
#include "core/str.h"
#include "core/thread.h"
#include "net/urlrecord.h"

namespace {

// The keys a catalog's "config" may not supply: where this machine writes is its own configuration's choice.
constexpr const char *kLocalOnlyKeys[] = {"local", "pending"};

// ---- Callbacks lent to the copies and clean-ups ----

Storage *SelectRemoteStorage(StorageCopy *, void *user) {
    // Picks the storage with the fewest pending requests and settles a tie by the lower error
    // count; on a full tie the earlier one stays. With pending counts 2, 1, 1 and error counts 0,
    // 3, 1, the second beats the first on pending requests and the third then beats the second on
    // errors.
    auto *repository = static_cast<Repository *>(user);
    Storage *best = nullptr;
    for (Storage *storage : repository->remoteStorages) {
        if (best == nullptr) {
            best = storage;
            continue;
        }
        const int32_t pending = Storage_GetPendingRequests(storage);
        const int32_t bestPending = Storage_GetPendingRequests(best);
        if (pending < bestPending ||
            (pending == bestPending && Storage_GetErrorCount(storage) < Storage_GetErrorCount(best)))
            best = storage;
    }
    // An empty list cannot be served. ApplyConfigTo refuses a configuration without remote
    // storages before it starts the copy, so one is there when a copy asks.
    CHECK_ASSERT(best != nullptr, "Unable to find storage member");
    return best;
}

// Lends the first slot that is idle and past its resume time, or null when there is none. Both
// copies draw on this one pool, and the active mark keeps a request from being lent twice before
// ReleaseRequest returns it.
StorageRequest *AcquireRequest(StorageCopy *, void *user) {
    auto *repository = static_cast<Repository *>(user);
    const double now = Repository_Now();
    for (RepositoryRequestSlot &slot : repository->requests) {
        if (!slot.active && now >= slot.resumeTime) {
            slot.active = true;
            return slot.request;
        }
    }
    return nullptr;
}

void ReleaseRequest(StorageCopy *, void *user, StorageRequest **request) {
    auto *repository = static_cast<Repository *>(user);
    // The slot is found by the request's pointer, not by position, since the copy hands back
    // nothing but the request. A request that is not in the pool means the bookkeeping is broken,
    // and the program stops.
    auto slot = std::find_if(repository->requests.begin(), repository->requests.end(),
                             [request](const RepositoryRequestSlot &s) { return s.request == *request; });
    if (slot == repository->requests.end())
        Debug_Abort(__FILE__, __LINE__, "Unable to release storage request");
    slot->resumeTime = Repository_Now();
    // A request with at most one error can be lent again at once. Beyond that the slot rests for
    // 15 plus a random part of 0 to 14, so that failing slots do not all return together: a random
    // 37 gives 37 % 15 = 7 and a rest of 22.
    if (StorageRequest_GetErrorCount(*request) > 1)
        slot->resumeTime += 15 + Repository_Random(repository) % 15;
    slot->active = false;
    *request = nullptr;
    // The owner thread may be asleep with work waiting for a free request, so it is woken after
    // the slot was marked idle; woken earlier, it could still find the slot taken.
    Thread_Wake(repository->ownerThread.load());
}

int32_t OnCopyError(StorageCopy *, void *user, StorageRequest *request, int32_t source, int32_t index, int32_t count,
                    int32_t method, int32_t code, int32_t detail, double *resumeTime) {
    return Repository_OnCopyError(nullptr, static_cast<Repository *>(user), request, static_cast<uint8_t>(source),
                                  index, count, method, code, detail, resumeTime);
}

int32_t OnCleanupError(Repository *repository, int32_t source, int32_t count, int32_t index, int32_t code,
                       int32_t detail, double *resumeTime) {
    // The clean-ups report count before index while the policy takes index before count, so the
    // two change places here. Both are plain integers and the compiler would not notice a mix-up.
    return RepositoryErrorPolicy(repository, source, index, count, STORAGE_METHOD_DELETE, code, detail, resumeTime);
}

// This and the pending variant differ only in the source they name, which tells the error policy
// which of the two storages failed to delete.
int32_t OnLocalCleanupError(StorageCleanup *, void *user, int32_t count, int32_t index, int32_t code, int32_t detail,
                            double *resumeTime) {
    return OnCleanupError(static_cast<Repository *>(user), RepositoryErrorSource_StorageLocal, count, index, code,
                          detail, resumeTime);
}

int32_t OnPendingCleanupError(StorageCleanup *, void *user, int32_t count, int32_t index, int32_t code, int32_t detail,
                              double *resumeTime) {
    return OnCleanupError(static_cast<Repository *>(user), RepositoryErrorSource_StoragePending, count, index, code,
                          detail, resumeTime);
}

// Both copies are built here with the same target, pending storage and callbacks, so they share
// the remote storages and the request pool. What sets them apart, their flags, is set later by
// ApplyConfigTo. The repository is lent as the user pointer and must outlive the copy.
StorageCopy *CreateCopy(Repository *repository) {
    StorageCopy *copy = StorageCopy_Create();
    StorageCopy_SetLogCallback(copy, repository, Repository_PrintLine);
    StorageCopy_SetTarget(copy, &repository->local);
    StorageCopy_SetPending(copy, &repository->pending);
    StorageCopy_SetErrorCallback(copy, repository, OnCopyError);
    StorageCopy_SetSourceCallback(copy, repository, SelectRemoteStorage);
    StorageCopy_SetRequestCallback(copy, repository, AcquireRequest);
    StorageCopy_SetReleaseCallback(copy, repository, ReleaseRequest);
    return copy;
}

// The error callback is passed in because it is what ties a clean-up to the local or the pending
// storage; the storage itself is set when a clean-up step starts.
StorageCleanup *CreateCleanup(Repository *repository, StorageCleanupErrorFunction onError) {
    StorageCleanup *cleanup = StorageCleanup_Create();
    StorageCleanup_SetLogCallback(cleanup, repository, Repository_PrintLine);
    StorageCleanup_SetErrorCallback(cleanup, repository, onError);
    return cleanup;
}

// Each storage was allocated by Repository_AddRemoteStorage and belongs to this list, so it is
// torn down and then deleted. Clearing the list keeps SelectRemoteStorage from returning a freed
// pointer.
void DestroyRemoteStorages(Repository *repository) {
    for (Storage *storage : repository->remoteStorages) {
        Storage_Destroy(storage);
        delete storage;
    }
    repository->remoteStorages.clear();
}

// ---- Configuration helpers ----

bool MissingKey(Repository *repository, const char *key) {
    // Returns false so that a caller can log the missing key and fail in one statement.
    Repository_Log(repository, "Configuration dictionary missing %s", key);
    return false;
}

// The working copy's integer, else the global configuration's "storage.<key>".
bool ReadCount(Repository *repository, Dictionary *working, const char *key, int32_t *value) {
    // Looks for the plain key, then for the path under "storage" in the working copy, then for the
    // same path in the global configuration: "requests" is followed by "storage.requests". The
    // value is clamped to the range of a 32-bit count, so -3 becomes 0 and 5000000000 becomes
    // 2147483647. The output is written only on success.
    int64_t number = 0;
    const std::string path = std::string("storage.") + key;
    if (!Dictionary_GetInt64ByKey(working, key, &number) &&
        !Dictionary_GetInt64ByPath(working, path.c_str(), &number) &&
        (repository->global == nullptr || !Dictionary_GetInt64ByPath(repository->global, path.c_str(), &number)))
        return MissingKey(repository, key);
    *value = static_cast<int32_t>(std::clamp<int64_t>(number, 0, INT32_MAX));
    return true;
}

bool ReadBool(Dictionary *dictionary, const char *key, bool fallback) {
    bool value = false;
    // The fallback is used whenever the lookup fails, so a caller states its default and needs no
    // test of its own.
    return Dictionary_GetBooleanByKey(dictionary, key, &value) ? value : fallback;
}

// Merges the catalog's "config" under the working copy without overwriting; the keys that choose where this machine
// writes are dropped with a log line.
bool MergeCatalogConfig(Repository *repository, Dictionary *working) {
    Dictionary *config = Catalog_GetConfig(repository->catalog);
    if (config == nullptr) {
        Repository_Log(repository, "Catalog missing config");
        return false;
    }
    // The keys are removed from a copy, so the configuration the catalog holds stays as it was
    // fetched.
    Dictionary *filtered = Dictionary_Create();
    Dictionary_Merge(filtered, config, DictionaryMerge_Overwrite);
    for (const char *key : kLocalOnlyKeys) {
        if (Dictionary_HasKey(filtered, key)) {
            Repository_Log(repository, "Catalog config %s ignored", key);
            // Removal is repeated until the key is no longer found. After a single removal, a
            // second entry of the same name would survive and reach the merge.
            while (Dictionary_RemoveKey(filtered, key)) {
            }
        }
    }
    // Without the overwrite flag, a key the working copy already has keeps its value, so this
    // machine's configuration wins over the catalog's.
    Dictionary_Merge(working, filtered, 0);
    Dictionary_Release(&filtered);
    return true;
}

// Sets up the storages that this machine writes to, for both the copy and the erase configuration.
// The local storage is required and the pending one is optional; hasPending tells the caller which
// case it has. The result words report what each storage found when it was configured.
bool ConfigureLocalStorages(Repository *repository, Dictionary *working, uint32_t *localResult, uint32_t *pendingResult,
                            bool *hasPending) {
    Dictionary *local = nullptr;
    if (!Dictionary_GetDictionaryByKey(working, "local", &local) || local == nullptr)
        return MissingKey(repository, "local");
    if (!Storage_Configure(&repository->local, repository->global, local, localResult))
        return false;
    // A kind this program does not know leaves the storage without a back end: nothing could be written.
    if (!Storage_HasBackend(&repository->local)) {
        Repository_Log(repository, "Unknown storage type (%s)", "local");
        return false;
    }
    Dictionary *pending = nullptr;
    *hasPending = Dictionary_GetDictionaryByKey(working, "pending", &pending) && pending != nullptr;
    // Only a pending storage that is named must configure without error. When it is absent, its
    // result word keeps the caller's value, so callers look at hasPending before they read it.
    if (*hasPending && !Storage_Configure(&repository->pending, repository->global, pending, pendingResult))
        return false;
    // Both storages feed the same parent meters, so the local byte counts and speeds in the status
    // include what goes through the pending storage.
    MeterPair_SetParent(Storage_GetMeters(&repository->local), &repository->localMeters);
    MeterPair_SetParent(Storage_GetMeters(&repository->pending), &repository->localMeters);
    return true;
}

} // namespace

// ---- Lifetime ----

void RepositorySync_Init(Repository *repository) {
    // The copies and clean-ups are created once and live as long as the repository. Later phases
    // stop, reset and configure them again, so the pointers held elsewhere in the pipelines stay
    // valid.
    repository->copy = CreateCopy(repository);
    repository->applyCopy = CreateCopy(repository);
    repository->cleanupLocal = CreateCleanup(repository, OnLocalCleanupError);
    repository->cleanupPending = CreateCleanup(repository, OnPendingCleanupError);
    BitField_Init(&repository->mask);
    repository->mask.logName = "Repository";
}

// The order follows who uses what. Running work is stopped first, then the copies go, since their
// callbacks reach into the request pool and the remote storages; only after that are the requests
// and the storages freed.
void RepositorySync_Destroy(Repository *repository) {
    RepositorySync_Cancel(repository, true);
    StorageCopy_Destroy(&repository->copy);
    StorageCopy_Destroy(&repository->applyCopy);
    StorageCleanup_Destroy(&repository->cleanupLocal);
    StorageCleanup_Destroy(&repository->cleanupPending);
    for (RepositoryRequestSlot &slot : repository->requests)
        StorageRequest_Free(&slot.request);
    repository->requests.clear();
    DestroyRemoteStorages(repository);
}

// Stops the clean-ups in any case and the copies only when asked, for a caller that wants the
// copies to run on.
void RepositorySync_Cancel(Repository *repository, bool copies) {
    if (copies) {
        StorageCopy_Stop(repository->copy);
        StorageCopy_Stop(repository->applyCopy);
    }
    StorageCleanup_Stop(repository->cleanupLocal);
    StorageCleanup_Stop(repository->cleanupPending);
}

// Brings the copies and the pool back to a fresh state between phases. Everything is stopped
// before it is reset.
void RepositorySync_ResetPhase(Repository *repository) {
    RepositorySync_Cancel(repository, true);
    StorageCopy_Reset(repository->copy);
    StorageCopy_Reset(repository->applyCopy);
    // A request that is still lent out is left alone, because its copy has not yet given it back
    // through ReleaseRequest.
    for (RepositoryRequestSlot &slot : repository->requests)
        if (!slot.active)
            StorageRequest_Reset(slot.request);
}

// True while any of the two copies or two clean-ups is active. It says nothing about steps that
// only write or erase a file, such as the record, commit and save steps.
bool RepositorySync_IsRunning(Repository *repository) {
    return StorageCopy_IsActive(repository->copy) || StorageCopy_IsActive(repository->applyCopy) ||
           StorageCleanup_IsActive(repository->cleanupLocal) || StorageCleanup_IsActive(repository->cleanupPending);
}

uint32_t RepositorySync_StateFlags(Repository *repository) {
    uint32_t flags = 0;
    if (StorageCopy_IsActive(repository->copy))
        flags |= REPOSITORY_STATEFLAG_COPYING;
    if (StorageCopy_IsActive(repository->applyCopy))
        flags |= REPOSITORY_STATEFLAG_APPLYING;
    // Unlike its neighbours, this flag does not depend on activity: it follows from the flags the
    // main copy was configured with, so it can be set while the copy is idle.
    if ((StorageCopy_GetFlags(repository->copy) & (STORAGECOPY_FLAG_TO_PENDING | STORAGECOPY_FLAG_PENDING)) != 0)
        flags |= REPOSITORY_STATEFLAG_PENDING;
    if (StorageCleanup_IsActive(repository->cleanupLocal))
        flags |= REPOSITORY_STATEFLAG_LOCAL_CLEANING;
    if (StorageCleanup_IsActive(repository->cleanupPending))
        flags |= REPOSITORY_STATEFLAG_PENDING_CLEANING;
    return flags;
}

// ---- Request pool ----

void Repository_SetRequestCount(Repository *repository, int32_t count) {
    // Resizes the pool to count, with a negative count taken as zero. Going from 6 to 4 frees the
    // two slots at the front; going from 4 to 6 appends two that can be used at once. Neither copy
    // may hold a request during the call, since slots are freed and marked idle without asking who
    // has them.
    Repository_Check(repository);
    count = std::max(count, 0);
    auto &slots = repository->requests;
    while (static_cast<int32_t>(slots.size()) > count) {
        StorageRequest_Free(&slots.front().request);
        slots.erase(slots.begin());
    }
    // The slots that stay are all made idle, so a mark left by an earlier run cannot keep a
    // request out of use. Their resume times are kept, and a slot resting after errors goes on
    // resting.
    for (RepositoryRequestSlot &slot : slots)
        slot.active = false;
    while (static_cast<int32_t>(slots.size()) < count) {
        RepositoryRequestSlot slot;
        slot.request = StorageRequest_Create();
        slot.resumeTime = Repository_Now();
        slots.push_back(slot);
    }
    // Both copies are told the same count because both draw on this pool through AcquireRequest.
    StorageCopy_SetRequests(repository->copy, count);
    StorageCopy_SetRequests(repository->applyCopy, count);
}

// ---- Copy configuration ----

bool Repository_AddRemoteStorage(Repository *repository, Dictionary *connection, bool *offersDeltas) {
    const char *localId = Repository_GetLocalId(repository);
    // The installed build's id is written into the connection before Storage_Configure reads it,
    // and is empty when nothing is installed. This changes the dictionary that was passed in,
    // which is one reason ApplyConfig works on a copy.
    Dictionary_SetStringByKey(connection, "source", localId != nullptr ? localId : "");
    auto *storage = new Storage;
    Storage_Init(storage);
    Storage_SetLogCallback(storage, repository, Repository_PrintLine);
    Storage_SetEventQueue(storage, repository->eventQueue);
    Storage_SetDeltaSourceCallback(storage, repository->delta, StorageDelta_OnDeltaSource);
    // Until it is added to the list the storage belongs to this function, so each early return has
    // to destroy and delete it.
    if (!Storage_Configure(storage, repository->global, connection, nullptr)) {
        Storage_Destroy(storage);
        delete storage;
        return false;
    }
    constexpr uint8_t kVcdiff = 4;
    // A delta is decoded against installed pieces. With no installed build there are none, so the
    // storage's delta flag is cleared and it does not count as offering deltas further down.
    if (localId == nullptr)
        Storage_SetFlags(storage, Storage_GetFlags(storage) & ~kVcdiff);
    const std::string identity = Storage_GetIdentity(storage);
    // Two connections with the same identity would count one server twice in the choice of a
    // source. The later one is dropped and the call still succeeds, so a duplicate does not fail
    // the whole configuration. The identity is compared after Storage_Configure, which is what
    // gives the storage its settings.
    for (Storage *other : repository->remoteStorages) {
        if (Storage_GetIdentity(other) == identity) {
            Repository_Log(repository, "Connection (%s) ignored: storage connection already exists", identity.c_str());
            Storage_Destroy(storage);
            delete storage;
            return true;
        }
    }
    // The flag is raised and not lowered here, so after all the connections it tells whether at
    // least one of the added storages offers deltas.
    if ((Storage_GetFlags(storage) & kVcdiff) != 0)
        *offersDeltas = true;
    StorageWeb_SetSilenceLimit(storage, Repository_GetSilenceLimit(repository));
    MeterPair_SetParent(Storage_GetMeters(storage), &repository->remoteMeters);
    // From here the repository owns the storage, and DestroyRemoteStorages frees it.
    repository->remoteStorages.push_back(storage);
    return true;
}

// Flattens a connection into the repository's list of remote storages. A "mux" connection is a
// container whose "storages" are added one by one through the same function, so containers can be
// nested; any other type is a single storage.
bool Repository_AddRemoteConnection(Repository *repository, Dictionary *working, Dictionary *connection,
                                    bool *offersDeltas) {
    const char *type = nullptr;
    if (Dictionary_GetStringByKey(connection, "type", &type) && type != nullptr && Str_EqualNoCase(type, "mux")) {
        Dictionary *list = nullptr;
        // A container without a list adds nothing and is no error by itself. If no other
        // connection gives a storage, ApplyConfigTo reports that there are no remote sources.
        if (!Dictionary_GetListByKey(connection, "storages", &list) || list == nullptr)
            return true;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
            Dictionary *child = nullptr;
            // An entry that is not a dictionary is passed over and the rest of the list is still
            // used.
            if (!Dictionary_IsItemType(list, item, DictionaryType_Dictionary) ||
                !Dictionary_GetItemChild(list, item, &child))
                continue;
            // The first storage that cannot be configured fails the whole set. Those added before
            // it stay in the list until the next configuration or the repository's end frees them.
            if (!Repository_AddRemoteConnection(repository, working, child, offersDeltas))
                return false;
        }
        return true;
    }
    return Repository_AddRemoteStorage(repository, connection, offersDeltas);
}

namespace {

bool AddRemotes(Repository *repository, Dictionary *working, bool *offersDeltas) {
    DictionaryItem *remote = nullptr;
    // "remote" may be one connection or a list of them. A missing key or another type adds nothing
    // and returns true, which leaves the empty result to be reported by ApplyConfigTo.
    if (!Dictionary_FindItemByKey(working, "remote", nullptr, &remote))
        return true;
    Dictionary *child = nullptr;
    if (Dictionary_IsItemType(working, remote, DictionaryType_Dictionary)) {
        Dictionary_GetItemChild(working, remote, &child);
        return Repository_AddRemoteConnection(repository, working, child, offersDeltas);
    }
    if (!Dictionary_IsItemType(working, remote, DictionaryType_List))
        return true;
    Dictionary *list = nullptr;
    Dictionary_GetItemChild(working, remote, &list);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        // The list is read up to its first entry that is not a dictionary; what was added before
        // that entry is kept.
        if (!Dictionary_IsItemType(list, item, DictionaryType_Dictionary))
            break;
        Dictionary_GetItemChild(list, item, &child);
        if (!Repository_AddRemoteConnection(repository, working, child, offersDeltas))
            return false;
    }
    return true;
}

// Decides which pieces the copies leave to a mask. There are three outcomes: an explicit mask from
// the configuration, the automatic mask, expressed through the copy flags alone, or no mask. It
// returns false only for a mask text that cannot be decoded.
bool ApplyMask(Repository *repository, Dictionary *working, const char *localId, int32_t pieces, uint8_t *flags) {
    const char *text = nullptr;
    if (Dictionary_GetStringByKey(working, "mask", &text) && text != nullptr) {
        BitField decoded;
        BitField_Init(&decoded);
        // The field is given the build's piece count before decoding, so the text is read against
        // the metafile that is about to be installed.
        BitField_Resize(&decoded, pieces, true);
        if (!BitField_Decode(&decoded, text)) {
            Repository_Log(repository, "Invalid mask field (%s)", repository->name.c_str());
            return false;
        }
        // The decoded bits are combined into the repository's mask first and the whole is inverted
        // afterwards. The copies therefore get the complement of what the text describes, and
        // swapping the two calls would give a different mask.
        BitField_Combine(&repository->mask, &decoded);
        BitField_Invert(&repository->mask);
        StorageCopy_SetMask(repository->copy, &repository->mask);
        StorageCopy_SetMask(repository->applyCopy, &repository->mask);
        return true;
    }
    // After an interrupted update the files may belong partly to the old build and partly to a new
    // one, so the local metafile no longer describes them. The automatic mask relies on an
    // installed build, so it stays off for this run.
    if (localId != nullptr && repository->resumesUpdate && ReadBool(working, "autoMask", true)) {
        Repository_LogVerbose(repository, 0, "Auto mask off: an update was under way (%s)",
                              repository->updating.c_str());
    } else if (localId != nullptr && ReadBool(working, "autoMask", true)) {
        // This replaces the default flags as a whole instead of adding to them. It must therefore
        // come before ApplyConfigTo sets or clears single flags according to the storages and
        // deltas.
        Repository_LogVerbose(repository, 0, "Auto mask enabled");
        *flags = 0x2d;
    }
    // Without an explicit mask the field is emptied and both copies are given null, so a mask from
    // an earlier configuration cannot carry over.
    BitField_Resize(&repository->mask, 0, true);
    StorageCopy_SetMask(repository->copy, nullptr);
    StorageCopy_SetMask(repository->applyCopy, nullptr);
    return true;
}

// The remote metafile's URL: the configuration's, else the catalog's; empty when neither names one.
std::string RemoteMetaFileUrl(Repository *repository);

// Turns the working copy into a running main copy and a configured apply copy. Metafiles and mask
// come first, then the remote storages, whose flags decide the cost of a piece, then the local
// storages, the request pool and the delta settings. The copies are configured last, when all
// flags are known. A false return can leave part of this done, and the next ApplyConfig starts
// over.
bool ApplyConfigTo(Repository *repository, Dictionary *working) {
    const char *localId = Repository_GetLocalId(repository);
    repository->apply = false;
    // The catalog's settings have to be merged before anything is read from the working copy. A
    // skipped catalog brings none, while one that was used must have a config.
    if (!Catalog_IsSkipped(repository->catalog) && !MergeCatalogConfig(repository, working))
        return false;
    DictionaryItem *maskItem = nullptr;
    if (Dictionary_FindItemByKey(working, "mask", nullptr, &maskItem))
        Dictionary_SetItemAttribute(working, maskItem, true);
    const MetaFile *remote = repository->remoteMetaFile.metafile;
    // The copies get a local metafile only when a build is installed; null tells them there is
    // nothing to compare with.
    const MetaFile *local = localId != nullptr ? repository->localMetaFile.metafile : nullptr;
    for (StorageCopy *copy : {repository->copy, repository->applyCopy}) {
        StorageCopy_SetMetaFile(copy, remote);
        StorageCopy_SetLocalMetaFile(copy, local);
    }
    StorageDelta_SetMetaFile(repository->delta, repository->localMetaFile.metafile);
    const PieceList *pieceList = MetaFile_GetPieceList(remote);
    // A metafile without a piece list counts as zero pieces, and the piece size below is then zero
    // too.
    const int32_t pieces = pieceList != nullptr ? pieceList->Count : 0;
    const bool inplace = ReadBool(working, "inplace", true);
    // Without a local metafile path there is nowhere to save the new build: saving stays off.
    repository->metafileSave = repository->hasLocalMetafile && ReadBool(working, "metafileSave", true);
    repository->cleanup = ReadBool(working, "cleanup", true);
    // The mask is sized for the new build here, before ApplyMask combines the decoded field into
    // it: both fields then have the same length.
    BitField_Resize(&repository->mask, pieces, true);
    uint8_t flags = STORAGECOPY_DEFAULT_FLAGS;
    if (repository->allowMask && !ApplyMask(repository, working, localId, pieces, &flags))
        return false;
    bool offersDeltas = false;
    // Remote storages are added before the budget is worked out, because their flags and the delta
    // offer enter into the cost of each request.
    if (!AddRemotes(repository, working, &offersDeltas))
        return false;
    if (repository->remoteStorages.empty()) {
        Repository_Log(repository, "No remote sources defined");
        return false;
    }
    uint32_t localResult = 0, pendingResult = 0;
    bool hasPending = false;
    if (!ConfigureLocalStorages(repository, working, &localResult, &pendingResult, &hasPending))
        return false;
    // A local storage reported as empty holds no files of an earlier run, so the copy is not asked
    // to look for existing ones.
    if ((localResult & STORAGE_CONFIGURE_EMPTY) != 0)
        flags &= ~STORAGECOPY_FLAG_EXISTS;
    // A delta's source pieces are read from the installed files, not from the new ones under way beside them.
    StorageFile_SetInstalledBuild(&repository->local, local);
    // Two separate questions. Without in-place writing, new pieces go to the pending storage.
    // Whatever the mode, a pending storage that is not empty may hold pieces from an earlier run,
    // and the copy is told to take them into account.
    if (hasPending) {
        if (!inplace)
            flags |= STORAGECOPY_FLAG_TO_PENDING;
        if ((pendingResult & STORAGE_CONFIGURE_EMPTY) == 0)
            flags |= STORAGECOPY_FLAG_PENDING;
    }
    int32_t fileCompletes = 0, requests = 0;
    if (!ReadCount(repository, working, "fileCompletes", &fileCompletes) ||
        !ReadCount(repository, working, "requests", &requests))
        return false;
    // As many requests as their whole cost fits in this machine's budget, whatever the configuration or a catalog
    // wants: the buffer, and the copies that inflating and delta decoding hold beside it.
    uint8_t storeFlags = offersDeltas ? STORAGE_FLAG_VCDIFF : 0;
    // The flags of all the remote storages are joined, because a request may be served by any of
    // them and has to be budgeted for the dearest case.
    for (Storage *remoteStorage : repository->remoteStorages)
        storeFlags |= Storage_GetFlags(remoteStorage);
    const int64_t budget = Repository_GetPieceMemoryLimit(repository);
    const int64_t pieceSize = pieceList != nullptr ? pieceList->PieceSize : 0;
    const int32_t within = Repository_GetRequestsWithin(budget, pieceSize, requests, storeFlags);
    // Not even one request fits, so the build cannot be fetched within this budget. The refusal
    // names the metafile, the piece size and the cost, and the configuration fails.
    if (within == 0) {
        Repository_RefusePieceSize(repository, RemoteMetaFileUrl(repository), pieceSize, budget,
                                   Repository_GetPieceCost(pieceSize, storeFlags));
        return false;
    }
    if (within < requests)
        Repository_Log(repository, "Requests in flight: %d of %d, for the memory budget of the pieces", within,
                       requests);
    // The smaller of the two numbers applies: with 8 requested and 3 that fit, the pool gets 3
    // slots.
    Repository_SetRequestCount(repository, std::min(within, requests));
    // Each request's share of the budget holds its own buffers and one source piece; a delta naming more installed
    // pieces than the rest of its share holds is fetched whole instead.
    const int32_t inFlight = std::max(std::min(within, requests), 1);
    // With a budget of 400, 4 requests in flight, a piece cost of 60 and a buffer of 20, each
    // share is 100 and the limit is 100 - 60 + 20 = 60. The lower bound of 1 on the divisor keeps
    // the division valid when no requests are configured, and a piece size of zero gives a limit
    // of zero.
    StorageDelta_SetSourceLimit(repository->delta,
                                pieceSize > 0 ? budget / inFlight - Repository_GetPieceCost(pieceSize, storeFlags) +
                                                    Repository_GetPieceBufferBytes(pieceSize)
                                              : 0);
    // Deltas need all three: permission to use an update path, a storage that offers them, and an
    // installed build to decode against. Otherwise the copy fetches whole pieces.
    if (repository->allowUpdatePath && offersDeltas && localId != nullptr) {
        if (!hasPending)
            return MissingKey(repository, "pending");
        if (!StorageDelta_Configure(repository->delta, repository->global, working))
            return false;
        // For an in-place delta update the main copy writes to the pending storage, since the
        // installed files are still being read as delta sources. The apply flag then makes
        // StartApply run the second copy. Without in-place writing the pending flag is already set
        // above and there is no apply step.
        if (inplace) {
            flags |= STORAGECOPY_FLAG_TO_PENDING;
            repository->apply = true;
        }
        flags |= STORAGECOPY_FLAG_DELTA;
    }
    // With nothing installed there are no old local files to remove, so clean-up stays on only if
    // there is a pending storage to clear.
    if (repository->cleanup && localId == nullptr)
        repository->cleanup = Storage_HasBackend(&repository->pending);
    // The working copy holds connection URLs and passwords from this machine's configuration and the catalog: the
    // dump shows every name, those values masked.
    Dictionary *shown = Dictionary_Create();
    // The dump works on its own copy because Dictionary_Redact changes the values. Redacting the
    // working copy itself would spoil it for whoever reads it next.
    Dictionary_SetPrintCallback(shown, repository, Repository_PrintLine);
    Dictionary_Merge(shown, working, DictionaryMerge_Overwrite);
    Dictionary_Redact(shown);
    Dictionary_Dump(shown);
    Dictionary_Release(&shown);
    repository->copyFlags = flags;
    StorageCopy_SetFileCompletes(repository->applyCopy, fileCompletes);
    // The apply copy gets a fixed set of flags, not the ones worked out above, which describe the
    // main copy. It is only configured here; StartApply starts it once the main copy is done.
    StorageCopy_SetFlags(repository->applyCopy, 0x0f);
    StorageCopy_Configure(repository->applyCopy);
    StorageCopy_SetFileCompletes(repository->copy, fileCompletes);
    StorageCopy_SetFlags(repository->copy, flags);
    StorageCopy_Configure(repository->copy);
    // The main copy is started last, after its metafiles, mask, storages, requests and flags are
    // in place. TickCopy only drives it from here on.
    StorageCopy_Start(repository->copy);
    repository->configured = true;
    return true;
}

} // namespace

bool Repository_ApplyConfig(Repository *repository) {
    Repository_Check(repository);
    // Each configuration brings its own remote storages; the last run's are closed and go.
    DestroyRemoteStorages(repository);
    // The work is done on a copy, since the catalog's settings, the delta source ids and the mask
    // attribute are all written into it. The repository's own configuration stays as given and can
    // be applied again. The copy is released on success and failure alike.
    Dictionary *working = Dictionary_Create();
    Dictionary_SetPrintCallback(working, repository, Repository_PrintLine);
    Dictionary_Merge(working, repository->configuration, DictionaryMerge_Overwrite);
    const bool ok = ApplyConfigTo(repository, working);
    Dictionary_Release(&working);
    return ok;
}

// The smaller counterpart for erasing: it sets up the local and pending storages and the request
// pool, reading the configuration directly. No catalog settings are merged, no remote storages are
// added and no copy is started.
bool Repository_ApplyEraseConfig(Repository *repository) {
    Repository_Check(repository);
    uint32_t localResult = 0, pendingResult = 0;
    bool hasPending = false;
    if (!ConfigureLocalStorages(repository, repository->configuration, &localResult, &pendingResult, &hasPending))
        return false;
    int32_t requests = 0;
    // The request count is required here as well, so a configuration that names it nowhere fails
    // the erase.
    if (!ReadCount(repository, repository->configuration, "requests", &requests))
        return false;
    Repository_SetRequestCount(repository, requests);
    repository->configured = true;
    return true;
}

// ---- Steps ----

namespace {

void DestroyStep(RepositoryStep *step) {
    delete step;
}

bool IsFileUrl(const char *url) {
    return Str_StartsWithNoCase(url, "file://");
}

// Synchronize 1: the remote metafile, pinned to the configured digest when there is one. A digest that names no
// algorithm is refused rather than dropped: the fetch would otherwise take any body.
// Replaces the file at the path with the bytes in one rename; false with the OS error.
bool SaveBytes(const char *path, const void *data, size_t size, uint32_t *osError) {
    ObjectLog log;
    ObjectLog_Init(&log, "Repository", nullptr);
    return File_SaveDocument(
        path, &log,
        [data, size](Stream *stream) {
            // An empty body is written as an empty file: the write is skipped and the save still
            // counts as successful.
            int32_t count = 0;
            return size == 0 || Stream_Write(stream, data, static_cast<int32_t>(size), &count);
        },
        osError);
}

bool SaveText(const char *path, const std::string &text, uint32_t *osError) {
    return SaveBytes(path, text.data(), text.size(), osError);
}

// A write of the state file's folder that failed: the error policy decides when it is tried again.
void SaveFailed(Repository *repository, RepositoryPipeline *pipeline, uint32_t osError, const std::string &path) {
    double next = 0;
    // The failure count is passed before it is raised, so the first failure reports 0 and the
    // second 1. StartRecord and StartSave set it back to zero, so each of the two steps counts its
    // own failures.
    RepositoryErrorPolicy(repository, RepositoryErrorSource_MetaFileLocal, -1, repository->saveFailures++,
                          STORAGE_METHOD_PUT, WebError_OS, static_cast<int32_t>(osError), &next, path);
    // The next attempt lies at least 1 past the current tick, whatever the policy answers. At tick
    // time 100, an answer of 0 gives 101 and an answer of 130 gives 130. Without this floor a
    // failing write could be repeated on every tick.
    repository->saveRetryTime = std::max(next, pipeline->tickTime + 1);
}

// Removes the update record once the state file names the build it recorded; one left behind names the installed
// build and so records nothing under way.
void EraseUpdateRecord(Repository *repository) {
    const std::string path = Repository_GetUpdateRecordPath(repository);
    uint32_t osError = 0;
    // A record that cannot be erased is logged and not treated as an error, because its id then
    // equals the installed one and Repository_IsBetweenBuilds answers false.
    if (!path.empty() && File_Exists(path.c_str()) && !File_Erase(path.c_str(), 1, &osError))
        Repository_LogVerbose(repository, 0, "Unable to erase the update record (%s) [Err: %u]", path.c_str(),
                              osError);
    repository->updating.clear();
}

void StartRemoteMetaFile(RepositoryPipeline *, RepositoryStep *step) {
    Repository *repository = step->repository;
    // A missing or null digest becomes an empty text, and the call is made in any case, so a
    // digest set by an earlier run is replaced.
    const char *digest = nullptr;
    if (!Dictionary_GetStringByKey(repository->configuration, "metafileDigest", &digest) || digest == nullptr)
        digest = "";
    if (!MetaFile_SetDigest(repository->remoteMetaFile.metafile, digest))
        Repository_ConfigError(repository, "Invalid metafile digest");
}

// The remote metafile's URL: the configuration's, else the catalog's; empty when neither names one or when a web
// address libcurl cannot read is named. A text of the http or https scheme is a web address whatever its slashes
// ("http:/h/x" too), read as the requests read it, never a local path.
std::string RemoteMetaFileUrl(Repository *repository) {
    const char *location = nullptr;
    // The configuration is asked first, so a metafile named on this machine overrides the one the
    // catalog gives.
    if (!Dictionary_GetStringByPath(repository->configuration, "remote.metafile", &location) || location == nullptr)
        location = Catalog_GetMetaFile(repository->catalog);
    if (location == nullptr || *location == '\0')
        return {};
    if (UrlRecord_IsWebText(location)) {
        UrlRecord *record = UrlRecord_Create(location);
        // When the address cannot be parsed, the record is null and the result is empty.
        // TickRemoteMetaFile then reports a missing remote metafile instead of starting a fetch.
        std::string url = record != nullptr ? UrlRecord_GetText(record) : std::string();
        UrlRecord_Delete(&record);
        return url;
    }
    // What is left is a file: a file URL is passed on unchanged and a plain path is converted to
    // one.
    return IsFileUrl(location) ? std::string(location) : File_PathToUrl(location);
}

// Starts the fetch and, once the document has settled, decides whether the pipeline may go on.
// Both refusals come before the record and copy steps, so a metafile that did not load or whose
// pieces are too large leaves the installed files untouched.
void TickRemoteMetaFile(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    RepositoryMetaFile *document = &repository->remoteMetaFile;
    if (RepositoryMetaFile_IsSettled(document)) {
        const PieceList *pieces = MetaFile_GetPieceList(document->metafile);
        const int64_t budget = Repository_GetPieceMemoryLimit(repository);
        if (!MetaFile_IsLoaded(document->metafile))
            Repository_ConfigError(repository, "Remote metafile not loaded");
        else if (pieces != nullptr && Repository_GetRequestsWithin(budget, pieces->PieceSize, 1) == 0)
            Repository_RefusePieceSize(repository, RemoteMetaFileUrl(repository), pieces->PieceSize, budget,
                                       Repository_GetPieceBufferBytes(pieces->PieceSize));
        else
            RepositoryPipeline_Next(pipeline);
        return;
    }
    if (RepositoryMetaFile_IsBusy(document) || pipeline->tickTime < MetaFile_GetResumeTime(document->metafile))
        return;
    const std::string url = RemoteMetaFileUrl(repository);
    if (url.empty()) {
        Repository_ConfigError(repository, "Missing remote metafile");
        return;
    }
    // The build the catalog named is the one to install: a metafile of another is refused as it loads.
    const bool named = Catalog_IsDone(repository->catalog) && !Catalog_IsSkipped(repository->catalog);
    // When the catalog was skipped or is not done it names no build, and null removes the
    // expectation. This is set before each start because the id is checked while the metafile
    // loads.
    MetaFile_SetExpectedId(document->metafile, named ? Catalog_GetId(repository->catalog) : nullptr);
    MetaFile_Start(document->metafile, url.c_str(), Repository_NeedsAuthentication(repository, url.c_str()));
}

// Synchronize: before the first file of the new build replaces an old one, the state file records the update, so
// that a run ending on the way leaves a tree that the state says is between builds and the next run completes; a
// record that cannot be written leaves the whole tree as it is.
void StartRecord(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    // This has to be taken before TickRecord overwrites the recorded id with the new build's.
    // ApplyMask reads it later to keep the automatic mask off after an interrupted update.
    repository->resumesUpdate = Repository_IsBetweenBuilds(repository);
    repository->saveRetryTime = 0;
    repository->saveFailures = 0;
    if (!repository->metafileSave)
        RepositoryPipeline_Next(pipeline);
}

void TickRecord(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    if (pipeline->tickTime < repository->saveRetryTime)
        return;
    const std::string path = Repository_GetUpdateRecordPath(repository);
    const char *id = RepositoryMetaFile_GetId(&repository->remoteMetaFile);
    // With no place for a record or no id to write there is nothing to record, and the pipeline
    // goes on.
    if (path.empty() || id == nullptr) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    uint32_t osError = 0;
    // The id in memory is changed only after the file was written, so the two agree. On failure
    // the step stays current and tries again at the time SaveFailed sets.
    if (SaveText(path.c_str(), id, &osError)) {
        repository->updating = id;
        RepositoryPipeline_Next(pipeline);
        return;
    }
    SaveFailed(repository, pipeline, osError, path);
}

// Synchronize 2: the copy.
void StartCopy(RepositoryPipeline *, RepositoryStep *step) {
    // Repository_ApplyConfig both configures and starts the copy, so there is no separate start in
    // this step.
    if (!Repository_ApplyConfig(step->repository))
        Repository_ConfigError(step->repository, "Copy configuration failed");
}

void TickCopy(RepositoryPipeline *pipeline, RepositoryStep *step) {
    StorageCopy *copy = step->repository->copy;
    // The tick comes before the test, so a copy that finishes during this tick moves the pipeline
    // on without waiting for the next one.
    StorageCopy_Tick(copy);
    if (StorageCopy_IsDone(copy))
        RepositoryPipeline_Next(pipeline);
}

// Synchronize 3: the apply copy.
void StartApply(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    // The flag is set by ApplyConfigTo for in-place delta updates, where the new pieces were
    // gathered in the pending storage. In every other case the main copy has already put the files
    // where they belong.
    if (!repository->apply) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    StorageCopy_Start(repository->applyCopy);
    repository->configured = true;
}

void TickApply(RepositoryPipeline *pipeline, RepositoryStep *step) {
    StorageCopy *copy = step->repository->applyCopy;
    StorageCopy_Tick(copy);
    if (StorageCopy_IsDone(copy))
        RepositoryPipeline_Next(pipeline);
}

// Synchronize: the new build reaches the disk before anything of the old one goes or it is recorded as installed.
void StartCommit(RepositoryPipeline *, RepositoryStep *step) {
    // Zero lets the first tick commit at once, whatever retry time an earlier run left behind.
    step->repository->commitRetryTime = 0;
}

void TickCommit(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    // Committing is an operation of the file back end. For a local storage of another kind there
    // is nothing to call, and the step ends.
    if (Storage_GetOps(&repository->local) != StorageFile_GetOps()) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    if (pipeline->tickTime < repository->commitRetryTime)
        return;
    int32_t osError = 0;
    // The pipeline moves on only after a successful commit. The clean-up steps that follow delete
    // old files and the save step records the new build, and both rely on the new files having
    // reached the disk.
    if (StorageFile_Commit(&repository->local, &osError)) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    double next = 0;
    RepositoryErrorPolicy(repository, RepositoryErrorSource_StorageLocal, -1, repository->errorCount,
                          STORAGE_METHOD_PUT, WebError_OS, osError, &next);
    // As in SaveFailed, the retry lies at least 1 past this tick, even if the policy leaves the
    // time at zero.
    repository->commitRetryTime = std::max(next, pipeline->tickTime + 1);
}

// The clean-up steps.
struct CleanupStep : RepositoryStep {
    // Selects the local storage and its clean-up when true, the pending ones when false.
    bool local = true;
    bool erase = false; // Erase's variant: nothing stays, and the walk is the local metafile
};

void StartCleanup(RepositoryPipeline *pipeline, RepositoryStep *base) {
    auto *step = static_cast<CleanupStep *>(base);
    Repository *repository = step->repository;
    Storage *storage = step->local ? &repository->local : &repository->pending;
    const bool installed = Repository_GetLocalId(repository) != nullptr;
    // The step is passed over when clean-up is off, when the storage has no back end, and when a
    // local clean-up or an erase finds no installed build, since its walk would be the local
    // metafile. A pending clean-up during a synchronize needs no installed build, because it walks
    // the remote metafile.
    if (!repository->cleanup || !Storage_HasBackend(storage) || (step->local && !installed) ||
        (!step->local && step->erase && !installed)) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    Repository_Log(repository, "Cleaning %s", step->local ? "local" : "pending");
    StorageCleanup *cleanup = step->local ? repository->cleanupLocal : repository->cleanupPending;
    // The walk names the files that are candidates for deletion. The local storage is walked by
    // the old build's metafile. The pending storage of a synchronize was filled from the new
    // build, so the remote metafile is used there.
    const MetaFile *walk =
        step->local || step->erase ? repository->localMetaFile.metafile : repository->remoteMetaFile.metafile;
    StorageCleanup_SetStorage(cleanup, storage);
    StorageCleanup_SetEventQueue(cleanup, repository->eventQueue);
    StorageCleanup_SetMetaFile(cleanup, walk);
    // Only the local clean-up of a synchronize keeps anything: files that the new build also names
    // must stay. If the old build has files a and b and the new one b and c, only a is removed.
    // Pending data and an erased build are not needed any more, so nothing is kept.
    if (step->local && !step->erase)
        StorageCleanup_SetKeepMetaFile(cleanup, repository->remoteMetaFile.metafile);
    else
        StorageCleanup_KeepNothing(cleanup);
    // The storage, the walk and the keep rule are all set before the start, since the same
    // clean-up object may still carry the settings of an earlier phase.
    StorageCleanup_Start(cleanup);
}

void TickCleanup(RepositoryPipeline *pipeline, RepositoryStep *base) {
    auto *step = static_cast<CleanupStep *>(base);
    StorageCleanup *cleanup = step->local ? step->repository->cleanupLocal : step->repository->cleanupPending;
    StorageCleanup_Tick(cleanup);
    if (StorageCleanup_IsDone(cleanup))
        RepositoryPipeline_Next(pipeline);
}

// The object was allocated as a CleanupStep, so it is cast back to that type before it is deleted.
// This is why these steps have their own destroy function in the table.
void DestroyCleanup(RepositoryStep *step) {
    delete static_cast<CleanupStep *>(step);
}

// Synchronize 6: the remote metafile's body becomes the local metafile, replacing the old one in one rename.
void StartSave(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    // The record step uses the same two fields, so they are cleared here to let the save start
    // without its delays.
    repository->saveRetryTime = 0;
    repository->saveFailures = 0;
    if (!repository->metafileSave) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    Repository_Log(repository, "Saving metafile");
}

void TickSave(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    if (pipeline->tickTime < repository->saveRetryTime)
        return;
    const char *path = nullptr;
    if (!Dictionary_GetStringByKey(repository->configuration, "metafile", &path) || path == nullptr) {
        Repository_ConfigError(repository, "Missing local metafile");
        return;
    }
    // The bytes as fetched are saved, not a text built again from the parsed document. A missing
    // body takes the same path as a failed write, with an OS error of 0.
    const std::vector<uint8_t> *body = MetaFile_GetBody(repository->remoteMetaFile.metafile);
    uint32_t osError = 0;
    if (body != nullptr && SaveBytes(path, body->data(), body->size(), &osError)) {
        // The record goes only after the new metafile is in place. If the run ends between the
        // two, the record names the build that is now installed and no update appears to be under
        // way; the other order would lose the mark while the old metafile still stood.
        EraseUpdateRecord(repository);
        RepositoryPipeline_Next(pipeline);
        return;
    }
    SaveFailed(repository, pipeline, osError, path);
}

// Erase 2: the erase configuration, or the end when nothing is installed.
void StartEraseConfig(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    // With nothing installed the erase is over. Clearing the request ends it here, and the
    // remaining steps are not entered through this one.
    if (Repository_GetLocalId(repository) == nullptr) {
        Repository_SetErase(repository, false);
        return;
    }
    if (!Repository_ApplyEraseConfig(repository)) {
        Repository_ConfigError(repository, "Erase configuration failed");
        return;
    }
    RepositoryPipeline_Next(pipeline);
}

// Erase 5: the local metafile goes last, with its folder when that is left empty.
void StartEraseMetaFile(RepositoryPipeline *pipeline, RepositoryStep *step) {
    // The same setting that governs saving the metafile governs erasing it, so a metafile this
    // repository does not maintain is left in place.
    if (!step->repository->metafileSave) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    Repository_Log(step->repository, "Erasing metafile");
}

void TickEraseMetaFile(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    const char *path = nullptr;
    // A file that is already gone counts as erased. This is tested before the retry time, so a
    // file removed in the meantime ends the step without further waiting.
    if (!Dictionary_GetStringByKey(repository->configuration, "metafile", &path) || path == nullptr ||
        !File_Exists(path)) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    if (pipeline->tickTime < repository->eraseRetryTime)
        return;
    uint32_t osError = 0;
    // The update record lies beside the metafile and is removed first. Left behind, it would keep
    // the folder from being empty and would speak of an update to a build that is gone.
    EraseUpdateRecord(repository);
    if (File_Erase(path, 1, &osError)) {
        const std::string folder(File_GetDirectory(path));
        // Only an emptied folder can be removed.
        std::error_code error;
        // The overload of is_empty with an error code does not throw; on failure it returns false
        // and the folder stays. A folder that cannot be removed is no error, since the metafile
        // itself is gone.
        if (!folder.empty() && File_IsDirectoryFollowLink(folder.c_str()) && std::filesystem::is_empty(folder, error) &&
            File_RemoveDirectory(folder.c_str()))
            Repository_LogVerbose(repository, 0, "Collapse directory (%s)", folder.c_str());
        RepositoryPipeline_Next(pipeline);
        return;
    }
    // The policy writes the retry time straight into the repository, where the test at the top of
    // the next ticks reads it.
    RepositoryErrorPolicy(repository, RepositoryErrorSource_MetaFileLocal, -1, repository->errorCount,
                          STORAGE_METHOD_DELETE, WebError_OS, static_cast<int32_t>(osError),
                          &repository->eraseRetryTime);
}

// Each table holds the destroy, start and tick functions in that order. A null tick, as for the
// erase configuration, marks a step whose whole work is done at its start.
constexpr RepositoryStepOps kRemoteMetaFileOps = {DestroyStep, StartRemoteMetaFile, TickRemoteMetaFile, nullptr};
constexpr RepositoryStepOps kRecordOps = {DestroyStep, StartRecord, TickRecord, nullptr};
constexpr RepositoryStepOps kCopyOps = {DestroyStep, StartCopy, TickCopy, nullptr};
constexpr RepositoryStepOps kApplyOps = {DestroyStep, StartApply, TickApply, nullptr};
constexpr RepositoryStepOps kCommitOps = {DestroyStep, StartCommit, TickCommit, nullptr};
constexpr RepositoryStepOps kCleanupOps = {DestroyCleanup, StartCleanup, TickCleanup, nullptr};
constexpr RepositoryStepOps kSaveOps = {DestroyStep, StartSave, TickSave, nullptr};
constexpr RepositoryStepOps kEraseConfigOps = {DestroyStep, StartEraseConfig, nullptr, nullptr};
constexpr RepositoryStepOps kEraseMetaFileOps = {DestroyStep, StartEraseMetaFile, TickEraseMetaFile, nullptr};

// The step is handed to the pipeline's list and is later freed by the destroy function of its own
// table, so the table must match the type allocated here.
void AddStep(Repository *repository, RepositoryPipeline *pipeline, const RepositoryStepOps *ops) {
    auto *step = new RepositoryStep;
    step->ops = ops;
    step->repository = repository;
    pipeline->steps.push_back(step);
}

void AddCleanup(Repository *repository, RepositoryPipeline *pipeline, bool local, bool erase) {
    auto *step = new CleanupStep;
    step->ops = &kCleanupOps;
    step->repository = repository;
    step->local = local;
    step->erase = erase;
    pipeline->steps.push_back(step);
}

} // namespace

std::string Repository_GetUpdateRecordPath(Repository *repository) {
    const char *path = nullptr;
    if (!repository->hasLocalMetafile || !Dictionary_GetStringByKey(repository->configuration, "metafile", &path) ||
        path == nullptr || *path == '\0')
        return {};
    // The record sits next to the metafile under a longer name: "build.meta" gives
    // "build.meta.update". The result is empty when there is no local metafile, and callers take
    // that as no record at all.
    return std::string(path) + ".update";
}

void Repository_LoadUpdateRecord(Repository *repository) {
    // Cleared first, so that a missing record leaves no id from an earlier load. TickLocalMetaFile
    // calls this once the local metafile has settled.
    repository->updating.clear();
    const std::string path = Repository_GetUpdateRecordPath(repository);
    if (path.empty() || !File_Exists(path.c_str()))
        return;
    ObjectLog log;
    ObjectLog_Init(&log, "Repository", nullptr);
    std::string text;
    File_LoadDocument(path.c_str(), &log, [&text](Stream *stream) {
        // A build id is one short path segment; more than a page is no record of ours and is read as far as that.
        char buffer[4096];
        // One read fills at most the buffer, and the id is assigned with its length since the
        // bytes carry no terminator. An empty file leaves the text empty, which is handled below.
        const int32_t count = Stream_Read(stream, buffer, sizeof buffer);
        if (count > 0)
            text.assign(buffer, static_cast<size_t>(count));
        return true;
    });
    // Unreadable or empty, the record still says that an update began: it names no build the tree could be.
    repository->updating = text.empty() ? std::string("?") : text;
}

bool Repository_IsBetweenBuilds(Repository *repository) {
    if (repository->updating.empty())
        return false;
    const char *localId = Repository_GetLocalId(repository);
    // A recorded id that differs from the installed one means an update began and did not finish.
    // With "B2" recorded, an installed "b2" gives false, as case is ignored, while "b1" or no
    // installed build gives true.
    return localId == nullptr || !Str_EqualNoCase(localId, repository->updating.c_str());
}

void RepositorySync_Build(Repository *repository, RepositoryPipeline *pipeline) {
    // The order protects the installed build: the record is written before any file changes, the
    // commit comes before the clean-ups delete old files, and the new metafile is saved last. A
    // run that ends early therefore leaves the old metafile and the record to show it.
    for (const RepositoryStepOps *ops : {&kRemoteMetaFileOps, &kRecordOps, &kCopyOps, &kApplyOps, &kCommitOps})
        AddStep(repository, pipeline, ops);
    AddCleanup(repository, pipeline, true, false);
    AddCleanup(repository, pipeline, false, false);
    AddStep(repository, pipeline, &kSaveOps);
    RepositoryPipeline_BuildFinish(repository, pipeline, REPOSITORY_ACTIONFLAG_SYNC);
}

// The local metafile is loaded first, with the step borrowed from the Refresh pipeline, because it
// lists the files to delete. It is erased last, so an erase that was interrupted can load it again
// and continue.
void RepositoryErase_Build(Repository *repository, RepositoryPipeline *pipeline) {
    AddStep(repository, pipeline, RepositoryRefresh_LocalMetaFileOps());
    AddStep(repository, pipeline, &kEraseConfigOps);
    AddCleanup(repository, pipeline, true, true);
    AddCleanup(repository, pipeline, false, true);
    AddStep(repository, pipeline, &kEraseMetaFileOps);
    RepositoryPipeline_BuildFinish(repository, pipeline, REPOSITORY_ACTIONFLAG_ERASE);
}

// ---- Status ----

namespace {

Dictionary *Child(Dictionary *status, const char *key) {
    Dictionary *child = nullptr;
    // The child stays part of the status dictionary, which is why none of the callers releases it.
    Dictionary_EnsureDictionaryByKey(status, key, nullptr, &child);
    return child;
}

void AddMeters(Dictionary *status, const char *prefix, MeterPair *pair) {
    int64_t read = 0, write = 0;
    // Builds each key from the prefix and the name, so "local" and "ReadBytes" give
    // "localReadBytes". The two variables are filled again by each meter call and must be stored
    // before the next one.
    const auto put = [&](const char *name, int64_t value) {
        Dictionary_SetInt64ByKey(status, (std::string(prefix) + name).c_str(), value);
    };
    MeterPair_GetBytes(pair, &read, &write);
    put("ReadBytes", read);
    put("WriteBytes", write);
    MeterPair_GetSpeed(pair, &read, &write);
    put("ReadSpeed", read);
    put("WriteSpeed", write);
    MeterPair_GetMaxSpeed(pair, &read, &write);
    put("MaxReadSpeed", read);
    put("MaxWriteSpeed", write);
}

} // namespace

void RepositorySync_GetStatus(Repository *repository, Dictionary *status) {
    AddMeters(status, "local", &repository->localMeters);
    AddMeters(status, "remote", &repository->remoteMeters);
    // The copies' own status first (written again below under their keys), for the piece counters.
    Dictionary *copy = Dictionary_Create();
    Dictionary *apply = Dictionary_Create();
    StorageCopy_GetStatus(repository->copy, copy);
    StorageCopy_GetStatus(repository->applyCopy, apply);
    // The counters of both copies are added: 100 pieces written by the main copy and 40 by the
    // apply copy show as 140. The apply copy counts only when this run uses it, so figures left
    // from an earlier run stay out. A key a copy does not report adds zero.
    for (const char *key : {"piecesTotal", "piecesSkipped", "piecesWritten", "piecesMasked", "piecesComplete"}) {
        int64_t value = 0, applied = 0;
        Dictionary_GetInt64ByKey(copy, key, &value);
        if (repository->apply)
            Dictionary_GetInt64ByKey(apply, key, &applied);
        Dictionary_SetInt64ByKey(status, key, value + applied);
    }
    double sum = 0;
    int32_t averages = 0;
    for (StorageCopy *each : {repository->copy, repository->applyCopy}) {
        if (each == repository->applyCopy && !repository->apply)
            continue;
        const double average = StorageCopy_GetPieceAverageTime(each);
        // A negative average means that the copy has none to give, and it is left out of the mean.
        // Averages of 0.4 and 0.6 give 0.5, a single one is shown as it is, and none at all gives
        // 0.
        if (average >= 0) {
            sum += average;
            ++averages;
        }
    }
    Dictionary_SetFloat64ByKey(status, "pieceAverageTime", averages > 0 ? sum / averages : 0);
    Dictionary_Release(&copy);
    Dictionary_Release(&apply);
    MetaFile_GetStatus(repository->localMetaFile.metafile, Child(status, "localMetaFile"));
    MetaFile_GetStatus(repository->remoteMetaFile.metafile, Child(status, "remoteMetaFile"));
    Alias_GetStatus(repository->alias, Child(status, "alias"));
    Catalog_GetStatus(repository->catalog, Child(status, "catalog"));
    StorageDelta_GetStatus(repository->delta, Child(status, "delta"));
    StorageCopy_GetStatus(repository->copy, Child(status, "copy"));
    StorageCopy_GetStatus(repository->applyCopy, Child(status, "apply"));
    Dictionary *cleanup = Child(status, "cleanup");
    StorageCleanup *local = repository->cleanupLocal;
    StorageCleanup *pending = repository->cleanupPending;
    if (Storage_HasBackend(&repository->pending)) {
        // Progress is taken over the items of both clean-ups together, not as the mean of two
        // ratios: 30 of 100 and 10 of 60 give 40 / 160 = 0.25. The remaining time is the longer of
        // the two.
        const int32_t total = StorageCleanup_GetItemsTotal(local) + StorageCleanup_GetItemsTotal(pending);
        const int32_t done = StorageCleanup_GetItemsComplete(local) + StorageCleanup_GetItemsComplete(pending);
        Dictionary_SetFloat64ByKey(
            cleanup, "remainingTime",
            std::max(StorageCleanup_GetRemainingTime(local), StorageCleanup_GetRemainingTime(pending)));
        Dictionary_SetFloat64ByKey(cleanup, "progress", total > 0 ? static_cast<double>(done) / total : 0);
    } else {
        // Without a pending storage only the local clean-up counts. The divisor is at least 1, so
        // a clean-up that has no items yet gives 0 and no division by zero.
        Dictionary_SetFloat64ByKey(cleanup, "remainingTime", StorageCleanup_GetRemainingTime(local));
        Dictionary_SetFloat64ByKey(cleanup, "progress",
                                   static_cast<double>(StorageCleanup_GetItemsComplete(local)) /
                                       std::max(1, StorageCleanup_GetItemsTotal(local)));
    }
    StorageCleanup_GetStatus(local, Child(status, "cleanupLocal"));
    StorageCleanup_GetStatus(pending, Child(status, "cleanupPending"));
    Storage_GetStatus(&repository->local, Child(status, "local"));
    Dictionary *remotes = nullptr;
    if (Dictionary_EnsureListByKey(status, "remote", nullptr, &remotes)) {
        // The status dictionary may be filled repeatedly. Clearing the list first keeps it at one
        // entry for each storage instead of growing with every call, and the request list below is
        // treated the same way.
        Dictionary_Clear(remotes);
        for (Storage *storage : repository->remoteStorages) {
            Dictionary *child = nullptr;
            Dictionary_AddDictionary(remotes, nullptr, &child, nullptr);
            Storage_GetStatus(storage, child);
        }
    }
    Storage_GetStatus(&repository->pending, Child(status, "pending"));
    Dictionary *requests = nullptr;
    if (Dictionary_EnsureListByKey(status, "requests", nullptr, &requests)) {
        Dictionary_Clear(requests);
        // The entries follow the order of the pool. An idle slot with a resume time in the future
        // is one resting after errors, which the active mark alone would not show.
        for (const RepositoryRequestSlot &slot : repository->requests) {
            Dictionary *child = nullptr;
            Dictionary_AddDictionary(requests, nullptr, &child, nullptr);
            Dictionary_SetBooleanByKey(child, "active", slot.active);
            Dictionary_SetFloat64ByKey(child, "resumeTime", slot.resumeTime);
            Dictionary_SetInt64ByKey(child, "index", StorageRequest_GetIndex(slot.request));
            Dictionary_SetInt64ByKey(child, "state", StorageRequest_GetCopyState(slot.request));
            Dictionary_SetBooleanByKey(child, "allowVCDiff", StorageRequest_IsDeltaAllowed(slot.request));
        }
    }
}
