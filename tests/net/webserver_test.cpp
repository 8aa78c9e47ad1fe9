// tsan
// The local HTTP server against real peers: curl for keep-alive, status and head order, blocked ports and bodies;
// a raw socket client for heads in pieces, the head limit, bodies, pipelining and closing; an injected clock for
// timeouts; and the listener's port list, stop and system-chosen port.
#include "net/webserver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/clocks.h"
#include "core/dupstream.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/platform-tcp.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "net/webserver_internal.h"
#include "support/fakeclock.h"
#include "support/testutil.h"

namespace {

constexpr const char *kHello = "hello world\n";

// Answers by path: /hello a small body with one header of its own, /echo the POST body it read, /nostatus no status
// at all, /unsized a body without a length, /endless a body without end, /file the stretch of the file set below
// straight from the file. Other paths get 404. Safe on any thread: the operations take the lock.
class TestHandler : public WebServerHandler {
public:
    void OnRequestHeader(WebServerConnection *connection) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        std::lock_guard guard(lock);
        methods.emplace_back(WebServer_GetRequestMethod(server, connection));
        targets.emplace_back(WebServer_GetRequestTarget(server, connection));
        paths.emplace_back(WebServer_GetRequestUrl(server, connection));
        versions.emplace_back(WebServer_GetRequestVersion(server, connection));
        custom.push_back(WebServer_GetRequestHeader(server, connection, "x-custom"));
        body.clear();
    }
    bool OnRequestBody(WebServerConnection *connection, uint32_t available) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        std::lock_guard guard(lock);
        if (std::string(WebServer_GetRequestUrl(server, connection)) != "/echo")
            return false;
        std::string part(available, '\0');
        int32_t count = 0;
        WebServer_ReadRequestBody(server, connection, part.data(), static_cast<int32_t>(available), &count);
        body.append(part.data(), static_cast<size_t>(count));
        return true;
    }
    bool OnResponseHeader(WebServerConnection *connection) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        std::lock_guard guard(lock);
        const std::string path = WebServer_GetRequestUrl(server, connection);
        pending.clear();
        if (path == "/hello") {
            WebServer_SetResponse(server, connection, 200, static_cast<int64_t>(strlen(kHello)));
            WebServer_SetResponseHeader(server, connection, "X-Test", "%d", 1);
            pending = kHello;
        } else if (path == "/echo") {
            WebServer_SetResponse(server, connection, 200, static_cast<int64_t>(body.size()));
            pending = body;
        } else if (path == "/nostatus") {
            return false;
        } else if (path == "/unsized") {
            WebServer_SetResponse(server, connection, 200, -1);
            pending = "no length\n";
        } else if (path == "/endless") {
            WebServer_SetResponse(server, connection, 200, -1);
            endless = true;
        } else if (path == "/file") {
            WebServer_SetResponse(server, connection, 200, fileLength);
            fileBody = true;
        } else {
            WebServer_SetResponse(server, connection, 404, 0);
            return false;
        }
        return true;
    }
    bool OnResponseBody(WebServerConnection *connection, uint32_t space) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        std::lock_guard guard(lock);
        int32_t count = 0;
        if (fileBody) {
            fileBody = false;
            EXPECT_TRUE(WebServer_WriteFile(server, connection, open(filePath.c_str(), O_RDONLY | O_CLOEXEC),
                                            fileOffset, fileLength));
            return false;
        }
        if (endless) {
            const std::string block(space, 'e');
            return WebServer_Write(server, connection, block.data(), static_cast<int32_t>(space), &count);
        }
        const int32_t n = static_cast<int32_t>(std::min<size_t>(space, pending.size()));
        if (!WebServer_Write(server, connection, pending.data(), n, &count))
            return false;
        pending.erase(0, static_cast<size_t>(count));
        return !pending.empty();
    }
    bool OnOpen(WebServerConnection *) override {
        opens++;
        return true;
    }
    void OnClose(WebServerConnection *) override { closes++; }
    void OnListen(WebServer *, const uint32_t *, uint32_t port) override { listens.push_back(port); }

    std::mutex lock;
    std::vector<std::string> methods, targets, paths, versions, custom;
    std::string body;
    std::string pending;
    bool endless = false; // the body of /endless never ends
    bool fileBody = false;
    std::string filePath; // what /file sends: fileLength bytes from fileOffset
    int64_t fileOffset = 0;
    int64_t fileLength = 0;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::vector<uint32_t> listens;
};

