// Numeric IP addresses read from and written as text by the system's own routines, for code that must not include
// the socket headers itself.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest text of an IPv6 address (the embedded IPv4 form included), without its terminating NUL.
constexpr size_t PLATFORM_ADDRESS_TEXT_MAX = 45;

// The IPv4 loopback address, 127.0.0.1, as a socket address holds it (network order).
uint32_t Platform_LoopbackAddress();

// Reads a dotted IPv4 address into 4 bytes (network order), or with v6 an IPv6 address in any of its text forms into
// 16 bytes; false, bytes unspecified, when the whole text is not one such address.
bool Platform_ParseAddress(bool v6, const char *text, uint8_t *bytes);

// The text of 4 address bytes (network order) as a dotted IPv4 address or, with v6, of 16 bytes in IPv6's shortest
// form; text holds at least PLATFORM_ADDRESS_TEXT_MAX + 1 bytes.
void Platform_FormatAddress(bool v6, const uint8_t *bytes, char *text);
