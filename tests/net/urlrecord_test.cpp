// The URL record: what libcurl's parser reads of a text (host as resolved, port, credentials), references resolved
// against a record, documents joined from a base as a folder, and the one printable form.
#include "net/urlrecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Parts {
    std::string scheme, host, user, password;
    int32_t port;
};

Parts Read(const UrlRecord *record) {
    return {UrlRecord_GetScheme(record), UrlRecord_GetHost(record), UrlRecord_GetUser(record),
            UrlRecord_GetPassword(record), UrlRecord_GetPort(record)};
}

TEST(UrlRecord, HostsAreReadAsLibcurlResolvesThem) {
    const struct {
        const char *text;
        const char *host;
        int32_t port;
        bool local;
        const char *authority;
    } rows[] = {
        {"http://2130706433/", "127.0.0.1", 80, true, "127.0.0.1"},
        {"http://127.1:8080/", "127.0.0.1", 8080, true, "127.0.0.1:8080"},
        {"http://0x7f.1/", "127.0.0.1", 80, true, "127.0.0.1"},
        {"http://127.0.0.%31/", "127.0.0.1", 80, true, "127.0.0.1"},
        {"http://%31%32%37.0.0.1:08080/", "127.0.0.1", 8080, true, "127.0.0.1:8080"},
        {"https://LocalHost/", "localhost", 443, true, "localhost"},
        {"http://intr%61net.corp/", "intranet.corp", 80, false, "intranet.corp"},
        {"http://a\\@127.0.0.2/", "127.0.0.2", 80, false, "127.0.0.2"},
        {"http:/127.0.0.1:9/x", "127.0.0.1", 9, true, "127.0.0.1:9"},
        {"h.test:8080/x", "h.test", 8080, false, "h.test:8080"}, // no scheme: read as a transfer reads it
        {"http://u:p@[::1]:81/", "[::1]", 81, false, "[::1]:81"},
    };
    for (const auto &row : rows) {
        UrlRecord *record = UrlRecord_Create(row.text);
        ASSERT_NE(record, nullptr) << row.text;
        EXPECT_EQ(UrlRecord_GetHost(record), row.host) << row.text;
        EXPECT_EQ(UrlRecord_GetPort(record), row.port) << row.text;
        EXPECT_EQ(UrlRecord_IsLocalHost(record), row.local) << row.text;
        EXPECT_EQ(UrlRecord_GetAuthority(record), row.authority) << row.text;
        UrlRecord_Delete(&record);
        EXPECT_EQ(record, nullptr);
    }
    for (const char *refused : {"", "http://h:8o/", "http://{x}/", "http://h/a b", "//h/x"})
        EXPECT_EQ(UrlRecord_Create(refused), nullptr) << refused;
    for (const auto &[written, resolved] : {std::pair{"2130706433", "127.0.0.1"}, std::pair{"0xA.1:80", "10.0.0.1"},
                                            std::pair{"Intr%61net", "intranet"}, std::pair{"a/b@c", "a/b@c"}})
        EXPECT_EQ(UrlRecord_ResolvedHost(written), resolved) << written;
}

// Credentials are the record's own: decoded as libcurl logs in with them, never in its printable form; a reference to
// another server carries none of the base's.
TEST(UrlRecord, CredentialsStayInTheRecord) {
    UrlRecord *record = UrlRecord_Create("http://al%40corp:S3c%3Aret@h.test:81/p?token=abc&x=1");
    ASSERT_NE(record, nullptr);
    const Parts parts = Read(record);
    EXPECT_EQ(parts.user, "al@corp");
    EXPECT_EQ(parts.password, "S3c:ret");
    EXPECT_TRUE(UrlRecord_HasUserInfo(record));
    const std::string redacted = UrlRecord_GetRedacted(record);
    EXPECT_EQ(redacted.find("al%40corp"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("S3c"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("abc"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find("h.test:81/p"), std::string::npos) << redacted;

    const struct {
        const char *reference;
        const char *text;
        bool sameOrigin;
    } rows[] = {
        {"/x", "http://al%40corp:S3c%3Aret@h.test:81/x", true},
        {"q", "http://al%40corp:S3c%3Aret@h.test:81/q", true},
        {"http://other.test/x", "http://other.test/x", false},
        {"//other.test/x", "http://other.test/x", false},
        {"https://h.test:81/x", "https://h.test:81/x", false},
        {"http://h.test:82/x", "http://h.test:82/x", false},
    };
    for (const auto &row : rows) {
        UrlRecord *next = UrlRecord_Resolve(record, row.reference);
        ASSERT_NE(next, nullptr) << row.reference;
        EXPECT_EQ(UrlRecord_GetText(next), row.text) << row.reference;
        EXPECT_EQ(UrlRecord_SameOrigin(record, next), row.sameOrigin) << row.reference;
        UrlRecord_Delete(&next);
    }
    EXPECT_EQ(UrlRecord_Resolve(record, "http:\\\\other.test\\x"), nullptr);
    UrlRecord_Delete(&record);
}

// A repository's base is a folder whether or not it ends in '/'; its query goes with every document, its fragment
// with none; a name cannot leave it for another server.
TEST(UrlRecord, DocumentsAreJoinedFromTheBaseAsAFolder) {
    const struct {
        const char *base;
        const char *name;
        const char *url; // empty: refused
    } rows[] = {
        {"http://127.0.0.1:8000/", "catalog.json", "http://127.0.0.1:8000/catalog.json"},
        {"http://127.0.0.1:8000", "catalog.json", "http://127.0.0.1:8000/catalog.json"},
        {"http://127.0.0.1:08000/repo", "pieces/a.bin", "http://127.0.0.1:8000/repo/pieces/a.bin"},
        {"http:/127.0.0.1:8000/repo/", "a.bin", "http://127.0.0.1:8000/repo/a.bin"},
        {"https://h.test/repo/?sig=1#top", "a.bin", "https://h.test/repo/a.bin?sig=1"},
        {"https://h.test/repo", "", "https://h.test/repo/"},
        {"http://127.0.0.1:8000catalog.json", "x", ""},
        {"not a url", "x", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(UrlRecord_JoinAsFolder(row.base, row.name), row.url) << row.base << " + " << row.name;
    for (const auto &[text, web] : {std::pair{"http:/h/x", true}, std::pair{"HTTPS:h", true},
                                    std::pair{"file:///x", false}, std::pair{"./http/x", false},
                                    std::pair{"/tmp/http:/x", false}})
        EXPECT_EQ(UrlRecord_IsWebText(text), web) << text;
}

} // namespace
