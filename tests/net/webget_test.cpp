// Web words and header text: the error, status and method tables with the error-message rule, header lines and
// parameters, status lines, Range and Content-Range values, and header blocks as a Dictionary and back; the web
// settings: redirect rules, macros, their announcement and relay, and the error-report filter.
#include "net/webget.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/auth.h"
#include "crypto/certstorei.h"
#include "crypto/certstorenull.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/testutil.h"

using namespace xjqtest;

namespace {

// An int32 code is looked up in two separate tables, one for short names and one for status texts.
// The message takes the status text if there is one and falls back to the name, so 404 gives
// "Object not found", 992 has no status text and gives "XML", and 418, which is in neither table,
// gives "Unknown".
TEST(WebGetWords, TablesAndMessages) {
    struct Case {
        int32_t code;
        const char *name;
        const char *status;
        const char *message;
    };
    const Case cases[] = {
        {404, "Unknown", "Object not found", "Object not found"},
        {302, "Unknown", "Moved temporarily", "Moved temporarily"},
        {950, "Connect", "Unable to connect", "Unable to connect"},
        {987, "JSON", "JSON error", "JSON error"},
        {988, "VCDiff", "Error deflating vcdiff content", "Error deflating vcdiff content"},
        {990, "Unknown", "Request incomplete", "Request incomplete"},
        {991, "Unknown", "Retry", "Retry"},
        {992, "XML", "Unknown", "XML"},
        {993, "YAML", "Unknown", "YAML"},
        {418, "Unknown", "Unknown", "Unknown"},
        {599, "Unknown", "Unknown", "Unknown"},
        {-1, "Unknown", "Unknown", "Unknown"},
    };
    // The code is streamed into each expectation because the loop shares the same source lines
    // among its rows; without it a failure would not tell which row broke.
    for (const Case &c : cases) {
        EXPECT_STREQ(WebGet_GetErrorName(c.code), c.name) << c.code;
        EXPECT_STREQ(WebGet_GetStatusText(c.code), c.status) << c.code;
        EXPECT_EQ(WebGet_GetErrorMessage(c.code, 0), c.message) << c.code;
    }
    EXPECT_STREQ(WebGet_GetStatusText(994), "Unknown");
    // For 994 the message depends on the second argument, which is read as a curl result code and
    // given curl's own text.
    EXPECT_EQ(WebGet_GetErrorMessage(994, CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    // Second arguments below and above the range of curl codes must end in the same text, so an
    // arbitrary number can be passed without a range check by the caller.
    EXPECT_EQ(WebGet_GetErrorMessage(994, -5), WebGet_GetErrorMessage(994, 100000));
    // For 964 the second argument selects from another set of texts, so the same number means
    // different things under 964 and 994.
    EXPECT_EQ(WebGet_GetErrorMessage(964, 2), "Missing");
    EXPECT_EQ(WebGet_GetErrorMessage(964, 5), "AccessDenied");

    // Either argument alone is enough to fail: a 404 without an error code, or error 994 although
    // the status is 200.
    EXPECT_TRUE(WebGet_HasFailed(0, 404));
    EXPECT_TRUE(WebGet_HasFailed(994, 200));
    // 304 lies between the two predicates, being neither failed nor succeeded. Code that treats
    // "not failed" as "succeeded" would therefore go wrong on it.
    EXPECT_FALSE(WebGet_HasFailed(0, 304));
    EXPECT_FALSE(WebGet_HasSucceeded(0, 304));
    EXPECT_TRUE(WebGet_HasSucceeded(0, 204));
}

// Names are matched whole and without regard to letter case, so "gEt" is found while "GE" and
// "GETX" are not. An unknown or empty name gives id 0; in the other direction an id outside the
// table, negative ones included, gives "UNKNOWN" instead of a null pointer.
TEST(WebGetWords, Methods) {
    for (const char *name : {"GET", "get", "gEt"})
        EXPECT_EQ(WebGet_GetMethodId(name), WebMethod_Get) << name;
    EXPECT_EQ(WebGet_GetMethodId("options"), WebMethod_Options);
    for (const char *name : {"GETX", "GE", "PATCH", ""})
        EXPECT_EQ(WebGet_GetMethodId(name), 0) << name;
    EXPECT_STREQ(WebGet_GetMethodName(4), "DELETE");
    EXPECT_STREQ(WebGet_GetMethodName(7), "UNKNOWN");
    EXPECT_STREQ(WebGet_GetMethodName(-1), "UNKNOWN");
}

// The header tests share this block. Its oddities are deliberate: two blanks after a colon and one
// at the line's end, a blank before a colon, a lower-case name, a quoted parameter holding a
// blank, and a header with no value. Tidying it would empty several checks of their meaning.
const char kResponse[] = "HTTP/1.1 206 Partial Content\r\n"
                         "Content-Type:  text/html \r\n"
                         "X-Spaced : no\r\n"
                         "content-range: bytes 0-499/1234\r\n"
                         "Content-Disposition: attachment; filename=\"a b.txt\"; size=12\r\n"
                         "Empty:\r\n"
                         "\r\n";

TEST(WebGetHeaders, LinesAndValues) {
    // The value comes back trimmed, while the line below it keeps its blanks and loses just the
    // line end. Both lookups ignore letter case.
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "content-type"), std::optional<std::string_view>("text/html"));
    EXPECT_EQ(WebGet_FindHeaderLine(kResponse, "CONTENT-TYPE"), "Content-Type:  text/html ");
    // A blank before the colon is no match, and neither is a name that only begins another.
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "X-Spaced"), std::nullopt);
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "Content"), std::nullopt);
    // A header that is present but empty yields an engaged optional with an empty view, which
    // differs from nullopt for an absent one. FindHeaderLine reports absence by an empty view
    // instead.
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "Empty"), std::optional<std::string_view>(""));
    EXPECT_EQ(WebGet_FindHeaderLine(kResponse, "Missing").size(), 0u);
    // Lines ended by a lone LF or a lone CR are read too, and a last line without its end.
    for (const char *block : {"A: 1\nB: 2\n", "A: 1\rB: 2\r\n", "A: 1\r\nB: 2", "A: 1\n\nB: 2\r"})
        EXPECT_EQ(WebGet_FindHeaderValue(block, "b"), std::optional<std::string_view>("2")) << block;
    // The end of a line is its first CR, even when an LF comes later.
    EXPECT_EQ(WebGet_FindHeaderLine("A: 1\rx\nB: 2", "A"), "A: 1");

    // Splitting stops at the first line end, so "Next: x" does not leak into the value, and both
    // blanks and tabs are trimmed around it.
    const WebHeaderPair pair = WebGet_SplitHeaderLine("Name:\t value \t\r\nNext: x");
    EXPECT_EQ(pair.key, "Name");
    EXPECT_EQ(pair.value, "value");
    // Malformed lines are not an error here: a line that starts with the colon has an empty key,
    // and one without a colon has an empty value.
    EXPECT_EQ(WebGet_SplitHeaderLine(":x").key, "");
    EXPECT_EQ(WebGet_SplitHeaderLine("no colon").value, "");

    const std::string_view disposition = *WebGet_FindHeaderValue(kResponse, "Content-Disposition");
    // Surrounding quotes are removed from the value. Unlike header names, parameter names are
    // compared with their letter case, so "FileName" below does not find "filename".
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "filename", ';'), std::optional<std::string_view>("a b.txt"));
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "size", ';'), std::optional<std::string_view>("12"));
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "FileName", ';'), std::nullopt);
    // A single quote mark is not a pair, so it stays as the value instead of being stripped to
    // nothing or read past its end.
    EXPECT_EQ(WebGet_FindHeaderParameter("realm='x', q=\"", "q", ','), std::optional<std::string_view>("\""));

    std::string_view text = "  Basic realm=\"r\", charset=UTF-8";
    // The same variable serves as input and as the place for the rest, so a repeated call walks
    // the list. The text is cut at ',' and '=' but not at blanks, which is why the scheme word
    // stays in the key "Basic realm".
    WebHeaderPair first = WebGet_NextHeaderParameter(&text, &text, ',');
    EXPECT_EQ(first.key, "Basic realm");
    EXPECT_EQ(first.value, "r");
    // The rest may be null when the caller wants no further parameter.
    WebHeaderPair second = WebGet_NextHeaderParameter(&text, nullptr, ',');
    EXPECT_EQ(second.key, "charset");
    EXPECT_EQ(second.value, "UTF-8");
}

