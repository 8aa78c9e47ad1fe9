// What the repository's owner reads to weigh its progress: which phases a sync has, which have finished, and the
// meter pairs its transfers count under.
#include "base/repository_internal.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"

MeterPair *Repository_GetLocalMeter(Repository *repository) {
    return &Repository_Check(repository)->localMeters;
}

MeterPair *Repository_GetRemoteMeter(Repository *repository) {
    return &Repository_Check(repository)->remoteMeters;
}

bool Repository_HasApplyCopy(Repository *repository) {
    return Repository_Check(repository)->apply;
}

bool Repository_IsCleanupEnabled(Repository *repository) {
    return Repository_Check(repository)->cleanup;
}

bool Repository_IsCopyDone(Repository *repository) {
    return StorageCopy_IsDone(Repository_Check(repository)->copy);
}

bool Repository_IsApplyDone(Repository *repository) {
    return StorageCopy_IsDone(Repository_Check(repository)->applyCopy);
}

bool Repository_IsCleanDone(Repository *repository) {
    Repository_Check(repository);
    // Without a pending storage there is no pending clean-up to wait for.
    return StorageCleanup_IsDone(repository->cleanupLocal) &&
           (!Storage_HasBackend(&repository->pending) || StorageCleanup_IsDone(repository->cleanupPending));
}
