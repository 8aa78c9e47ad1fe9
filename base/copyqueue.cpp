// The piece queue: a linear scan over done-or-in-flight bits picks the lowest ready piece; one request per tick.
#include "base/copyqueue.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/storage.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/log.h"

namespace {

// Hands out the pieces of a metafile one at a time and tracks which are done, in flight or waiting
// after an error. Tick borrows a request through one callback, fills it for the chosen piece and
// passes it on through another; the owner later returns it with PieceQueue_OnPieceComplete or
// PieceQueue_Requeue, which give it back through the release callback. The bit fields and the
// per-piece vectors share the piece index and are sized together in Start. Set the metafile and
// the request, assign and release callbacks first, then call Start, then Tick repeatedly.
constexpr const char *kLogName = "PieceQueue";
// How long a queue with nothing ready waits before asking for a request again.
constexpr double kIdleWait = 1.0;

template <typename F> struct Slot {
    void *user = nullptr;
    F function = nullptr;
};

} // namespace

// The queue frees its own bit fields and vectors but not the metafile, which must outlive its use
// here.
struct PieceQueue {
    Class header;
    void *logUser = nullptr;
    PieceQueueLogFunction logFunction = nullptr;
    const MetaFile *metafile = nullptr;
    // The scratch field holds no state between calls: Tick and PieceQueue_GetCompleteCount each
    // overwrite it before reading it.
    BitField scratch, done, inFlight;
    bool deltaAllowed = false;
    // Latched by Tick when all pieces are done, so the complete callback runs once per Start.
    bool complete = false;
    std::vector<int32_t> errorCounts;
    std::vector<double> resumeTimes;
    double nextRequestTime = 0;
    Slot<PieceQueueRequestFunction> request;
    Slot<PieceQueueReleaseFunction> release;
    Slot<PieceQueueAssignFunction> assign;
    Slot<PieceQueueCompleteFunction> completeSlot;
};