// A blocking loopback client socket.
class RawClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
    explicit RawClient(uint32_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connected() const { return connected_; }
    // Closes with a reset instead of the orderly end.
    void Reset() {
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd_);
        fd_ = -1;
    }
    int LocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }
    void Send(const std::string &text) const {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    // Waits for bytes and takes what one receive gives; the count (0 when the peer closed).
    ssize_t ReadSome() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return 0;
        char buffer[65536];
        return recv(fd_, buffer, sizeof buffer, 0);
    }
    // Reads until the peer closes, `until` has been seen `times` times, or the time runs out; closed tells which.
    std::string Read(const std::string &until, int times, bool *closed, int ms = 5000) const {
        std::string got;
        *closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Only the bytes a receive added (and the few before them a match may start in) are searched: a body of
        // megabytes arrives in thousands of small receives, and searching all of it after each grew with the square.
        int seen = 0;
        size_t searched = 0;
        while (until.empty() || seen < times) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                break;
            char buffer[16384];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
            if (until.empty())
                continue;
            for (size_t at = got.find(until, searched); at != std::string::npos; at = got.find(until, searched)) {
                ++seen;
                searched = at + 1;
            }
            if (got.size() >= until.size())
                searched = std::max(searched, got.size() - until.size() + 1);
        }
        return got;
    }
    static int Count(const std::string &text, const std::string &needle) {
        return static_cast<int>(xjqtest::CountOf(text, needle));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread_Initialize();
        EventQueue_InitGlobal();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(AsyncSocket_Initialize());
        Authenticate_SetEnabled(true);
        WebServer_Init(&server_, nullptr, &handler_);
        WebServer_SetPort(&server_, 0);
    }
    void TearDown() override {
        WebServer_Destroy(&server_);
        EventQueue_Flush(nullptr);
        AsyncSocket_Shutdown();
        AsyncFile_Shutdown();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Authenticate_SetEnabled(true);
        clock_.reset();
    }

    void Start() {
        ASSERT_TRUE(WebServer_StartThread(&server_));
        ASSERT_TRUE(PumpUntil([&] { return WebServer_IsListening(&server_); }));
        port_ = WebServer_GetPort(&server_);
        ASSERT_NE(port_, 0u);
    }
    // One turn of the server thread: due events, one poll, then a short wait for the next wake-up.
    void Pump() {
        EventQueue_Flush(nullptr);
        WebServer_Listen(&server_);
        Thread_Sleep(5);
    }
    bool PumpUntil(const std::function<bool()> &done, int ms = 8000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pump();
        }
        return true;
    }
    // Runs the client on another thread while this one serves; its result.
    template <typename F> auto Client(F function) {
        auto future = std::async(std::launch::async, function);
        EXPECT_TRUE(
            PumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 9000));
        return future.get();
    }
    // Waits, without serving, until the server holds this many accepted sockets its thread has not taken on.
    bool WaitForAccepted(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        auto accepted = [&] {
            std::lock_guard guard(server_.AcceptLock);
            return server_.Accepted.size() == count;
        };
        while (!accepted() && std::chrono::steady_clock::now() < deadline)
            Thread_Sleep(1);
        return accepted();
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string Curl(const std::string &arguments) {
        return Client([=] { return xjqtest::CommandOutput("curl -s --max-time 8 " + arguments + " 2>&1"); });
    }

    WebServer server_;
    TestHandler handler_;
    // Set by the tests that move the server's clock.
    std::unique_ptr<xjqtest::FakeClock> clock_;
    uint32_t port_ = 0;
};

// Runs each case with the answers on the server thread and on the I/O workers.
class WebServerBothTest : public WebServerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        WebServer_SetAnswerOnWorkers(&server_, GetParam());
    }
};

std::string WhereName(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "OnWorkers" : "OnServerThread";
}

INSTANTIATE_TEST_SUITE_P(Where, WebServerBothTest, ::testing::Bool(), WhereName);

// The names of the header lines of a response head, in order, after the status line.
std::vector<std::string> HeaderNames(const std::string &response) {
    std::vector<std::string> names;
    size_t at = response.find("\r\n");
    while (at != std::string::npos) {
        const size_t next = response.find("\r\n", at + 2);
        if (next == std::string::npos || next == at + 2)
            break;
        const std::string line = response.substr(at + 2, next - at - 2);
        names.push_back(line.substr(0, line.find(':')));
        at = next;
    }
    return names;
}

TEST_F(WebServerTest, CurlReusesTheConnectionAndHeadFieldsKeepTheirOrder) {
    WebServer_SetKeepAlive(&server_, true);
    Start();
    const std::string out = Curl("-v -i " + Url("/hello") + " " + Url("/hello"));
    EXPECT_EQ(RawClient::Count(out, kHello), 2) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_EQ(handler_.opens.load(), 1);
    const size_t head = out.rfind("HTTP/1.1 200 OK\r\n"); // -i writes the head as received
    ASSERT_NE(head, std::string::npos) << out;
    EXPECT_EQ(HeaderNames(out.substr(head)),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "X-Test", "Content-Length", "Accept-Ranges",
                                        "connection"}));
    EXPECT_NE(out.find("Server: Rara-Zuv\r\n"), std::string::npos);
    EXPECT_NE(out.find("connection: keep-alive\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Length: 12\r\n"), std::string::npos);
}

TEST_P(WebServerBothTest, CurlStatusesAndClosingResponses) {
    WebServer_SetKeepAlive(&server_, true);
    Start();
    // An unwanted body is discarded and answered with 405 and an empty reason.
    std::string out = Curl("-i --data abc " + Url("/hello"));
    EXPECT_NE(out.find("HTTP/1.1 405 \r\n"), std::string::npos) << out;
    // A handler that sets no status.
    out = Curl("-i " + Url("/nostatus"));
    EXPECT_NE(out.find("HTTP/1.1 500 Response code not set\r\n"), std::string::npos) << out;
    out = Curl("-i " + Url("/missing"));
    EXPECT_NE(out.find("HTTP/1.1 404 Object Not Found\r\n"), std::string::npos) << out;
    // A body without a length ends the connection: the second request needs a new one.
    const int before = handler_.opens.load();
    out = Curl("-v -i " + Url("/unsized") + " " + Url("/unsized"));
    EXPECT_EQ(RawClient::Count(out, "no length\n"), 2) << out;
    EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_EQ(handler_.opens.load() - before, 2);
    // A POST body the handler takes.
    out = Curl("--data-binary 0123456789 " + Url("/echo"));
    EXPECT_EQ(out, "0123456789");
}

