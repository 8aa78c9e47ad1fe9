// The kernel's view of a served connection: whether it is still connected, and how far the peer has taken its
// output, from the TCP statistics (whose acknowledged-bytes field the C library's copy of the structure leaves out).
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cstddef>

#include "core/asyncsocket.h"
#include "net/webserver_internal.h"

namespace {

// The connection's statistics; false when the socket cannot give them or gives fewer bytes than the field ending at
// `needed` takes (an older kernel's shorter structure).
bool ReadTcpInfo(AsyncSocket *socket, tcp_info *info, size_t needed) {
    int32_t length = sizeof *info;
    return AsyncSocket_GetOption(socket, IPPROTO_TCP, TCP_INFO, info, &length) &&
           length >= static_cast<int32_t>(needed);
}

// The kernel's number for the closed state (the C library's header that names it, TCP_CLOSE, clashes with the kernel's
// header this file needs for the acknowledged bytes).
constexpr uint8_t kTcpStateClose = 7;

} // namespace

uint64_t WebServer_GetAckedBytes(AsyncSocket *socket) {
    tcp_info info{};
    if (!ReadTcpInfo(socket, &info, offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        return 0;
    return info.tcpi_bytes_acked;
}

bool WebServer_IsStillConnected(AsyncSocket *socket) {
    tcp_info info{};
    return ReadTcpInfo(socket, &info, offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state) &&
           info.tcpi_state != kTcpStateClose;
}