TEST(WebGetHeaders, StatusLines) {
    // The returned line includes its CR LF. An empty result stands both for text without a line
    // end and for a line holding nothing else, so a caller cannot tell these two apart.
    EXPECT_EQ(WebGet_GetFirstLine(kResponse), "HTTP/1.1 206 Partial Content\r\n");
    EXPECT_EQ(WebGet_GetFirstLine("\r\nX"), "");
    EXPECT_EQ(WebGet_GetFirstLine("no line end"), "");

    struct Case {
        const char *line;
        int32_t code;
        bool ok;
    };
    // The number is stored even when the call returns false: "099" gives 99 and "-404 x" gives
    // -404, both refused as status codes. With no number, or one too large for 32 bits, 0 is
    // stored. Text directly behind the digits, as in "404Not Found", does not spoil the code.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200, true},
        {"HTTP/1.1 099", 99, false},
        {"HTTP/1.1 -404 x", -404, false},
        {"HTTP/1.1 x", 0, false},
        {"HTTP/1.1", 0, false},
        {"HTTP/1.1 99999999999 x", 0, false},
        {"HTTP/1.1 404Not Found", 404, true},
    };
    for (const Case &c : cases) {
        // No row expects -7, so an output left unwritten on a failing path shows up as a mismatch.
        int32_t code = -7;
        EXPECT_EQ(WebGet_ParseStatusCode(c.line, &code), c.ok) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
    // The phrase is what follows the code, without the line end; a status line that stops after
    // the code gives an empty phrase.
    EXPECT_EQ(WebGet_GetReasonPhrase("HTTP/1.1 404 Not Found"), "Not Found");
    EXPECT_EQ(WebGet_GetReasonPhrase("HTTP/1.1 404 Not Found\r\n"), "Not Found");
    EXPECT_EQ(WebGet_GetReasonPhrase("HTTP/1.1 404"), "");
}

