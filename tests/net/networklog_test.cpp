// tsan
// The HAR network log of pooled requests, read back by python3's json after every batch: sizes, cookies, form posts,
// HTTP/2 against nghttpd, append mode over the trailer, short files, and no secret value anywhere in the file.
#include "net/networklog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "net/webrequest.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

using namespace xjqtest;

namespace {

// One line per entry as python3 reads the file: what the tests look at.
const char *const kSummary = R"PY(
import json, sys
har = json.load(open(sys.argv[1]))
for e in har["log"]["entries"]:
    q, r = e["request"], e["response"]
    print("|".join(str(x) for x in [q["method"], q["url"].split("/", 3)[-1], r["status"], r["httpVersion"],
        q["headersSize"], r["headersSize"], r["bodySize"], json.dumps(r["cookies"], sort_keys=True),
        json.dumps(q.get("postData"), sort_keys=True), e["timings"]["dns"] >= -1]))
)PY";

// The script is rewritten beside the HAR file on each call. Standard error goes into the result
// too, so when python3 cannot parse the file, its traceback appears in the failure message.
// Without an error the text has one newline per entry, which lets callers count entries with
// CountOf.
std::string Summary(const std::filesystem::path &har) {
    const std::filesystem::path script = har.parent_path() / "summary.py";
    WriteText(script, kSummary);
    return CommandOutput("/usr/bin/python3 " + script.string() + " " + har.string() + " 2>&1");
}

// Returns a loopback port that was free a moment ago. The socket is closed before the return
// because nghttpd has to bind the port itself.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, which asks the kernel to choose a port.
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Overwrites the address with the bound one, so sin_port now holds the chosen port in network
    // byte order.
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Whether a connection to the loopback port is taken.
bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A loopback port without a listener refuses at once, so Eventually can call this again and
    // again at little cost.
    const bool taken = connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(s);
    return taken;
}

// The folder and the pool server are shared by the suite. Each test gets its own pool scope, an
// empty cookie jar and a HAR file of its own, and the fixture keeps the requests until TearDown
// deletes them.
class NetworkLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("networklog");
        // The 11 bytes that nghttpd serves; the HTTP/2 test expects the same 11 as bodySize.
        WriteText(folder_->Path() / "h2.txt", "over http/2");
        server_ = StartPoolServer(folder_->Path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }
    void SetUp() override {
        scope_ = std::make_unique<WebPoolScope>();
        WebRequest_ClearCookies(); // the process's jar: each test starts from an empty one
        // A fatal failure here skips the test body, which could not build a usable URL without the
        // port.
        ASSERT_GT(server_->port(), 0);
        // Named after the running test, so tests in the shared folder never read each other's
        // entries.
        har_ =
            folder_->Path() / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".har");
        NetworkLog_Configure(true, har_.string(), -1, false);
    }
    void TearDown() override {
        // The pool goes down before its requests are deleted, and logging is switched off only
        // after that.
        WebPool::Shutdown(WebPool_Get());
        for (WebRequest *request : requests_)
            WebRequest_Delete(request, 1);
        NetworkLog_Configure(false, "", -1, false);
        scope_.reset();
    }
    // Runs one request to its end before returning, so entries follow the order of the calls. The
    // result stays valid until TearDown, which lets a test still read its status.
    WebRequest *Run(const std::string &url, const std::vector<std::string> &headers = {}, const char *post = nullptr,
                    bool http2 = false) {
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "networklog", &owner_, nullptr);
        requests_.push_back(request);
        WebRequest_SetUrl(request, url.c_str());
        for (const std::string &header : headers) {
            // Each header must be written as "Name: value". For "X-Plain: ..." the colon is at 7,
            // the name is the first 7 characters and the value starts at 9, past the space.
            const size_t colon = header.find(':');
            WebRequest_SetRequestHeader(request, header.substr(0, colon), header.substr(colon + 2), true);
        }
        if (post != nullptr) {
            // The log shows this method as POST.
            request->options.method = 2;
            WebRequest_SetPostData(request, post, static_cast<int32_t>(std::strlen(post)));
        }
        // Taken before the start, so the completion of an earlier request in the same test cannot
        // end the wait.
        const int before = owner_.completions;
        EXPECT_TRUE(WebRequest_Start(request));
        if (http2)
            curl_easy_setopt(request->easy, CURLOPT_HTTP_VERSION,
                             static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
        EXPECT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
        return request;
    }
    std::string Url(const std::string &path, const char *user = "") const {
        return "http://" + std::string(user) + "127.0.0.1:" + std::to_string(server_->port()) + path;
    }

    static TempFolder *folder_;
    static ServerProcess *server_;
    std::unique_ptr<WebPoolScope> scope_;
    CountingOwner owner_;
    std::vector<WebRequest *> requests_;
    std::filesystem::path har_;
};

TempFolder *NetworkLogTest::folder_ = nullptr;
ServerProcess *NetworkLogTest::server_ = nullptr;

