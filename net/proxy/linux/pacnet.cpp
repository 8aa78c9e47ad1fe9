// The PAC host functions' view of the network on Linux: names resolved with getaddrinfo, the machine's own
// addresses from the adapter walk.
#include "net/proxy/execute.h"

#include "core/netadapters.h"
#include "net/proxy/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

constexpr int kMaxAddresses = 255;

char *Resolve(const char *host, int family, int maximum) {
    if (host == nullptr)
        return nullptr;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0)
        return nullptr;
    std::string text;
    int count = 0;
    for (const addrinfo *entry = results; entry != nullptr && count < maximum; entry = entry->ai_next) {
        if (family != AF_UNSPEC && entry->ai_family != family)
            continue;
        char address[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (count++ > 0)
            text += ';';
        text += address;
    }
    freeaddrinfo(results);
    return quillet_strndup(text.data(), text.size());
}

struct OwnAddresses {
    int family;
    int maximum;
    int count = 0;
    std::string text;
};

// Takes connected adapters with an IPv4 address. The DHCP flag is not asked for: this system cannot tell reliably
// whether an address came from DHCP.
bool CollectAddress(void *context, const QuilletAdapterInfo *adapter) {
    auto *own = static_cast<OwnAddresses *>(context);
    if (adapter->connected == 0 || adapter->ipv4_address == 0)
        return true;
    std::string entry;
    char text[INET6_ADDRSTRLEN];
    if (own->family != AF_INET6 && inet_ntop(AF_INET, &adapter->ipv4_address, text, sizeof text) != nullptr)
        entry = text;
    if (adapter->has_ipv6 != 0 && own->family != AF_INET &&
        inet_ntop(AF_INET6, adapter->ipv6_address, text, sizeof text) != nullptr)
        entry += (entry.empty() ? "" : ";") + std::string(text);
    if (entry.empty())
        return true;
    if (own->count++ > 0)
        own->text += ';';
    own->text += entry;
    return own->count < own->maximum;
}

char *OwnAddressText(int family, int maximum) {
    OwnAddresses own{family, maximum};
    quillet_network_adapters_enum(&own, CollectAddress);
    return own.count == 0 ? nullptr : quillet_strndup(own.text.data(), own.text.size());
}

} // namespace

char *quillet_dns_resolve(const char *host) {
    return Resolve(host, AF_INET, 1);
}

char *quillet_dns_resolve_ex(const char *host) {
    return Resolve(host, AF_UNSPEC, kMaxAddresses);
}

char *quillet_my_ip_address() {
    return OwnAddressText(AF_INET, 1);
}

char *quillet_my_ip_address_ex() {
    return OwnAddressText(AF_UNSPEC, kMaxAddresses);
}
