// The adapter walk on Linux: interfaces in index order from if_nameindex, their kind and state from /sys/class/net,
// addresses from getifaddrs, the default gateway from /proc/net/route and name servers from /etc/resolv.conf.
#include "core/netadapters.h"

#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <net/route.h>
#include <netpacket/packet.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kArpHardwareEther = 1;
const char *const kClassNet = "/sys/class/net/";

std::string ReadFirstLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::string();
    return std::string(Str_Trim(line));
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

uint8_t PrefixLength(const uint8_t *mask, size_t bytes) {
    uint8_t length = 0;
    for (size_t i = 0; i < bytes; i++)
        for (int bit = 7; bit >= 0; bit--)
            if ((mask[i] >> bit) & 1)
                length++;
    return length;
}

// The gateway of the interface's default route, as stored in memory (network order); 0 without one.
uint32_t DefaultGateway(std::string_view name) {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        for (std::string_view field : Str_Split(line, '\t'))
            if (!Str_Trim(field).empty())
                fields.push_back(Str_Trim(field));
        if (fields.size() < 4 || fields[0] != name)
            continue;
        uint32_t destination = 0, gateway = 0, flags = 0;
        auto parse = [](std::string_view text, uint32_t *value) {
            return std::from_chars(text.data(), text.data() + text.size(), *value, 16).ec == std::errc();
        };
        if (!parse(fields[1], &destination) || !parse(fields[2], &gateway) || !parse(fields[3], &flags))
            continue;
        if (destination == 0 && (flags & RTF_GATEWAY) != 0 && gateway != 0)
            return gateway; // the kernel prints the address word as it lies in memory
    }
    return 0;
}

void ReadNameServers(uint32_t servers[2]) {
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    int found = 0;
    while (found < 2 && std::getline(in, line)) {
        std::string_view text = Str_Trim(line);
        if (!Str_StartsWith(std::string(text).c_str(), "nameserver"))
            continue;
        std::string address(Str_Trim(text.substr(10)));
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            servers[found++] = parsed.s_addr;
    }
}

void CopyName(char *target, std::string_view text) {
    Str_CopyView(target, text, QUILLET_ADAPTER_NAME_SIZE);
}

std::string DriverName(const std::string &name) {
    char target[PATH_MAX] = {};
    std::string link = std::string(kClassNet) + name + "/device/driver";
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return name;
    std::string_view path(target, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Fills the adapter's addresses from the system's address list.
void FillAddresses(const ifaddrs *list, const std::string &name, quillet_network_adapter *adapter, bool *running) {
    bool haveIpv4 = false;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || name != entry->ifa_name)
            continue;
        *running = *running || (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET && !haveIpv4) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            adapter->ipv4_address = address->sin_addr.s_addr;
            if (entry->ifa_netmask != nullptr) {
                const auto *mask = reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask);
                adapter->ipv4_prefix_length =
                    PrefixLength(reinterpret_cast<const uint8_t *>(&mask->sin_addr), sizeof mask->sin_addr);
            }
            haveIpv4 = true;
        } else if (family == AF_INET6 && adapter->has_ipv6 == 0) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            memcpy(adapter->ipv6_address, &address->sin6_addr, sizeof adapter->ipv6_address);
            if (entry->ifa_netmask != nullptr) {
                const auto *mask = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_netmask);
                adapter->ipv6_prefix_length =
                    PrefixLength(reinterpret_cast<const uint8_t *>(&mask->sin6_addr), sizeof mask->sin6_addr);
            }
            adapter->has_ipv6 = 1;
        } else if (family == AF_PACKET && adapter->hardware_address_length == 0) {
            const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
            const size_t length =
                link->sll_halen < sizeof adapter->hardware_address ? link->sll_halen : sizeof adapter->hardware_address;
            memcpy(adapter->hardware_address, link->sll_addr, length);
            adapter->hardware_address_length = static_cast<uint8_t>(length);
        }
    }
}

} // namespace

bool quillet_network_adapters_enum(void *context, quillet_network_adapter_callback callback) {
    if (callback == nullptr)
        return false;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_ERROR("Unable to get adapter info (%lu / %lu:%lu)", static_cast<unsigned long>(Platform_MapErrno(errno)),
                  0ul, 0ul);
        return true;
    }
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr) {
        LOG_ERROR("Unable to get adapter info (%lu / %lu:%lu)", static_cast<unsigned long>(Platform_MapErrno(errno)),
                  0ul, 0ul);
        freeifaddrs(list);
        return true;
    }
    uint32_t nameServers[2] = {};
    ReadNameServers(nameServers);
    for (struct if_nameindex *entry = names; entry->if_index != 0 && entry->if_name != nullptr; entry++) {
        const std::string name = entry->if_name;
        const std::string folder = std::string(kClassNet) + name + "/";
        int hardwareType = 0;
        const std::string typeText = ReadFirstLine(folder + "type");
        std::from_chars(typeText.data(), typeText.data() + typeText.size(), hardwareType);
        if (hardwareType != kArpHardwareEther)
            continue;
        quillet_network_adapter adapter{};
        adapter.type = Exists(folder + "wireless") || Exists(folder + "phy80211") ? QUILLET_ADAPTER_WIRELESS
                                                                                  : QUILLET_ADAPTER_ETHERNET;
        adapter.index = entry->if_index;
        CopyName(adapter.friendly_name, name);
        CopyName(adapter.adapter_name, name);
        CopyName(adapter.description, DriverName(name));
        bool running = false;
        FillAddresses(list, name, &adapter, &running);
        // Interfaces without carrier detection report "unknown" while they work; their flags tell.
        const std::string state = ReadFirstLine(folder + "operstate");
        adapter.operational_up = state == "up" || (state == "unknown" && running) ? 1 : 0;
        adapter.ipv4_gateway = DefaultGateway(name);
        adapter.dns_servers[0] = nameServers[0];
        adapter.dns_servers[1] = nameServers[1];
        if (!callback(context, &adapter))
            break;
    }
    if_freenameindex(names);
    freeifaddrs(list);
    return true;
}
