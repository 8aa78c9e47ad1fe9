// The walk over the machine's network adapters: each Ethernet or wireless adapter, in the system's order, presented
// as one record with its first addresses, gateway, hardware address and state.
#pragma once

#include <cstdint>

// Adapter types presented by the walk.
constexpr uint32_t QUILLET_ADAPTER_ETHERNET = 6;
constexpr uint32_t QUILLET_ADAPTER_WIRELESS = 71;

// Sizes of the record's text fields, terminator included.
constexpr int QUILLET_ADAPTER_NAME_SIZE = 256;

// One adapter. Addresses are in network byte order; absent values are 0.
struct quillet_network_adapter {
    char friendly_name[QUILLET_ADAPTER_NAME_SIZE]; // UTF-8, the interface name
    char adapter_name[QUILLET_ADAPTER_NAME_SIZE];  // UTF-8, the interface name
    char description[QUILLET_ADAPTER_NAME_SIZE];   // UTF-8, the driver's name (or the interface name)
    uint32_t type;                                 // QUILLET_ADAPTER_ETHERNET or QUILLET_ADAPTER_WIRELESS
    uint32_t index;                                // the system's interface index
    uint32_t ipv4_address;                         // first IPv4 unicast address
    uint8_t ipv4_prefix_length;                    // its prefix length
    uint8_t has_ipv6;                              // an IPv6 unicast address is present
    uint8_t ipv6_prefix_length;                    // its prefix length
    uint8_t operational_up;                        // the adapter is up (carrier and link)
    uint8_t ipv6_address[16];                      // first IPv6 unicast address
    uint32_t ipv4_gateway;                         // first IPv4 gateway (the default route through the adapter)
    uint32_t dns_servers[2];                       // the system's first two IPv4 name servers
    uint32_t dhcp_server;                          // not known on this system: 0
    uint8_t dhcp_enabled;                          // not known on this system: 0
    uint8_t hardware_address_length;               // bytes of the hardware address (at most 8)
    uint8_t hardware_address[8];                   // zero-filled after its length
};

// Called once per adapter; false stops the walk.
typedef bool (*quillet_network_adapter_callback)(void *context, const quillet_network_adapter *adapter);

// Calls back for each Ethernet or wireless adapter in interface-index order, stopping when the callback returns
// false; true. False at once for a null callback. When the system's address list cannot be read it logs "Unable to
// get adapter info (...)" and returns true without calling back.
bool quillet_network_adapters_enum(void *context, quillet_network_adapter_callback callback);
