// One large file from nginx on loopback through a Download task (a workflow document run by wf-run), against curl -o
// of the same URL in the same run; the task's CPU time (wf-run's user and system time) is reported as a counter.
// XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_web.h"

namespace fs = std::filesystem;

namespace {

int64_t FileBytes() {
    return xjqbench::WebBenchBytes();
}

xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server("downloadtask_bench", xjqbench::WriteBigFile, "big.bin");
    return server;
}

double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double gTaskCpu = 0;

double Ours(const std::string &url, const std::string &to) {
    const fs::path document = Server().Folder() / "download.yaml";
    std::ofstream(document) << "start: {type: Download, url: '" << url << "', outputPath: '" << to
                            << "'}\nload: {type: Status}\nunload: {type: Status}\n";
    const double cpu = ChildCpuSeconds();
    const double seconds =
        xjqbench::TimedCommand("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; " + std::string(XJQ_WFRUN) +
                               " --disablesecurity '" + document.string() + "' > /dev/null");
    gTaskCpu = ChildCpuSeconds() - cpu;
    return seconds >= 0 && fs::file_size(to) == static_cast<uintmax_t>(FileBytes()) ? seconds : -1;
}

void BM_DownloadTask(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), Ours);
    state.counters["taskCpuSeconds"] = gTaskCpu;
}
BENCHMARK(BM_DownloadTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_CurlDownload(benchmark::State &state) {
    xjqbench::RunBigDownloads(state, Server(), xjqbench::CurlDownload);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    return xjqbench::Main(argc, argv, {{"BM_DownloadTask", "BM_CurlDownload"}});
}
