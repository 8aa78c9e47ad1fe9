// The file task types, each a blocking task on a worker thread: "FileCompare" ("equalTo"/"notEqualTo"), "FileCopy"
// and "FileMove" (one kind), "FileDelete", "FileExists" ("exists"/"missing"), "FileTruncate", "FileHash"
// ("equalTo"/"notEqualTo" against "expectedDigest") and "FileAuthenticate" ("valid"/"notValid").
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t FILECOMPARETASK_CLASS_ID = 0x9f85ee13;
constexpr uint32_t FILECOPYTASK_CLASS_ID = 0xc2768bc0;
constexpr uint32_t FILEDELETETASK_CLASS_ID = 0x224de8fd;
constexpr uint32_t FILEEXISTSTASK_CLASS_ID = 0xe1777415;
constexpr uint32_t FILETRUNCATETASK_CLASS_ID = 0xf88716c8;
constexpr uint32_t FILEHASHTASK_CLASS_ID = 0xbd723b3c;
constexpr uint32_t FILEAUTHENTICATETASK_CLASS_ID = 0x5f98e209;

// Row create functions; null for a null task.
void *FileCompareTask_Create(Task *task);
void *FileCopyTask_Create(Task *task);
void *FileMoveTask_Create(Task *task);
void *FileDeleteTask_Create(Task *task);
void *FileExistsTask_Create(Task *task);
void *FileTruncateTask_Create(Task *task);
void *FileHashTask_Create(Task *task);
void *FileAuthenticateTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void FileTasks_RegisterTypes();
