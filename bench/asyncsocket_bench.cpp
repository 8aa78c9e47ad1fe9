// Echo throughput on loopback: an echo server on asynchronous sockets against a plain blocking echo server (a thread
// per connection), both driven by the same blocking clients that stream data and read the echo back at once. One run
// per repetition, the two servers taking turns.
#include "bench_harness.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bytes sent in one direction per run, split evenly over the connections so that both settings
// move the same amount: 256 MiB on one connection, or 32 MiB on each of 8.
constexpr int64_t kBytesPerRun = int64_t(256) << 20;
constexpr size_t kClientChunk = 64 * 1024;
// Upper bound on the bytes one connection holds between receiving and echoing them.
constexpr size_t kRingSize = 1 << 20;

void Started() {
    // The benchmark function is entered again for every repetition and argument, but the libraries
    // are initialised only on the first entry.
    static std::once_flag once;
    std::call_once(once, [] {
        AsyncFile_Initialize();
        AsyncSocket_Initialize();
    });
}

// Asynchronous echo server ----------------------------------------------------------------------------------------

struct Connection {
    // A reference of its own, taken in Accept and dropped in StopAsyncServer.
    AsyncSocket *socket = nullptr;
    std::mutex lock;
    std::vector<uint8_t> ring = std::vector<uint8_t>(kRingSize);
    // Index of the oldest unsent byte, kept below kRingSize. With a separate byte count, a full
    // ring and an empty one differ even though both would have equal start and end positions.
    size_t start = 0;
    size_t size = 0;
};

// Receive copies without checking for room, so it relies on getting no more than the space
// reported here. A send in between can only enlarge that space.
int32_t Space(AsyncSocket *, void *user) {
    auto *connection = static_cast<Connection *>(user);
    std::lock_guard guard(connection->lock);
    return static_cast<int32_t>(kRingSize - connection->size);
}

void Receive(AsyncSocket *socket, void *user, const uint8_t *data, int32_t count) {
    auto *connection = static_cast<Connection *>(user);
    {
        std::lock_guard guard(connection->lock);
        // The data may wrap. With start 1,000,000 and size 40,000, writing begins at 1,040,000,
        // where 8,576 bytes remain before the end; of 20,000 new bytes, those go there and the
        // other 11,424 to the front.
        size_t at = (connection->start + connection->size) % kRingSize;
        size_t first = std::min(static_cast<size_t>(count), kRingSize - at);
        memcpy(connection->ring.data() + at, data, first);
        memcpy(connection->ring.data(), data + first, static_cast<size_t>(count) - first);
        connection->size += static_cast<size_t>(count);
    }
    // Called after the lock is released, because SendSize and SendData take the same non-recursive
    // mutex and would deadlock if they ran on this thread within the call.
    AsyncSocket_StartSend(socket);
}

int32_t SendSize(AsyncSocket *, void *user) {
    auto *connection = static_cast<Connection *>(user);
    std::lock_guard guard(connection->lock);
    return static_cast<int32_t>(connection->size);
}

// Moves the oldest bytes out of the ring into the area and returns how many. The size is read
// afresh under the lock, since Receive may have added data after SendSize answered.
int32_t SendData(AsyncSocket *socket, void *user, uint8_t *area, int32_t most) {
    auto *connection = static_cast<Connection *>(user);
    size_t taken;
    {
        std::lock_guard guard(connection->lock);
        taken = std::min(static_cast<size_t>(most), connection->size);
        size_t first = std::min(taken, kRingSize - connection->start);
        memcpy(area, connection->ring.data() + connection->start, first);
        memcpy(area + first, connection->ring.data(), taken - first);
        // Continuing the wrapped case: taking 20,000 bytes from 1,040,000 copies 8,576 and then
        // 11,424, and start becomes 11,424.
        connection->start = (connection->start + taken) % kRingSize;
        connection->size -= taken;
    }
    // Room was just freed, so receiving is requested again in case a full ring had made Space
    // answer 0.
    AsyncSocket_StartReceive(socket);
    return static_cast<int32_t>(taken);
}

