// What a request puts on the wire is what its owner named and what the rest of the system judged: the URL libcurl is
// handed names the host, user and password our readers read from the written text (or the request refuses it), no
// password survives redaction of either text, and no header or cookie value adds a line or a cookie. Checked against
// libcurl's own parser and against raw loopback servers that record each request's head byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncfile.h"
#include "core/redact.h"
#include "fuzz/urlprop.h"
#include "net/url.h"
#include "net/urlrecord.h"
#include "net/webget.h"
#include "net/webrequest.h"
#include "support/centertest.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace xjqtest;

namespace {

// A loopback server that answers every request with a short 200 and keeps each request's head as received.
class HeadRecorder {
public:
    // The answer to a request's head; a short 200 when none is given.
    using Answer = std::function<std::string(const std::string &head)>;
    explicit HeadRecorder(Answer answer = nullptr) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HeadRecorder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    HeadRecorder(const HeadRecorder &) = delete;
    HeadRecorder &operator=(const HeadRecorder &) = delete;

    int port() const { return port_; }
    std::vector<std::string> Heads() {
        std::lock_guard hold(lock_);
        return heads_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0)
                continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            pollfd reading{client, POLLIN, 0};
            while (head.find("\r\n\r\n") == std::string::npos && poll(&reading, 1, 5000) > 0) {
                const ssize_t n = read(client, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard hold(lock_);
                heads_.push_back(head);
            }
            const std::string answer = answer_ != nullptr
                                           ? answer_(head)
                                           : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            EXPECT_EQ(write(client, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
            close(client);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> heads_;
};

// The URL parsing the web tier gives redaction; null gives the core's own, as programs without the tier have it.
constexpr RedactUrlOps kWebRedactOps = {URL_GetUserInfo, URL_Decode};

class RequestLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        StartNotificationCenter();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(WebGet_Init());
        multi_ = curl_multi_init();
    }
    void TearDown() override {
        Redact_SetUrlOps(&kWebRedactOps);
        curl_multi_cleanup(multi_);
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        StopNotificationCenter();
    }
    // A new request for the URL, run to its end; the request for the caller to read and delete.
    WebRequest *Run(const std::string &url, void (*prepare)(WebRequest *) = nullptr) {
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "line", nullptr, nullptr);
        if (prepare != nullptr)
            prepare(request);
        if (WebRequest_SetUrl(request, url.c_str()))
            WebRequest_Perform(request, multi_);
        return request;
    }
    CURLM *multi_ = nullptr;
};

// The written forms that completion could move to another server: a '\' in the user info, one or three (or four)
// slashes behind the scheme, "http:\\", "//" and "/" without a scheme, "mailto:", ports with leading zeros, 0, and
// texts libcurl refuses; each with and without user info, with paths and queries that hold a second URL.
std::vector<std::string> WrittenUrls() {
    std::vector<std::string> urls;
    for (const char *scheme :
         {"http://", "HTTPS://", "http:/", "http:///", "http:////", "http:\\\\", "http:/\\", "", "//", "/", "mailto:"})
        for (const char *user : {"", "u:pw@", "CORP\\al:S3c@", "u@x:pw@", "al:S3c\\x@", "u:p%40w@"})
            for (const char *host :
                 {"h.test", "127.0.0.1:010", "h.test:0", "[::1]:8", "h.test:8080\\x", "h.test:0x50", "h.test:"})
                for (const char *tail : {"", "/x", "\\x\\y", "/a?b=http://c", "#f@g", "?q=u:p@z/"})
                    urls.push_back(std::string(scheme) + user + host + tail);
    const fs::path seeds = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" / "urlprop_fuzz";
    for (const fs::directory_entry &seed : fs::directory_iterator(seeds)) {
        const std::string text = ReadText(seed.path());
        urls.push_back(text.substr(0, text.find('\0')));
    }
    return urls;
}

// For every written URL: the request stores exactly the text it hands to libcurl (CURLOPT_URL), and what our readers
// read from the written text and from the stored one is the host, user, password and port libcurl reads from the
// stored one; both texts redacted carry none of its passwords, with either URL parser of redaction. A URL the request
// refuses stores nothing.
TEST_F(RequestLineTest, WrittenUrlNamesTheServerLibcurlIsHanded) {
    const std::vector<std::string> urls = WrittenUrls();
    ASSERT_GT(urls.size(), 2000u);
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "table", nullptr, nullptr);
    size_t connected = 0;
    size_t refused = 0;
    for (const RedactUrlOps *ops : {&kWebRedactOps, static_cast<const RedactUrlOps *>(nullptr)}) {
        Redact_SetUrlOps(ops);
        for (const std::string &url : urls) {
            if (!WebRequest_SetUrl(request, url.c_str())) {
                EXPECT_EQ(request->options.url, "") << url;
                refused += ops != nullptr ? 1 : 0;
                if (getenv("SHOW_REFUSED") && ops != nullptr)
                    printf("REFUSED %s\n", url.c_str());
                continue;
            }
            const std::string sent = request->options.url;
            EXPECT_EQ(urlprop::CompareText(url, sent), "") << (ops == nullptr ? "core redaction" : "web redaction");
            EXPECT_EQ(urlprop::CompareText(sent, sent), "") << (ops == nullptr ? "core redaction" : "web redaction");
            connected += ops != nullptr && urlprop::CurlConnects(sent) ? 1 : 0;
        }
    }
    WebRequest_Delete(request, 1);
    // Much of the table goes out and is read by libcurl, so that the comparisons are not empty; what is refused is
    // what completion would send elsewhere ("//h", "/h", four slashes), "mailto:", and what libcurl cannot read.
    EXPECT_GT(connected, urls.size() / 3);
    EXPECT_LT(refused, urls.size() * 2 / 3);
}

