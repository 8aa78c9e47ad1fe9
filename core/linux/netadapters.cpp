// The adapter walk on Linux: interfaces in index order from if_nameindex, their kind and state from /sys/class/net,
// addresses and prefixes from getifaddrs, the default gateway from /proc/net/route and name servers from
// /etc/resolv.conf.
#include "core/linux/netadapters_list.h"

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
#include <unistd.h>
#include <vector>

namespace {

// Turns the machine's Ethernet-type interfaces into records and hands them one by one to a
// callback. The work has two halves: quillet_network_adapters_enum collects the interface index,
// the sysfs type and state and the address list, and quillet_network_adapters_enum_list builds the
// records from them. Name servers are read once for a walk, while the routing table is read again
// for each interface. The first half owns the name arrays and the address list, and frees them
// after the second half has returned, because the records are built from pointers into them.
constexpr int kArpHardwareEther = 1;
const char *const kClassNet = "/sys/class/net/";

// A file that is missing, unreadable or empty gives an empty string. The walk then sees hardware
// type 0, which skips the interface, or a state that is not "up".
std::string ReadFirstLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::string();
    return std::string(Str_Trim(line));
}

// The gateway of the interface's default route, as stored in memory (network order); 0 without one.
uint32_t DefaultGateway(std::string_view name) {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // the column titles
    // Rows are taken in the kernel's order and the metric is not read, so with two default routes
    // on one interface the first listed is returned.
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        // Blank fields are dropped, so the indexes below count filled columns: 0 interface, 1
        // destination, 2 gateway, 3 flags.
        for (std::string_view field : Str_Split(line, '\t'))
            if (!Str_Trim(field).empty())
                fields.push_back(Str_Trim(field));
        // Four columns are read below, so a shorter row must be skipped before it is indexed.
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

// Takes the first two IPv4 servers in file order. A slot without a server is not written, so the
// caller must zero the array first.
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
        // An IPv6 server fails this parse and is passed over without using up a slot.
        if (inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            servers[found++] = parsed.s_addr;
    }
}

// The limit is fixed here and not taken from the target, so the target must have room for
// QUILLET_ADAPTER_NAME_SIZE bytes.
void CopyName(char *target, std::string_view text) {
    Str_CopyView(target, text, QUILLET_ADAPTER_NAME_SIZE);
}

// The link leads to the driver's folder, whose last part is the name: ".../bus/pci/drivers/e1000e"
// gives "e1000e". An interface without a device behind it has no such link and gives its own name.
std::string DriverName(const std::string &name) {
    char target[PATH_MAX] = {};
    std::string link = std::string(kClassNet) + name + "/device/driver";
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return name;
    // readlink writes no terminator, so its returned length sets the end of the text.
    std::string_view path(target, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Fills the adapter's addresses from the system's address list; for each family the last address listed wins, as
// the walk's record keeps one address of each.
void FillAddresses(const ifaddrs *list, const char *name, QuilletAdapterInfo *adapter) {
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface has one entry per address, and an entry may come without an address; its
        // family can be read only after that test.
        if (entry->ifa_name == nullptr || strcmp(name, entry->ifa_name) != 0 || entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            adapter->ipv4_address = address->sin_addr.s_addr;
            uint32_t mask = 0;
            if (entry->ifa_netmask != nullptr)
                mask = reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr;
            adapter->ipv4_prefix = adapter->ipv4_address & mask;
        } else if (family == AF_INET6) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            memcpy(adapter->ipv6_address, &address->sin6_addr, sizeof adapter->ipv6_address);
            uint8_t mask[16] = {};
            if (entry->ifa_netmask != nullptr)
                memcpy(mask, &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_netmask)->sin6_addr, sizeof mask);
            for (size_t i = 0; i < sizeof mask; i++)
                adapter->ipv6_prefix[i] = adapter->ipv6_address[i] & mask[i];
            adapter->has_ipv6 = 1;
        } else if (family == AF_PACKET && adapter->hardware_address_length == 0) {
            // Here the first address with a length wins, since the stored length closes this
            // branch to later entries.
            const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
            const size_t length =
                link->sll_halen < sizeof adapter->hardware_address ? link->sll_halen : sizeof adapter->hardware_address;
            memcpy(adapter->hardware_address, link->sll_addr, length);
            adapter->hardware_address_length = static_cast<uint8_t>(length);
        }
    }
}

// Whether the interface's flags in the address list say it is up and running (for links without carrier
// detection, whose state reads "unknown" while they work).
bool FlagsRunning(const ifaddrs *list, const char *name) {
    // Both flags must be set in the same entry: IFF_UP alone says that the interface was switched
    // on, not that it works.
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_name != nullptr && strcmp(name, entry->ifa_name) == 0 &&
            (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            return true;
    return false;
}

} // namespace

bool quillet_network_adapters_enum_list(void *context, quillet_network_adapter_callback callback,
                                        const QuilletSystemInterface *interfaces, size_t count,
                                        const ifaddrs *addresses) {
    if (callback == nullptr)
        return false;
    // Zeroed because unfilled slots are left alone; the same pair goes into each record.
    uint32_t nameServers[2] = {};
    ReadNameServers(nameServers);
    for (size_t i = 0; i < count; i++) {
        const QuilletSystemInterface &system = interfaces[i];
        QuilletAdapterInfo adapter{};
        CopyName(adapter.friendly_name, system.name);
        CopyName(adapter.adapter_name, system.name);
        CopyName(adapter.description, system.driver != nullptr ? system.driver : system.name);
        FillAddresses(addresses, system.name, &adapter);
        adapter.connected = system.running ? 1 : 0;
        adapter.ipv4_gateway = DefaultGateway(system.name);
        adapter.dns_servers[0] = nameServers[0];
        adapter.dns_servers[1] = nameServers[1];
        // A callback that stops the walk does not make it a failure. The record lives for one pass
        // of the loop, so a callback that wants to keep it must copy it.
        if (!callback(context, &adapter))
            break;
    }
    return true;
}

// True does not promise that the callback was called: a failure to read the addresses or the
// interface index is logged and still gives true.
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
    // Names and drivers are kept here while the records are built from them.
    std::vector<std::string> keep;
    // These hold bare pointers: the name points into the if_nameindex array and the driver into
    // keep.
    std::vector<QuilletSystemInterface> interfaces;
    // The array ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex *entry = names; entry->if_index != 0 && entry->if_name != nullptr; entry++) {
        const std::string name = entry->if_name;
        const std::string folder = std::string(kClassNet) + name + "/";
        int hardwareType = 0;
        const std::string typeText = ReadFirstLine(folder + "type");
        // On text that is not a number from_chars leaves the 0 in place, and the interface is
        // skipped.
        std::from_chars(typeText.data(), typeText.data() + typeText.size(), hardwareType);
        if (hardwareType != kArpHardwareEther)
            continue;
        const std::string state = ReadFirstLine(folder + "operstate");
        const bool running = state == "up" || (state == "unknown" && FlagsRunning(list, entry->if_name));
        keep.push_back(DriverName(name));
        interfaces.push_back(QuilletSystemInterface{entry->if_name, nullptr, running});
    }
    // The pointers are taken only now that keep has stopped growing: a push_back can move the
    // strings, and a short string holds its text inside itself, so earlier pointers would dangle.
    // The two vectors grow together, so index i pairs them.
    for (size_t i = 0; i < interfaces.size(); i++)
        interfaces[i].driver = keep[i].c_str();
    quillet_network_adapters_enum_list(context, callback, interfaces.data(), interfaces.size(), list);
    if_freenameindex(names);
    freeifaddrs(list);
    return true;
}
