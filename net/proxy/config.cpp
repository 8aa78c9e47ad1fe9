// Proxy configuration: counted start and end, the program's overrides, and the getters that prefer them to the
// system's source. Overrides are set at start-up but read from resolver threads, so they sit behind a lock.
#include "net/proxy/config.h"

#include "net/proxy/log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct ConfigState {
    int32_t count = 0;
    const QuilletConfigInterface *interface = nullptr;
    bool overrideSet = false;
    char *autoConfigUrlOverride = nullptr;
    char *proxyOverride = nullptr;
    char *bypassListOverride = nullptr; // no operation of the program sets it
};

std::mutex g_lock;
ConfigState g_state;

char *CopyOrNull(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

void Replace(char **slot, const char *text) {
    free(*slot);
    *slot = CopyOrNull(text);
    g_state.overrideSet = text != nullptr;
}

// A copy of the override when it is set; else the system's answer (read outside the lock), null without a source.
template <typename Ask> char *OverrideOr(char *ConfigState::*slot, Ask ask) {
    const QuilletConfigInterface *interface;
    {
        std::lock_guard guard(g_lock);
        if (g_state.*slot != nullptr)
            return strdup(g_state.*slot);
        interface = g_state.interface;
    }
    return interface != nullptr ? ask(interface) : nullptr;
}

void FreeOverrides() {
    free(g_state.autoConfigUrlOverride);
    free(g_state.proxyOverride);
    free(g_state.bypassListOverride);
}

} // namespace

bool quillet_config_init() {
    std::lock_guard guard(g_lock);
    if (g_state.count > 0) {
        g_state.count++;
        return true;
    }
    const QuilletConfigInterface *interface = quillet_config_system_interface();
    if (interface == nullptr || !interface->init()) {
        quillet_log_error("No config interface found");
        return false;
    }
    g_state.interface = interface;
    g_state.count = 1;
    return true;
}

bool quillet_config_uninit() {
    std::lock_guard guard(g_lock);
    if (g_state.count <= 0)
        return false;
    if (--g_state.count > 0)
        return true;
    FreeOverrides();
    if (g_state.interface != nullptr)
        g_state.interface->uninit();
    g_state = ConfigState{};
    return true;
}

bool quillet_config_get_auto_discover() {
    const QuilletConfigInterface *interface;
    {
        std::lock_guard guard(g_lock);
        if (g_state.overrideSet)
            return false;
        interface = g_state.interface;
    }
    return interface != nullptr && interface->get_auto_discover();
}

char *quillet_config_get_auto_config_url() {
    return OverrideOr(&ConfigState::autoConfigUrlOverride,
                      [](const QuilletConfigInterface *interface) { return interface->get_auto_config_url(); });
}

char *quillet_config_get_proxy(const char *scheme) {
    return OverrideOr(&ConfigState::proxyOverride,
                      [scheme](const QuilletConfigInterface *interface) { return interface->get_proxy(scheme); });
}

char *quillet_config_get_bypass_list() {
    return OverrideOr(&ConfigState::bypassListOverride,
                      [](const QuilletConfigInterface *interface) { return interface->get_bypass_list(); });
}

void quillet_config_set_auto_config_url_override(const char *text) {
    std::lock_guard guard(g_lock);
    Replace(&g_state.autoConfigUrlOverride, text);
}

void quillet_config_set_proxy_override(const char *text) {
    std::lock_guard guard(g_lock);
    Replace(&g_state.proxyOverride, text);
}
