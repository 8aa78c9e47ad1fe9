// The response-header filter on plain header maps: rule sets from configuration text, removals, rewrites, additions,
// the 8192-byte substitution limit and the cross-origin whitelist entries made at load.
#include "browser/cef/headerfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/dictionary.h"
#include "support/cryptofixtures.h"

namespace {

// Loads the rule sets of a "responseHeaders" list written as JSON.
void LoadRules(const std::string &ruleSetsJson) {
    // The list is wrapped in an object under its key, so the lookups below take the same path as a
    // configuration that holds "responseHeaders".
    Dictionary *config = xjqtest::ParseJsonText("{\"responseHeaders\": " + ruleSetsJson + "}");
    Dictionary *root = nullptr, *sets = nullptr;
    // An ASSERT_ failure leaves only this helper, not the test that called it, so a test with
    // malformed JSON goes on to its own checks.
    ASSERT_TRUE(Dictionary_GetDictionaryByIndex(config, 0, &root));
    ASSERT_TRUE(Dictionary_GetListByKey(root, "responseHeaders", &sets));
    // The list belongs to the parsed configuration, so it is loaded before the configuration is
    // released. Of the three pointers, only config is given back.
    RegexHeaderFilter_Load(sets);
    Dictionary_Release(&config);
}

// One row of the rule table. changed is the return value expected from the filter; false does not
// mean the given map stays as it was, since a rule that adds a header writes into that map and
// still returns false.
struct FilterCase {
    const char *name;
    const char *ruleSets;
    const char *url;
    HeaderMap in;
    bool changed;
    HeaderMap out; // the returned map when changed, else the given map after additions
};

class HeaderFilterTest : public ::testing::Test {
protected:
    // The loaded rule sets outlive the fixture object, so a null list is loaded after each test to
    // keep its rules from reaching the next one.
    void TearDown() override { RegexHeaderFilter_Load(nullptr); }
};

TEST_F(HeaderFilterTest, RuleTable) {
    // 5000 bytes are under the limit, but replacing each "a" with "aa" gives 10000, which is over
    // 8192. The row therefore shows that the limit is on the result and not on the input.
    const std::string longValue(5000, 'a');
    // In the two-set row the first rule turns the value into "default-src 'self'; " and the second
    // trims the last space, which only works in that order. The "*" set would remove the header,
    // so its survival shows that the first matching set ends the search. The upper-case host also
    // shows that letter case in the host does not matter.
    const std::vector<FilterCase> cases = {
        {"a non-empty match with an empty replacement removes the header",
         R"([{"url": "https://*.example.com/*", "rules": [{"header": "X-Frame-Options", "pattern": ".+",
            "replacement": ""}]}])",
         "https://cdn.example.com/page.html",
         {{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}, {"Server", "s"}},
         true,
         {{"Content-Type", "text/html"}, {"Server", "s"}}},
        {"a .* rule adds its header to a response without it",
         R"([{"url": "https://example.com/*", "rules": [{"header": "Access-Control-Allow-Origin", "pattern": ".*",
            "replacement": "*"}]}])",
         "https://example.com/a.js",
         {{"Content-Type", "text/javascript"}},
         false,
         {{"Content-Type", "text/javascript"}, {"Access-Control-Allow-Origin", "*"}}},
        {"a .* rule replaces the header a response has, through the global substitution",
         R"([{"url": "https://example.com/*", "rules": [{"header": "Access-Control-Allow-Origin", "pattern": ".*",
            "replacement": "*"}]}])",
         "https://example.com/a.js",
         {{"access-control-allow-origin", "https://other"}},
         true,
         // ".*" matches the whole value and then the empty end; the lower-case name is no exact addition match
         {{"access-control-allow-origin", "**"}, {"Access-Control-Allow-Origin", "*"}}},
        {"two additions of one rule set: only the first header name without regard to case",
         R"([{"url": "https://example.com/*", "rules": [
            {"header": "x-zeta", "pattern": ".*", "replacement": "z"},
            {"header": "X-Alpha", "pattern": ".*", "replacement": "a"}]}])",
         "https://example.com/",
         {},
         false,
         {{"X-Alpha", "a"}}},
        {"rules apply one after another and the later rule sets are not consulted",
         R"([{"url": "https://example.com/*", "rules": [
              {"header": "Content-Security-Policy", "pattern": "frame-ancestors [^;]*;?", "replacement": ""},
              {"header": "Content-Security-Policy", "pattern": "^\\s+|\\s+$", "replacement": ""}]},
            {"url": "*", "rules": [{"header": "Content-Security-Policy", "pattern": ".+", "replacement": ""}]}])",
         "https://EXAMPLE.com/x",
         {{"CONTENT-SECURITY-POLICY", "default-src 'self'; frame-ancestors 'none'"}},
         true,
         {{"CONTENT-SECURITY-POLICY", "default-src 'self';"}}},
        {"a URL that no pattern matches is left alone",
         R"([{"url": "https://example.com/*", "rules": [{"header": "Server", "pattern": ".+",
            "replacement": ""}]}])",
         "https://example.org/",
         {{"Server", "s"}},
         false,
         {{"Server", "s"}}},
        {"a result longer than 8192 bytes leaves the header unchanged",
         R"([{"url": "*", "rules": [{"header": "X-Long", "pattern": "a", "replacement": "aa"}]}])",
         "https://any/",
         {{"X-Long", longValue}},
         false,
         {{"X-Long", longValue}}},
    };
    for (const FilterCase &row : cases) {
        SCOPED_TRACE(row.name);
        LoadRules(row.ruleSets);
        // Each row works on a copy because additions are made in the map that is passed in, and
        // filtered starts empty so that nothing is carried over from the row before.
        HeaderMap headers = row.in, filtered;
        EXPECT_EQ(RegexHeaderFilter_Filter(row.url, headers, filtered), row.changed);
        // Which map holds the outcome depends on the return value: a changed response is read from
        // filtered, an unchanged one from headers, where additions appear.
        EXPECT_EQ(row.changed ? filtered : headers, row.out);
    }
}

