// The skin server's answer time to this process's own requests while other local programs flood it: a new
// connection of this process asks for a page, timed from the connect to the end of the answer's head, with no flood,
// with a flood by a program of this user (a child, outside the searched process tree) and with one by another user
// (nobody; needs root). A flooder opens 1000 connections and holds them, then connects and closes in a loop. The
// server is polled on the benchmark's thread as the host's main loop polls it, with the external paths open to all
// so that other programs are admitted with limited access and held to their caps. Reported per run: the median and
// the 99th percentile of 200 requests (counters p50_ms, p99_ms); XJQ_BENCH_FLOOD sets the connection count.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "tests/support/timedrequest.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/thread.h"
#include "skin/skinwebserver.h"

namespace {

constexpr int kRequests = 200;
constexpr int kNobody = 65534;

enum Flood { Flood_None = 0, Flood_SameUser = 1, Flood_OtherUser = 2 };

int FloodConnections() {
    return static_cast<int>(xjqbench::NumberSetting("XJQ_BENCH_FLOOD", 1000));
}

// Holds argv[2] connections, prints "held N", then connects and closes in a loop until its input ends.
constexpr const char *kFloodScript = R"(
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(('127.0.0.1', port), timeout=5))
    except OSError:
        pass
print('held', len(held), flush=True)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
while not stop.is_set():
    try:
        socket.create_connection(('127.0.0.1', port), timeout=5).close()
    except OSError:
        pass
)";

// The flooder as a python3 child (as the user when uid is not negative); its input closes when it is destroyed.
class Flooder {
public:
    Flooder(int port, int count, int uid) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            std::abort();
        const std::string portText = std::to_string(port), countText = std::to_string(count);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const rlimit descriptors{4096, 4096};
            setrlimit(RLIMIT_NOFILE, &descriptors);
            if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
                _exit(126);
            execl("/usr/bin/python3", "python3", "-c", kFloodScript, portText.c_str(), countText.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Flooder() {
        close(input_);
        waitpid(pid_, nullptr, 0);
        close(output_);
    }
    // Whether the flooder has reported its held connections (without waiting).
    bool Ready() {
        pollfd wait{output_, POLLIN, 0};
        return poll(&wait, 1, 0) > 0;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// One GET on a new connection: the milliseconds to the end of the answer's head; -1 when no answer came.
double TimedRequest(int port) {
    const auto [ms, status] = xjqtest::TimedRequest(port);
    return status.rfind("HTTP/1.1 ", 0) == 0 ? ms : -1;
}

// The modules and one started server for the whole program.
struct Served {
    Dictionary *paths = Dictionary_Create();
    SkinWebServer *server = nullptr;
    int port = 0;

    Served() {
        Thread_Initialize();
        EventQueue_InitGlobal();
        AsyncFile_Initialize();
        AsyncSocket_Initialize();
        Json reader{};
        Json_Init(&reader, paths, false);
        Json_ParseText(&reader, R"(["*"])");
        server = SkinWebServer_Create();
        SkinWebServer_SetExternalPaths(server, Dictionary_UnwrapContainer(paths));
        SkinWebServer_Start(server);
        for (int i = 0; i < 5000 && !SkinWebServer_IsListening(server); i++)
            Poll();
        port = static_cast<int>(SkinWebServer_GetPort(server));
    }
    ~Served() {
        SkinWebServer_Delete(&server);
        EventQueue_Flush(nullptr);
        Dictionary_Release(&paths);
        AsyncSocket_Shutdown();
        AsyncFile_Shutdown();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
    }
    // One turn of the main loop as the host runs it.
    void Poll() {
        EventQueue_Flush(nullptr);
        SkinWebServer_Poll(server);
        Thread_Sleep(1);
    }
};

Served &Server() {
    static Served served;
    return served;
}

void BM_OwnRequestUnderFlood(benchmark::State &state) {
    const Flood flood = static_cast<Flood>(state.range(0));
    if (flood == Flood_OtherUser && geteuid() != 0) {
        state.SkipWithError("a flooder of another user needs root");
        return;
    }
    Served &served = Server();
    std::vector<double> times;
    int unanswered = 0;
    for (auto _ : state) {
        std::unique_ptr<Flooder> flooder;
        if (flood != Flood_None) {
            flooder =
                std::make_unique<Flooder>(served.port, FloodConnections(), flood == Flood_OtherUser ? kNobody : -1);
            while (!flooder->Ready())
                served.Poll();
        }
        auto own = std::async(std::launch::async, [&served] {
            std::vector<double> answers;
            for (int i = 0; i < kRequests; i++)
                answers.push_back(TimedRequest(served.port));
            return answers;
        });
        const auto started = std::chrono::steady_clock::now();
        while (own.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            served.Poll();
        state.SetIterationTime(xjqbench::Since(started));
        for (double ms : own.get()) {
            if (ms < 0)
                unanswered++;
            else
                times.push_back(ms);
        }
        flooder.reset();
        // The flooder's connections close; the server lets them go before the next run.
        for (int i = 0; i < 200; i++)
            served.Poll();
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        state.SkipWithError("no request was answered");
        return;
    }
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["unanswered"] = unanswered;
}

BENCHMARK(BM_OwnRequestUnderFlood)
    ->ArgName("flood")
    ->Arg(Flood_None)
    ->Arg(Flood_SameUser)
    ->Arg(Flood_OtherUser)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Each run starts a flooder: three of each are enough for a median, and a warm-up would start one more.
    static char repetitions[] = "--benchmark_repetitions=3";
    static char warmUp[] = "--benchmark_min_warmup_time=0";
    std::vector<char *> arguments = {argv[0], repetitions, warmUp};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    return xjqbench::Main(static_cast<int>(arguments.size()), arguments.data(), {});
}