TEST_P(WebServerBothTest, BlockedPortsGet403OrNothing) {
    Start();
    const int low = 42100, high = 42119;
    auto *tracker = reinterpret_cast<PortTracker *>(server_.Filter);
    for (int port = low; port <= high; port++)
        PortTracker_SetPort(tracker, port, Time_GetMonotonic(), true);
    const std::string range = " --local-port " + std::to_string(low) + "-" + std::to_string(high) + " ";
    // Authentication on: the connection itself is refused without an answer.
    std::string out = Curl("-i -w '[%{http_code}]'" + range + Url("/hello"));
    EXPECT_NE(out.find("[000]"), std::string::npos) << out;
    // Authentication off admits the connection, but the request check still asks the tracker.
    Authenticate_SetEnabled(false);
    out = Curl("-i" + range + Url("/hello"));
    EXPECT_NE(out.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << out;
}

struct RawCase {
    const char *name;
    std::vector<std::string> pieces;
    const char *expect; // a text the answer holds ("" for no answer at all)
    int responses;      // how many status lines
    bool closes;        // the server closes the connection
};

std::string PaddedHead(size_t total) {
    const std::string start = "GET /hello HTTP/1.1\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST_P(WebServerBothTest, RawClientTable) {
    using namespace std::string_literals;
    WebServer_SetKeepAlive(&server_, true);
    Start();
    const RawCase cases[] = {
        {"head in pieces", {"GE", "T /hello HT", "TP/1.1\r\nHost: x\r\n", "\r\n"}, kHello, 1, false},
        {"8191-byte head", {PaddedHead(8191)}, kHello, 1, false},
        {"8192-byte head", {PaddedHead(8192)}, "HTTP/1.1 431 Request Header Fields Too Large\r\n", 1, true},
        {"endless head", {std::string(9000, 'x')}, "HTTP/1.1 431 Request Header Fields Too Large\r\n", 1, true},
        {"NUL in the target", {"GET /hello\0/x HTTP/1.1\r\n\r\n"s}, "HTTP/1.1 400 Bad Request\r\n", 1, true},
        {"NUL in a header", {"GET /hello HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s}, "HTTP/1.1 400 ", 1, true},
        {"two different lengths",
         {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 10\r\n\r\nabcGET /hello HTTP/1.1\r\n\r\n"},
         "HTTP/1.1 400 ",
         1,
         true},
        {"the same length twice",
         {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
         "\r\n\r\nabc",
         1,
         false},
        {"HTTP/1.0", {"GET /hello HTTP/1.0\r\n\r\n"}, "connection: close", 1, true},
        {"HTTP/1.0 keep-alive",
         {"GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
         "connection: keep-alive",
         1,
         false},
        {"lower-case post with hex length",
         {"post /echo HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", "0123456789abcdef"},
         "\r\n\r\n0123456789abcdef",
         1,
         false},
        {"Connection: close", {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n"}, "connection: close", 1, true},
        {"connection: Close", {"GET /hello HTTP/1.1\r\nconnection: Close\r\n\r\n"}, "connection: close", 1, true},
        {"GET with a body",
         {"GET /hello HTTP/1.1\r\nContent-Length: 20\r\n\r\nGET /hello HTTP/1.1\r\n"},
         "connection: close",
         1,
         true},
        {"chunked GET",
         {"GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         "connection: close",
         1,
         true},
        {"chunked POST",
         {"POST /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
         "connection: close",
         1,
         true},
        {"two-word request line", {"GET /\r\n\r\n"}, "", 0, true},
        {"no slash in the version", {"GET / HTTP11\r\n\r\n"}, "", 0, true},
        {"negative post length", {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}, "", 0, true},
        {"pipelined", {"GET /hello HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"}, "Object Not Found", 2, false},
        {"unwanted body", {"POST /hello HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}, "HTTP/1.1 405 \r\n", 1, false},
    };
    for (const RawCase &row : cases) {
        SCOPED_TRACE(row.name);
        const auto [answer, closed] = Client([&] {
            RawClient client(port_);
            EXPECT_TRUE(client.Connected());
            for (const std::string &piece : row.pieces) {
                client.Send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // separate segments
            }
            bool closed = false;
            // A connection that stays open is read until its answers are in.
            const std::string text = client.Read(row.closes ? "" : "HTTP/1.1", row.responses, &closed);
            std::string rest;
            if (!row.closes)
                rest = client.Read("\r\n\r\n", 1 << 20, &closed, 200); // nothing more comes, and no close
            return std::make_pair(text + rest, closed);
        });
        EXPECT_EQ(RawClient::Count(answer, "HTTP/1.1 "), row.responses) << answer;
        if (*row.expect)
            EXPECT_NE(answer.find(row.expect), std::string::npos) << answer;
        else
            EXPECT_EQ(answer, "");
        EXPECT_EQ(closed, row.closes) << answer;
    }
    // The pipelined answers came in order; the parsed parts of a request.
    std::lock_guard guard(handler_.lock);
    ASSERT_GE(handler_.paths.size(), 2u);
    EXPECT_EQ(handler_.methods[0], "GET");
    EXPECT_EQ(handler_.versions[0], "1.1");
}

TEST_P(WebServerBothTest, TargetsAndPaths) {
    WebServer_SetKeepAlive(&server_, true);
    Start();
    Client([&] {
        RawClient client(port_);
        client.Send("GET / HTTP/1.1\r\nX-CUSTOM: v\r\n\r\nGET * HTTP/1.1\r\n\r\nGET /a%20b?x=1 HTTP/1.0\r\n\r\n");
        bool closed = false;
        return client.Read("HTTP/1.1 ", 3, &closed);
    });
    std::lock_guard guard(handler_.lock);
    EXPECT_EQ(handler_.paths, (std::vector<std::string>{"/", "default.htm", "/a%20b"}));
    EXPECT_EQ(handler_.targets, (std::vector<std::string>{"/", "*", "/a%20b?x=1"}));
    EXPECT_EQ(handler_.versions.back(), "1.0");
    EXPECT_EQ(handler_.custom, (std::vector<std::string>{"v", "", ""})); // names match without regard to case
}

// An admitted connection is answered by the workers while the server thread does nothing; a closing answer is sent
// there too, and the server thread ends the connection once it runs again.
TEST_F(WebServerTest, AdmittedConnectionsAreAnsweredOnTheWorkersAlone) {
    WebServer_SetKeepAlive(&server_, true);
    WebServer_SetAnswerOnWorkers(&server_, true);
    Start();
    auto client = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(PumpUntil([&] { return handler_.opens.load() == 1; }));
    bool closed = false;
    for (const char *extra : {"", "X-Custom: 2\r\n", "Connection: close\r\n"}) {
        SCOPED_TRACE(extra);
        client->Send(std::string("GET /hello HTTP/1.1\r\n") + extra + "\r\n");
        const std::string answer = client->Read(kHello, 1, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(RawClient::Count(answer, kHello), 1) << answer;
        EXPECT_FALSE(closed);
    }
    EXPECT_EQ(handler_.closes.load(), 0);
    EXPECT_TRUE(Client([&] {
        client->Read("", 1, &closed);
        return closed;
    }));
    client.reset();
    EXPECT_TRUE(PumpUntil([&] { return handler_.closes.load() == 1; }));
    std::lock_guard guard(handler_.lock);
    EXPECT_EQ(handler_.custom, (std::vector<std::string>{"", "2", ""}));
}

TEST_F(WebServerTest, PeerFaultsAndPhasesAreLogged) {
    Start();
    const std::string log = xjqtest::ConsoleLog([&] {
        const uint32_t flags = Debug_Flags();
        Debug_SetFlags(flags | DEBUG_FLAG_ALL_VERBOSE);
        for (const std::string &request : {PaddedHead(8192), std::string("GET /\r\n\r\n")})
            Client([&] {
                RawClient client(port_);
                client.Send(request);
                bool closed = false;
                return client.Read("", 1, &closed);
            });
        Debug_SetFlags(flags);
    });
    EXPECT_NE(log.find("Header too large"), std::string::npos) << log;
    EXPECT_NE(log.find("Malformed request headers"), std::string::npos) << log;
    EXPECT_NE(log.find("Phase change - Open > RequestHeader"), std::string::npos) << log;
    EXPECT_NE(log.find("Close connection [Phase RequestHeader"), std::string::npos) << log;
}

TEST_F(WebServerTest, IdleConnectionsTimeOutByTheServersClock) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    for (int timeout : {0, 60}) {
        SCOPED_TRACE(timeout);
        WebServer_SetConnectionTimeout(&server_, timeout);
        Start();
        RawClient client(port_);
        const int opens = handler_.opens.load();
        ASSERT_TRUE(PumpUntil([&] { return handler_.opens.load() == opens + 1; }));
        clock_->Advance(59);
        Pump();
        EXPECT_EQ(WebServer_GetConnectionCount(&server_), 1u);
        clock_->Advance(1000);
        for (int i = 0; i < 5; i++)
            Pump();
        if (timeout == 0) {
            EXPECT_EQ(WebServer_GetConnectionCount(&server_), 1u);
        } else {
            EXPECT_TRUE(PumpUntil([&] { return WebServer_GetConnectionCount(&server_) == 0; }));
            bool closed = false;
            client.Read("", 1, &closed);
            EXPECT_TRUE(closed);
        }
        WebServer_Stop(&server_);
    }
}

// A filter that gives every connection the same access.
struct FixedAccessFilter {
    PortTracker tracker; // first, as the server expects of every filter
    uint8_t access;

    static WebServerFilter *Create(uint8_t access) {
        auto *filter = new FixedAccessFilter{};
        PortTracker_InitAt(&filter->tracker, false, Time_GetMonotonic());
        filter->access = access;
        static constexpr WebServerFilterOps ops = {[](WebServerFilter *self, uint32_t flag) {
                                                       auto *own = reinterpret_cast<FixedAccessFilter *>(self);
                                                       PortTracker_Destroy(&own->tracker);
                                                       if ((flag & 1) != 0)
                                                           delete own;
                                                   },
                                                   [](WebServerFilter *self, const uint32_t *, int32_t, double) {
                                                       return reinterpret_cast<FixedAccessFilter *>(self)->access;
                                                   },
                                                   [](WebServerFilter *, const char *, uint8_t) { return true; }};
        filter->tracker.Filter.Ops = &ops;
        return &filter->tracker.Filter;
    }
};

TEST_F(WebServerTest, LimitedPeersHaveAnIdleTimeOfTheirOwn) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    struct Row {
        uint8_t access;
        int32_t connectionTimeout;
        int32_t limitedTimeout;
        bool closedAfter31s;
    };
    const Row rows[] = {
        {WEBSERVER_ACCESS_FULL, 0, 30, false},    // this program's own peers keep the server's setting
        {WEBSERVER_ACCESS_LIMITED, 0, 30, true},  // others are closed although the server never times out
        {WEBSERVER_ACCESS_LIMITED, 20, 60, true}, // the shorter of the two holds
        {WEBSERVER_ACCESS_LIMITED, 0, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.access) << " " << row.connectionTimeout << " "
                                        << row.limitedTimeout);
        WebServerFilter *filter = FixedAccessFilter::Create(row.access);
        WebServer_SetFilter(&server_, &filter);
        WebServer_SetConnectionTimeout(&server_, row.connectionTimeout);
        WebServer_SetLimitedTimeout(&server_, row.limitedTimeout);
        Start();
        RawClient client(port_);
        const int opens = handler_.opens.load();
        ASSERT_TRUE(PumpUntil([&] { return handler_.opens.load() == opens + 1; }));
        clock_->Advance(31);
        if (row.closedAfter31s) {
            EXPECT_TRUE(PumpUntil([&] { return WebServer_GetConnectionCount(&server_) == 0; }));
        } else {
            for (int i = 0; i < 5; i++)
                Pump();
            EXPECT_EQ(WebServer_GetConnectionCount(&server_), 1u);
        }
        WebServer_Stop(&server_);
    }
}

// An answer the peer stopped reading is no activity: with the skin's settings (no connection timeout, 30 s for
// limited peers) such a peer is closed at its idle limit although its answer still waits to be sent; a peer that
// goes on reading, however slowly, keeps its connection past the limit.
TEST_F(WebServerTest, AnAnswerThatMakesNoProgressEndsAtTheIdleLimit) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading" : "not reading");
        WebServerFilter *filter = FixedAccessFilter::Create(WEBSERVER_ACCESS_LIMITED);
        WebServer_SetFilter(&server_, &filter);
        WebServer_SetKeepAlive(&server_, true);
        WebServer_SetConnectionTimeout(&server_, 0);
        WebServer_SetLimitedTimeout(&server_, 30);
        Start();
        handler_.pending.clear();
        RawClient client(port_, 4096);
        ASSERT_TRUE(client.Connected());
        client.Send("GET /endless HTTP/1.1\r\n\r\n");
        const auto stalled = [&] {
            std::lock_guard guard(server_.ConnectionLock);
            return server_.Connections.size() == 1 && server_.Connections[0]->Phase == ConnectionPhase_ResponseBody &&
                   DupStream_GetOutboundFree(server_.Connections[0]->Queues) == 0;
        };
        ASSERT_TRUE(PumpUntil(stalled));
        if (reading) {
            for (int round = 0; round < 3; round++) {
                clock_->Advance(20);
                uint64_t acked = 0;
                {
                    std::lock_guard guard(server_.ConnectionLock);
                    acked = server_.Connections[0]->AckedBytes;
                }
                ASSERT_GT(client.ReadSome(), 0);
                // The step that sees the peer's progress stamps it with the time of that step.
                ASSERT_TRUE(PumpUntil([&] {
                    std::lock_guard guard(server_.ConnectionLock);
                    return server_.Connections.size() == 1 && server_.Connections[0]->AckedBytes > acked;
                }));
            }
            EXPECT_EQ(WebServer_GetConnectionCount(&server_), 1u) << "60 s in all, never 30 without progress";
        } else {
            // The peer's system may still take what fits its window after the answer stalled here, and a step that
            // sees that progress stamps it with the clock of that step; so does the answer's next write into the
            // room the progress freed, which may come a step later, after the clock moved again. Each round moves
            // the clock past the limit and waits for the close or for a new stamp; the window is finite, so the
            // close comes in a round without one.
            const auto activity = [&] {
                std::lock_guard guard(server_.ConnectionLock);
                if (server_.Connections.empty())
                    return 0.0;
                std::lock_guard step(server_.Connections[0]->StepLock);
                return server_.Connections[0]->ActivityTime;
            };
            bool closed = false;
            for (int round = 0; round < 16 && !closed; round++) {
                const double before = activity();
                clock_->Advance(31);
                ASSERT_TRUE(PumpUntil([&] {
                    closed = WebServer_GetConnectionCount(&server_) == 0;
                    return closed || activity() != before;
                }));
            }
            EXPECT_TRUE(closed);
        }
        WebServer_Stop(&server_);
    }
}

// The close of a connection whose peer stopped reading, with the answer still queued in the system: it must not
// hold the thread that polls the server (the host's main loop) until the unsent bytes time out.
TEST_F(WebServerTest, ClosingAConnectionWhosePeerStoppedReadingDoesNotBlock) {
    WebServer_SetKeepAlive(&server_, true);
    Start();
    handler_.pending.clear();
    // A client with a small receive window that asks for an endless body and never reads.
    RawClient client(port_, 4096);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /endless HTTP/1.1\r\n\r\n");
    // Served until the system's send buffer is full and the server's own queue with it.
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard guard(server_.ConnectionLock);
        return server_.Connections.size() == 1 && server_.Connections[0]->Phase == ConnectionPhase_ResponseBody &&
               DupStream_GetOutboundFree(server_.Connections[0]->Queues) == 0;
    }));
    auto stopped = std::async(std::launch::async, [&] { WebServer_Stop(&server_); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the stop waited on the close";
    stopped.wait();
    EXPECT_EQ(WebServer_GetConnectionCount(&server_), 0u);
}

TEST_F(WebServerTest, ConnectionsBeyondWhatTheServerThreadTakesOnWaitInTheSystemsQueue) {
    Start();
    // The server thread is busy elsewhere while the peers connect: the accepted sockets wait for it, up to a limit,
    // and the rest wait unaccepted. None is closed, and every one is served once the thread is back.
    const size_t extra = 20;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < WEBSERVER_MAX_PENDING_ACCEPTS + extra; i++)
        clients.push_back(std::make_unique<RawClient>(port_));
    auto pending = [&] {
        std::lock_guard guard(server_.AcceptLock);
        return server_.Accepted.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (pending() < WEBSERVER_MAX_PENDING_ACCEPTS && std::chrono::steady_clock::now() < deadline)
        Thread_Sleep(1);
    EXPECT_EQ(pending(), WEBSERVER_MAX_PENDING_ACCEPTS);
    for (const auto &client : clients)
        client->Send("GET /hello HTTP/1.1\r\n\r\n");
    for (size_t i = 0; i < clients.size(); i++) {
        const std::string answer = Client([&] {
            bool closed = false;
            return clients[i]->Read(kHello, 1, &closed);
        });
        EXPECT_NE(answer.find(kHello), std::string::npos) << i;
    }
    EXPECT_EQ(handler_.opens.load(), static_cast<int>(clients.size()));
}

// A closing answer goes on when the socket says all is sent, with no poll of the server's to step it again: here the
// server thread runs only what its event queue brings.
TEST_F(WebServerTest, AClosingAnswerEndsOnTheSocketsWordAlone) {
    Start();
    std::atomic<bool> done{false};
    auto unfinished = std::async(std::launch::async, [&] {
        int count = 0;
        for (int i = 0; i < 100; i++) {
            RawClient client(port_);
            client.Send("GET /unsized HTTP/1.1\r\n\r\n");
            bool closed = false;
            client.Read("", 1, &closed);
            count += closed ? 0 : 1;
        }
        done = true;
        return count;
    });
    while (!done) {
        EventQueue_Flush(nullptr);
        Thread_Sleep(1);
    }
    EXPECT_EQ(unfinished.get(), 0);
}

// The connections in a phase.
size_t CountInPhase(WebServer *server, ConnectionPhase phase) {
    std::lock_guard guard(server->ConnectionLock);
    return static_cast<size_t>(std::count_if(server->Connections.begin(), server->Connections.end(),
                                             [phase](WebServerConnection *c) { return c->Phase == phase; }));
}

TEST_F(WebServerTest, EachConnectionLingersForItsOwnTimeAfterItsAnswer) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    Start();
    // HTTP/1.0 peers that never close: each answer is followed by lingering, then a forced close.
    RawClient first(port_), second(port_);
    first.Send("GET /hello HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return CountInPhase(&server_, ConnectionPhase_Linger) == 1; }));
    clock_->Advance(3);
    second.Send("GET /hello HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return CountInPhase(&server_, ConnectionPhase_Linger) == 2; }));
    // The first has lingered for 6 s, the second for 3 s: only the first is closed.
    clock_->Advance(3);
    EXPECT_TRUE(PumpUntil([&] { return WebServer_GetConnectionCount(&server_) == 1; }));
    EXPECT_EQ(CountInPhase(&server_, ConnectionPhase_Linger), 1u);
    clock_->Advance(3);
    EXPECT_TRUE(PumpUntil([&] { return WebServer_GetConnectionCount(&server_) == 0; }));
}

TEST_F(WebServerTest, AConnectionResetBeforeItIsAdmittedIsNotServed) {
    Start();
    // The peer sends a request and resets the connection while the server thread is elsewhere; its addresses are
    // then free for a new connection, so the filter's look at them would not tell about this one.
    int clientPort = 0;
    {
        RawClient client(port_);
        clientPort = client.LocalPort();
        client.Send("GET /hello HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(WaitForAccepted(1));
        client.Reset();
    }
    // Gone from the system's table: the server's end of it no longer holds the addresses.
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t uid = 0;
    uint64_t inode = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (Platform_GetTcpPeerOwner(loopback, static_cast<uint16_t>(port_), loopback, static_cast<uint16_t>(clientPort),
                                    &uid, &inode) &&
           std::chrono::steady_clock::now() < deadline)
        Thread_Sleep(1);
    ASSERT_TRUE(PumpUntil([&] { return handler_.closes.load() == 1; }));
    EXPECT_EQ(handler_.opens.load(), 0);
    std::lock_guard guard(handler_.lock);
    EXPECT_TRUE(handler_.methods.empty());
}

// A screen that gives every peer the access the test sets, all under one key, and tells where it ran.
struct TestScreen {
    std::atomic<uint8_t> access{WEBSERVER_ACCESS_LIMITED};
    std::atomic<int> calls{0};
    std::atomic<uint32_t> thread{0};
    std::atomic<int32_t> localPort{0};

    static uint8_t Screen(void *user, uint32_t, int32_t, uint32_t, int32_t localPort, uint32_t *key) {
        auto *self = static_cast<TestScreen *>(user);
        self->calls++;
        self->thread = Thread_GetCurrentId();
        self->localPort = localPort;
        *key = 7;
        return self->access.load();
    }
};

// A flood of refused connections leaves one line per peer and interval in the log: the first refusal as it happens,
// the rest summed up once the interval is over, whether the peer goes on or not.
TEST_F(WebServerTest, RefusalsAreSummedUpPerPeerAndInterval) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    TestScreen screen;
    screen.access = WEBSERVER_ACCESS_BLOCKED;
    WebServer_SetScreen(&server_, &screen, TestScreen::Screen);
    Start();
    const auto refuse = [&](int count) {
        for (int i = 0; i < count; i++) {
            RawClient refused(port_);
            bool closed = false;
            refused.Read("", 1, &closed);
            EXPECT_TRUE(closed);
        }
    };
    const std::string log = xjqtest::ConsoleLog([&] {
        refuse(30);
        // The next refusal after the interval sums up the last one and starts another.
        clock_->Advance(WEBSERVER_REFUSAL_SUMMARY_SECONDS);
        refuse(3);
        // A poll sums up an interval that is over although the peer stopped.
        clock_->Advance(WEBSERVER_REFUSAL_SUMMARY_SECONDS);
        Pump();
    });
    EXPECT_EQ(xjqtest::CountOf(log, "Remote TCP connection has been blocked"), 2u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "Refused 29 more connections of peer 7 in 10s"), 1u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "Refused 2 more connections of peer 7 in 10s"), 1u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "Refused "), 2u) << log;
}

// A connect-and-close flood: the connections that end before they are admitted are summed up per peer and interval
// as refusals are, the first as it happens and the rest in one line once the interval is over.
TEST_F(WebServerTest, ConnectionsEndedBeforeAdmissionAreSummedUpPerPeerAndInterval) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    Start();
    constexpr int kFlood = 12;
    const std::string log = xjqtest::ConsoleLog([&] {
        std::vector<int> ports;
        {
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < kFlood; i++)
                clients.push_back(std::make_unique<RawClient>(port_));
            ASSERT_TRUE(WaitForAccepted(kFlood));
            for (auto &client : clients) {
                ports.push_back(client->LocalPort());
                client->Reset();
            }
        }
        // Gone from the system's table before the server thread looks at them.
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (const int clientPort : ports) {
            uint32_t uid = 0;
            uint64_t inode = 0;
            while (Platform_GetTcpPeerOwner(loopback, static_cast<uint16_t>(port_), loopback,
                                            static_cast<uint16_t>(clientPort), &uid, &inode) &&
                   std::chrono::steady_clock::now() < deadline)
                Thread_Sleep(1);
        }
        ASSERT_TRUE(PumpUntil([&] { return handler_.closes.load() == kFlood; }));
        clock_->Advance(WEBSERVER_REFUSAL_SUMMARY_SECONDS);
        Pump();
    });
    EXPECT_EQ(handler_.opens.load(), 0);
    EXPECT_EQ(xjqtest::CountOf(log, "Connection ended before it was admitted (127.0.0.1:"), 1u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "11 more connections of 127.0.0.1 ended before they were admitted in 10s"), 1u)
        << log;
}

TEST_F(WebServerTest, TheScreenRefusesPeersBeforeTheServerThreadSeesThemAndHoldsLimitedOnesToTheirShare) {
    TestScreen screen;
    WebServer_SetScreen(&server_, &screen, TestScreen::Screen);
    WebServer_SetLimitedConnections(&server_, 2);
    WebServer_SetKeepAlive(&server_, true);
    Start();
    auto first = std::make_unique<RawClient>(port_);
    RawClient second(port_);
    ASSERT_TRUE(PumpUntil([&] { return handler_.opens.load() == 2; }));
    {
        // The filter admits them fully; the screen's answer is the most they get.
        std::lock_guard guard(server_.ConnectionLock);
        for (WebServerConnection *connection : server_.Connections)
            EXPECT_EQ(connection->Access, WEBSERVER_ACCESS_LIMITED);
    }
    EXPECT_NE(screen.thread.load(), Thread_GetCurrentId());
    EXPECT_EQ(screen.localPort.load(), static_cast<int32_t>(port_));
    // Beyond the key's share, and when blocked, a peer is closed as it is accepted: the server thread is not even
    // polled meanwhile, and the handler never hears of it.
    for (uint8_t access : {WEBSERVER_ACCESS_LIMITED, WEBSERVER_ACCESS_BLOCKED}) {
        screen.access = access;
        RawClient refused(port_);
        bool closed = false;
        EXPECT_EQ(refused.Read("", 1, &closed), "");
        EXPECT_TRUE(closed) << int(access);
    }
    for (int i = 0; i < 5; i++)
        Pump();
    EXPECT_EQ(handler_.opens.load(), 2);
    EXPECT_EQ(handler_.closes.load(), 0);
    EXPECT_EQ(screen.calls.load(), 4);
    // A connection that ends gives its share back.
    screen.access = WEBSERVER_ACCESS_LIMITED;
    first.reset();
    ASSERT_TRUE(PumpUntil([&] { return handler_.closes.load() == 1; }));
    auto again = std::make_unique<RawClient>(port_);
    again->Send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(Client([&] {
                  bool closed = false;
                  return again->Read(kHello, 1, &closed);
              }).find(kHello),
              std::string::npos);
    again.reset();
    ASSERT_TRUE(PumpUntil([&] { return handler_.closes.load() == 2; }));
    // So does a socket the server thread never took on: no share is left once the server stops.
    RawClient pending(port_);
    ASSERT_TRUE(WaitForAccepted(1));
    WebServer_Stop(&server_);
    std::lock_guard guard(server_.AcceptLock);
    EXPECT_TRUE(server_.LimitedCounts.empty());
}

// A port on 127.0.0.1 that a plain socket listens on, so the server cannot have it.
class TakenPort {
public:
    TakenPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd_, 1);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { close(fd_); }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(WebServerTest, PortListMovesOnAndWaitsForTheRetryInterval) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    WebServer_SetListenRetryInterval(&server_, 30);
    auto first = std::make_unique<TakenPort>();
    auto second = std::make_unique<TakenPort>();
    WebServer_SetPort(&server_, first->Port());
    WebServer_AddPort(&server_, second->Port());
    ASSERT_TRUE(WebServer_StartThread(&server_));
    WebServer_Listen(&server_); // first port: taken
    WebServer_Listen(&server_); // second port, at once: taken
    EXPECT_EQ(server_.ListenAttempts, 2);
    WebServer_Listen(&server_); // the next cycle waits for the interval
    EXPECT_EQ(server_.ListenAttempts, 2);
    clock_->Advance(31);
    WebServer_Listen(&server_);
    EXPECT_EQ(server_.ListenAttempts, 3);
    EXPECT_FALSE(WebServer_IsListening(&server_));

    // With the second port free, the poll right after the first fails listens on it.
    const int free = second->Port();
    second.reset();
    WebServer_SetPort(&server_, first->Port());
    WebServer_AddPort(&server_, free);
    WebServer_Listen(&server_);
    EXPECT_FALSE(WebServer_IsListening(&server_));
    WebServer_Listen(&server_);
    EXPECT_TRUE(WebServer_IsListening(&server_));
    EXPECT_EQ(WebServer_GetPort(&server_), static_cast<uint32_t>(free));
    ASSERT_EQ(handler_.listens.size(), 1u);
    EXPECT_EQ(handler_.listens.back(), static_cast<uint32_t>(free));
}

TEST_F(WebServerTest, EmptyPortListListensOnTheSystemsChoiceOnLoopbackOnly) {
    WebServer_ClearPorts(&server_);
    Start();
    uint32_t address = 0;
    ASSERT_TRUE(WebServer_GetListenAddress(&server_, &address));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    const std::string listening = xjqtest::CommandOutput("ss -ltnH 'sport = :" + std::to_string(port_) + "'");
    EXPECT_NE(listening.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << listening;
    EXPECT_EQ(RawClient::Count(listening, "LISTEN"), 1) << listening;
    // Starting twice does nothing.
    EXPECT_TRUE(WebServer_StartThread(&server_));
    EXPECT_EQ(WebServer_GetPort(&server_), port_);
}

TEST_F(WebServerTest, StopClosesEveryConnectionAndStartsAfresh) {
    WebServer_SetKeepAlive(&server_, true);
    Start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; i++)
        clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(PumpUntil([&] { return handler_.opens.load() == 3; }));
    WebServer_Stop(&server_);
    EXPECT_EQ(handler_.closes.load(), 3);
    EXPECT_EQ(WebServer_GetConnectionCount(&server_), 0u);
    EXPECT_EQ(WebServer_GetPort(&server_), 0u);
    for (auto &client : clients) {
        bool closed = false;
        client->Read("", 1, &closed);
        EXPECT_TRUE(closed);
    }
    // Started again with the same filter.
    WebServerFilter *filter = server_.Filter;
    Start();
    EXPECT_EQ(server_.Filter, filter);
    EXPECT_EQ(Curl(Url("/hello")), kHello);
}

} // namespace

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (folder != nullptr && readdir(folder) != nullptr)
        count++;
    if (folder != nullptr)
        closedir(folder);
    return count;
}

