// The storage copy. Every storage operation of a request completes on the owner's event queue and re-enters the
// request's state; failed states ask the error callback, whose delayed answers come back through the same queue.
#include "base/storagecopy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/thread.h"

namespace {

constexpr const char *kLogName = "StorageCopy";
constexpr int32_t kMaskedPiecesPerTick = 1000;

struct FileItem {
    StorageCopy *copy;
    const FileListMember *file;
    int32_t errorCount;
    int32_t error, detail;
    double issueTime;
    bool issued;
    std::list<FileItem *>::iterator place;
    int32_t firstPiece, lastPiece; // the pieces that lay out the file
};

// An error callback's answer, handled at once or posted for its time.
struct StorageCopyResponse {
    uint32_t tag;
    StorageRequest *request;
    int32_t response;
};

template <typename F> struct Slot {
    void *user = nullptr;
    F function = nullptr;
};

// The pieces of one digest and length within a run: the first to reach the source read fetches it (owner), the
// others wait until it is written and are then read back from its written copy (writtenAt).
struct SharedPiece {
    int32_t owner = -1;
    int32_t writtenAt = -1;
    std::vector<StorageRequest *> waiters;
};

// One waiting request being filled: a reader laid out as the written piece reads it into the waiter's buffer.
struct ReadBack {
    StorageCopy *copy;
    StorageRequest *reader;
    StorageRequest *waiter;
    int32_t from;
    uint32_t run;
};

} // namespace

struct StorageCopy {
    Class header;
    void *logUser = nullptr;
    StorageCopyLogFunction logFunction = nullptr;
    std::list<FileItem *> items;
    EventQueue *queue = nullptr;
    Storage *target = nullptr;
    Storage *pending = nullptr;
    const MetaFile *metafile = nullptr;
    const MetaFile *local = nullptr;
    PieceQueue *pieces = nullptr;
    const BitField *mask = nullptr;
    size_t fileCursor = 0;
    uint32_t ownerThread = 0;
    uint8_t flags = STORAGECOPY_DEFAULT_FLAGS;
    bool stopped = false, alive = false, piecesDone = false, filesDone = false;
    int32_t requests = 0;
    int32_t fileCompletes = 10;
    int32_t filesInFlight = 0;
    int32_t filesComplete = 0, piecesSkipped = 0, piecesAutoMasked = 0, piecesWritten = 0;
    int32_t maskedCursor = -1;
    int64_t maskedRunning = 0;
    int64_t bytesMasked = 0, bytesSkipped = 0, bytesWritten = 0;
    double pieceCompleteLastTime = 0, fileCompleteLastTime = 0;
    StorageTimeRing pieceTimes;
    double fileWeight = 0.8, pieceWeight = 0.2;
    Slot<StorageCopyErrorFunction> error;
    Slot<StorageCopySourceFunction> source;
    Slot<StorageCopyRequestFunction> request;
    Slot<StorageCopyReleaseFunction> release;
    // Auto-mask: the installed build's pieces by digest, and a request to lay out one of them.
    std::vector<std::pair<std::string, int32_t>> localDigests;
    bool maskComparable = false;
    StorageRequest *maskRequest = nullptr;
    // Pieces of one digest are fetched once a run: keyed by digest and digest-covered length. Readers hold no
    // memory of their own; each borrows the buffer of the request it fills. `run` tells a read-back that outlived
    // its run from a current one.
    std::map<std::string, SharedPiece> shared;
    std::vector<bool> repeated; // pieces whose digest another piece has too; the others never meet one
    bool shareComparable = false;
    std::vector<StorageRequest *> idleReaders;
    // A file is renamed and sized by its completion, which must not meet a read of it: the written pieces being read
    // back (of any run, until their reads end) hold their files' completions, and a read back from a file whose
    // completion is under way waits for its end.
    std::multiset<int32_t> readingFrom;
    std::vector<std::pair<StorageRequest *, int32_t>> heldReadBacks;
    uint32_t run = 0;
    int32_t piecesShared = 0;
};

