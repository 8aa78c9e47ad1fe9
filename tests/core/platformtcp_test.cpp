// TCP endpoint owners: a socket of this process, a python3 HTTP server child, and a port nobody holds; the far end of
// a connection (this process, children of this user and of another, an IPv6 socket) and the process tree that holds
// it; a socket still connecting is no peer.
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform-tcp.h"
#include "core/platform.h"
#include "support/pythonpeer.h"
#include "support/testutil.h"

#include <memory>
#include <sys/stat.h>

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

// The far end of a connection to a listener of this process, from the kernel's own record of that one socket.
TEST(PlatformTcpTest, PeerOfAConnectionAndTheProcessTreeThatHoldsIt) {
    uint16_t listenPort = 0;
    const int listener = LoopbackSocket(true, &listenPort);
    const uint32_t self = Platform_GetProcessId();
    struct Row {
        const char *what;
        int uid;       // the peer's user (-1: this one); another user needs root
        bool child;    // a python3 child holds the socket, else this process
        uint8_t depth; // the generations searched below this process
        bool inTree;
        const char *script = xjqtest::kPythonConnectScript; // the child's
    };
    // An IPv6 socket connected to the IPv4 address in its mapped form.
    constexpr const char *kMappedScript = "import socket, sys\n"
                                          "s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
                                          "s.connect(('::ffff:127.0.0.1', int(sys.argv[1])))\n"
                                          "print(s.getsockname()[1], flush=True)\n"
                                          "sys.stdin.read()\n";
    const Row rows[] = {
        {"this process", -1, false, 0, true},
        {"a child, this process alone searched", -1, true, 0, false},
        {"a child, one generation searched", -1, true, 1, true},
        {"a child of another user", 65534, true, 1, true},
        {"a child's IPv6 socket", -1, true, 1, true, kMappedScript},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.uid >= 0 && geteuid() != 0)
            continue;
        std::unique_ptr<xjqtest::PythonPeer> child;
        int own = -1;
        uint16_t peerPort = 0;
        uint64_t expectedInode = 0;
        if (row.child) {
            child = std::make_unique<xjqtest::PythonPeer>(
                row.script, std::vector<std::string>{std::to_string(listenPort)}, row.uid);
            peerPort = static_cast<uint16_t>(std::stoi(child->ReadLine()));
        } else {
            own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(listenPort);
            address.sin_addr.s_addr = kLoopback;
            ASSERT_EQ(connect(own, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            socklen_t length = sizeof address;
            getsockname(own, reinterpret_cast<sockaddr *>(&address), &length);
            peerPort = ntohs(address.sin_port);
            struct stat status = {};
            fstat(own, &status);
            expectedInode = status.st_ino;
        }
        uint32_t uid = 99;
        uint64_t inode = 0;
        ASSERT_TRUE(Platform_GetTcpPeerOwner(kLoopback, peerPort, kLoopback, listenPort, &uid, &inode));
        EXPECT_EQ(uid, row.uid >= 0 ? static_cast<uint32_t>(row.uid) : geteuid());
        if (expectedInode != 0) {
            EXPECT_EQ(inode, expectedInode);
        }
        uint32_t pid = 0;
        EXPECT_EQ(Platform_FindSocketInProcessTree(inode, self, row.depth, &pid), row.inTree);
        EXPECT_EQ(pid, !row.inTree ? 0u : row.child ? static_cast<uint32_t>(child->pid()) : self);
        // Among every process, whatever the tree.
        EXPECT_TRUE(Platform_FindSocketProcess(inode, &pid));
        EXPECT_EQ(pid, row.child ? static_cast<uint32_t>(child->pid()) : self);
        // The same client port towards another server is another connection.
        EXPECT_FALSE(Platform_GetTcpPeerOwner(kLoopback, peerPort, kLoopback, listenPort ^ 1, &uid, &inode));
        EXPECT_EQ(uid, 0u);
        if (own >= 0)
            close(own);
    }
    // Once the peer's socket is closed, nothing holds that end.
    uint32_t uid = 0;
    uint64_t inode = 0;
    uint16_t freed = 0;
    close(LoopbackSocket(false, &freed));
    EXPECT_FALSE(Platform_GetTcpPeerOwner(kLoopback, freed, kLoopback, listenPort, &uid, &inode));
    close(listener);
}

// A socket whose opening handshake has not finished is no server's peer, though it holds the addresses asked for.
TEST(PlatformTcpTest, ASocketStillConnectingIsNoPeer) {
    uint16_t listenPort = 0;
    const int listener = LoopbackSocket(false, &listenPort);
    // A backlog of 0 holds one connection that nobody accepts; the system drops the next one's SYN.
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listenPort);
    address.sin_addr.s_addr = kLoopback;
    const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr *>(&address), sizeof address), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(waiting, reinterpret_cast<sockaddr *>(&local), &length);
    uint32_t uid = 99;
    uint64_t inode = 99;
    EXPECT_FALSE(Platform_GetTcpPeerOwner(kLoopback, ntohs(local.sin_port), kLoopback, listenPort, &uid, &inode));
    EXPECT_EQ(inode, 0u);
    close(waiting);
    close(queued);
    close(listener);
}

} // namespace
