// nginx in the foreground on a loopback port for the web benchmarks, serving a folder the benchmark fills; it stops
// with the holder.
#pragma once

#include "bench_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace xjqbench {

// A port nobody listens on at the moment of asking.
inline int FreeLoopbackPort() {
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

// The size of the web benchmarks' big file: XJQ_BENCH_WEB_BYTES, default 1 GiB.
inline int64_t WebBenchBytes() {
    return xjqbench::NumberSetting("XJQ_BENCH_WEB_BYTES", int64_t{1} << 30);
}

// Writes "big.bin" of WebBenchBytes() bytes into the folder: the fill of the single-download benchmarks.
inline void WriteBigFile(const std::filesystem::path &www) {
    std::ofstream file(www / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    const int64_t size = WebBenchBytes();
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
        file.write(block.data(),
                   static_cast<std::streamsize>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - done)));
}

class NginxServer {
public:
    // fill writes the served files into the folder it is given; probe is a path that answers once nginx is up.
    NginxServer(const std::string &name, const std::function<void(const std::filesystem::path &)> &fill,
                const std::string &probe) {
        folder_ = std::filesystem::temp_directory_path() / xjqbench::RunName(name + ".");
        std::filesystem::create_directories(folder_ / "www");
        std::filesystem::create_directories(folder_ / "logs");
        fill(folder_ / "www");
        const int port = FreeLoopbackPort();
        std::ofstream conf(folder_ / "nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; error_log " << (folder_ / "logs" / "error.log")
             << "; pid " << (folder_ / "nginx.pid") << ";\nevents { worker_connections 1024; }\n"
             << "http { access_log off; sendfile on; keepalive_requests 100000; keepalive_timeout 75s;"
             << " server { listen 127.0.0.1:" << port << "; root " << (folder_ / "www") << "; } }\n";
        conf.close();
        base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("nginx", "nginx", "-p", folder_.c_str(), "-c", (folder_ / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; i++) {
            if (std::system(("curl -sf -o /dev/null -r 0-0 " + base_ + probe).c_str()) == 0)
                break;
            usleep(50000);
        }
    }
    ~NginxServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(folder_);
    }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;
    // "http://127.0.0.1:PORT/"
    const std::string &Base() const { return base_; }
    const std::filesystem::path &Folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string base_;
    pid_t pid_ = -1;
};

} // namespace xjqbench
