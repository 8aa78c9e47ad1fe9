// Response-header rules for outside content fetched on behalf of CEF pages: per group of URL patterns, rules that
// rewrite, remove or add response headers, and cross-origin whitelist entries for the hosts of those patterns.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Dictionary;

// A response's headers as (name, value) pairs in their order; a name may repeat.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// Adds one cross-origin whitelist entry: pages of the source origin may reach the host over the protocol (with its
// subdomains when allowed); false when the runtime refused it.
typedef bool (*CrossOriginWhitelistAdder)(const char *sourceOrigin, const char *protocol, const char *host,
                                          bool allowSubdomains);

// Sets (null clears) the function that whitelists hosts; without one, loading adds no entries. True.
bool RegexHeaderFilter_SetWhitelistAdder(CrossOriginWhitelistAdder adder);

// Drops all rule sets; then, with the "responseHeaders" container (a list of rule sets, or a dictionary whose items are
// rule sets), reads each rule set and whitelists the hosts of their URL patterns. Bad rules are logged and skipped.
// True.
bool RegexHeaderFilter_Load(Dictionary *responseHeaders);

// Whether any URL pattern of any rule set matches the URL.
bool RegexHeaderFilter_MatchesAnyUrl(const char *url);

// Applies the rule sets whose patterns match the URL to the headers. False when no entry was changed (additions, if
// any, were appended to `headers`); true when `filtered` holds the new map to use instead.
bool RegexHeaderFilter_Filter(const char *url, HeaderMap &headers, HeaderMap &filtered);
