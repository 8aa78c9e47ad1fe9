// Socket utilities: byte order, the adapter choice behind the network macros (with adapters of the test's own and
// against the machine as python3 sees it), the provider in the expansion table, and the adapter walk itself.
#include "core/socket.h"

#include "core/netadapters.h"
#include "core/strexpand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Everything that goes wrong here, such as a missing interpreter or a script that fails before
// printing, comes back as an empty string, because stderr is discarded and the exit status is not
// looked at. The machine tests use that to skip. The script is placed between single quotes for
// the shell, so it must not contain one; the scripts below use double quotes.
std::string RunPython(const std::string &script) {
    std::string command = "python3 -c '" + script + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    std::string output;
    char buffer[256];
    // fgets returns at most 255 characters at a time, so a longer line arrives in pieces that are
    // joined here.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    // Python's print ends with a newline, which would break the exact comparisons in the callers.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(SocketTest, ByteOrderConversions) {
    const uint8_t shortBytes[2] = {0x12, 0x34};
    uint16_t networkShort, hostShort = 0;
    // Copying the bytes fixes their order in memory on either kind of host: 0x12 comes first, so
    // network order reads 0x1234.
    memcpy(&networkShort, shortBytes, 2);
    ASSERT_TRUE(Socket_NetworkToHostShort(&hostShort, &networkShort));
    EXPECT_EQ(hostShort, 0x1234);
    EXPECT_EQ(hostShort, ntohs(networkShort));

    const uint8_t longBytes[4] = {0xC0, 0xA8, 0x01, 0x02};
    uint32_t networkLong, hostLong = 0;
    memcpy(&networkLong, longBytes, 4);
    ASSERT_TRUE(Socket_NetworkToHostLong(&hostLong, &networkLong));
    EXPECT_EQ(hostLong, 0xC0A80102u);
    EXPECT_EQ(hostLong, ntohl(networkLong));

    uint8_t reversed[4] = {};
    ASSERT_TRUE(Socket_ReverseBytes32(longBytes, reversed)); // source first
    const uint8_t expected[4] = {0x02, 0x01, 0xA8, 0xC0};
    EXPECT_EQ(memcmp(reversed, expected, 4), 0);
}

