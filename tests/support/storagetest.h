// What the storage tests share: the result of one operation, running the main thread's events until a condition
// holds, and a log sink that keeps a storage's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/storage.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/dictionary.h"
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

// The modules a storage over files runs on, started and stopped in order.
inline void StartFileStorageModules() {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    AsyncFile_Initialize();
}

inline void StopFileStorageModules() {
    AsyncFile_Shutdown();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

// A storage made anew by each Open (so its back end remembers nothing) and stopped and destroyed by Close.
struct StorageConnection {
    Storage storage;
    bool open = false;
    uint32_t result = 0; // the result word of the last configuration

    // Closes the previous storage, then configures a new one with the connection the caller fills; its result.
    bool Open(Dictionary *global, StorageMessages *messages, const std::function<void(Dictionary *)> &fill) {
        Close();
        Storage_Init(&storage);
        open = true;
        if (messages != nullptr)
            Storage_SetLogCallback(&storage, messages, CollectStorageMessage);
        Dictionary *connection = Dictionary_Create();
        fill(connection);
        result = 0;
        const bool ok = Storage_Configure(&storage, global, connection, &result);
        Dictionary_Release(&connection);
        return ok;
    }
    void Close() {
        if (!open)
            return;
        Storage_Stop(&storage);
        RunUntil([&] { return Storage_GetPendingRequests(&storage) == 0; });
        Storage_Destroy(&storage);
        open = false;
    }
};

} // namespace xjqtest
