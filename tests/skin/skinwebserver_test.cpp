// SkinWebServer: the connection filter's path rules for external clients (decoded paths, dot segments, wildcards),
// its connection checks against real loopback sockets of this process and of children (one that dropped to another
// user among them), and curl as the peer of `skindriver --serve` for the REST form, CORS, ranges and refusals.
#include "skin/skinwebserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/clocks.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "net/porttracker.h"
#include "support/pythonpeer.h"
#include "support/timedrequest.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The external path list of a JSON array.
class ExternalPaths {
public:
    explicit ExternalPaths(const char *json) {
        Json reader{};
        Json_Init(&reader, root_, false);
        EXPECT_TRUE(Json_ParseText(&reader, json));
    }
    ~ExternalPaths() { Dictionary_Release(&root_); }
    Dictionary *list() { return Dictionary_UnwrapContainer(root_); }

private:
    Dictionary *root_ = Dictionary_Create();
};

// A filter destroyed with the test.
struct FilterHolder {
    WebServerFilter *filter;
    ~FilterHolder() { filter->Ops->Destroy(filter, 1); }
};

TEST(SkinWebServerFilterTest, ExternalClientsReachOnlyTheDecodedPathsTheListAdmits) {
    ExternalPaths paths(R"(["oauth/*", "/public/*.png"])");
    FilterHolder holder{SkinWebServer_CreateFilter(0, paths.list(), nullptr)};
    WebServerFilter *filter = holder.filter;
    struct Row {
        const char *rawPath;
        bool allowed;
    };
    const Row rows[] = {
        {"/oauth/callback", true},
        {"/oauth", true},
        {"/oauth/a/b?", false}, // a decoded "?" cannot be served as the name it was checked as
        {"/index.html", false},
        {"/oauth/../index.html", false},
        {"/oauth/%2e%2e/%2e%2e/index.html", false},
        {"/oauth%2F..%2Findex.html", false},
        {"/oauth/x/../callback", true},
        {"/oauthx", false},
        {"/OAUTH/callback", false},
        {"/public/logo.png", true},
        {"/public/../public/logo.png", true},
        {"/public/logo.png.html", false},
        {"/%zz", false},
        {"/oauth/%00/x", false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(filter->Ops->CheckRequest(filter, row.rawPath, WEBSERVER_ACCESS_LIMITED), row.allowed)
            << row.rawPath;
        EXPECT_TRUE(filter->Ops->CheckRequest(filter, row.rawPath, WEBSERVER_ACCESS_FULL)) << row.rawPath;
    }
}

TEST(SkinWebServerFilterTest, DecodingIsDoneOnceAndExpandsMacrosOnlyWhenAsked) {
    struct Row {
        const char *raw;
        bool expand;
        const char *path; // null: refused
    };
    const Row rows[] = {
        {"/a%20b/../c.html", false, "/c.html"},
        {"/%252e%252e/x", false, "/%2e%2e/x"},
        {"/../../etc/passwd", false, "/etc/passwd"},
        {"/{contentUrl}x", false, "/{contentUrl}x"},
        {"/a%3Fb", false, nullptr},
        {"/a%23b", false, nullptr},
    };
    for (const Row &row : rows) {
        std::string path;
        EXPECT_EQ(SkinWebServer_DecodePath(row.raw, row.expand, &path), row.path != nullptr) << row.raw;
        if (row.path != nullptr) {
            EXPECT_EQ(path, row.path) << row.raw;
        }
    }
}

// ---- Connection checks over real sockets ----

class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A python3 child that connects to the port (as the user id when it is not negative) and holds the connection; its
// own port is in port().
class ConnectedChild {
public:
    ConnectedChild(int port, int uid) : peer_(xjqtest::kPythonConnectScript, {std::to_string(port)}, uid) {
        const std::string line = peer_.ReadLine();
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    int port() const { return port_; }

private:
    xjqtest::PythonPeer peer_;
    int port_ = 0;
};

uint32_t Address(const char *text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

uint8_t Check(WebServerFilter *filter, const char *address, int port) {
    const uint32_t value = Address(address);
    return filter->Ops->CheckConnection(filter, &value, port, Time_GetMonotonic());
}

TEST(SkinWebServerFilterTest, FullAccessOnlyForThisProcessAndSameUserDescendants) {
    ExternalPaths paths(R"(["oauth/*"])");
    Listener listener;
    uint32_t listenPort = static_cast<uint32_t>(listener.port());
    FilterHolder external{SkinWebServer_CreateFilter(1, paths.list(), &listenPort)};
    FilterHolder closed{SkinWebServer_CreateFilter(1, nullptr, &listenPort)};
    FilterHolder noGenerations{SkinWebServer_CreateFilter(0, paths.list(), &listenPort)};
    uint32_t otherPort = listenPort ^ 1;
    FilterHolder otherServer{SkinWebServer_CreateFilter(1, paths.list(), &otherPort)};

    // This process's own client socket.
    const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(listener.port()));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(own, reinterpret_cast<sockaddr *>(&target), sizeof target), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(own, reinterpret_cast<sockaddr *>(&local), &length);
    EXPECT_EQ(Check(external.filter, "127.0.0.1", ntohs(local.sin_port)), WEBSERVER_ACCESS_FULL);
    EXPECT_EQ(Check(noGenerations.filter, "127.0.0.1", ntohs(local.sin_port)), WEBSERVER_ACCESS_FULL);
    // The peer is the socket connected to this server: the same client port towards another server is not it.
    EXPECT_EQ(Check(otherServer.filter, "127.0.0.1", ntohs(local.sin_port)), WEBSERVER_ACCESS_LIMITED);
    // A remote address is refused whatever its port.
    EXPECT_EQ(Check(external.filter, "10.1.2.3", ntohs(local.sin_port)), WEBSERVER_ACCESS_BLOCKED);

    // A child of the same user: full access within the generations searched, else an external client.
    {
        ConnectedChild child(listener.port(), -1);
        ASSERT_GT(child.port(), 0);
        EXPECT_EQ(Check(external.filter, "127.0.0.1", child.port()), WEBSERVER_ACCESS_FULL);
        EXPECT_EQ(Check(noGenerations.filter, "127.0.0.1", child.port()), WEBSERVER_ACCESS_LIMITED);
    }
    // A child that dropped to another user is an external client, refused without external paths.
    if (geteuid() == 0) {
        ConnectedChild child(listener.port(), 65534);
        ASSERT_GT(child.port(), 0);
        EXPECT_EQ(Check(external.filter, "127.0.0.1", child.port()), WEBSERVER_ACCESS_LIMITED);
        EXPECT_EQ(Check(closed.filter, "127.0.0.1", child.port()), WEBSERVER_ACCESS_BLOCKED);
    }
    close(own);
}

// ---- curl against skindriver --serve ----

// skindriver --serve on a stored skin: its port and window id from its first two lines; stopped with SIGTERM.
class ServedSkin {
public:
    explicit ServedSkin(std::vector<std::string> extra) {
        dir_ = xjqtest::MakeTempFolder("skinserve");
        store_ = (dir_ / "serve.store").string();
        const std::string pack = xjqtest::ToolPath("skinpack").string() + " " +
                                 (fs::path(XJQ_TEST_DATA_DIR) / "skin" / "serve").string() + " " + store_;
        EXPECT_EQ(std::system(pack.c_str()), 0);
        std::vector<std::string> argv = {xjqtest::ToolPath("skindriver").string(), "--skin=" + store_, "--serve"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            std::vector<char *> args;
            for (std::string &arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        stream_ = fdopen(out[0], "r");
        char line[256];
        for (int i = 0; i < 2 && std::fgets(line, sizeof line, stream_) != nullptr; ++i) {
            std::string text(line);
            if (text.back() == '\n')
                text.pop_back();
            if (text.rfind("listening on 127.0.0.1:", 0) == 0)
                port_ = std::stoi(text.substr(text.rfind(':') + 1));
            else if (text.rfind("window ", 0) == 0)
                window_ = text.substr(7);
        }
    }
    ~ServedSkin() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::fclose(stream_);
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    const std::string &window() const { return window_; }
    const fs::path &dir() const { return dir_; }

    // curl's answer: the status code, then the body after a blank; curl arguments as one text.
    std::string Curl(const std::string &arguments, const std::string &path) const {
        const std::string command = "curl -s --path-as-is -o " + (dir_ / "body").string() + " -w '%{http_code}' " +
                                    arguments + " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
        const std::string code = xjqtest::CommandOutput(command);
        std::string body = fs::exists(dir_ / "body") ? xjqtest::ReadText(dir_ / "body") : "";
        fs::remove(dir_ / "body");
        return code + " " + body;
    }
    // The response headers of a request, lower-cased names as they came.
    std::string Headers(const std::string &arguments, const std::string &path) const {
        return xjqtest::CommandOutput("curl -s -D - -o /dev/null " + arguments + " 'http://127.0.0.1:" +
                                      std::to_string(port_) + path + "'");
    }
    // The status codes of GET requests for the paths over one kept-alive connection, separated by blanks.
    std::string CurlOneConnection(const std::vector<std::string> &paths) const {
        std::string command = "curl -s -w '%{http_code} '";
        for (const std::string &path : paths)
            command += " -o /dev/null 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
        return xjqtest::CommandOutput(command);
    }
    std::string Create(const std::string &body) const {
        return Curl("-X POST -d '" + body + "'", "/instances/");
    }

private:
    fs::path dir_;
    std::string store_;
    pid_t pid_ = -1;
    FILE *stream_ = nullptr;
    int port_ = 0;
    std::string window_;
};

TEST(SkinWebServerServeTest, InstancesOverRestFromAnExternalClient) {
    ServedSkin skin({});
    ASSERT_GT(skin.port(), 0);
    ASSERT_EQ(skin.window().size(), 32u);

    const std::string created = skin.Create(R"({"typename":"XJQ.SkinApp","window":")" + skin.window() + R"("})");
    ASSERT_EQ(created.substr(0, 4), "201 ");
    const std::string id = created.substr(4);
    EXPECT_EQ(id.size(), 32u);
    // The same class from another create gives the same instance.
    EXPECT_EQ(skin.Create(R"({"typename":"XJQ.SkinApp","window":")" + skin.window() + R"("})"), created);

    struct Row {
        const char *what;
        std::string arguments;
        std::string path;
        std::string answer; // status, blank, body
    };
    const std::string instance = "/instances/" + id;
    const Row rows[] = {
        {"create without window", R"(-X POST -d '{"typename":"XJQ.SkinApp"}')", "/instances/", "400 "},
        {"create with an unknown window", R"(-X POST -d '{"typename":"XJQ.SkinApp","window":"0123456789abcdef0123456789abcdef"}')",
         "/instances/", "400 "},
        {"create of a class in other letter case",
         "-X POST -d '{\"typename\":\"xjq.skinapp\",\"window\":\"" + skin.window() + "\"}'", "/instances/", "400 "},
        {"create with a body that does not parse", "-X POST -d '{'", "/instances/", "400 "},
        {"a live instance", "-X HEAD", instance, "200 "},
        {"an instance never made", "-X HEAD", "/instances/0123456789abcdef0123456789abcdef", "404 "},
        {"invoke", R"(-X POST -d '{"method":"isAttached"}')", instance, R"(200 {"returnValue":true})"},
        {"invoke of an unknown method", R"(-X POST -d '{"method":"noSuchMethod"}')", instance, "400 "},
        {"a range of an archive file", "-H 'Range: bytes=100-199'", "/data.bin",
         "206 " + xjqtest::ReadText(fs::path(XJQ_TEST_DATA_DIR) / "skin" / "serve" / "data.bin").substr(100, 100)},
        {"a way out of the store", "", "/../../etc/passwd", "404 "},
        {"the application configuration", "", "/app.json", "403 "},
        {"a missing file", "", "/nothing.html", "404 "},
    };
    for (const Row &row : rows)
        EXPECT_EQ(skin.Curl(row.arguments, row.path), row.answer) << row.what;

    const std::string language = skin.Curl(R"(-X POST -d '{"method":"getLanguage"}')", instance);
    EXPECT_EQ(language.substr(0, 4), "200 ");
    EXPECT_NE(language.find("\"returnValue\""), std::string::npos) << language;

    EXPECT_EQ(skin.Curl("-X DELETE", instance), "200 ");
    EXPECT_EQ(skin.Curl("-X DELETE", instance), "404 ");
}

TEST(SkinWebServerServeTest, AClientWhoseRequestsKeepFailingIsBlocked) {
    ServedSkin skin({});
    ASSERT_GT(skin.port(), 0);
    // Misses that browsers make on their own never count.
    EXPECT_EQ(skin.CurlOneConnection({"/a.map", "/favicon.ico", "/b.MAP", "/FAVICON.ICO", "/c.map", "/d.map",
                                      "/index.html"}),
              "404 404 404 404 404 404 200 ");
    // Five failures of one client port block it.
    EXPECT_EQ(skin.CurlOneConnection({"/x1", "/x2", "/x3", "/x4", "/x5", "/index.html"}),
              "404 404 404 404 404 403 ");
    // Another connection is another port.
    EXPECT_EQ(skin.Curl("", "/index.html").substr(0, 4), "200 ");
}

TEST(SkinWebServerServeTest, CefTakesTheInstancesAwayAndTheDeveloperServerGetsCors) {
    {
        ServedSkin skin({"--cef"});
        ASSERT_GT(skin.port(), 0);
        EXPECT_EQ(skin.Create(R"({"typename":"XJQ.SkinApp","window":")" + skin.window() + R"("})"), "404 ");
        EXPECT_EQ(skin.Curl("-X HEAD", "/instances/0123456789abcdef0123456789abcdef"), "404 ");
        EXPECT_EQ(skin.Curl("", "/index.html").substr(0, 4), "200 ");
    }
    ServedSkin skin({"--disablesecurity", "--devserver=http://localhost:5173/"});
    ASSERT_GT(skin.port(), 0);
    EXPECT_EQ(skin.Curl("-X OPTIONS -H 'Origin: http://localhost:5173'", "/instances/"), "200 ");
    const std::string headers = skin.Headers("-X OPTIONS -H 'Origin: http://localhost:5173'", "/instances/");
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: http://localhost:5173\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Access-Control-Allow-Methods: GET, HEAD, POST, DELETE, OPTIONS\r\n"), std::string::npos)
        << headers;
}

// ---- Another user's connections against a server in this process ----

using xjqtest::TimedRequest;

// Opens argv[2] connections to the port and prints "held N"; then connects and closes in a loop until its input
// ends. Each line it reads asks how many of the held connections the server has not closed: it waits up to 20 s for
// that number to fall to argv[3] and for 100 more turns of the loop (a connection the full queue dropped at first is
// retried only a second later), and prints "open N loops M".
constexpr const char *kFloodScript = R"(
import select, socket, sys, threading, time
port, count, limit = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = [socket.create_connection(('127.0.0.1', port)) for _ in range(count)]
print('held', len(held), flush=True)
loops = 0
def churn():
    global loops
    while True:
        try:
            socket.create_connection(('127.0.0.1', port)).close()
            loops += 1
        except OSError:
            time.sleep(0.001)
threading.Thread(target=churn, daemon=True).start()
by_fd = {s.fileno(): s for s in held}
def still_open():
    watch = select.poll()
    for s in held:
        watch.register(s, select.POLLIN)
    closed = 0
    for fd, _ in watch.poll(0):
        try:
            closed += by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b''
        except OSError:
            closed += 1
    return len(held) - closed
for _ in sys.stdin:
    deadline = time.time() + 20
    start = loops
    n = still_open()
    while (n > limit or loops < start + 100) and time.time() < deadline:
        time.sleep(0.01)
        n = still_open()
    print('open', n, 'loops', loops, flush=True)
)";

// The modules a server in this process needs, for a test whose peers run as another user.
class SkinWebServerFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a peer of another user needs root";
        Thread_Initialize();
        EventQueue_InitGlobal();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(AsyncSocket_Initialize());
        started_ = true;
    }
    void TearDown() override {
        if (!started_)
            return;
        EventQueue_Flush(nullptr);
        AsyncSocket_Shutdown();
        AsyncFile_Shutdown();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
    }
    // Polls the server until it listens; its port.
    static int Listen(SkinWebServer *server) {
        xjqtest::Eventually([server] {
            SkinWebServer_Poll(server);
            return SkinWebServer_IsListening(server);
        });
        return static_cast<int>(SkinWebServer_GetPort(server));
    }

private:
    bool started_ = false;
};

// Connects to the port and prints whether the server closed the connection within 20 s ("closed") or not ("open").
constexpr const char *kRefusedScript = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
try:
    print('closed' if s.recv(1) == b'' else 'answered', flush=True)
except socket.timeout:
    print('open', flush=True)
except OSError:
    print('closed', flush=True)
)";

TEST_F(SkinWebServerFloodTest, AnotherUsersConnectionIsRefusedWithoutTheMainThread) {
    // Without external paths no other user is admitted at all.
    SkinWebServer *server = SkinWebServer_Create();
    ASSERT_TRUE(SkinWebServer_Start(server));
    const int port = Listen(server);
    ASSERT_GT(port, 0);
    // The main thread polls no more: the refusal must not wait for it.
    xjqtest::PythonPeer peer(kRefusedScript, {std::to_string(port)}, 65534);
    EXPECT_EQ(peer.ReadLine(), "closed");
    SkinWebServer_Delete(&server);
}

TEST_F(SkinWebServerFloodTest, AnotherUserIsCappedAndThisProcessIsStillServed) {
    {
        ExternalPaths paths(R"(["*"])");
        SkinWebServer *server = SkinWebServer_Create();
        SkinWebServer_SetExternalPaths(server, paths.list());
        ASSERT_TRUE(SkinWebServer_Start(server));
        // This thread serves as the host's main loop does, while the clients run on others.
        auto serveUntil = [&](auto &future) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
                EventQueue_Flush(nullptr);
                SkinWebServer_Poll(server);
                Thread_Sleep(1);
            }
            return future.get();
        };
        const int port = Listen(server);
        ASSERT_GT(port, 0);

        xjqtest::PythonPeer flood(
            kFloodScript, {std::to_string(port), "1000", std::to_string(SKINWEBSERVER_LIMITED_CONNECTIONS)}, 65534);
        auto held = std::async(std::launch::async, [&] { return flood.ReadLine(); });
        ASSERT_EQ(serveUntil(held), "held 1000");

        // The other user keeps no more connections than its share; the rest were refused.
        auto counted = std::async(std::launch::async, [&] {
            flood.WriteLine("count");
            return flood.ReadLine();
        });
        const std::string open = serveUntil(counted);
        std::printf("other user: %s\n", open.c_str());
        int stillOpen = -1, loops = -1;
        ASSERT_EQ(std::sscanf(open.c_str(), "open %d loops %d", &stillOpen, &loops), 2) << open;
        EXPECT_LE(stillOpen, SKINWEBSERVER_LIMITED_CONNECTIONS);
        EXPECT_GT(loops, 0);

        // Requests of this process while the other user holds its connections and keeps making new ones: each is
        // answered on its first connection.
        auto own = std::async(std::launch::async, [port] {
            std::vector<std::pair<double, std::string>> answers;
            for (int i = 0; i < 20; i++)
                answers.push_back(TimedRequest(port));
            return answers;
        });
        std::vector<double> times;
        for (const auto &[ms, status] : serveUntil(own)) {
            EXPECT_EQ(status.rfind("HTTP/1.1 ", 0), 0u) << status;
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        std::printf("20 requests of this process: median %.1f ms, slowest %.1f ms\n", times[times.size() / 2],
                    times.back());
        auto after = std::async(std::launch::async, [&] {
            flood.WriteLine("count");
            return flood.ReadLine();
        });
        const std::string afterwards = serveUntil(after);
        std::printf("other user afterwards: %s\n", afterwards.c_str());
        int loopsAfter = -1;
        ASSERT_EQ(std::sscanf(afterwards.c_str(), "open %d loops %d", &stillOpen, &loopsAfter), 2) << afterwards;
        EXPECT_LE(stillOpen, SKINWEBSERVER_LIMITED_CONNECTIONS);
        EXPECT_GT(loopsAfter, loops);

        SkinWebServer_Delete(&server);
    }
}

// Requests from one source port: argv[2] of them, each on a connection of its own bound to port argv[3] and ended by
// the server (so that the port is free again at once), asking for argv[4]; prints each status line, or "empty" for a
// connection that ended without an answer.
constexpr const char *kSamePortScript = R"(
import socket, sys
port, count, source, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', source))
    s.settimeout(20)
    got = b''
    try:
        s.connect(('127.0.0.1', port))
        s.sendall(('GET ' + path + ' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n').encode())
        while True:
            part = s.recv(4096)
            if not part:
                break
            got += part
    except OSError:
        pass
    s.close()
    print(got.split(b'\r\n')[0].decode() if got else 'empty', flush=True)
)";

// The failures another user's requests leave in the port tracker are that user's: this process's own connections
// from the same source port are served as before.
TEST_F(SkinWebServerFloodTest, AnotherUsersFailuresDoNotBlockThisProcesssPort) {
    ExternalPaths paths(R"(["*"])");
    SkinWebServer *server = SkinWebServer_Create();
    SkinWebServer_SetExternalPaths(server, paths.list());
    ASSERT_TRUE(SkinWebServer_Start(server));
    const int port = Listen(server);
    ASSERT_GT(port, 0);
    // A source port that no socket holds now.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string source = std::to_string(ntohs(address.sin_port));
    close(probe);
    const auto serveUntil = [&](xjqtest::PythonPeer &peer) {
        auto line = std::async(std::launch::async, [&] { return peer.ReadLine(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (line.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            EventQueue_Flush(nullptr);
            SkinWebServer_Poll(server);
            Thread_Sleep(1);
        }
        return line.get();
    };

    xjqtest::PythonPeer other(kSamePortScript, {std::to_string(port), "6", source, "/missing.txt"}, 65534);
    std::string statuses;
    for (int i = 0; i < 6; i++)
        statuses += serveUntil(other) + "|";
    // Five failures block the port for that user alone.
    EXPECT_EQ(xjqtest::CountOf(statuses, "HTTP/1.1 404 "), 5u) << statuses;
    EXPECT_NE(statuses.find("|HTTP/1.1 403 "), std::string::npos) << statuses;

    xjqtest::PythonPeer own(kSamePortScript, {std::to_string(port), "1", source, "/missing.txt"});
    const std::string answer = serveUntil(own);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer << " after the other user's " << statuses;
    EXPECT_EQ(answer.find("403"), std::string::npos) << answer;
    SkinWebServer_Delete(&server);
}

} // namespace
