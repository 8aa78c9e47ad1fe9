// Socket utilities: byte-order conversions, the network macros (intranetIP, macAddress, machineName) with the
// adapter choice behind them, and the start-up log line of the machine's network identity.
#pragma once

#include <cstdint>
#include <string>

#include "core/netadapters.h"

// The 16-bit value at in, from network to host order, stored at out; true. Null pointers are fatal.
bool Socket_NetworkToHostShort(uint16_t *out, const uint16_t *in);
// The 32-bit value at in, from network to host order, stored at out; true. Null pointers are fatal.
bool Socket_NetworkToHostLong(uint32_t *out, const uint32_t *in);
// Copies the four bytes at in to out in reverse order (source first); true. Null pointers are fatal.
bool Socket_ReverseBytes32(const void *in, void *out);

// The macro provider of intranetIP, macAddress and machineName (names in any letter case; the argument is unused):
// appends the value and returns true; false for any other name, leaving the text alone.
bool Socket_MacroProvider(const char *name, char *argument, std::string &value);

// The IPv4 address of the first qualifying adapter as dotted text; "0.0.0.0" when none qualifies. An adapter
// qualifies when it has an IPv4 address outside 127.0.0.0/8, an IPv4 gateway, and is up.
std::string Socket_GetIntranetIp();
// The first six bytes of the qualifying adapter's hardware address as "XX:XX:XX:XX:XX:XX"; zeros when none.
std::string Socket_GetMacAddress();
// The host name; empty when the system does not give one.
std::string Socket_GetMachineName();
// Logs "Intranet IP: %s" and "Machine Name: %s" at INFO; true.
bool Socket_LogMachineInfo();

// Whether the adapter qualifies for the network macros (the rule of Socket_GetIntranetIp).
bool Socket_IsQualifyingAdapter(const QuilletAdapterInfo *adapter);

// The walk the network macros read adapters from; quillet_network_adapters_enum unless replaced.
typedef bool (*SocketAdapterWalk)(void *context, quillet_network_adapter_callback callback);
// Replaces the adapter walk (null restores the system's), so that tests can present adapters of their own; true.
bool Socket_SetAdapterWalk(SocketAdapterWalk walk);
