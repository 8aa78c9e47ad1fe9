// The secret rule: which names are secret, and what command lines, log text, URLs, forms and documents show of their
// values.
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/json.h"
#include "core/redactbody.h"
#include "net/url.h"
#include "support/testutil.h"

namespace {

TEST(Redact, SecretNames) {
    const struct {
        const char *name;
        bool secret;
    } rows[] = {
        {"password", true},   {"userPassword", true}, {"PASSWD", true},        {"client-secret", true},
        {"Token", true},      {"access_token", true}, {"Authorization", true}, {"oauth", true},
        {"Set-Cookie", true}, {"cookies", true},      {"credentials", true},   {"key", true},
        {"apiKey", true},     {"api-key", true},      {"API_KEY", true},       {"X-Api-Key", true},
        {"privatekey", true}, {"keys", true},         {"keyId", true},         {"keyValuePairs", true},
        {"monkey", true}, // accepted: a "key" that ends a name counts, lower case or not
        {"keyboard", false},  {"keyword", false},     {"keystore", false},     {"keep", false},
        {"user", false},      {"url", false},         {"verbose", false},      {"", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Redact_IsSecretName(row.name), row.secret) << row.name;
}

TEST(Redact, TextsAndCommandLines) {
    const std::pair<const char *, const char *> rows[] = {
        {"prog --password=hunter2 --user=me", "prog --password=*** --user=me"},
        {"--Token=\"a b\" x", "--Token=\"***\" x"},
        {"\"--client-secret=a b\" --apiKey='k' --keys=", "\"--client-secret=***\" --apiKey='***' --keys="},
        // The value of `--name value` is the next word, unless that is an option; bare pairs count too.
        {"--password hunter2 password=x -key=y", "--password *** password=*** -key=***"},
        {"--api-key 'a b' --token --verbose x", "--api-key '***' --token --verbose x"},
        {"--keep x --keyboard=us", "--keep x --keyboard=us"},
        {"  --debug\t--skin=x  ", "  --debug\t--skin=x  "},
        // Form pairs inside a value of any name are judged pair by pair.
        {"{\"LOGIN\":\"user=me&password=pw1&x=1\"}", "{\"LOGIN\":\"user=me&password=***&x=1\"}"},
        {"v=a&b&token=t", "v=a&b&token=***"},
        {"", ""},
        // URLs anywhere: user info and secret query values.
        {"--url=http://bob:p@ss@h/f?token=t0k&x=1", "--url=http://bob:***@h/f?token=***&x=1"},
        {"Uses proxy env variable http_proxy == 'http://CORP\\alice:s3cr3t@proxy.test:8080'",
         "Uses proxy env variable http_proxy == 'http://CORP\\alice:***@proxy.test:8080'"},
        {"GET /p?a=1&access_token=t HTTP/1.1", "GET /p?a=1&access_token=*** HTTP/1.1"},
        {"see https://ghp_abc@host/x now", "see https://***@host/x now"},
        // A setting shown as "name = value": the '=' stands alone; what follows a quoted value's quote stays.
        {"Changed - ['analytics.key' = 'k'] ['user' = 'me']", "Changed - ['analytics.key' = '***'] ['user' = 'me']"},
        // A header line's value runs to the end of its line.
        {"Cookie: a=1; b=2\nHost: h\nX-Api-Key:\n", "Cookie: ***\nHost: h\nX-Api-Key:\n"},
        // A request macro carries a header's or a cookie's value whatever its name; a brace in the value is kept in.
        {"http://h/f.txt{header:X-Api-Key,k3y}{cookie:sid,v{a}l ue}?x=1",
         "http://h/f.txt{header:X-Api-Key,***}{cookie:sid,***}?x=1"},
        {"{HEADER:Accept,text/plain} {cookie:open", "{HEADER:Accept,***} {cookie:open"},
        {"{headers:x,y} {cookie:nocomma}", "{headers:x,y} {cookie:nocomma}"},
    };
    for (const auto &[text, shown] : rows)
        EXPECT_EQ(Redact_Text(text), shown) << text;
}

TEST(Redact, UrlsAndForms) {
    const std::pair<const char *, const char *> urls[] = {
        {"http://CORP\\alice:s3cr3tpw@proxy.test:8080/x", "http://CORP\\alice:***@proxy.test:8080/x"},
        {"http://u:p@ss@h/x@y?q@r", "http://u:***@h/x@y?q@r"},
        {"https://h/p?Token=a&b=2#access_token=c&d", "https://h/p?Token=***&b=2#access_token=***&d"},
        {"https://h/p?api%5Fkey=a", "https://h/p?api%5Fkey=***"},
        {"https://h/path@x", "https://h/path@x"},
        {"file:///C:/dir/a.txt", "file:///C:/dir/a.txt"},
    };
    for (const auto &[url, shown] : urls)
        EXPECT_EQ(Redact_Url(url), shown) << url;
    EXPECT_EQ(Redact_Url("http://u:p@h/?key=1", "[redacted]"), "http://u:[redacted]@h/?key=[redacted]");

    const std::pair<const char *, const char *> forms[] = {
        {"user=ann&password=hunter2&remember=1", "user=ann&password=***&remember=1"},
        {"API_KEY=k1&Token=t&x=secretive", "API_KEY=***&Token=***&x=secretive"},
        {"passwd=a&pwd_hint=b", "passwd=***&pwd_hint=b"},
        {"password", "password"}, // no value to hide
        {"a=1&&userPassword=", "a=1&&userPassword=***"},
        {"", ""},
    };
    for (const auto &[form, shown] : forms)
        EXPECT_EQ(Redact_Form(form), shown) << form;
}

TEST(Redact, DocumentsKeepNamesAndMaskValues) {
    Dictionary *dict = Dictionary_Create();
    Json json{};
    Json_Init(&json, dict, false);
    ASSERT_TRUE(Json_ParseText(&json, R"({"url": "http://u:pw@h/?token=t", "apiKey": 42, "enabled": true,
        "headers": {"Authorization": "Bearer x", "Accept": "a/b"}, "cookies": ["a", {"b": "c"}],
        "lines": ["Cookie: x", "Host: h"],
        "arguments": ["--user", "me", "--password", "hunter2", "--verbose"],
        "line": "--secret=s --name n", "nested": {"client_secret": "s2", "plain": "p"}, "auth": null,
        "env": [{"key": "DB_PASSWORD", "value": "v1"}, {"value": {"a": "v2"}, "name": "X-Auth"},
                {"key": "PATH", "value": "/bin"}]})"));
    Dictionary_Redact(dict);
    EXPECT_EQ(xjqtest::DescribeDictionary(Dictionary_Unwrap(dict)),
              R"(url:S"http://u:***@h/?token=***",apiKey:S"***",enabled:Btrue,)"
              R"(headers:D{Authorization:S"***",Accept:S"a/b"},cookies:L[S"***",D{b:S"***"}],)"
              R"(lines:L[S"Cookie: ***",S"Host: h"],)"
              R"(arguments:L[S"--user",S"me",S"--password",S"***",S"--verbose"],)"
              R"(line:S"--secret=*** --name n",nested:D{client_secret:S"***",plain:S"p"},auth:N,)"
              R"(env:L[D{key:S"DB_PASSWORD",value:S"***"},D{value:D{a:S"***"},name:S"X-Auth"},)"
              R"(D{key:S"PATH",value:S"/bin"}])");
    Dictionary_Release(&dict);
    Dictionary_Redact(nullptr);
}

// The user info of a URL in every form it is written in, with the web tier's URL reader and with the core's own (as
// programs without that tier, and lines logged before it starts, have it): one or three slashes, "\\" behind the
// scheme (libcurl then reads the scheme as the user), and no scheme at all, as a proxy is set.
TEST(Redact, UserInfoInEveryForm) {
    const std::pair<const char *, const char *> rows[] = {
        {"GET http:/u:pw@h/?b=http://c", "GET http:/u:***@h/?b=http://c"},
        {"https:///u:pw@h/", "https:///u:***@h/"},
        {"url=http:\\u:pw@h/x", "url=http:***@h/x"},
        {"http:/\\al:pw@h/", "http:/\\al:***@h/"},
        {"proxy jack:pw@127.0.0.1:9", "proxy jack:***@127.0.0.1:9"},
        {"http_proxy=jack:pw@127.0.0.1:9", "http_proxy=jack:***@127.0.0.1:9"},
        {"(u:p@h/x?q=http://v:w@z)", "(u:***@h/x?q=http://v:w@z)"},
        {"http:/u:pw@h/a=b C:/token=abc", "http:/u:***@h/a=b C:/token=***"},
        {"u:p=w@h http:/u:p=w@h/", "u:***@h http:/u:***@h/"},
        {"url =u:p\\w=x&y@h/x =t:p;q@h", "url =u:***@h/x =t:***@h"},
        {"http://u:pw@h/password:", "http://u:***@h/password:"},
        // No password to hide: a mail address, a time, a path.
        {"mail ann@example.com at 12:30 in C:/dir/a@b", "mail ann@example.com at 12:30 in C:/dir/a@b"},
    };
    static constexpr RedactUrlOps web = {URL_GetUserInfo, URL_Decode};
    for (const RedactUrlOps *ops : {&web, static_cast<const RedactUrlOps *>(nullptr)}) {
        Redact_SetUrlOps(ops);
        for (const auto &[text, shown] : rows)
            EXPECT_EQ(Redact_Text(text), shown) << text << (ops == nullptr ? " (core reader)" : "");
        EXPECT_EQ(Redact_Url("jack:pw@127.0.0.1:9"), "jack:***@127.0.0.1:9");
        EXPECT_EQ(Redact_Url("http:/u:pw@h/?b=http://c"), "http:/u:***@h/?b=http://c");
    }
    Redact_SetUrlOps(&web);
}

// A reader's trace shows one scalar a line, apart from its name's pair and its option: the value of a pair, the item
// after a secret option at the same path, and values at secret paths are masked; the rest reads as text.
TEST(Redact, ReaderTraceValues) {
    std::string option;
    const std::tuple<const char *, const char *, const char *> rows[] = {
        {"start\\key", "DB_PASSWORD", "***"}, // a key or a pair's name: the trace cannot tell yet
        {"start\\value", "v1", "***"},
        {"a\\password", "p", "***"},
        {"a\\arguments", "--token", "--token"},
        {"a\\arguments", "t0k", "***"},
        {"a\\arguments", "--secret=s", "--secret=***"},
        {"a\\arguments", "plain", "plain"},
        {"a\\arguments", "--token", "--token"},
        {"a\\other", "not-after-the-option", "not-after-the-option"},
        // A reader that numbers a list's elements: the next element is the option's value, a later one is not.
        {"b\\args\\0", "--password", "--password"},
        {"b\\args\\1", "p4ss", "***"},
        {"b\\args\\9", "--password", "--password"},
        {"b\\args\\10", "p4ss", "***"},
        {"b\\args\\11", "plain", "plain"},
        {"b\\args\\12", "--password", "--password"},
        {"b\\other\\13", "elsewhere", "elsewhere"},
        {"a\\url", "http://u:pw@h/{cookie:s,c}", "http://u:***@h/{cookie:s,***}"},
        // A body handed over in base64 is unreadable here; names and digests are not base64 blocks.
        {"call\\postData", "eyJwYXNzd29yZCI6InB3In0=", "[24 characters of base64]"},
        {"a\\digest", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"a\\name", "SomeLongerIdentifierName", "SomeLongerIdentifierName"},
    };
    for (const auto &[path, value, shown] : rows)
        EXPECT_EQ(Redact_PathValue(path, value, option), shown) << path << " " << value;
}

// A body is judged by what it holds, not by the type it was sent with: JSON sent as text or with no type, XML, a
// form without its type; what cannot be read is replaced whole.
TEST(Redact, BodiesOfAnyType) {
    const std::tuple<const char *, std::string, const char *> rows[] = {
        {"application/json", R"({"user":"me","password":"pw1"})", R"({"user":"me","password":"***"})"},
        {"text/plain;charset=UTF-8", R"({"token":"t1","n":[1]})", R"({"token":"***","n":[1]})"},
        {"", R"( [{"key":"DB_PASSWORD","value":"v1"}])", R"([{"key":"DB_PASSWORD","value":"***"}])"},
        {"text/json", R"({"a":{"apiKey":"k1"}})", R"({"a":{"apiKey":"***"}})"},
        {"text/plain", R"({"password":"cut)", "[16 bytes of a JSON body that does not parse by itself]"},
        {"application/xml",
         "<?xml version=\"1.0\"?><login user=\"me\" token='t2'><password> pw2 </password>"
         "<name>n</name><secret/></login>",
         "<?xml version=\"1.0\"?><login user=\"me\" token='***'><password>***</password><name>n</name>"
         "<secret/></login>"},
        {"", "user=me&password=pw3", "user=me&password=***"},
        {"application/x-www-form-urlencoded", "a=1&client_secret=s4", "a=1&client_secret=***"},
        {"text/plain", "login --password pw5\nAuthorization: Bearer b6", "login --password ***\nAuthorization: ***"},
        {"application/octet-stream", "pw7", "[3 bytes of a body that is not text]"},
        {"", std::string("a\0b", 3), "[3 bytes of a body that is not text]"},
        {"text/plain", "", ""},
    };
    for (const auto &[type, body, shown] : rows)
        EXPECT_EQ(Redact_Body(type, body), shown) << type << " " << body;
}

} // namespace