namespace {

PieceQueue *Check(PieceQueue *queue) {
    CHECK_POINTER(queue);
    CHECK_TAG(queue, PIECEQUEUE_CLASS_ID, queue->header.ClassId);
    return queue;
}

void Log(PieceQueue *queue, const char *format, ...) {
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(queue->logUser, queue->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

void PieceQueue_Delete(void **object) {
    delete static_cast<PieceQueue *>(*object);
    *object = nullptr;
}

// After PieceQueue_Reset the vector is empty, so any index is fatal until the next Start that has
// pieces.
void CheckErrorIndex(const PieceQueue *queue, int32_t index) {
    if (!(index >= 0 && index < (int32_t)queue->errorCounts.size()))
        FATAL("Assertion failed (%s) Index out of range", "index >= 0 && index < self->error_count_size");
}

void CheckResumeIndex(const PieceQueue *queue, int32_t index) {
    if (!(index >= 0 && index < (int32_t)queue->resumeTimes.size()))
        FATAL("Assertion failed (%s) Index out of range", "index >= 0 && index < self->resume_time_size");
}

// Every borrowed request leaves the queue's hands here or through the assign callback, so a
// release callback is required and its absence is fatal.
void GiveBack(PieceQueue *queue, StorageRequest **request) {
    CHECK_POINTER(queue->release.function);
    queue->release.function(queue, queue->release.user, request);
}

} // namespace

PieceQueue *PieceQueue_Create() {
    auto *queue = new PieceQueue;
    Class_Construct(queue, PIECEQUEUE_CLASS_ID, PieceQueue_Delete);
    queue->scratch.logName = queue->done.logName = queue->inFlight.logName = kLogName;
    return queue;
}

void PieceQueue_Release(PieceQueue **queue) {
    if (queue == nullptr || *queue == nullptr)
        return;
    Check(*queue);
    Class_Release(queue);
}

void PieceQueue_SetLogCallback(PieceQueue *queue, void *user, PieceQueueLogFunction function) {
    PieceQueue *q = Check(queue);
    q->logUser = user;
    q->logFunction = function;
}

void PieceQueue_SetRequestCallback(PieceQueue *queue, void *user, PieceQueueRequestFunction function) {
    Check(queue)->request = {user, function};
}

void PieceQueue_SetReleaseCallback(PieceQueue *queue, void *user, PieceQueueReleaseFunction function) {
    Check(queue)->release = {user, function};
}

void PieceQueue_SetAssignCallback(PieceQueue *queue, void *user, PieceQueueAssignFunction function) {
    Check(queue)->assign = {user, function};
}

void PieceQueue_SetCompleteCallback(PieceQueue *queue, void *user, PieceQueueCompleteFunction function) {
    Check(queue)->completeSlot = {user, function};
}

// Takes full effect with the next Start, where the pieces are counted and the fields sized.
void PieceQueue_SetMetaFile(PieceQueue *queue, const MetaFile *metafile) {
    Check(queue)->metafile = metafile;
}

// The mask marks pieces that need no fetching; they enter the done field at once and Tick never
// picks them.
void PieceQueue_Start(PieceQueue *queue, const BitField *mask, bool deltaAllowed) {
    PieceQueue *q = Check(queue);
    PieceQueue_Reset(q);
    q->complete = false;
    q->deltaAllowed = deltaAllowed;
    q->nextRequestTime = 0;
    // Without a metafile the count is 0, and the first Tick then sees 0 of 0 done and reports
    // completion.
    const int32_t count = q->metafile != nullptr ? MetaFile_GetPieceList(q->metafile)->Count : 0;
    BitField_Resize(&q->scratch, count, true);
    BitField_Resize(&q->done, count, true);
    BitField_Resize(&q->inFlight, count, true);
    if (mask != nullptr)
        BitField_Combine(&q->done, mask);
    if (count > 0) {
        q->errorCounts.assign((size_t)count, 0);
        q->resumeTimes.assign((size_t)count, 0.0);
    }
}

// Swapping with an empty temporary releases the memory, which clear() need not do. The bit fields
// are left alone, so the progress queries still answer afterwards.
void PieceQueue_Reset(PieceQueue *queue) {
    PieceQueue *q = Check(queue);
    std::vector<int32_t>().swap(q->errorCounts);
    std::vector<double>().swap(q->resumeTimes);
}

void PieceQueue_Tick(PieceQueue *queue) {
    PieceQueue *q = Check(queue);
    if (q->complete)
        return;
    // Checked before the wait below, so completion is not held up by an idle pause.
    if (q->done.setCount == q->done.bitCount) {
        // Set before the callback, which may call PieceQueue_Start; setting it afterwards would
        // mark the new run complete.
        q->complete = true;
        Log(q, "Complete");
        if (q->completeSlot.function != nullptr)
            q->completeSlot.function(q, q->completeSlot.user);
        return;
    }
    // Resume times are compared with this value, so PieceQueue_SetResumeTime must be given times
    // of the same monotonic clock.
    const double now = Time_GetMonotonic();
    if (now < q->nextRequestTime)
        return;
    CHECK_POINTER(q->request.function);
    StorageRequest *request = q->request.function(q, q->request.user);
    // No request to lend: nothing has changed and no wait is set, so the next tick asks again.
    if (request == nullptr)
        return;

    // The union of done and in flight; a zero bit is a piece nobody has.
    BitField_Copy(&q->scratch, &q->done);
    BitField_Combine(&q->scratch, &q->inFlight);
    int32_t piece = -1;
    const int32_t count = q->scratch.bitCount;
    // With 10 pieces, byte 0 covers pieces 0 to 7 and byte 1 covers 8 and 9; the inner "i < count"
    // keeps the unused bits of the last byte from being taken for pieces.
    for (int32_t byte = 0; piece < 0 && byte * 8 < count; byte++) {
        if (q->scratch.bytes[(size_t)byte] == 0xff)
            continue; // eight pieces done or in flight
        for (int32_t i = byte * 8; i < count && i < byte * 8 + 8; i++) {
            // A piece whose resume time lies ahead is passed over, so a higher one can go first.
            if (!BitField_Test(&q->scratch, i) && q->resumeTimes[(size_t)i] <= now) {
                piece = i;
                break;
            }
        }
    }
    // All remaining pieces are in flight or waiting. The borrowed request must go back, or it
    // would be lost to its owner. A piece requeued during the pause waits until the pause ends.
    if (piece < 0) {
        q->nextRequestTime = now + kIdleWait;
        GiveBack(q, &request);
        return;
    }
    Log(q, "Piece Request (%d)", piece);
    // Marked before the assign callback, so that a callback which requeues the piece at once finds
    // the bit set and its clearing lasts.
    BitField_SetBit(&q->inFlight, piece, true);
    // Requests are reused, so the previous piece's state is dropped before the new values are set.
    StorageRequest_Reset(request);
    StorageRequest_SetMetaFile(request, q->metafile);
    StorageRequest_SetIndex(request, piece);
    // A piece that failed in a way that was not passed over is fetched whole.
    StorageRequest_SetDeltaAllowed(request, q->deltaAllowed && q->errorCounts[(size_t)piece] == 0);
    CHECK_POINTER(q->assign.function);
    q->assign.function(q, q->assign.user, request);
}

void PieceQueue_OnPieceComplete(PieceQueue *queue, StorageRequest **request) {
    PieceQueue *q = Check(queue);
    CHECK_POINTER(request);
    // The index is read before the request is given back, since the release callback receives the
    // pointer itself. The in-flight bit stays set; the done bit alone keeps Tick from picking the
    // piece again.
    const int32_t index = StorageRequest_GetIndex(*request);
    BitField_SetBit(&q->done, index, true);
    Log(q, "Piece Complete (%d)", index);
    GiveBack(q, request);
}

void PieceQueue_Requeue(PieceQueue *queue, StorageRequest **request) {
    PieceQueue *q = Check(queue);
    CHECK_POINTER(request);
    const int32_t index = StorageRequest_GetIndex(*request);
    // Clearing the bit makes the piece eligible again. Neither its error count nor its resume time
    // changes here, so a caller that wants a delay sets it with PieceQueue_SetResumeTime.
    BitField_SetBit(&q->inFlight, index, false);
    Log(q, "Piece Queue (%d)", index);
    GiveBack(q, request);
}

int32_t PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index) {
    PieceQueue *q = Check(queue);
    CheckErrorIndex(q, index);
    return q->errorCounts[(size_t)index];
}

// One error is enough to turn delta off for this piece until the next Start zeroes the counts.
void PieceQueue_AddError(PieceQueue *queue, int32_t index) {
    PieceQueue *q = Check(queue);
    CheckErrorIndex(q, index);
    q->errorCounts[(size_t)index]++;
}

double PieceQueue_GetResumeTime(PieceQueue *queue, int32_t index) {
    PieceQueue *q = Check(queue);
    CheckResumeIndex(q, index);
    return q->resumeTimes[(size_t)index];
}

void PieceQueue_SetResumeTime(PieceQueue *queue, int32_t index, double time) {
    PieceQueue *q = Check(queue);
    CheckResumeIndex(q, index);
    q->resumeTimes[(size_t)index] = time;
}

int32_t PieceQueue_GetPieceCount(PieceQueue *queue) {
    return Check(queue)->done.bitCount;
}

int32_t PieceQueue_GetCompleteCount(PieceQueue *queue, const BitField *mask) {
    PieceQueue *q = Check(queue);
    if (q->metafile == nullptr)
        return 0;
    // A mask of another size cannot be matched piece by piece, so it is ignored and all done
    // pieces count.
    if (mask == nullptr || mask->bitCount != q->done.bitCount)
        return q->done.setCount;
    // Leaves out the pieces the mask covers. If a mask of 3 was given to Start and 2 more pieces
    // were fetched, 5 are done and the result is 2.
    BitField_Copy(&q->scratch, &q->done);
    BitField_Except(&q->scratch, mask);
    return q->scratch.setCount;
}

bool PieceQueue_IsRangeDone(PieceQueue *queue, int32_t first, int32_t count) {
    PieceQueue *q = Check(queue);
    if (q->metafile == nullptr)
        return false;
    return BitField_IsRangeSet(&q->done, first, count);
}

bool PieceQueue_IsAllDone(PieceQueue *queue) {
    PieceQueue *q = Check(queue);
    // Needed because without a metafile the comparison below would hold for 0 of 0 pieces.
    if (q->metafile == nullptr)
        return false;
    return q->complete || q->done.setCount == q->done.bitCount;
}
