// One large file from nginx on loopback into a file through one web request, against curl -o of the same URL in
// the same run. XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_harness.h"
#include "bench_nginx.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace fs = std::filesystem;

namespace {

int64_t FileBytes() {
    return xjqbench::WebBenchBytes();
}

// nginx serving one file of the benchmark's size.
xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server("webrequest_bench", xjqbench::WriteBigFile, "big.bin");
    return server;
}

const std::string &BigUrl() {
    static const std::string url = Server().Base() + "big.bin";
    return url;
}

double Ours(const std::string &url, const std::string &to) {
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "bench", nullptr, nullptr);
    request->allowProxy = false;
    WebRequest_SetUrl(request, url.c_str());
    WebRequest_SetFile(request, to.c_str());
    CURLM *multi = curl_multi_init();
    const auto started = std::chrono::steady_clock::now();
    const bool ran = WebRequest_Perform(request, multi);
    const double seconds = xjqbench::Since(started);
    const bool ok = ran && WebRequest_IsSuccess(request);
    WebRequest_Delete(request, 1);
    curl_multi_cleanup(multi);
    return ok ? seconds : -1;
}

double Curl(const std::string &url, const std::string &to) {
    return xjqbench::TimedCommand("curl -sf -o '" + to + "' " + url);
}

template <typename Work> void RunDownloads(benchmark::State &state, Work work) {
    const std::string to = (Server().Folder() / "out.bin").string();
    xjqbench::RunTimedWork(state, BigUrl(), to, work, [](const std::string &target) { fs::remove(target); });
    state.SetBytesProcessed(state.iterations() * FileBytes());
}

void BM_WebRequestDownload(benchmark::State &state) {
    RunDownloads(state, Ours);
}
BENCHMARK(BM_WebRequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_CurlDownload(benchmark::State &state) {
    RunDownloads(state, Curl);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

} // namespace

int main(int argc, char **argv) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    AsyncFile_Initialize();
    WebGet_Init();
    const int result = xjqbench::Main(argc, argv, {{"BM_WebRequestDownload", "BM_CurlDownload"}});
    WebGet_Shutdown();
    AsyncFile_Shutdown();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    return result;
}
