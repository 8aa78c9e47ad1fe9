// Response-header rules for outside content fetched on behalf of CEF pages: rule sets loaded from the configuration,
// PCRE2 substitutions applied to matching responses, and cross-origin whitelist entries for the rule sets' hosts.
#include "browser/cef/headerfilter.h"

// Keeps a process-wide list of rule sets, each pairing URL wildcard patterns with regex
// substitutions grouped by response header name. Loading replaces the whole list from the
// configuration and then registers the patterns' hosts with the whitelist function, so that
// function has to be set before loading. Filtering picks the rule sets whose patterns match the
// URL, runs their substitutions over each header and finally appends headers that no rule has
// rewritten. Compiled expressions are stored back into the shared list, so filtering modifies it
// too. The width of 8 must be defined before pcre2.h is included, because it selects the
// byte-string variants of the PCRE2 functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace {

constexpr const char *MSG_BAD_RULE = "Unable to add response header rule (%s) (%s)";
constexpr const char *MSG_COMPILE_FAILED = "Failed to compile regex pattern in response header rule  (%s) [%d:%d]";
constexpr const char *MSG_SUBSTITUTE_FAILED = "Regex substitution failed in response header rule (%s) [%d]";
constexpr const char *MSG_WHITELISTED = "Added host to cross-origin whitelist (%!s) (T:%!s)";
constexpr const char *MSG_NOT_WHITELISTED = "Unable to add host to cross-origin whitelist (%!s) (T:%!s)";
// Includes the terminating zero that PCRE2 writes, so a result may have at most 8191 bytes. A
// longer one makes the substitution fail and leaves the value as it was.
constexpr size_t kSubstituteBufferSize = 8192;
constexpr size_t kDevServerOriginMax = 47;
constexpr size_t kSchemeSearchLimit = 8;

struct PcreCodeFree {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};

// The owned PCRE2 code makes a rule move-only, so rules and the sets holding them are moved into
// their containers, not copied.
struct HeaderRule {
    std::string pattern;
    std::string replacement;
    std::unique_ptr<pcre2_code, PcreCodeFree> code; // compiled on first use, on the IO thread
};

// Header names differing only in case share one entry, both while rules are collected and when a
// response header is looked up.
struct NoCaseLess {
    bool operator()(const std::string &a, const std::string &b) const {
        return Str_CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

struct RuleSet {
    std::vector<std::u16string> urls; // one unit per byte of the decoded UTF-8 pattern
    std::map<std::string, std::vector<HeaderRule>, NoCaseLess> rules;
};

struct FilterState {
    std::vector<RuleSet> ruleSets;
    CrossOriginWhitelistAdder whitelistAdder = nullptr;
};

// Created on the first call and shared by all functions here.
FilterState &State() {
    static FilterState state;
    return state;
}

// Patterns and URLs are compared one unit per byte, so a UTF-8 sequence matches only itself.
std::u16string BytesToUnits(std::string_view text) {
    // The loop variable must be unsigned: byte 0xC3 becomes unit 0x00C3, where a signed char would
    // widen to 0xFFC3. The UTF-8 bytes C3 A9 thus give two units, 00C3 and 00A9.
    std::u16string units;
    units.reserve(text.size());
    for (unsigned char byte : text)
        units.push_back(static_cast<char16_t>(byte));
    return units;
}

// The inverse of BytesToUnits; it loses nothing only because units made there never exceed 0xFF.
std::string UnitsToBytes(const std::u16string &units) {
    std::string bytes;
    bytes.reserve(units.size());
    for (char16_t unit : units)
        bytes.push_back(static_cast<char>(unit));
    return bytes;
}

bool RuleSetMatches(const RuleSet &set, const std::u16string &url) {
    for (const std::u16string &pattern : set.urls)
        if (StrW_MatchWildcardNoCase(url.c_str(), pattern.c_str()))
            return true;
    return false;
}

void AddUrlPattern(RuleSet &set, const char *text) {
    set.urls.push_back(BytesToUnits(StrW_DecodeNumericEntities(text)));
}

// Builds one rule set from its configuration entry. "url" and "urls" add up when both are present,
// and "urls" may be a list or a single string.
void ReadRuleSet(Dictionary *source) {
    RuleSet set;
    const char *url = nullptr;
    if (Dictionary_GetStringByKey(source, "url", &url))
        AddUrlPattern(set, url);
    Dictionary *urls = nullptr;
    if (Dictionary_GetListByKey(source, "urls", &urls)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(urls, &item); more; more = Dictionary_GetNextItem(urls, item, &item)) {
            const char *text = nullptr;
            if (Dictionary_GetItemString(urls, item, &text))
                AddUrlPattern(set, text);
        }
    } else if (Dictionary_GetStringByKey(source, "urls", &url)) {
        AddUrlPattern(set, url);
    }

    Dictionary *rules = nullptr;
    size_t ruleCount = 0;
    if (Dictionary_GetListByKey(source, "rules", &rules)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(rules, &item); more;
             more = Dictionary_GetNextItem(rules, item, &item)) {
            Dictionary *rule = nullptr;
            if (Dictionary_GetItemType(rules, item) != DictionaryType_Dictionary ||
                !Dictionary_GetItemChild(rules, item, &rule))
                continue;
            const char *header = nullptr, *pattern = nullptr, *replacement = nullptr;
            bool hasHeader = Dictionary_GetStringByKey(rule, "header", &header);
            bool hasPattern = Dictionary_GetStringByKey(rule, "pattern", &pattern);
            bool hasReplacement = Dictionary_GetStringByKey(rule, "replacement", &replacement);
            // All three strings must be present. A rule lacking one is logged with what was found
            // and skipped, while the rest of the set is still read.
            if (!hasHeader || !hasPattern || !hasReplacement) {
                LOG_ERROR(MSG_BAD_RULE, hasHeader ? header : "", hasPattern ? pattern : "");
                continue;
            }
            HeaderRule added;
            // Macros are expanded once, at load, so later changes to their values show only after
            // another load.
            added.pattern = WorkflowApp_ExpandMacros(pattern);
            added.replacement = WorkflowApp_ExpandMacros(replacement);
            set.rules[header].push_back(std::move(added));
            ++ruleCount;
        }
    }
    // A set without a URL pattern could never match, and one without rules could change nothing,
    // so neither is kept.
    if (!set.urls.empty() && ruleCount > 0)
        State().ruleSets.push_back(std::move(set));
}

