// What the web benchmarks share: the core services a transfer runs on, and the single large download from nginx that
// each of them measures against curl -o of the same URL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_nginx.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace xjqbench {

// The class tracker, threads, main queue, notification center, asynchronous files and the web layer: started by the
// holder, stopped in the reverse order when it goes.
class WebServices {
public:
    WebServices() {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        AsyncFile_Initialize();
        WebGet_Init();
    }
    ~WebServices() {
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }
    WebServices(const WebServices &) = delete;
    WebServices &operator=(const WebServices &) = delete;
};

// The main thread's sleep between flushes of "Global": OnMainWake, installed as the main wake handler, ends it when
// another thread posts there; WaitForMainWake sleeps until then, 5 ms at most.
inline std::mutex g_mainWakeLock;
inline std::condition_variable g_mainWake;
inline bool g_mainWoken = false;

inline void OnMainWake(uint32_t, bool) {
    std::lock_guard hold(g_mainWakeLock);
    g_mainWoken = true;
    g_mainWake.notify_one();
}

inline void WaitForMainWake() {
    std::unique_lock hold(g_mainWakeLock);
    g_mainWake.wait_for(hold, std::chrono::milliseconds(5), [] { return g_mainWoken; });
    g_mainWoken = false;
}

// The owner of pooled requests, counting their completions and failures.
struct PoolOwner {
    static void OnComplete(WebRequest *request) {
        auto *owner = static_cast<PoolOwner *>(request->options.callbacks);
        owner->completed++;
        if (!WebRequest_IsSuccess(request))
            owner->failed++;
    }
    static constexpr WebRequestCallbacks kOps = {nullptr, nullptr, OnComplete};
    const WebRequestCallbacks *ops = &kOps;
    int completed = 0;
    int failed = 0;
};

// curl -o of the URL into the file, the peer of the single-download benchmarks: its seconds, -1 on failure.
inline double CurlDownload(const std::string &url, const std::string &to) {
    return TimedCommand("curl -sf -o '" + to + "' " + url);
}

// The bytes of the documents "doc0.json" .. "doc<count-1>.json" a server's www folder holds, read once by each caller.
inline std::vector<std::string> ReadDocuments(const std::filesystem::path &www, int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; i++) {
        std::ifstream file(www / ("doc" + std::to_string(i) + ".json"), std::ios::binary);
        list.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return list;
}

// The two files hold the same bytes.
inline bool SameBytes(const std::string &a, const std::string &b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right)
        return false;
    std::vector<char> one(1 << 20);
    std::vector<char> two(1 << 20);
    for (;;) {
        left.read(one.data(), static_cast<std::streamsize>(one.size()));
        right.read(two.data(), static_cast<std::streamsize>(two.size()));
        if (left.gcount() != right.gcount() || memcmp(one.data(), two.data(), static_cast<size_t>(left.gcount())) != 0)
            return false;
        if (left.gcount() == 0)
            return true;
    }
}

// Runs the work (URL and target file to seconds, -1 on failure) on the server's big.bin into out.bin of its folder;
// after each run, untimed, checks that the copy holds the served bytes and removes it. Each run counts
// WebBenchBytes().
template <typename Work> void RunBigDownloads(benchmark::State &state, NginxServer &server, Work work) {
    const std::string to = (server.Folder() / "out.bin").string();
    const std::string served = (server.Folder() / "www" / "big.bin").string();
    RunTimedWork(state, server.Base() + "big.bin", to, work, [&](const std::string &target) {
        if (!SameBytes(served, target))
            state.SkipWithError("the download differs from the served file");
        std::filesystem::remove(target);
    });
    state.SetBytesProcessed(state.iterations() * WebBenchBytes());
}

} // namespace xjqbench
