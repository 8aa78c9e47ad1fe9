// The "Unzip" task type: extracts the entries of a zip archive that match "pathInZip" (case ignored) into
// "outputDirectory" on a worker thread, through the core's zip reader. Entries that would land outside the folder
// (absolute names, ".." components, backslash names, link entries, writes through a link) are refused, named in the
// log, and fail the task with "Unzip_Error_Extract" once the others are written.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t UNZIPTASK_CLASS_ID = 0xe7fda502;

// The row create function; null for a null task.
void *UnzipTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void UnzipTask_RegisterTypes();
