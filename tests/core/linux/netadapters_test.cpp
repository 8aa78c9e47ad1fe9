// The adapter walk: records built from a made-up address list (the last address of each family wins, prefixes are
// the networks of those addresses, down adapters are reported), and the walk of this machine.
#include "core/linux/netadapters_list.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <netpacket/packet.h>
#include <string>
#include <vector>

namespace {

// An address list in the system's form, kept alive by the holder.
class AddressList {
public:
    void Add(const char *name, const char *address, int prefix) {
        Node &node = nodes_.emplace_back();
        node.entry.ifa_name = const_cast<char *>(name);
        node.entry.ifa_flags = 0;
        if (strchr(address, ':') == nullptr) {
            auto *in = reinterpret_cast<sockaddr_in *>(&node.address);
            auto *mask = reinterpret_cast<sockaddr_in *>(&node.mask);
            in->sin_family = mask->sin_family = AF_INET;
            inet_pton(AF_INET, address, &in->sin_addr);
            mask->sin_addr.s_addr = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
        } else {
            auto *in = reinterpret_cast<sockaddr_in6 *>(&node.address);
            auto *mask = reinterpret_cast<sockaddr_in6 *>(&node.mask);
            in->sin6_family = mask->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &in->sin6_addr);
            for (int bit = 0; bit < prefix; bit++)
                mask->sin6_addr.s6_addr[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        node.entry.ifa_addr = reinterpret_cast<sockaddr *>(&node.address);
        node.entry.ifa_netmask = reinterpret_cast<sockaddr *>(&node.mask);
        Link();
    }
    void AddHardware(const char *name, const uint8_t (&mac)[6]) {
        Node &node = nodes_.emplace_back();
        node.entry.ifa_name = const_cast<char *>(name);
        auto *link = reinterpret_cast<sockaddr_ll *>(&node.address);
        link->sll_family = AF_PACKET;
        link->sll_halen = 6;
        memcpy(link->sll_addr, mac, 6);
        node.entry.ifa_addr = reinterpret_cast<sockaddr *>(&node.address);
        Link();
    }
    const ifaddrs *Head() const { return nodes_.empty() ? nullptr : &nodes_.front().entry; }

private:
    struct Node {
        ifaddrs entry{};
        sockaddr_storage address{};
        sockaddr_storage mask{};
    };
    void Link() {
        if (nodes_.size() > 1)
            nodes_[nodes_.size() - 2].entry.ifa_next = &nodes_.back().entry;
    }
    std::deque<Node> nodes_;
};

std::string Text(int family, const void *address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

bool Collect(void *context, const QuilletAdapterInfo *adapter) {
    static_cast<std::vector<QuilletAdapterInfo> *>(context)->push_back(*adapter);
    return true;
}

TEST(NetAdaptersTest, RecordsFromAnAddressList) {
    AddressList list;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    list.AddHardware("eth0", mac);
    list.Add("eth0", "10.0.0.5", 24);
    list.Add("wlan0", "192.168.1.20", 24);
    list.Add("eth0", "fd00:1::5", 64);
    list.Add("eth0", "10.1.2.9", 16);  // the last IPv4 address of eth0
    list.Add("eth0", "fd00:2::9", 48); // the last IPv6 address of eth0
    const QuilletSystemInterface interfaces[] = {
        {"eth0", "e1000", true}, {"wlan0", nullptr, true}, {"eth1", nullptr, false}};
    std::vector<QuilletAdapterInfo> adapters;
    ASSERT_TRUE(quillet_network_adapters_enum_list(&adapters, Collect, interfaces, 3, list.Head()));
    ASSERT_EQ(adapters.size(), 3u);

    const QuilletAdapterInfo &eth0 = adapters[0];
    EXPECT_STREQ(eth0.adapter_name, "eth0");
    EXPECT_STREQ(eth0.description, "e1000");
    EXPECT_EQ(Text(AF_INET, &eth0.ipv4_address), "10.1.2.9");
    EXPECT_EQ(Text(AF_INET, &eth0.ipv4_prefix), "10.1.0.0");
    EXPECT_EQ(Text(AF_INET6, eth0.ipv6_address), "fd00:2::9");
    EXPECT_EQ(Text(AF_INET6, eth0.ipv6_prefix), "fd00:2::");
    EXPECT_EQ(eth0.has_ipv6, 1);
    EXPECT_EQ(eth0.connected, 1);
    EXPECT_EQ(eth0.dhcp_enabled, 0);
    EXPECT_EQ(eth0.hardware_address_length, 6);
    EXPECT_EQ(memcmp(eth0.hardware_address, mac, 6), 0);

    EXPECT_EQ(Text(AF_INET, &adapters[1].ipv4_address), "192.168.1.20");
    EXPECT_STREQ(adapters[1].description, "wlan0");
    EXPECT_EQ(adapters[1].has_ipv6, 0);

    // A down adapter is still reported, without addresses it does not have.
    EXPECT_STREQ(adapters[2].friendly_name, "eth1");
    EXPECT_EQ(adapters[2].connected, 0);
    EXPECT_EQ(adapters[2].ipv4_address, 0u);

    int calls = 0;
    auto stop = [](void *context, const QuilletAdapterInfo *) {
        ++*static_cast<int *>(context);
        return false;
    };
    EXPECT_TRUE(quillet_network_adapters_enum_list(&calls, stop, interfaces, 3, list.Head()));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(quillet_network_adapters_enum_list(&calls, nullptr, interfaces, 3, list.Head()));
}

TEST(NetAdaptersTest, ThisMachineShowsNoLoopback) {
    std::vector<QuilletAdapterInfo> adapters;
    ASSERT_TRUE(quillet_network_adapters_enum(&adapters, Collect));
    for (const QuilletAdapterInfo &adapter : adapters) {
        EXPECT_STRNE(adapter.adapter_name, "lo");
        uint8_t first = 0;
        memcpy(&first, &adapter.ipv4_address, 1);
        EXPECT_NE(first, 127) << adapter.adapter_name;
        EXPECT_LE(adapter.hardware_address_length, 8);
        EXPECT_EQ(adapter.friendly_name[QUILLET_ADAPTER_NAME_SIZE - 1], '\0');
    }
}

} // namespace
