// tsan
// Asynchronous sockets: an echo server on them answers python3 clients on many connections, the loops keep their rules,
// closing under load cancels every operation and frees every object, and accepted sockets live by their references.
#include "core/asyncsocket.h"

#include "core/asyncfile.h"
#include "core/core.h"
#include "core/memory.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A byte ring owned by one connection; the socket's callbacks fill and drain it under the connection's lock.
class Ring {
public:
    explicit Ring(size_t capacity) : bytes_(capacity) {}
    size_t Size() const { return size_; }
    size_t Space() const { return bytes_.size() - size_; }
    void Put(const uint8_t *data, size_t count) {
        for (size_t i = 0; i < count; i++)
            bytes_[(start_ + size_ + i) % bytes_.size()] = data[i];
        size_ += count;
    }
    size_t Take(uint8_t *out, size_t most) {
        size_t count = most < size_ ? most : size_;
        for (size_t i = 0; i < count; i++)
            out[i] = bytes_[(start_ + i) % bytes_.size()];
        start_ = (start_ + count) % bytes_.size();
        size_ -= count;
        return count;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
    size_t size_ = 0;
};

struct EchoServer;

struct Connection {
    EchoServer *server = nullptr;
    AsyncSocket *socket = nullptr; // the owner's own reference
    std::mutex lock;
    Ring ring{256 * 1024};
    std::atomic<int> closes{0};
    // The thread of the last receive, and the sends placed on another thread since.
    std::thread::id receiver;
    int sendsElsewhere = 0;
};

struct EchoServer {
    AsyncSocket *listener = nullptr;
    int32_t port = 0;
    std::mutex lock;
    std::vector<Connection *> connections;
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    bool keepAccepted = true;
};

int32_t EchoSpace(AsyncSocket *, void *user) {
    auto *connection = static_cast<Connection *>(user);
    std::lock_guard guard(connection->lock);
    return static_cast<int32_t>(connection->ring.Space());
}

void EchoReceive(AsyncSocket *socket, void *user, const uint8_t *data, int32_t count) {
    auto *connection = static_cast<Connection *>(user);
    {
        std::lock_guard guard(connection->lock);
        connection->ring.Put(data, static_cast<size_t>(count));
        connection->receiver = std::this_thread::get_id();
    }
    AsyncSocket_StartSend(socket);
}

int32_t EchoSendSize(AsyncSocket *, void *user) {
    auto *connection = static_cast<Connection *>(user);
    std::lock_guard guard(connection->lock);
    return static_cast<int32_t>(connection->ring.Size());
}

int32_t EchoSendData(AsyncSocket *socket, void *user, uint8_t *area, int32_t most) {
    auto *connection = static_cast<Connection *>(user);
    size_t taken;
    {
        std::lock_guard guard(connection->lock);
        taken = connection->ring.Take(area, static_cast<size_t>(most));
        if (std::this_thread::get_id() != connection->receiver)
            connection->sendsElsewhere++;
    }
    AsyncSocket_StartReceive(socket); // room again
    return static_cast<int32_t>(taken);
}

void EchoClose(AsyncSocket *, void *user) {
    auto *connection = static_cast<Connection *>(user);
    connection->closes++;
    connection->server->closed++;
}

bool EchoAccept(AsyncSocket *, void *user, AsyncSocket *accepted) {
    auto *server = static_cast<EchoServer *>(user);
    // Every other connection is prompt, so that the loops take batches of reports that mix both kinds.
    AsyncSocket_SetPrompt(accepted, server->accepted++ % 2 == 1);
    if (!server->keepAccepted)
        return true; // not kept: the module's creation reference is the only one
    auto *connection = new Connection;
    connection->server = server;
    connection->socket = AsyncSocket_AddRef(accepted);
    AsyncSocket_SetReceiveSpaceCallback(accepted, connection, EchoSpace);
    AsyncSocket_SetReceiveCallback(accepted, connection, EchoReceive);
    AsyncSocket_SetSendSizeCallback(accepted, connection, EchoSendSize);
    AsyncSocket_SetSendDataCallback(accepted, connection, EchoSendData);
    AsyncSocket_SetCloseCallback(accepted, connection, EchoClose);
    {
        std::lock_guard guard(server->lock);
        server->connections.push_back(connection);
    }
    AsyncSocket_StartReceive(accepted);
    return true;
}

class AsyncSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AsyncFile_Initialize()); // starts the I/O worker
        ASSERT_TRUE(AsyncSocket_Initialize());
    }
    void TearDown() override {
        StopServer();
        EXPECT_TRUE(AsyncSocket_Shutdown());
        EXPECT_EQ(AsyncSocket_GetPendingCount(), 0);
        for (Connection *connection : server.connections)
            delete connection;
        server.connections.clear();
        EXPECT_TRUE(AsyncFile_Shutdown());
    }

    void StartServer() {
        server.listener = AsyncSocket_Create();
        ASSERT_TRUE(AsyncSocket_Open(server.listener, ASYNCSOCKET_TCP));
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(AsyncSocket_Bind(server.listener, &loopback, 0));
        ASSERT_TRUE(AsyncSocket_Listen(server.listener, 128));
        uint32_t address = 0;
        ASSERT_TRUE(AsyncSocket_GetLocalAddress(server.listener, &address, &server.port));
        EXPECT_EQ(address, loopback);
        ASSERT_GT(server.port, 0);
        AsyncSocket_SetAcceptCallback(server.listener, &server, EchoAccept);
        ASSERT_TRUE(AsyncSocket_Accept(server.listener));
    }

    // Closes the listener and every connection and drops the owner's references. The listener goes first, and its
    // accept callback with it (the setter returns once a running call has ended), so that no connection is added
    // after the list was read: one accepted meanwhile would stay open and echo for ever.
    void StopServer() {
        if (server.listener != nullptr) {
            AsyncSocket_Close(server.listener);
            AsyncSocket_SetAcceptCallback(server.listener, nullptr, nullptr);
            AsyncSocket_Release(&server.listener);
        }
        std::vector<Connection *> connections;
        {
            std::lock_guard guard(server.lock);
            connections = server.connections;
        }
        for (Connection *connection : connections) {
            if (connection->socket == nullptr)
                continue;
            AsyncSocket_Close(connection->socket);
            AsyncSocket_Release(&connection->socket);
        }
    }

    int Connect() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(server.port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        return fd;
    }

    EchoServer server;
};