std::string OriginOf(const std::string &url) {
    size_t scheme = url.find("://");
    size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

bool WhitelistOne(const std::u16string &pattern, const std::string &contentOrigin, const std::string &devOrigin) {
    std::string text = UnitsToBytes(pattern);
    bool https = true, http = true;
    size_t hostStart = 0;
    size_t scheme = text.size() > 2 ? text.find("://") : std::string::npos;
    if (scheme != std::string::npos) {
        hostStart = scheme + 3;
        if (scheme < kSchemeSearchLimit) {
            std::u16string schemePattern = pattern.substr(0, scheme);
            // The pattern's scheme is itself a wildcard: "http*" accepts both protocols, "https"
            // only one, and "ftp" neither. A pattern without a scheme keeps both.
            https = StrW_MatchWildcardNoCase(u"https", schemePattern.c_str());
            http = StrW_MatchWildcardNoCase(u"http", schemePattern.c_str());
        }
    }
    size_t hostEnd = text.find_first_of(":/\\?#", hostStart);
    std::string host = text.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    size_t skip = host.find_first_not_of('*');
    host.erase(0, skip == std::string::npos ? host.size() : skip);
    bool subdomains = !host.empty() && host.front() == '.';
    if (subdomains)
        host.erase(0, 1);

    // Starts as false when neither protocol is wanted, since then no entry is requested at all.
    bool added = https || http;
    for (const char *protocol : {"https", "http"}) {
        // Index 4 tells the two names apart: it is 's' in "https" and the terminating zero in
        // "http".
        if ((protocol[4] == 's' && !https) || (protocol[4] == '\0' && !http))
            continue;
        // The call stands before "&& added" so that it is still made after an earlier refusal; the
        // result is true only if each request succeeded.
        added = State().whitelistAdder(contentOrigin.c_str(), protocol, host.c_str(), subdomains) && added;
        if (!devOrigin.empty())
            added = State().whitelistAdder(devOrigin.c_str(), protocol, host.c_str(), subdomains) && added;
    }
    std::u16string wideHost = BytesToUnits(host);
    if (added)
        LOG_DEBUG(MSG_WHITELISTED, pattern.c_str(), wideHost.c_str());
    else if (host.find('*') != std::string::npos)
        LOG_INFO(MSG_NOT_WHITELISTED, pattern.c_str(), wideHost.c_str());
    else
        LOG_ERROR(MSG_NOT_WHITELISTED, pattern.c_str(), wideHost.c_str());
    return added;
}

void WhitelistHosts() {
    if (State().whitelistAdder == nullptr || State().ruleSets.empty())
        return;
    const std::string contentOrigin = OriginOf(SkinApp_GetContentUrl());
    std::string devOrigin = OriginOf(SkinApp_GetDevServerOrigin());
    if (devOrigin.size() > kDevServerOriginMax)
        devOrigin.resize(kDevServerOriginMax);
    // Patterns repeated across rule sets are handled once. The comparison is on the exact pattern,
    // so two different patterns with one host still both request it.
    std::set<std::u16string> done;
    for (const RuleSet &set : State().ruleSets)
        for (const std::u16string &pattern : set.urls)
            if (done.insert(pattern).second)
                WhitelistOne(pattern, contentOrigin, devOrigin);
}

// The rule's result for the value, or nothing when the rule does not apply.
std::optional<std::string> ApplyRule(HeaderRule &rule, const std::string &value) {
    if (!rule.code) {
        // An empty pattern is compiled as "^$" and so applies to an empty value only; PCRE2 would
        // match an empty expression at every position.
        const std::string &pattern = rule.pattern.empty() ? std::string("^$") : rule.pattern;
        int error = 0;
        PCRE2_SIZE offset = 0;
        rule.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                      PCRE2_CASELESS, &error, &offset, nullptr));
        if (!rule.code) {
            LOG_ERROR(MSG_COMPILE_FAILED, rule.pattern.c_str(), error, static_cast<int>(offset));
            // The code stays null after a failure, so the next use of the rule tries to compile,
            // and logs, again.
            return std::nullopt;
        }
    }
    std::string output(kSubstituteBufferSize, '\0');
    // On input this is the buffer's capacity, and on success PCRE2 replaces it with the result's
    // length without the terminating zero, hence the resize below.
    PCRE2_SIZE length = output.size();
    int result = pcre2_substitute(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(rule.replacement.c_str()), PCRE2_ZERO_TERMINATED,
                                  reinterpret_cast<PCRE2_UCHAR *>(output.data()), &length);
    // Zero means no match. A match whose replacement yields the same text still counts as applied.
    if (result == 0)
        return std::nullopt;
    if (result < 0) {
        LOG_DEBUG(MSG_SUBSTITUTE_FAILED, rule.pattern.c_str(), result);
        return std::nullopt;
    }
    output.resize(length);
    return output;
}

} // namespace

