// The file server tool against curl: whole files, the default document, byte ranges, HEAD, 404, paths that would
// leave the folder, an oversized head, keep-alive across requests (not for HTTP/1.0 without it), a loopback-only
// listener, a large file straight from the file (whole, a range, a reader that goes away mid-body), and a clean end
// on SIGTERM (with no leak).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "support/testutil.h"

namespace {
class XjqserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::WriteText(folder_ / "default.htm", "<html>home</html>\n");
        xjqtest::WriteText(folder_ / "small.txt", "hello, world\n");
        std::filesystem::create_directory(folder_ / "sub");
        xjqtest::WriteText(folder_ / "sub" / "default.htm", "sub home\n");
        xjqtest::WriteText(outside_ / "secret.txt", "secret\n");
        std::filesystem::create_symlink(outside_ / "secret.txt", folder_ / "link.txt");

        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string tool = std::string(XJQ_BINARY_DIR) + "/tools/xjqserve";
        const std::string idle = "--idle=" + std::to_string(idleSeconds_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            if (descriptors_ > 0) {
                const rlimit limit{descriptors_, descriptors_};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    _exit(126);
            }
            execl(tool.c_str(), tool.c_str(), idle.c_str(), folder_.Path().c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        stdout_ = fdopen(out[0], "r");
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, stdout_), nullptr);
        const std::string first = line;
        ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
        port_ = first.substr(first.rfind(':') + 1);
        port_.erase(port_.find_last_not_of("\r\n") + 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (stdout_ != nullptr)
            fclose(stdout_);
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + port_ + path; }
    std::string Curl(const std::string &arguments) const {
        return xjqtest::CommandOutput("curl -s --max-time 8 " + arguments + " 2>&1");
    }

    // The server's idle limit and descriptor limit (0: the inherited one).
    int idleSeconds_ = 60;
    rlim_t descriptors_ = 0;
    xjqtest::TempFolder folder_{"xjq_serve."};
    xjqtest::TempFolder outside_{"xjq_outside."};
    pid_t pid_ = -1;
    FILE *stdout_ = nullptr;
    std::string port_;
};

TEST_F(XjqserveTest, AnswersAsCurlExpects) {
    const struct {
        std::string arguments; // before the URL
        const char *path;
        const char *expect; // what the output must hold
    } rows[] = {
        {"-w '[%{http_code}]'", "/small.txt", "hello, world\n[200]"},
        {"-i", "/", "Content-Type: text/html\r\n"},
        {"", "/", "<html>home</html>\n"},
        {"", "/sub/", "sub home\n"},
        {"-r 2-4 -i", "/small.txt", "HTTP/1.1 206 Partial Content\r\n"},
        {"-r 2-4 -i", "/small.txt", "Content-Range: bytes 2-4/13\r\n"},
        {"-r 2-4", "/small.txt", "llo"},
        {"-r -3", "/small.txt", "ld\n"},
        {"-r 100- -w '[%{http_code}]'", "/small.txt", "[416]"},
        {"-r 0-1,4-5 -w '[%{http_code}]'", "/small.txt", "hello, world\n[200]"}, // several ranges: the whole file
        {"-H 'X-Pad: " + std::string(9000, 'p') + "' -w '[%{http_code}]'", "/small.txt", "[431]"},
        {"-I", "/small.txt", "Content-Length: 13\r\n"},
        {"-w '[%{http_code}]'", "/none.txt", "[404]"},
        {"--path-as-is -w '[%{http_code}]'", "/../xjq_outside/secret.txt", "[403]"},
        {"--path-as-is -w '[%{http_code}]'", "/sub/%2e%2e/%2e%2e/etc/passwd", "[403]"},
        {"-w '[%{http_code}]'", "/link.txt", "[403]"},
        {"-X DELETE -w '[%{http_code}]'", "/small.txt", "[501]"},
    };
    for (const auto &row : rows) {
        const std::string out = Curl(row.arguments + " '" + Url(row.path) + "'");
        EXPECT_NE(out.find(row.expect), std::string::npos) << row.arguments.substr(0, 80) << " " << row.path << ":\n"
                                                           << out;
    }
    EXPECT_EQ(Curl(Url("/link.txt")).find("secret"), std::string::npos);
}

