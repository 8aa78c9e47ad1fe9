// One large file from nginx on loopback into a file through one web request, against curl -o of the same URL in
// the same run. XJQ_BENCH_WEB_BYTES sets the size (default 1 GiB).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_harness.h"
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
    const char *text = std::getenv("XJQ_BENCH_WEB_BYTES");
    return text != nullptr ? std::atoll(text) : (int64_t{1} << 30);
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// nginx in the foreground serving a folder with one file of the benchmark's size.
struct Nginx {
    fs::path folder;
    std::string url;
    pid_t pid = -1;
    Nginx() {
        folder = fs::temp_directory_path() / ("webrequest_bench." + std::to_string(getpid()));
        fs::create_directories(folder / "www");
        fs::create_directories(folder / "logs");
        {
            std::ofstream file(folder / "www" / "big.bin", std::ios::binary);
            std::string block(1 << 20, 'x');
            for (int64_t done = 0; done < FileBytes(); done += static_cast<int64_t>(block.size()))
                file.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(
                                             static_cast<int64_t>(block.size()), FileBytes() - done)));
        }
        const int port = FreePort();
        std::ofstream conf(folder / "nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; error_log " << (folder / "logs" / "error.log")
             << "; pid " << (folder / "nginx.pid") << ";\nevents { worker_connections 64; }\n"
             << "http { access_log off; sendfile on; server { listen 127.0.0.1:" << port << "; root "
             << (folder / "www") << "; } }\n";
        conf.close();
        url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
        pid = fork();
        if (pid == 0) {
            execlp("nginx", "nginx", "-p", folder.c_str(), "-c", (folder / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        // Wait until it answers.
        for (int i = 0; i < 100; i++) {
            if (std::system(("curl -sf -o /dev/null -r 0-0 " + url).c_str()) == 0)
                break;
            usleep(50000);
        }
    }
    ~Nginx() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(folder);
    }
};

Nginx &Server() {
    static Nginx server;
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

double Curl(const std::string &url, const std::string &to) {
    return xjqbench::TimedCommand("curl -sf -o '" + to + "' " + url);
}

template <typename Work> void RunDownloads(benchmark::State &state, Work work) {
    const std::string to = (Server().folder / "out.bin").string();
    xjqbench::RunTimedWork(state, Server().url, to, work, [](const std::string &target) { fs::remove(target); });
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
