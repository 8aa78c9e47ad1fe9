// Socket utilities: byte-order conversions, the intranetIP / macAddress / machineName macros with the adapter
// choice behind them, and the network identity line of the start-up log.
#include "core/socket.h"

#include "core/check.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strformat.h"

#include <atomic>
#include <cstring>

namespace {

// Null selects quillet_network_adapters_enum. Atomic, so the walk can be replaced while another
// thread is looking up an adapter.
std::atomic<SocketAdapterWalk> g_adapterWalk{nullptr};

// Walk callback: context must point to a QuilletAdapterInfo, which receives a copy of the first
// match; false then ends the search.
bool TakeFirstQualifying(void *context, const QuilletAdapterInfo *adapter) {
    if (!Socket_IsQualifyingAdapter(adapter))
        return true;
    *static_cast<QuilletAdapterInfo *>(context) = *adapter;
    return false;
}

// The first qualifying adapter; a zeroed record when none qualifies.
QuilletAdapterInfo FindIntranetAdapter() {
    QuilletAdapterInfo chosen{};
    // Loaded once, so the null test and the call below see the same pointer.
    SocketAdapterWalk walk = g_adapterWalk.load();
    if (walk == nullptr)
        walk = quillet_network_adapters_enum;
    // The second test catches a walk that succeeds without a match: chosen is still zeroed and its
    // zero address does not qualify. A failed walk's result is dropped too.
    if (!walk(&chosen, TakeFirstQualifying) || !Socket_IsQualifyingAdapter(&chosen))
        chosen = QuilletAdapterInfo{};
    return chosen;
}

} // namespace

bool Socket_NetworkToHostShort(uint16_t *out, const uint16_t *in) {
    CHECK_POINTER(out);
    CHECK_POINTER(in);
    // Going through a byte copy gives the same result on any host order and lets out and in be the
    // same address: bytes 1F 90 give 0x1F90 (8080).
    uint8_t bytes[2];
    memcpy(bytes, in, sizeof bytes);
    *out = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

bool Socket_NetworkToHostLong(uint32_t *out, const uint32_t *in) {
    CHECK_POINTER(out);
    CHECK_POINTER(in);
    // Each high byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // not fit an int. Bytes C0 A8 01 02 give 0xC0A80102.
    uint8_t bytes[4];
    memcpy(bytes, in, sizeof bytes);
    *out = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return true;
}

// Swaps whatever the host order is, also in place: 12 34 56 78 becomes 78 56 34 12.
bool Socket_ReverseBytes32(const void *in, void *out) {
    CHECK_POINTER(in);
    CHECK_POINTER(out);
    uint8_t bytes[4];
    memcpy(bytes, in, sizeof bytes);
    const uint8_t reversed[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
    memcpy(out, reversed, sizeof reversed);
    return true;
}

bool Socket_IsQualifyingAdapter(const QuilletAdapterInfo *adapter) {
    CHECK_POINTER(adapter);
    uint8_t first = 0;
    memcpy(&first, &adapter->ipv4_address, 1); // network order: the first byte is the first written
    return adapter->ipv4_address != 0 && first != 127 && adapter->ipv4_gateway != 0 && adapter->connected != 0;
}

// Null restores the default enumeration.
bool Socket_SetAdapterWalk(SocketAdapterWalk walk) {
    g_adapterWalk.store(walk);
    return true;
}

std::string Socket_GetIntranetIp() {
    const QuilletAdapterInfo adapter = FindIntranetAdapter();
    return Str_Format("%ipv4", &adapter.ipv4_address);
}

// Walks the adapters anew, so a network change between calls can pair this address with another
// adapter's IP. Without a qualifying adapter the text is 00:00:00:00:00:00.
std::string Socket_GetMacAddress() {
    const QuilletAdapterInfo adapter = FindIntranetAdapter();
    const uint8_t *mac = adapter.hardware_address;
    return Str_Format("%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Appends to value, keeping what it already holds; an unknown name leaves it untouched.
bool Socket_MacroProvider(const char *name, char *, std::string &value) {
    CHECK_POINTER(name);
    if (Str_EqualNoCase(name, "intranetIP"))
        value += Socket_GetIntranetIp();
    else if (Str_EqualNoCase(name, "macAddress"))
        value += Socket_GetMacAddress();
    else if (Str_EqualNoCase(name, "machineName"))
        value += Socket_GetMachineName();
    else
        return false;
    return true;
}

bool Socket_LogMachineInfo() {
    LOG_INFO("Intranet IP: %s", Socket_GetIntranetIp().c_str());
    LOG_INFO("Machine Name: %s", Socket_GetMachineName().c_str());
    return true;
}
