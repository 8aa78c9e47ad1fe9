// The main loop the web pool's tests run: the core services a pooled request needs, a pump of the "Global" queue
// until a condition holds (bounded), and the python3 peer server of tests/data/webpool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"
#include "support/centertest.h"
#include "support/serverprocess.h"
#include "support/testpaths.h"

namespace xjqtest {

// Starts the services before a test and stops them after; the pool is shut down first, as the host does.
class WebPoolScope {
public:
    WebPoolScope() {
        StartNotificationCenter();
        AsyncFile_Initialize();
        WebGet_Init();
    }
    ~WebPoolScope() {
        WebPool::Shutdown(WebPool_Get());
        PumpMainThread();
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        StopNotificationCenter();
    }
    WebPoolScope(const WebPoolScope &) = delete;
    WebPoolScope &operator=(const WebPoolScope &) = delete;
};

// A request's owner that counts its completions.
struct CountingOwner {
    static void OnComplete(WebRequest *request) {
        static_cast<CountingOwner *>(request->options.callbacks)->completions++;
    }
    static constexpr WebRequestCallbacks kOps = {nullptr, nullptr, OnComplete};
    const WebRequestCallbacks *ops = &kOps;
    int completions = 0;
};

// Whether the pool has no transfer queued, waiting or under way: a test's clock may skip ahead then (past a retry's
// wait) without any transfer's silence limit seeing the jump.
inline bool WebPoolIsIdle() {
    const WebPoolStats stats = WebPool_GetStats(WebPool_Get());
    return stats.queued + stats.ready + stats.sending + stats.receiving == 0;
}

// Flushes "Global" until the condition holds; false after the time limit.
inline bool PumpUntil(const std::function<bool()> &condition, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        EventQueue_Flush(nullptr);
        usleep(1000);
    }
    return true;
}

// Flushes "Global" for a while, and at least once: what was queued before the call has run when it returns, however
// long a starved machine kept the thread from its first flush.
inline void PumpFor(double seconds) {
    EventQueue_Flush(nullptr);
    PumpUntil([] { return false; }, seconds);
}

// The peer server over a folder.
inline ServerProcess *StartPoolServer(const std::filesystem::path &folder) {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return new ServerProcess(
        {"python3", (std::filesystem::path(XJQ_TEST_DATA_DIR) / "webpool" / "server.py").string(), folder.string()});
}

} // namespace xjqtest