std::string RunPython(const std::string &script, const std::string &arguments) {
    std::string command = "python3 -c '" + script + "' " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    return output;
}

// Each connection sends its random bytes while it reads the echo back, then compares.
const char *const kEchoClient = R"PY(
import os, socket, sys, threading
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
good = []
def run():
    data = os.urandom(size)
    s = socket.create_connection(("127.0.0.1", port))
    sender = threading.Thread(target=s.sendall, args=(data,))
    sender.start()
    got = bytearray()
    while len(got) < size:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    sender.join()
    s.close()
    good.append(bytes(got) == data)
threads = [threading.Thread(target=run) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("echoed", sum(good), "of", count)
)PY";

TEST_F(AsyncSocketTest, EchoServerAnswersPythonClientsOnManyConnections) {
    StartServer();
    const std::string output =
        RunPython(kEchoClient, std::to_string(server.port) + " 64 " + std::to_string(384 * 1024));
    EXPECT_EQ(output, "echoed 64 of 64\n");
    EXPECT_EQ(server.accepted.load(), 64);
    // Every client closed its side: each connection saw a 0-byte receive and closed exactly once.
    xjqtest::Eventually([&] { return server.closed.load() >= 64; });
    EXPECT_EQ(server.closed.load(), 64);
    for (Connection *connection : server.connections) {
        EXPECT_EQ(connection->closes.load(), 1);
        EXPECT_FALSE(AsyncSocket_IsOpen(connection->socket));
        EXPECT_EQ(AsyncSocket_GetLastError(connection->socket), 0);
        uint32_t address = 0;
        int32_t port = 0;
        EXPECT_FALSE(AsyncSocket_GetRemoteAddress(connection->socket, &address, &port)); // closed
    }
}

