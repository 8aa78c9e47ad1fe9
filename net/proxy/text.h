// Texts of the proxy library: URL pieces, proxy addresses and proxy lists ("http://a:1,https://b:2,direct://"),
// and UTF-16 conversions. Every returned text is allocated on the C heap; the caller frees it with free().
#pragma once

#include <cstddef>
#include <cstdint>

// The list entry meaning "no proxy".
constexpr const char *QUILLET_DIRECT = "direct://";

// The text before the first "://", or a copy of the default (null for a null default or URL).
char *quillet_url_get_scheme(const char *url, const char *default_scheme);
// The host with its port: after "://" (or from the start) and after any user information, up to the first '/',
// '?' or '#'; null for a null URL or when memory runs out.
char *quillet_url_get_host(const char *url);
// The port of "host:port" or "[v6]:port" (decimal, 0x hexadecimal or 0 octal); the default when there is none.
int32_t quillet_host_get_port(const char *text, int32_t default_port);
// 80 for "http", 443 "https", 1080 "socks", 21 "ftp" (any letter case); 0 for others and null.
int32_t quillet_default_port_for_scheme(const char *scheme);
// The address as a proxy URL: "http://" put in front when it has no scheme, trailing '/' removed, and the default
// port of its scheme added when it has none; null for a null address.
char *quillet_build_proxy_url(const char *address);
// The list "a:1;https=b:2 socks://c:3" (entries cut at ';', space, tab, CR, LF; empty entries dropped) as proxy
// URLs joined by ',': "http://a:1,https://b:2,socks://c:3"; null for a null list.
char *quillet_proxy_list_to_urls(const char *list);
// The address for the scheme (the text before "://" of the argument, or all of it) from a list like
// "http=a:1;https=b:2" (an entry without scheme counts as http); a copy of the whole list when no entry matches;
// null for a null argument.
char *quillet_proxy_list_get_for_scheme(const char *scheme, const char *list);
// The answer of a proxy auto-config script ("PROXY a:1; HTTPS b:2; SOCKS c:3; DIRECT") as a proxy list
// ("http://a:1,https://b:2,socks://c:3,direct://"); unknown entries are left out with a warning, and an answer
// without entries means "direct://". Null for a null answer.
char *quillet_pac_result_to_urls(const char *answer);

// UTF-8 to NUL-terminated UTF-16 and back; null for a null text or when memory runs out.
char16_t *quillet_utf8_to_wide(const char *text);
char *quillet_wide_to_utf8(const char16_t *text);

// A copy of the view as a C-heap text; null when memory runs out. (Used across the library.)
char *quillet_strndup(const char *text, size_t length);
