// The piece queue: which piece of a build a storage copy works on next. It keeps per piece whether it is done or in
// flight, its error count and the time before which it must not be tried again, and hands prepared requests to its
// owner, whose callbacks supply and take back the requests.
#pragma once

#include <cstdint>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"

constexpr uint32_t PIECEQUEUE_CLASS_ID = 0x5b0e71c3;

struct PieceQueue;

// Where the queue's log lines go.
typedef void (*PieceQueueLogFunction)(void *user, const char *format, ...);
// Asked for a free request; null when none is free.
typedef StorageRequest *(*PieceQueueRequestFunction)(PieceQueue *queue, void *user);
// Takes a request back and clears the caller's variable.
typedef void (*PieceQueueReleaseFunction)(PieceQueue *queue, void *user, StorageRequest **request);
// Starts work on a prepared request.
typedef void (*PieceQueueAssignFunction)(PieceQueue *queue, void *user, StorageRequest *request);
// Told once per start that every piece is done.
typedef void (*PieceQueueCompleteFunction)(PieceQueue *queue, void *user);

// A new queue with one reference, without a metafile.
PieceQueue *PieceQueue_Create();
// Drops one reference and clears the pointer; the last one frees the queue.
void PieceQueue_Release(PieceQueue **queue);
void PieceQueue_SetLogCallback(PieceQueue *queue, void *user, PieceQueueLogFunction function);
void PieceQueue_SetRequestCallback(PieceQueue *queue, void *user, PieceQueueRequestFunction function);
void PieceQueue_SetReleaseCallback(PieceQueue *queue, void *user, PieceQueueReleaseFunction function);
void PieceQueue_SetAssignCallback(PieceQueue *queue, void *user, PieceQueueAssignFunction function);
void PieceQueue_SetCompleteCallback(PieceQueue *queue, void *user, PieceQueueCompleteFunction function);

void PieceQueue_SetMetaFile(PieceQueue *queue, const MetaFile *metafile);
// Sizes the sets to the metafile's pieces, marks the mask's pieces done (a mask of another length stops the
// program) and zeroes every error count and resume time.
void PieceQueue_Start(PieceQueue *queue, const BitField *mask, bool deltaAllowed);
// Frees the error counts and resume times.
void PieceQueue_Reset(PieceQueue *queue);
// One step: fires complete once all pieces are done, else prepares the lowest ready piece on a request from the
// owner and assigns it; with no piece ready, gives the request back and asks for none during the next second.
void PieceQueue_Tick(PieceQueue *queue);
// The request's piece is done; the request goes back to the owner.
void PieceQueue_OnPieceComplete(PieceQueue *queue, StorageRequest **request);
// The request's piece goes back to the queue until its resume time; the request goes back to the owner.
void PieceQueue_Requeue(PieceQueue *queue, StorageRequest **request);

// The per-piece error state; an index outside the arrays stops the program.
int32_t PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index);
void PieceQueue_AddError(PieceQueue *queue, int32_t index);
double PieceQueue_GetResumeTime(PieceQueue *queue, int32_t index);
void PieceQueue_SetResumeTime(PieceQueue *queue, int32_t index, double time);

// The number of pieces.
int32_t PieceQueue_GetPieceCount(PieceQueue *queue);
// Done pieces the mask does not cover (0 without a metafile).
int32_t PieceQueue_GetCompleteCount(PieceQueue *queue, const BitField *mask);
// True when every piece of the range that exists is done (false without a metafile).
bool PieceQueue_IsRangeDone(PieceQueue *queue, int32_t first, int32_t count);
// True once complete fired or every piece is done (false without a metafile).
bool PieceQueue_IsAllDone(PieceQueue *queue);