TEST_F(NetworkLogTest, EntriesLoadAndHoldNoSecret) {
    // Puts secrets in the URL, two headers and the cookies. X-Plain holds no secret; its quotes
    // and backslash test the JSON escaping.
    Run(Url("/setcookie", "user:hunter2@"), {"Authorization: Bearer topsecret", "X-Api-Key: apikey77",
                                             "Cookie: sid=cookie55; theme=dark", "X-Plain: \"quoted\\value\""});
    Run(Url("/status/304"));
    Run(Url("/status/200?x=1&y=two&token=q7tok"), {"Content-Type: application/x-www-form-urlencoded"},
        "a=1&b&c=3&password=f0rm");
    EXPECT_FALSE(std::filesystem::exists(har_)) << "entries wait for their batch";
    ASSERT_TRUE(NetworkLog_Flush());
    const std::string summary = Summary(har_);
    EXPECT_NE(summary.find("GET|setcookie|200|HTTP/1.1|"), std::string::npos) << summary;
    // The keys come out sorted because the script dumps with sort_keys. Names and attributes stay;
    // only the cookie values are replaced.
    EXPECT_NE(summary.find(R"([{"name": "a", "secure": true, "value": "[redacted]"}, {"httpOnly": true, )"
                           R"("name": "session", "path": "/", "value": "[redacted]"}])"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("GET|status/304|304|HTTP/1.1|"), std::string::npos) << summary;
    EXPECT_NE(summary.find("|0|[]|null|True"), std::string::npos) << "a 304 has bodySize 0: " << summary;
    // Redaction goes by parameter: x and y keep their values, token does not.
    EXPECT_NE(summary.find(R"(POST|status/200?x=1&y=two&token=[redacted]|200|HTTP/1.1|)"), std::string::npos)
        << summary;
    // A field without "=" becomes a parameter with an empty value, yet stays a bare "b" in the
    // text. The password has to vanish from both forms.
    EXPECT_NE(summary.find(R"({"mimeType": "application/x-www-form-urlencoded", "params": [{"name": "a", "value": )"
                           R"("1"}, {"name": "b", "value": ""}, {"name": "c", "value": "3"}, {"name": "password", )"
                           R"("value": "[redacted]"}], "text": "a=1&b&c=3&password=[redacted]"})"),
              std::string::npos)
        << summary;
    // The search covers the raw file, since the summary leaves out request headers and the full
    // URL.
    const std::string text = ReadText(har_);
    for (const char *secret : {"hunter2", "topsecret", "apikey77", "cookie55", "dark", "s3cr3t", "q7tok", "f0rm"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find(R"("value":"\"quoted\\value\"")"), std::string::npos) << "quotes and backslashes escaped";
    EXPECT_NE(text.find("user:[redacted]@"), std::string::npos);
}

TEST_F(NetworkLogTest, BatchesAppendOverTheTrailer) {
    // Two batches of one run give two entries even without append. A five-byte file, too short to
    // hold the trailer, is replaced rather than continued.
    struct Row {
        const char *before; // the file's content before the run; null: none
        bool append;
        size_t entriesAfterTwoBatches;
    } rows[] = {{nullptr, false, 2}, {"short", true, 2}, {nullptr, true, 2}};
    for (const Row &row : rows) {
        std::filesystem::remove(har_);
        if (row.before != nullptr)
            WriteText(har_, row.before);
        NetworkLog_Configure(true, har_.string(), 2, row.append);
        Run(Url("/status/200"));
        ASSERT_TRUE(NetworkLog_Flush());
        EXPECT_EQ(CountOf(Summary(har_), "\n"), 1u) << ReadText(har_);
        Run(Url("/status/201"));
        ASSERT_TRUE(NetworkLog_Flush());
        EXPECT_EQ(CountOf(Summary(har_), "\n"), row.entriesAfterTwoBatches) << ReadText(har_);
        // Every batch must end by closing the entries array, the log object and the outer object,
        // or the file would not parse between batches.
        EXPECT_TRUE(ReadText(har_).ends_with("\n    ]\n  }\n}\n"));
    }
    // A new run in append mode continues after the entries of the earlier one.
    NetworkLog_Configure(true, har_.string(), -1, true);
    // The last row left two entries, so this one makes three.
    Run(Url("/status/202"));
    ASSERT_TRUE(NetworkLog_Flush());
    EXPECT_EQ(CountOf(Summary(har_), "\n"), 3u) << ReadText(har_);
    // Without append the first batch of a run starts the file anew.
    NetworkLog_Configure(true, har_.string(), -1, false);
    Run(Url("/status/203"));
    ASSERT_TRUE(NetworkLog_Flush());
    EXPECT_EQ(CountOf(Summary(har_), "\n"), 1u);
}

TEST_F(NetworkLogTest, Http2HeadersSizeIsUnknown) {
    const int port = FreePort();
    // ServerProcess takes its port from the output, so the shell echoes it first. The exec leaves
    // no shell in between, and timeout ends the server after 120 seconds at the latest.
    ServerProcess nghttpd({"sh", "-c",
                           "echo " + std::to_string(port) + "; exec timeout 120 nghttpd --no-tls -d " +
                               folder_->Path().string() + " " + std::to_string(port)});
    ASSERT_EQ(nghttpd.port(), port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/h2.txt";
    // nghttpd says nothing once it listens: the request waits until the port takes a connection.
    ASSERT_TRUE(Eventually([port] { return Accepts(port); })) << "nghttpd never listened";
    ASSERT_EQ(WebRequest_GetStatusCode(Run(url, {}, nullptr, true)), 200);
    ASSERT_TRUE(NetworkLog_Flush());
    const std::string summary = Summary(har_);
    // HTTP/2 sends headers in compressed binary frames, with no text block to measure, hence -1
    // for both header sizes. The body size is still known.
    EXPECT_NE(summary.find("GET|h2.txt|200|http/2|-1|-1|11|"), std::string::npos) << summary;
}

} // namespace