TEST(WebGetHeaders, Ranges) {
    struct Case {
        const char *value;
        bool ok;
        int64_t start;
        int64_t end;
    };
    // An end of -1 means open: "bytes=500-" runs to the end of the content, and "bytes=-500" gives
    // start -500 for the last 500 bytes. Of several ranges just the first is returned, so
    // "bytes=0-1,5-6" yields 0 to 1. A reversed range such as 9-3 is refused but leaves its start,
    // 9, in the output.
    const Case ranges[] = {
        {"bytes=0-499", true, 0, 499}, {"bytes=500-", true, 500, -1}, {"bytes=-500", true, -500, -1},
        {"bytes=9-3", false, 9, -1},   {"bytes=0-1,5-6", true, 0, 1}, {"Bytes= 7-7 ", true, 7, 7},
        {"bytes=500", false, 500, -1}, {"bytes=", false, 0, -1},      {"items=0-1", false, 0, -1},
        {"bytes=0-1x", false, 0, -1},  {"bytes=-", false, 0, -1},     {"bytes=99999999999999999999-", false, 0, -1},
    };
    for (const Case &c : ranges) {
        // Both outputs begin with a value that no row expects, which exposes a path that forgets
        // to write them.
        int64_t start = 11;
        int64_t end = 11;
        EXPECT_EQ(WebGet_ParseRange(c.value, &start, &end), c.ok) << c.value;
        EXPECT_EQ(start, c.start) << c.value;
        // The start is checked for refused rows too, the end just for accepted ones; the -1 in a
        // refused row is a filler and promises nothing.
        if (c.ok) {
            EXPECT_EQ(end, c.end) << c.value;
        }
    }

    struct ContentCase {
        const char *value;
        bool ok;
        int64_t start;
        int64_t end;
        int64_t total;
    };
    // "*" in place of the range gives 0 and -1, and "*" in place of the total gives -1 for
    // unknown. A missing total, trailing characters, a negative number or an end before the start
    // make the value invalid, though a blank behind the dash is tolerated.
    const ContentCase contents[] = {
        {"bytes 0-499/1234", true, 0, 499, 1234}, {"bytes */1234", true, 0, -1, 1234},
        {"bytes */*", true, 0, -1, -1},           {"bytes 0-499/*", true, 0, 499, -1},
        {"bytes 0- 499/10", true, 0, 499, 10},    {"bytes 0-499", false, 0, -1, -1},
        {"bytes 0-499/", false, 0, -1, -1},       {"bytes 0-499/12x", false, 0, -1, -1},
        {"bytes 5-4/10", false, 5, 4, 10},        {"bytes -1-4/10", false, 0, -1, -1},
        {"bytes */-1", false, 0, -1, -1},         {"0-499/1234", false, 0, -1, -1},
    };
    for (const ContentCase &c : contents) {
        int64_t start = 11;
        int64_t end = 11;
        int64_t total = 11;
        EXPECT_EQ(WebGet_ParseContentRangeValue(c.value, &start, &end, &total), c.ok) << c.value;
        // Outputs are compared for accepted values alone, so callers should not rely on what a
        // refused one leaves behind.
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.value;
            EXPECT_EQ(end, c.end) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }

    int64_t start = 9;
    int64_t end = 9;
    // This variant takes a whole header block and finds the Content-Range line itself, here
    // written in lower case.
    EXPECT_TRUE(WebGet_ParseContentRange(kResponse, &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 499);
    // Without that header both outputs are reset to 0, so the 0 and 499 from the call before do
    // not survive. A result of 0 and 0 has to be read together with the return value, since it
    // could also mean the first byte.
    EXPECT_FALSE(WebGet_ParseContentRange("HTTP/1.1 200 OK\r\n\r\n", &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
}

// Each row is parsed to a dictionary, described as text and formatted again. In the description S
// is a string, L a list, D a dictionary and X an entry without a value. The first line becomes a
// list of its words without a key, and cookies become a nested dictionary, each split at its first
// '=' so that "b=x==" keeps the value "x==". The way back is not byte for byte: cookies are joined
// by ";" without a blank, and an empty header gains a blank behind its colon.
TEST(WebGetHeaders, BlockAsDictionaryAndBack) {
    const struct {
        const char *block, *tree, *formatted;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: example\r\nCookie: a=1; b=x==\r\nX-Flag:\r\n\r\n",
         R"(L[S"GET",S"/",S"HTTP/1.1"],Host:S"example",Cookie:D{a:S"1",b:S"x=="},X-Flag:X)",
         "GET / HTTP/1.1\r\nHost: example\r\nCookie: a=1;b=x==\r\nX-Flag: \r\n\r\n"},
        // Names may begin with '.' or '#' (both are token characters).
        {"GET / HTTP/1.1\r\n.x-a: 1\r\n#b: 2\r\nCookie: .c=3; #d=4\r\n\r\n",
         R"(L[S"GET",S"/",S"HTTP/1.1"],.x-a:S"1",#b:S"2",Cookie:D{.c:S"3",#d:S"4"})",
         "GET / HTTP/1.1\r\n.x-a: 1\r\n#b: 2\r\nCookie: .c=3;#d=4\r\n\r\n"},
    };
    for (const auto &row : rows) {
        Dictionary *dict = Dictionary_Create();
        EXPECT_TRUE(WebGet_ParseHeaders(row.block, dict, true));
        EXPECT_EQ(DescribeDictionary(dict), row.tree);
        EXPECT_EQ(WebGet_FormatHeaders(dict), row.formatted);
        EXPECT_TRUE(Dictionary_GetAttributeMode(dict)) << "the caller's mode is left as it was";
        Dictionary_Release(&dict);
    }
    Dictionary *dict = nullptr;

    // Without the first-line flag the first line is a header too; text behind the last CR LF is not read.
    dict = Dictionary_Create();
    // Here the blank before the colon is trimmed from the key, although the header lookup treats
    // such a name as no match. A line without a colon is kept as an entry without a value.
    EXPECT_TRUE(WebGet_ParseHeaders("Name : v\r\nloose line\r\n\r\ntail: x", dict, false));
    EXPECT_EQ(DescribeDictionary(dict), R"(Name:S"v",loose line:X)");
    Dictionary_Release(&dict);
}

// A value with a CR LF would turn into a header line of its own in the block, so the whole entry
// is dropped, not cut. A ';' inside a cookie value would likewise start another cookie; with its
// sole cookie refused, the Cookie header disappears too. The headers around them are still
// written.
TEST(WebGetHeaders, FormatLeavesOutLineBreaks) {
    Dictionary *dict = Dictionary_Create();
    Dictionary_AddString(dict, "Good", "1", nullptr);
    Dictionary_AddString(dict, "Bad", "x\r\nInjected: yes", nullptr);
    Dictionary *cookies = nullptr;
    Dictionary_AddDictionary(dict, "Cookie", &cookies, nullptr);
    Dictionary_AddString(cookies, "s", "1;admin=1", nullptr);
    Dictionary_AddString(dict, "Also", "2", nullptr);
    std::string block;
    ConsoleLog([&] { block = WebGet_FormatHeaders(dict); });
    EXPECT_EQ(block, "Good: 1\r\nAlso: 2\r\n\r\n");
    Dictionary_Release(&dict);
}

// Names are matched in any letter case and also inside longer names, so X-Authorization-Hint is
// hidden as well. In URLs just the secret part goes: the token in the query and the password in
// the Referer, while "a=1" and the user name stay. Each line keeps its own ending, CR LF or LF,
// but "Set-Cookie:s=2" gains a blank behind the colon.
TEST(WebGetHeaders, SecretValuesHidden) {
    const std::string block = "POST /p?a=1&token=t2 HTTP/1.1\r\nauthorization: Bearer t\r\nProxy-Authorization: Basic "
                              "u\r\nCookie: a=1\r\nX-API-KEY: k\r\nX-Authorization-Hint: h\r\nSet-Cookie:s=2\n"
                              "Referer: http://u:pw@r/\r\nHost: h\r\n\r\n";
    EXPECT_EQ(WebGet_HideSecretHeaders(block),
              "POST /p?a=1&token=*** HTTP/1.1\r\nauthorization: ***\r\nProxy-Authorization: ***\r\nCookie: ***\r\n"
              "X-API-KEY: ***\r\nX-Authorization-Hint: ***\r\nSet-Cookie: ***\nReferer: http://u:***@r/\r\n"
              "Host: h\r\n\r\n");
    EXPECT_EQ(WebGet_HideSecretHeaders("Cookie"), "Cookie"); // a line without a colon is no header
    EXPECT_EQ(WebGet_HideSecretHeaders(""), "");
}

TEST(WebGetHeaders, ViewSearches) {
    // The result is an index into the whole view, not an offset from the start position, and -1
    // means that nothing was found. Starting at the view's length, as the last case does, is
    // allowed.
    EXPECT_EQ(StrView_FindFirstNotOf("  \tx", " \t", 0), 3);
    EXPECT_EQ(StrView_FindFirstNotOf("   ", " ", 0), -1);
    EXPECT_EQ(StrView_FindFirstNotOf("ab", "", 2), -1);
}

} // namespace

// ---- Web settings ----

// Records every "RedirectChanged" this process sees.
struct Announcements {
    // Payloads are stored as text because the tests release or change the dictionaries after
    // firing, so a kept pointer would not show what was announced.
    std::vector<std::string> payloads;
};

bool RecordChange(void *user, const char *, const char *, const char *, Dictionary *info) {
    static_cast<Announcements *>(user)->payloads.push_back(DescribeDictionary(info));
    return true;
}

// Each test runs with freshly started settings. The notification center comes up first and goes
// down last, with the authentication settings inside it and the web settings innermost; TearDown
// mirrors that order and removes the observer before the center it is registered with stops.
class WebSettingsTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        StartNotificationCenter();
        Auth_Start();
        ASSERT_TRUE(WebGet_Init());
        NotificationCenter_AddObserver(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, &seen, RecordChange);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, &seen, RecordChange);
        // Some tests shut the settings down themselves, and a second shutdown is fatal.
        if (WebGet_IsInitialized())
            WebGet_Shutdown();
        Auth_Stop();
        StopNotificationCenter();
        LogFileTest::TearDown();
    }
    // Adds a mutable rule on web requests with the substitute options named.
    static bool Add(const char *name, const char *pattern, const char *replacement, const char *substitute = "",
                    int32_t flags = 0, bool isMutable = true) {
        // The compile options are fixed at 0 here; tests that need other ones call
        // WebGet_AddRedirect directly.
        return WebGet_AddRedirect(name, flags, isMutable, pattern, replacement, 0,
                                  WebGet_ParseOptionNames(RedirectOptions_Substitute, substitute));
    }
    // Joins the names in stored order, each followed by ";", so that a test can check which rules
    // exist and their order in one comparison. Returning true from the callback keeps the walk
    // going.
    static std::string RuleNames() {
        Dictionary *rules = Dictionary_Create();
        WebGet_GetRedirectDictionary(rules);
        std::string names;
        Dictionary_ForEachKey(rules, &names, [](void *user, const char *key) {
            *static_cast<std::string *>(user) += std::string(key) + ";";
            return true;
        });
        Dictionary_Release(&rules);
        return names;
    }
    Announcements seen;
};

