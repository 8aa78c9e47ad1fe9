// A piece back end over bodies held in memory, one per piece, as a piece file or a piece download delivers them:
// the read path of tools and benchmarks without a disk or a server. Writes, erasures and file completions answer 501.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/storage.h"

// The operations table.
const BackendOps *StorageMemory_GetOps();
// Gives the storage's memory back end the body of the piece (copied). The storage's back end must be this one.
void StorageMemory_SetBody(Storage *storage, int32_t index, const void *bytes, size_t length);