// A send started from the receive callback runs on the loop that received, with no other loop woken for it.
TEST_F(AsyncSocketTest, AnEchoIsSentByTheThreadThatReceived) {
    StartServer();
    const int fd = Connect();
    AsyncSocket *accepted = nullptr;
    for (int i = 0; i < 200; i++) {
        const std::string message = "message " + std::to_string(i);
        ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
        std::string echo(message.size(), '\0');
        ASSERT_EQ(recv(fd, echo.data(), echo.size(), MSG_WAITALL), static_cast<ssize_t>(echo.size()));
        EXPECT_EQ(echo, message);
        if (accepted == nullptr) {
            std::lock_guard guard(server.lock);
            accepted = server.connections.at(0)->socket;
        }
        // A send loop that is still winding down takes the next echo on its own thread: the next message waits.
        while (AsyncSocket_IsSending(accepted))
            std::this_thread::yield();
    }
    close(fd);
    std::lock_guard guard(server.lock);
    ASSERT_EQ(server.connections.size(), 1u);
    std::lock_guard connectionGuard(server.connections[0]->lock);
    EXPECT_EQ(server.connections[0]->sendsElsewhere, 0);
}

TEST_F(AsyncSocketTest, OneAcceptLoopAndNoReceiveOnAListener) {
    StartServer();
    // One count for the accept waiting for a connection. The posted step that issues it holds one of its own until
    // the accept is in flight, so the count passes 1, 2, 1: only the settled count says anything.
    const auto settledAtOne = [] { return AsyncSocket_GetPendingCount() == 1; };
    EXPECT_TRUE(xjqtest::Eventually(settledAtOne));
    EXPECT_TRUE(AsyncSocket_Accept(server.listener));
    EXPECT_TRUE(AsyncSocket_StartReceive(server.listener));
    EXPECT_TRUE(AsyncSocket_StartSend(server.listener));
    // A second accept loop, or a receive or send loop on the listener, would keep a count for ever.
    EXPECT_TRUE(xjqtest::Eventually(settledAtOne));
    EXPECT_FALSE(AsyncSocket_IsConnected(server.listener));
    EXPECT_TRUE(AsyncSocket_IsOpen(server.listener));
}

TEST_F(AsyncSocketTest, AcceptedSocketsCarryThePeerAddress) {
    StartServer();
    int fd = Connect();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    xjqtest::Eventually([&] {
        std::lock_guard guard(server.lock);
        return !server.connections.empty();
    });
    std::lock_guard guard(server.lock);
    ASSERT_EQ(server.connections.size(), 1u);
    uint32_t address = 0;
    int32_t port = 0;
    ASSERT_TRUE(AsyncSocket_GetRemoteAddress(server.connections[0]->socket, &address, &port));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, ntohs(local.sin_port));
    EXPECT_TRUE(AsyncSocket_IsConnected(server.connections[0]->socket));
    close(fd);
}

// Receiving: the owner's space and the socket's area bound every receive.
struct Receiver {
    std::mutex lock;
    std::condition_variable changed;
    int64_t received = 0;
    int32_t largest = 0;
    int closes = 0;
    std::atomic<int32_t> space{40000};
};

int32_t ReceiverSpace(AsyncSocket *, void *user) {
    return static_cast<Receiver *>(user)->space.load();
}

void ReceiverReceive(AsyncSocket *, void *user, const uint8_t *, int32_t count) {
    auto *receiver = static_cast<Receiver *>(user);
    std::lock_guard guard(receiver->lock);
    receiver->received += count;
    receiver->largest = count > receiver->largest ? count : receiver->largest;
    receiver->changed.notify_all();
}

void ReceiverClose(AsyncSocket *, void *user) {
    auto *receiver = static_cast<Receiver *>(user);
    std::lock_guard guard(receiver->lock);
    receiver->closes++;
    receiver->changed.notify_all();
}

struct ReceiverServer {
    Receiver receiver;
    std::mutex lock;
    std::condition_variable changed;
    AsyncSocket *accepted = nullptr;
};

bool ReceiverAccept(AsyncSocket *, void *user, AsyncSocket *accepted) {
    auto *self = static_cast<ReceiverServer *>(user);
    AsyncSocket_SetReceiveSpaceCallback(accepted, &self->receiver, ReceiverSpace);
    AsyncSocket_SetReceiveCallback(accepted, &self->receiver, ReceiverReceive);
    AsyncSocket_SetCloseCallback(accepted, &self->receiver, ReceiverClose);
    std::lock_guard guard(self->lock);
    self->accepted = AsyncSocket_AddRef(accepted);
    self->changed.notify_all();
    return true;
}

