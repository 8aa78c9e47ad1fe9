// The notification endpoint against an independent peer of its wire (tools/endpoint_peer.py): streams served and read,
// the cipher running across messages, sessions good for one request, the relay rules, the whitelist of an elevated
// process, admission by owner process, and the keep-alive deadline on a test clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/testutil.h"
#include "workflow/notificationep.h"

namespace {

constexpr double kPatience = 60;

// The peer as a child process; its output lines are collected without blocking.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<std::string> argv = {"/usr/bin/python3",
                                             std::string(XJQ_TEST_DATA_DIR) + "/../../tools/endpoint_peer.py"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char *> raw;
            for (std::string &a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
    void Read() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0)
            pending_.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, eol));
            pending_.erase(0, eol + 1);
        }
    }
    // The first line that holds the text; empty when none does.
    std::string Find(const std::string &text) const {
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos)
                return line;
        return "";
    }
    // The port of a server's first line {"port": N}.
    int Port() const {
        const std::string line = Find("\"port\"");
        return line.empty() ? 0 : std::stoi(line.substr(line.find(':') + 1));
    }
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
};

struct Fired {
    std::string type;
    std::string notification;
    std::string target;
    bool remote;
    std::string info;
};

bool Record(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    bool remote = false;
    if (info != nullptr)
        Dictionary_GetBooleanByKey(info, "isRemote", &remote);
    std::string text;
    if (info != nullptr)
        text = Dictionary_GetOptionalStringByKey(info, "value").value_or("");
    static_cast<std::vector<Fired> *>(user)->push_back(
        {sender, notification, target != nullptr ? target : "", remote, text});
    return true;
}

class NotificationEndPointTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        xjqtest::StartNotificationCenter();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(AsyncSocket_Initialize());
        NotificationCenter_AddObserver(nullptr, nullptr, &fired_, Record);
    }
    void TearDown() override {
        for (NotificationEndPoint *&endpoint : endpoints_)
            NotificationEndPoint_Destroy(&endpoint);
        NotificationCenter_RemoveObserver(nullptr, nullptr, &fired_, Record);
        xjqtest::PumpMainThread();
        clock_.reset();
        AsyncSocket_Shutdown();
        AsyncFile_Shutdown();
        xjqtest::StopNotificationCenter();
        LogFileTest::TearDown();
    }

    NotificationEndPoint *Started(bool worker, bool elevated) {
        NotificationEndPoint *endpoint = NotificationEndPoint_Create();
        NotificationEndPoint_SetRoles(endpoint, worker, elevated);
        endpoints_.push_back(endpoint);
        EXPECT_TRUE(NotificationEndPoint_Start(endpoint));
        EXPECT_TRUE(Pump([&] { return NotificationEndPoint_IsListening(endpoint); }));
        return endpoint;
    }

    // Steps the endpoints, the peers and the main thread until the condition holds (at most the seconds).
    // Pumps until done answers true or the seconds pass. The default is only a bound for a fault that never comes
    // right: a sanitized peer on a loaded machine can take many seconds, and a passing test waits for the condition.
    bool Pump(const std::function<bool()> &done, double seconds = kPatience, std::vector<Peer *> peers = {}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            for (NotificationEndPoint *endpoint : endpoints_)
                NotificationEndPoint_Tick(endpoint);
            for (Peer *peer : peers)
                peer->Read();
            NotificationCenter_Pump();
            EventQueue_Flush(nullptr);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    std::vector<Fired> RemoteFires(const char *type) const {
        std::vector<Fired> out;
        for (const Fired &f : fired_)
            if (f.remote && f.type == type)
                out.push_back(f);
        return out;
    }

    std::vector<NotificationEndPoint *> endpoints_;
    std::vector<Fired> fired_;
    // Set by the tests that move the clock.
    std::unique_ptr<xjqtest::FakeClock> clock_;
};

