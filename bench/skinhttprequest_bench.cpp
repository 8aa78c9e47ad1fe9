// One large file from nginx on loopback into a file through XJQ.HttpRequest (partial file, rename, remote time),
// driven as a page's waitForRequest drives it, against curl -o of the same URL in the same run. One run each;
// XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_web.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "crypto/crc.h"
#include "skin/httprequest.h"

namespace fs = std::filesystem;

namespace {

int64_t FileBytes() {
    return xjqbench::WebBenchBytes();
}

xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server("skinhttprequest_bench", xjqbench::WriteBigFile, "big.bin");
    return server;
}

// A page's call: the method with its arguments (the inside of a JSON object); the dispatcher's result.
bool Call(HttpRequest *object, const char *method, const std::string &arguments) {
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, true);
    const std::string text = std::string("{\"method\":\"") + method + "\"," + arguments + "}";
    bool result = Json_ParseText(&json, text.c_str());
    Dictionary *request = Dictionary_Unwrap(root);
    Dictionary_SetInt64ByKey(request, "#methodHash", CRC_Compute(0, method, strlen(method)));
    Dictionary *response = Dictionary_Create();
    result = result && HttpRequest_Dispatch(object, request, response);
    Dictionary_Release(&response);
    Dictionary_Release(&root);
    return result;
}

double Ours(const std::string &url, const std::string &to) {
    HttpRequest *object = HttpRequest_Create();
    const bool set = Call(object, "setUrl", "\"url\":\"" + url + "\"") &&
                     Call(object, "setFileName", "\"fileName\":\"" + to + "\"") &&
                     Call(object, "setAllowProxy", "\"allowProxy\":false");
    const auto started = std::chrono::steady_clock::now();
    const bool ran = set && HttpRequest_Start(object) && HttpRequest_Wait(object);
    const double seconds = xjqbench::Since(started);
    const bool ok = ran && fs::exists(to) && static_cast<int64_t>(fs::file_size(to)) == FileBytes();
    HttpRequest_Release(&object);
    EventQueue_Flush(nullptr);
    NotificationCenter_Pump();
    return ok ? seconds : -1;
}

void BM_HttpRequestDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), Ours);
}
BENCHMARK(BM_HttpRequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_CurlDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), xjqbench::CurlDownload);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    return xjqbench::Main(argc, argv, {{"BM_HttpRequestDownload", "BM_CurlDownload"}});
}