TEST_F(WebSettingsTest, RulesUpdateInPlaceUnlessImmutable) {
    ASSERT_TRUE(Add("Rule", "old", "new"));
    ASSERT_TRUE(Add("second", "x", "y"));
    // Another letter case updates the rule where it stands and keeps its stored name.
    EXPECT_TRUE(Add("RULE", "^http://a/", "http://b/", "", 0, false));
    // The order matters because rules are applied in it; an update that removed and appended the
    // rule would give "second;Rule;".
    EXPECT_EQ(RuleNames(), "Rule;second;");
    EXPECT_EQ(WebGet_RedirectUrl(0, "http://a/old"), "http://b/old");
    // Now immutable: neither overwritten nor removed by name, but cleared with everything.
    EXPECT_FALSE(Add("rule", "a", "b"));
    EXPECT_FALSE(WebGet_RemoveRedirect("rule"));
    EXPECT_EQ(WebGet_RedirectUrl(0, "http://a/old"), "http://b/old");
    EXPECT_TRUE(WebGet_RemoveRedirect("SECOND"));
    EXPECT_FALSE(WebGet_RemoveRedirect("second"));
    EXPECT_EQ(RuleNames(), "Rule;");
    const std::string log = TakeLog();
    // The two messages name the rule differently: the overwrite logs the stored "Rule", the
    // removal logs the "rule" it was asked for.
    EXPECT_NE(log.find("Attempted to overwrite immutable redirect (Rule)"), std::string::npos) << log;
    EXPECT_NE(log.find("Attempted to remove immutable redirect (rule)"), std::string::npos) << log;
    EXPECT_TRUE(WebGet_ClearRedirectsAndMacros());
    EXPECT_EQ(RuleNames(), "");
}

