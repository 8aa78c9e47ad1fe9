// The storage clean-up: erases from one storage what one build holds and another does not (files by name in a file
// storage, pieces by digest in a piece storage), several erasures at once, with an error callback that answers
// Reset, Retry or Ignore, and counts, times and progress.
#pragma once

#include <cstdint>

#include "base/metafile.h"
#include "base/storage.h"

constexpr uint32_t STORAGECLEANUP_CLASS_ID = 0x51a0e6b7;
constexpr uint32_t STORAGECLEANUPRESPONSE_CLASS_ID = 0x2d94c3f1;

struct Dictionary;
struct EventQueue;
struct StorageCleanup;

typedef void (*StorageCleanupLogFunction)(void *user, const char *format, ...);
// (clean-up, user, the item's error count, the item index, code, detail, resume time in seconds of Time_GetMonotonic, 0
// on entry) -> 3 Reset, 4 Retry, 5 Ignore.
typedef int32_t (*StorageCleanupErrorFunction)(StorageCleanup *cleanup, void *user, int32_t errorCount, int32_t index,
                                               int32_t code, int32_t detail, double *resumeTime);

// A new clean-up: 10 erasures in flight, a time slice of 0.1 s, nothing kept.
StorageCleanup *StorageCleanup_Create();
// Frees the clean-up and clears the pointer; null does nothing. Erasures still in flight must have ended.
void StorageCleanup_Destroy(StorageCleanup **cleanup);

void StorageCleanup_SetStorage(StorageCleanup *cleanup, Storage *storage);
// The build whose files or pieces are the candidates.
void StorageCleanup_SetMetaFile(StorageCleanup *cleanup, const MetaFile *metafile);
// The build whose files or pieces stay.
void StorageCleanup_SetKeepMetaFile(StorageCleanup *cleanup, const MetaFile *metafile);
// Keeps nothing: every candidate is erased.
void StorageCleanup_KeepNothing(StorageCleanup *cleanup);
void StorageCleanup_SetEventQueue(StorageCleanup *cleanup, EventQueue *queue);
void StorageCleanup_SetLogCallback(StorageCleanup *cleanup, void *user, StorageCleanupLogFunction function);
void StorageCleanup_SetErrorCallback(StorageCleanup *cleanup, void *user, StorageCleanupErrorFunction function);
void StorageCleanup_SetInFlightLimit(StorageCleanup *cleanup, int32_t limit);
void StorageCleanup_SetTimeSlice(StorageCleanup *cleanup, double seconds);

// Starts a run from zero counts (piece mode for piece back ends, else file mode); an alive clean-up stops the
// program.
void StorageCleanup_Start(StorageCleanup *cleanup);
// While active: one erase step of the mode.
void StorageCleanup_Tick(StorageCleanup *cleanup);
// Stops issuing; erasures in flight still complete.
void StorageCleanup_Stop(StorageCleanup *cleanup);
bool StorageCleanup_IsDone(const StorageCleanup *cleanup);
bool StorageCleanup_IsActive(const StorageCleanup *cleanup);
// Writes "progress", "itemsTotal", "itemsComplete", "filesErased", "itemAverageTime", "remainingTime"; true.
bool StorageCleanup_GetStatus(StorageCleanup *cleanup, Dictionary *status);
int32_t StorageCleanup_GetItemsTotal(const StorageCleanup *cleanup);
int32_t StorageCleanup_GetItemsComplete(const StorageCleanup *cleanup);
int32_t StorageCleanup_GetFilesErased(const StorageCleanup *cleanup);
double StorageCleanup_GetAverageTime(const StorageCleanup *cleanup);
double StorageCleanup_GetRemainingTime(const StorageCleanup *cleanup);
double StorageCleanup_GetProgress(const StorageCleanup *cleanup);