class WebServerFileTest : public WebServerBothTest {
protected:
    void SetUp() override {
        WebServerBothTest::SetUp();
        // Larger than the client's receive window and the server's send buffer: the sending waits for room often.
        content_.resize(3 << 20);
        for (size_t i = 0; i < content_.size(); i++)
            content_[i] = static_cast<char>((i * 7919) >> 5);
        handler_.filePath = (folder_.Path() / "body.bin").string();
        xjqtest::WriteText(handler_.filePath, content_);
        WebServer_SetKeepAlive(&server_, true);
        Start();
    }
    // Reads the answer whose head ends the first blank line: the head and the body of the length it names.
    static std::string Body(const std::string &answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

    xjqtest::TempFolder folder_{"xjq_webfile."};
    std::string content_;
};

INSTANTIATE_TEST_SUITE_P(Where, WebServerFileTest, ::testing::Bool(), WhereName);

// A stretch of a file goes straight to a slow reader, and a pipelined request's answer waits behind its body.
TEST_P(WebServerFileTest, AFileBodyArrivesWholeAndInOrderBeforeTheNextAnswer) {
    const struct {
        int64_t offset;
        int64_t length;
    } rows[] = {{0, 3 << 20}, {1000001, 1500000}, {(3 << 20) - 1, 1}};
    for (const auto &row : rows) {
        handler_.fileOffset = row.offset;
        handler_.fileLength = row.length;
        const std::string answer = Client([&] {
            RawClient client(port_, 8192);
            client.Send("GET /file HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n");
            bool closed = false;
            return client.Read(kHello, 1, &closed, 8000);
        });
        const std::string expected = content_.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.length));
        const std::string tail = std::string(kHello);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(row.length) + "\r\n"), std::string::npos);
        const std::string body = Body(answer);
        ASSERT_GE(body.size(), expected.size()) << row.offset;
        EXPECT_TRUE(body.compare(0, expected.size(), expected) == 0) << row.offset;
        // What follows the body is the next answer, whole.
        const std::string next = body.substr(expected.size());
        EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 40);
        EXPECT_EQ(Body(next), tail);
    }
    EXPECT_EQ(handler_.opens.load(), 3);
}