TEST_F(WebSettingsTest, RefusedRulesLeaveNoTrace) {
    ASSERT_TRUE(Add("keep", "^http://k/", "http://kept/"));
    EXPECT_FALSE(Add("broken", "(unclosed", "x"));
    // A pattern that does not compile must not damage the rule already stored under that name; the
    // rewrite below still uses the old one.
    EXPECT_FALSE(Add("keep", "[", "x"));
    // Options from scripts that do not fit 32 unsigned bits are refused, not narrowed.
    EXPECT_FALSE(WebGet_AddRedirect("signed", 0, true, "a", "b", -1, 0));
    EXPECT_FALSE(WebGet_AddRedirect("wide", 0, true, "a", "b", 0x100000000LL, 0));
    EXPECT_EQ(RuleNames(), "keep;");
    EXPECT_EQ(WebGet_RedirectUrl(0, "http://k/x"), "http://kept/x");
    // The name refused earlier is still free, so the corrected pattern can be added under it.
    EXPECT_TRUE(Add("broken", "^http://b/", "http://fixed/"));
    EXPECT_EQ(WebGet_RedirectUrl(0, "http://b/1"), "http://fixed/1");
    EXPECT_NE(TakeLog().find("Failed to compile regex redirect (broken:"), std::string::npos);
}