// The response head of a user-interface process carries EndPoint-PID before EndPoint-ID; a worker's has none. The
// stream deciphers from its first byte, with one keystream across messages; the relay rules hold on the wire.
TEST_F(NotificationEndPointTest, ServesOneKeystreamPerStream) {
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker" : "user-interface process");
        NotificationEndPoint *endpoint = Started(worker, false);
        Peer peer({"client", NotificationEndPoint_MakeUrl(endpoint), "--fresh"});
        NotificationEndPoint_AllowProcess(endpoint, peer.Pid());
        ASSERT_TRUE(Pump([&] { return NotificationEndPoint_IsConnected(endpoint); }, kPatience, {&peer}));

        Dictionary *info = Dictionary_Create();
        Dictionary_SetStringByKey(info, "value", "first");
        Dictionary_SetBooleanByKey(info, "canLocal", false);
        NotificationCenter_Fire("Test", "One", "Global", info);
        Dictionary_SetBooleanByKey(info, "canRemote", false);
        NotificationCenter_Fire("Test", "Hidden", "Global", info);
        Dictionary_RemoveKey(info, "canRemote");
        Dictionary_SetBooleanByKey(info, "isRemote", true);
        NotificationCenter_Fire("Test", "Echo", "Global", info);
        Dictionary_Release(&info);
        NotificationCenter_Fire("Test", "Two", "target-id", nullptr);
        ASSERT_TRUE(
            Pump([&] { return !peer.Find("\"Two\"").empty() && !peer.Find("fresh").empty(); }, kPatience, {&peer}));

        const std::string head = peer.Find("\"status\"");
        EXPECT_NE(head.find("\"status\": 200"), std::string::npos) << head;
        EXPECT_NE(head.find(std::string("\"EndPoint-ID\": \"") + NotificationEndPoint_GetId(endpoint)),
                  std::string::npos);
        const size_t pid = head.find("\"EndPoint-PID\", \"EndPoint-ID\"");
        if (worker) {
            EXPECT_EQ(head.find("EndPoint-PID"), std::string::npos);
        } else {
            EXPECT_NE(head.find("\"EndPoint-PID\": \"" + std::to_string(getpid()) + "\""), std::string::npos);
            EXPECT_NE(pid, std::string::npos) << head;
        }
        const std::string one = peer.Find("\"One\"");
        EXPECT_NE(one.find("\"value\": \"first\""), std::string::npos) << one;
        EXPECT_EQ(one.find("canLocal"), std::string::npos) << one;
        EXPECT_NE(peer.Find("\"sender\": \"target-id\"").find("\"Two\""), std::string::npos);
        EXPECT_TRUE(peer.Find("Hidden").empty());
        EXPECT_TRUE(peer.Find("Echo").empty());
        EXPECT_NE(peer.Find("\"fresh\"").find("false"), std::string::npos);
        NotificationEndPoint_Destroy(&endpoints_.back());
        endpoints_.pop_back();
    }
}

// A session id serves one request: the same URL again, and an id never made, get 403 and no stream.
TEST_F(NotificationEndPointTest, SessionServesOneRequest) {
    NotificationEndPoint *endpoint = Started(false, false);
    const std::string url = NotificationEndPoint_MakeUrl(endpoint);
    Peer first({"client", url});
    NotificationEndPoint_AllowProcess(endpoint, first.Pid());
    ASSERT_TRUE(Pump([&] { return !first.Find("\"status\"").empty(); }, kPatience, {&first}));
    EXPECT_NE(first.Find("\"status\"").find("200"), std::string::npos);

    for (const std::string &again : {url, url.substr(0, url.rfind('/') + 1) + "0123456789abcdef0123456789abcdef"}) {
        Peer second({"client", again});
        NotificationEndPoint_AllowProcess(endpoint, second.Pid());
        ASSERT_TRUE(Pump([&] { return !second.Find("\"status\"").empty(); }, kPatience, {&second}));
        EXPECT_NE(second.Find("\"status\"").find("403"), std::string::npos) << second.Find("\"status\"");
    }
    const std::string revoked = NotificationEndPoint_MakeUrl(endpoint);
    EXPECT_TRUE(NotificationEndPoint_RevokeUrl(endpoint, revoked.c_str()));
    Peer third({"client", revoked});
    NotificationEndPoint_AllowProcess(endpoint, third.Pid());
    ASSERT_TRUE(Pump([&] { return !third.Find("\"status\"").empty(); }, kPatience, {&third}));
    EXPECT_NE(third.Find("\"status\"").find("403"), std::string::npos);
    EXPECT_FALSE(NotificationEndPoint_RevokeUrl(endpoint, "no-slash"));
}

