// One large file from nginx on loopback into a file through one web request (xjqfetch --out, a whole process as a user
// runs it), against curl -o of the same URL in the same run. XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_web.h"

namespace {

// nginx serving one file of the benchmark's size.
xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server("webrequest_bench", xjqbench::WriteBigFile, "big.bin");
    return server;
}

double Ours(const std::string &url, const std::string &to) {
    return xjqbench::TimedCommand(std::string("'") + XJQ_XJQFETCH + "' --out '" + to + "' " + url + " 2>/dev/null");
}

void BM_WebRequestDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), Ours);
}
BENCHMARK(BM_WebRequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CurlDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), xjqbench::CurlDownload);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    return xjqbench::Main(argc, argv, {{"BM_WebRequestDownload", "BM_CurlDownload"}});
}
