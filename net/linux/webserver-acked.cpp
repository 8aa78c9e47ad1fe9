// How far the peer of a served connection has taken its output, from the system's own count: the kernel's TCP
// statistics, whose acknowledged-bytes field the C library's copy of the structure leaves out.
#include <linux/tcp.h>
#include <netinet/in.h>

#include "core/asyncsocket.h"
#include "net/webserver_internal.h"

uint64_t WebServer_GetAckedBytes(AsyncSocket *socket) {
    tcp_info info{};
    int32_t length = sizeof info;
    if (!AsyncSocket_GetOption(socket, IPPROTO_TCP, TCP_INFO, &info, &length) ||
        length < static_cast<int32_t>(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        return 0;
    return info.tcpi_bytes_acked;
}