// What the request stores for each form of the family: libcurl's reading of the completed text (the user info as
// written, the path made canonical, the second slash of "http:/" added, the scheme in lower case, the port without its
// leading zeros, the host as libcurl resolves it); refused where completing would name another server, or where it is
// no web address.
TEST_F(RequestLineTest, RefusedAndKeptForms) {
    struct Row {
        const char *written;
        const char *sent; // empty: refused
    };
    const Row rows[] = {
        {"http://127.0.0.1:1\\alice:S3cret@127.0.0.1:2/x", "http://127.0.0.1:1\\alice:S3cret@127.0.0.1:2/x"},
        {"http://CORP\\al:pw@h.test\\a\\b", "http://CORP\\al:pw@h.test/a/b"},
        {"http:/u:pw@h/?b=http://c", "http://u:pw@h/?b=http://c"},
        {"HTTPS:/h/a\\b", "https://h/a/b"},
        {"http:///u:p@h/", "http://u:p@h/"},
        {"http://h:8080\\x/", "http://h:8080/x/"},
        {"http://127.0.0.1:08080/x", "http://127.0.0.1:8080/x"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://intr%61net.test/", "http://intranet.test/"},
        {"u:p@h/x", "http://u:p@h/x"},
        {"//u:pw@h/", ""},
        {"/x", ""},
        {"http:////u:p@h/", ""},
        {"mailto:u@h", ""},
        {"javascript:alert(1)", ""},
    };
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "forms", nullptr, nullptr);
    for (const Row &row : rows) {
        EXPECT_EQ(WebRequest_SetUrl(request, row.written), *row.sent != '\0') << row.written;
        EXPECT_EQ(request->options.url, row.sent) << row.written;
    }
    WebRequest_Delete(request, 1);
    // A refused URL sends nothing: the request ends with an error.
    WebRequest_DefaultCreate(&request, "refused", nullptr, nullptr);
    EXPECT_FALSE(WebRequest_SetUrl(request, "//u:pw@127.0.0.1:9/"));
    WebRequest_Perform(request, multi_);
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    EXPECT_NE(code, 0);
    EXPECT_EQ(WebRequest_GetStatusCode(request), 0);
    WebRequest_Delete(request, 1);
    for (const char *url : {"http://h:010/", "http://h:0010/"})
        EXPECT_EQ(URL_GetPort(url), 10) << url;
    EXPECT_EQ(URL_GetPort("http://h:0/"), 0);
}

