// The Linux adapter walk's second half, on its own so that a made-up machine can be presented to it: records built
// from a list of interfaces and the system's address list (getifaddrs form).
#pragma once

#include "core/netadapters.h"

#include <cstddef>
#include <ifaddrs.h>

// One interface as the walk sees it before its addresses are read.
struct QuilletSystemInterface {
    const char *name;   // the interface name
    const char *driver; // the driver's name; null for the interface name
    bool running;       // operational state up
};

// Fills one record per interface, in the given order, from the address list (entries of other interfaces are
// skipped; per family the last address listed wins) and calls back until the callback returns false; true.
// Gateways and name servers are read from the system. False for a null callback.
bool quillet_network_adapters_enum_list(void *context, quillet_network_adapter_callback callback,
                                        const QuilletSystemInterface *interfaces, size_t count,
                                        const ifaddrs *addresses);