TEST_F(WebSettingsTest, RewritesInOrderWithTheirOptions) {
    struct Row {
        const char *rules[2][3]; // name, pattern, replacement; the substitute options of each rule below
        const char *options[2];
        int32_t requestFlags;
        const char *url;
        const char *expected;
        bool rewritten;
    };
    const Row rows[] = {
        // The second rule sees the first one's output.
        {{{"one", "http://a/", "http://b/"}, {"two", "http://b/", "http://c/"}},
         {"", ""},
         0,
         "http://a/x",
         "http://c/x",
         true},
        // Without Global only the first match is replaced.
        {{{"one", "o", "0"}, {"", "", ""}}, {"", ""}, 0, "http://foo/", "http://f0o/", true},
        {{{"one", "o", "0"}, {"", "", ""}}, {"Global", ""}, 0, "http://foo/", "http://f00/", true},
        // DupNames is refused by every substitution; the other rule still runs.
        {{{"dup", "a", "b"}, {"two", "x", "y"}}, {"DupNames", ""}, 0, "http://a/x", "http://a/y", true},
        {{{"one", "nomatch", "z"}, {"", "", ""}}, {"", ""}, 0, "http://a/", "http://a/", false},
        // A result longer than the first pass's buffer.
        {{{"long", "^http://s/", "https://a-much-longer-host.example.test/prefix/"}, {"", "", ""}},
         {"", ""},
         0,
         "http://s/p",
         "https://a-much-longer-host.example.test/prefix/p",
         true},
    };
    for (const Row &row : rows) {
        // The settings outlive a row, so rules left from the previous one would rewrite this row's
        // URL as well.
        WebGet_ClearRedirectsAndMacros();
        for (int i = 0; i < 2; i++) {
            // An empty name marks an unused slot in the table.
            if (*row.rules[i][0] != '\0') {
                ASSERT_TRUE(Add(row.rules[i][0], row.rules[i][1], row.rules[i][2], row.options[i]));
            }
        }
        std::string url = row.url;
        // The URL is rewritten in place, and the result tells whether a rule changed it.
        EXPECT_EQ(WebGet_ApplyRedirects(row.requestFlags, &url), row.rewritten) << row.url;
        EXPECT_EQ(url, row.expected) << row.rules[0][0] << " " << row.url;
    }
    EXPECT_NE(TakeLog().find("Regex substitution failed (dup) (-34)"), std::string::npos);
}

// Both rules have the same pattern, so the flags alone decide which applies: the resource request
// skips the web rule although it was added first, and the other request skips the resource rule.
TEST_F(WebSettingsTest, ResourceRulesAndWebRulesStayApart) {
    ASSERT_TRUE(Add("web", "^http://w/", "http://web/"));
    ASSERT_TRUE(Add("res", "^http://w/", "http://resource/", "", RedirectFlag_Resource));
    EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_Expand, "http://w/a"), "http://web/a");
    EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_Resource, "http://w/a"), "http://resource/a");
}

TEST_F(WebSettingsTest, MacrosAroundTheRewrite) {
    ASSERT_TRUE(WebGet_StoreMacro("host", "cdn.test"));
    ASSERT_TRUE(Add("mirror", "^http://cdn\\.test/(.*)$", "http://mirror.test/$1?from={url}"));
    // Expanded once before matching; after the rewrite {url} is the rewritten URL as plain text (its own braces
    // encoded, so that it is not expanded again and again).
    EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_Expand, "http://{host}/f"),
              "http://mirror.test/f?from=http://mirror.test/f?from=%7Burl%7D");
    // Without a rewrite the macros are expanded once; without Expand not at all.
    EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_Expand, "http://other/{host}"), "http://other/cdn.test");
    EXPECT_EQ(WebGet_RedirectUrl(0, "http://other/{host}"), "http://other/{host}");
    // This macro is available without being stored, unlike "host" above.
    EXPECT_EQ(WebGet_ExpandMacros("{systemAgent}"), WebGet_GetSystemAgent());
    EXPECT_TRUE(WebGet_GetSystemAgent().starts_with("(compatible; Linux ")) << WebGet_GetSystemAgent();
    EXPECT_TRUE(WebGet_RemoveMacro("host"));
    EXPECT_FALSE(WebGet_RemoveMacro("host"));
}

// The run of 60 letters can be split into "a" and "aa" in over two trillion ways, and the final
// "b" makes every one of them fail. The matcher gives up with an error, the URL stays unchanged
// for that rule, and the next one still turns http into https.
TEST_F(WebSettingsTest, PathologicalPatternFailsItsRuleOnly) {
    ASSERT_TRUE(Add("slow", "^http://(a|aa)+$", "x"));
    ASSERT_TRUE(Add("after", "^http://", "https://"));
    const std::string url = "http://" + std::string(60, 'a') + "b";
    EXPECT_EQ(WebGet_RedirectUrl(0, url), "https://" + std::string(60, 'a') + "b");
    EXPECT_NE(TakeLog().find("Regex substitution failed (slow) (-47)"), std::string::npos);
}

