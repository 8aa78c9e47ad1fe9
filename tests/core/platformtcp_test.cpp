// TCP endpoint owners: a socket of this process, a python3 HTTP server child, and a port nobody holds.
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform-tcp.h"
#include "core/platform.h"
#include "support/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// A listening (or only bound) loopback socket on a port of the kernel's choice, and that port.
int LoopbackSocket(bool listening, uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

TEST(PlatformTcpTest, OwnerOfOurOwnSocket) {
    uint16_t port = 0;
    const int fd = LoopbackSocket(true, &port);
    uint32_t pid = 0;
    EXPECT_TRUE(Platform_GetTcpOwnerProcessId(kLoopback, port, &pid));
    EXPECT_EQ(pid, Platform_GetProcessId());
    pid = 0;
    std::string log =
        xjqtest::ConsoleLog([&] { EXPECT_TRUE(Platform_GetTcpOwnerProcessIdV2(kLoopback, port, true, &pid)); });
    EXPECT_EQ(pid, Platform_GetProcessId());
    EXPECT_NE(log.find("Found 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    uint32_t uid = 99;
    EXPECT_TRUE(Platform_GetTcpOwnerUserId(kLoopback, port, &uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_FALSE(Platform_GetTcpOwnerProcessId(htonl(0x7f000002), port, &pid)) << "another address";
    close(fd);
}

TEST(PlatformTcpTest, OwnerOfAChildServerAndOfNobody) {
    PlatformPipe *output = nullptr;
    ASSERT_TRUE(PlatformPipe_Open(&output, nullptr, 0, PLATFORM_PIPE_PARENT_READS));
    PlatformProcessHandle server;
    ASSERT_TRUE(Platform_ExecuteNormal("python3", "-u -m http.server --bind 127.0.0.1 0", "/", 0, nullptr, output,
                                       nullptr, &server));
    // "Serving HTTP on 127.0.0.1 port N (...)"
    std::string text;
    const std::string marker = " port ";
    while (text.find(" (") == std::string::npos && !Platform_WaitProcess(server, 20)) {
        char buffer[256];
        size_t count = 0;
        PlatformPipe_Read(output, buffer, sizeof buffer, &count);
        text.append(buffer, count);
    }
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
    uint32_t pid = 0;
    EXPECT_TRUE(Platform_GetTcpOwnerProcessId(kLoopback, port, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(server.pid));
    Platform_TerminateProcess(server, 1);
    Platform_WaitProcess(server, -1);
    Platform_CloseProcess(&server);
    PlatformPipe_Close(&output);

    // A port whose socket closed has no owner.
    uint16_t freed = 0;
    close(LoopbackSocket(false, &freed));
    pid = 77;
    EXPECT_FALSE(Platform_GetTcpOwnerProcessId(kLoopback, freed, &pid));
    EXPECT_EQ(pid, 0u);
    uint32_t uid = 5;
    EXPECT_FALSE(Platform_GetTcpOwnerUserId(kLoopback, freed, &uid));
}

} // namespace
