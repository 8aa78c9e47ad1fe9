// Notifications relayed per second between two processes over loopback: this program serves the stream and a copy of
// itself (started with --receiver URL) reads it, fires each message and reports every finished batch on its standard
// output. Each notification carries a 200-byte argument. Goal: at least 10,000 per second.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_harness.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/notificationep.h"

namespace {

// Measures how fast notifications fired in one process reach another. The sender starts the
// services, waits until its endpoint listens, then forks and executes itself again as the
// receiver, which connects to the URL it was given. Both sides drive their endpoint from their own
// loops of tick, pump and flush. The receiver counts arrivals and writes one byte into a pipe per
// full batch; that byte ends the sender's iteration.
constexpr int kBatch = 1000;
constexpr size_t kArgumentBytes = 200;

// Each process runs this for itself: exec replaces the child's image, so nothing the parent set up
// survives there.
void StartServices() {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    AsyncFile_Initialize();
    AsyncSocket_Initialize();
}

void Step(NotificationEndPoint *endpoint) {
    NotificationEndPoint_Tick(endpoint);
    NotificationCenter_Pump();
    EventQueue_Flush(nullptr);
}

// ---- The receiving process -------------------------------------------------------------------------------------------

int received = 0;

bool OnTick(void *, const char *, const char *, const char *, Dictionary *) {
    // The count runs on across batches: with kBatch at 1000, messages 1000 and 2000 each send one
    // byte, matching the one byte the sender reads per iteration.
    if (++received % kBatch == 0) {
        const char done = 1;
        if (write(1, &done, 1) != 1)
            _exit(1);
    }
    return true;
}

int Receiver(const char *url) {
    StartServices();
    NotificationEndPoint *endpoint = NotificationEndPoint_Create();
    // A user-interface process: it fires every notification of its peer (an elevated one only its short list).
    NotificationEndPoint_SetRoles(endpoint, false, false);
    NotificationEndPoint_Start(endpoint);
    NotificationEndPoint_AllowProcess(endpoint, static_cast<uint32_t>(getppid()));
    NotificationCenter_AddObserver("Bench", "Tick", nullptr, OnTick);
    // At most 5000 sleeps of 1 ms, so about five seconds or more; the connection is added
    // afterwards either way.
    for (int i = 0; i < 5000 && !NotificationEndPoint_IsListening(endpoint); i++) {
        Step(endpoint);
        usleep(1000);
    }
    NotificationEndPoint_AddConnection(endpoint, url);
    // Ends with the stream, or when the parent is gone.
    while (getppid() != 1 && NotificationEndPoint_Tick(endpoint)) {
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
        usleep(200);
    }
    _exit(0);
}

// ---- The sending process -----------------------------------------------------------------------------------------------

struct Link {
    NotificationEndPoint *endpoint = nullptr;
    pid_t child = -1;
    int fromChild = -1;
    bool ready = false;
};

Link &TheLink() {
    static Link link;
    // The endpoint is set before the steps that can fail, so it also marks a tried set-up: later
    // calls return the same link, with ready still false after a failure.
    if (link.endpoint != nullptr)
        return link;
    StartServices();
    link.endpoint = NotificationEndPoint_Create();
    NotificationEndPoint_Start(link.endpoint);
    while (!NotificationEndPoint_IsListening(link.endpoint))
        Step(link.endpoint);
    const std::string url = NotificationEndPoint_MakeUrl(link.endpoint);
    int out[2];
    if (pipe(out) != 0)
        return link;
    link.child = fork();
    if (link.child == 0) {
        // Descriptor 1 stays open across exec, so the receiver's write(1) lands in this pipe.
        dup2(out[1], 1);
        close(out[0]);
        execl("/proc/self/exe", "endpoint_bench", "--receiver", url.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    link.fromChild = out[0];
    // A blocking read would stop the sender from stepping its endpoint while the batch is still on
    // its way.
    fcntl(link.fromChild, F_SETFL, O_NONBLOCK);
    NotificationEndPoint_AllowProcess(link.endpoint, static_cast<uint32_t>(link.child));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!NotificationEndPoint_IsConnected(link.endpoint) && std::chrono::steady_clock::now() < end) {
        Step(link.endpoint);
        usleep(200);
    }
    link.ready = NotificationEndPoint_IsConnected(link.endpoint);
    return link;
}

void BM_EndPointRelay(benchmark::State &state) {
    Link &link = TheLink();
    if (!link.ready) {
        state.SkipWithError("the receiving process did not connect");
        return;
    }
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "payload", std::string(kArgumentBytes, 'x').c_str());
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            NotificationCenter_Fire("Bench", "Tick", "Global", info);
        char done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // An empty pipe gives -1 and a closed one 0. Both keep the loop going, so a dead receiver
        // is noticed through the 30-second limit.
        while (read(link.fromChild, &done, 1) != 1) {
            if (std::chrono::steady_clock::now() > end) {
                state.SkipWithError("the batch did not arrive");
                break;
            }
            Step(link.endpoint);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    Dictionary_Release(&info);
}
// The receiver's CPU time is not counted in this process, so the rate has to rest on wall time.
BENCHMARK(BM_EndPointRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--receiver") == 0)
        return Receiver(argv[2]);
    const int status = xjqbench::Main(argc, argv, {});
    Link &link = TheLink();
    // The child stays -1 when pipe or fork failed, and kill(-1) would signal every process this
    // one may signal.
    if (link.child > 0) {
        kill(link.child, SIGTERM);
        waitpid(link.child, nullptr, 0);
    }
    return status;
}
