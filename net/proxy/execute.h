// The proxy library's execution part: runs a proxy auto-config (PAC) script's FindProxyForURL(url, host) and
// returns the text it answers. Scripts run in one helper process (xjqpac, started by exec), which keeps each script
// compiled in an engine of its own holding only the PAC functions, with a memory cap; the helper is ended at an
// evaluation's time limit and started again for the next, since a PAC script is code downloaded from the network.
#pragma once

#include <cstdint>

// An executor, a table of seven operations. Records are made by create and used by one thread at a time.
struct QuilletExecuteInterface {
    bool (*execute)(void *record, const char *script, const char *url); // true with the answer in the list
    const char *(*get_list)(void *record);                              // the answer (owned by the record) or null
    int32_t (*get_error)(void *record);                                 // the record's error
    void *(*create)();                                                  // a new record, or null
    bool (*delete_record)(void **record);                               // frees it and clears the variable
    bool (*init)();
    bool (*uninit)();
};

// Counted start and end of the execution part; the first start fails only without an executor.
bool quillet_execute_init();
bool quillet_execute_uninit();
// The executor while the library is started; null otherwise.
const QuilletExecuteInterface *quillet_execute_get_interface();

// The executor's run: false for null arguments, and when the utility script ("Failed to parse Mozilla PAC
// JavaScript"), the script ("Failed to parse PAC script", also for errors while its top level runs) or the call
// ("Failed to execute script", "Invalid result type returned from script (%d)") fails, or the time limit or the
// memory cap is reached, or the helper cannot start or ends without its answer; the cause is logged as an error. An
// answer that comes after the time limit is never used. The script sees the URL without user information and
// fragment, and for https only its scheme, host and port, as browsers give it; the host without port or brackets.
bool quillet_execute_duktape_get_proxies_for_url(void *record, const char *script, const char *url);
// Sets the time limit of one run in milliseconds (0 restores the default of 5000).
void quillet_execute_set_time_limit(uint32_t milliseconds);
// Sets the memory cap of a script's engine in bytes (0 restores the default of 32 MiB); scripts compiled before keep
// theirs.
void quillet_execute_set_memory_limit(uint64_t bytes);
// Pauses the helper for the milliseconds before each new engine starts (0: none), so that tests can stand in a
// machine slow to start one. The time limit counts from the script's start, not the engine's.
void quillet_execute_set_engine_start_delay(uint32_t milliseconds);
// Names the helper program (null: xjqpac next to this program's executable) for its next start.
void quillet_execute_set_helper_path(const char *path);
// The running helper's process id; 0 while none runs.
int32_t quillet_execute_get_helper_pid();

// The first IPv4 address of the host as text; "" when it has none; null for a null host or a failed lookup.
char *quillet_dns_resolve(const char *host);
// Up to 255 addresses of any family joined by ';'; "" when it has none; null for a null host or a failed lookup.
char *quillet_dns_resolve_ex(const char *host);
// The same two, giving up with null when the answer has not come within the milliseconds given (0: at once); the
// lookup then ends on its own in the background. A numeric address needs no lookup; lookups of one name and family
// share the one in flight; at most 64 run at once, and past that a lookup waits for room within its milliseconds.
char *quillet_dns_resolve_within(const char *host, uint32_t milliseconds);
char *quillet_dns_resolve_ex_within(const char *host, uint32_t milliseconds);
// A name lookup: the addresses of the host in the family (AF_UNSPEC for any), at most maximum joined by ';', as a
// malloc'd text; null when the lookup fails.
typedef char *(*QuilletLookupFunction)(const char *host, int family, int maximum);
// Replaces the system's name lookup (null restores it), so that tests can stand in a slow or failing name server.
void quillet_dns_set_lookup(QuilletLookupFunction lookup);
// The IPv4 address of the first connected adapter with an IPv4 address; null when none.
char *quillet_my_ip_address();
// The addresses (IPv4, then IPv6 when it has one) of up to 255 such adapters joined by ';'; null when none.
char *quillet_my_ip_address_ex();
