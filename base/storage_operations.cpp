// Storage operations: each read, write, erase and file completion is a chain of steps run one at a time on the
// storage's pool, ending in one completion posted to the owner's event queue.
#include <cstring>

#include "base/storage.h"
#include "base/storage_internal.h"
#include "core/check.h"
#include "core/eventqueue.h"
#include "core/threadpool.h"

namespace {

// The event that completes an operation on the owner's thread.
struct StorageCompleteEvent {
    uint32_t tag;
    int32_t error;
    int32_t detail;
    StorageCompletion callback;
    void *user;
    StorageRequest *request;
    // The record stays allocated until DeliverCompletion has run the callback, so the callback may
    // still use it.
    StorageOperations *operation;
};
// The event is posted by value with its full size, so a field added above must still leave it
// within the queue's limit for one event.
static_assert(sizeof(StorageCompleteEvent) <= EVENTQUEUE_MAX_DATA);

// The event that asks the owner for a delta's source.
struct StorageCallbackEvent {
    uint32_t tag;
    StorageOperations *operation;
    StorageRequest *request;
};

// STORAGE_FLAG_PAD is left out on purpose: padding is a layout of plain data, which StepPadding
// can change and a digest may cover, while these three have to be off first.
constexpr uint8_t kEncodings = STORAGE_FLAG_GZIP | STORAGE_FLAG_AES256 | STORAGE_FLAG_VCDIFF;

void RunCurrentStep(StorageOperations *operation);
void PostCompletion(StorageOperations *operation, int32_t error, int32_t detail);

// Runs the front step and, while each one ends before its call returns, the ones after it, on this thread; returns
// when a step waits (its call returned before it ended) or the operation has ended.
void RunSteps(StorageOperations *operation) {
    for (;;) {
        // Set before the call, because a step that ends inside it looks for Running. Were it still
        // Idle, the end would be taken for that of a waiting step and the next one would start
        // nested in this call.
        operation->runState.store(StorageRunState::Running, std::memory_order_relaxed);
        RunCurrentStep(operation);
        StorageRunState state = StorageRunState::Running;
        // Once Idle is published the thread that ends the step may end and free the operation: no touching it then.
        if (operation->runState.compare_exchange_strong(state, StorageRunState::Idle, std::memory_order_acq_rel,
                                                        std::memory_order_acquire))
            return;
        // The failed exchange has left the value it found in `state`: Continue goes round the
        // loop, Done ends here. Posting waits until the call has returned, since the owner frees
        // the operation on delivery and the call might still be using it.
        if (state == StorageRunState::Done)
            return PostCompletion(operation, operation->endError, operation->endDetail);
    }
}

// Leaves what follows the step to the thread inside the step's call, when there is one; the release publishes the
// step's results to it.
bool HandToRunningThread(StorageOperations *operation, StorageRunState next) {
    // The exchange succeeds from Running alone; on Idle it changes nothing and the caller has to
    // carry the operation on itself. It must be the strong form: a spurious failure would look
    // like Idle and set a second thread on the same operation.
    StorageRunState state = StorageRunState::Running;
    return operation->runState.compare_exchange_strong(state, next, std::memory_order_acq_rel,
                                                       std::memory_order_acquire);
}

void RunStepJob(void *user) {
    RunSteps(static_cast<StorageOperations *>(user));
}

// From here the pool thread owns the operation, so the caller must not touch its steps afterwards.
// A job that was not queued would leave the operation without a completion and its count in
// pendingRequests standing, hence the check.
void Enqueue(StorageOperations *operation) {
    CHECK_ASSERT(quillet_threadpool_enqueue(operation->storage->pool, operation, RunStepJob),
                 "Storage step not queued");
}

// How a step ends on the thread that runs it: the next step may go on here instead of through the
// pool. A step calls it once and as its last act, as a second call would pop a step that has not
// run.
void Finish(StorageOperations *operation, int32_t error, int32_t detail) {
    StorageOperations_CompleteStep(operation, error, detail, false);
}

void DeliverCompletion(void *user, void *data) {
    Storage *storage = static_cast<Storage *>(user);
    StorageCompleteEvent event;
    memcpy(&event, data, sizeof event);
    CHECK_TAG(data, STORAGECOMPLETEEVENT_CLASS_ID, event.tag);
    // The callback comes first, while the operation is still listed and counted in
    // pendingRequests, so StorageOperations_GetStorage and StorageOperations_GetRequest work
    // inside it. The pointer is dead once this handler returns.
    if (event.callback != nullptr)
        event.callback(event.operation, event.user, event.request, event.error, event.detail);
    // The stored iterator removes the entry without a search and stays valid while other
    // operations come and go. It lives in the operation, so the erase has to precede the delete.
    storage->operations.erase(event.operation->place);
    delete event.operation;
    storage->pendingRequests--;
}

// Must run once for an operation, after its last step: the delivery of this event deletes the
// record.
void PostCompletion(StorageOperations *operation, int32_t error, int32_t detail) {
    StorageCompleteEvent event{STORAGECOMPLETEEVENT_CLASS_ID,
                               error,
                               detail,
                               operation->callback,
                               operation->user,
                               operation->request,
                               operation};
    // Read before the post: once the event is queued, the owner's thread may deliver it and free
    // the operation at any moment.
    Storage *storage = operation->storage;
    EVENTQUEUE_POST(storage->queue, storage, &event, sizeof event, DeliverCompletion);
}

// Runs where the owner's queue is dispatched, with the DeltaSource step still at the front. The
// owner's function gets the operation so that it can end that step through
// StorageOperations_Complete, at once or later; without a function the step fails here, or the
// operation would wait forever.
void DeliverDeltaSource(void *user, void *data) {
    Storage *storage = static_cast<Storage *>(user);
    StorageCallbackEvent event;
    memcpy(&event, data, sizeof event);
    CHECK_TAG(data, STORAGECALLBACKEVENT_CLASS_ID, event.tag);
    void *callbackUser = nullptr;
    StorageDeltaSourceFunction function = nullptr;
    if (Callback_GetAs(&storage->deltaSource, &callbackUser, &function))
        function(event.operation, callbackUser, event.request, event.operation);
    else
        StorageOperations_Complete(event.operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

// Three ways out: the step ends at once for data that is not enciphered, it parks the operation
// until a password comes, or it ends with the decryption's result.
void StepDecipher(StorageOperations *operation, StorageRequest *request) {
    if (!StorageRequest_HasFlag(request, STORAGE_FLAG_AES256))
        return Finish(operation, 0, 0);
    Storage *storage = operation->storage;
    uint32_t serial = 0;
    StoragePasswordTrust trust = StoragePasswordTrust::Untried;
    // Password, serial and trust are fetched in one call, so that a later confirmation or refusal
    // names the very password used here, even if another has replaced it since.
    std::string password = Storage_GetPasswordForUse(storage, &serial, &trust);
    // A container without a key check would take the password a piece has already refused: ask for another first.
    const bool unchecked = StorageRequest_GetKeyCheckLength(request) == 0;
    // A refusal counts for containers without a key check alone. One that has a check gets the
    // password tried all the same, since its own check gives the verdict.
    const bool refused = unchecked && trust == StoragePasswordTrust::Refused;
    const int32_t result = refused ? STORAGE_DECRYPT_PASSWORD
                                   : StorageRequest_DecryptAes256(request, 256, password.data(), password.size());
    // An empty password counts as none tried, so the first question is not reported as a refusal.
    // A password skipped because it was refused before does count.
    const bool tried = !password.empty() || refused;
    // The local copy is overwritten before any of the returns below; its length was already taken
    // into account above.
    std::fill(password.begin(), password.end(), '\0');
    if (result == STORAGE_DECRYPT_PASSWORD) {
        if (Storage_IsStopped(storage))
            return Finish(operation, WebError_Storage, STORAGE_DETAIL_STOPPED);
        // The step is not ended: Decipher stays at the front, and StorageOperations_Rerun later
        // runs it again from the top with the password then current.
        return Storage_RequestPassword(storage, operation, tried || operation->passwordAnswered, serial);
    }
    // The mark outlives this step. A matching digest in StepDigest then confirms the serial, and a
    // failure in inflating, delta decoding or digesting lets StorageOperations_CompleteStep refuse
    // it.
    if (result == STORAGE_DECRYPT_OK && unchecked && trust != StoragePasswordTrust::Confirmed) {
        operation->passwordUnchecked = true;
        operation->passwordSerial = serial;
    }
    Finish(operation, result != STORAGE_DECRYPT_OK ? WebError_Storage : 0, result);
}

// Settles the flags that the later steps go by. They come from the piece's own header where a
// piece back end has one, and otherwise from the storage's settings.
void StepHeader(StorageOperations *operation, StorageRequest *request) {
    Storage *storage = operation->storage;
    uint8_t flags = Storage_GetFlags(storage);
    // The delta flag survives only if the storage has it and the request allows a delta. With it
    // cleared, the DeltaSource step passes without asking the owner.
    if (!StorageRequest_IsDeltaAllowed(request) || !(flags & STORAGE_FLAG_VCDIFF))
        flags &= (uint8_t)~STORAGE_FLAG_VCDIFF;
    if (Storage_IsPieceBackend(storage)) {
        switch (StorageRequest_ReadPieceHeader(request)) {
        case PieceHeaderResult::Read:
            return Finish(operation, 0, 0);
        case PieceHeaderResult::Malformed:
            return Finish(operation, WebError_Storage, STORAGE_DECRYPT_MALFORMED);
        case PieceHeaderResult::None:
            break;
        }
    }
    StorageRequest_SetFlags(request, flags);
    Finish(operation, 0, 0);
}

// Laying out again data that is still compressed, enciphered or a delta would scramble it.
void StepPadding(StorageOperations *operation, StorageRequest *request, bool padded) {
    // Data already in the wanted layout passes, even when still encoded, since nothing has to
    // move.
    if (StorageRequest_HasFlag(request, STORAGE_FLAG_PAD) == padded)
        return Finish(operation, 0, 0);
    // For example, an unpadded piece that is still gzip compressed, put into a storage with both
    // STORAGE_FLAG_GZIP and STORAGE_FLAG_PAD, ends here instead of being written with a wrong
    // layout.
    if (StorageRequest_HasFlag(request, kEncodings))
        return Finish(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
    if (padded)
        StorageRequest_AddPadding(request);
    else
        StorageRequest_RemovePadding(request);
    Finish(operation, 0, 0);
}

// Runs after the reads and before any transform, so the cache receives the bytes as the back end
// holds them, still encoded. Storage_Get copies a hit back to the same place, and the later steps
// treat cached and read members alike.
void StepCacheStore(StorageOperations *operation, StorageRequest *request) {
    for (PieceMember &member : StorageRequest_GetMembers(request)) {
        if (member.Cached || member.Length <= 0)
            continue;
        // Two offsets are in play: PaddedOffset places the member in the request's buffer,
        // ContentOffset is its key in the cache.
        uint8_t *bytes = StorageRequest_GetBuffer(request, member.PaddedOffset);
        if (bytes != nullptr)
            operation->cache.store(operation->cache.context, member.ContentOffset, bytes, member.Length);
        StorageRequest_ReleaseBuffer(request, &bytes);
    }
    Finish(operation, 0, 0);
}

void StepDigest(StorageOperations *operation, StorageRequest *request) {
    // An encoding no step could take off (a delta without a source) leaves nothing a digest could match.
    if (StorageRequest_HasFlag(request, kEncodings))
        return Finish(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
    int32_t piece = -1;
    switch (StorageRequest_CheckDigests(request, &piece)) {
    case DigestCheck::Match:
        // The one place that confirms a password: a match shows that the key was right.
        if (operation->passwordUnchecked)
            Storage_ConfirmPassword(operation->storage, operation->passwordSerial);
        return Finish(operation, 0, 0);
    case DigestCheck::Short:
        Storage_Log(operation->storage, "Not enough bytes to calculate digest (%d)", piece);
        break;
    case DigestCheck::Mismatch:
        break;
    }
    // Too few bytes and a wrong digest end alike. With an unchecked password in use,
    // StorageOperations_CompleteStep may turn this error into a password failure.
    Finish(operation, WebError_HashFailure, 0);
}

// Starts the front step and may return before it has ended. Whatever ends it, now or later, must
// reach StorageOperations_CompleteStep exactly once.
void RunCurrentStep(StorageOperations *operation) {
    CHECK_ASSERT(!operation->steps.empty(), "Storage operation without a step");
    // Copied, because ending the step pops or clears the queue and would leave a reference
    // dangling.
    const StorageStep step = operation->steps.front();
    Storage *storage = operation->storage;
    StorageRequest *request = step.request;
    const BackendOps *ops = storage->ops;
    // Only the steps that call through `ops` need a back end; the transforms work on the request's
    // own data and go on after a close.
    switch (step.kind) {
    case StorageStepKind::BackendRead:
    case StorageStepKind::BackendWrite:
    case StorageStepKind::ErasePiece:
    case StorageStepKind::EraseFile:
    case StorageStepKind::CompleteFile:
        // The back end went away (a close while the operation ran): nothing can do the step.
        if (storage->backend == nullptr)
            return Finish(operation, WebError_Storage, STORAGE_DETAIL_STOPPED);
        break;
    default:
        break;
    }
    switch (step.kind) {
    case StorageStepKind::BackendRead:
        // The back end receives the operation as its handle for ending the step. It may do so
        // during this call or later from another thread; RunSteps handles both.
        return ops->read(storage->backend, request, &StorageRequest_GetMembers(request)[step.member], operation);
    case StorageStepKind::BackendWrite:
        return ops->write(storage->backend, request, &StorageRequest_GetMembers(request)[step.member], operation);
    case StorageStepKind::ErasePiece:
        return ops->erasePiece(storage->backend, static_cast<const MetaFile *>(step.target), step.index, operation);
    case StorageStepKind::EraseFile:
        return ops->eraseFile(storage->backend, static_cast<const FileListMember *>(step.target), operation);
    case StorageStepKind::CompleteFile:
        return ops->completeFile(storage->backend, static_cast<const FileListMember *>(step.target), operation);
    case StorageStepKind::CacheStore:
        return StepCacheStore(operation, request);
    case StorageStepKind::Header:
        return StepHeader(operation, request);
    case StorageStepKind::Decipher:
        return StepDecipher(operation, request);
    case StorageStepKind::Inflate: {
        if (!StorageRequest_HasFlag(request, STORAGE_FLAG_GZIP))
            return Finish(operation, 0, 0);
        // Inflating beneath a cipher that is to stay would leave data that no step can encipher again.
        if (StorageRequest_HasFlag(request, STORAGE_FLAG_AES256))
            return Finish(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
        const int32_t status = StorageRequest_Inflate(request);
        return Finish(operation, status != 0 ? WebError_Compression : 0, status);
    }
    case StorageStepKind::DeltaSource: {
        if (!StorageRequest_HasFlag(request, STORAGE_FLAG_VCDIFF))
            return Finish(operation, 0, 0);
        StorageCallbackEvent event{STORAGECALLBACKEVENT_CLASS_ID, operation, request};
        // The step stays open after this return, and the pool thread is free for other work. If
        // the owner answers before RunSteps has published Idle, the answer is left as Continue and
        // this thread goes on with it.
        EVENTQUEUE_POST(storage->queue, storage, &event, sizeof event, DeliverDeltaSource);
        return;
    }
    // By now the steps between DeltaSource and this one have decoded the source request; this step
    // works on the request that holds the delta.
    case StorageStepKind::ApplyDelta:
        return Finish(operation, StorageRequest_DecodeDelta(request) ? 0 : WebError_VCDiff, 0);
    case StorageStepKind::Pad:
        return StepPadding(operation, request, true);
    case StorageStepKind::RemovePadding:
        return StepPadding(operation, request, false);
    case StorageStepKind::Compress:
        // No step compresses: data is written compressed only when it arrived so.
        return Finish(operation, StorageRequest_HasFlag(request, STORAGE_FLAG_GZIP) ? 0 : STORAGE_ERROR_NOT_IMPLEMENTED,
                      0);
    // As with compression, this only verifies that the data arrived enciphered and still is.
    case StorageStepKind::Encipher:
        return Finish(operation,
                      StorageRequest_HasFlag(request, STORAGE_FLAG_AES256) ? 0 : STORAGE_ERROR_NOT_IMPLEMENTED, 0);
    case StorageStepKind::Digest:
        return StepDigest(operation, request);
    }
}

// Counts and lists the operation; DeliverCompletion undoes both on the owner's thread. The list is
// changed without a lock here, so operations have to be started on that thread too.
StorageOperations *CreateOperation(Storage *storage, StorageRequest *request, void *user, StorageCompletion callback) {
    storage->pendingRequests++;
    auto *operation = new StorageOperations;
    operation->storage = storage;
    operation->request = request;
    operation->user = user;
    operation->callback = callback;
    operation->place = storage->operations.insert(storage->operations.end(), operation);
    return operation;
}

// stepCount grows with each step added and does not fall when steps are popped, so it keeps the
// length of the whole chain.
void AddStep(StorageOperations *operation, StorageStepKind kind, StorageRequest *request) {
    operation->steps.push_back({kind, request, 0, nullptr, 0});
    operation->stepCount++;
}

// The steps that bring the request's data into the encodings of the target flags.
void AddTransformSteps(StorageOperations *operation, StorageRequest *request, uint8_t target) {
    // Encodings come off from the outside in: cipher, compression, delta, then padding, which
    // needs plain data. The steps are chained without looking at the request's flags, because a
    // read learns them only in its Header step; each step then checks for itself whether it has
    // work.
    if (!(target & STORAGE_FLAG_AES256))
        AddStep(operation, StorageStepKind::Decipher, request);
    if (!(target & STORAGE_FLAG_GZIP))
        AddStep(operation, StorageStepKind::Inflate, request);
    StorageRequest *source = StorageRequest_GetSource(request);
    if (source != nullptr && !(target & STORAGE_FLAG_VCDIFF) &&
        (Storage_GetFlags(operation->storage) & STORAGE_FLAG_VCDIFF)) {
        AddStep(operation, StorageStepKind::DeltaSource, request);
        // Target 0 decodes the source completely, including a source of its own. For a request A
        // with source B and target 0 the chain is: Decipher A, Inflate A, DeltaSource A, Decipher
        // B, Inflate B, RemovePadding B, ApplyDelta A, RemovePadding A.
        AddTransformSteps(operation, source, 0);
        AddStep(operation, StorageStepKind::ApplyDelta, request);
    }
    AddStep(operation, (target & STORAGE_FLAG_PAD) ? StorageStepKind::Pad : StorageStepKind::RemovePadding, request);
    if (target & STORAGE_FLAG_GZIP)
        AddStep(operation, StorageStepKind::Compress, request);
    if (target & STORAGE_FLAG_AES256)
        AddStep(operation, StorageStepKind::Encipher, request);
}

// These operations carry no request, so the callback receives null for it. The target is kept as a
// bare pointer and must stay alive until the completion. True means queued; failures arrive
// through the callback.
bool OneStep(Storage *storage, StorageStepKind kind, const void *target, int32_t index, void *user,
             StorageCompletion callback) {
    CHECK_POINTER(storage->backend);
    StorageOperations *operation = CreateOperation(storage, nullptr, user, callback);
    operation->steps.push_back({kind, nullptr, 0, target, index});
    operation->stepCount++;
    Enqueue(operation);
    return true;
}

Storage *CheckStorage(Storage *storage) {
    CHECK_POINTER(storage);
    CHECK_TAG(storage, STORAGE_CLASS_ID, storage->header.ClassId);
    return storage;
}

} // namespace

// Cache lookups happen here on the caller's thread; everything after them runs on the pool. True
// says only that the chain was queued, and the request has to live until the callback.
bool Storage_Get(Storage *storage, StorageRequest *request, const StorageCache *cache, void *user,
                 StorageCompletion callback) {
    Storage *s = CheckStorage(storage);
    CHECK_POINTER(s->backend);
    CHECK_POINTER(request);
    StorageOperations *operation = CreateOperation(s, request, user, callback);
    if (cache != nullptr) {
        // The struct is copied, but its context pointer is used again by the CacheStore step and
        // must stay valid until then.
        operation->cache = *cache;
        operation->hasCache = true;
    }
    StorageRequest_SetStorage(request, s);
    // Starts from zero because each cached member adds its own length below; a reused request
    // would otherwise count them twice.
    StorageRequest_SetLength(request, 0);
    std::vector<PieceMember> &members = StorageRequest_GetMembers(request);
    for (size_t i = 0; i < members.size(); i++) {
        PieceMember &member = members[i];
        if (cache != nullptr && member.Length > 0) {
            uint8_t *bytes = StorageRequest_GetBuffer(request, member.PaddedOffset);
            // A missing buffer counts as a miss, the same as a negative answer from the lookup,
            // and the member is read from the back end.
            const int32_t found =
                bytes != nullptr ? cache->lookup(cache->context, member.ContentOffset, bytes, member.Length) : -1;
            StorageRequest_ReleaseBuffer(request, &bytes);
            if (found >= 0) {
                // A hit must fill the whole member: 16000 bytes found for a member of 16384 stop
                // the program, as the rest of the buffer would hold no valid data.
                if (found != member.Length)
                    FATAL("Cache corrupted");
                member.Cached = true;
                // In a padded storage a member of 1000 bytes with 24 of padding adds 1024,
                // elsewhere 1000.
                StorageRequest_AddLength(request, member.Length + ((s->flags & STORAGE_FLAG_PAD) ? member.Padding : 0));
                continue;
            }
        }
        // Reset explicitly, since StepCacheStore skips members marked as cached and the mark may
        // be left from an earlier read. Members of length zero come here too and get a read step.
        member.Cached = false;
        operation->steps.push_back({StorageStepKind::BackendRead, request, i, nullptr, 0});
        operation->stepCount++;
    }
    if (cache != nullptr)
        AddStep(operation, StorageStepKind::CacheStore, request);
    AddStep(operation, StorageStepKind::Header, request);
    const MetaFile *metafile = StorageRequest_GetMetaFile(request);
    CHECK_POINTER(metafile);
    // The digest decides the final layout: padding is kept or added when the hashes cover it and
    // removed otherwise, and every other encoding comes off.
    AddTransformSteps(operation, request, MetaFile_GetPieceList(metafile)->HashPadding ? STORAGE_FLAG_PAD : 0);
    AddStep(operation, StorageStepKind::Digest, request);
    // Queued last, because a pool thread may start popping steps at once; the chain must be
    // complete by then.
    Enqueue(operation);
    return true;
}

// There is no Header step here, so the request's flags must already describe its data. The
// transforms run ahead of the first write, so data that cannot be brought into the storage's
// encodings fails before anything is written.
bool Storage_Put(Storage *storage, StorageRequest *request, void *user, StorageCompletion callback) {
    Storage *s = CheckStorage(storage);
    CHECK_POINTER(s->backend);
    CHECK_POINTER(request);
    StorageOperations *operation = CreateOperation(s, request, user, callback);
    StorageRequest_SetStorage(request, s);
    AddTransformSteps(operation, request, s->flags);
    const size_t count = StorageRequest_GetMembers(request).size();
    for (size_t i = 0; i < count; i++) {
        operation->steps.push_back({StorageStepKind::BackendWrite, request, i, nullptr, 0});
        operation->stepCount++;
    }
    Enqueue(operation);
    return true;
}

bool Storage_Erase(Storage *storage, const MetaFile *metafile, int32_t index, void *user, StorageCompletion callback) {
    return OneStep(CheckStorage(storage), StorageStepKind::ErasePiece, metafile, index, user, callback);
}

bool Storage_FileErase(Storage *storage, const FileListMember *file, void *user, StorageCompletion callback) {
    return OneStep(CheckStorage(storage), StorageStepKind::EraseFile, file, 0, user, callback);
}

bool Storage_FileComplete(Storage *storage, const FileListMember *file, void *user, StorageCompletion callback) {
    return OneStep(CheckStorage(storage), StorageStepKind::CompleteFile, file, 0, user, callback);
}

// For ends that come from outside the pool, such as the owner's answer with a delta source: the
// next step is queued, so that it does not run on the caller's thread.
void StorageOperations_Complete(StorageOperations *operation, int32_t error, int32_t detail) {
    StorageOperations_CompleteStep(operation, error, detail, true);
}

// Every step ends here. Success pops it and moves on; an error drops the rest of the chain, which
// leads to the completion below. `queue` matters only when no thread is inside the step's call: it
// chooses between the pool and this thread for the next step.
void StorageOperations_CompleteStep(StorageOperations *operation, int32_t error, int32_t detail, bool queue) {
    CHECK_POINTER(operation);
    Storage *storage = operation->storage;
    if (error != 0) {
        operation->steps.clear();
    } else {
        Storage_Touch(storage);
        // Checked even after the last step, so an operation whose work was done while the storage
        // stopped is still reported as stopped.
        if (Storage_IsStopped(storage)) {
            operation->steps.clear();
            error = WebError_Storage;
            detail = STORAGE_DETAIL_STOPPED;
        } else if (!operation->steps.empty()) {
            operation->steps.pop_front();
        }
    }
    if (!operation->steps.empty()) {
        // After a successful hand-over the operation belongs to the running thread and must not be
        // touched here.
        if (HandToRunningThread(operation, StorageRunState::Continue))
            return;
        if (queue)
            Enqueue(operation);
        else
            RunSteps(operation);
        return;
    }
    // Reached once per operation, so a failed chain counts as one error however many steps were
    // dropped.
    if (error != 0)
        storage->errorCount++;
    // Data deciphered with an untrusted password that then fails to decode or to match was most likely deciphered
    // with the wrong key: the failure is reported as the password's, and the next read asks for another.
    if (operation->passwordUnchecked &&
        (error == WebError_Compression || error == WebError_VCDiff || error == WebError_HashFailure) &&
        Storage_RefusePassword(storage, operation->passwordSerial)) {
        // A WebError_HashFailure thus reaches the owner as WebError_Storage with
        // STORAGE_DECRYPT_PASSWORD. If another piece has confirmed the password meanwhile, the
        // refusal answers false and the hash failure stands: the data is at fault, not the key.
        error = WebError_Storage;
        detail = STORAGE_DECRYPT_PASSWORD;
    }
    // Stored before the hand-over, whose release makes them visible to the thread that posts them.
    operation->endError = error;
    operation->endDetail = detail;
    if (!HandToRunningThread(operation, StorageRunState::Done))
        PostCompletion(operation, error, detail);
}

Storage *StorageOperations_GetStorage(const StorageOperations *operation) {
    CHECK_POINTER(operation);
    return operation->storage;
}

// Null for erase and file completion, which have no request.
StorageRequest *StorageOperations_GetRequest(const StorageOperations *operation) {
    CHECK_POINTER(operation);
    return operation->request;
}

// Nothing is popped, so the same step runs again. The hand-over covers an answer that arrives
// while the step that asked has not yet returned.
void StorageOperations_Rerun(StorageOperations *operation) {
    CHECK_POINTER(operation);
    if (!HandToRunningThread(operation, StorageRunState::Continue))
        Enqueue(operation);
}

// Callbacks are not called. No pool thread may still be running a step and no completion event may
// be delivered afterwards, as both would use the freed records.
void Storage_FreeOperations(Storage *storage) {
    for (StorageOperations *operation : storage->operations) {
        delete operation;
        storage->pendingRequests--;
    }
    storage->operations.clear();
}
