// Proxy bypass rules: loopback defaults, domain entries, <local> and <-loopback>, ports, CIDR ranges, and the
// helpers they rest on.
#include "net/proxy/bypass.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProxyBypassTest, Rules) {
    const struct {
        const char *url;
        const char *list;
        bool bypass;
    } cases[] = {
        // Without a list only loopback hosts go around the proxy.
        {"http://localhost/", nullptr, true},
        {"http://LocalHost:8080/", nullptr, true},
        {"http://127.0.0.1:99/x", nullptr, true},
        {"http://[::1]:443/", nullptr, true},
        {"http://a.test/", nullptr, false},
        {nullptr, nullptr, true},
        {"http://", nullptr, true},        // no host
        {"http:///path", nullptr, false}, // libcurl connects to the host "path"
        // A dot entry covers hosts inside the domain, not the domain itself; "*." likewise; "*name" both.
        {"http://www.corp.test/", ".corp.test", true},
        {"http://a.b.corp.test/", ".corp.test", true},
        {"http://corp.test/", ".corp.test", false},
        {"http://www.corp.test/", "*.corp.test", true},
        {"http://corp.test/", "*.corp.test", false},
        {"http://corp.test/", "*corp.test", true},
        {"http://WWW.CORP.TEST/", "*.corp.test", true},
        // <local> is for names without dots.
        {"http://intranet/", "<local>", true},
        {"http://intranet.test/", "<local>", false},
        // <-loopback> sends loopback hosts through the proxy.
        {"http://localhost/", "<-loopback>", false},
        {"http://127.0.0.1/", "a.test, <-loopback>", false},
        // Ports: a URL without one counts with its scheme's default.
        {"http://a.test:8080/", "a.test:8080", true},
        {"http://a.test/", "a.test:8080", false},
        {"http://a.test/", "a.test:80", true},
        {"https://a.test/", "a.test:443", true},
        {"http://a.test/", "a.test, a.test:8080", false}, // the later entry decides
        {"http://a.test/", "a.test:8080, a.test", true},
        // A port is judged as the request connects to it: decimal, leading zeros and all; text that is no port
        // matches none.
        {"http://a.test:010/", "a.test:10", true},
        {"http://a.test:010/", "a.test:8", false},
        {"http://a.test:10/", "a.test:010", true},
        {"http://a.test:80/", "a.test:0x50", false},
        {"http://a.test:8/", "a.test:010", false},
        {"http://a.test:0080/", "a.test", true},
        {"http://a.test:99999/", "a.test:99999", false},
        // Ranges.
        {"http://10.1.2.3/", "10.0.0.0/8", true},
        {"http://11.0.0.1/", "10.0.0.0/8", false},
        {"http://192.168.5.5/", "0.0.0.0/0", true},
        {"http://[fd12::1]/", "fd00::/8", true},
        {"http://[fe80::1]:8080/", "fd00::/8", false},
        {"http://named.test/", "0.0.0.0/0", false}, // names are not resolved for ranges
        {"http://10.1.2.3/", "10.0.0.0/33", false},
        // A host is judged as libcurl connects to it: percent-escapes decoded and every numeric IPv4 spelling read as
        // its address, on the URL's side and on the entry's.
        {"http://intr%61net.corp/", "intranet.corp", true},
        {"http://intranet.corp/", "intr%61net.corp", true},
        {"http://167772161/", "10.0.0.1", true},
        {"http://0xa.1/", "10.0.0.0/8", true},
        {"http://10.0.0.%31/", "10.0.0.1", true},
        {"http://10.0.0.1/", "0xa.0.0.1", true},
        {"http://167772161/", "<local>", false},
        {"http://127.1/", nullptr, true},
        {"http://2130706433:8080/", nullptr, true},
        {"http://0x7f.1/", "<-loopback>", false},
        // Spaces before entries are skipped.
        {"http://b.test/", "a.test,   b.test", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quillet_should_bypass(c.url, c.list), c.bypass)
            << (c.url ? c.url : "null") << " with " << (c.list ? c.list : "null");
}

TEST(ProxyBypassTest, LongEntriesAreCutNotGrown) {
    // An entry longer than the working buffer is cut; a long list of such entries is examined one by one.
    std::string list;
    for (int i = 0; i < 200; i++)
        list += std::string(400, 'x') + ",";
    list += "a.test";
    EXPECT_TRUE(quillet_should_bypass("http://a.test/", list.c_str()));
    const std::string host(300, 'y');
    const std::string pattern = host; // cut to 258 characters: no longer matches the whole host
    EXPECT_FALSE(quillet_should_bypass(("http://" + host + "/").c_str(), pattern.c_str()));
    EXPECT_TRUE(quillet_should_bypass(("http://" + host + "/").c_str(), (host.substr(0, 250) + "*").c_str()));
}

TEST(ProxyBypassTest, Helpers) {
    char host[] = "[::1]:8080";
    EXPECT_EQ(quillet_host_cut_port(host, 0), 8080);
    EXPECT_STREQ(host, "[::1]");
    EXPECT_TRUE(quillet_host_strip_brackets(host));
    EXPECT_STREQ(host, "::1");
    char shortText[] = "[]";
    EXPECT_FALSE(quillet_host_strip_brackets(shortText));
    char plain[] = "a.test";
    EXPECT_EQ(quillet_host_cut_port(plain, 42), 42);
    EXPECT_FALSE(quillet_host_strip_brackets(plain));

    const struct {
        const char *text;
        const char *pattern;
        bool withoutCase;
        bool match;
    } wildcards[] = {
        {"abc", "abc", false, true},   {"abc", "a*", false, true},      {"abc", "*", false, true},
        {"", "*", false, true},        {"abc", "a*c", false, true},     {"abc", "*b", false, false},
        {"ABC", "abc", false, false},  {"ABC", "abc", true, true},      {"aXbXc", "a*b*c", false, true},
        {"abc", "abcd", false, false}, {"abcabd", "*abd", false, true},
    };
    for (const auto &w : wildcards)
        EXPECT_EQ(quillet_wildcard_match(w.text, w.pattern, w.withoutCase), w.match) << w.text << " ~ " << w.pattern;

    EXPECT_TRUE(quillet_ipv4_in_cidr("192.168.1.77", "192.168.1.0/24"));
    EXPECT_FALSE(quillet_ipv4_in_cidr("192.168.2.77", "192.168.1.0/24"));
    EXPECT_TRUE(quillet_ipv4_in_cidr("192.168.1.77", "192.168.1.64/26"));
    EXPECT_FALSE(quillet_ipv4_in_cidr("192.168.1.77", "192.168.1.0"));
    EXPECT_FALSE(quillet_ipv4_in_cidr("not-an-address", "0.0.0.0/0"));
    EXPECT_TRUE(quillet_ipv6_in_cidr("2001:db8::1", "2001:db8::/32"));
    EXPECT_TRUE(quillet_ipv6_in_cidr("2001:db8:8000::1", "2001:db8:8000::/33"));
    EXPECT_FALSE(quillet_ipv6_in_cidr("2001:db8::1", "2001:db8:8000::/33"));
    EXPECT_FALSE(quillet_ipv6_in_cidr("2001:db8::1", "2001:db8::/129"));
}

} // namespace
