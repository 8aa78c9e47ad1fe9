// The proxy library's configuration part: where proxy settings come from. Overrides set by the program come first;
// otherwise the system's settings are read through a configuration interface.
#pragma once

#include <cstdint>

// The system's settings source, a table of six operations. Returned texts are C-heap UTF-8, freed by the caller.
struct QuilletConfigInterface {
    bool (*get_auto_discover)();            // whether proxies are to be discovered automatically (WPAD)
    char *(*get_auto_config_url)();         // the proxy auto-config URL, or null
    char *(*get_proxy)(const char *scheme); // the proxy address for the URL scheme, or null
    char *(*get_bypass_list)();             // the bypass list with ',' between entries, or null
    bool (*init)();
    bool (*uninit)();
};

// The system's settings source of this platform; null when there is none.
const QuilletConfigInterface *quillet_config_system_interface();
// The first DNS search domain of the machine (for automatic discovery), or null.
char *quillet_config_get_search_domain();
// A number that grows whenever the machine's network changes (an address or a link comes or goes), so that what was
// learnt on one network is not used on the next; 0 until the first call, and stays 0 where changes cannot be seen.
uint64_t quillet_config_get_network_generation();

// Counted start and end. The first start takes the system interface ("No config interface found" and false
// without one); the last end frees the overrides. True otherwise.
bool quillet_config_init();
bool quillet_config_uninit();

// False while an override is set; else the system's answer (false when not started).
bool quillet_config_get_auto_discover();
// A copy of the auto-config URL override when one is set; else the system's answer; null for none.
char *quillet_config_get_auto_config_url();
// A copy of the proxy override (for every scheme) when one is set; else the system's answer for the scheme.
char *quillet_config_get_proxy(const char *scheme);
// A copy of the bypass override when one is set; else the system's answer; null for none.
char *quillet_config_get_bypass_list();
// Replaces (with a copy) or clears the auto-config URL override; the override flag becomes (text != null).
void quillet_config_set_auto_config_url_override(const char *text);
// Replaces (with a copy) or clears the proxy override; the override flag becomes (text != null).
void quillet_config_set_proxy_override(const char *text);
