// Shared by the executable readers: an owned read-only File and whole reads at checked offsets.
#pragma once

#include "core/file.h"

#include <cstdint>
#include <cstdio>

namespace exefile {

struct FileHolder {
    File *file = File_Create();
    ~FileHolder() { File_Release(&file); }
    FileHolder() = default;
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;

    // Opens the path (not a folder) for reading without retries or a line for a missing file; its size, or -1.
    int64_t Open(const char *path) {
        if (File_IsDirectory(path))
            return -1;
        File_SetRetries(file, 1);
        if (!File_Open(file, path, FileMode_Read | FileMode_ShareRead | FileMode_QuietMissing))
            return -1;
        return File_GetLength(file);
    }
};

// Reads exactly `count` bytes at `offset` of a file of `fileSize` bytes; false when they lie outside it.
inline bool ReadAt(File *file, uint64_t fileSize, uint64_t offset, void *buffer, uint64_t count) {
    if (offset > fileSize || count > fileSize - offset || count > UINT32_MAX)
        return false;
    if (!File_Seek(file, static_cast<int64_t>(offset), SEEK_SET))
        return false;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < count) {
        int32_t n = 0;
        if (!File_Read(file, bytes + done, static_cast<uint32_t>(count - done), &n) || n <= 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace exefile
