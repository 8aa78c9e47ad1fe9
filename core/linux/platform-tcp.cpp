// TCP endpoint owners on Linux: the socket's inode and user from the socket diagnostics netlink table (or from
// /proc/net/tcp), then the process holding that inode among the descriptors under /proc.
#include "core/platform-tcp.h"

#include "core/check.h"
#include "core/log.h"
#include "core/platform-machine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One IPv4 TCP socket of the kernel's table.
struct SocketRow {
    uint32_t address; // network byte order
    uint16_t port;    // host order
    uint32_t remoteAddress;
    uint16_t remotePort;
    uint64_t inode; // 0 for a socket no descriptor holds (one waiting out its close)
    uint32_t uid;
    uint8_t state; // the kernel's TCP state
};

// The kernel's TCP states in which a socket has finished its opening handshake and is not yet closed: the states of
// the far end of a connection that a server accepted and still holds.
bool IsSynchronized(uint8_t state) {
    switch (state) {
    case 1:  // established
    case 4:  // FIN wait 1
    case 5:  // FIN wait 2
    case 8:  // close wait
    case 9:  // last ACK
    case 11: // closing
        return true;
    default:
        return false;
    }
}

// The IPv4 address of a socket address as the table gives it: an IPv6 socket connected to an IPv4 address holds
// it in the mapped form ::ffff:a.b.c.d. 0 for any other IPv6 address.
uint32_t Ipv4Of(uint8_t family, const __be32 (&address)[4]) {
    if (family == AF_INET)
        return address[0];
    const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
    return mapped ? address[3] : 0;
}

SocketRow RowOf(const inet_diag_msg &entry) {
    return {Ipv4Of(entry.idiag_family, entry.id.idiag_src),
            ntohs(entry.id.idiag_sport),
            Ipv4Of(entry.idiag_family, entry.id.idiag_dst),
            ntohs(entry.id.idiag_dport),
            entry.idiag_inode,
            entry.idiag_uid,
            entry.idiag_state};
}

// Sends one socket-diagnostics request for IPv4 TCP sockets and hands every answered socket to the visitor: the
// sockets of a whole-table dump, or the one socket an exact request names. False when the kernel cannot be asked or
// answers with an error (an exact request for a socket that does not exist among them).
template <typename Visitor> bool QueryDiagnostics(const inet_diag_req_v2 &request, bool dump, Visitor visit) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.request = request;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return false;
    }
    // A dump comes in large batches; an exact answer is one socket's few hundred bytes, read without an allocation.
    alignas(nlmsghdr) char small[4096];
    std::vector<char> large(dump ? 32768 : 0);
    const std::span<char> buffer = dump ? std::span<char>(large) : std::span<char>(small);
    bool done = false;
    bool failed = false;
    int error = EIO;
    while (!done && !failed) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            failed = true;
            break;
        }
        const size_t size = static_cast<size_t>(n);
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= size) {
            const auto *header = reinterpret_cast<const nlmsghdr *>(buffer.data() + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > size)
                break;
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                    error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
                failed = true;
                break;
            }
            if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                visit(*static_cast<const inet_diag_msg *>(NLMSG_DATA(header)));
            offset += NLMSG_ALIGN(header->nlmsg_len);
        }
        // An exact request is answered by one message and no end marker.
        if (!dump && !failed)
            done = true;
    }
    close(fd);
    if (failed)
        errno = error;
    return !failed;
}

bool ReadDiagnosticRows(std::vector<SocketRow> *rows) {
    inet_diag_req_v2 request = {};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    return QueryDiagnostics(request, true, [rows](const inet_diag_msg &entry) { rows->push_back(RowOf(entry)); });
}

bool ParseHex(std::string_view text, uint64_t *value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, uint64_t *value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "ADDRESS:PORT" of /proc/net/tcp, both hexadecimal.
bool ParseEndpoint(std::string_view text, uint64_t *address, uint64_t *port) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && ParseHex(text.substr(0, colon), address) &&
           ParseHex(text.substr(colon + 1), port);
}

