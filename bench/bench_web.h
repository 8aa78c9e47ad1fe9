// What the web benchmarks share: the core services a transfer runs on, and the single large download from nginx that
// each of them measures against curl -o of the same URL.
#pragma once

#include <filesystem>
#include <string>

#include "bench_harness.h"
#include "bench_nginx.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"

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

// curl -o of the URL into the file, the peer of the single-download benchmarks: its seconds, -1 on failure.
inline double CurlDownload(const std::string &url, const std::string &to) {
    return TimedCommand("curl -sf -o '" + to + "' " + url);
}

// Runs the work (URL and target file to seconds, -1 on failure) on the server's big.bin into out.bin of its folder,
// removing the copy after each run; each run counts WebBenchBytes().
template <typename Work> void RunBigDownloads(benchmark::State &state, NginxServer &server, Work work) {
    const std::string to = (server.Folder() / "out.bin").string();
    RunTimedWork(state, server.Base() + "big.bin", to, work,
                 [](const std::string &target) { std::filesystem::remove(target); });
    state.SetBytesProcessed(state.iterations() * WebBenchBytes());
}

} // namespace xjqbench
