// The PAC host functions' view of the network on Linux: names resolved with getaddrinfo (on a thread of its own when
// the caller has a deadline), the machine's own addresses from the adapter walk.
#include "net/proxy/execute.h"

#include "core/netadapters.h"
#include "net/proxy/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kMaxAddresses = 255;
// Lookups given up on by their script that may still run at once; past this a bounded lookup fails at once rather
// than start yet another thread behind a name server that does not answer.
constexpr int kMaxLingeringLookups = 16;

std::atomic<QuilletLookupFunction> g_lookup{nullptr};
std::atomic<int> g_lookupsRunning{0};

char *SystemLookup(const char *host, int family, int maximum) {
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

char *Resolve(const char *host, int family, int maximum) {
    if (host == nullptr)
        return nullptr;
    QuilletLookupFunction lookup = g_lookup.load();
    return (lookup != nullptr ? lookup : SystemLookup)(host, family, maximum);
}

// What a bounded lookup shares with the thread that runs it: whichever of the two ends last frees it, and an answer
// that came after the caller gave up is freed by the thread.
struct Lookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    char *answer = nullptr;
    std::string host;
    int family = 0;
    int maximum = 0;
};

// The system's resolver cannot be interrupted, so the lookup runs on a thread of its own and the caller waits only
// as long as it may.
char *ResolveWithin(const char *host, int family, int maximum, uint32_t milliseconds) {
    if (host == nullptr || milliseconds == 0)
        return nullptr;
    if (g_lookupsRunning.load() >= kMaxLingeringLookups)
        return nullptr;
    auto shared = std::make_shared<Lookup>();
    shared->host = host;
    shared->family = family;
    shared->maximum = maximum;
    g_lookupsRunning++;
    try {
        std::thread([shared] {
            char *answer = Resolve(shared->host.c_str(), shared->family, shared->maximum);
            {
                std::lock_guard hold(shared->lock);
                shared->done = true;
                if (shared->abandoned) {
                    free(answer);
                } else {
                    shared->answer = answer;
                    shared->finished.notify_all();
                }
            }
            g_lookupsRunning--;
        }).detach();
    } catch (const std::system_error &) {
        g_lookupsRunning--;
        return nullptr;
    }
    std::unique_lock hold(shared->lock);
    if (!shared->finished.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return shared->done; })) {
        shared->abandoned = true;
        return nullptr;
    }
    char *answer = shared->answer;
    shared->answer = nullptr;
    return answer;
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

char *quillet_dns_resolve_within(const char *host, uint32_t milliseconds) {
    return ResolveWithin(host, AF_INET, 1, milliseconds);
}

char *quillet_dns_resolve_ex_within(const char *host, uint32_t milliseconds) {
    return ResolveWithin(host, AF_UNSPEC, kMaxAddresses, milliseconds);
}

void quillet_dns_set_lookup(QuilletLookupFunction lookup) {
    g_lookup.store(lookup);
}

char *quillet_my_ip_address() {
    return OwnAddressText(AF_INET, 1);
}

char *quillet_my_ip_address_ex() {
    return OwnAddressText(AF_UNSPEC, kMaxAddresses);
}
