// The process-wide authentication switch. Writes happen at start-up and when the configuration is applied; every
// check reads it when it runs, from whatever thread runs the check.
#include "crypto/authenticate.h"

#include <atomic>

namespace {

std::atomic<bool> g_enabled{true};

} // namespace

bool Authenticate_Enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

bool Authenticate_SetEnabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
    return true;
}