namespace {

StorageCopy *Check(StorageCopy *copy) {
    CHECK_POINTER(copy);
    CHECK_TAG(copy, STORAGECOPY_CLASS_ID, copy->header.ClassId);
    return copy;
}

const StorageCopy *Check(const StorageCopy *copy) {
    return Check(const_cast<StorageCopy *>(copy));
}

void Log(StorageCopy *copy, const char *format, ...) {
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(copy->logUser, copy->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

// The piece queue's lines go where the copy's go.
void ForwardQueueLog(void *user, const char *format, ...) {
    StorageCopy *copy = static_cast<StorageCopy *>(user);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(copy->logUser, copy->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

void DeleteCopy(void **object) {
    delete static_cast<StorageCopy *>(*object);
    *object = nullptr;
}

Storage *Destination(const StorageCopy *copy) {
    return (copy->flags & STORAGECOPY_FLAG_TO_PENDING) ? copy->pending : copy->target;
}

int32_t DestinationSource(const StorageCopy *copy) {
    return (copy->flags & STORAGECOPY_FLAG_TO_PENDING) ? STORAGECOPY_SOURCE_PENDING : STORAGECOPY_SOURCE_TARGET;
}

int32_t DataLength(const StorageCopy *copy, const StorageRequest *request) {
    return MetaFile_GetPieceDataLength(copy->metafile, StorageRequest_GetIndex(request));
}

void Wake(StorageCopy *copy) {
    Thread_Wake(copy->ownerThread);
}

void ZeroCounts(StorageCopy *copy) {
    const double now = Time_GetMonotonic();
    copy->pieceCompleteLastTime = now;
    copy->fileCompleteLastTime = now;
    copy->filesComplete = copy->piecesSkipped = copy->piecesAutoMasked = copy->piecesWritten = 0;
    copy->bytesSkipped = copy->bytesWritten = copy->bytesMasked = 0;
    copy->maskedCursor = 0;
    copy->maskedRunning = 0;
    copy->filesInFlight = 0;
    copy->piecesShared = 0;
}

void RunState(StorageCopy *copy, StorageRequest *request, int32_t state, bool entering, int32_t error, int32_t detail);
void FailPiece(StorageCopy *copy, StorageRequest *request, int32_t source, int32_t method, int32_t error,
               int32_t detail);
void ReleaseSharedPiece(StorageCopy *copy, StorageRequest *request);

void OnPieceDone(StorageCopy *copy, StorageRequest *request) {
    ReleaseSharedPiece(copy, request);
    const double now = Time_GetMonotonic();
    copy->pieceCompleteLastTime = now;
    if (!StorageRequest_IsSkipped(request) && copy->piecesWritten > 0)
        StorageTimeRing_Add(&copy->pieceTimes, now - StorageRequest_GetStartTime(request));
    StorageRequest_SetErrorCount(request, 0);
    Log(copy, "Piece Complete (%d)", StorageRequest_GetIndex(request));
    PieceQueue_OnPieceComplete(copy->pieces, &request);
    Wake(copy);
}

bool StateEnabled(const StorageCopy *copy, int32_t state) {
    static constexpr uint8_t kBits[5] = {0, STORAGECOPY_FLAG_PENDING, STORAGECOPY_FLAG_EXISTS, STORAGECOPY_FLAG_READ,
                                         STORAGECOPY_FLAG_WRITE};
    return (copy->flags & kBits[state]) != 0;
}

// The first enabled state after the given one, or -1 when none is left.
int32_t NextState(const StorageCopy *copy, int32_t state) {
    for (int32_t next = state + 1; next <= STORAGECOPY_STATE_WRITE; next++)
        if (StateEnabled(copy, next))
            return next;
    return -1;
}

void Advance(StorageCopy *copy, StorageRequest *request) {
    if (StorageRequest_IsSkipped(request))
        return OnPieceDone(copy, request);
    const int32_t next = NextState(copy, StorageRequest_GetCopyState(request));
    if (next < 0)
        return OnPieceDone(copy, request);
    RunState(copy, request, next, true, 0, 0);
}

void Skip(StorageCopy *copy, StorageRequest *request, const char *format) {
    Log(copy, format, StorageRequest_GetIndex(request));
    copy->piecesSkipped++;
    copy->bytesSkipped += DataLength(copy, request);
    StorageRequest_SetSkipped(request, true);
}

// Digests of different algorithms, or of a length the algorithm does not make, never name the same bytes.
bool DigestsComparable(const PieceList *mine, const PieceList *theirs) {
    const HashInterface *hash = PieceList_GetHash(mine);
    return hash != nullptr && hash == PieceList_GetHash(theirs) && mine->DigestLength == (int32_t)hash->kDigestSize &&
           theirs->DigestLength == mine->DigestLength;
}

void IndexLocalDigests(StorageCopy *copy) {
    copy->localDigests.clear();
    copy->maskComparable = false;
    if (copy->local == nullptr || copy->metafile == nullptr || !(copy->flags & STORAGECOPY_FLAG_AUTO_MASK))
        return;
    const PieceList *mine = MetaFile_GetPieceList(copy->metafile);
    const PieceList *theirs = MetaFile_GetPieceList(copy->local);
    if (!DigestsComparable(mine, theirs))
        return;
    copy->maskComparable = true;
    const size_t length = (size_t)theirs->DigestLength;
    copy->localDigests.reserve((size_t)theirs->Count);
    for (int32_t i = 0; i < theirs->Count; i++)
        copy->localDigests.emplace_back(
            std::string(reinterpret_cast<const char *>(theirs->Digests.data()) + (size_t)i * length, length), i);
    std::stable_sort(copy->localDigests.begin(), copy->localDigests.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
}

// True when a piece of the installed build with the same digest covers the same bytes of the same files.
bool AutoMask(StorageCopy *copy, StorageRequest *request) {
    if (!copy->maskComparable)
        return false;
    const PieceList *mine = MetaFile_GetPieceList(copy->metafile);
    const size_t length = (size_t)mine->DigestLength;
    const std::string digest(reinterpret_cast<const char *>(mine->Digests.data()) +
                                 (size_t)StorageRequest_GetIndex(request) * length,
                             length);
    auto range = std::equal_range(copy->localDigests.begin(), copy->localDigests.end(),
                                  std::pair<std::string, int32_t>(digest, 0),
                                  [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
        if (copy->maskRequest == nullptr)
            copy->maskRequest = StorageRequest_Create();
        StorageRequest_Reset(copy->maskRequest);
        StorageRequest_SetMetaFile(copy->maskRequest, copy->local);
        if (!StorageRequest_AddPiece(copy->maskRequest, it->second))
            continue;
        if (StorageRequest_SameMembers(request, copy->maskRequest)) {
            Skip(copy, request, "Piece Skipped (Mask) (%d)");
            copy->piecesAutoMasked++;
            return true;
        }
    }
    return false;
}

// ---- Pieces of one digest ----

// Every run starts with nothing fetched; the readers of the last run go (a read-back still under way frees its own).
void ForgetSharedPieces(StorageCopy *copy) {
    copy->shared.clear();
    copy->heldReadBacks.clear();
    copy->run++;
    for (StorageRequest *&reader : copy->idleReaders)
        StorageRequest_Free(&reader);
    copy->idleReaders.clear();
    copy->shareComparable = false;
    copy->repeated.clear();
    if (copy->metafile == nullptr)
        return;
    const PieceList *list = MetaFile_GetPieceList(copy->metafile);
    copy->shareComparable = DigestsComparable(list, list);
    if (!copy->shareComparable)
        return;
    const size_t length = (size_t)list->DigestLength;
    const auto digest = [&](int32_t index) { return list->Digests.data() + (size_t)index * length; };
    std::vector<int32_t> order((size_t)list->Count);
    for (int32_t i = 0; i < list->Count; i++)
        order[(size_t)i] = i;
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return memcmp(digest(a), digest(b), length) < 0; });
    copy->repeated.assign((size_t)list->Count, false);
    for (size_t i = 1; i < order.size(); i++) {
        if (memcmp(digest(order[i - 1]), digest(order[i]), length) == 0)
            copy->repeated[(size_t)order[i - 1]] = copy->repeated[(size_t)order[i]] = true;
    }
}

// The key under which pieces of the request's digest meet: the digest and the length it covers. False when the piece
// shares nothing: digests that may not name the bytes, or no write that another piece could be read back from.
bool ShareKey(const StorageCopy *copy, StorageRequest *request, std::string *key) {
    if (!copy->shareComparable || !(copy->flags & STORAGECOPY_FLAG_WRITE) || Destination(copy) == nullptr ||
        StorageRequest_GetMetaFile(request) != copy->metafile)
        return false;
    const PieceList *list = MetaFile_GetPieceList(copy->metafile);
    const int32_t index = StorageRequest_GetIndex(request);
    const std::vector<PieceMember> &members = StorageRequest_GetMembers(request);
    if (index < 0 || (size_t)index >= copy->repeated.size() || !copy->repeated[(size_t)index] || members.empty())
        return false;
    int64_t covered = 0;
    for (const PieceMember &member : members)
        covered += member.Length + (list->HashPadding ? member.Padding : 0);
    const size_t length = (size_t)list->DigestLength;
    key->assign(reinterpret_cast<const char *>(list->Digests.data()) + (size_t)index * length, length);
    key->append(std::to_string(covered));
    return true;
}

// The fetching piece leaves its place: written, the entry now points at its copy; else the entry goes. The pieces
// that waited for it are handed back (none when the request fetched nothing).
std::vector<StorageRequest *> TakeWaiters(StorageCopy *copy, StorageRequest *request, bool written) {
    std::vector<StorageRequest *> waiters;
    std::string key;
    if (!ShareKey(copy, request, &key))
        return waiters;
    auto found = copy->shared.find(key);
    const int32_t index = StorageRequest_GetIndex(request);
    if (found == copy->shared.end() || found->second.owner != index)
        return waiters;
    waiters.swap(found->second.waiters);
    if (written) {
        found->second.owner = -1;
        found->second.writtenAt = index;
    } else {
        copy->shared.erase(found);
    }
    return waiters;
}

void StartReadBack(StorageCopy *copy, StorageRequest *waiter, int32_t from);

// At the source read: true when the piece waits for another piece of its digest, or is read back from its written
// copy, instead of being fetched; false when this piece is the one to fetch.
bool TakeSharedPiece(StorageCopy *copy, StorageRequest *request) {
    std::string key;
    if (!ShareKey(copy, request, &key))
        return false;
    const int32_t index = StorageRequest_GetIndex(request);
    SharedPiece &piece = copy->shared[key];
    if (piece.owner < 0 && piece.writtenAt < 0)
        piece.owner = index;
    if (piece.owner == index)
        return false;
    if (piece.owner >= 0) {
        piece.waiters.push_back(request);
        Log(copy, "Piece Waiting (%d) (%d)", index, piece.owner);
        return true;
    }
    StartReadBack(copy, request, piece.writtenAt);
    return true;
}

// The fetched piece is written: the pieces that waited for it are read back from where it now is.
void ShareWrittenPiece(StorageCopy *copy, StorageRequest *request) {
    for (StorageRequest *waiter : TakeWaiters(copy, request, true))
        StartReadBack(copy, waiter, StorageRequest_GetIndex(request));
}

// The fetching piece leaves without having been written (put back, or passed over): its waiters go back to the queue
// until the time its answer set, and the first of them to come again fetches the piece itself.
void ReleaseSharedPiece(StorageCopy *copy, StorageRequest *request) {
    const int32_t index = StorageRequest_GetIndex(request);
    for (StorageRequest *waiter : TakeWaiters(copy, request, false)) {
        const int32_t other = StorageRequest_GetIndex(waiter);
        const double resume = PieceQueue_GetResumeTime(copy->pieces, index);
        Log(copy, "Piece Not Shared (%d) (%d)", other, index);
        PieceQueue_SetResumeTime(copy->pieces, other, std::max(resume, PieceQueue_GetResumeTime(copy->pieces, other)));
        PieceQueue_Requeue(copy->pieces, &waiter);
    }
}

// Every request leaves the copy unfinished through here, so that the pieces waiting for it never wait on.
void Requeue(StorageCopy *copy, StorageRequest *request) {
    ReleaseSharedPiece(copy, request);
    PieceQueue_Requeue(copy->pieces, &request);
}

// The written copy could not be read back: the first piece to find so fetches the piece again, the others wait for it.
void FetchInstead(StorageCopy *copy, StorageRequest *request, int32_t from) {
    std::string key;
    if (ShareKey(copy, request, &key)) {
        auto found = copy->shared.find(key);
        if (found != copy->shared.end() && found->second.owner < 0 && found->second.writtenAt == from)
            found->second.owner = StorageRequest_GetIndex(request);
    }
    RunState(copy, request, STORAGECOPY_STATE_SOURCE, true, 0, 0);
}

bool OnReadBackDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *readBack = static_cast<ReadBack *>(user);
    StorageCopy *copy = Check(readBack->copy);
    StorageRequest *reader = readBack->reader;
    StorageRequest *waiter = readBack->waiter;
    const int32_t from = readBack->from;
    const bool current = !copy->stopped && readBack->run == copy->run;
    delete readBack;
    copy->readingFrom.erase(copy->readingFrom.find(from));
    Wake(copy);
    if (!current) {
        // The waiter may serve another run by now: the buffer it lent leaves with the reader.
        StorageRequest_Free(&reader);
        return true;
    }
    StorageRequest_SwapBuffers(reader, waiter);
    copy->idleReaders.push_back(reader);
    const int32_t index = StorageRequest_GetIndex(waiter);
    // The bytes read back passed the written piece's digest; the waiter's own must pass too before they are written.
    int32_t failed = -1;
    if (error == 0 && StorageRequest_CheckDigests(waiter, &failed) == DigestCheck::Match) {
        Log(copy, "Piece Shared (%d) (%d)", index, from);
        copy->piecesShared++;
        Advance(copy, waiter);
        return true;
    }
    Log(copy, "Piece Not Read Back (%d) (%d) %d %d", index, from, error, detail);
    FetchInstead(copy, waiter, from);
    return true;
}

bool Covers(const FileItem *item, int32_t piece) {
    return piece >= item->firstPiece && piece <= item->lastPiece;
}

// Whether a completion under way renames or sizes a file the piece lies in.
bool CompletingFileOf(const StorageCopy *copy, int32_t piece) {
    return std::any_of(copy->items.begin(), copy->items.end(),
                       [piece](const FileItem *item) { return item->issued && Covers(item, piece); });
}

// Whether a read back of a written piece reads from the file.
bool ReadingFrom(const StorageCopy *copy, const FileItem *item) {
    auto at = copy->readingFrom.lower_bound(item->firstPiece);
    return at != copy->readingFrom.end() && *at <= item->lastPiece;
}

// Reads the written piece into the waiter's own buffer, through a reader laid out as the written piece: no memory
// beyond what the waiter already holds.
void StartReadBack(StorageCopy *copy, StorageRequest *waiter, int32_t from) {
    if (CompletingFileOf(copy, from)) {
        copy->heldReadBacks.emplace_back(waiter, from);
        return;
    }
    StorageRequest *reader = nullptr;
    if (!copy->idleReaders.empty()) {
        reader = copy->idleReaders.back();
        copy->idleReaders.pop_back();
    } else {
        reader = StorageRequest_Create();
    }
    StorageRequest_SwapBuffers(waiter, reader);
    StorageRequest_Reset(reader);
    StorageRequest_SetMetaFile(reader, copy->metafile);
    StorageRequest_SetDeltaAllowed(reader, false);
    if (!StorageRequest_AddPiece(reader, from)) {
        StorageRequest_SwapBuffers(reader, waiter);
        copy->idleReaders.push_back(reader);
        return FetchInstead(copy, waiter, from);
    }
    Log(copy, "Piece Read Back (%d) (%d)", StorageRequest_GetIndex(waiter), from);
    copy->readingFrom.insert(from);
    Storage_Get(Destination(copy), reader, nullptr, new ReadBack{copy, reader, waiter, from, copy->run},
                OnReadBackDone);
}

bool OnStorageDone(StorageOperations *, void *user, StorageRequest *request, int32_t error, int32_t detail) {
    StorageCopy *copy = Check(static_cast<StorageCopy *>(user));
    RunState(copy, request, StorageRequest_GetCopyState(request), false, error, detail);
    return true;
}

void EnterState(StorageCopy *copy, StorageRequest *request, int32_t state) {
    switch (state) {
    case STORAGECOPY_STATE_MASK: {
        // The metafile comes from a server: a piece it lays out beyond one request, or a buffer the system cannot
        // give, fails that piece and leaves the answer to the error callback.
        const int32_t index = StorageRequest_GetIndex(request);
        if (!StorageRequest_AddPiece(request, index)) {
            Log(copy, "Piece does not fit a request (%d)", index);
            return FailPiece(copy, request, STORAGECOPY_SOURCE_REMOTE, STORAGE_METHOD_GET, WebError_InvalidContent, 0);
        }
        if ((copy->flags & STORAGECOPY_FLAG_AUTO_MASK) && AutoMask(copy, request))
            return Advance(copy, request);
        if (!StorageRequest_AllocateBuffer(request)) {
            Log(copy, "No memory for a piece buffer (%d)", index);
            return FailPiece(copy, request, DestinationSource(copy), STORAGE_METHOD_PUT, WebError_Storage,
                             STORAGE_DETAIL_NO_MEMORY);
        }
        // A piece that may come as a delta needs a request for the delta's source pieces.
        if (StorageRequest_IsDeltaAllowed(request) && StorageRequest_GetSource(request) == nullptr)
            StorageRequest_CreateSource(request);
        return Advance(copy, request);
    }
    case STORAGECOPY_STATE_PENDING:
        CHECK_POINTER(copy->pending);
        Storage_Get(copy->pending, request, nullptr, copy, OnStorageDone);
        return;
    case STORAGECOPY_STATE_EXISTS:
        CHECK_POINTER(copy->target);
        Storage_Get(copy->target, request, nullptr, copy, OnStorageDone);
        return;
    case STORAGECOPY_STATE_SOURCE: {
        if (TakeSharedPiece(copy, request))
            return;
        CHECK_POINTER(copy->source.function);
        Storage *source = copy->source.function(copy, copy->source.user);
        CHECK_POINTER(source);
        Storage_Get(source, request, nullptr, copy, OnStorageDone);
        return;
    }
    case STORAGECOPY_STATE_WRITE: {
        Storage *destination = Destination(copy);
        CHECK_POINTER(destination);
        Storage_Put(destination, request, copy, OnStorageDone);
        return;
    }
    default:
        FATAL("Unhandled storage copy state (%d)", state);
    }
}

void StateDone(StorageCopy *copy, StorageRequest *request, int32_t state) {
    switch (state) {
    case STORAGECOPY_STATE_PENDING:
        if (copy->flags & STORAGECOPY_FLAG_TO_PENDING) {
            Skip(copy, request, "Piece Skipped (Pending) (%d)");
            return Advance(copy, request);
        }
        Log(copy, "Piece Pending (%d)", StorageRequest_GetIndex(request));
        return RunState(copy, request, STORAGECOPY_STATE_WRITE, true, 0, 0);
    case STORAGECOPY_STATE_EXISTS:
        Skip(copy, request, "Piece Skipped (Exists) (%d)");
        return Advance(copy, request);
    case STORAGECOPY_STATE_SOURCE:
        return Advance(copy, request);
    case STORAGECOPY_STATE_WRITE:
        copy->piecesWritten++;
        copy->bytesWritten += DataLength(copy, request);
        ShareWrittenPiece(copy, request);
        return Advance(copy, request);
    default:
        FATAL("Unhandled storage copy state (%d)", state);
    }
}

void HandleResponse(StorageCopy *copy, StorageRequest *request, int32_t response) {
    if (copy->stopped)
        return;
    const int32_t state = StorageRequest_GetCopyState(request);
    switch (response) {
    case STORAGE_RESPONSE_RESET:
        return Requeue(copy, request);
    case STORAGE_RESPONSE_RETRY:
        return RunState(copy, request, state, true, 0, 0);
    case STORAGE_RESPONSE_IGNORE:
        // Passing over a failed read must not lead to writing what that read left in the buffer: a piece that was
        // never laid out, a failed source read, or a failed check with no source read after it, is put back instead.
        if (state == STORAGECOPY_STATE_MASK || state == STORAGECOPY_STATE_SOURCE ||
            (state != STORAGECOPY_STATE_WRITE && NextState(copy, state) == STORAGECOPY_STATE_WRITE))
            return Requeue(copy, request);
        return Advance(copy, request);
    default:
        FATAL("Unhandled StorageCopy error response (%d)", response);
    }
}

void OnPostedResponse(void *user, void *data) {
    StorageCopy *copy = Check(static_cast<StorageCopy *>(user));
    StorageCopyResponse response;
    memcpy(&response, data, sizeof response);
    CHECK_TAG(data, STORAGECOPYRESPONSE_CLASS_ID, response.tag);
    HandleResponse(copy, response.request, response.response);
}

// Asks the error callback about a failed piece and carries out its answer.
void FailPiece(StorageCopy *copy, StorageRequest *request, int32_t source, int32_t method, int32_t error,
               int32_t detail) {
    const int32_t index = StorageRequest_GetIndex(request);
    const int32_t count = PieceQueue_GetErrorCount(copy->pieces, index);
    double resume = 0;
    int32_t response = STORAGE_RESPONSE_RETRY;
    if (copy->error.function != nullptr)
        response =
            copy->error.function(copy, copy->error.user, request, source, index, count, method, error, detail, &resume);
    if (response != STORAGE_RESPONSE_IGNORE) {
        PieceQueue_AddError(copy->pieces, index);
        PieceQueue_SetResumeTime(copy->pieces, index, resume);
        StorageRequest_AddError(request);
    }
    const StorageCopyResponse record{STORAGECOPYRESPONSE_CLASS_ID, request, response};
    if (response == STORAGE_RESPONSE_RETRY && resume > Time_GetMonotonic()) {
        EventQueue_PostAt(copy->queue, copy, resume, &record, sizeof record, OnPostedResponse);
        return;
    }
    HandleResponse(copy, request, response);
}

void OnError(StorageCopy *copy, StorageRequest *request, int32_t error, int32_t detail) {
    const int32_t state = StorageRequest_GetCopyState(request);
    int32_t source = 0;
    int32_t method = STORAGE_METHOD_GET;
    switch (state) {
    case STORAGECOPY_STATE_PENDING:
        source = STORAGECOPY_SOURCE_PENDING;
        break;
    case STORAGECOPY_STATE_EXISTS:
        source = STORAGECOPY_SOURCE_TARGET;
        break;
    case STORAGECOPY_STATE_SOURCE:
        source = STORAGECOPY_SOURCE_REMOTE;
        // The delta-source step reports its failures negated.
        if (error < 0) {
            source = STORAGECOPY_SOURCE_DELTA;
            error = -error;
        }
        break;
    case STORAGECOPY_STATE_WRITE:
        source = DestinationSource(copy);
        method = STORAGE_METHOD_PUT;
        break;
    default:
        FATAL("Unhandled storage copy state (%d)", state);
    }
    FailPiece(copy, request, source, method, error, detail);
}

void RunState(StorageCopy *copy, StorageRequest *request, int32_t state, bool entering, int32_t error, int32_t detail) {
    if (copy->stopped)
        return;
    if (entering) {
        StorageRequest_SetCopyState(request, state);
        StorageRequest_SetStorage(request, nullptr);
    }
    Log(copy, "Run state - piece %d: %d %d %d %d", StorageRequest_GetIndex(request), state, entering ? 1 : 0, error,
        detail);
    if (entering)
        return EnterState(copy, request, state);
    if (error == 0)
        return StateDone(copy, request, state);
    OnError(copy, request, error, detail);
}

StorageRequest *QueueRequest(PieceQueue *, void *user) {
    StorageCopy *copy = static_cast<StorageCopy *>(user);
    CHECK_POINTER(copy->request.function);
    return copy->request.function(copy, copy->request.user);
}

void QueueRelease(PieceQueue *, void *user, StorageRequest **request) {
    StorageCopy *copy = static_cast<StorageCopy *>(user);
    CHECK_POINTER(copy->release.function);
    copy->release.function(copy, copy->release.user, request);
}

void QueueAssign(PieceQueue *, void *user, StorageRequest *request) {
    RunState(static_cast<StorageCopy *>(user), request, STORAGECOPY_STATE_MASK, true, 0, 0);
}

void QueueComplete(PieceQueue *, void *user) {
    static_cast<StorageCopy *>(user)->piecesDone = true;
}

// A completion ended: the read backs it held start.
void StartHeldReadBacks(StorageCopy *copy) {
    std::vector<std::pair<StorageRequest *, int32_t>> held;
    held.swap(copy->heldReadBacks);
    for (const auto &[waiter, from] : held)
        StartReadBack(copy, waiter, from);
}

bool OnFileComplete(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *item = static_cast<FileItem *>(user);
    StorageCopy *copy = Check(item->copy);
    copy->filesInFlight--;
    if (copy->stopped)
        return true;
    if (error != 0) {
        double resume = 0;
        int32_t response = STORAGE_RESPONSE_RETRY;
        if (copy->error.function != nullptr)
            response = copy->error.function(copy, copy->error.user, nullptr, DestinationSource(copy), -1,
                                            item->errorCount, STORAGE_METHOD_PUT, error, detail, &resume);
        if (response != STORAGE_RESPONSE_IGNORE) {
            item->issued = false;
            item->issueTime = resume;
            item->errorCount++;
            item->error = error;
            item->detail = detail;
            StartHeldReadBacks(copy);
            return true;
        }
    }
    copy->filesComplete++;
    copy->fileCompleteLastTime = Time_GetMonotonic();
    copy->items.erase(item->place);
    delete item;
    StartHeldReadBacks(copy);
    Wake(copy);
    return true;
}

void CompleteFiles(StorageCopy *copy) {
    Storage *storage = Destination(copy);
    const FileList *files = MetaFile_GetFiles(copy->metafile);
    const PieceList *list = MetaFile_GetPieceList(copy->metafile);
    const double now = Time_GetMonotonic();
    while (copy->fileCursor < files->Entries.size()) {
        const FileListMember &file = files->Entries[copy->fileCursor];
        const PieceRange range =
            PieceList_GetPieceRange(list, file.Offset, std::max<int64_t>(file.Size + file.Pad - 1, 0), true);
        if (!PieceQueue_IsRangeDone(copy->pieces, (int32_t)range.First, (int32_t)(range.Last - range.First + 1)))
            break;
        auto *item = new FileItem{copy, &file, 0, 0, 0, now, false, {}, (int32_t)range.First, (int32_t)range.Last};
        item->place = copy->items.insert(copy->items.end(), item);
        copy->fileCursor++;
    }
    // File completions always end through the event queue, so the list does not change under this walk.
    for (FileItem *item : copy->items) {
        if (copy->fileCompletes > 0 && copy->filesInFlight >= copy->fileCompletes)
            break;
        if (item->issued || item->issueTime > now || ReadingFrom(copy, item))
            continue;
        item->issued = true;
        copy->filesInFlight++;
        CHECK_POINTER(storage);
        Storage_FileComplete(storage, item->file, item, OnFileComplete);
    }
    if (copy->fileCursor >= files->Entries.size() && copy->items.empty())
        copy->filesDone = true;
}

void CountMaskedBytes(StorageCopy *copy) {
    if (copy->mask == nullptr || copy->metafile == nullptr) {
        copy->bytesMasked = 0;
        copy->maskedCursor = -1;
        return;
    }
    const int32_t count = MetaFile_GetPieceList(copy->metafile)->Count;
    const int32_t end = std::min(count, copy->maskedCursor + kMaskedPiecesPerTick);
    for (int32_t i = copy->maskedCursor; i < end; i++)
        if (i < copy->mask->bitCount && BitField_Test(copy->mask, i))
            copy->maskedRunning += MetaFile_GetPieceDataLength(copy->metafile, i);
    copy->maskedCursor = end;
    if (end >= count) {
        copy->bytesMasked = copy->maskedRunning;
        copy->maskedCursor = -1;
    }
}

void FreeItems(StorageCopy *copy) {
    for (FileItem *item : copy->items)
        delete item;
    copy->items.clear();
}

} // namespace

StorageCopy *StorageCopy_Create() {
    auto *copy = new StorageCopy;
    Class_Construct(copy, STORAGECOPY_CLASS_ID, DeleteCopy);
    copy->ownerThread = Thread_GetCurrentId();
    copy->pieces = PieceQueue_Create();
    PieceQueue_SetLogCallback(copy->pieces, copy, ForwardQueueLog);
    PieceQueue_SetRequestCallback(copy->pieces, copy, QueueRequest);
    PieceQueue_SetReleaseCallback(copy->pieces, copy, QueueRelease);
    PieceQueue_SetAssignCallback(copy->pieces, copy, QueueAssign);
    PieceQueue_SetCompleteCallback(copy->pieces, copy, QueueComplete);
    return copy;
}

void StorageCopy_Destroy(StorageCopy **copy) {
    if (copy == nullptr || *copy == nullptr)
        return;
    StorageCopy *c = Check(*copy);
    StorageCopy_Reset(c);
    PieceQueue_Release(&c->pieces);
    StorageRequest_Free(&c->maskRequest);
    Class_Release(copy);
}

void StorageCopy_SetLogCallback(StorageCopy *copy, void *user, StorageCopyLogFunction function) {
    StorageCopy *c = Check(copy);
    c->logUser = user;
    c->logFunction = function;
}

void StorageCopy_SetEventQueue(StorageCopy *copy, EventQueue *queue) {
    Check(copy)->queue = queue;
}

void StorageCopy_SetTarget(StorageCopy *copy, Storage *storage) {
    Check(copy)->target = storage;
}

void StorageCopy_SetPending(StorageCopy *copy, Storage *storage) {
    Check(copy)->pending = storage;
}

void StorageCopy_SetMetaFile(StorageCopy *copy, const MetaFile *metafile) {
    Check(copy)->metafile = metafile;
}

void StorageCopy_SetLocalMetaFile(StorageCopy *copy, const MetaFile *metafile) {
    Check(copy)->local = metafile;
}

void StorageCopy_SetMask(StorageCopy *copy, const BitField *mask) {
    Check(copy)->mask = mask;
}

void StorageCopy_SetFlags(StorageCopy *copy, uint8_t flags) {
    Check(copy)->flags = flags;
}

uint8_t StorageCopy_GetFlags(const StorageCopy *copy) {
    return Check(copy)->flags;
}

void StorageCopy_SetFileCompletes(StorageCopy *copy, int32_t count) {
    Check(copy)->fileCompletes = count;
}

void StorageCopy_SetRequests(StorageCopy *copy, int32_t count) {
    Check(copy)->requests = count;
}

void StorageCopy_SetFileWeight(StorageCopy *copy, double weight) {
    Check(copy)->fileWeight = weight;
}

void StorageCopy_SetPieceWeight(StorageCopy *copy, double weight) {
    Check(copy)->pieceWeight = weight;
}

void StorageCopy_SetErrorCallback(StorageCopy *copy, void *user, StorageCopyErrorFunction function) {
    Check(copy)->error = {user, function};
}

void StorageCopy_SetSourceCallback(StorageCopy *copy, void *user, StorageCopySourceFunction function) {
    Check(copy)->source = {user, function};
}

void StorageCopy_SetRequestCallback(StorageCopy *copy, void *user, StorageCopyRequestFunction function) {
    Check(copy)->request = {user, function};
}

void StorageCopy_SetReleaseCallback(StorageCopy *copy, void *user, StorageCopyReleaseFunction function) {
    Check(copy)->release = {user, function};
}

void StorageCopy_Configure(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    if (c->alive)
        FATAL("Assertion failed (%s) Unable to configure active storage copy", "!self->alive");
    ZeroCounts(c);
    c->stopped = c->alive = c->piecesDone = c->filesDone = false;
    PieceQueue_SetMetaFile(c->pieces, c->metafile);
    PieceQueue_Start(c->pieces, c->mask, (c->flags & STORAGECOPY_FLAG_DELTA) != 0);
    IndexLocalDigests(c);
    ForgetSharedPieces(c);
    c->fileCursor = 0;
}

void StorageCopy_Start(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    if (c->alive)
        FATAL("Assertion failed (%s) Unable to start active storage copy", "!self->alive");
    ZeroCounts(c);
    c->stopped = c->piecesDone = c->filesDone = false;
    c->alive = true;
}

void StorageCopy_Tick(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    if (!StorageCopy_IsActive(c))
        return;
    if (!c->piecesDone)
        PieceQueue_Tick(c->pieces);
    if (!c->filesDone && c->metafile != nullptr)
        CompleteFiles(c);
    if (c->maskedCursor != -1)
        CountMaskedBytes(c);
}

void StorageCopy_Stop(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    c->stopped = true;
    c->alive = false;
    c->piecesDone = c->filesDone = true;
}

void StorageCopy_Reset(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    if (c->alive)
        FATAL("Assertion failed (%s) Unable to reset active storage copy", "!self->alive");
    PieceQueue_Reset(c->pieces);
    EventQueue_RemoveUser(c->queue, c);
    c->metafile = nullptr;
    c->local = nullptr;
    c->localDigests.clear();
    ForgetSharedPieces(c);
    c->fileCursor = 0;
    c->piecesDone = c->filesDone = false;
    c->pieceTimes = StorageTimeRing{};
    FreeItems(c);
}

bool StorageCopy_IsDone(const StorageCopy *copy) {
    const StorageCopy *c = Check(copy);
    return c->piecesDone && c->filesDone;
}

bool StorageCopy_IsActive(const StorageCopy *copy) {
    const StorageCopy *c = Check(copy);
    return c->alive && !(c->piecesDone && c->filesDone);
}

int32_t StorageCopy_GetFilesComplete(const StorageCopy *copy) {
    return Check(copy)->filesComplete;
}

int32_t StorageCopy_GetPiecesSkipped(const StorageCopy *copy) {
    return Check(copy)->piecesSkipped;
}

int32_t StorageCopy_GetPiecesAutoMasked(const StorageCopy *copy) {
    return Check(copy)->piecesAutoMasked;
}

int32_t StorageCopy_GetPiecesWritten(const StorageCopy *copy) {
    return Check(copy)->piecesWritten;
}

int32_t StorageCopy_GetPiecesShared(const StorageCopy *copy) {
    return Check(copy)->piecesShared;
}

int64_t StorageCopy_GetBytesMasked(const StorageCopy *copy) {
    return Check(copy)->bytesMasked;
}

int64_t StorageCopy_GetBytesSkipped(const StorageCopy *copy) {
    return Check(copy)->bytesSkipped;
}

int64_t StorageCopy_GetBytesWritten(const StorageCopy *copy) {
    return Check(copy)->bytesWritten;
}

double StorageCopy_GetPieceAverageTime(const StorageCopy *copy) {
    return StorageTimeRing_GetAverage(&Check(copy)->pieceTimes);
}

namespace {

struct Counts {
    int32_t filesTotal, piecesTotal, piecesMasked, piecesComplete;
};

Counts GetCounts(StorageCopy *copy) {
    Counts counts{};
    if (copy->metafile != nullptr) {
        counts.filesTotal = (int32_t)MetaFile_GetFiles(copy->metafile)->Entries.size();
        counts.piecesTotal = MetaFile_GetPieceList(copy->metafile)->Count;
    }
    counts.piecesMasked = copy->mask != nullptr ? copy->mask->setCount : 0;
    counts.piecesComplete = PieceQueue_GetCompleteCount(copy->pieces, copy->mask);
    return counts;
}

} // namespace

double StorageCopy_GetRemainingTime(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    const Counts counts = GetCounts(c);
    return StorageTimeRing_GetRemaining(
        &c->pieceTimes, (int64_t)counts.piecesTotal - counts.piecesMasked - counts.piecesComplete, c->requests);
}

double StorageCopy_GetProgress(StorageCopy *copy) {
    StorageCopy *c = Check(copy);
    const Counts counts = GetCounts(c);
    const double f = (double)c->filesComplete / std::max(counts.filesTotal, 1);
    const double p = (double)counts.piecesComplete / std::max(counts.piecesTotal - counts.piecesMasked, 1);
    const double weights = c->fileWeight + c->pieceWeight;
    if ((f >= 1 && p >= 1) || weights == 0)
        return 1;
    return std::clamp((c->fileWeight * f + c->pieceWeight * p) / weights, 0.0, 1.0);
}

bool StorageCopy_GetStatus(StorageCopy *copy, Dictionary *status) {
    StorageCopy *c = Check(copy);
    CHECK_POINTER(status);
    const Counts counts = GetCounts(c);
    int32_t inFlight = 0;
    for (const FileItem *item : c->items)
        inFlight += item->issued ? 1 : 0;
    Dictionary_SetInt64ByKey(status, "flags", c->flags);
    Dictionary_SetInt64ByKey(status, "filesTotal", counts.filesTotal);
    Dictionary_SetInt64ByKey(status, "filesComplete", c->filesComplete);
    Dictionary_SetInt64ByKey(status, "filesPending", (int64_t)c->items.size());
    Dictionary_SetInt64ByKey(status, "filesPendingInFlight", inFlight);
    Dictionary_SetFloat64ByKey(status, "progress", StorageCopy_GetProgress(c));
    Dictionary_SetInt64ByKey(status, "piecesTotal", counts.piecesTotal);
    Dictionary_SetInt64ByKey(status, "piecesAutoMasked", c->piecesAutoMasked);
    Dictionary_SetInt64ByKey(status, "piecesSkipped", c->piecesSkipped);
    Dictionary_SetInt64ByKey(status, "piecesWritten", c->piecesWritten);
    Dictionary_SetInt64ByKey(status, "piecesMasked", counts.piecesMasked);
    Dictionary_SetInt64ByKey(status, "piecesComplete", counts.piecesComplete);
    Dictionary_SetInt64ByKey(status, "pieceLength",
                             c->metafile != nullptr ? MetaFile_GetPieceList(c->metafile)->PieceSize : 0);
    Dictionary_SetFloat64ByKey(status, "pieceCompleteLastTime", c->pieceCompleteLastTime);
    Dictionary_SetFloat64ByKey(status, "pieceAverageTime", StorageCopy_GetPieceAverageTime(c));
    Dictionary_SetFloat64ByKey(status, "remainingTime", StorageCopy_GetRemainingTime(c));
    Dictionary_SetFloat64ByKey(status, "fileCompleteLastTime", c->fileCompleteLastTime);
    int64_t bytesTotal = 0;
    if (c->metafile != nullptr) {
        bytesTotal = MetaFile_GetFiles(c->metafile)->TotalLength - c->bytesMasked;
        Dictionary_SetInt64ByKey(status, "bytesTotal", bytesTotal);
    }
    const int64_t bytesComplete = c->bytesSkipped + c->bytesWritten;
    Dictionary_SetInt64ByKey(status, "bytesMasked", c->bytesMasked);
    Dictionary_SetInt64ByKey(status, "bytesSkipped", c->bytesSkipped);
    Dictionary_SetInt64ByKey(status, "bytesWritten", c->bytesWritten);
    Dictionary_SetInt64ByKey(status, "bytesComplete", bytesComplete);
    Dictionary_SetInt64ByKey(status, "bytesRemaining", std::max<int64_t>(bytesTotal - bytesComplete, 0));
    return true;
}

PieceQueue *StorageCopy_GetPieceQueue(StorageCopy *copy) {
    return Check(copy)->pieces;
}
