// Web words and header text: the error, status and method tables with the error-message rule, header lines and
// parameters, status lines, Range and Content-Range values, and header blocks as a Dictionary and back.
#include "net/webget.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/testutil.h"

using namespace xjqtest;

namespace {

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
    for (const Case &c : cases) {
        EXPECT_STREQ(WebGet_GetErrorName(c.code), c.name) << c.code;
        EXPECT_STREQ(WebGet_GetStatusText(c.code), c.status) << c.code;
        EXPECT_EQ(WebGet_GetErrorMessage(c.code, 0), c.message) << c.code;
    }
    EXPECT_STREQ(WebGet_GetStatusText(994), "Unknown");
    EXPECT_EQ(WebGet_GetErrorMessage(994, CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(WebGet_GetErrorMessage(994, -5), WebGet_GetErrorMessage(994, 100000));
    EXPECT_EQ(WebGet_GetErrorMessage(964, 2), "Missing");
    EXPECT_EQ(WebGet_GetErrorMessage(964, 5), "AccessDenied");

    EXPECT_TRUE(WebGet_HasFailed(0, 404));
    EXPECT_TRUE(WebGet_HasFailed(994, 200));
    EXPECT_FALSE(WebGet_HasFailed(0, 304));
    EXPECT_FALSE(WebGet_HasSucceeded(0, 304));
    EXPECT_TRUE(WebGet_HasSucceeded(0, 204));
}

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

const char kResponse[] = "HTTP/1.1 206 Partial Content\r\n"
                         "Content-Type:  text/html \r\n"
                         "X-Spaced : no\r\n"
                         "content-range: bytes 0-499/1234\r\n"
                         "Content-Disposition: attachment; filename=\"a b.txt\"; size=12\r\n"
                         "Empty:\r\n"
                         "\r\n";

TEST(WebGetHeaders, LinesAndValues) {
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "content-type"), std::optional<std::string_view>("text/html"));
    EXPECT_EQ(WebGet_FindHeaderLine(kResponse, "CONTENT-TYPE"), "Content-Type:  text/html ");
    // A blank before the colon is no match, and neither is a name that only begins another.
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "X-Spaced"), std::nullopt);
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "Content"), std::nullopt);
    EXPECT_EQ(WebGet_FindHeaderValue(kResponse, "Empty"), std::optional<std::string_view>(""));
    EXPECT_EQ(WebGet_FindHeaderLine(kResponse, "Missing").size(), 0u);
    // Lines ended by a lone LF are read too.
    EXPECT_EQ(WebGet_FindHeaderValue("A: 1\nB: 2\n", "b"), std::optional<std::string_view>("2"));

    const WebHeaderPair pair = WebGet_SplitHeaderLine("Name:\t value \t\r\nNext: x");
    EXPECT_EQ(pair.key, "Name");
    EXPECT_EQ(pair.value, "value");
    EXPECT_EQ(WebGet_SplitHeaderLine(":x").key, "");
    EXPECT_EQ(WebGet_SplitHeaderLine("no colon").value, "");

    const std::string_view disposition = *WebGet_FindHeaderValue(kResponse, "Content-Disposition");
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "filename", ';'), std::optional<std::string_view>("a b.txt"));
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "size", ';'), std::optional<std::string_view>("12"));
    EXPECT_EQ(WebGet_FindHeaderParameter(disposition, "FileName", ';'), std::nullopt);
    EXPECT_EQ(WebGet_FindHeaderParameter("realm='x', q=\"", "q", ','), std::optional<std::string_view>("\""));

    std::string_view text = "  Basic realm=\"r\", charset=UTF-8";
    WebHeaderPair first = WebGet_NextHeaderParameter(&text, &text, ',');
    EXPECT_EQ(first.key, "Basic realm");
    EXPECT_EQ(first.value, "r");
    WebHeaderPair second = WebGet_NextHeaderParameter(&text, nullptr, ',');
    EXPECT_EQ(second.key, "charset");
    EXPECT_EQ(second.value, "UTF-8");
}

