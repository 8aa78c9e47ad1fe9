// The proxy library's resolver part: for one URL, the list of proxies to try ("http://a:1,socks://b:2,direct://").
// Manual settings are answered at once with the bypass rules; automatic configuration (an auto-config URL, or
// discovery of one) runs as a job on the library's pool of 1 to 3 threads that runs the script, fetched once per
// configuration and kept until it expires or the network changes.
#pragma once

#include <cstdint>

// Error numbers the resolver reports, the system's numbers for these conditions.
constexpr int32_t QUILLET_ERROR_NOT_ENOUGH_MEMORY = 14;
constexpr int32_t QUILLET_ERROR_UNRECOGNIZED_SCHEME = 12006;
constexpr int32_t QUILLET_ERROR_OPERATION_CANCELLED = 12017;
constexpr int32_t QUILLET_ERROR_BAD_AUTO_PROXY_SCRIPT = 12166;
constexpr int32_t QUILLET_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr int32_t QUILLET_ERROR_AUTODETECTION_FAILED = 12180;

// A resolver implementation, a table of eleven entries in this order.
struct QuilletResolverInterface {
    bool (*get_proxies_for_url)(void *record, const char *url); // starts (or, blocking, runs) a resolution
    const char *(*get_list)(void *record);                      // the answer (owned by the record) or null
    int32_t (*get_error)(void *record);                         // the last error
    bool (*wait)(void *record, uint32_t timeout);               // true once answered; 0 waits without limit
    bool (*cancel)(void *record);                               // asks a running resolution to stop
    void *(*create)();                                          // a new record, or null
    void (*delete_record)(void *record);
    bool is_async;              // the start returns before the answer
    bool reads_system_settings; // the library's own configuration answer is skipped
    bool (*global_init)();
    bool (*global_cleanup)();
};

// A resolver object (opaque), one per request.
struct quillet_resolver;

// Counted start and end of the resolver part (the first start also starts the configuration part and the pool);
// false when it cannot start ("No proxy resolver available", "Failed to create thread pool").
bool quillet_resolver_init();
bool quillet_resolver_uninit();

// A new resolver; null when the library is not started or memory runs out.
quillet_resolver *quillet_resolver_create();
// Frees the resolver (a resolution still running is asked to stop and finishes on its own) and clears the
// variable; false for a null variable or resolver.
bool quillet_resolver_delete(quillet_resolver **resolver);
// Starts a resolution of the URL, dropping any earlier answer; false for null arguments, when the library is not
// started, or when the job cannot be queued.
bool quillet_resolver_get_proxies_for_url(quillet_resolver *resolver, const char *url);
// Blocks up to timeout ms (0 waits forever); true once the lookup has finished (a failed one too, its list then
// null), false on timeout, a null resolver or one not started.
bool quillet_resolver_wait(quillet_resolver *resolver, uint32_t timeout);
// Whether a wait would return true at once: the answer is there, or cannot be known without a wait (an asynchronous
// implementation's). Never waits; false for a null resolver.
bool quillet_resolver_is_answered(quillet_resolver *resolver);
// The answer (owned by the resolver), final once wait returned true; null before or after a failure.
const char *quillet_resolver_get_list(quillet_resolver *resolver);
// The last error; -1 for a null resolver or when not started.
int32_t quillet_resolver_get_error(quillet_resolver *resolver);

// The configuration's answer for the URL, or null when automatic configuration must run: "direct://" for a
// bypassed URL or when nothing is configured, the proxy URL for a manual proxy.
char *quillet_resolver_resolve_from_config(const char *url);
// Calls the function (null: none) whenever a resolution that ran on the library's threads has its final answer, on
// the thread that answered, so that an owner waiting for answers (the web pool) looks at once rather than later.
void quillet_resolver_set_answer_hook(void (*hook)());
// Forgets every fetched auto-config script, as a change of network does: each configuration's next resolution
// fetches its script anew.
void quillet_resolver_forget_scripts();
// Replaces the URLs tried, in order, for automatic discovery (',' between them); null restores the default:
// http://wpad/wpad.dat, then http://wpad.<search domain>/wpad.dat.
void quillet_resolver_set_discovery_urls(const char *list);

// The resolver that fetches the auto-config script with libcurl and runs it on the execution part (blocking).
const QuilletResolverInterface *quillet_resolver_pac_interface();
