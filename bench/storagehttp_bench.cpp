// A fresh copy of a build of 4 MiB pieces from an "httpPiece" store that nginx serves on loopback, through
// repodriver copy (web pool, read path with digest checks, file storage), against curl fetching the same piece files
// with as many connections as the web pool opens to one host. XJQ_BENCH_WEB_BYTES sets the build's size (default
// 1 GiB); the data is deleted at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "crypto/hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPieceSize = 4194304;
constexpr int kConnections = 6; // the web pool's connections per host

int64_t BuildBytes() {
    const char *text = std::getenv("XJQ_BENCH_WEB_BYTES");
    const int64_t bytes = text != nullptr ? std::atoll(text) : (int64_t{1} << 30);
    return std::max<int64_t>(kPieceSize, bytes / kPieceSize * kPieceSize);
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

std::string HexOf(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The build (one file cut into pieces of distinct bytes), its piece store under www/store/ and nginx serving www/.
struct Store {
    fs::path folder;
    std::string base;
    std::vector<std::string> pieceUrls;
    pid_t pid = -1;
    Store() {
        folder = fs::temp_directory_path() / ("storagehttp_bench." + std::to_string(getpid()));
        fs::create_directories(folder / "logs");
        const int64_t pieces = BuildBytes() / kPieceSize;
        std::vector<uint8_t> piece(kPieceSize);
        std::string digests;
        xjqbench::Random random;
        for (int64_t index = 0; index < pieces; index++) {
            for (size_t at = 0; at < piece.size(); at += 8) {
                const uint64_t value = random.Next();
                memcpy(piece.data() + at, &value, 8);
            }
            uint8_t digest[20];
            Hash_Compute(Hash_GetInterfaceByName("SHA1"), piece.data(), piece.size(), digest, sizeof digest);
            const std::string hex = HexOf(digest, sizeof digest);
            const fs::path name = fs::path("pieces") / hex.substr(0, 2) / (hex + ".vexelpiece");
            fs::create_directories((folder / "www" / "store" / name).parent_path());
            std::ofstream(folder / "www" / "store" / name, std::ios::binary)
                .write(reinterpret_cast<const char *>(piece.data()), (std::streamsize)piece.size());
            pieceUrls.push_back("store/" + name.string());
            digests += (index == 0 ? "\"" : ", \"") + Base64_Encode(std::span<const uint8_t>(digest, 20)) + "\"";
        }
        std::ofstream(folder / "build.json")
            << "{\"id\": \"bench\", \"files\": [{\"name\": \"big.bin\", \"size\": " << BuildBytes()
            << "}], \"pieces\": {\"size\": " << kPieceSize << ", \"algorithm\": \"SHA1\", \"digests\": [" << digests
            << "]}}";
        const int port = FreePort();
        std::ofstream conf(folder / "nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; error_log " << (folder / "logs" / "error.log")
             << "; pid " << (folder / "nginx.pid") << ";\nevents { worker_connections 64; }\n"
             << "http { access_log off; sendfile on; server { listen 127.0.0.1:" << port << "; root "
             << (folder / "www") << "; } }\n";
        conf.close();
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
        pid = fork();
        if (pid == 0) {
            execlp("nginx", "nginx", "-p", folder.c_str(), "-c", (folder / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; i++) {
            if (std::system(("curl -sf -o /dev/null " + base + pieceUrls[0]).c_str()) == 0)
                break;
            usleep(50000);
        }
        std::ofstream list(folder / "curl.cfg");
        for (size_t i = 0; i < pieceUrls.size(); i++)
            list << "url = \"" << base << pieceUrls[i] << "\"\noutput = \"" << (folder / "out" / std::to_string(i)).string()
                 << "\"\n";
    }
    ~Store() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(folder);
    }
};

Store &Server() {
    static Store store;
    return store;
}

double Ours(const std::string &, const std::string &to) {
    const std::string command = std::string(XJQ_REPODRIVER) + " copy --metafile '" +
                                (Server().folder / "build.json").string() +
                                "' --from '{\"type\": \"httpPiece\", \"flags\": \"pad\", \"url\": \"" + Server().base +
                                "store/\"}' --to '{\"type\": \"file\", \"path\": \"" + to + "\"}' > /dev/null";
    return xjqbench::TimedCommand(command);
}

double Curl(const std::string &, const std::string &to) {
    fs::create_directories(to);
    return xjqbench::TimedCommand("curl -sf --parallel --parallel-max " + std::to_string(kConnections) + " -K '" +
                                  (Server().folder / "curl.cfg").string() + "'");
}

template <typename Work> void RunCopies(benchmark::State &state, Work work) {
    const std::string to = (Server().folder / "out").string();
    xjqbench::RunTimedWork(state, Server().base, to, work, [](const std::string &target) { fs::remove_all(target); });
    state.SetBytesProcessed(state.iterations() * BuildBytes());
}

void BM_HttpPieceCopy(benchmark::State &state) {
    RunCopies(state, Ours);
}
BENCHMARK(BM_HttpPieceCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_CurlPieces(benchmark::State &state) {
    RunCopies(state, Curl);
}
BENCHMARK(BM_CurlPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

} // namespace

int main(int argc, char **argv) {
    Class_Init();
    const int result = xjqbench::Main(argc, argv, {{"BM_HttpPieceCopy", "BM_CurlPieces"}});
    Class_Uninit();
    return result;
}
