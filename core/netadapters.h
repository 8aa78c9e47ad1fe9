// The walk over the machine's network adapters: each Ethernet or wireless adapter, in the system's order, presented
// as one fixed 836-byte record with its last addresses and prefixes, first gateway, name servers and state.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of the record's text fields, terminator included.
constexpr int QUILLET_ADAPTER_NAME_SIZE = 256;

// One adapter, zero-filled before it is filled. Addresses are in network byte order; absent values are 0.
struct QuilletAdapterInfo {
    char friendly_name[QUILLET_ADAPTER_NAME_SIZE]; // UTF-8, the interface name
    char adapter_name[QUILLET_ADAPTER_NAME_SIZE];  // UTF-8, the interface name
    char description[QUILLET_ADAPTER_NAME_SIZE];   // UTF-8, the driver's name (or the interface name)
    uint32_t ipv4_address;                         // the last IPv4 unicast address listed
    uint8_t ipv6_address[16];                      // the last IPv6 unicast address listed
    uint32_t ipv4_prefix;                          // the network of the last IPv4 address (address and mask)
    uint8_t ipv6_prefix[16];                       // the network of the last IPv6 address
    uint32_t ipv4_gateway;                         // the first IPv4 gateway (the default route through the adapter)
    uint32_t dns_servers[2];                       // the system's first two IPv4 name servers
    uint32_t dhcp_server;                          // not known on this system: 0
    uint8_t hardware_address[8];                   // zero-filled after its length
    uint8_t hardware_address_length;               // bytes of the hardware address (at most 8)
    uint8_t connected;                             // the adapter is up (carrier and link)
    uint8_t dhcp_enabled;                          // not known reliably on this system: 0
    uint8_t has_ipv6;                              // an IPv6 unicast address was seen
};
static_assert(sizeof(QuilletAdapterInfo) == 836, "the adapter record has a fixed layout");
static_assert(offsetof(QuilletAdapterInfo, ipv4_address) == 768 && offsetof(QuilletAdapterInfo, ipv4_prefix) == 788 &&
                  offsetof(QuilletAdapterInfo, ipv4_gateway) == 808 &&
                  offsetof(QuilletAdapterInfo, dhcp_server) == 820 &&
                  offsetof(QuilletAdapterInfo, hardware_address) == 824 &&
                  offsetof(QuilletAdapterInfo, has_ipv6) == 835,
              "the adapter record has a fixed layout");

// Called once per adapter; false stops the walk.
typedef bool (*quillet_network_adapter_callback)(void *context, const QuilletAdapterInfo *adapter);

// Calls back for each Ethernet or wireless adapter in interface-index order (loopback and tunnels are left out;
// an adapter that is down is reported with connected 0), stopping when the callback returns false;
// true. False at once for a null callback. When the system's address list cannot be read it logs "Unable to get
// adapter info (...)" and returns true without calling back.
bool quillet_network_adapters_enum(void *context, quillet_network_adapter_callback callback);
