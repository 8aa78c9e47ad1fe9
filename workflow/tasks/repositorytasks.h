// The repository task types. "RepositoryCheck", "RepositorySync" and "RepositoryErase" run a repository of their own
// on a worker thread, configured from the task's arguments, and turn its status into the task's progress and status;
// "RepositoryFileCheck" compares an installed tree with a metafile's list of files without the repository.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t REPOSITORYTASK_CLASS_ID = 0x30e55a6a;
constexpr uint32_t REPOSITORYFILECHECKTASK_CLASS_ID = 0x2a350324;

// The row create functions; null for a null task.
void *RepositoryTask_Create(Task *task);
void *RepositoryFileCheckTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void RepositoryTasks_RegisterTypes();