// The lock guards the list, which Accept fills and StopAsyncServer empties; the list owns the
// connections.
struct AsyncServer {
    AsyncSocket *listener = nullptr;
    std::mutex lock;
    std::vector<Connection *> connections;
};

bool Accept(AsyncSocket *, void *user, AsyncSocket *accepted) {
    auto *server = static_cast<AsyncServer *>(user);
    auto *connection = new Connection;
    connection->socket = AsyncSocket_AddRef(accepted);
    // Matches the TCP_NODELAY of the blocking server, so the comparison does not measure different
    // Nagle settings.
    AsyncSocket_SetNagle(accepted, false);
    AsyncSocket_SetReceiveSpaceCallback(accepted, connection, Space);
    AsyncSocket_SetReceiveCallback(accepted, connection, Receive);
    AsyncSocket_SetSendSizeCallback(accepted, connection, SendSize);
    AsyncSocket_SetSendDataCallback(accepted, connection, SendData);
    {
        std::lock_guard guard(server->lock);
        server->connections.push_back(connection);
    }
    // Comes last, so the callbacks and the list entry are in place before any data is handled.
    AsyncSocket_StartReceive(accepted);
    return true;
}

// Returns the port the listener got, or -1 when a step fails. Binding to port 0 leaves the choice
// to the system, so the port is read back for the clients.
int StartAsyncServer(AsyncServer *server) {
    server->listener = AsyncSocket_Create();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t address = 0;
    int32_t port = 0;
    if (!AsyncSocket_Open(server->listener, ASYNCSOCKET_TCP) || !AsyncSocket_Bind(server->listener, &loopback, 0) ||
        !AsyncSocket_Listen(server->listener, 64) || !AsyncSocket_GetLocalAddress(server->listener, &address, &port))
        return -1;
    AsyncSocket_SetAcceptCallback(server->listener, server, Accept);
    AsyncSocket_Accept(server->listener);
    return port;
}

