// The proxy library's global start and end. Parts start independently: a part that fails leaves the others usable.
#include "net/proxy/quillet.h"

#include "net/proxy/config.h"
#include "net/proxy/execute.h"
#include "net/proxy/log.h"
#include "net/proxy/resolver.h"

bool quillet_global_init() {
    if (!quillet_config_init())
        quillet_log_warn("Failed to initialize proxy config");
    if (!quillet_execute_init())
        quillet_log_warn("Failed to initialize proxy execute");
    if (!quillet_resolver_init())
        quillet_log_warn("Failed to initialize proxy resolver");
    return true;
}

bool quillet_global_uninit() {
    quillet_resolver_uninit();
    quillet_execute_uninit();
    quillet_config_uninit();
    return true;
}
