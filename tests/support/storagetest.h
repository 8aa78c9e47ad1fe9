// What the storage tests share: the result of one operation, running the main thread's events until a condition
// holds, and a log sink that keeps a storage's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/storage.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace xjqtest {

struct StorageResult {
    bool done = false;
    int32_t error = -1, detail = -1;
    int calls = 0;
};

// The completion of an operation whose user is a StorageResult.
inline bool OnStorageDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *result = static_cast<StorageResult *>(user);
    result->done = true;
    result->error = error;
    result->detail = detail;
    result->calls++;
    return true;
}

// Runs the main thread's events until the condition holds.
template <typename Condition> void RunUntil(Condition condition) {
    while (!condition()) {
        if (EventQueue_Flush(nullptr) && !condition())
            Thread_Sleep(1000);
    }
}

struct StorageMessages {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A storage log sink whose user is a StorageMessages.
inline void CollectStorageMessage(void *user, const char *format, ...) {
    auto *messages = static_cast<StorageMessages *>(user);
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(messages->mutex);
    messages->lines.push_back(text);
}

} // namespace xjqtest
