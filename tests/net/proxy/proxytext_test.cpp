// Proxy URL and list texts: proxy URLs from addresses, system lists and PAC answers as proxy lists, the address for
// a scheme, and the URL pieces the resolver takes apart.
#include "net/proxy/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The text and frees it; "(null)" for null.
std::string Take(char *text) {
    std::string value = text != nullptr ? text : "(null)";
    free(text);
    return value;
}

TEST(ProxyTextTest, BuildProxyUrl) {
    const struct {
        const char *address;
        const char *url;
    } cases[] = {
        {"proxy.test", "http://proxy.test:80"},
        {"proxy.test:3128", "http://proxy.test:3128"},
        {"http://proxy.test:3128/", "http://proxy.test:3128"},
        {"https://proxy.test", "https://proxy.test:443"},
        {"socks://s.test//", "socks://s.test:1080"},
        {"ftp://f.test", "ftp://f.test:21"},
        {"http://user:secret@proxy.test", "http://user:secret@proxy.test:80"},
        {"[::1]", "http://[::1]:80"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"gopher://g.test", "gopher://g.test"}, // no default port known: none added
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(quillet_build_proxy_url(c.address)), c.url) << c.address;
    EXPECT_EQ(quillet_build_proxy_url(nullptr), nullptr);
}

TEST(ProxyTextTest, ProxyListToUrls) {
    const struct {
        const char *list;
        const char *urls;
    } cases[] = {
        {"a:1", "http://a:1"},
        {"http=a:1;https=b:2", "http://a:1,https://b:2"},
        {"socks://c:3 ftp=d:4\te:5", "socks://c:3,ftp://d:4,http://e:5"},
        {"a:1; b:2;;\r\nc:3", "http://a:1,http://b:2,http://c:3"}, // runs of separators make no entries
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(quillet_proxy_list_to_urls(c.list)), c.urls) << c.list;
}

TEST(ProxyTextTest, ListGetForScheme) {
    const struct {
        const char *scheme;
        const char *list;
        const char *address;
    } cases[] = {
        {"https", "http=a:1;https=b:2", "b:2"},
        {"HTTPS://", "http=a:1;https=b:2", "b:2"},
        {"http", "http=a:1;https=b:2", "a:1"},
        {"ftp", "http=a:1;https=b:2", "http=a:1;https=b:2"}, // no entry: the whole list
        {"http", "single:8080", "single:8080"},
        {"https", "single:8080", "single:8080"},
        {"socks", "http=a:1 socks=s:9", "s:9"},
        {"https", "https://b:2", "b:2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(quillet_proxy_list_get_for_scheme(c.scheme, c.list)), c.address) << c.scheme << " " << c.list;
}

TEST(ProxyTextTest, PacAnswersBecomeProxyLists) {
    const struct {
        const char *answer;
        const char *urls;
    } cases[] = {
        {"PROXY a:1; HTTPS b:2; SOCKS c:3; DIRECT", "http://a:1,https://b:2,socks://c:3,direct://"},
        {"DIRECT", "direct://"},
        {"proxy a", "http://a:80"},
        {"SOCKS5 s:1080;SOCKS4 t:1081", "socks://s:1080,socks://t:1081"},
        {"BOGUS x:1; PROXY a:1", "http://a:1"},
        {"PROXY a,b:1; PROXY c:2", "http://c:2"}, // a comma would split the entry in the list
        {"PROXY a b:1", "direct://"},
        {"", "direct://"},
        {" ; ", "direct://"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(quillet_pac_result_to_urls(c.answer)), c.urls) << c.answer;
}

TEST(ProxyTextTest, UrlPieces) {
    EXPECT_EQ(Take(quillet_url_get_host("http://user:pw@a.test:8080/p/q")), "a.test:8080");
    EXPECT_EQ(Take(quillet_url_get_host("a.test/path")), "a.test");
    EXPECT_EQ(Take(quillet_url_get_host("http://a.test/x@evil.test")), "a.test");
    EXPECT_EQ(Take(quillet_url_get_host("http://a.test?q=1")), "a.test");
    EXPECT_EQ(Take(quillet_url_get_host("https://[fd12::1]:443/")), "[fd12::1]:443");
    EXPECT_EQ(Take(quillet_url_get_scheme("https://a.test", "http")), "https");
    EXPECT_EQ(Take(quillet_url_get_scheme("a.test", "http")), "http");
    EXPECT_EQ(quillet_url_get_scheme("a.test", nullptr), nullptr);
    EXPECT_EQ(quillet_host_get_port("a.test:8080", 1), 8080);
    EXPECT_EQ(quillet_host_get_port("a.test:0x50", 1), -1);
    EXPECT_EQ(quillet_host_get_port("a.test:010", 1), 10);
    EXPECT_EQ(quillet_host_get_port("a.test:", 1), -1);
    EXPECT_EQ(quillet_host_get_port("[::1]:99", 1), 99);
    EXPECT_EQ(quillet_host_get_port("[::1]", 7), 7);
    EXPECT_EQ(quillet_default_port_for_scheme("HTTPS"), 443);
    EXPECT_EQ(quillet_default_port_for_scheme("gopher"), 0);
}

TEST(ProxyTextTest, WideTextsRoundTrip) {
    const char *text = "pr\xC3\xB6xy \xF0\x9F\x98\x80";
    char16_t *wide = quillet_utf8_to_wide(text);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[2], u'\u00F6');
    EXPECT_EQ(Take(quillet_wide_to_utf8(wide)), text);
    free(wide);
    EXPECT_EQ(quillet_utf8_to_wide(nullptr), nullptr);
}

} // namespace
