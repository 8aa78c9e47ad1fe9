// One large file from nginx on loopback into a file through one web request, against curl -o of the same URL in
// the same run. XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_web.h"
#include "net/webrequest.h"

namespace {

// nginx serving one file of the benchmark's size.
xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server("webrequest_bench", xjqbench::WriteBigFile, "big.bin");
    return server;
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

void BM_WebRequestDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), Ours);
}
BENCHMARK(BM_WebRequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_CurlDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), xjqbench::CurlDownload);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    return xjqbench::Main(argc, argv, {{"BM_WebRequestDownload", "BM_CurlDownload"}});
}
