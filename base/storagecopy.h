// The storage copy: brings one build's content piece by piece into a target storage. Each piece runs a short state
// machine on a pooled request (mask, pending check, exists check, source read, write); files whose pieces are all
// in place are completed; failures go to an error callback that answers Reset, Retry or Ignore. Pieces of one digest
// are fetched once a run: the others are read back from where the first was written.
#pragma once

#include <cstdint>

#include "base/metafile.h"
#include "base/copyqueue.h"
#include "base/storage.h"
#include "core/bitfield.h"

constexpr uint32_t STORAGECOPY_CLASS_ID = 0x7c1d52a9;
constexpr uint32_t STORAGECOPYRESPONSE_CLASS_ID = 0x3e6a90d4;

// Copy flags.
constexpr uint8_t STORAGECOPY_FLAG_EXISTS = 0x01;     // check the target first
constexpr uint8_t STORAGECOPY_FLAG_PENDING = 0x02;    // check the pending storage first
constexpr uint8_t STORAGECOPY_FLAG_READ = 0x04;       // read from the source
constexpr uint8_t STORAGECOPY_FLAG_WRITE = 0x08;      // write
constexpr uint8_t STORAGECOPY_FLAG_TO_PENDING = 0x10; // the pending storage is the destination
constexpr uint8_t STORAGECOPY_FLAG_AUTO_MASK = 0x20;  // skip pieces already in place in the installed build
constexpr uint8_t STORAGECOPY_FLAG_DELTA = 0x40;      // pieces may come as deltas
constexpr uint8_t STORAGECOPY_DEFAULT_FLAGS = 0x0d;

// Request states.
constexpr int32_t STORAGECOPY_STATE_MASK = 0;
constexpr int32_t STORAGECOPY_STATE_PENDING = 1;
constexpr int32_t STORAGECOPY_STATE_EXISTS = 2;
constexpr int32_t STORAGECOPY_STATE_SOURCE = 3;
constexpr int32_t STORAGECOPY_STATE_WRITE = 4;

// Error sources and responses.
constexpr int32_t STORAGECOPY_SOURCE_REMOTE = 0;
constexpr int32_t STORAGECOPY_SOURCE_TARGET = 1;
constexpr int32_t STORAGECOPY_SOURCE_PENDING = 2;
constexpr int32_t STORAGECOPY_SOURCE_DELTA = 3;
// Web method ids of the failed operation.
constexpr int32_t STORAGE_METHOD_GET = 1;
constexpr int32_t STORAGE_METHOD_PUT = 3;
constexpr int32_t STORAGE_METHOD_DELETE = 4;

struct Dictionary;
struct EventQueue;
struct StorageCopy;

typedef void (*StorageCopyLogFunction)(void *user, const char *format, ...);
// (copy, user, request or null, source, piece index or -1, error count, method, code, detail, resume time in seconds
// of Time_GetMonotonic, 0 on entry) -> STORAGE_RESPONSE_*.
typedef int32_t (*StorageCopyErrorFunction)(StorageCopy *copy, void *user, StorageRequest *request, int32_t source,
                                            int32_t index, int32_t errorCount, int32_t method, int32_t code,
                                            int32_t detail, double *resumeTime);
// The storage to read a piece from.
typedef Storage *(*StorageCopySourceFunction)(StorageCopy *copy, void *user);
// A free request, or null.
typedef StorageRequest *(*StorageCopyRequestFunction)(StorageCopy *copy, void *user);
// Takes a request back and clears the variable.
typedef void (*StorageCopyReleaseFunction)(StorageCopy *copy, void *user, StorageRequest **request);

// A new copy: flags 0x0d, 10 file completions at once, weights 0.8 (files) and 0.2 (pieces).
StorageCopy *StorageCopy_Create();
// Resets the copy (it must not be alive), frees it and clears the pointer; null does nothing.
void StorageCopy_Destroy(StorageCopy **copy);

void StorageCopy_SetLogCallback(StorageCopy *copy, void *user, StorageCopyLogFunction function);
void StorageCopy_SetEventQueue(StorageCopy *copy, EventQueue *queue);
void StorageCopy_SetTarget(StorageCopy *copy, Storage *storage);
void StorageCopy_SetPending(StorageCopy *copy, Storage *storage);
void StorageCopy_SetMetaFile(StorageCopy *copy, const MetaFile *metafile);
void StorageCopy_SetLocalMetaFile(StorageCopy *copy, const MetaFile *metafile);
// The pieces not to copy (kept by the caller while the copy runs), or null.
void StorageCopy_SetMask(StorageCopy *copy, const BitField *mask);
void StorageCopy_SetFlags(StorageCopy *copy, uint8_t flags);
uint8_t StorageCopy_GetFlags(const StorageCopy *copy);
void StorageCopy_SetFileCompletes(StorageCopy *copy, int32_t count);
void StorageCopy_SetRequests(StorageCopy *copy, int32_t count);
void StorageCopy_SetFileWeight(StorageCopy *copy, double weight);
void StorageCopy_SetPieceWeight(StorageCopy *copy, double weight);
void StorageCopy_SetErrorCallback(StorageCopy *copy, void *user, StorageCopyErrorFunction function);
void StorageCopy_SetSourceCallback(StorageCopy *copy, void *user, StorageCopySourceFunction function);
void StorageCopy_SetRequestCallback(StorageCopy *copy, void *user, StorageCopyRequestFunction function);
void StorageCopy_SetReleaseCallback(StorageCopy *copy, void *user, StorageCopyReleaseFunction function);

// Zeroes the counts and starts the piece queue over the metafile and mask; an alive copy stops the program.
void StorageCopy_Configure(StorageCopy *copy);
// Zeroes the counts again and makes the copy alive; an alive copy stops the program.
void StorageCopy_Start(StorageCopy *copy);
// While active: starts at most one piece, issues ready file completions and counts masked bytes.
void StorageCopy_Tick(StorageCopy *copy);
// Stops; completions that still arrive are dropped.
void StorageCopy_Stop(StorageCopy *copy);
// Forgets the run (metafiles, items, samples, posted responses); an alive copy stops the program.
void StorageCopy_Reset(StorageCopy *copy);
bool StorageCopy_IsDone(const StorageCopy *copy);
bool StorageCopy_IsActive(const StorageCopy *copy);
// Writes the status keys in their order; true.
bool StorageCopy_GetStatus(StorageCopy *copy, Dictionary *status);

int32_t StorageCopy_GetFilesComplete(const StorageCopy *copy);
int32_t StorageCopy_GetPiecesSkipped(const StorageCopy *copy);
int32_t StorageCopy_GetPiecesAutoMasked(const StorageCopy *copy);
int32_t StorageCopy_GetPiecesWritten(const StorageCopy *copy);
// Pieces of this run filled from the written copy of another piece of their digest instead of being fetched.
int32_t StorageCopy_GetPiecesShared(const StorageCopy *copy);
int64_t StorageCopy_GetBytesMasked(const StorageCopy *copy);
int64_t StorageCopy_GetBytesSkipped(const StorageCopy *copy);
int64_t StorageCopy_GetBytesWritten(const StorageCopy *copy);
// -1 below 20 samples, else the (trimmed) mean piece time in seconds.
double StorageCopy_GetPieceAverageTime(const StorageCopy *copy);
double StorageCopy_GetRemainingTime(StorageCopy *copy);
// Weighted progress of files and pieces in [0, 1].
double StorageCopy_GetProgress(StorageCopy *copy);
PieceQueue *StorageCopy_GetPieceQueue(StorageCopy *copy);
