/*
 * Holds the process-wide minimum TLS version in one atomic, so threads can read and replace it
 * without a lock.
 */
#include "net/tls1.h"

#include <atomic>
#include <string_view>

#include "core/check.h"
#include "core/log.h"

namespace {

// Older protocol versions are off unless a configuration asks for them.
std::atomic<int32_t> g_minimumVersion{TLS_VERSION_1_2};

} // namespace

bool Tls_GetMinimumVersion(int32_t *out) {
    CHECK_POINTER(out);
    *out = g_minimumVersion.load();
    return true;
}

bool Tls_SetMinimumVersion(int32_t version) {
    // Out-of-range values are pulled in, not refused: 0, the parser's answer for unknown text,
    // would become TLS 1.0, so callers must check for it first.
    if (version < TLS_VERSION_1_0)
        version = TLS_VERSION_1_0;
    else if (version > TLS_VERSION_1_2)
        version = TLS_VERSION_1_2;
    // Runs after the clamp, so the printed minor version is 0 or 1: 5 - 4 gives "1.1".
    if (version < TLS_VERSION_1_2)
        LOG_WARNING("Minimum TLS version lowered to 1.%d; connections may use deprecated protocols",
                    version - TLS_VERSION_1_0);
    g_minimumVersion = version;
    return true;
}

int32_t Tls_ParseVersion(const char *text) {
    if (text == nullptr)
        return 0;
    const std::string_view view(text);
    if (view == "1.0")
        return TLS_VERSION_1_0;
    if (view == "1.1")
        return TLS_VERSION_1_1;
    if (view == "1.2")
        return TLS_VERSION_1_2;
    return 0;
}