// Closes the listener first, then the connections, and frees their memory only once nothing is
// pending.
void StopAsyncServer(AsyncServer *server) {
    AsyncSocket_Close(server->listener);
    AsyncSocket_Release(&server->listener);
    std::vector<Connection *> connections;
    {
        std::lock_guard guard(server->lock);
        // Taking the list out under the lock lets the sockets be closed without holding it.
        connections.swap(server->connections);
    }
    for (Connection *connection : connections) {
        AsyncSocket_Close(connection->socket);
        AsyncSocket_Release(&connection->socket);
    }
    // The connections' callbacks may still be running their last steps.
    while (AsyncSocket_GetPendingCount() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The callbacks hold these as raw pointers, so deleting them before the wait could free a ring
    // or mutex still in use.
    for (Connection *connection : connections)
        delete connection;
}

// Blocking echo server --------------------------------------------------------------------------------------------

struct BlockingServer {
    int listener = -1;
    std::thread acceptor;
    std::vector<std::thread> workers;
};

// The acceptor takes exactly the given number of connections and then ends, so that number must
// match what RunClients opens.
int StartBlockingServer(BlockingServer *server, int connections) {
    server->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // The zeroed port asks the system for a free one, and getsockname writes it into local. Once
    // listen succeeds, clients can connect even before the acceptor thread reaches accept.
    if (bind(server->listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        listen(server->listener, 64) != 0 ||
        getsockname(server->listener, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return -1;
    server->acceptor = std::thread([server, connections] {
        for (int i = 0; i < connections; i++) {
            int fd = accept(server->listener, nullptr, nullptr);
            if (fd < 0)
                return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            server->workers.emplace_back([fd] {
                std::vector<uint8_t> buffer(kClientChunk);
                for (;;) {
                    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                    // Zero means the client closed its end, a negative value an error; both end
                    // the worker.
                    if (got <= 0)
                        break;
                    // A send may take only part: if 40,000 of 65,536 bytes go out, the next call
                    // starts at 40,000 with 25,536 left.
                    for (ssize_t sent = 0; sent < got;) {
                        ssize_t n = send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                        if (n <= 0)
                            goto done;
                        sent += n;
                    }
                }
            done:
                close(fd);
            });
        }
    });
    return ntohs(local.sin_port);
}

void StopBlockingServer(BlockingServer *server) {
    // The acceptor adds to workers, so it must finish before the list is walked.
    server->acceptor.join();
    for (std::thread &worker : server->workers)
        worker.join();
    close(server->listener);
}

// Clients ---------------------------------------------------------------------------------------------------------

// Streams `bytes` to the server on each connection while reading the echo back; false when an echo fell short.
bool RunClients(int port, int connections, int64_t bytes) {
    std::atomic<bool> good{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; c++)
        clients.emplace_back([&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(port));
            if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                good = false;
                close(fd);
                return;
            }
            // Sending needs its own thread: if one thread sent everything first, the unread echo
            // would fill the buffers and both ends would block.
            std::thread writer([fd, bytes] {
                std::vector<uint8_t> chunk(kClientChunk, 0x5A);
                for (int64_t sent = 0; sent < bytes;) {
                    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - sent, kClientChunk));
                    ssize_t put = send(fd, chunk.data(), n, MSG_NOSIGNAL);
                    if (put <= 0)
                        return;
                    sent += put;
                }
            });
            std::vector<uint8_t> in(kClientChunk);
            int64_t received = 0;
            while (received < bytes) {
                ssize_t got = recv(fd, in.data(), in.size(), 0);
                if (got <= 0)
                    break;
                received += got;
            }
            // The writer still uses the descriptor, so it is joined before the close.
            writer.join();
            if (received != bytes)
                good = false;
            // Closing makes the blocking server's recv return 0, which lets its worker end and
            // StopBlockingServer return.
            close(fd);
        });
    for (std::thread &client : clients)
        client.join();
    return good;
}

// One echo per repetition, with 1 and with 8 connections.
void EchoRuns(benchmark::internal::Benchmark *benchmark) {
    // Wall time is used because the echo runs on threads other than the benchmark's own.
    benchmark->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
}

void BM_AsyncSocketEcho(benchmark::State &state) {
    Started();
    const int connections = static_cast<int>(state.range(0));
    const int64_t perConnection = kBytesPerRun / connections;
    for (auto _ : state) {
        AsyncServer server;
        const int port = StartAsyncServer(&server);
        // A port of -1 skips the clients. Starting the server and connecting are inside the timed
        // part, while stopping it is not.
        if (port <= 0 || !RunClients(port, connections, perConnection))
            state.SkipWithError("the echo failed");
        state.PauseTiming();
        StopAsyncServer(&server);
        state.ResumeTiming();
    }
    // Each byte counts once although it travels both ways.
    state.SetBytesProcessed(state.iterations() * perConnection * connections);
}
BENCHMARK(BM_AsyncSocketEcho)->Apply(EchoRuns);

void BM_BlockingSocketEcho(benchmark::State &state) {
    const int connections = static_cast<int>(state.range(0));
    const int64_t perConnection = kBytesPerRun / connections;
    for (auto _ : state) {
        BlockingServer server;
        const int port = StartBlockingServer(&server, connections);
        if (port <= 0 || !RunClients(port, connections, perConnection))
            state.SkipWithError("the echo failed");
        state.PauseTiming();
        StopBlockingServer(&server);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * perConnection * connections);
}
BENCHMARK(BM_BlockingSocketEcho)->Apply(EchoRuns);

} // namespace

int main(int argc, char **argv) {
    // Runs are matched by what follows the name, so 1 connection is compared with 1 and 8 with 8.
    return xjqbench::Main(argc, argv, {{"BM_AsyncSocketEcho", "BM_BlockingSocketEcho"}});
}