// The request for a URL whose user info holds a '\' and a second address goes to the host our readers judge (the one
// behind the '@'), and neither server sees the password in a request line.
TEST_F(RequestLineTest, BackslashInUserInfoReachesTheJudgedHost) {
    HeadRecorder before;
    HeadRecorder behind;
    ASSERT_GT(before.port(), 0);
    ASSERT_GT(behind.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(before.port()) +
                            "\\alice:S3cret@127.0.0.1:" + std::to_string(behind.port()) + "/x";
    EXPECT_EQ(URL_GetHost(url.c_str(), false), "127.0.0.1:" + std::to_string(behind.port()));
    WebRequest *request = Run(url);
    EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
    WebRequest_Delete(request, 1);
    EXPECT_TRUE(before.Heads().empty());
    ASSERT_EQ(behind.Heads().size(), 1u);
    for (HeadRecorder *server : {&before, &behind})
        for (const std::string &head : server->Heads()) {
            const std::string line = head.substr(0, head.find("\r\n"));
            EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
            EXPECT_TRUE(line.starts_with("GET /x HTTP/1.1")) << line;
        }
}

// Header and cookie values that would end their line or their cookie, through every way onto a request: the setters,
// and the {header:N,V} and {cookie:N,V} macros of a URL. Each is refused, and the server receives the head a request
// without it sends: no extra line, no second Host, no extra cookie. A cookie value with bytes RFC 6265 leaves out but
// servers send (a blank, a quote, a '\') is kept.
TEST_F(RequestLineTest, HeaderAndCookieValuesAddNoLine) {
    HeadRecorder server;
    ASSERT_GT(server.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    const std::string nul("1\0X-Injected: yes", 17);
    const std::vector<std::string> lineValues = {"1\r\nX-Injected: yes", "1\nX-Injected: yes", "1\rX-Injected: yes",
                                                 "a\r\nHost: localhost", nul};
    std::vector<std::string> cookieValues = lineValues;
    cookieValues.insert(cookieValues.end(), {"1; injected=yes", "1, injected=yes", "1;injected=yes"});
    static std::string value; // what the request's preparation sets
    struct Way {
        const char *name;
        bool cookie;
        void (*prepare)(WebRequest *);
        bool inUrl; // a macro of the URL
    };
    const Way ways[] = {
        {"header setter", false,
         [](WebRequest *r) { EXPECT_FALSE(WebRequest_SetRequestHeader(r, "X-A", value, true)) << value; }, false},
        {"cookie setter", true,
         [](WebRequest *r) { EXPECT_FALSE(WebRequest_SetCookie(r, "c", value.c_str(), "")) << value; }, false},
        {"cookie name", true,
         [](WebRequest *r) { EXPECT_FALSE(WebRequest_SetCookie(r, ("c" + value).c_str(), "1", "")) << value; }, false},
        {"{header:} macro", false, nullptr, true},
        {"{cookie:} macro", true, nullptr, true},
    };
    size_t runs = 0;
    for (const Way &way : ways)
        for (const std::string &bad : way.cookie ? cookieValues : lineValues) {
            // A text of C strings ends at its NUL: only the header setter takes a value with one in it.
            if ((way.inUrl || way.cookie) && bad.find('\0') != std::string::npos)
                continue;
            value = bad;
            const std::string url =
                way.inUrl ? base + "?{" + (way.cookie ? "cookie" : "header") + ":X-A," + bad + "}" : base;
            WebRequest *request = Run(url, way.prepare);
            EXPECT_EQ(WebRequest_GetStatusCode(request), 200) << way.name;
            WebRequest_Delete(request, 1);
            runs++;
        }
    const std::vector<std::string> heads = server.Heads();
    ASSERT_EQ(heads.size(), runs);
    for (const std::string &head : heads) {
        EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
        EXPECT_EQ(head.find("injected"), std::string::npos) << head;
        EXPECT_EQ(head.find("localhost"), std::string::npos) << head;
        EXPECT_EQ(head.find("Cookie:"), std::string::npos) << head;
        EXPECT_EQ(head.find("X-A:"), std::string::npos) << head;
    }

    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "kept", nullptr, nullptr);
    ASSERT_TRUE(WebRequest_SetUrl(request, base.c_str()));
    EXPECT_TRUE(WebRequest_SetCookie(request, "c", "a b\"c\\d", ""));
    EXPECT_TRUE(WebRequest_SetRequestHeader(request, "X-A", "a;b, c\td", true));
    EXPECT_EQ(WebRequest_BuildCookieHeader(request).substr(0, 9), "c=a b\"c\\d");
    WebRequest_Delete(request, 1);
}

// Where a written URL's authority ends, as libcurl reads a text with a scheme: behind "://", at the first '/', '?' or
// '#'; npos for a text without "://" (all of it may name the server).
size_t AuthorityEnd(const std::string &text) {
    const size_t scheme = text.find("://");
    return scheme == std::string::npos ? std::string::npos : text.find_first_of("/?#", scheme + 3);
}

// Macros in every position of written URLs (around the scheme, inside the user info, before and after '@' and ':',
// in the port, before and after the authority's end, in the path, query and fragment), each holding a separator, with
// the host in every numeric IPv4 spelling and percent-encoded: a row whose macro stands in the authority is refused;
// every other is kept, and the host, port, user and password the request judges are libcurl's reading of the URL it
// hands libcurl. Each kept row is sent between two loopback servers: the request reaches the judged one only, and no
// request line carries the password.
TEST_F(RequestLineTest, MacroUrlsReachTheJudgedServer) {
    HeadRecorder first;
    HeadRecorder second;
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);
    const std::string p1 = std::to_string(first.port());
    const std::string p2 = std::to_string(second.port());
    // "M" stands for the macro.
    const std::vector<std::string> shapes = {
        "Mhttp://H:P2/x",
        "htMtp://H:P2/x",
        "http:M//H:P2/x",
        "http://MH:P2/x",
        "http://HM:P2/x",
        "http://H:MP2/x",
        "http://H:P2M/x",
        "http://H:P2M",
        "http://127.0.0.1:P1M\\alice:S3cret@H:P2/x",
        "http://127.0.0.1:P1M@H:P2/x",
        "http://127.0.0.1:P1/M\\alice:S3cret@H:P2/x",
        "http://aliceM:S3cret@H:P2/x",
        "http://alice:MS3cret@H:P2/x",
        "http://alice:S3cretM@H:P2/x",
        "http://alice:S3cret@MH:P2/x",
        "http://alice:S3cret@H:P2/Mx",
        "http://H:P2/M",
        "http://H:P2/x?aM=1",
        "http://H:P2/x#M",
        "http://H:P2?M",
        "//alice:S3cret@H:P2M/x",
        "mailto:alice@HM",
    };
    const std::vector<std::string> hosts = {"127.0.0.1", "2130706433", "127.1", "0x7f.1", "127.0.0.%31",
                                            "%31%32%37.0.0.1"};
    const std::vector<std::string> values = {"/", "\\", "?", "#", "@", ":", "", "x", "@127.0.0.1:" + p1 + "/"};
    size_t kept = 0;
    size_t refused = 0;
    std::set<std::string> sent;
    for (const std::string &shape : shapes)
        for (const std::string &host : hosts)
            for (const std::string &value : values)
                for (const char *kind : {"header:X-A,", "cookie:c,"}) {
                    std::string written = shape;
                    std::string removed = shape;
                    const auto put = [](std::string &text, std::string_view from, const std::string &to) {
                        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                            text.replace(at, from.size(), to);
                    };
                    for (std::string *text : {&written, &removed}) {
                        put(*text, "P1", p1);
                        put(*text, "P2", p2);
                        put(*text, "H:", host + ":");
                        put(*text, "@H", "@" + host);
                    }
                    const size_t macro = removed.find('M');
                    removed.erase(macro, 1);
                    put(written, "M", std::string("{") + kind + value + "}");
                    const size_t end = AuthorityEnd(removed);
                    const bool inAuthority = end == std::string::npos || macro <= end;
                    WebRequest *request = nullptr;
                    WebRequest_DefaultCreate(&request, "macro", nullptr, nullptr);
                    const bool accepted = WebRequest_SetUrl(request, written.c_str());
                    EXPECT_EQ(accepted, !inAuthority) << written;
                    if (accepted) {
                        kept++;
                        const UrlRecord *record = request->options.record;
                        ASSERT_NE(record, nullptr) << written;
                        const std::optional<urlprop::Connected> wire = urlprop::CurlConnects(request->options.url);
                        ASSERT_TRUE(wire) << written;
                        EXPECT_EQ(UrlRecord_GetHost(record), wire->host) << written;
                        EXPECT_EQ(std::to_string(UrlRecord_GetPort(record)), wire->port) << written;
                        EXPECT_EQ(UrlRecord_GetUser(record), URL_Decode(wire->user)) << written;
                        EXPECT_EQ(UrlRecord_GetPassword(record), URL_Decode(wire->password)) << written;
                        // The wire: each distinct URL once, to whichever server the judgement names.
                        if (sent.insert(request->options.url).second) {
                            const size_t before[2] = {first.Heads().size(), second.Heads().size()};
                            WebRequest_Perform(request, multi_);
                            const int32_t port = UrlRecord_GetPort(record);
                            EXPECT_EQ(UrlRecord_GetHost(record), "127.0.0.1") << written;
                            EXPECT_EQ(first.Heads().size(), before[0] + (port == first.port() ? 1 : 0)) << written;
                            EXPECT_EQ(second.Heads().size(), before[1] + (port == second.port() ? 1 : 0)) << written;
                            // The password the request logs in with goes in the Authorization line, never the
                            // request line.
                            const std::string password = UrlRecord_GetPassword(record);
                            for (HeadRecorder *server : {&first, &second})
                                if (const std::vector<std::string> heads = server->Heads();
                                    !password.empty() && heads.size() > before[server == &first ? 0 : 1]) {
                                    const std::string &head = heads.back();
                                    const std::string line = head.substr(0, head.find("\r\n"));
                                    EXPECT_EQ(line.find(password), std::string::npos) << written << " " << line;
                                }
                        }
                    } else {
                        refused++;
                        EXPECT_EQ(request->options.url, "") << written;
                    }
                    WebRequest_Delete(request, 1);
                }
    EXPECT_GT(kept, 100u);
    EXPECT_GT(refused, 100u);
    EXPECT_GT(sent.size(), 10u);
}