// /proc/net/tcp: "sl local rem st queues timer retransmits uid timeout inode ..."; the local address is the
// network-order value printed as a host number, the port a host number.
bool ReadProcRows(std::vector<SocketRow> *rows) {
    std::ifstream in("/proc/net/tcp");
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            const size_t end = std::min(rest.find(' '), rest.size());
            fields.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (fields.size() < 10)
            continue;
        uint64_t address = 0;
        uint64_t port = 0;
        uint64_t remoteAddress = 0;
        uint64_t remotePort = 0;
        uint64_t uid = 0;
        uint64_t inode = 0;
        uint64_t state = 0;
        if (!ParseEndpoint(fields[1], &address, &port) || !ParseEndpoint(fields[2], &remoteAddress, &remotePort) ||
            !ParseHex(fields[3], &state) || !ParseDecimal(fields[7], &uid) || !ParseDecimal(fields[9], &inode))
            continue;
        rows->push_back({static_cast<uint32_t>(address), static_cast<uint16_t>(port),
                         static_cast<uint32_t>(remoteAddress), static_cast<uint16_t>(remotePort), inode,
                         static_cast<uint32_t>(uid), static_cast<uint8_t>(state)});
    }
    return true;
}

// The link text of a descriptor on the socket inode.
std::string SocketLink(uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

// Whether the process holds a descriptor whose link reads `wanted`.
bool HoldsSocket(const char *pid, const std::string &wanted) {
    const std::string folder = std::string("/proc/") + pid + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const dirent *fd = readdir(fds);
        if (fd == nullptr)
            break;
        char target[64];
        const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target);
        found = n > 0 && static_cast<size_t>(n) == wanted.size() && memcmp(target, wanted.data(), wanted.size()) == 0;
    }
    closedir(fds);
    return found;
}

// The first process with a descriptor on the socket inode; 0 when none can be seen.
uint32_t ProcessOfInode(uint64_t inode) {
    const std::string wanted = SocketLink(inode);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    uint32_t found = 0;
    while (found == 0) {
        const dirent *entry = readdir(proc);
        if (entry == nullptr)
            break;
        uint64_t pid = 0;
        if (ParseDecimal(entry->d_name, &pid) && pid != 0 && HoldsSocket(entry->d_name, wanted))
            found = static_cast<uint32_t>(pid);
    }
    closedir(proc);
    return found;
}

// The process ids under /proc.
std::vector<uint32_t> AllProcesses() {
    std::vector<uint32_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (const dirent *entry = readdir(proc)) {
        uint64_t pid = 0;
        if (ParseDecimal(entry->d_name, &pid) && pid != 0)
            pids.push_back(static_cast<uint32_t>(pid));
    }
    closedir(proc);
    return pids;
}

// The children of the processes: the kernel's child lists of each of their threads, or where the kernel keeps none,
// every process whose parent is one of them.
std::vector<uint32_t> ChildrenOf(const std::vector<uint32_t> &parents) {
    std::vector<uint32_t> children;
    bool listed = true;
    for (uint32_t parent : parents) {
        const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
        DIR *folder = opendir(tasks.c_str());
        if (folder == nullptr)
            continue;
        while (const dirent *task = readdir(folder)) {
            if (task->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + "/" + task->d_name + "/children");
            if (!in) {
                listed = false;
                break;
            }
            for (uint64_t child = 0; in >> child;)
                children.push_back(static_cast<uint32_t>(child));
        }
        closedir(folder);
        if (!listed)
            break;
    }
    if (listed)
        return children;
    children.clear();
    for (uint32_t pid : AllProcesses())
        if (std::find(parents.begin(), parents.end(), Platform_GetParentProcessId(pid)) != parents.end())
            children.push_back(pid);
    return children;
}

bool FindOwner(const std::vector<SocketRow> &rows, uint32_t address, uint16_t port, bool verbose, uint32_t *pid) {
    for (const SocketRow &row : rows) {
        if (verbose)
            LOG_DEBUG("Looked at %ipv4:%d...", &row.address, static_cast<int>(row.port));
        if (row.address != address || row.port != port || row.inode == 0)
            continue;
        const uint32_t owner = ProcessOfInode(row.inode);
        if (owner == 0)
            continue;
        if (verbose)
            LOG_DEBUG("Found %ipv4:%d", &row.address, static_cast<int>(row.port));
        *pid = owner;
        return true;
    }
    return false;
}

} // namespace

