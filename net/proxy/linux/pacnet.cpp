// The PAC host functions' view of the network on Linux: names resolved with getaddrinfo (on a thread of its own when
// the caller has a deadline, shared by the callers of one name), the machine's own addresses from the adapter walk.
#include "net/proxy/execute.h"

#include "core/netadapters.h"
#include "net/proxy/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr int kMaxAddresses = 255;
// Lookups that may run at once. The system's resolver cannot be interrupted, so a lookup a script gave up on runs to
// its own end (the resolver's time-outs, seconds to a minute); lookups of one name share one, so only many different
// names that hang fill this, and a lookup past it waits for room within its own time instead of failing at once.
constexpr int kMaxLookupsInFlight = 64;

std::atomic<QuilletLookupFunction> g_lookup{nullptr};

// Whether the text is an IPv4 or IPv6 address, which needs no name server.
bool IsNumericAddress(const char *host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

char *SystemLookup(const char *host, int family, int maximum, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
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
    return lookup != nullptr ? lookup(host, family, maximum) : SystemLookup(host, family, maximum, 0);
}

// One name and family being looked up, shared by everyone waiting for it and by the thread that runs it.
struct Lookup {
    std::string host;
    int family = 0;
    int maximum = 0;
    bool done = false;
    char *answer = nullptr;

    ~Lookup() { free(answer); }
};

// The lookups in flight. Made once and never destroyed: a lookup's thread may end after the program's static
// objects have gone.
struct Lookups {
    std::mutex lock;
    std::condition_variable changed; // a lookup ended, and with it made room
    std::map<std::string, std::shared_ptr<Lookup>> inFlight;
    int running = 0;
};
Lookups &TheLookups() {
    static Lookups *lookups = new Lookups;
    return *lookups;
}

void RunLookup(std::shared_ptr<Lookup> lookup, std::string key) {
    char *answer = Resolve(lookup->host.c_str(), lookup->family, lookup->maximum);
    Lookups &lookups = TheLookups();
    std::lock_guard hold(lookups.lock);
    lookup->answer = answer;
    lookup->done = true;
    auto at = lookups.inFlight.find(key);
    if (at != lookups.inFlight.end() && at->second == lookup)
        lookups.inFlight.erase(at);
    lookups.running--;
    lookups.changed.notify_all();
}

// The caller waits only as long as it may; the lookup it joined or started runs on to its end either way.
char *ResolveWithin(const char *host, int family, int maximum, uint32_t milliseconds) {
    if (host == nullptr || milliseconds == 0)
        return nullptr;
    if (IsNumericAddress(host))
        return SystemLookup(host, family, maximum, AI_NUMERICHOST);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const std::string key = std::string(host) + '\0' + std::to_string(family);
    Lookups &lookups = TheLookups();
    std::unique_lock hold(lookups.lock);
    std::shared_ptr<Lookup> lookup;
    for (;;) {
        if (auto at = lookups.inFlight.find(key); at != lookups.inFlight.end()) {
            lookup = at->second;
            break;
        }
        if (lookups.running < kMaxLookupsInFlight) {
            lookup = std::make_shared<Lookup>();
            lookup->host = host;
            lookup->family = family;
            lookup->maximum = maximum;
            try {
                std::thread(RunLookup, lookup, key).detach();
            } catch (const std::system_error &) {
                return nullptr;
            }
            lookups.inFlight.emplace(key, lookup);
            lookups.running++;
            break;
        }
        if (lookups.changed.wait_until(hold, deadline) == std::cv_status::timeout)
            return nullptr;
    }
    if (!lookups.changed.wait_until(hold, deadline, [&] { return lookup->done; }))
        return nullptr;
    return lookup->answer != nullptr ? strdup(lookup->answer) : nullptr;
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
