// SkinFileExtract: copies one file of the skin store to a file on disk or into a memory buffer in steps of at most
// 16384 bytes on the main thread, for pages (the script class XJQ.SkinFileExtract) and workflows (the task type
// "SkinFileExtract"). Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "workflow/tasktypedef.h"

struct Dictionary;
struct Task;

constexpr uint32_t SKINFILEEXTRACT_CLASS_ID = 0xfdb9e694;
constexpr uint32_t SKINFILEEXTRACTTASK_CLASS_ID = 0x390c2da7;
// The most bytes one step reads.
constexpr int32_t SKINFILEEXTRACT_STEP_SIZE = 16384;
// The longest source and target names kept (longer ones are cut).
constexpr size_t SKINFILEEXTRACT_NAME_SIZE = 1024;

struct SkinFileExtract;

// A new extractor with one reference and a tracked instance id; not extracting.
SkinFileExtract *SkinFileExtract_Create();
// Drops one reference and clears the variable; the last one drops its queued steps, closes source and target and
// frees the buffer.
void SkinFileExtract_Release(SkinFileExtract **extract);
// The source's path inside the skin (cut to 1023 bytes).
bool SkinFileExtract_SetFilename(SkinFileExtract *extract, const char *name);
std::string SkinFileExtract_GetFilename(SkinFileExtract *extract);
// The target path on disk (cut to 1023 bytes); empty extracts into memory.
bool SkinFileExtract_SetOutputFilename(SkinFileExtract *extract, const char *name);
std::string SkinFileExtract_GetOutputFilename(SkinFileExtract *extract);
// Begins extracting: the next step (queued, per tick or called) opens the source; true.
bool SkinFileExtract_Start(SkinFileExtract *extract);
// Frees the buffer, closes source and target, clears both names and the done flag; true.
bool SkinFileExtract_Reset(SkinFileExtract *extract);
// One extraction step (does nothing unless extracting); true.
bool SkinFileExtract_Process(SkinFileExtract *extract);
// Whether the extraction has ended, and its result.
bool SkinFileExtract_IsDone(SkinFileExtract *extract);
bool SkinFileExtract_IsSuccessful(SkinFileExtract *extract);
// The buffer's size: the source's full size once extraction has begun.
int64_t SkinFileExtract_GetBufferSize(SkinFileExtract *extract);
// True with the Base64 text of at most length buffer bytes from the offset; false when the offset is negative or
// outside the buffer or no byte remains.
bool SkinFileExtract_GetBuffer(SkinFileExtract *extract, int64_t offset, int32_t length, std::string *base64);
// The script class's dispatcher (the context is the extractor): true when the method ran.
bool SkinFileExtract_Invoke(void *context, Dictionary *request, Dictionary *response);

// The task type's create function (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a null
// task.
void *SkinFileExtractTask_Create(Task *task);
// The task-type row "SkinFileExtract".
const TaskTypeDef *SkinFileExtract_GetTaskType();
