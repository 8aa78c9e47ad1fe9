// URL texts: the lenient grammar's edge cases as one table, the in-place edits, the query readers, the macro
// functions (in process and through the core driver), and libcurl's own URL parser as the peer for well-formed URLs.
#include "net/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "core/str.h"
#include "core/strexpand.h"
#include "fuzz/urlprop.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace xjqtest;

namespace {

std::string Bool(bool b) {
    return b ? "true" : "false";
}

// The pairs a query reader hands over, as "(name,value)" each.
std::string Pairs(std::string_view query) {
    std::string out;
    URL_ParseQuery(query, &out, [](void *user, int32_t index, std::string_view name, std::string_view value) {
        auto *text = static_cast<std::string *>(user);
        EXPECT_EQ(index, static_cast<int32_t>(std::count(text->begin(), text->end(), '(')));
        text->append("(").append(name).append(",").append(value).append(")");
        return true;
    });
    return out;
}

// One part through the urlParse macro function, which reaches every getter.
std::string Parse(const std::string &key, const std::string &url) {
    std::string argument = key + "," + url;
    std::string value;
    EXPECT_TRUE(URL_MacroProvider("urlParse", argument.data(), value));
    return value;
}

struct Row {
    const char *op;
    const char *a;
    const char *b;
    const char *expected;
};

// Operations: fix, normalize, join (base, relative), merge (url, parameters), pairs (of a query), same (host), domain
// (same domain), local, or a urlParse key with the URL in a.
const Row kRows[] = {
    // Completion guesses the scheme from the port.
    {"fix", "host/x", "", "http://host/x"},
    {"fix", "host:443/x", "", "https://host:443/x"},
    {"fix", "host:8000", "", "shout://host:8000"},
    {"fix", "host:1234", "", "://host:1234"},
    {"fix", "/x", "", "http:///x"},
    {"fix", "", "", ""},
    {"fix", "JavaScript:alert( 1 )", "", "JavaScript:alert( 1 )"},
    {"fix", "mailto:a b@c", "", "mailto:a b@c"},
    {"fix", "scheme://h/a b \r\n", "", "scheme://h/a%20b%20"},
    {"fix", "scheme://h/a/./b/../c", "", "scheme://h/a/c"},
    {"fix", "scheme://h/../x", "", "scheme://h/x"},
    // A web URL already in normal form comes back as it is; each near miss is still mended.
    {"fix", "https://h:8443/a/b.json?q=1&r=/x:y#f", "", "https://h:8443/a/b.json?q=1&r=/x:y#f"},
    {"fix", "http://u:p@h/a-b_c~d/%41/", "", "http://u:p@h/a-b_c~d/%41/"},
    {"fix", "http://h/a//b", "", "http://h/a/b"},
    {"fix", "http://h/a\\b", "", "http://h/a/b"},
    {"fix", "http://h/a/./b/..", "", "http://h/a/"},
    {"fix", "http://h/a b", "", "http://h/a%20b"},
    {"fix", "http://h/a\r\n", "", "http://h/a"},
    {"fix", "http://h/./x", "", "http://h/x"},
    {"fix", "http://h//x?y", "", "http://h/x?y"},
    // Slashes, blanks and file URLs.
    {"normalize", "scheme://h/a//b", "", "scheme://h/a/b"},
    {"normalize", "scheme://h/a///b", "", "scheme://h/a/b"},
    {"normalize", "scheme://h///b", "", "scheme://h//b"},
    {"normalize", "scheme://h/p?x=a//b\\c", "", "scheme://h/p?x=a//b\\c"},
    {"normalize", "scheme://h/p#a//b/../c", "", "scheme://h/p#a//b/../c"},
    {"normalize", "scheme://h\\a\\\\b c", "", "scheme://h/a/b%20c"},
    {"normalize", "file:///C:\\d\\f", "", "file:///C:/d/f"},
    {"normalize", "file://\\\\srv\\share", "", "file:////srv/share"},
    // Relative references; the queries of both merge, the relative one winning.
    {"join", "scheme://h/d/f.html?a=1&b=2#top", "g.html?b=3", "scheme://h/d/g.html?a=1&b=3#top"},
    {"join", "scheme://h/d/f.html?a=1&b=2#top", "/r", "scheme://h/r?a=1&b=2#top"},
    {"join", "scheme://h/d/f.html?b=2&a=1#top", "", "scheme://h/d/f.html?a=1&b=2#top"},
    {"join", "scheme://h/d/f.html?a=1", "x://y//z", "x://y/z"},
    {"join", "scheme://h", "p.html", "scheme://h/p.html"},
    {"join", "scheme://h/d/e/", "../f?x=1#s", "scheme://h/d/f?x=1#s"},
    {"join", "scheme://h/d/f.html#top", "#other", "scheme://h/d/f.html#other"},
    // Merged queries stand before the fragment and keep decoded values single values.
    {"merge", "scheme://h/p?z=1#f", "a=2", "scheme://h/p?a=2&z=1#f"},
    {"merge", "scheme://h/p?a=1", "a=2&B=3&b=4", "scheme://h/p?B=3&a=2&b=4"},
    {"merge", "scheme://h/p", "", "scheme://h/p"},
    {"merge", "scheme://h/p?q=%26x%3D1%23y%25z+w%20v%0D%0A", "", "scheme://h/p?q=%26x%3D1%23y%25z%2Bw%20v%0D%0A"},
    {"merge", "scheme://h/p", "u=http://x/y?z;k", "scheme://h/p?u=http://x/y?z;k"},
    {"merge", "scheme://h/p?%3Fa=1", "%3F=2", "scheme://h/p?%3F=2&%3Fa=1"},
    // Query reading stops at '#' and at an empty name.
    {"pairs", "?&a=1&b&c==2 #x", "", "(a,1)(b,)(c,2 )"},
    {"pairs", "a=1&=2&b=3", "", "(a,1)"},
    {"pairs", "a%20b=c%2Bd+e&x", "", "(a b,c+d+e)(x,)"},
    {"pairs", "", "", ""},
    // Host, user info and ports.
    {"host", "scheme://user:pw@h:81/p", "", "h:81"},
    {"hostWithoutPort", "scheme://user:pw@h:81/p", "", "h"},
    {"username", "scheme://user:pw@h:81/p", "", "user"},
    {"password", "scheme://user:pw@h:81/p", "", "pw"},
    {"port", "scheme://user:pw@h:81/p", "", "81"},
    {"username", "scheme://h/p@x", "", ""},
    {"password", "scheme://user@h/p", "", ""},
    {"host", "scheme://h?q", "", "h"},
    {"host", "scheme://h#u:p@x/y", "", "h"},
    {"password", "scheme://h#u:p@x/y", "", ""},
    {"host", "scheme://CORP\\alice:secret@proxy.test:8080/x", "", "proxy.test:8080"},
    {"username", "scheme://CORP\\alice:secret@proxy.test:8080/x", "", "CORP\\alice"},
    {"password", "scheme://a:b:c@h/", "", "b:c"},
    {"host", "scheme:///u:p@h/x", "", "h"},
    {"host", "file:///u:p@h/x", "", ""},
    {"hostWithoutPort", "scheme://[::1]:80/", "", "[::1]"},
    {"port", "scheme://[::1]:80/", "", "80"},
    // Ports as libcurl reads them: decimal, leading zeros allowed; any other text is no port (libcurl refuses it);
    // a written 0 is 0, not the scheme's default.
    {"port", "scheme://h:010/", "", "10"},
    {"port", "scheme://h:0x50/", "", ""},
    {"port", "scheme://h:09/", "", "9"},
    {"port", "http://h:0x50/", "", "80"},
    {"port", "http://h:0/", "", ""},
    {"port", "http://h:65536/", "", "80"},
    {"port", "scheme://h:99999999999/", "", ""},
    {"port", "http://h/", "", "80"},
    {"port", "HTTPS://h/", "", "443"},
    {"port", "scheme://h/", "", ""},
    // Paths, file names, queries and fragments.
    {"path", "scheme://h", "", ""},
    {"pathWithQuery", "scheme://h", "", ""},
    {"pathWithQuery", "scheme://h/p?q#f", "", "/p?q#f"},
    {"path", "file:///C:/d/f.txt", "", "C:/d/f.txt"},
    {"pathWithoutFilename", "file:///C:/d/f.txt", "", "C:/d/"},
    {"filename", "scheme://h/d/f.txt?x=/y", "", "f.txt"},
    {"filename", "scheme://h/d/", "", ""},
    {"query", "scheme://h/p?a=1#f", "", "?a=1"},
    {"query=A", "scheme://h/p?a=1#f", "", "1"},
    {"query=b", "scheme://h/p?a=1#f", "", ""},
    {"queryWithFragment", "scheme://h/p?a=1#f", "", "?a=1#f"},
    {"queryWithFragment", "scheme://h/p", "", ""},
    {"fragment", "scheme://h/p?a=1#f", "", "#f"},
    {"protocol", "scheme://h/p", "", "scheme"},
    {"urlWithoutQuery", "scheme://h/p?a=1#f", "", "scheme://h/p#f"},
    {"urlWithoutFragment", "scheme://h/p?a=1#f", "", "scheme://h/p?a=1"},
    {"urlWithoutFilename", "scheme://h/d/f.txt?x#y", "", "scheme://h/d/?x#y"},
    {"nokey", "scheme://h/p", "", ""},
    // Domains: the registrable domain by the public-suffix list (one label under an unknown suffix); an address, a
    // single label or a public suffix stands alone; the authority ends where a client's would.
    {"domain", "scheme://x.b.c/x", "", "b.c"},
    {"domain", "scheme://b.c", "", "b.c"},
    {"domain", "scheme://u@1.2.3.4:80/", "", "1.2.3.4"},
    {"domain", "a.b.c:8/x", "", "b.c"},
    {"domain", "scheme://evil.com?@api.b.c/", "", "evil.com"},
    {"domain", "scheme://www.Example.CO.uk/x", "", "Example.CO.uk"},
    {"domain", "scheme://a.b.example.com.au:8/", "", "example.com.au"},
    {"domain", "scheme://co.uk/", "", "co.uk"},
    {"domain", "scheme://localhost/", "", "localhost"},
    {"sameDomain", "scheme://a.b.c/", "scheme://X.B.C:8/", "true"},
    {"sameDomain", "scheme://api.b.c/", "scheme://evil.com?@api.b.c/", "false"},
    {"sameDomain", "scheme://shop.example.co.uk/", "scheme://evil.co.uk/", "false"},
    {"sameDomain", "scheme://a.example.co.uk/", "scheme://b.Example.co.uk/", "true"},
    {"sameDomain", "scheme://10.0.3.4/", "scheme://192.168.3.4/", "false"},
    // Same host: the whole host with port, never a prefix of another host.
    {"same", "scheme://H/x", "scheme://h/y", "true"},
    {"same", "scheme://h:80/x", "scheme://h/x", "false"},
    {"same", "scheme://ab/x", "scheme://abc", "false"},
    {"same", "scheme://ab/x", "scheme://abc.example/x", "false"},
    {"same", "scheme://ab/x", "scheme://ab?q", "true"},
    {"same", "scheme://u:p@ab/x", "scheme://ab#f", "true"},
    {"local", "scheme://LocalHost:8080/", "", "true"},
    {"local", "scheme://127.0.0.1/x", "", "true"},
    {"local", "scheme://[::1]/", "", "false"},
    {"local", "scheme://localhost.example/", "", "false"},
    {"local", "scheme://evil.example?@localhost/", "", "false"},
    {"local", "http://2130706433/", "", "true"},
    {"local", "http://0x7f.1:8080/", "", "true"},
    {"local", "http://127.0.0.%31/", "", "true"},
    {"local", "http://loc%61lhost/", "", "true"},
    {"local", "http://localhost\\@evil.example/", "", "false"},
};

std::string Apply(const Row &row) {
    const std::string op = row.op;
    if (op == "fix")
        return URL_Fix(row.a);
    if (op == "normalize")
        return URL_Normalize(row.a);
    if (op == "join")
        return URL_Join(row.a, row.b);
    if (op == "merge")
        return URL_MergeQuery(row.a, row.b);
    if (op == "pairs")
        return Pairs(row.a);
    if (op == "same")
        return Bool(URL_IsSameHost(row.a, row.b));
    if (op == "sameDomain")
        return Bool(URL_IsSameDomain(row.a, row.b));
    if (op == "local")
        return Bool(URL_IsLocalHost(row.a));
    return Parse(op, row.a);
}

TEST(Url, EdgeCases) {
    for (const Row &row : kRows)
        EXPECT_EQ(Apply(row), row.expected) << row.op << " [" << row.a << "] [" << row.b << "]";
}

TEST(Url, PositionsAndEdits) {
    int32_t port = -1;
    EXPECT_FALSE(URL_GetExplicitPort("scheme://h/x:81", &port));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(URL_GetExplicitPort("h:81", &port));
    EXPECT_EQ(port, 81);

    const char *position = "unset";
    EXPECT_FALSE(URL_GetPathWithQuery("scheme://h?x/y", &position));
    EXPECT_EQ(position, nullptr);
    const char *url = "scheme://h/d/f?x";
    EXPECT_TRUE(URL_FindFilename(url, &position));
    EXPECT_EQ(position, url + 13);
    EXPECT_FALSE(URL_FindFilename("scheme://h/d/?x", &position));
    EXPECT_TRUE(URL_SkipToHost(url, &position));
    EXPECT_EQ(position, url + 9);
    EXPECT_FALSE(URL_SkipToHost("h:8/x", &position));

    // Without a fragment the empty view stands at the end of the text.
    const std::string_view text = "scheme://h/p";
    EXPECT_EQ(URL_FindFragment(text).data(), text.data() + text.size());

    // The query ends at the first '#' behind it: the fragment stays whole, '#' and all; the buffer form does the same
    // in place.
    std::string edited = "scheme://h/p?a#b#c";
    URL_RemoveQuery(edited);
    EXPECT_EQ(edited, "scheme://h/p#b#c");
    char buffer[] = "scheme://h/p?a#b?x#c";
    EXPECT_TRUE(URL_StripQueryInPlace(buffer));
    EXPECT_STREQ(buffer, "scheme://h/p#b?x#c");
    char plain[] = "scheme://h/p";
    EXPECT_FALSE(URL_StripQueryInPlace(plain));

    std::string canonical = "scheme://h/a/../b/./c?x=/../#/./";
    URL_CanonicalizePath(canonical);
    EXPECT_EQ(canonical, "scheme://h/b/c?x=/../#/./");

    EXPECT_STREQ(URL_GetProtocolForPort(21), "ftp");
    EXPECT_STREQ(URL_GetProtocolForPort(1), "");
    EXPECT_EQ(URL_GetPortForProtocol("Gopher"), 70);
    EXPECT_EQ(URL_GetPortForProtocol("gophe"), 0);
}

TEST(Url, EscapingAndDecoding) {
    EXPECT_EQ(URL_Encode("a b/c:d@e*f-g_h.i\\j?k%l\xC3\xA9"), "a%20b/c:d@e*f-g_h.i\\j%3Fk%25l%C3%A9");
    EXPECT_EQ(URL_QueryEncode("a b/c~d-e_f.g"), "a%20b%2Fc~d-e_f.g");
    EXPECT_EQ(URL_Decode("a%20b+c%zz%4"), "a b+c%zz%4");
    EXPECT_EQ(URL_Decode(std::string_view("%00x", 4)), std::string("\0x", 2));
    EXPECT_EQ(URL_Decode(""), "");
    const std::string every = [] {
        std::string s;
        for (int b = 0; b < 256; ++b)
            s += static_cast<char>(b);
        return s;
    }();
    EXPECT_EQ(URL_Decode(URL_Encode(every)), every);
    EXPECT_EQ(URL_Decode(URL_QueryEncode(every)), every);
}

// Names joined under a base stay below it: no segment can bring a scheme, host, query, fragment or a step up.
TEST(Url, PathSegmentsAndUserInfo) {
    const struct {
        const char *name;
        const char *encoded;
        const char *joined; // under "http://h/base/"
    } rows[] = {
        {"dir/c d#1?.bin", "dir/c%20d%231%3F.bin", "http://h/base/dir/c%20d%231%3F.bin"},
        {"../../etc/passwd", "%2E%2E/%2E%2E/etc/passwd", "http://h/base/%2E%2E/%2E%2E/etc/passwd"},
        {"./a\\b", "%2E/a/b", "http://h/base/%2E/a/b"},
        {"http://evil/x", "http%3A/evil/x", "http://h/base/http%3A/evil/x"},
        {"//evil/x", "evil/x", "http://h/base/evil/x"},
        {"a@b:c", "a%40b%3Ac", "http://h/base/a%40b%3Ac"},
    };
    for (const auto &row : rows) {
        const std::string encoded = URL_EncodePathSegments(row.name);
        EXPECT_EQ(encoded, row.encoded) << row.name;
        if (row.joined != nullptr) {
            EXPECT_EQ(URL_Join("http://h/base/", encoded), row.joined) << row.name;
        }
    }
    // User info runs to the last '@' before the path, query or fragment, whatever '\' or '@' it holds.
    const std::pair<const char *, const char *> users[] = {
        {"http://user:pw@host:8/p@q", "http://host:8/p@q"},
        {"http://CORP\\alice:secret@proxy.test:8080/x", "http://proxy.test:8080/x"},
        {"http://bob:p@ss@host/x?y@z", "http://host/x?y@z"},
        {"https://host/a", "https://host/a"},
        {"host/a", "host/a"},
        {"u:p@w@host?q#f@g", "host?q#f@g"},
    };
    for (const auto &[url, without] : users)
        EXPECT_EQ(URL_WithoutUserInfo(url), without) << url;
}

TEST(Url, QueryReaders) {
    Dictionary *dict = Dictionary_Create();
    EXPECT_TRUE(URL_ParseQueryToDictionary("?a=1&a=2&b=x%20y#c=3", dict));
    EXPECT_EQ(DescribeDictionary(dict), R"(a:S"1",a:S"2",b:S"x y")");
    Dictionary_Release(&dict);

    EXPECT_EQ(URL_GetQueryValue("scheme://h/p?Name=%41+b&name=2", "NAME"), std::optional<std::string>("A+b"));
    EXPECT_EQ(URL_GetQueryValue("scheme://h/p?a=1", "b"), std::nullopt);
    EXPECT_EQ(URL_GetQueryValue("scheme://h/p", "a"), std::nullopt);

    int calls = 0;
    EXPECT_FALSE(URL_ParseQuery("a=1&b=2", &calls, [](void *user, int32_t, std::string_view, std::string_view) {
        ++*static_cast<int *>(user);
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

TEST(Url, MacroFunctions) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"{urlFix:host:8000}", "shout://host:8000"},
        {"{urlParse:host,scheme://user:pw@h:81/p}", "h:81"},
        {"{urlJoin:scheme://h/d/f.html?a=1&b=2#top,g.html?b=3}", "scheme://h/d/g.html?a=1&b=3#top"},
        {"{URLPARSE:query=x,scheme://h/?x=%41}", "A"},
        {"{urlEncode:a b}|{urlQueryEncode:a/b}|{urlDecode:a%2Fb}", "a%20b|a%2Fb|a/b"},
        // Without a ',' urlJoin and urlParse answer with nothing.
        {"[{urlJoin:scheme://h/}][{urlParse:host}]", "[][]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Str_Expand(c.text, nullptr, nullptr), c.expected) << c.text;

    std::string value;
    char argument[] = "x";
    EXPECT_FALSE(URL_MacroProvider("urlFixx", argument, value));
    EXPECT_FALSE(URL_MacroProvider("urlFiz", argument, value));
    EXPECT_FALSE(URL_MacroProvider("urlFix", nullptr, value));
    EXPECT_EQ(value, "");
}

TEST(Url, CoreDriverExpands) {
    const fs::path driver = fs::path(XJQ_BINARY_DIR) / "tools" / "coredriver";
    ASSERT_TRUE(fs::exists(driver)) << "build the coredriver target first";
    TempFolder home("url_test");
    const fs::path out = home.Path() / "out.txt";
    const std::string command = "cd '" + home.Path().string() + "' && HOME='" + home.Path().string() +
                                "' XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_STATE_HOME= '" +
                                driver.string() +
                                "' '--expand={urlFix:host:8000} {urlParse:host,scheme://user:pw@h:81/p} "
                                "{urlJoin:scheme://h/d/f.html?a=1&b=2#top,g.html?b=3}' >'" +
                                out.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(out), "shout://host:8000 h:81 scheme://h/d/g.html?a=1&b=3#top\n");
}

// libcurl's URL parser reads generated well-formed http and https URLs; both readings must agree.
TEST(Url, AgreesWithLibcurlOnWellFormedUrls) {
    std::mt19937 random(25);
    auto pick = [&](std::initializer_list<const char *> items) {
        return std::string(items.begin()[random() % items.size()]);
    };
    for (int n = 0; n < 400; ++n) {
        std::string host;
        for (int labels = 1 + random() % 4; labels > 0; --labels)
            host += pick({"a", "web", "x-1", "Example", "b2"}) + (labels > 1 ? "." : "");
        if (random() % 5 == 0)
            host = std::to_string(random() % 256) + "." + std::to_string(random() % 256) + ".0.1";
        const std::string scheme = pick({"http", "https", "HTTP", "Https"});
        const std::string user = random() % 4 == 0 ? pick({"u", "user:pw", "a.b:c-d"}) + "@" : "";
        const std::string port = random() % 3 == 0 ? ":" + std::to_string(1 + random() % 65535) : "";
        const std::string query = random() % 2 == 0 ? "?" + pick({"a=1", "a=1&b=2", "q=x/y:z", "k", "a=%26"}) : "";
        const std::string fragment = random() % 4 == 0 ? "#" + pick({"top", "f/g"}) : "";
        std::string path;
        for (int segments = random() % 4; segments > 0; --segments)
            path += "/" + pick({"d", "file.txt", "a%20b", "x~y", "", "v1.2"});
        // Only a path separator ends a host in this grammar, as in every URL the system writes.
        if (path.empty() && (random() % 2 == 0 || !query.empty() || !fragment.empty()))
            path = "/";
        const std::string url = scheme + "://" + user + host + port + path + query + fragment;

        CURLU *parsed = curl_url();
        ASSERT_EQ(curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0), CURLUE_OK) << url;
        auto part = [&](CURLUPart which, unsigned flags) {
            char *text = nullptr;
            std::string value;
            if (curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr)
                value = text;
            curl_free(text);
            return value;
        };
        EXPECT_EQ(Str_ToLowerCopy(URL_GetProtocol(url)), part(CURLUPART_SCHEME, 0)) << url;
        EXPECT_EQ(std::string(URL_GetHost(url.c_str(), true)), part(CURLUPART_HOST, 0)) << url;
        EXPECT_EQ(std::to_string(URL_GetPort(url.c_str())), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) << url;
        const std::string ourPath(URL_GetPath(url.c_str(), false));
        EXPECT_EQ(ourPath.empty() ? "/" : ourPath, part(CURLUPART_PATH, 0)) << url;
        const std::string_view ourQuery = URL_GetQuery(url.c_str());
        EXPECT_EQ(std::string(ourQuery.empty() ? ourQuery : ourQuery.substr(1)), part(CURLUPART_QUERY, 0)) << url;
        EXPECT_EQ(std::string(URL_GetUsername(url.c_str())), part(CURLUPART_USER, 0)) << url;
        EXPECT_EQ(std::string(URL_GetPassword(url.c_str())), part(CURLUPART_PASSWORD, 0)) << url;
        EXPECT_TRUE(URL_IsSameHost(url.c_str(), (scheme + "://" + host + port + "/other").c_str())) << url;
        curl_url_cleanup(parsed);
    }
}

// Where libcurl would connect, the host, user and password we read are the ones it connects and logs in with, and
// redaction leaves none of its passwords: a table of the forms where a '?', '#', '\\' or '@' could mislead, and the
// seeds of the property's fuzz target. Each URL is judged as written and as a request completes it.
TEST(Url, HostAndCredentialsAgreeWithLibcurl) {
    std::vector<std::string> urls = {
        "http://a#@b/x",
        "http://h#u:p@x/y",
        "http://CORP\\alice:secret@proxy.test:8080/x",
        "http://a?@b/",
        "http://a\\@b/",
        "http://u:p@h:80/",
        "http://u@h",
        "http://:p@h/",
        "http://u:@h/",
        "http://a:b:c@h/",
        "http://u;opt:p@h/",
        "h/x",
        "u:p@h/x",
        "h?x@y/",
        "u:p@h?q",
        "http://[::1]:80/",
        "http://u:p@[::1]:8/",
        "HTTP://U:P@H/",
        "http://u%40:p%3a@h/",
        "http://u:p@h#f@g",
        "http://u:p%@h/",
        "http:///u:p@h/",
        "HTTPS:///u:p@h/",
        "http:/\\u:p@h/",
        "HTTP:/u:p@h/",
        "http:u:p@h/",
        "http:\\\\u:p@h/",
        "http://@h/",
        "http://h%2f@x/",
        "http://a/b@c",
        "http://u:p@h:/x",
        "http://h.",
        "https://user:pw@host:8443/a?b=c#d",
        "/u:p@evil.example/",
        "http://bob:p@ss@host/x",
        "https://h:443?x=http://u:p@evil/",
        "http://h\\x/y",
        "http://h:8080\\x/",
        "ftp://u:p@h/x",
        "file:///u:p@h/",
        "http://%61/",
        "http://1.2.3/",
        "http://[0:0::1]:8/",
    };
    const fs::path seeds = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" / "urlprop_fuzz";
    ASSERT_TRUE(fs::is_directory(seeds)) << seeds;
    size_t seedCount = 0;
    for (const fs::directory_entry &seed : fs::directory_iterator(seeds)) {
        const std::string text = ReadText(seed.path());
        urls.push_back(text.substr(0, text.find('\0')));
        seedCount++;
    }
    EXPECT_GT(seedCount, 0u);
    size_t connected = 0;
    for (const std::string &url : urls) {
        EXPECT_EQ(urlprop::Compare(url), "");
        connected += urlprop::CurlConnects(URL_Fix(url.c_str())) ? 1 : 0;
    }
    // Most of the table is read by libcurl at all, so that the comparison above is not empty.
    EXPECT_GT(connected, urls.size() / 2);
}

} // namespace
