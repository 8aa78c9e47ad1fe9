// A fresh copy of a build of 4 MiB pieces from an "httpPiece" store that nginx serves on loopback, through
// repodriver copy (web pool, read path with digest checks, file storage) and through a whole repository run
// (repodriver sync: catalog, metafile, copy and commit), against curl fetching the same piece files with as many
// connections as the web pool opens to one host. XJQ_BENCH_WEB_BYTES sets the build's size (default
// 1 GiB); the data is deleted at the end.
//
// How each side is measured: ours from start to exit, which includes the commit (every byte it reports written is
// on the disk); curl from start to exit, its files written to the page cache and not synced (the peer of the
// goal). BM_CurlPiecesSynced adds a sync of curl's files, for a like-for-like reading. The served files are synced
// once after they are made, and every run's output is removed and the disk synced between runs (untimed), so that no
// run pays for the disk work of another.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_harness.h"
#include "bench_nginx.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/str.h"
#include "crypto/hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPieceSize = 4194304;
constexpr int kConnections = 6; // the web pool's connections per host

int64_t BuildBytes() {
    const int64_t bytes = xjqbench::NumberSetting("XJQ_BENCH_WEB_BYTES", int64_t{1} << 30);
    return std::max<int64_t>(kPieceSize, bytes / kPieceSize * kPieceSize);
}

// The piece store of the build (one file cut into pieces of distinct bytes) under www/store/; the metafile and the
// list of piece URLs curl reads beside www/.
void FillStore(const fs::path &www, std::string *digests, std::vector<std::string> *names) {
    std::ofstream(www / "probe") << "up";
    const int64_t pieces = BuildBytes() / kPieceSize;
    std::vector<uint8_t> piece(kPieceSize);
    xjqbench::Random random;
    for (int64_t index = 0; index < pieces; index++) {
        for (size_t at = 0; at < piece.size(); at += 8) {
            const uint64_t value = random.Next();
            memcpy(piece.data() + at, &value, 8);
        }
        uint8_t digest[20];
        Hash_Compute(Hash_GetInterfaceByName("SHA1"), piece.data(), piece.size(), digest, sizeof digest);
        const std::string hex = Str_ToHex(digest, sizeof digest, true);
        const fs::path name = fs::path("store") / "pieces" / hex.substr(0, 2) / (hex + ".vexelpiece");
        fs::create_directories((www / name).parent_path());
        std::ofstream(www / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(piece.data()), (std::streamsize)piece.size());
        names->push_back(name.string());
        *digests += (index == 0 ? "\"" : ", \"") + Base64_Encode(std::span<const uint8_t>(digest, 20)) + "\"";
    }
}

struct Store {
    std::string digests;
    std::vector<std::string> names;
    xjqbench::NginxServer server{"storagehttp_bench", [this](const fs::path &www) { FillStore(www, &digests, &names); },
                                 "probe"};
    fs::path folder = server.Folder();
    std::string base = server.Base();
    Store() {
        sync(); // the served files reach the disk before any run is timed
        std::ofstream(folder / "build.json")
            << "{\"id\": \"bench\", \"files\": [{\"name\": \"big.bin\", \"size\": " << BuildBytes()
            << "}], \"pieces\": {\"size\": " << kPieceSize << ", \"algorithm\": \"SHA1\", \"digests\": [" << digests
            << "]}}";
        // The repository's documents: a catalog naming the metafile and the store.
        std::ofstream(folder / "catalog.json")
            << R"({"id": "bench", "metafile": "file://)" << (folder / "build.json").string()
            << R"(", "config": {"remote": {"type": "httpPiece", "flags": "pad", "url": ")" << base << R"(store/"}}})";
        std::ofstream list(folder / "curl.cfg");
        for (size_t i = 0; i < names.size(); i++)
            list << "url = \"" << base << names[i] << "\"\noutput = \"" << (folder / "out" / std::to_string(i)).string()
                 << "\"\n";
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

double OursSync(const std::string &, const std::string &to) {
    const fs::path config = Server().folder / "sync.json";
    std::ofstream(config) << R"({"repository": "bench", "catalog": "file://)"
                          << (Server().folder / "catalog.json").string() << R"(", "local": {"type": "file", "path": ")"
                          << to << R"("}})";
    return xjqbench::TimedCommand(std::string(XJQ_REPODRIVER) + " sync '" + config.string() +
                                  "' --no-authenticate --timeout 3600 > /dev/null 2>&1");
}

double Curl(const std::string &, const std::string &to) {
    fs::create_directories(to);
    return xjqbench::TimedCommand("curl -sSf --no-progress-meter --parallel --parallel-max " +
                                  std::to_string(kConnections) + " -K '" + (Server().folder / "curl.cfg").string() +
                                  "'");
}

// curl, then a sync of each file it wrote.
double CurlSynced(const std::string &from, const std::string &to) {
    const double fetched = Curl(from, to);
    if (fetched < 0)
        return -1;
    const double synced = xjqbench::TimedCommand("find '" + to + "' -type f -exec sync {} +");
    return synced < 0 ? -1 : fetched + synced;
}

template <typename Work> void RunCopies(benchmark::State &state, Work work) {
    const std::string to = (Server().folder / "out").string();
    xjqbench::RunTimedWork(state, Server().base, to, work, [](const std::string &target) {
        fs::remove_all(target);
        sync(); // the next run starts with no disk work of this one left
    });
    state.SetBytesProcessed(state.iterations() * BuildBytes());
}

void BM_HttpPieceCopy(benchmark::State &state) {
    RunCopies(state, Ours);
}
BENCHMARK(BM_HttpPieceCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_HttpPieceSync(benchmark::State &state) {
    RunCopies(state, OursSync);
}
BENCHMARK(BM_HttpPieceSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_CurlPieces(benchmark::State &state) {
    RunCopies(state, Curl);
}
BENCHMARK(BM_CurlPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_CurlPiecesSynced(benchmark::State &state) {
    RunCopies(state, CurlSynced);
}
BENCHMARK(BM_CurlPiecesSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    Class_Init();
    const int result = xjqbench::Main(argc, argv,
                                      {{"BM_HttpPieceCopy", "BM_CurlPieces"},
                                       {"BM_HttpPieceSync", "BM_CurlPieces"},
                                       {"BM_HttpPieceCopy", "BM_CurlPiecesSynced"}});
    Class_Uninit();
    return result;
}