bool Platform_GetTcpOwnerProcessIdV2(uint32_t address, uint16_t port, bool verbose, uint32_t *pid) {
    CHECK_POINTER(pid);
    *pid = 0;
    std::vector<SocketRow> rows;
    if (!ReadDiagnosticRows(&rows)) {
        const int err = errno;
        if (verbose)
            LOG_DEBUG("Failed to get socket pid (%lu:%lu)", 0ul, static_cast<unsigned long>(err));
        return false;
    }
    return FindOwner(rows, address, port, verbose, pid);
}

bool Platform_GetTcpOwnerProcessId(uint32_t address, uint16_t port, uint32_t *pid) {
    CHECK_POINTER(pid);
    if (Platform_GetTcpOwnerProcessIdV2(address, port, false, pid))
        return true;
    std::vector<SocketRow> rows;
    if (!ReadProcRows(&rows))
        return false;
    return FindOwner(rows, address, port, false, pid);
}

bool Platform_GetTcpOwnerUserId(uint32_t address, uint16_t port, uint32_t *uid) {
    CHECK_POINTER(uid);
    *uid = 0;
    std::vector<SocketRow> rows;
    if (!ReadDiagnosticRows(&rows)) {
        rows.clear();
        ReadProcRows(&rows);
    }
    for (const SocketRow &row : rows) {
        if (row.address == address && row.port == port && row.inode != 0) {
            *uid = row.uid;
            return true;
        }
    }
    return false;
}

bool Platform_GetTcpPeerOwner(uint32_t peerAddress, uint16_t peerPort, uint32_t serverAddress, uint16_t serverPort,
                              uint32_t *uid, uint64_t *inode) {
    CHECK_POINTER(uid);
    CHECK_POINTER(inode);
    *uid = 0;
    *inode = 0;
    // The socket whose own end is the peer's and whose far end is the server's: the kernel looks it up by these
    // four values, so the cost does not grow with the sockets of the machine.
    inet_diag_req_v2 request = {};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_src[0] = peerAddress;
    request.id.idiag_sport = htons(peerPort);
    request.id.idiag_dst[0] = serverAddress;
    request.id.idiag_dport = htons(serverPort);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::vector<SocketRow> rows;
    const auto keep = [&rows](const inet_diag_msg &entry) { rows.push_back(RowOf(entry)); };
    const int asked = QueryDiagnostics(request, false, keep) ? 1 : errno == ENOENT ? 0 : -1;
    // Without the socket-diagnostics interface the text table is read instead: slower, but the same answer.
    if (asked < 0 && !ReadProcRows(&rows))
        return false;
    for (const SocketRow &row : rows) {
        // The kernel may answer an exact request with a listening socket on the peer's port: the far end must match.
        // A socket still opening (its SYN unanswered while the server's end holds these addresses) or one waiting
        // out its close is not the peer of a connection the server accepted and holds.
        if (row.address != peerAddress || row.port != peerPort || row.remoteAddress != serverAddress ||
            row.remotePort != serverPort || row.inode == 0 || !IsSynchronized(row.state))
            continue;
        *uid = row.uid;
        *inode = row.inode;
        return true;
    }
    return false;
}

bool Platform_FindSocketProcess(uint64_t inode, uint32_t *pid) {
    CHECK_POINTER(pid);
    *pid = inode == 0 ? 0 : ProcessOfInode(inode);
    return *pid != 0;
}

bool Platform_FindSocketInProcessTree(uint64_t inode, uint32_t root, uint8_t generations, uint32_t *pid) {
    CHECK_POINTER(pid);
    *pid = 0;
    if (inode == 0 || root == 0)
        return false;
    const std::string wanted = SocketLink(inode);
    std::vector<uint32_t> level = {root};
    for (int depth = 0; !level.empty(); ++depth) {
        for (uint32_t candidate : level) {
            if (HoldsSocket(std::to_string(candidate).c_str(), wanted)) {
                *pid = candidate;
                return true;
            }
        }
        if (depth >= generations)
            break;
        level = ChildrenOf(level);
    }
    return false;
}