bool RegexHeaderFilter_SetWhitelistAdder(CrossOriginWhitelistAdder adder) {
    State().whitelistAdder = adder;
    return true;
}

bool RegexHeaderFilter_Load(Dictionary *responseHeaders) {
    State().ruleSets.clear();
    if (responseHeaders == nullptr)
        return true;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(responseHeaders, &item); more;
         more = Dictionary_GetNextItem(responseHeaders, item, &item)) {
        Dictionary *set = nullptr;
        uint32_t type = Dictionary_GetItemType(responseHeaders, item);
        if ((type == DictionaryType_Dictionary || type == DictionaryType_List) &&
            Dictionary_GetItemChild(responseHeaders, item, &set))
            ReadRuleSet(set);
    }
    WhitelistHosts();
    return true;
}

// Uses the same matching as RegexHeaderFilter_Filter, so false here means that function would
// leave the headers alone for this URL.
bool RegexHeaderFilter_MatchesAnyUrl(const char *url) {
    CHECK_POINTER(url);
    const std::u16string units = BytesToUnits(url);
    for (const RuleSet &set : State().ruleSets)
        if (RuleSetMatches(set, units))
            return true;
    return false;
}

bool RegexHeaderFilter_Filter(const char *url, HeaderMap &headers, HeaderMap &filtered) {
    CHECK_POINTER(url);
    const std::u16string units = BytesToUnits(url);
    // Points into the shared list so that compiled code is kept for later responses; the list must
    // not change until this function returns.
    std::vector<RuleSet *> applicable;
    for (RuleSet &set : State().ruleSets)
        if (RuleSetMatches(set, units))
            applicable.push_back(&set);
    if (applicable.empty())
        return false;

    // At most one addition a rule set: its first ".*" rule with a replacement, in header-name order.
    std::map<std::string, std::string> additions;
    for (RuleSet *set : applicable) {
        bool found = false;
        for (auto &[name, rules] : set->rules) {
            for (const HeaderRule &rule : rules)
                if (rule.pattern == ".*" && !rule.replacement.empty()) {
                    // The replacement is used literally, without expanding group references, as
                    // there is no value to match. When several sets offer the same name, the first
                    // set's stays.
                    additions.emplace(name, rule.replacement);
                    found = true;
                    break;
                }
            if (found)
                break;
        }
    }

    bool changed = false;
    // Must be a different object from `headers`, which is still to be read. It is left untouched
    // when no rule set matches the URL.
    filtered.clear();
    for (size_t index = 0; index < headers.size(); ++index) {
        const std::string &name = headers[index].first;
        std::string value = headers[index].second;
        for (RuleSet *set : applicable) {
            auto rules = set->rules.find(name);
            if (rules == set->rules.end())
                continue;
            bool applied = false;
            // Rules of one header are chained, each working on the previous one's output. Once a
            // set has applied a rule, later sets are skipped for this header.
            for (HeaderRule &rule : rules->second) {
                std::optional<std::string> result = ApplyRule(rule, value);
                if (!result)
                    continue;
                if (!changed) {
                    // The copy starts only at the first change: if that is at index 2, headers 0
                    // and 1 are taken over as they are, and the rest follow one by one.
                    filtered.assign(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(index));
                    changed = true;
                }
                value = std::move(*result);
                // The header exists and has been rewritten, so adding it as well would duplicate
                // it.
                additions.erase(name);
                applied = true;
            }
            if (applied)
                break;
        }
        // A rule that empties the value removes the header: "^.*$" with an empty replacement drops
        // it from the new map.
        if (changed && !value.empty())
            filtered.emplace_back(name, std::move(value));
    }
    // Appending waits until the loop is over, because it could reallocate `headers` while `name`
    // still refers into it.
    HeaderMap &target = changed ? filtered : headers;
    for (auto &[name, replacement] : additions)
        target.emplace_back(name, replacement);
    return changed;
}