class ReceiverTest : public AsyncSocketTest {
protected:
    void StartReceiver() {
        StartServer();
        AsyncSocket_SetAcceptCallback(server.listener, &receiverServer, ReceiverAccept);
        client = Connect();
        std::unique_lock guard(receiverServer.lock);
        ASSERT_TRUE(receiverServer.changed.wait_for(guard, std::chrono::seconds(10),
                                                    [this] { return receiverServer.accepted != nullptr; }));
        socket = receiverServer.accepted;
    }
    void TearDown() override {
        if (client >= 0)
            close(client);
        if (socket != nullptr) {
            AsyncSocket_Close(socket);
            AsyncSocket_Release(&socket);
        }
        AsyncSocketTest::TearDown();
    }
    bool WaitFor(std::function<bool()> condition) {
        Receiver &receiver = receiverServer.receiver;
        std::unique_lock guard(receiver.lock);
        return receiver.changed.wait_for(guard, std::chrono::seconds(10), condition);
    }
    ReceiverServer receiverServer;
    AsyncSocket *socket = nullptr;
    int client = -1;
};

TEST_F(ReceiverTest, ReceivesAreBoundedByTheArea) {
    StartReceiver();
    AsyncSocket_StartReceive(socket);
    std::vector<uint8_t> data(200000, 0x5A);
    ASSERT_EQ(send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    Receiver &receiver = receiverServer.receiver;
    ASSERT_TRUE(WaitFor([&] { return receiver.received == 200000; }));
    EXPECT_TRUE(WaitFor([&] { return receiver.largest > 0 && receiver.largest <= ASYNCSOCKET_BUFFER_SIZE; }));
}

TEST_F(ReceiverTest, APeerThatClosesClosesTheSocketOnce) {
    StartReceiver();
    AsyncSocket_StartReceive(socket);
    ASSERT_EQ(send(client, "bye", 3, 0), 3);
    close(client);
    client = -1;
    Receiver &receiver = receiverServer.receiver;
    ASSERT_TRUE(WaitFor([&] { return receiver.closes == 1 && receiver.received == 3; }));
    EXPECT_FALSE(AsyncSocket_IsOpen(socket));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 0);
    AsyncSocket_Close(socket); // already closed: nothing more
    // Once only the listener's accept is pending, no operation is left that could call back.
    for (int i = 0; i < 500 && AsyncSocket_GetPendingCount() > 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(AsyncSocket_GetPendingCount(), 1);
    EXPECT_TRUE(WaitFor([&] { return receiver.closes == 1; }));
}

TEST_F(ReceiverTest, APeerResetKeepsItsErrorAndClosesOnce) {
    StartReceiver();
    AsyncSocket_StartReceive(socket);
    linger abort{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(client);
    client = -1;
    Receiver &receiver = receiverServer.receiver;
    ASSERT_TRUE(WaitFor([&] { return receiver.closes == 1; }));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 10054);
    EXPECT_TRUE(AsyncSocket_ClearError(socket));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 0);
}

TEST_F(ReceiverTest, ClosingByTheOwnerCancelsWithoutAnError) {
    StartReceiver();
    AsyncSocket_StartReceive(socket);
    for (int i = 0; i < 500 && AsyncSocket_GetPendingCount() < 2; i++) // the receive waits for data
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(AsyncSocket_GetPendingCount(), 2);
    EXPECT_TRUE(AsyncSocket_Close(socket));
    Receiver &receiver = receiverServer.receiver;
    ASSERT_TRUE(WaitFor([&] { return receiver.closes == 1; }));
    for (int i = 0; i < 500 && AsyncSocket_GetPendingCount() > 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(AsyncSocket_GetPendingCount(), 1); // only the listener's accept is left
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 0);
    EXPECT_TRUE(WaitFor([&] { return receiver.closes == 1; }));
}

// A file stretch handed to a socket whose sending side is already shut down: the send fails with a broken pipe. The
// signal that raises must not end the program even where it is not ignored, the socket closes with the error, and
// the file's descriptor goes with the operation.
// The stretch the next send step takes; fd is stored last, so a step that takes it sees the stretch it belongs to.
struct FileStretch {
    std::atomic<int> fd{-1};
    std::atomic<int64_t> offset{0};
    std::atomic<int64_t> length{0};
    std::atomic<int> asked{0};
};

bool GiveFile(AsyncSocket *, void *user, int *fd, int64_t *offset, int64_t *length) {
    auto *stretch = static_cast<FileStretch *>(user);
    stretch->asked++;
    *fd = stretch->fd.exchange(-1);
    if (*fd < 0)
        return false;
    *offset = stretch->offset;
    *length = stretch->length;
    return true;
}