TEST_F(HeaderFilterTest, RuleSetsWithoutPatternsOrRulesAreDropped) {
    // The first set has no URL pattern and the second has no rules. The third has a rule without a
    // replacement and a number in place of a rule, so nothing usable remains. The last set keeps
    // both of its URLs although its only expression cannot compile.
    LoadRules(R"([{"rules": [{"header": "Server", "pattern": ".+", "replacement": ""}]},
                  {"url": "https://a.test/*", "rules": []},
                  {"url": "https://b.test/*", "rules": [{"header": "Server", "pattern": ".+"}, 7]},
                  {"urls": ["https://c.test/*", "https://d.test/*"],
                   "rules": [{"header": "Server", "pattern": "(", "replacement": ""}]}])");
    EXPECT_FALSE(RegexHeaderFilter_MatchesAnyUrl("https://a.test/x"));
    EXPECT_FALSE(RegexHeaderFilter_MatchesAnyUrl("https://b.test/x"));
    // This is the second entry of "urls", so every pattern of a set has to be kept; the first
    // entry is used by the filter call below.
    EXPECT_TRUE(RegexHeaderFilter_MatchesAnyUrl("https://d.test/x"));
    // A pattern that does not compile never applies, and never stops the response.
    HeaderMap headers = {{"Server", "s"}}, filtered;
    EXPECT_FALSE(RegexHeaderFilter_Filter("https://c.test/x", headers, filtered));
    EXPECT_EQ(headers, (HeaderMap{{"Server", "s"}}));
}

using Entry = std::tuple<std::string, std::string, std::string, bool>;
// The adder is a plain function pointer with no context argument, so its calls are collected in a
// global that the test clears before use.
std::vector<Entry> gEntries;

// Building the tuple copies the three C strings, so the entries stay readable after the call
// whatever the caller does with its buffers.
bool RecordEntry(const char *origin, const char *protocol, const char *host, bool subdomains) {
    gEntries.emplace_back(origin, protocol, host, subdomains);
    return true;
}

TEST_F(HeaderFilterTest, WhitelistsEachPatternHostOnce) {
    gEntries.clear();
    // The adder has to be in place before the rules are loaded, since entries are made during the
    // load. It is taken out again afterwards so that later loads record nothing.
    RegexHeaderFilter_SetWhitelistAdder(RecordEntry);
    LoadRules(R"([{"urls": ["*.cdn.test/*", "*fonts.test/*", "https://api.test:8443/v1/*", "*.cdn.test/*"],
                   "rules": [{"header": "Server", "pattern": ".+", "replacement": ""}]}])");
    RegexHeaderFilter_SetWhitelistAdder(nullptr);
    // Four patterns give five entries: two for cdn.test and two for fonts.test, which name no
    // scheme, one for api.test, which names https, and none for the repeated cdn.test pattern.
    ASSERT_EQ(gEntries.size(), 5u);
    const std::string origin = std::get<0>(gEntries[0]);
    // The search starts behind the "://" of the origin, so any slash found would be the start of a
    // path. The origin must end with its host or port.
    EXPECT_EQ(origin.find('/', origin.find("://") + 3), std::string::npos) << origin;
    std::vector<std::tuple<std::string, std::string, bool>> seen;
    for (const Entry &entry : gEntries) {
        EXPECT_EQ(std::get<0>(entry), origin);
        seen.emplace_back(std::get<1>(entry), std::get<2>(entry), std::get<3>(entry));
    }
    // The order counts: patterns as listed, with https before http. "*.cdn.test" loses its "*."
    // and covers subdomains, "*fonts.test" loses only the star and does not, and the port 8443 is
    // dropped from the api.test entry.
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, bool>>{{"https", "cdn.test", true},
                                                                             {"http", "cdn.test", true},
                                                                             {"https", "fonts.test", false},
                                                                             {"http", "fonts.test", false},
                                                                             {"https", "api.test", false}}));
}

} // namespace