// EXPECT_EXIT runs each call in a child process, so the exit with code 1 does not end the test run
// itself.
TEST(SocketDeathTest, NullPointersStop) {
    uint16_t value = 0;
    EXPECT_EXIT(Socket_NetworkToHostShort(nullptr, &value), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Socket_NetworkToHostLong(nullptr, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Socket_ReverseBytes32(&value, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

// Builds one adapter for the fake walk. inet_pton stores both addresses in network byte order, the
// value initialisation zeroes the remaining fields, and macLast is the one hardware address byte
// that tells the adapters apart.
QuilletAdapterInfo Adapter(const char *address, const char *gateway, bool up, uint8_t macLast) {
    QuilletAdapterInfo adapter{};
    inet_pton(AF_INET, address, &adapter.ipv4_address);
    inet_pton(AF_INET, gateway, &adapter.ipv4_gateway);
    adapter.connected = up ? 1 : 0;
    const uint8_t mac[6] = {0x0a, 0xbc, 0x0d, 0xef, 0x01, macLast};
    memcpy(adapter.hardware_address, mac, 6);
    adapter.hardware_address_length = 6;
    return adapter;
}

// The adapters the fake walk presents, and how many it was asked for.
std::vector<QuilletAdapterInfo> g_adapters;
int g_presented = 0;

// Stands in for the system's adapter walk. An adapter is counted before the callback sees it, so
// the count includes the one that ended the walk. Stopping early is still success, hence the
// constant true.
bool FakeWalk(void *context, quillet_network_adapter_callback callback) {
    for (const QuilletAdapterInfo &adapter : g_adapters) {
        g_presented++;
        if (!callback(context, &adapter))
            break;
    }
    return true;
}

// Puts the fake walk in place for each test and removes it again. The SocketMachineTest cases look
// at the real machine, so neither the fake nor its adapters may outlive a test of this fixture.
class SocketMacroTest : public ::testing::Test {
protected:
    void SetUp() override {
        Socket_SetAdapterWalk(FakeWalk);
        g_presented = 0;
    }
    void TearDown() override {
        Socket_SetAdapterWalk(nullptr);
        g_adapters.clear();
    }
};

TEST_F(SocketMacroTest, TheFirstQualifyingAdapterIsChosen) {
    // The first four entries each fail for one reason alone, so dropping any single check would
    // change the chosen adapter. The last one qualifies too and shows that order decides.
    g_adapters = {
        Adapter("10.0.0.5", "0.0.0.0", true, 1),    // no gateway
        Adapter("10.0.0.6", "10.0.0.1", false, 2),  // down
        Adapter("127.0.0.9", "127.0.0.1", true, 3), // loopback range
        Adapter("0.0.0.0", "10.0.0.1", true, 4),    // no address
        Adapter("192.168.7.42", "192.168.7.1", true, 0xAB),
        Adapter("192.168.9.9", "192.168.9.1", true, 6),
    };
    EXPECT_EQ(Socket_GetIntranetIp(), "192.168.7.42");
    // The count is read before the hardware address is asked for, since another walk would add to
    // it.
    EXPECT_EQ(g_presented, 5); // the walk stops at the chosen adapter
    // Bytes are written as two upper-case digits with the leading zero kept: 0x0a becomes 0A.
    EXPECT_EQ(Socket_GetMacAddress(), "0A:BC:0D:EF:01:AB");
    for (size_t i = 0; i < 4; i++)
        EXPECT_FALSE(Socket_IsQualifyingAdapter(&g_adapters[i])) << i;
    EXPECT_TRUE(Socket_IsQualifyingAdapter(&g_adapters[4]));
}

TEST_F(SocketMacroTest, NoQualifyingAdapterGivesZeros) {
    g_adapters = {Adapter("10.0.0.5", "0.0.0.0", true, 1), Adapter("10.0.0.6", "10.0.0.1", false, 2)};
    EXPECT_EQ(Socket_GetIntranetIp(), "0.0.0.0");
    EXPECT_EQ(Socket_GetMacAddress(), "00:00:00:00:00:00");
    // A walk that presents nothing must give the same zeros as one whose adapters are all
    // rejected.
    g_adapters.clear();
    EXPECT_EQ(Socket_GetIntranetIp(), "0.0.0.0");
}

TEST_F(SocketMacroTest, TheProviderAnswersItsNamesInAnyCase) {
    g_adapters = {Adapter("172.16.3.4", "172.16.0.1", true, 0x7F)};
    struct Row {
        const char *name;
        std::string expected;
    };
    const Row rows[] = {
        {"intranetIP", "172.16.3.4"},        {"INTRANETIP", "172.16.3.4"},
        {"macAddress", "0A:BC:0D:EF:01:7F"}, {"macaddress", "0A:BC:0D:EF:01:7F"},
        {"MACADDRESS", "0A:BC:0D:EF:01:7F"}, {"machineName", Socket_GetMachineName()},
    };
    for (const Row &row : rows) {
        // The text already in the string has to survive: the provider appends its answer instead
        // of assigning it.
        std::string value = "before:";
        char argument[] = "ignored";
        EXPECT_TRUE(Socket_MacroProvider(row.name, argument, value)) << row.name;
        EXPECT_EQ(value, "before:" + row.expected) << row.name;
    }
    std::string value = "kept";
    char argument[] = "";
    // For a name it does not know the provider returns false and must leave the output untouched.
    EXPECT_FALSE(Socket_MacroProvider("hostName", argument, value));
    EXPECT_EQ(value, "kept");
    // Through the expansion table.
    EXPECT_EQ(Str_Expand("ip={intranetIp} mac={MacAddress}", nullptr, nullptr), "ip=172.16.3.4 mac=0A:BC:0D:EF:01:7F");
    EXPECT_TRUE(Socket_LogMachineInfo());
}

TEST(SocketMachineTest, MachineNameMatchesPython) {
    const std::string expected = RunPython("import socket; print(socket.gethostname())");
    if (expected.empty())
        GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(Socket_GetMachineName(), expected);
}

// The address python3 would use for the default route (a datagram connect sends nothing).
const char *const kDefaultRouteAddress = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.connect(("192.0.2.1", 9))
    print(s.getsockname()[0])
except OSError:
    print("none")
)PY";

TEST(SocketMachineTest, IntranetIpMatchesTheDefaultRouteWhenOneExists) {
    const std::string expected = RunPython(kDefaultRouteAddress);
    // The script prints none when the connect fails, while an empty result means that python3 gave
    // no answer. Neither leaves anything to compare with.
    if (expected.empty() || expected == "none")
        GTEST_SKIP() << "no default route on this machine";
    const std::string ip = Socket_GetIntranetIp();
    if (ip == "0.0.0.0")
        GTEST_SKIP() << "the default route leaves through no Ethernet or wireless adapter";
    EXPECT_EQ(ip, expected);
    // An address was found, so some adapter qualified, and its hardware address must be found as
    // well.
    EXPECT_NE(Socket_GetMacAddress(), "00:00:00:00:00:00");
}

// Returns true each time so that the walk goes on to the end. The context is the caller's vector,
// and the name is copied into it, so it stays usable after the walk.
bool CollectNames(void *context, const QuilletAdapterInfo *adapter) {
    auto *names = static_cast<std::vector<std::string> *>(context);
    names->push_back(adapter->adapter_name);
    EXPECT_LE(adapter->hardware_address_length, 8);
    return true;
}

// Ethernet-type interfaces (ARPHRD_ETHER) in index order, as python3 lists them.
const char *const kEthernetInterfaces = R"PY(
import socket
names = []
for index, name in socket.if_nameindex():
    try:
        kind = open("/sys/class/net/%s/type" % name).read().strip()
    except OSError:
        continue
    if kind == "1":
        names.append(name)
print(",".join(names))
)PY";

TEST(SocketMachineTest, TheWalkPresentsEthernetAdaptersInIndexOrder) {
    // A missing callback is refused with false; it does not end the process as the null pointers
    // above do.
    EXPECT_FALSE(quillet_network_adapters_enum(nullptr, nullptr));
    std::vector<std::string> names;
    ASSERT_TRUE(quillet_network_adapters_enum(&names, CollectNames));
    std::string joined;
    // Joins with commas exactly as the script does, so one string comparison checks both the set
    // of names and their order.
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(joined, RunPython(kEthernetInterfaces));
    for (const std::string &name : names)
        EXPECT_NE(name, "lo");
}

// Counts its calls through the context and asks for the end of the walk at once.
bool StopAtFirst(void *context, const QuilletAdapterInfo *) {
    ++*static_cast<int *>(context);
    return false;
}

TEST(SocketMachineTest, TheWalkStopsWhenTheCallbackSaysSo) {
    int calls = 0;
    EXPECT_TRUE(quillet_network_adapters_enum(&calls, StopAtFirst));
    // A machine without an Ethernet adapter gives zero calls, so the test can demand no more than
    // an upper bound.
    EXPECT_LE(calls, 1);
}

} // namespace
