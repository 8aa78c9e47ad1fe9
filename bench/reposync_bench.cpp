// An update of a 64 MiB build with 200 scattered edits from nginx on loopback: repodriver sync (the update-path
// catalog, a delta of each changed piece through the pending folder and the apply copy) against zsync on the same
// pair of files (zsyncmake's control file, byte ranges from the same server). Both start from build 1 installed; the
// bytes each one fetched are the counter "bytesFetched" and are printed side by side at the end. The repository is
// made by tools/mksyncrepo.py --update-bench (XJQ_BENCH_UPDATE_BYTES sets the build's size).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "bench_harness.h"
#include "bench_nginx.h"

namespace fs = std::filesystem;

namespace {

int64_t BuildBytes() {
    return xjqbench::NumberSetting("XJQ_BENCH_UPDATE_BYTES", int64_t{64} << 20);
}

std::string Quoted(const fs::path &path) {
    return "'" + path.string() + "'";
}

void Fill(const fs::path &www) {
    const std::string make = std::string("/usr/bin/python3 ") + XJQ_SOURCE_DIR + "/tools/mksyncrepo.py " + Quoted(www) +
                             " --update-bench " + std::to_string(BuildBytes()) + " --edits 200";
    if (std::system(make.c_str()) != 0)
        fprintf(stderr, "reposync_bench: the repository was not made\n");
    std::ofstream(www / "probe") << "up";
    // zsync's control file beside the new build's file, which it names relatively.
    const std::string zsync = "command -v zsyncmake >/dev/null && zsyncmake -u big.bin -o " +
                              Quoted(www / "build2" / "big.bin.zsync") + " " + Quoted(www / "build2" / "big.bin");
    std::system(zsync.c_str());
}

struct Update {
    xjqbench::NginxServer server{"reposync_bench", Fill, "probe"};
    fs::path www = server.Folder() / "www";
    fs::path work = server.Folder() / "work";
    std::string base = server.Base();
    int64_t oursFetched = -1, zsyncFetched = -1;
};

Update &Server() {
    static Update update;
    return update;
}

int64_t FileSize(const fs::path &path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// The first number after the text in the file, or -1.
int64_t NumberAfter(const fs::path &path, const std::string &pattern) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern + "\\s*(\\d+)")))
        return -1;
    return std::atoll(match[1].str().c_str());
}

// Build 1 installed again, with its metafile where the repository keeps it; nothing pending.
void Reset(const std::string &, const std::string &) {
    Update &update = Server();
    fs::remove_all(update.work);
    fs::create_directories(update.work / "state");
    std::system(("cp -a " + Quoted(update.www / "build1") + " " + Quoted(update.work / "out")).c_str());
    fs::copy_file(update.www / "build1.json", update.work / "state" / "bench.json");
    std::ofstream(update.work / "config.json")
        << R"({"repository": "bench", "remoteId": "build-2", "catalog": ")" << update.base << R"(base/", "metafile": ")"
        << (update.work / "state" / "bench.json").string() << R"(", "local": {"type": "file", "path": ")"
        << (update.work / "out").string() << R"("}, "pending": {"type": "filePiece", "flags": "pad", "path": ")"
        << (update.work / "pending").string() << R"("}})";
}

double Ours(const std::string &, const std::string &) {
    Update &update = Server();
    const fs::path status = update.work / "status.json";
    const double seconds = xjqbench::TimedCommand(
        std::string(XJQ_REPODRIVER) + " sync " + Quoted(update.work / "config.json") +
        " --no-authenticate --timeout 600 --macro baseUrl=" + update.base + " > " + Quoted(status) + " 2>/dev/null");
    // The pieces and deltas from the store, and the catalog and metafile documents.
    update.oursFetched = NumberAfter(status, "\"remoteWriteBytes\":") + NumberAfter(status, "\"remoteReadBytes\":") +
                         FileSize(update.www / "build2.json") +
                         FileSize(update.www / "base" / "build-2" / "build-1" / "catalog.json");
    return seconds;
}

double Zsync(const std::string &, const std::string &) {
    Update &update = Server();
    const fs::path log = update.work / "zsync.log";
    const double seconds =
        xjqbench::TimedCommand("cd " + Quoted(update.work / "out") + " && zsync -i big.bin -o big.bin.new " +
                               update.base + "build2/big.bin.zsync > " + Quoted(log) + " 2>&1 && cmp -s big.bin.new " +
                               Quoted(update.www / "build2" / "big.bin"));
    // The ranges fetched, and the control file.
    update.zsyncFetched = NumberAfter(log, "fetched") + FileSize(update.www / "build2" / "big.bin.zsync");
    return seconds;
}

template <typename Work> void RunUpdates(benchmark::State &state, Work work, const int64_t &fetched) {
    for (auto _ : state) {
        state.PauseTiming();
        Reset("", "");
        state.ResumeTiming();
        if (work("", "") < 0)
            state.SkipWithError("the update failed");
    }
    state.counters["bytesFetched"] = static_cast<double>(fetched);
    state.SetBytesProcessed(state.iterations() * BuildBytes());
}

void BM_SyncUpdate(benchmark::State &state) {
    RunUpdates(state, Ours, Server().oursFetched);
}
BENCHMARK(BM_SyncUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

void BM_ZsyncUpdate(benchmark::State &state) {
    if (std::system("command -v zsync >/dev/null") != 0) {
        state.SkipWithError("zsync is not installed");
        for (auto _ : state) {
        }
        return;
    }
    RunUpdates(state, Zsync, Server().zsyncFetched);
}
BENCHMARK(BM_ZsyncUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

} // namespace

int main(int argc, char **argv) {
    const int result = xjqbench::Main(argc, argv, {{"BM_SyncUpdate", "BM_ZsyncUpdate"}});
    printf("bytes fetched for the update, last run: ours %lld, zsync %lld\n",
           static_cast<long long>(Server().oursFetched), static_cast<long long>(Server().zsyncFetched));
    return result;
}