TEST_F(ReceiverTest, AFileSentAfterTheSendingSideEndedClosesTheSocketAndTheFile) {
    StartReceiver();
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite("0123456789", 1, 10, file), 10u);
    fflush(file);
    FileStretch stretch;
    stretch.fd = dup(fileno(file));
    stretch.length = 10;
    const int given = stretch.fd;
    fclose(file);
    struct sigaction previous {};
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);
    AsyncSocket_SetSendFileCallback(socket, &stretch, GiveFile);
    ASSERT_TRUE(AsyncSocket_ShutdownDirection(socket, ASYNCSOCKET_SHUT_SEND));
    AsyncSocket_StartSend(socket);
    Receiver &receiver = receiverServer.receiver;
    const bool closed = WaitFor([&] { return receiver.closes == 1; });
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(closed);
    EXPECT_EQ(stretch.asked.load(), 1);
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 10054);
    EXPECT_EQ(fcntl(given, F_GETFD), -1); // closed with the operation, before the socket's close was told
}

// Stretches of a file as the peer reads them: short ones (read into the send area) and a long one (sendfile) arrive
// whole, and a short one of a file that ends before it ends the connection after what there is.
TEST_F(ReceiverTest, FileStretchesArriveWholeAndAFileEndingShortEndsTheConnection) {
    StartReceiver();
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 26);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
    fflush(file);
    const timeval patience{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    FileStretch stretch;
    AsyncSocket_SetSendFileCallback(socket, &stretch, GiveFile);
    const struct {
        int64_t offset;
        int64_t length;
    } rows[] = {{5, 10}, {0, 100000}, {1, 16384}, {99990, 20}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.offset);
        stretch.offset = row.offset;
        stretch.length = row.length;
        stretch.fd = dup(fileno(file));
        AsyncSocket_StartSend(socket);
        const std::string expected = content.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.length));
        std::string got(expected.size(), '\0');
        ASSERT_EQ(recv(client, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, expected);
    }
    fclose(file);
    char more = 0;
    EXPECT_EQ(recv(client, &more, 1, 0), 0);
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 10053);
}

TEST_F(ReceiverTest, NoSpacePausesReceivingUntilRestarted) {
    StartReceiver();
    Receiver &receiver = receiverServer.receiver;
    receiver.space = 0;
    AsyncSocket_StartReceive(socket);
    ASSERT_EQ(send(client, "12345", 5, 0), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WaitFor([&] { return receiver.received == 0; }));
    receiver.space = 2;
    AsyncSocket_StartReceive(socket);
    ASSERT_TRUE(WaitFor([&] { return receiver.received == 5 && receiver.largest == 2; }));
}

// Setting a slot waits for the callback that is running in it.
struct Blocking {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
};

void BlockingReceive(AsyncSocket *, void *user, const uint8_t *, int32_t) {
    auto *blocking = static_cast<Blocking *>(user);
    std::unique_lock guard(blocking->lock);
    blocking->inside = true;
    blocking->changed.notify_all();
    blocking->changed.wait(guard, [&] { return blocking->release; });
}

TEST_F(ReceiverTest, ClearingASlotWaitsForItsRunningCallback) {
    StartReceiver();
    Blocking blocking;
    AsyncSocket_SetReceiveCallback(socket, &blocking, BlockingReceive);
    AsyncSocket_StartReceive(socket);
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    {
        std::unique_lock guard(blocking.lock);
        ASSERT_TRUE(blocking.changed.wait_for(guard, std::chrono::seconds(10), [&] { return blocking.inside; }));
    }
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        AsyncSocket_SetReceiveCallback(socket, nullptr, nullptr);
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared.load());
    {
        std::lock_guard guard(blocking.lock);
        blocking.release = true;
        blocking.changed.notify_all();
    }
    clearer.join();
    EXPECT_TRUE(cleared.load());
}

TEST_F(AsyncSocketTest, AnUnkeptAcceptedSocketIsClosedAndFreed) {
    server.keepAccepted = false;
    StartServer();
    int fd = Connect();
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0); // the server side went away with its last reference
    close(fd);
    EXPECT_EQ(server.accepted.load(), 1);
}

bool RefusingAccept(AsyncSocket *, void *user, AsyncSocket *) {
    static_cast<EchoServer *>(user)->accepted++;
    return false;
}