TEST(WebGetHeaders, StatusLines) {
    EXPECT_EQ(WebGet_GetFirstLine(kResponse), "HTTP/1.1 206 Partial Content\r\n");
    EXPECT_EQ(WebGet_GetFirstLine("\r\nX"), "");
    EXPECT_EQ(WebGet_GetFirstLine("no line end"), "");

    struct Case {
        const char *line;
        int32_t code;
        bool ok;
    };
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
        int32_t code = -7;
        EXPECT_EQ(WebGet_ParseStatusCode(c.line, &code), c.ok) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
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
    const Case ranges[] = {
        {"bytes=0-499", true, 0, 499}, {"bytes=500-", true, 500, -1}, {"bytes=-500", true, -500, -1},
        {"bytes=9-3", false, 9, -1},   {"bytes=0-1,5-6", true, 0, 1}, {"Bytes= 7-7 ", true, 7, 7},
        {"bytes=500", false, 500, -1}, {"bytes=", false, 0, -1},      {"items=0-1", false, 0, -1},
        {"bytes=0-1x", false, 0, -1},  {"bytes=-", false, 0, -1},     {"bytes=99999999999999999999-", false, 0, -1},
    };
    for (const Case &c : ranges) {
        int64_t start = 11;
        int64_t end = 11;
        EXPECT_EQ(WebGet_ParseRange(c.value, &start, &end), c.ok) << c.value;
        EXPECT_EQ(start, c.start) << c.value;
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
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.value;
            EXPECT_EQ(end, c.end) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }

    int64_t start = 9;
    int64_t end = 9;
    EXPECT_TRUE(WebGet_ParseContentRange(kResponse, &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 499);
    EXPECT_FALSE(WebGet_ParseContentRange("HTTP/1.1 200 OK\r\n\r\n", &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
}

TEST(WebGetHeaders, BlockAsDictionaryAndBack) {
    const std::string block = "GET / HTTP/1.1\r\nHost: example\r\nCookie: a=1; b=x==\r\nX-Flag:\r\n\r\n";
    Dictionary *dict = Dictionary_Create();
    EXPECT_TRUE(WebGet_ParseHeaders(block, dict, true));
    EXPECT_EQ(DescribeDictionary(dict),
              R"(L[S"GET",S"/",S"HTTP/1.1"],Host:S"example",Cookie:D{a:S"1",b:S"x=="},X-Flag:X)");
    EXPECT_EQ(WebGet_FormatHeaders(dict), "GET / HTTP/1.1\r\nHost: example\r\nCookie: a=1;b=x==\r\nX-Flag: \r\n\r\n");
    Dictionary_Release(&dict);

    // Without the first-line flag the first line is a header too; text behind the last CR LF is not read.
    dict = Dictionary_Create();
    EXPECT_TRUE(WebGet_ParseHeaders("Name : v\r\nloose line\r\n\r\ntail: x", dict, false));
    EXPECT_EQ(DescribeDictionary(dict), R"(Name:S"v",loose line:X)");
    Dictionary_Release(&dict);
}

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

TEST(WebGetHeaders, ViewSearches) {
    EXPECT_EQ(StrView_FindNoCase("Content-Range", "RANGE", 0), 8);
    EXPECT_EQ(StrView_FindNoCase("Content-Range", "range", 9), -1);
    EXPECT_EQ(StrView_FindNoCase("abc", "", 3), 3);
    EXPECT_EQ(StrView_FindNoCase("abc", "", 4), -1);
    EXPECT_EQ(StrView_FindNoCase("abc", "abcd", 0), -1);
    EXPECT_EQ(StrView_FindFirstNotOf("  \tx", " \t", 0), 3);
    EXPECT_EQ(StrView_FindFirstNotOf("   ", " ", 0), -1);
    EXPECT_EQ(StrView_FindFirstNotOf("ab", "", 2), -1);
}

} // namespace
