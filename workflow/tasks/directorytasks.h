// The folder task types. Blocking ones on a worker thread: "DirectoryCreate", "DirectoryCopy", "DirectoryMove",
// "DirectoryDelete", "DirectoryExists" ("exists"/"missing"), "DirectoryIsEmpty" ("empty"/"notEmpty") and
// "DiskSpaceCheck" ("enough"/"notEnough"). On the main thread: "DirectoryIsWritable" ("writable"/"notWritable")
// and "DirectoryList", which runs "forEachFile" or "forEachDirectory" for each entry of a folder in turn.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t DIRECTORYCREATETASK_CLASS_ID = 0x141cb0c4;
constexpr uint32_t DIRECTORYCOPYTASK_CLASS_ID = 0x79261c8a;
constexpr uint32_t DIRECTORYMOVETASK_CLASS_ID = 0x01fed304;
constexpr uint32_t DIRECTORYDELETETASK_CLASS_ID = 0x46b0f2c5;
constexpr uint32_t DIRECTORYEXISTSTASK_CLASS_ID = 0x858a6e2d;
constexpr uint32_t DIRECTORYISEMPTYTASK_CLASS_ID = 0xb70ba009;
constexpr uint32_t DISKSPACECHECKTASK_CLASS_ID = 0x911e8b8d;
constexpr uint32_t DIRECTORYISWRITABLETASK_CLASS_ID = 0x219793c4;
constexpr uint32_t DIRECTORYLISTTASK_CLASS_ID = 0x67eede3d;

// Row create functions; null for a null task.
void *DirectoryCreateTask_Create(Task *task);
void *DirectoryCopyTask_Create(Task *task);
void *DirectoryMoveTask_Create(Task *task);
void *DirectoryDeleteTask_Create(Task *task);
void *DirectoryExistsTask_Create(Task *task);
void *DirectoryIsEmptyTask_Create(Task *task);
void *DiskSpaceCheckTask_Create(Task *task);
void *DirectoryIsWritableTask_Create(Task *task);
void *DirectoryListTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void DirectoryTasks_RegisterTypes();