// Peers that go away in the middle of a body (a reset, or an orderly close with the answer unread), and a file that
// ends short of the stretch: each connection ends, no descriptor stays open, and the server goes on serving.
TEST_P(WebServerFileTest, ConnectionsThatEndMidFileLeaveNothingBehind) {
    handler_.fileOffset = 0;
    handler_.fileLength = static_cast<int64_t>(content_.size());
    const size_t before = OpenDescriptors();
    for (const bool reset : {true, false}) {
        const int closes = handler_.closes.load();
        Client([&] {
            RawClient client(port_, 8192);
            client.Send("GET /file HTTP/1.1\r\n\r\n");
            bool closed = false;
            const std::string part = client.Read("\r\n\r\n", 1, &closed);
            if (reset)
                client.Reset();
            return part;
        });
        EXPECT_TRUE(PumpUntil([&] { return handler_.closes.load() == closes + 1; })) << reset;
    }
    // A file cut short: the peer gets what there is and then the end of the connection.
    handler_.fileLength = static_cast<int64_t>(content_.size()) + 10;
    const std::string cut = Client([&] {
        RawClient client(port_);
        client.Send("GET /file HTTP/1.1\r\n\r\n");
        bool closed = false;
        std::string got = client.Read("", 1, &closed, 8000);
        return closed ? got : std::string("not closed");
    });
    EXPECT_EQ(Body(cut).size(), content_.size());
    EXPECT_TRUE(PumpUntil([&] { return WebServer_GetConnectionCount(&server_) == 0; }));
    EXPECT_EQ(OpenDescriptors(), before);
    handler_.fileLength = 5;
    const std::string again = Client([&] {
        RawClient client(port_);
        client.Send("GET /file HTTP/1.1\r\n\r\n");
        bool closed = false;
        return client.Read(content_.substr(0, 5), 1, &closed);
    });
    EXPECT_EQ(Body(again), content_.substr(0, 5));
}

} // namespace
