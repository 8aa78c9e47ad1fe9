// Numeric IP addresses from and to text through inet_pton and inet_ntop.
#include "net/platform-address.h"

#include "core/check.h"

#include <arpa/inet.h>

// INET6_ADDRSTRLEN counts the terminating zero, the project's maximum does not.
static_assert(PLATFORM_ADDRESS_TEXT_MAX + 1 == INET6_ADDRSTRLEN);

bool Platform_ParseAddress(bool v6, const char *text, uint8_t *bytes) {
    CHECK_POINTER(text);
    CHECK_POINTER(bytes);
    // inet_pton answers 1 only for a well-formed address; it then fills 4 bytes, or 16 for IPv6,
    // in network order.
    return inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes) == 1;
}

uint32_t Platform_LoopbackAddress() {
    // In network order, so memory holds 127, 0, 0, 1.
    return htonl(INADDR_LOOPBACK);
}

void Platform_FormatAddress(bool v6, const uint8_t *bytes, char *text) {
    CHECK_POINTER(bytes);
    CHECK_POINTER(text);
    const char *written = inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, PLATFORM_ADDRESS_TEXT_MAX + 1);
    CHECK_ASSERT(written != nullptr, "a known family into a buffer of the longest form");
}