// After shutdown the getters and setters must answer quietly instead of ending the process: reads
// give empty text, changes return false, and a URL keeps even its macros although Expand is given.
TEST_F(WebSettingsTest, UninitialisedSettingsChangeNothing) {
    ASSERT_TRUE(Add("r", "a", "b"));
    ASSERT_TRUE(WebGet_SetUserAgent("agent/1"));
    WebGet_Shutdown();
    EXPECT_EQ(WebGet_GetUserAgent(), "");
    std::string url = "http://{host}/a";
    EXPECT_FALSE(WebGet_ApplyRedirects(RedirectFlag_Expand, &url));
    EXPECT_EQ(url, "http://{host}/a");
    EXPECT_FALSE(Add("r", "a", "b"));
    EXPECT_FALSE(WebGet_SetUserAgent("x"));
    EXPECT_FALSE(WebGet_StoreMacro("m", "v"));
    EXPECT_FALSE(WebGet_RemoveRedirect("r"));
    EXPECT_FALSE(WebGet_AllowErrorReport(1, 2));
    // Started again, the settings begin empty.
    ASSERT_TRUE(WebGet_Init());
    EXPECT_EQ(RuleNames(), "");
    // The rule that turned "a" into "b" is gone, so the rules do not survive a restart.
    EXPECT_EQ(WebGet_RedirectUrl(0, "a"), "a");
}

TEST_F(WebSettingsTest, ChangesAreAnnouncedAndRelayedOnesApplied) {
    Dictionary *redirects = Dictionary_Create();
    Dictionary *rule = Dictionary_AddChildDictionary(redirects, "r1", nullptr);
    Dictionary_SetStringByKey(rule, "pattern", "^http://old\\.test/");
    Dictionary_SetStringByKey(rule, "replacement", "http://new.test/");
    // Option names are trimmed and matched in any letter case, and unknown ones are ignored. The
    // announcement below therefore carries the normalised "Global" without "bogus".
    Dictionary_SetStringByKey(rule, "substituteOptions", " global ,bogus");
    Dictionary_SetBooleanByKey(rule, "mutable", true);
    // An entry that is not a dictionary is passed over without making the load fail.
    Dictionary_AddString(redirects, "not-a-rule", "x", nullptr);
    EXPECT_TRUE(WebGet_LoadRedirects(redirects));
    Dictionary_Release(&redirects);
    // One load makes one announcement, however many entries it holds, and the payload is the whole
    // state, with the empty macros too.
    ASSERT_EQ(seen.payloads.size(), 1u);
    EXPECT_EQ(seen.payloads[0], "macros:D{},redirect:D{r1:D{pattern:S\"^http://old\\.test/\","
                                "replacement:S\"http://new.test/\",flags:S\"\",compileOptions:S\"\","
                                "substituteOptions:S\"Global\",mutable:Btrue}}");
    EXPECT_TRUE(WebGet_SetMacro("m", "v"));
    ASSERT_EQ(seen.payloads.size(), 2u);

    // A local announcement changes nothing; a relayed one merges its rules and macros and is not announced again.
    Dictionary *payload = Dictionary_Create();
    Dictionary *macros = Dictionary_AddChildDictionary(payload, "macros", nullptr);
    Dictionary_SetStringByKey(macros, "remote", "yes");
    Dictionary *relayed =
        Dictionary_AddChildDictionary(Dictionary_AddChildDictionary(payload, "redirect", nullptr), "r2", nullptr);
    // The relayed rule gives just a pattern and a replacement; flags, options and "mutable" may be
    // left out.
    Dictionary_SetStringByKey(relayed, "pattern", "^https:");
    Dictionary_SetStringByKey(relayed, "replacement", "http:");
    NotificationCenter_Fire(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, nullptr, payload);
    EXPECT_EQ(RuleNames(), "r1;");
    // This key alone separates the two fires. Merging without it would make the settings react to
    // their own announcements, and announcing a relayed change again could send it back and forth
    // between processes.
    Dictionary_SetBooleanByKey(payload, "isRemote", true);
    NotificationCenter_Fire(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, nullptr, payload);
    Dictionary_Release(&payload);
    EXPECT_EQ(RuleNames(), "r1;r2;");
    // The relayed macros are added to the local ones, so "m" is still there beside "remote".
    EXPECT_EQ(WebGet_ExpandMacros("{remote}{m}"), "yesv");
    EXPECT_EQ(seen.payloads.size(), 4u); // the two fires of the test, none from the settings
    // An empty dictionary changes nothing, so the load returns false and is not announced. The
    // assignment inside the call keeps the pointer for the release that follows.
    EXPECT_FALSE(WebGet_LoadRedirects(payload = Dictionary_Create()));
    Dictionary_Release(&payload);
    EXPECT_EQ(seen.payloads.size(), 4u);
}