// Each redirect status to another port, to "localhost" for 127.0.0.1, through a '\' in the Location, to another scheme,
// and to the same origin, with every kind of credential a request carries: the owner's cookies (without a domain and
// for a named host), a Cookie line, Authorization, Proxy-Authorization, X-Auth-Token and a secret-named header. No line
// of the first origin reaches another; the owner's cookies reach only their host; the same origin keeps everything.
TEST_F(RequestLineTest, RedirectsCarryNothingOfAnOriginToAnother) {
    static std::string location;
    static int status = 0;
    HeadRecorder origin([](const std::string &head) {
        if (!head.starts_with("GET /start "))
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    HeadRecorder other;
    ASSERT_GT(origin.port(), 0);
    ASSERT_GT(other.port(), 0);
    const std::string pa = std::to_string(origin.port());
    const std::string pb = std::to_string(other.port());
    struct Row {
        std::string location;
        bool sameOrigin;
        bool sameHost; // the owner's cookies follow a host, whatever its port
        HeadRecorder *lands; // null: nothing listens there
        bool refused = false; // libcurl's parser reads no URL in it: the request ends at the redirect
    };
    const std::vector<Row> rows = {
        {"http://127.0.0.1:" + pb + "/x", false, true, &other},
        {"http://localhost:" + pa + "/x", false, false, &origin},
        {"http://localhost:" + pb + "/x", false, false, &other},
        {"http://127.0.0.1:" + pa + "\\@127.0.0.1:" + pb + "/x", false, true, &other},
        {"http:\\\\127.0.0.1:" + pb + "\\x", false, true, nullptr, true},
        {"https://127.0.0.1:1/x", false, true, nullptr},
        {"/x", true, true, &origin},
        {"http://2130706433:" + pa + "/x", true, true, &origin},
    };
    const char *const lineSecrets[] = {"H1", "A1", "PA1", "XT1", "SK1"};
    const char *const cookieSecrets[] = {"T1", "P1"};
    for (const Row &row : rows)
        for (int code : {301, 302, 303, 307, 308}) {
            location = row.location;
            status = code;
            const size_t before = row.lands != nullptr ? row.lands->Heads().size() : 0;
            WebRequest *request = Run("http://127.0.0.1:" + pa + "/start", [](WebRequest *r) {
                EXPECT_TRUE(WebRequest_SetCookie(r, "tc", "T1", ""));
                EXPECT_TRUE(WebRequest_SetCookie(r, "pc", "P1", "127.0.0.1"));
                EXPECT_TRUE(WebRequest_SetRequestHeader(r, "Cookie", "hc=H1", true));
                EXPECT_TRUE(WebRequest_SetRequestHeader(r, "Authorization", "Bearer A1", true));
                EXPECT_TRUE(WebRequest_SetRequestHeader(r, "Proxy-Authorization", "Basic PA1", true));
                EXPECT_TRUE(WebRequest_SetRequestHeader(r, "X-Auth-Token", "XT1", true));
                EXPECT_TRUE(WebRequest_SetRequestHeader(r, "X-Secret-Key", "SK1", true));
            });
            const std::string what = row.location + " " + std::to_string(code);
            if (row.refused) {
                int32_t error = 0;
                int32_t errorEx = 0;
                WebRequest_GetError(request, &error, &errorEx);
                EXPECT_NE(error, 0) << what;
                EXPECT_EQ(WebRequest_GetStatusCode(request), code) << what;
                WebRequest_Delete(request, 1);
                continue;
            }
            // What the request would send next, whether or not anything listens there.
            std::string lines;
            for (const char *name : {"Cookie", "Authorization", "Proxy-Authorization", "X-Auth-Token", "X-Secret-Key"})
                lines += WebRequest_GetRequestHeader(request, name) + "\n";
            lines += WebRequest_BuildCookieHeader(request);
            std::string head;
            if (row.lands != nullptr) {
                const std::vector<std::string> heads = row.lands->Heads();
                EXPECT_EQ(heads.size(), before + (row.lands == &origin ? 2 : 1)) << what;
                head = heads.empty() ? std::string() : heads.back();
                EXPECT_TRUE(head.starts_with("GET /x ") || head.starts_with("POST /x ")) << what << "\n" << head;
            }
            WebRequest_Delete(request, 1);
            for (const char *secret : lineSecrets) {
                EXPECT_EQ(lines.find(secret) != std::string::npos, row.sameOrigin) << what << " " << secret;
                if (row.lands != nullptr)
                    EXPECT_EQ(head.find(secret) != std::string::npos, row.sameOrigin) << what << " " << secret;
            }
            for (const char *secret : cookieSecrets) {
                EXPECT_EQ(lines.find(secret) != std::string::npos, row.sameHost) << what << " " << secret;
                // At the same origin the owner's own Cookie line stands in for libcurl's.
                if (row.lands != nullptr && !row.sameOrigin)
                    EXPECT_EQ(head.find(secret) != std::string::npos, row.sameHost) << what << " " << secret;
            }
        }
}

} // namespace