// Messages written back to back in one read are fired in order; an elevated process fires only its fixed list (names
// exact), any other process every peer notification but KeepAlive; a message without a sender is dropped.
TEST_F(NotificationEndPointTest, FiresPeerNotificationsByWhitelist) {
    const std::string messages =
        R"([{"type":"Task","notification":"pause","sender":"t1"},)"
        R"({"type":"Task","notification":"Pause","sender":"t2"},)"
        R"({"type":"Task","notification":"Start","sender":"t3"},)"
        R"({"type":"NotificationEndPoint","notification":"KeepAlive","sender":"x"},)"
        R"({"type":"Task","notification":"Resume"},)"
        R"({"type":"WorkflowRun","notification":"Start","sender":"t4","arguments":{"value":"run","password":"pw"}}])";
    struct Row {
        bool elevated;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {true, {"Task.Pause.t2", "WorkflowRun.Start.t4"}},
        {false, {"Task.pause.t1", "Task.Pause.t2", "Task.Start.t3", "WorkflowRun.Start.t4"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.elevated ? "elevated" : "not elevated");
        fired_.clear();
        Peer server({"server", "--send", messages, "--together"});
        ASSERT_TRUE(Pump([&] { return server.Port() != 0; }, kPatience, {&server}));
        NotificationEndPoint *endpoint = Started(true, row.elevated);
        const std::string url =
            "http://127.0.0.1:" + std::to_string(server.Port()) + "/00112233445566778899aabbccddeeff";
        ASSERT_TRUE(NotificationEndPoint_AddConnection(endpoint, url.c_str()));
        auto seen = [&] {
            std::vector<std::string> out;
            for (const Fired &f : fired_)
                if (f.remote && (f.type == "Task" || f.type == "WorkflowRun" || f.type == "NotificationEndPoint"))
                    out.push_back(f.type + "." + f.notification + "." + f.target);
            return out;
        };
        ASSERT_TRUE(Pump([&] { return seen().size() >= row.expected.size(); }, kPatience, {&server}));
        Pump([] { return false; }, 0.2, {&server});
        EXPECT_EQ(seen(), row.expected);
        const std::vector<Fired> runs = RemoteFires("WorkflowRun");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].info, "run");
        NotificationEndPoint_Destroy(&endpoints_.back());
        endpoints_.pop_back();
    }
}

// At the verbose levels that log every message, a password in or out shows as "***".
TEST_F(NotificationEndPointTest, LogsNoPasswords) {
    Peer server(
        {"server", "--send",
         R"([{"type":"Challenge","notification":"Response","sender":"c","arguments":{"password":"in-secret"}}])"});
    ASSERT_TRUE(Pump([&] { return server.Port() != 0; }, kPatience, {&server}));
    NotificationEndPoint *endpoint = Started(false, false);
    NotificationEndPoint_SetLogLevel(endpoint, 1);
    Peer client({"client", NotificationEndPoint_MakeUrl(endpoint)});
    NotificationEndPoint_AllowProcess(endpoint, client.Pid());
    ASSERT_TRUE(Pump([&] { return NotificationEndPoint_IsConnected(endpoint); }, kPatience, {&client}));
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "password", "out-secret");
    NotificationCenter_Fire("Challenge", "Request", "Global", info);
    Dictionary_Release(&info);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/00112233445566778899aabbccddeeff";
    ASSERT_TRUE(NotificationEndPoint_AddConnection(endpoint, url.c_str()));
    ASSERT_TRUE(Pump([&] { return !RemoteFires("Challenge").empty() && !client.Find("out-secret").empty(); }, kPatience,
                     {&server, &client}));
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Incoming event - Challenge.Response"), std::string::npos) << log;
    EXPECT_NE(log.find("***"), std::string::npos) << log;
    EXPECT_EQ(log.find("in-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("out-secret"), std::string::npos) << log;
}

TEST(NotificationEndPointRules, WhitelistAndRedaction) {
    EXPECT_TRUE(NotificationEndPoint_IsAllowed(true, "Challenge", "Response"));
    EXPECT_TRUE(NotificationEndPoint_IsAllowed(true, "Repository", "ChallengeResponse"));
    EXPECT_FALSE(NotificationEndPoint_IsAllowed(true, "task", "Pause"));
    EXPECT_FALSE(NotificationEndPoint_IsAllowed(true, "WorkflowApp", "Shutdown"));
    EXPECT_TRUE(NotificationEndPoint_IsAllowed(false, "WorkflowApp", "Shutdown"));

    xjqtest::NotificationScope scope;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "user", "me");
    Dictionary_SetStringByKey(info, "Password", "top");
    Dictionary *inner = Dictionary_AddChildDictionary(info, "credentials", nullptr);
    Dictionary_SetStringByKey(inner, "password", "deep");
    Dictionary *copy = NotificationEndPoint_CopyForLog(info);
    Dictionary *innerCopy = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(copy, "credentials", &innerCopy));
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(copy, "Password").value_or(""), "***");
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(innerCopy, "password").value_or(""), "***");
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(copy, "user").value_or(""), "me");
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(info, "Password").value_or(""), "top");
    Dictionary_Release(&copy);
    Dictionary_Release(&info);
}