TEST_F(XjqserveTest, KeepsConnectionsAndListensOnLoopbackOnly) {
    const std::string out = Curl("-v " + Url("/small.txt") + " -I " + Url("/small.txt") + " 2>&1");
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    // HTTP/1.0 without keep-alive: each answer ends its connection.
    const std::string old = Curl("-0 -v " + Url("/small.txt") + " " + Url("/small.txt") + " 2>&1");
    EXPECT_EQ(xjqtest::CountOf(old, "hello, world\n"), 2u) << old;
    EXPECT_EQ(old.find("Re-using existing connection"), std::string::npos) << old;
    EXPECT_NE(old.find("connection: close"), std::string::npos) << old;
    const std::string listening = xjqtest::CommandOutput("ss -ltnH 'sport = :" + port_ + "'");
    EXPECT_NE(listening.find("127.0.0.1:" + port_ + " "), std::string::npos) << listening;
    EXPECT_EQ(xjqtest::CountOf(listening, "LISTEN"), 1u) << listening;
}

// The descriptors the server holds open.
size_t OpenDescriptors(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        count++;
    return count;
}

TEST_F(XjqserveTest, LargeFilesArriveByteForByteAndAReaderGoingAwayCostsNothing) {
    std::string content(12 << 20, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    xjqtest::WriteText(folder_ / "big.bin", content);
    const std::filesystem::path got = outside_ / "got.bin";
    const size_t idle = OpenDescriptors(pid_);

    // Whole, then a range and the small file on the same connection: each body ends where the next answer starts.
    EXPECT_EQ(Curl("-o '" + got.string() + "' -w '%{http_code}' " + Url("/big.bin")), "200");
    EXPECT_TRUE(xjqtest::ReadText(got) == content);
    const std::string both = Curl("-v -r 1000-10000999 -o '" + got.string() + "' " + Url("/big.bin") + " --next -o '" +
                                  (outside_ / "small.txt").string() + "' " + Url("/small.txt"));
    EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
    EXPECT_TRUE(xjqtest::ReadText(got) == content.substr(1000, 10000000));
    EXPECT_EQ(xjqtest::ReadText(outside_ / "small.txt"), "hello, world\n");
    EXPECT_NE(Curl("-I " + Url("/big.bin")).find("Content-Length: 12582912\r\n"), std::string::npos);

    // Readers that stop after a part of the body and close their end.
    for (int i = 0; i < 3; i++)
        xjqtest::CommandOutput("curl -s --max-time 8 " + Url("/big.bin") + " | head -c 100000 | wc -c");
    EXPECT_EQ(Curl("-o '" + got.string() + "' -w '%{http_code}' " + Url("/big.bin")), "200");
    EXPECT_TRUE(xjqtest::ReadText(got) == content);
    // Every connection ends on the server's side too, and takes its file with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (OpenDescriptors(pid_) != idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenDescriptors(pid_), idle);
}

// Peers that ask for a large file and never read: with a small descriptor limit they cannot crowd out a new
// request, which takes the place of the one idle the longest, and every one of them is closed by the idle limit
// although its answer is still on its way. The limits are the test's own: 512 descriptors, 15 s idle.
class XjqserveLimitsTest : public XjqserveTest {
public:
    XjqserveLimitsTest() {
        idleSeconds_ = 15;
        descriptors_ = 512;
    }
};

TEST_F(XjqserveLimitsTest, PeersThatStopReadingNeitherCrowdOutNewRequestsNorOutliveTheIdleLimit) {
    constexpr int kPeers = 600;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < kPeers + 200) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, kPeers + 200);
        setrlimit(RLIMIT_NOFILE, &own);
    }
    if (own.rlim_cur < kPeers + 200)
        GTEST_SKIP() << "this process may open only " << own.rlim_cur << " descriptors";
    xjqtest::WriteText(folder_ / "big.bin", std::string(8 << 20, 'b'));
    const size_t idle = OpenDescriptors(pid_);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<int> peers;
    for (int i = 0; i < kPeers; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server), 0) << i;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // The hang limit stays below the idle limit: the answer comes because a stalled peer made room, not because
    // the idle limit freed one.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xjqtest::CommandOutput("curl -s --max-time 12 " + Url("/small.txt") + " 2>&1"), "hello, world\n");
    std::printf("answered after %lld ms beside %d stalled peers\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()),
                kPeers);

    // Every stalled connection ends on the server's side, and its file with it, while the peers still hold theirs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (OpenDescriptors(pid_) > idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(OpenDescriptors(pid_), idle);
    for (const int fd : peers)
        close(fd);
}

} // namespace
