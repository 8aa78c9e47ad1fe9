// tools/repo_server.py and the shared reader of its request logs: every request it has read gets its answer's line,
// also when the answer broke off (the client hung up, the server failed while answering), so that a test waiting for
// the answers of every arrival goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBodySize = 65536;

// What the client does with its request's answer.
enum class Client {
    ReadsAll,           // reads until the server closes
    HangsUpInBody,      // reads the head and a first byte of the body, then resets the connection
    HangsUpBeforeAnswer // resets the connection once the server has logged the request's arrival
};

// A plain HTTP/1.0 client over one connection, so that the test decides when the connection ends.
class RawClient {
public:
    explicit RawClient(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~RawClient() {
        if (socket_ >= 0)
            ::close(socket_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void Send(const std::string &text) {
        EXPECT_EQ(::send(socket_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    // Reads until the text holds the marker (empty: until the server closes); what was read.
    std::string ReadUntil(const std::string &marker) {
        std::string text;
        char chunk[4096];
        while (marker.empty() || text.find(marker) == std::string::npos) {
            const ssize_t n = ::recv(socket_, chunk, marker.empty() ? sizeof chunk : 1, 0);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }
    // Closes with a reset rather than an orderly end: the server's next write fails at once.
    void Reset() {
        const linger abort{1, 0};
        EXPECT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        ::close(socket_);
        socket_ = -1;
    }

private:
    int socket_;
};

TEST(RepoServer, EveryArrivalGetsItsLineHoweverItsAnswerEnds) {
    xjqtest::TempFolder folder("reposerver-");
    const fs::path root = folder / "root";
    fs::create_directories(root);
    xjqtest::WriteText(root / "big", std::string(kBodySize, 'b'));
    // A rule with a status that is no number fails the server while it answers. Dripping the body a byte at a time
    // keeps the answer going long after the client has hung up.
    xjqtest::WriteText(folder / "rules.json", R"([{"path": "/failing", "status": "none"},
        {"path": "/dripped", "serve": "/big", "drip": [1000000, 0.01]},
        {"path": "/held", "serve": "/big", "delay": 0.5, "drip": [1000000, 0.01]}])");
    xjqtest::ServerLog log(folder / "log.jsonl");
    const fs::path script = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
    std::vector<std::string> command{"python3", script.string(), root.string(), "--rules",
                                     (folder / "rules.json").string()};
    log.AddOptions(&command);
    xjqtest::ServerProcess server(command);
    ASSERT_GT(server.port(), 0);

    struct Case {
        const char *path;
        Client client;
        bool broken;
        int64_t status; // -1: either 0 or 200, as far as the head got before the client left
    } cases[] = {
        {"/big", Client::ReadsAll, false, 200},
        {"/failing", Client::ReadsAll, true, 0},
        {"/dripped", Client::HangsUpInBody, true, 200},
        {"/held", Client::HangsUpBeforeAnswer, true, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &test = cases[i];
        RawClient client(server.port());
        client.Send(std::string("GET ") + test.path + " HTTP/1.0\r\n\r\n");
        if (test.client == Client::ReadsAll) {
            const std::string answer = client.ReadUntil("");
            EXPECT_EQ(answer.size() > kBodySize, !test.broken) << test.path;
        } else if (test.client == Client::HangsUpInBody) {
            const std::string head = client.ReadUntil("\r\n\r\n");
            ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
            EXPECT_EQ(client.ReadUntil("b"), "b");
            client.Reset();
        } else {
            // The arrival's line is written before the rule's delay, so the client is gone before the head is sent
            // (unless the client itself was held up longer than the delay: then it is gone within the body).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (log.Arrived().size() <= i && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            client.Reset();
        }
        const std::vector<xjqtest::ServedRequest> answered = log.Answered();
        ASSERT_EQ(answered.size(), i + 1) << test.path;
        const xjqtest::ServedRequest &line = answered.back();
        EXPECT_EQ(line.path, test.path);
        EXPECT_EQ(line.broken, test.broken) << test.path;
        if (test.status >= 0)
            EXPECT_EQ(line.status, test.status) << test.path;
        else
            EXPECT_TRUE(line.status == 0 || line.status == 200) << line.status;
        if (test.broken)
            EXPECT_LT(line.bytes, (int64_t)kBodySize) << test.path;
        else
            EXPECT_EQ(line.bytes, (int64_t)kBodySize) << test.path;
    }
}

} // namespace

// A server started with a pipe for its input (as ServerProcess starts it) lives as long as the pipe, however long its
// starter takes between requests (a loaded machine ran a test's rows for longer than the idle time before its next
// request); without one it ends after the idle time.
TEST(RepoServer, AServerLivesAsLongAsItsStarterHoldsIt) {
    xjqtest::TempFolder folder("reposerver-");
    const fs::path root = folder / "root";
    fs::create_directories(root);
    xjqtest::WriteText(root / "big", std::string(kBodySize, 'b'));
    const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
    {
        xjqtest::ServerProcess server({"python3", script, root.string(), "--idle", "0.3"});
        ASSERT_GT(server.port(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // five idle times without a request
        RawClient client(server.port());
        client.Send("GET /big HTTP/1.0\r\n\r\n");
        EXPECT_NE(client.ReadUntil("").find(" 200 "), std::string::npos);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xjqtest::CommandOutput("sleep 2 | timeout 60 python3 " + script + " " + root.string() +
                                     " --idle 0.3 >/dev/null; echo $?"),
              "0\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it ended before its input";
    EXPECT_EQ(xjqtest::CommandOutput("timeout 60 python3 " + script + " " + root.string() +
                                     " --idle 0.3 </dev/null >/dev/null; echo $?"),
              "0\n");
}