TEST_F(AsyncSocketTest, ARefusedConnectionIsClosedAndAcceptingGoesOn) {
    StartServer();
    AsyncSocket_SetAcceptCallback(server.listener, &server, RefusingAccept);
    for (int i = 0; i < 3; i++) {
        int fd = Connect();
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
    EXPECT_EQ(server.accepted.load(), 3);
}

TEST_F(AsyncSocketTest, OpeningKindsAndOptions) {
    AsyncSocket *socket = AsyncSocket_Create();
    EXPECT_FALSE(AsyncSocket_Open(socket, 7));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), 10044);
    EXPECT_FALSE(AsyncSocket_IsOpen(socket));
    const uint32_t any = 0;
    EXPECT_FALSE(AsyncSocket_Bind(socket, &any, 0)); // not open
    EXPECT_FALSE(AsyncSocket_Listen(socket, 1));
    EXPECT_FALSE(AsyncSocket_Accept(socket));
    for (int32_t kind : {ASYNCSOCKET_TCP, ASYNCSOCKET_UDP}) {
        ASSERT_TRUE(AsyncSocket_Open(socket, kind));
        EXPECT_TRUE(AsyncSocket_IsOpen(socket));
        EXPECT_FALSE(AsyncSocket_IsConnected(socket));
        if (kind == ASYNCSOCKET_TCP) {
            EXPECT_TRUE(AsyncSocket_SetNagle(socket, false));
            EXPECT_TRUE(AsyncSocket_SetLinger(socket, true, 5));
        }
        EXPECT_TRUE(AsyncSocket_Close(socket)); // reopening a closed socket is allowed
    }
    AsyncSocket_Release(&socket);
}

TEST_F(AsyncSocketTest, ABindConflictFailsAndClosesWithItsError) {
    StartServer();
    AsyncSocket *second = AsyncSocket_Create();
    ASSERT_TRUE(AsyncSocket_Open(second, ASYNCSOCKET_TCP));
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_FALSE(AsyncSocket_Bind(second, &loopback, server.port));
    EXPECT_EQ(AsyncSocket_GetLastError(second), 10048);
    EXPECT_FALSE(AsyncSocket_IsOpen(second)); // the error rule closed it
    AsyncSocket_Release(&second);
}

// Clients that keep sending while every server-side socket is closed under them.
TEST_F(AsyncSocketTest, ClosingUnderLoadCancelsEveryOperationAndFreesEverything) {
    ASSERT_TRUE(Memory_Init(0));
    const uint32_t blocksBefore = Memory_GetBlockCount();
    StartServer();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++)
        clients.emplace_back([&] {
            int fd = Connect();
            std::vector<uint8_t> data(65536, 0x33);
            std::thread reader([fd] {
                std::vector<uint8_t> in(65536);
                while (recv(fd, in.data(), in.size(), 0) > 0) {
                }
            });
            while (!stop.load() && send(fd, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
            }
            shutdown(fd, SHUT_RDWR);
            reader.join();
            close(fd);
        });
    // Every client connects before the listener goes, or its connect would be refused.
    EXPECT_TRUE(xjqtest::Eventually([&] { return server.accepted.load() == 16; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // data flows both ways
    StopServer();
    ASSERT_TRUE(AsyncSocket_Shutdown());
    EXPECT_EQ(AsyncSocket_GetPendingCount(), 0);
    stop = true;
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(server.closed.load(), server.accepted.load());
    for (Connection *connection : server.connections)
        EXPECT_EQ(connection->closes.load(), 1);
    EXPECT_EQ(Memory_GetBlockCount(), blocksBefore); // every socket object was freed
    Memory_Uninit();
    ASSERT_TRUE(AsyncSocket_Initialize()); // for the fixture's stop
}

TEST(AsyncSocketDeathTest, MisuseStops) {
    EXPECT_EXIT(
        {
            AsyncSocket_Initialize();
            AsyncSocket_Initialize();
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(!g_async_socket.initialized\\)");
    EXPECT_EXIT(
        {
            AsyncSocket *socket = AsyncSocket_Create();
            AsyncSocket_Open(socket, ASYNCSOCKET_TCP);
            AsyncSocket_Open(socket, ASYNCSOCKET_TCP);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .* Attempted to open an in-use socket");
    EXPECT_EXIT(AsyncSocket_IsOpen(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