// A link with both directions up is Connected; a peer that sends no KeepAlive for 16 s (test clock) is down although
// its TCP connection stays open. A second EndPoint-URL naming the same host and port opens no second connection.
TEST_F(NotificationEndPointTest, KeepAliveDeadline) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    NotificationEndPoint *endpoint = Started(false, false);
    Peer peer(
        {"server", "--connect", NotificationEndPoint_MakeUrl(endpoint), "--id", "feedfacefeedfacefeedfacefeedface"});
    NotificationEndPoint_AllowProcess(endpoint, peer.Pid());
    auto count = [&](const char *name) {
        int n = 0;
        for (const Fired &f : fired_)
            n += f.type == "NotificationEndPoint" && f.notification == name && !f.remote &&
                 f.target == NotificationEndPoint_GetId(endpoint);
        return n;
    };
    ASSERT_TRUE(Pump([&] { return count("Connected") == 1; }, kPatience, {&peer}));
    EXPECT_EQ(NotificationEndPoint_GetConnectionCount(endpoint), 1u);

    // The peer's own URL once more, under another session: still one connection.
    Peer again({"client", NotificationEndPoint_MakeUrl(endpoint), "--url-header",
                "http://127.0.0.1:" + std::to_string(peer.Port()) + "/ffeeddccbbaa99887766554433221100"});
    NotificationEndPoint_AllowProcess(endpoint, again.Pid());
    ASSERT_TRUE(Pump([&] { return !again.Find("\"status\"").empty(); }, kPatience, {&again, &peer}));
    EXPECT_EQ(NotificationEndPoint_GetConnectionCount(endpoint), 1u);

    for (int step = 1; step <= 2; step++) {
        clock_->Advance(8);
        Pump([] { return false; }, 0.3, {&peer});
        EXPECT_EQ(count("Disconnected"), 0) << "after " << step * 8 << " s";
    }
    clock_->Advance(8);
    EXPECT_TRUE(Pump([&] { return count("Disconnected") == 1; }, kPatience, {&peer}));
}

// A local client of a process that was never allowed is refused: the endpoint closes the connection. The peer waits
// for an answer of its own until it is stopped, so only the endpoint's close can end its wait.
TEST_F(NotificationEndPointTest, RefusesUnknownProcess) {
    NotificationEndPoint *endpoint = Started(false, false);
    Peer stranger({"client", NotificationEndPoint_MakeUrl(endpoint)});
    ASSERT_TRUE(Pump([&] { return !stranger.Find("\"status\"").empty(); }, kPatience, {&stranger}));
    EXPECT_NE(stranger.Find("\"status\"").find("\"status\": 0"), std::string::npos) << stranger.Find("\"status\"");
    EXPECT_FALSE(NotificationEndPoint_IsConnected(endpoint));
    EXPECT_FALSE(NotificationEndPoint_AddConnection(endpoint, "http://example.com:80/abc"));
}

