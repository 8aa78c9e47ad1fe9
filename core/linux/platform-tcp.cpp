// TCP endpoint owners on Linux: the socket's inode and user from the socket diagnostics netlink table (or from
// /proc/net/tcp), then the process holding that inode among the descriptors under /proc.
#include "core/platform-tcp.h"

#include "core/check.h"
#include "core/log.h"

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
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One IPv4 TCP socket of the kernel's table.
struct SocketRow {
    uint32_t address; // network byte order
    uint16_t port;    // host order
    uint64_t inode;   // 0 for a socket no descriptor holds (one waiting out its close)
    uint32_t uid;
};

bool ReadDiagnosticRows(std::vector<SocketRow> *rows) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return false;
    }
    std::vector<char> buffer(32768);
    bool done = false;
    bool failed = false;
    while (!done && !failed) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            failed = true;
            break;
        }
        int remaining = static_cast<int>(n);
        for (nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            const auto *entry = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            rows->push_back(
                {entry->id.idiag_src[0], ntohs(entry->id.idiag_sport), entry->idiag_inode, entry->idiag_uid});
        }
    }
    close(fd);
    return !failed;
}

bool ParseHex(std::string_view text, uint64_t *value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, uint64_t *value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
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
        const size_t colon = fields[1].find(':');
        uint64_t address = 0;
        uint64_t port = 0;
        uint64_t uid = 0;
        uint64_t inode = 0;
        if (colon == std::string_view::npos || !ParseHex(fields[1].substr(0, colon), &address) ||
            !ParseHex(fields[1].substr(colon + 1), &port) || !ParseDecimal(fields[7], &uid) ||
            !ParseDecimal(fields[9], &inode))
            continue;
        rows->push_back(
            {static_cast<uint32_t>(address), static_cast<uint16_t>(port), inode, static_cast<uint32_t>(uid)});
    }
    return true;
}

// The first process with a descriptor on the socket inode; 0 when none can be seen.
uint32_t ProcessOfInode(uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    uint32_t found = 0;
    while (found == 0) {
        dirent *entry = readdir(proc);
        if (entry == nullptr)
            break;
        uint64_t pid = 0;
        if (!ParseDecimal(entry->d_name, &pid) || pid == 0)
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(folder.c_str());
        if (fds == nullptr)
            continue;
        while (dirent *fd = readdir(fds)) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target);
            if (n > 0 && static_cast<size_t>(n) == wanted.size() && memcmp(target, wanted.data(), wanted.size()) == 0) {
                found = static_cast<uint32_t>(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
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
