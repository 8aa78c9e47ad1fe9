// XJQ.DirectorySize: the total size of a folder tree, measured by a worker thread so that the page's thread never
// waits on the disk; the result comes back as the notification "DirectorySize" "Complete".
#pragma once

#include <cstdint>
#include <string>

#include "core/thread.h"

struct Dictionary;
struct DirectorySize;

constexpr uint32_t DIRECTORYSIZE_CLASS_ID = 0x1c2c0e9a;

// A new idle DirectorySize with an empty path, one reference, tracked under a fresh instance id.
DirectorySize *DirectorySize_Create();
// Drops one reference and clears the variable; the last one stops and joins a running walk. The count left.
int32_t DirectorySize_Release(DirectorySize **object);
// The object's instance id (target of its notifications).
const char *DirectorySize_GetInstanceId(DirectorySize *object);
bool DirectorySize_SetPath(DirectorySize *object, const char *path);
const char *DirectorySize_GetPath(DirectorySize *object);
// Starts a walk, or answers at once by "Complete" (empty, missing or non-folder path, no thread); true.
bool DirectorySize_Start(DirectorySize *object);
// Asks a running walk to give up and waits for it; its "Complete" still follows. True.
bool DirectorySize_Stop(DirectorySize *object);
// True while a walk runs.
bool DirectorySize_IsMeasuring(DirectorySize *object);
// The script dispatcher: a call by "#methodHash"; false for an unknown hash or a missing parameter.
bool DirectorySize_Dispatch(void *context, Dictionary *request, Dictionary *response);

// Test hook: replaces the thread start (null: Thread_Create).
void DirectorySize_SetThreadStarter(bool (*starter)(Thread **thread, void *user, ThreadProcedure procedure));
