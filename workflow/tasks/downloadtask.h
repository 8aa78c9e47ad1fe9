// The Download task type: one URL fetched into one file over the web pool, on the main thread. An existing file is
// inspected first (HEAD, or a GET stopped after its headers) so that a complete file is not fetched again and a
// partial one resumes with a byte range; failed transfers are retried with a growing wait; the workflow or the page
// may pause, resume and skip it; its status (bytes, speeds, averages, remaining time, progress) is published at
// most once a second as Download/Status and merged into the task's status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/webget.h"

struct Task;

constexpr uint32_t DOWNLOADTASK_CLASS_ID = 0xd518cae0;
// The error code an inspection gives its request and the download request once it has a verdict.
constexpr int32_t DOWNLOADTASK_INSPECTED_CODE = WebError_Retry;

// The row's functions. The handler's tagged header does not start the object, so the row carries its own reference
// pair: the pointer is the one the create function returned; the release clears it and frees the handler at 0.
void *DownloadTask_Create(Task *task);
void DownloadTask_AddRef(void *handler);
void DownloadTask_Release(void **handler);

// The keys of every publication, in the order they are filled ("name" and "progress" are left out while they have
// no value); what the skin reads.
const char *const *DownloadTask_GetStatusKeys(size_t *count);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void DownloadTask_RegisterTypes();
