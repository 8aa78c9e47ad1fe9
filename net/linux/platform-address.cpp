// Numeric IP addresses from text through inet_pton.
#include "net/platform-address.h"

#include "core/check.h"

#include <arpa/inet.h>

static_assert(PLATFORM_ADDRESS_TEXT_MAX + 1 == INET6_ADDRSTRLEN);

bool Platform_ParseAddress(bool v6, const char *text, uint8_t *bytes) {
    CHECK_POINTER(text);
    CHECK_POINTER(bytes);
    return inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes) == 1;
}