// Each name stands for bits that are combined into one number. Formatting lists the names in table
// order, not in the order of the text, and names must match whole, so "Caseles" and "CaselessX"
// are ignored.
TEST(WebSettingsOptions, TextsRoundTrip) {
    struct Row {
        RedirectOptionTable table;
        const char *text;
        // 64 bits wide because a combination can use bit 31, as 0x80040008 does, which would turn
        // negative in a signed 32-bit number.
        uint64_t value;
        const char *formatted;
    };
    const Row rows[] = {
        {RedirectOptions_Flags, "expand, RESOURCE", 3, "Expand, Resource"},
        {RedirectOptions_Flags, "", 0, ""},
        {RedirectOptions_Compile, "Caseless,anchored , Ungreedy", 0x80040008, "Anchored, Caseless, Ungreedy"},
        {RedirectOptions_Compile, "Caseles, CaselessX, Literal", 0x2000000, "Literal"},
        {RedirectOptions_Substitute, "Global,UnsetEmpty,NotBol", 0x501, "NotBol, Global, UnsetEmpty"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(WebGet_ParseOptionNames(row.table, row.text), row.value) << row.text;
        EXPECT_EQ(WebGet_FormatOptionNames(row.table, row.value), row.formatted) << row.text;
        // Parsing the formatted text again must give the same number, even for rows whose first
        // text held unknown names.
        EXPECT_EQ(WebGet_ParseOptionNames(row.table, row.formatted), row.value) << row.formatted;
    }
}

// The limit is kept per address and port, so port 444 is allowed right after 443 was. At 8599
// seconds the hour since 5000 is not over; at 8600 it is. The refusal at 8599 must not restart the
// hour, or the call one second later would fail, whereas the report allowed at 8600 does.
TEST_F(WebSettingsTest, ErrorReportsAtMostHourly) {
    xjqtest::FakeClock clock(5000.0);
    EXPECT_TRUE(WebGet_AllowErrorReport(0x7f000001, 443));
    EXPECT_FALSE(WebGet_AllowErrorReport(0x7f000001, 443));
    EXPECT_TRUE(WebGet_AllowErrorReport(0x7f000001, 444));
    clock.Set(5000.0 + 3599.0);
    EXPECT_FALSE(WebGet_AllowErrorReport(0x7f000001, 443));
    clock.Set(5000.0 + 3600.0);
    EXPECT_TRUE(WebGet_AllowErrorReport(0x7f000001, 443));
    EXPECT_FALSE(WebGet_AllowErrorReport(0x7f000001, 443));
}

// Each getter hands out a reference that the caller releases, even when two of them return the
// same pointer; hence the five releases at the end for two different stores.
TEST_F(WebSettingsTest, HoldsTheAppStoreUntilAnotherIsSet) {
    CertStoreInterface *app = Auth_GetCertStore("app");
    CertStoreInterface *held = WebGet_GetCertStore();
    EXPECT_EQ(held, app);
    CertStoreNull *null = CertStoreNull_Create();
    CertStoreInterface *other = CertStoreNull_GetInterface(null);
    // The interface holds a reference of its own, so the object's first one can be given up at
    // once.
    CertStoreNull_Release(&null);
    EXPECT_TRUE(WebGet_SetCertStore(other));
    CertStoreInterface *replaced = WebGet_GetCertStore();
    EXPECT_EQ(replaced, other);
    // Null is a real setting and not a request for the default: while the settings run, the getter
    // returns null instead of falling back to the "app" store.
    EXPECT_TRUE(WebGet_SetCertStore(nullptr));
    EXPECT_EQ(WebGet_GetCertStore(), nullptr);
    // Without the settings, the "app" store of the authentication settings answers.
    WebGet_Shutdown();
    CertStoreInterface *fallback = WebGet_GetCertStore();
    EXPECT_EQ(fallback, app);
    for (CertStoreInterface *store : {app, held, other, replaced, fallback})
        CertStoreInterface_Release(&store);
}

// The asserting call returns the instance id as text of fixed length, and converting it back must
// lead to an object of the web settings' class.
TEST_F(WebSettingsTest, InstanceIdLeadsBackToTheSettings) {
    const char *id = WebGet_AssertInitialized();
    EXPECT_EQ(strlen(id), CLASS_INSTANCE_ID_LENGTH);
    EXPECT_EQ(Class_GetClassId(Class_ConvertFromInstanceId(id)), WEBGET_CLASS_ID);
    EXPECT_TRUE(WebGet_GetReuseConnections());
}

// This uses no fixture, so the settings are not initialised when the calls run. EXPECT_DEATH
// executes each in a child process and matches the text against its error output, so the test
// process itself goes on.
TEST(WebSettingsDeathTest, LifecycleMisuseIsFatal) {
    EXPECT_DEATH(WebGet_Shutdown(), "WebGet not initialized");
    EXPECT_DEATH(WebGet_AssertInitialized(), "WebGet not initialized");
}

// Runs the rules through the command-line tool, from the JSON file to the printed URLs. The rule
// without a replacement is left out without spoiling the valid one, the query string survives the
// rewrite, and a URL that no rule matches is printed unchanged.
TEST(WebSettingsDriver, RewritesStandardInputByTheRulesOfAFile) {
    TempFolder home("webget_test");
    WriteText(home / "rules.json",
              R"({"moved": {"pattern": "^http://old\\.test/", "replacement": "http://new.test/", "mutable": true},)"
              R"( "skipped": {"pattern": "no replacement"}})");
    // The command changes into the folder first because the rules file is given by a relative
    // name. The doubled backslash leaves "\n" for the shell's printf to turn into a line end.
    const std::string command = "cd '" + home.Path().string() + "' && HOME='" + home.Path().string() +
                                "' XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_STATE_HOME= " +
                                "printf 'http://old.test/a?b=1\\nhttp://other.test/\\n' | '" +
                                ToolPath("coredriver").string() + "' --redirects=rules.json";
    EXPECT_EQ(CommandOutput(command), "http://new.test/a?b=1\nhttp://other.test/\n");
}