// A loopback TCP listener on a free port that never accepts: a stream to it gets no answer until it is closed.
struct SilentServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    ~SilentServer() { Close(); }
    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Whether the server has closed the socket (end of stream or reset); false while it stays open and silent.
bool ClosedByServer(int fd) {
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A stream of ours to a server that never answers, and a connection to the endpoint from this process, which is not
// allowed (a stranger's); the connection's socket.
int StrangerBesideASilentStream(NotificationEndPoint *endpoint, const SilentServer &silent) {
    EXPECT_TRUE(NotificationEndPoint_AddConnection(
        endpoint, ("http://127.0.0.1:" + std::to_string(silent.port) + "/00112233445566778899aabbccddeeff").c_str()));
    const std::string url = NotificationEndPoint_MakeUrl(endpoint);
    const int stranger = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    EXPECT_EQ(connect(stranger, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return stranger;
}

// A peer answers our stream and opens its own back to us at once, so its stream may reach us before we have read the
// answer that names its process. While a stream of ours waits for its answer, a connection of a process not (yet)
// allowed waits too, well past the second a stranger is given; once ours has its answer or has ended, that second
// applies again.
TEST_F(NotificationEndPointTest, AdmissionWaitsWhileAStreamOfOursAwaitsItsAnswer) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    NotificationEndPoint *endpoint = Started(false, false);
    SilentServer silent;
    const int stranger = StrangerBesideASilentStream(endpoint, silent);
    for (int round = 0; round < 10; round++) {
        Pump([] { return false; }, 0.05);
        clock_->Advance(1);
    }
    EXPECT_FALSE(ClosedByServer(stranger)) << "refused while our stream still waited for its answer";
    silent.Close(); // our stream ends without an answer
    EXPECT_TRUE(
        Pump([&] { return NotificationEndPoint_GetConnectionCount(endpoint) == 0 && ClosedByServer(stranger); }));
    close(stranger);
}

// A stream of ours that never gets its answer holds a stranger no longer than a stream's keep-alive deadline.
TEST_F(NotificationEndPointTest, AStreamWithoutAnAnswerHoldsAStrangerNoLongerThanItsDeadline) {
    clock_ = std::make_unique<xjqtest::FakeClock>(1000);
    NotificationEndPoint *endpoint = Started(false, false);
    SilentServer silent;
    const int stranger = StrangerBesideASilentStream(endpoint, silent);
    for (int round = 0; round < 20 && !ClosedByServer(stranger); round++) {
        Pump([&] { return ClosedByServer(stranger); }, 0.05);
        clock_->Advance(1);
    }
    EXPECT_TRUE(Pump([&] { return ClosedByServer(stranger); })) << "held while our stream stayed silent";
    close(stranger);
}

// Two endpoints in one process link up both ways and carry each other's notifications.
TEST_F(NotificationEndPointTest, TwoEndPointsLink) {
    NotificationEndPoint *user = Started(false, false);
    NotificationEndPoint *worker = Started(true, true);
    NotificationEndPoint_AllowProcess(user, getpid());
    ASSERT_TRUE(NotificationEndPoint_AddConnection(worker, NotificationEndPoint_MakeUrl(user).c_str()));
    auto connected = [&](NotificationEndPoint *endpoint) {
        for (const Fired &f : fired_)
            if (f.notification == "Connected" && f.target == NotificationEndPoint_GetId(endpoint) && !f.remote)
                return true;
        return false;
    };
    ASSERT_TRUE(Pump([&] { return connected(user) && connected(worker); }));
    EXPECT_TRUE(NotificationEndPoint_IsConnected(user));
    EXPECT_TRUE(NotificationEndPoint_IsConnected(worker));
    NotificationCenter_Fire("Workflow", "Cancel", "w1", nullptr);
    ASSERT_TRUE(Pump([&] { return !RemoteFires("Workflow").empty(); }));
}

} // namespace
