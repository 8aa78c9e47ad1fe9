// Web requests end to end against real servers on loopback: a python3 test server (ranges, redirects, Basic and
// Digest, cookies, entity tags, file names, a proxy auto-config script; also over TLS), openssl s_server with a test
// CA made by openssl, nghttpd for HTTP/2, a python3 proxy that asks for credentials, plus file URLs, the file sink
// and the process-wide share.
#include "net/webrequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/memory.h"
#include "core/meter.h"
#include "core/platform.h"
#include "crypto/certstorei.h"
#include "crypto/certstoreplatform.h"
#include "net/httpauth.h"
#include "net/proxy/config.h"
#include "net/proxy/quillet.h"
#include "net/tls1.h"
#include "net/url.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/webrequestasyncfile.h"
#include "net/webshare.h"
#include "net/xcache.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/redirecttargets.h"
#include "support/serverprocess.h"
#include "support/testpaths.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace xjqtest;

namespace {

using Server = ServerProcess;

struct Outcome {
    int32_t status;
    int32_t code;
    int32_t codeEx;
    std::string body;
};

class WebRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unsetenv(name);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        folder_ = new fs::path(MakeTempFolder("webrequest"));
        WriteText(*folder_ / "fifteen.txt", "0123456789abcde");
        WriteText(*folder_ / "wrong.txt", "0123456789abcde");
        server_ = new Server(
            {"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "server.py").string(), folder_->string()});
    }
    static void TearDownTestSuite() {
        delete server_;
        fs::remove_all(*folder_);
        delete folder_;
    }
    void SetUp() override {
        StartNotificationCenter();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(WebGet_Init());
        ASSERT_GT(server_->port(), 0);
        multi_ = curl_multi_init();
        // The jar is the process's: each test starts from an empty one, whatever ran before it.
        WebRequest_ClearCookies();
        WebRequest_DefaultCreate(&request_, "test", nullptr, nullptr);
    }
    void TearDown() override {
        WebRequest_Delete(request_, 1);
        curl_multi_cleanup(multi_);
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        StopNotificationCenter();
    }
    std::string Url(const std::string &path, const char *host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(server_->port()) + path;
    }
    Outcome Run(WebRequest *request = nullptr) {
        if (request == nullptr)
            request = request_;
        EXPECT_TRUE(WebRequest_Perform(request, multi_));
        Outcome outcome{WebRequest_GetStatusCode(request), 0, 0, {}};
        WebRequest_GetError(request, &outcome.code, &outcome.codeEx);
        if (const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request))
            outcome.body.assign(body->begin(), body->end());
        return outcome;
    }
    Outcome Get(const std::string &url) {
        WebRequest_SetUrl(request_, url.c_str());
        return Run();
    }
    // How a test's clock moves while a transfer runs, so that a server is slow or silent by that clock and not by how
    // the machine schedules the server and the transfer: each chunk of body moves it on by perChunk seconds, and from
    // the end of the headers each reading of it on the test's thread moves it on by perReading (time that passes
    // while nothing comes).
    struct ClockPace {
        static std::optional<bool> OnBody(WebRequest *request, const void *, size_t) {
            FakeClock::Current().Advance(static_cast<ClockPace *>(request->options.callbacks)->perChunk);
            return std::nullopt;
        }
        static bool OnHeaders(WebRequest *request, int32_t) {
            FakeClock::Current().SetStep(static_cast<ClockPace *>(request->options.callbacks)->perReading);
            return true;
        }
        static constexpr WebRequestCallbacks kOps = {OnBody, OnHeaders, nullptr};
        const WebRequestCallbacks *ops = &kOps;
        double perChunk, perReading;
    };
    // Gets the URL with the silence limit set, the test's clock paced as given.
    Outcome GetPaced(const std::string &url, int32_t lowSpeedTime, ClockPace pace) {
        FakeClock clock;
        request_->options.callbacks = &pace;
        request_->options.lowSpeedTime = lowSpeedTime;
        const Outcome outcome = Get(url);
        request_->options.callbacks = nullptr;
        return outcome;
    }
    // Runs one attempt of a request whose options are applied on the test's multi handle, to its end.
    void RunAttempt(WebRequest *request) {
        EXPECT_TRUE(WebRequest_AddToMulti(request, multi_));
        int running = 1;
        while (running > 0) {
            curl_multi_perform(multi_, &running);
            if (running > 0)
                curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
        WebRequest_RemoveFromMulti(request, multi_);
    }
    // Answers the challenge of the finished attempt with the credentials and runs the attempt that follows.
    int32_t AnswerChallenge(const char *user, const char *password) {
        EXPECT_TRUE(WebRequest_ApplyCredentials(request_, user, password));
        RunAttempt(request_);
        return WebRequest_GetStatusCode(request_);
    }
    static inline fs::path *folder_ = nullptr;
    static inline Server *server_ = nullptr;
    CURLM *multi_ = nullptr;
    WebRequest *request_ = nullptr;
};

TEST_F(WebRequestTest, RangesOverHttpAndFileUrls) {
    const std::string fileUrl = "file://" + (*folder_ / "fifteen.txt").string();
    struct Row {
        std::string url;
        int64_t start, end;
        int32_t status, code;
        const char *body;
    } rows[] = {
        {Url("/file/fifteen.txt"), 0, 0, 200, 0, "0123456789abcde"},
        {Url("/file/fifteen.txt"), 10, 19, 206, 0, "abcde"},
        {Url("/file/fifteen.txt"), 5, 0, 206, 0, "56789abcde"},
        {Url("/file/fifteen.txt"), 20, 29, 416, 954, ""},
        {Url("/file/wrong.txt"), 2, 4, 206, 954, ""},
        {fileUrl, 0, 0, 200, 0, "0123456789abcde"},
        {fileUrl, 10, 19, 206, 0, "abcde"},
        {fileUrl, 15, 19, 416, 954, ""},
        {fileUrl, 20, 0, 416, 954, ""},
        // The file libcurl opens is the one answered for: no query, dot segments taken out, escapes decoded.
        {fileUrl + "?x=1", 10, 19, 206, 0, "abcde"},
        {"file://" + (*folder_ / "sub" / ".." / "fifteen.txt").string(), 5, 0, 206, 0, "56789abcde"},
        {"file://" + (*folder_ / "fif%74een.txt").string(), 0, 0, 200, 0, "0123456789abcde"},
    };
    for (const Row &row : rows) {
        WebRequest_SetRange(request_, row.start, row.end);
        const Outcome outcome = Get(row.url);
        EXPECT_EQ(outcome.status, row.status) << row.url << " " << row.start;
        EXPECT_EQ(outcome.code, row.code) << row.url << " " << row.start;
        if (row.code == 0) {
            EXPECT_EQ(outcome.body, row.body) << row.url << " " << row.start;
        }
    }
    // The local answer of a file URL carries the range it served.
    WebRequest_SetRange(request_, 10, 19);
    Get(fileUrl);
    EXPECT_EQ(WebRequest_FindResponseHeader(request_, "Content-Range").value_or(""), "bytes 10-14/15");
    EXPECT_EQ(WebRequest_FindResponseHeader(request_, "Content-Length").value_or(""), "5");
    // A range answered with the whole body is wrong: 978.
    WebRequest_SetRange(request_, 0, 3);
    EXPECT_EQ(Get(Url("/echo")).code, 978);
    // A missing file is a 404.
    WebRequest_SetRange(request_, 0, 0);
    EXPECT_EQ(Get("file://" + (*folder_ / "none.txt").string()).status, 404);
}

TEST_F(WebRequestTest, RedirectsAndTheirLimit) {
    Outcome outcome = Get(Url("/redirect/4"));
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "landed");
    outcome = Get(Url("/redirect/5"));
    EXPECT_EQ(outcome.code, 985);
    EXPECT_EQ(outcome.status, 302);
}

TEST_F(WebRequestTest, RedirectsLeadOnlyToTheWeb) {
    const fs::path secret = *folder_ / "secret.txt";
    WriteText(secret, "secret contents");
    const std::string origin = Url("");
    for (const RedirectTarget &target : RedirectTargets(origin, "/file/fifteen.txt", secret)) {
        const Outcome outcome = Get(RedirectUrl(origin, target));
        const bool landed = target.codeEx == CURLE_OK;
        EXPECT_EQ(outcome.code, landed ? 0 : 994) << target.location;
        EXPECT_EQ(outcome.codeEx, target.codeEx) << target.location;
        EXPECT_EQ(outcome.body, landed ? "0123456789abcde" : "") << target.location;
        // A refused redirect leaves the request at the server's answer.
        if (target.codeEx == CURLE_UNSUPPORTED_PROTOCOL) {
            EXPECT_EQ(outcome.status, 302) << target.location;
            EXPECT_EQ(WebRequest_GetUrl(request_), RedirectUrl(origin, target));
        }
    }
    // The local file is read when the caller names it.
    EXPECT_EQ(Get("file://" + secret.string()).body, "secret contents");
}

TEST_F(WebRequestTest, RedirectStatusesKeepOrChangeTheMethod) {
    const auto to = [this](int status, const std::string &target) {
        return Url("/to?status=" + std::to_string(status) + "&url=" + URL_Encode(target));
    };
    struct Row {
        int32_t method;
        std::string url;
        int32_t status;
        const char *body;
    } rows[] = {
        {2, to(301, "/method"), 200, "GET "},
        {2, to(302, "/method"), 200, "GET "},
        {2, to(303, "/method"), 200, "GET "},
        {2, to(307, "/method"), 200, "POST form=1"},
        {3, to(307, "/method"), 200, "PUT form=1"},
        {2, to(307, to(307, "/method")), 200, "POST form=1"},
        {2, to(301, to(307, "/method")), 200, "GET "},
        {2, to(303, to(307, "/method")), 200, "GET "},
        {2, to(308, "/method"), 200, "POST form=1"},
        {3, to(308, to(303, "/method")), 200, "GET "}, // a 308 keeps the method as a 307 does
    };
    for (const Row &row : rows) {
        request_->options.method = row.method;
        WebRequest_SetPostData(request_, "form=1", 6);
        const Outcome outcome = Get(row.url);
        EXPECT_EQ(outcome.status, row.status) << row.method << " " << row.url;
        EXPECT_EQ(outcome.code, 0) << row.method << " " << row.url;
        EXPECT_EQ(outcome.body, row.body) << row.method << " " << row.url;
    }
}

// The owner's table with the statuses of the header blocks it was shown.
struct HeaderCounter {
    const WebRequestCallbacks *table;
    std::vector<int32_t> statuses;
};

bool CountHeaders(WebRequest *request, int32_t status) {
    static_cast<HeaderCounter *>(request->options.callbacks)->statuses.push_back(status);
    return true;
}

TEST_F(WebRequestTest, EachHeaderBlockReachesTheOwner) {
    static const WebRequestCallbacks table = {nullptr, CountHeaders, nullptr};
    HeaderCounter counter{&table, {}};
    request_->options.callbacks = &counter;
    const std::string large(2 << 20, 'p'); // above 1 MiB libcurl asks for 100 Continue first
    struct Row {
        int32_t method;
        const std::string *data;
        std::string url;
        std::vector<int32_t> statuses;
    } rows[] = {
        {2, &large, Url("/post"), {100, 200}},
        {3, &large, Url("/post"), {100, 200}},
        {1, nullptr, Url("/echo"), {200}},
        {1, nullptr, Url("/redirect/1"), {302, 200}},
    };
    for (const Row &row : rows) {
        counter.statuses.clear();
        request_->options.method = row.method;
        WebRequest_SetPostData(request_, row.data ? row.data->data() : nullptr,
                               row.data ? static_cast<int32_t>(row.data->size()) : 0);
        const Outcome outcome = Get(row.url);
        EXPECT_EQ(outcome.status, 200) << row.url;
        EXPECT_EQ(counter.statuses, row.statuses) << row.method << " " << row.url;
        // The last block is the one kept.
        EXPECT_TRUE(request_->attempt.responseHeaders->starts_with("HTTP/1.1 200"))
            << *request_->attempt.responseHeaders;
    }
    request_->options.callbacks = nullptr;
}

TEST_F(WebRequestTest, TimingsOfAnAttempt) {
    WebRequestTimings timings = WebRequest_GetTimings(request_);
    EXPECT_EQ(timings.time, 0.001);
    EXPECT_EQ(timings.connect, 0.001);
    EXPECT_EQ(timings.dns, -1);
    EXPECT_EQ(timings.ssl, -1);
    EXPECT_EQ(timings.receive, -1);
    const double before = Time_GetWallClock();
    request_->options.useShare = false; // a connection of its own, made for this attempt
    Get(Url("/file/fifteen.txt"));
    timings = WebRequest_GetTimings(request_);
    EXPECT_GE(timings.start, before - 1);
    EXPECT_GT(timings.time, 0);
    EXPECT_EQ(timings.ssl, -1); // no TLS
    for (double phase : {timings.dns, timings.connect, timings.send, timings.wait, timings.receive, timings.blocked})
        EXPECT_GE(phase, 0);
    // The phases make up the whole.
    EXPECT_NEAR(timings.dns + timings.connect + timings.send + timings.wait + timings.receive, timings.time, 0.01);
}

TEST_F(WebRequestTest, DumpsByVerboseLevelHideCredentials) {
    std::string big;
    for (int i = 0; big.size() < 200000; i++)
        big += "line " + std::to_string(i) + "\n";
    WriteText(*folder_ / "big.txt", big);
    struct Row {
        int32_t level;
        bool requestBlocks; // request headers and POST data
        size_t chunks;      // body chunks dumped
        size_t textChunks;  // of them, text ones
    } rows[] = {{7, false, 0, 0}, {8, true, 0, 0}, {9, true, 1, 0}, {10, true, 5, 1}, {11, true, 6, 2}};
    for (const Row &row : rows) {
        const std::string log = ConsoleLog([&] {
            request_->log.Level = row.level;
            WebRequest_SetCookie(request_, "mine", "cookie-secret", "");
            WebRequest_SetRequestHeader(request_, "Authorization", "Bearer token-secret", true);
            WebRequest_SetRequestHeader(request_, "X-Api-Key", "key-secret", true);
            request_->options.method = 2;
            WebRequest_SetPostData(request_, "form=1&token=post-secret", 24);
            Get(Url("/method"));
            request_->options.method = 1;
            Get(Url("/setcookie"));
            Get(Url("/file/big.txt"));
            EXPECT_EQ(Get(Url("/nothing")).status, 404);
            // A JSON body, to a path that does not echo it.
            WebRequest *json = nullptr;
            WebRequest_DefaultCreate(&json, "json", nullptr, nullptr);
            json->log.Level = row.level;
            json->options.method = 2;
            WebRequest_SetRequestHeader(json, "Content-Type", "application/json", true);
            const std::string body = R"({"user":"u","password":"json-secret","inner":{"apiKey":"inner-secret"}})";
            WebRequest_SetPostData(json, body.data(), static_cast<int32_t>(body.size()));
            WebRequest_SetUrl(json, Url("/echo").c_str());
            EXPECT_EQ(Run(json).body, "posted " + std::to_string(body.size()));
            WebRequest_Delete(json, 1);
        });
        EXPECT_EQ(CountOf(log, "---- Header Response Begin --"), 5u) << row.level;
        EXPECT_EQ(CountOf(log, "---- Header Request Begin --"), row.requestBlocks ? 5u : 0u) << row.level;
        EXPECT_EQ(CountOf(log, "---- POST Data Size (24) ----"), row.requestBlocks ? 1u : 0u) << row.level;
        EXPECT_EQ(CountOf(log, "---- POST Data End ----"), row.requestBlocks ? 2u : 0u) << row.level;
        EXPECT_EQ(CountOf(log, R"("password":"***")"), row.requestBlocks ? 1u : 0u) << row.level;
        EXPECT_EQ(CountOf(log, R"("user":"u")"), row.requestBlocks ? 1u : 0u) << row.level;
        if (row.level < 11) {
            EXPECT_EQ(CountOf(log, "---- Response Body Chunk Size ("), row.chunks) << row.level;
            EXPECT_EQ(CountOf(log, "---- Response Body Chunk End ----"), row.textChunks) << row.level;
        } else {
            EXPECT_GE(CountOf(log, "---- Response Body Chunk Size ("), row.chunks) << row.level;
            EXPECT_GE(CountOf(log, "---- Response Body Chunk End ----"), row.textChunks) << row.level;
        }
        // The form's token is hidden in the dump of what was sent (the test server echoes it in its answer's body).
        EXPECT_EQ(CountOf(log, "form=1&token=***"), row.requestBlocks ? 1u : 0u) << row.level;
        const size_t sent = log.find("---- POST Data Size");
        if (sent != std::string::npos) {
            EXPECT_EQ(log.substr(sent, log.find("---- POST Data End ----", sent) - sent).find("post-secret"),
                      std::string::npos)
                << row.level;
        }
        for (const char *secret :
             {"token-secret", "key-secret", "cookie-secret", "session=abc", "\"abc\"", "json-secret", "inner-secret"})
            EXPECT_EQ(log.find(secret), std::string::npos) << row.level << " " << secret;
        if (row.requestBlocks) {
            EXPECT_NE(log.find("Authorization: ***"), std::string::npos) << row.level;
            EXPECT_NE(log.find("X-Api-Key: ***"), std::string::npos) << row.level;
        }
        EXPECT_NE(log.find("Set-Cookie: ***"), std::string::npos) << row.level;
        EXPECT_NE(log.find("cookie session=\"***\" for domain"), std::string::npos) << row.level;
    }
}

TEST_F(WebRequestTest, CredentialsFollowOnlyToTheSameOrigin) {
    struct Row {
        std::string target;
        bool kept;
    } rows[] = {
        {Url("/echo"), true},
        {Url("/echo", "localhost"), false},
        {"http://127.0.0.1:" + std::to_string(server_->port() == 1 ? 2 : 1) + "/echo", false},
        // Read as a browser reads it, the host is 127.0.0.1; the connection goes to localhost, the host after '@'.
        {"http://127.0.0.1:" + std::to_string(server_->port()) + "\\@localhost:" + std::to_string(server_->port()) +
             "/echo",
         false},
    };
    for (const Row &row : rows) {
        WebRequest_SetRequestHeader(request_, "Authorization", "Bearer token", true);
        WebRequest_SetRequestHeader(request_, "X-API-Key", "key", true);
        WebRequest_SetRequestHeader(request_, "X-Other", "other", true);
        const Outcome outcome = Get(Url("/to?url=" + URL_Encode(row.target)));
        if (row.target.find(":1/") != std::string::npos || row.target.find(":2/") != std::string::npos) {
            // Nobody listens there; the headers must be gone from the request all the same.
            EXPECT_EQ(WebRequest_GetRequestHeader(request_, "Authorization"), "");
            continue;
        }
        EXPECT_EQ(outcome.status, 200) << row.target;
        EXPECT_EQ(outcome.body.find("Authorization: Bearer token") != std::string::npos, row.kept) << row.target;
        EXPECT_EQ(outcome.body.find("X-API-Key: key") != std::string::npos, row.kept) << row.target;
        EXPECT_NE(outcome.body.find("X-Other: other"), std::string::npos) << row.target;
    }
}

// A request finishes only out of every multi handle: one that would finish while its transfer is attached stops the
// program rather than leave a finished request in a multi handle.
TEST_F(WebRequestTest, AnAttachedRequestDoesNotFinish) {
    WebRequest_SetUrl(request_, Url("/echo").c_str());
    ASSERT_TRUE(WebRequest_AddToMulti(request_, multi_));
    EXPECT_DEATH(WebRequest_Finish(request_), "WebRequest state Attached cannot become Done");
    EXPECT_TRUE(WebRequest_RemoveFromMulti(request_, multi_));
    EXPECT_EQ(WebRequest_GetState(request_), WebRequestState_Idle);
}

// The challenge names the server libcurl reached, however the URL spells it: a login stored for a host is asked for,
// and offered to, that host alone.
TEST_F(WebRequestTest, BasicAndDigestCredentials) {
    const std::string port = std::to_string(server_->port());
    for (const char *host : {"127.0.0.1", "2130706433", "127.1", "0x7f.1", "127.0.0.%31", "nobody@127.0.0.1"})
        for (const char *path : {"/basic", "/digest"}) {
            Outcome outcome = Get(std::string("http://") + host + ":" + port + path);
            EXPECT_EQ(outcome.status, 401) << host << path;
            HttpAuth *challenge = WebRequest_GetChallenge(request_);
            ASSERT_NE(challenge, nullptr) << host << path;
            EXPECT_EQ(challenge->host, "127.0.0.1:" + port) << host << path;
            EXPECT_EQ(AnswerChallenge("user", "secret"), 200) << host << path;
            EXPECT_EQ(std::string(request_->attempt.body.begin(), request_->attempt.body.end()),
                      std::string(path + 1) + " ok");
        }
    EXPECT_EQ(WebRequest_ChooseAuthScheme(CURLAUTH_DIGEST | CURLAUTH_NTLM), CURLAUTH_NTLM);
    EXPECT_EQ(WebRequest_ChooseAuthScheme(32), CURLAUTH_BASIC);
}

TEST_F(WebRequestTest, CookiesFromTheServerAndFromTheOwner) {
    Get(Url("/setcookie"));
    WebRequest_SetCookie(request_, "mine", "1", "");
    WebRequest_SetCookie(request_, "theirs", "2", "example.com");
    EXPECT_EQ(WebRequest_BuildCookieHeader(request_), "mine=1;");
    // A later request on another multi handle sends the server's cookie through the shared store.
    WebRequest *other = nullptr;
    WebRequest_DefaultCreate(&other, "other", nullptr, nullptr);
    WebRequest_SetUrl(other, Url("/echo").c_str());
    const Outcome outcome = Run(other);
    EXPECT_NE(outcome.body.find("session=abc"), std::string::npos) << outcome.body;
    WebRequest_Delete(other, 1);
    // The request's own cookies and a header macro in the URL.
    WebRequest_SetUrl(request_, (Url("/echo") + "{header:X-Test,abc}").c_str());
    EXPECT_EQ(request_->options.url, Url("/echo"));
    const Outcome mine = Run();
    EXPECT_NE(mine.body.find("mine=1"), std::string::npos) << mine.body;
    // The engine stays on across the reset that every new start of the request makes.
    EXPECT_NE(mine.body.find("session=abc"), std::string::npos) << mine.body;
    EXPECT_NE(mine.body.find("X-Test: abc"), std::string::npos) << mine.body;
    EXPECT_EQ(mine.body.find("theirs"), std::string::npos) << mine.body;
}

TEST_F(WebRequestTest, EntityTagRevalidationIsAnsweredFromTheCache) {
    WebCacheStore *store = WebCacheStore_GetOrCreate("webrequest");
    request_->options.cacheStore = store;
    Outcome outcome = Get(Url("/etag"));
    EXPECT_EQ(outcome.body, "tagged");
    EXPECT_FALSE(request_->attempt.fromCache);
    outcome = Get(Url("/etag"));
    EXPECT_EQ(outcome.body, "tagged");
    EXPECT_TRUE(request_->attempt.fromCache);
    EXPECT_NE(WebRequest_GetSentHeader(request_, "If-Modified-Since"), "");
    WebCacheStore_DeleteAll();
}

TEST_F(WebRequestTest, BodyLimitAndPostWithContinue) {
    request_->options.limitBodySize = 5;
    Outcome outcome = Get(Url("/file/fifteen.txt"));
    EXPECT_EQ(outcome.code, 959);
    EXPECT_EQ(outcome.body, "01234");
    request_->options.limitBodySize = 0;
    // A body above 1 MiB makes libcurl ask for 100 Continue first; the final block is the 200.
    const std::string data(2 << 20, 'p');
    request_->options.method = 2;
    WebRequest_SetPostData(request_, data.data(), static_cast<int32_t>(data.size()));
    outcome = Get(Url("/post"));
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "posted " + std::to_string(data.size()));
    EXPECT_TRUE(request_->attempt.responseHeaders->starts_with("HTTP/1"));
}

// The send limit holds from the first byte of the body, also to the local host, whose progress never renews it: a
// body of two blocks at one block a second waits about a second between them (unlimited, loopback takes milliseconds).
// Only the lower bound is asserted, which a slow machine cannot break.
TEST_F(WebRequestTest, SendLimitHoldsFromTheFirstByte) {
    constexpr int32_t kLimit = 64 << 10;
    const std::string data(2 * kLimit, 's');
    for (int32_t method : {2, 3}) {
        request_->options.method = method;
        WebRequest_SetPostData(request_, data.data(), static_cast<int32_t>(data.size()));
        MeterPair_SetBandwidth(&request_->wireMeters, 0, kLimit);
        const double start = Time_GetMonotonic();
        const Outcome outcome = Get(Url("/post"));
        const double elapsed = Time_GetMonotonic() - start;
        EXPECT_EQ(outcome.body, "posted " + std::to_string(data.size())) << method;
        EXPECT_GE(elapsed, 0.5) << method;
    }
}

// A server that sends a byte every two seconds is slow, not gone: its transfer runs past the low-speed time (an
// average over a few seconds, as libcurl's own check takes, ended it). One that sends nothing ends as a time-out.
// The seconds are the test clock's: a byte moves it on by two, and only after the silent server's headers does
// waiting move it.
TEST_F(WebRequestTest, OnlyASilentServerEndsTheTransfer) {
    struct Row {
        const char *path;
        ClockPace pace;
        int32_t code, codeEx;
        const char *body;
    } rows[] = {
        {"/drip?count=5&every=0.5", {.perChunk = 2, .perReading = 0}, 0, 0, "xxxxx"},
        {"/drip?count=1&silence=30", {.perChunk = 0, .perReading = 0.5}, 994, 28, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        const Outcome outcome = GetPaced(Url(row.path), 3, row.pace);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.codeEx, row.codeEx);
        EXPECT_EQ(outcome.body, row.body);
    }
}

// Untraced, a silent server is told from a slow one by the bytes libcurl counts: a byte a second (of the test's
// clock) keeps a transfer with a two-second limit alive; uncounted, it would end before the third.
TEST_F(WebRequestTest, UntracedSilenceLimit) {
    const struct Row {
        const char *path;
        ClockPace pace;
        int32_t codeEx;
        const char *body;
    } rows[] = {{"/drip?count=3&every=0.5", {.perChunk = 1, .perReading = 0}, 0, "xxx"},
                {"/drip?count=1&silence=30", {.perChunk = 0, .perReading = 0.5}, 28, ""}};
    for (const Row &row : rows) {
        const Outcome outcome = GetPaced(Url(row.path, "localhost"), 2, row.pace);
        EXPECT_FALSE(request_->attempt.traced) << row.path;
        EXPECT_EQ(outcome.codeEx, row.codeEx) << row.path;
        EXPECT_EQ(outcome.body, row.body) << row.path;
    }
}

// libcurl's trace runs only for a reader of it or for a request libcurl adds lines to: an untraced plain request
// records the head it sent from what it handed libcurl, and that head is the one the trace shows.
TEST_F(WebRequestTest, UntracedRequestsRecordTheHeadTheTraceShows) {
    const std::string echo = Url("/echo?a=1&b=%41", "localhost");
    // Runs a new request set up by the row, traced when asked; its sent headers and whether the trace ran.
    const auto send = [&](const std::function<void(WebRequest *)> &setUp, bool trace) {
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "head", nullptr, nullptr);
        WebRequest_SetUrl(request, echo.c_str());
        setUp(request);
        request->options.logRequestHeaders = trace;
        Run(request);
        const std::pair<std::string, bool> result{*WebRequest_GetSentHeaders(request), request->attempt.traced};
        WebRequest_Delete(request, 1);
        return result;
    };
    const struct Plain {
        const char *name;
        std::function<void(WebRequest *)> setUp;
    } plain[] = {
        {"get", [](WebRequest *) {}},
        {"head", [](WebRequest *request) { request->options.method = 5; }},
        {"delete", [](WebRequest *request) { request->options.method = 4; }},
        {"no compression", [](WebRequest *request) { request->options.allowGzip = false; }},
        {"own cookies and lines",
         [](WebRequest *request) {
             WebRequest_SetCookie(request, "mine", "1", "");
             WebRequest_SetRequestHeader(request, "X-Test", "one", true);
         }},
    };
    for (const Plain &row : plain) {
        const auto [traced, tracedRan] = send(row.setUp, true);
        const auto [untraced, untracedRan] = send(row.setUp, false);
        EXPECT_TRUE(tracedRan) << row.name;
        EXPECT_FALSE(untracedRan) << row.name;
        EXPECT_NE(traced.find("Accept-Language: en-us"), std::string::npos) << row.name;
        EXPECT_EQ(untraced, traced) << row.name;
    }
    // The untraced head is written out on its first read: lines and cookies the owner sets after the request went
    // out are not in it.
    {
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "head", nullptr, nullptr);
        WebRequest_SetUrl(request, echo.c_str());
        Run(request);
        ASSERT_FALSE(request->attempt.traced);
        WebRequest_SetRequestHeader(request, "X-Later", "1", true);
        WebRequest_SetCookie(request, "later", "1", "");
        const std::string head = *WebRequest_GetSentHeaders(request);
        EXPECT_TRUE(head.starts_with("GET /echo?a=1&b=%41 HTTP/1.1\r\n")) << head;
        EXPECT_EQ(head.find("X-Later"), std::string::npos) << head;
        EXPECT_EQ(head.find("later=1"), std::string::npos) << head;
        WebRequest_Delete(request, 1);
    }
    // libcurl would add or change lines of its own: traced without a reader.
    const struct Added {
        const char *name;
        std::function<void(WebRequest *)> setUp;
    } added[] = {
        {"range", [](WebRequest *request) { WebRequest_SetRange(request, 0, 4); }},
        {"body",
         [](WebRequest *request) {
             request->options.method = 2;
             WebRequest_SetPostData(request, "a=1", 3);
         }},
        {"user info in the URL",
         [&](WebRequest *request) {
             WebRequest_SetUrl(request, ("http://u:p@localhost:" + std::to_string(server_->port()) + "/echo").c_str());
         }},
        {"owner's Host", [](WebRequest *request) { WebRequest_SetRequestHeader(request, "Host", "other", true); }},
        {"emptied line", [](WebRequest *request) { WebRequest_SetRequestHeader(request, "Accept", "", true); }},
    };
    for (const Added &row : added)
        EXPECT_TRUE(send(row.setUp, false).second) << row.name;
    // Once the site stored a cookie, libcurl's engine adds it: only the trace knows the line.
    WebRequest_SetUrl(request_, Url("/setcookie", "localhost").c_str());
    Run();
    const auto [cookied, cookiedRan] = send([](WebRequest *) {}, false);
    EXPECT_TRUE(cookiedRan);
    EXPECT_NE(cookied.find("session=abc"), std::string::npos) << cookied;
}

// An agent the owner sets once the options are applied is the one sent, also after a redirect that keeps those
// options, and the sent head says so; the next options bring back the web settings' agent, and a later request
// without one sends none.
TEST_F(WebRequestTest, OwnersAgentIsSentUntilTheNextOptions) {
    ASSERT_TRUE(WebGet_SetUserAgent("settings/1"));
    const auto attempt = [&](WebRequest *request) {
        RunAttempt(request);
        const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        return std::string(body->begin(), body->end());
    };
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "traced" : "untraced");
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "agent", nullptr, nullptr);
        request->options.logRequestHeaders = trace;
        WebRequest_SetUrl(request, Url("/echo").c_str());
        WebRequest_Reset(request, true);
        ASSERT_EQ(WebRequest_ApplyOptions(request, nullptr), 0);
        EXPECT_EQ(WebRequest_SetUserAgent(request, "owner/2"), CURLE_OK);
        EXPECT_NE(attempt(request).find("User-Agent: owner/2"), std::string::npos);
        EXPECT_EQ(WebRequest_GetSentHeader(request, "User-Agent"), "owner/2");

        WebRequest_SetUrl(request, Url("/redirect/1").c_str());
        WebRequest_Reset(request, true);
        ASSERT_EQ(WebRequest_ApplyOptions(request, nullptr), 0);
        EXPECT_EQ(WebRequest_SetUserAgent(request, "owner/3"), CURLE_OK);
        attempt(request);
        ASSERT_TRUE(WebRequest_FollowRedirect(request));
        attempt(request);
        EXPECT_EQ(WebRequest_GetSentHeader(request, "User-Agent"), "owner/3");

        // Set before the options, the agent is gone with the handle's reset; the head sent and the one recorded agree.
        WebRequest_SetUrl(request, Url("/echo").c_str());
        WebRequest_Reset(request, true);
        EXPECT_EQ(WebRequest_SetUserAgent(request, "early/4"), CURLE_OK);
        ASSERT_EQ(WebRequest_ApplyOptions(request, nullptr), 0);
        EXPECT_NE(attempt(request).find("User-Agent: settings/1"), std::string::npos);
        EXPECT_EQ(WebRequest_GetSentHeader(request, "User-Agent"), "settings/1");
        WebRequest_Delete(request, 1);
    }
    // The requests above leave their handles to the next ones: a request that names no agent sends none.
    WebGet_SetUserAgent("");
    ASSERT_EQ(WebGet_GetUserAgent(), "");
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "agentless", nullptr, nullptr);
    WebRequest_SetUrl(request, Url("/echo").c_str());
    const Outcome outcome = Run(request);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body.find("User-Agent"), std::string::npos) << outcome.body;
    WebRequest_Delete(request, 1);
}

// A destroyed request leaves its handle, reset, to the next request created; the web module's stop lets go of every
// kept handle. A handle still in an owner's multi handle is not kept.
TEST_F(WebRequestTest, DestroyedRequestsLeaveTheirHandlesToTheNextUntilTheModuleStops) {
    WebRequest_ReleaseIdleHandles();
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "first", nullptr, nullptr);
    WebRequest_SetUrl(request, Url("/echo").c_str());
    EXPECT_EQ(Run(request).status, 200);
    CURL *const easy = request->easy;
    WebRequest_Delete(request, 1);
    EXPECT_EQ(WebRequest_GetIdleHandleCount(), 1u);

    WebRequest_DefaultCreate(&request, "second", nullptr, nullptr);
    EXPECT_EQ(request->easy, easy);
    EXPECT_EQ(WebRequest_GetIdleHandleCount(), 0u);
    WebRequest_SetUrl(request, Url("/echo").c_str());
    EXPECT_EQ(Run(request).status, 200);
    ASSERT_EQ(WebRequest_ApplyOptions(request, nullptr), 0);
    ASSERT_TRUE(WebRequest_AddToMulti(request, multi_));
    WebRequest_Delete(request, 1);
    EXPECT_EQ(WebRequest_GetIdleHandleCount(), 0u) << "a handle in a multi handle was kept";

    for (const char *name : {"third", "fourth"}) {
        WebRequest_DefaultCreate(&request, name, nullptr, nullptr);
        WebRequest_Delete(request, 1);
    }
    EXPECT_EQ(WebRequest_GetIdleHandleCount(), 1u);
    WebGet_Shutdown();
    EXPECT_EQ(WebRequest_GetIdleHandleCount(), 0u);
    ASSERT_TRUE(WebGet_Init());
}

// A destroyed request leaves its handle to the next request created: whatever the owner gave the first (lines libcurl
// reads as Host in each form it accepts, credentials, proxy credentials, a private jar's cookies, a body, a range, an
// agent, its own cookies and lines and Accept-Language, another method, a time condition, a trace, a time limit, no
// proxy) never reaches the server from the second, and the head the second records carries the Cookie line it sent. An
// owner's Host line also keeps the shared jar's cookies for that line's host from the request's real destination; nor
// does anything of the first's transfer show on the second before its own. A request started again after its owner took
// back what it gave carries none of it either: a handle is used again without a reset only when it holds nothing beyond
// what every request sets.
TEST_F(WebRequestTest, KeptHandlesCarryNothingToTheNextRequest) {
    // A cookie in the shared jar for a host no test connects to: only an owner's Host line makes libcurl pick it. Each
    // row starts with only that cookie in the jar and no site known to set cookies, so that its requests go untraced
    // unless what the row gives the first needs the trace.
    const auto seedJar = [] {
        WebRequest_ClearCookies();
        CURL *seed = curl_easy_init();
        curl_easy_setopt(seed, CURLOPT_SHARE, WebShare_GetHandle(WebShare_Get()));
        curl_easy_setopt(seed, CURLOPT_COOKIELIST, "cookies.test\tFALSE\t/\tFALSE\t0\tpicked\t1");
        curl_easy_cleanup(seed);
    };
    const fs::path proxyLog = *folder_ / "kept-proxy.log";
    std::unique_ptr<Server> proxy(
        new Server({"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "proxy.py").string(), proxyLog.string()}));
    ASSERT_TRUE(quillet_global_init());
    const std::string pac = Url("/pac?result=" + URL_Encode("PROXY 127.0.0.1:" + std::to_string(proxy->port())));
    // A first request that the setting gives something and that then runs to /echo.
    const auto echoWith = [this](std::function<void(WebRequest *)> give) {
        return [this, give](WebRequest *request) {
            give(request);
            WebRequest_SetUrl(request, Url("/echo").c_str());
            return Run(request).body;
        };
    };
    const auto hostLine = [echoWith](const char *line) {
        return echoWith([line](WebRequest *request) {
            request->options.requestHeaders = curl_slist_append(request->options.requestHeaders, line);
        });
    };
    const auto nothing = [](WebRequest *) {};
    const auto plainGet = [](WebRequest *request) {
        WebRequest_SetMethod(request, 1);
        WebRequest_SetPostData(request, nullptr, 0);
    };
    const struct Row {
        const char *name;
        std::function<std::string(WebRequest *)> run; // sets up and runs the first request; the body it got
        bool kept;
        bool proxied;
        // What the owner does before starting the request again; null when what it gave is the request's for good.
        std::function<void(WebRequest *)> takeBack;
    } rows[] = {
        {"nothing of its own", echoWith(nothing), true, false, nothing},
        {"Host", hostLine("Host: cookies.test"), false, false, nullptr},
        {"host without a blank", hostLine("host:cookies.test"), false, false, nullptr},
        {"Host;x", hostLine("Host;x: cookies.test"), false, false, nullptr},
        {"HOST;", hostLine("HOST;: cookies.test"), false, false, nullptr},
        {"credentials",
         [this](WebRequest *request) {
             WebRequest_SetUrl(request, Url("/basic").c_str());
             EXPECT_EQ(Run(request).status, 401);
             EXPECT_TRUE(WebRequest_ApplyCredentials(request, "user", "secret"));
             RunAttempt(request);
             const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
             return std::string(body->begin(), body->end());
         },
         true, false, nothing},
        {"proxy credentials",
         [this](WebRequest *request) {
             WebRequest_SetUrl(request, Url("/echo").c_str());
             EXPECT_EQ(Run(request).status, 407);
             request->attempt.errorCode = 0;
             EXPECT_TRUE(WebRequest_ApplyCredentials(request, "user", "secret"));
             RunAttempt(request);
             EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
             return std::string();
         },
         true, true, nothing},
        {"private jar",
         [this](WebRequest *request) {
             request->options.useShare = false;
             WebRequest_SetUrl(request, Url("/setcookie?name=private&value=1").c_str());
             return Run(request).body;
         },
         false, false, nullptr},
        {"jar of a request off the main thread",
         [this](WebRequest *request) {
             request->options.offMainThread = true;
             WebRequest_SetUrl(request, Url("/setcookie?name=private&value=1").c_str());
             return Run(request).body;
         },
         false, false, nullptr},
        {"body", echoWith([](WebRequest *request) {
             request->options.method = 2;
             WebRequest_SetPostData(request, "a=1", 3);
         }),
         true, false, plainGet},
        {"range",
         [this](WebRequest *request) {
             WebRequest_SetRange(request, 2, 5);
             WebRequest_SetUrl(request, Url("/file/fifteen.txt").c_str());
             return Run(request).body;
         },
         true, false, [](WebRequest *request) { WebRequest_SetRange(request, 0, 0); }},
        {"agent",
         [this](WebRequest *request) {
             WebRequest_SetUrl(request, Url("/echo").c_str());
             WebRequest_Reset(request, true);
             EXPECT_EQ(WebRequest_ApplyOptions(request, nullptr), 0);
             EXPECT_EQ(WebRequest_SetUserAgent(request, "owner/9"), CURLE_OK);
             RunAttempt(request);
             return std::string();
         },
         true, false, nothing},
        {"own cookies and lines", echoWith([](WebRequest *request) {
             WebRequest_SetCookie(request, "mine", "7", "");
             WebRequest_SetRequestHeader(request, "X-Owner", "1", true);
             WebRequest_SetRequestHeader(request, "Accept-Language", "de", true);
         }),
         true, false,
         [](WebRequest *request) {
             request->options.cookies.clear();
             curl_slist_free_all(request->options.requestHeaders);
             request->options.requestHeaders = curl_slist_append(nullptr, "Accept-Language: en-us, en;q=0.9");
         }},
        {"head", echoWith([](WebRequest *request) { WebRequest_SetMethod(request, 5); }), true, false, plainGet},
        {"put", echoWith([](WebRequest *request) {
             WebRequest_SetMethod(request, 3);
             WebRequest_SetPostData(request, "a=1", 3);
         }),
         true, false, plainGet},
        {"delete", echoWith([](WebRequest *request) { WebRequest_SetMethod(request, 4); }), true, false, plainGet},
        {"time limit", echoWith([](WebRequest *request) { WebRequest_SetTimeout(request, 1); }), true, false,
         [](WebRequest *request) { WebRequest_SetTimeout(request, 0); }},
        {"no proxy", echoWith([](WebRequest *request) { WebRequest_SetAllowProxy(request, false); }), true, true,
         [](WebRequest *request) { WebRequest_SetAllowProxy(request, true); }},
        {"time condition",
         [this](WebRequest *request) {
             WebRequest_SetUrl(request, Url("/echo").c_str());
             WebRequest_Reset(request, true);
             EXPECT_EQ(WebRequest_ApplyOptions(request, "Sun, 06 Nov 1994 08:49:37 GMT"), 0);
             RunAttempt(request);
             return std::string();
         },
         true, false, nothing},
        {"trace", echoWith([](WebRequest *request) { WebRequest_SetLogRequestHeaders(request, true); }), true, false,
         [](WebRequest *request) { WebRequest_SetLogRequestHeaders(request, false); }},
    };
    // Runs a request that came after the row's first one to the URL and expects none of what the first was given.
    const auto expectNothingCarried = [&](WebRequest *request, const Row &row, const std::string &url) {
        fs::remove(proxyLog);
        WebRequest_SetUrl(request, url.c_str());
        const Outcome outcome = Run(request);
        if (row.proxied) {
            EXPECT_EQ(outcome.status, 407);
            const std::string lines = ReadText(proxyLog);
            EXPECT_NE(lines.find("[]\n"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("Basic"), std::string::npos) << lines;
            return;
        }
        EXPECT_EQ(outcome.status, 200);
        EXPECT_TRUE(outcome.body.starts_with("Host: 127.0.0.1:")) << outcome.body;
        for (const char *carried :
             {"cookies.test", "picked", "Authorization", "private=", "Content-Length", "Content-Type", "Range",
              "owner/9", "mine=", "X-Owner", "If-Modified-Since", "Accept-Language: de"})
            EXPECT_EQ(outcome.body.find(carried), std::string::npos) << carried << " in\n" << outcome.body;
        EXPECT_NE(outcome.body.find("Accept-Language: en-us, en;q=0.9\n"), std::string::npos) << outcome.body;
        EXPECT_EQ(outcome.body.find("Cookie: ") == std::string::npos,
                  WebRequest_GetSentHeader(request, "Cookie").empty())
            << outcome.body << "recorded:\n"
            << *WebRequest_GetSentHeaders(request);
        EXPECT_TRUE(WebRequest_GetSentHeaders(request)->starts_with("GET /echo"))
            << *WebRequest_GetSentHeaders(request);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        seedJar();
        quillet_config_set_auto_config_url_override(row.proxied ? pac.c_str() : nullptr);
        WebRequest_ReleaseIdleHandles();
        // A time limit left on the handle would end this answer, which takes longer than it.
        const std::string nextUrl = Url(std::string(row.name) == "time limit" ? "/echo?after=1.5" : "/echo");
        WebRequest *first = nullptr;
        WebRequest_DefaultCreate(&first, "first", nullptr, nullptr);
        const std::string firstBody = row.run(first);
        EXPECT_EQ(firstBody.find("picked"), std::string::npos) << firstBody;
        CURL *const easy = first->easy;
        WebRequest_Delete(first, 1);
        EXPECT_EQ(WebRequest_GetIdleHandleCount(), row.kept ? 1u : 0u);

        WebRequest *next = nullptr;
        WebRequest_DefaultCreate(&next, "next", nullptr, nullptr);
        if (row.kept)
            EXPECT_EQ(next->easy, easy);
        WebRequest_SetUrl(next, nextUrl.c_str());
        // Nothing of the first's transfer shows before the next one's own.
        EXPECT_EQ(WebRequest_GetStatusCode(next), 0);
        EXPECT_EQ(WebRequest_GetPrimaryPort(next), 0);
        EXPECT_EQ(WebRequest_GetUrl(next), nextUrl);
        expectNothingCarried(next, row, nextUrl);
        WebRequest_Delete(next, 1);

        if (!row.takeBack)
            continue;
        SCOPED_TRACE("started again");
        seedJar();
        WebRequest *again = nullptr;
        WebRequest_DefaultCreate(&again, "again", nullptr, nullptr);
        row.run(again);
        row.takeBack(again);
        expectNothingCarried(again, row, nextUrl);
        WebRequest_Delete(again, 1);
    }
    quillet_config_set_auto_config_url_override(nullptr);
    quillet_global_uninit();
    WebRequest_ReleaseIdleHandles();
}

// A header's name is an HTTP token: any other (a ';' libcurl would read as another header's form, blanks, a colon,
// line ends, bytes beyond ASCII) is refused and changes nothing, also from the URL's header macro.
TEST_F(WebRequestTest, HeaderNamesAreTokens) {
    const struct Row {
        std::string name;
        bool taken;
    } rows[] = {
        {"X-Ok", true},    {"!#$%&'*+-.^_`|~09Az", true},
        {"Host;x", false}, {"", false},
        {"X Y", false},    {"X:Y", false},
        {"X\r\nY", false}, {"\xc3\x84", false},
        {"X\tY", false},   {std::string("X\0Y", 3), false},
    };
    for (const Row &row : rows) {
        curl_slist *before = request_->options.requestHeaders;
        const std::string first = before->data;
        EXPECT_EQ(WebRequest_SetRequestHeader(request_, row.name, "v", true), row.taken) << row.name;
        size_t count = 0;
        for (curl_slist *line = request_->options.requestHeaders; line != nullptr; line = line->next)
            count++;
        EXPECT_EQ(count, row.taken ? 2u : 1u) << row.name;
        EXPECT_EQ(request_->options.requestHeaders->data, first) << row.name;
        if (row.taken)
            EXPECT_EQ(std::string(request_->options.requestHeaders->next->data), row.name + ": v");
        curl_slist_free_all(request_->options.requestHeaders->next);
        request_->options.requestHeaders->next = nullptr;
    }
    WebRequest_SetUrl(request_, (Url("/echo") + "{header:Host;x,cookies.test}").c_str());
    EXPECT_EQ(request_->options.requestHeaders->next, nullptr);
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.body.find("cookies.test"), std::string::npos) << outcome.body;
}

// Compression is offered in one Accept-Encoding line, every decoder libcurl has unless the owner names its own, and
// the sent head records that line; a gzip body arrives decoded. Without compression, or with a range, none is offered.
TEST_F(WebRequestTest, CompressionIsOfferedOnceAndTheBodyDecoded) {
    ASSERT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ, 0);
    const struct Row {
        const char *name;
        std::function<void(WebRequest *)> setUp;
        const char *offered; // null: libcurl's list
    } rows[] = {
        {"default", [](WebRequest *) {}, nullptr},
        {"owner's line", [](WebRequest *r) { WebRequest_SetRequestHeader(r, "Accept-Encoding", "gzip", true); },
         "gzip"},
        {"no compression", [](WebRequest *r) { r->options.allowGzip = false; }, ""},
    };
    for (const Row &row : rows) {
        for (const bool trace : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (trace ? ", traced" : ""));
            WebRequest *request = nullptr;
            WebRequest_DefaultCreate(&request, "gzip", nullptr, nullptr);
            WebRequest_SetUrl(request, Url("/gzip").c_str());
            row.setUp(request);
            request->options.logRequestHeaders = trace;
            const Outcome outcome = Run(request);
            const std::string sent = WebRequest_GetSentHeader(request, "Accept-Encoding");
            if (row.offered == nullptr)
                EXPECT_NE(sent.find("gzip"), std::string::npos);
            else
                EXPECT_EQ(sent, row.offered);
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(outcome.body, sent.empty() ? "offered 0: " : "offered 1: " + sent);
            WebRequest_Delete(request, 1);
        }
    }
    WebRequest_SetRange(request_, 2, 5);
    const Outcome ranged = Get(Url("/file/fifteen.txt"));
    EXPECT_EQ(ranged.body, "2345");
    EXPECT_EQ(WebRequest_GetSentHeader(request_, "Range"), "bytes=2-5");
    EXPECT_EQ(WebRequest_GetSentHeader(request_, "Accept-Encoding"), "");
}

// The file time: a response's Last-Modified (none without one, whatever the request got before), a file URL's time
// on disk.
TEST_F(WebRequestTest, FileTimeOfResponsesAndFiles) {
    const fs::path dated = *folder_ / "dated.txt";
    WriteText(dated, "dated");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dated.c_str(), times, 0), 0);
    const struct Row {
        std::string url;
        int64_t time;
    } rows[] = {
        {Url("/file/fifteen.txt"), 1445412480}, // Wed, 21 Oct 2015 07:28:00 GMT
        {Url("/method"), -1},
        {"file://" + dated.string(), 1000000000},
        {Url("/method"), -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        Get(row.url);
        EXPECT_EQ(WebRequest_GetFileTime(request_), row.time);
    }
}

TEST_F(WebRequestTest, FileSinkResumesAndStampsTheServerTime) {
    const fs::path target = *folder_ / "sink" / "out.txt";
    fs::create_directories(target.parent_path());
    WriteText(target, "0123456789");
    WebRequest_SetFile(request_, target.c_str());
    WebRequest_SetAllowResume(request_, true);
    WebRequest_SetRange(request_, 10, 0);
    Outcome outcome = Get(Url("/file/fifteen.txt"));
    EXPECT_EQ(outcome.status, 206);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(ReadText(target), "0123456789abcde");
    EXPECT_EQ(WebRequest_GetFilePosition(request_).value_or(-1), 15);
    // 2015-10-21 07:28:00 UTC, from Last-Modified.
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
        fs::last_write_time(target).time_since_epoch() - std::chrono::file_clock::now().time_since_epoch() +
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(static_cast<double>(stamp.count()), 1445412480.0, 2.0);
    // Without resume the file is written anew.
    WebRequest_SetAllowResume(request_, false);
    WebRequest_SetRange(request_, 0, 0);
    Get(Url("/file/fifteen.txt"));
    EXPECT_EQ(ReadText(target), "0123456789abcde");
}

// A sink that cannot open its file ends the request with the file error (964 and the system's code), not with
// libcurl's write error that follows it.
TEST_F(WebRequestTest, FileSinkOpenFailureIsTheRequestsError) {
    const fs::path plain = *folder_ / "sink-parent-is-a-file";
    WriteText(plain, "x");
    WebRequest_SetFile(request_, (plain / "out.txt").c_str());
    Outcome outcome = Get(Url("/file/fifteen.txt"));
    EXPECT_EQ(outcome.code, WebError_OS);
    EXPECT_NE(outcome.codeEx, 0);
}

std::atomic<int32_t> gRoomWakes{0};

// Blocks come back from finished writes and are filled again: no byte of a block still being written may change,
// and a wake armed while writes are in flight comes once, from a completion.
TEST_F(WebRequestTest, ReusedFileBlocksKeepEveryByteAndTheRoomWakeComesOnce) {
    gRoomWakes = 0; // the count is the process's: an earlier run of this test in it (--gtest_repeat) left its own
    const fs::path target = *folder_ / "sink" / "blocks.bin";
    fs::create_directories(target.parent_path());
    auto *sink = WebRequestAsyncFile_Create(new WebRequestAsyncFile, request_);
    WebRequestAsyncFile_SetPath(sink, target.string());
    EXPECT_FALSE(WebRequestAsyncFile_WakeBelow(sink, 1, [] { gRoomWakes++; })); // nothing in flight
    std::string expected;
    bool armed = false;
    // Chunks of odd sizes, so that blocks split chunks; 40 blocks, far more than the sink keeps.
    for (size_t chunk = 0; expected.size() < 40 * WEBREQUEST_FILE_BLOCK + 1000; chunk++) {
        std::string bytes(7000 + chunk % 5 * 13001, '\0');
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>((expected.size() + i) * 131 / 7);
        ASSERT_TRUE(WebRequestAsyncFile_Write(sink, bytes));
        expected += bytes;
        if (!armed && expected.size() > 20 * WEBREQUEST_FILE_BLOCK)
            armed = WebRequestAsyncFile_WakeBelow(sink, 1, [] { gRoomWakes++; });
    }
    WebRequestAsyncFile_Close(sink);
    EXPECT_EQ(WebRequestAsyncFile_GetWritesInFlight(sink), 0);
    EXPECT_EQ(gRoomWakes.load(), armed ? 1 : 0);
    EXPECT_EQ(WebRequestAsyncFile_GetBytesWritten(sink), static_cast<int64_t>(expected.size()));
    WebRequestAsyncFile_Destroy(sink);
    delete sink;
    std::ifstream file(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == expected) << "sizes " << written.size() << " and " << expected.size();
}

TEST_F(WebRequestTest, DispositionNameStaysInsideTheFolder) {
    const fs::path folder = *folder_ / "downloads" / "inner";
    fs::create_directories(folder);
    WebRequest_SetFile(request_, (folder.string() + "/").c_str());
    const Outcome outcome = Get(Url("/disposition"));
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(ReadText(folder / "x"), "payload");
    EXPECT_FALSE(fs::exists(*folder_ / "x"));
    EXPECT_EQ(WebRequestAsyncFile_SafeName("../../x"), "x");
    EXPECT_EQ(WebRequestAsyncFile_SafeName(".."), "");
    EXPECT_EQ(WebRequestAsyncFile_SafeName("a\\b\x01"), "");
    EXPECT_EQ(WebRequestAsyncFile_SafeName("dir/"), "");
}

TEST_F(WebRequestTest, TwoRequestsShareOneConnection) {
    WebRequest *other = nullptr;
    WebRequest_DefaultCreate(&other, "other", nullptr, nullptr);
    Get(Url("/echo"));
    WebRequest_SetUrl(other, Url("/echo").c_str());
    Run(other);
    EXPECT_EQ(WebRequest_GetConnectionId(request_), WebRequest_GetConnectionId(other));
    WebRequest_Delete(other, 1);
}

TEST_F(WebRequestTest, ProxyFailoverThroughDirect) {
    ASSERT_TRUE(quillet_global_init());
    // A proxy that refuses connections, then direct.
    const std::string pac = Url("/pac?result=" + URL_Encode("PROXY 127.0.0.1:1; DIRECT"));
    quillet_config_set_auto_config_url_override(pac.c_str());
    const Outcome outcome = Get(Url("/echo", "localhost"));
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(request_->attempt.proxyIndex, 1);
    quillet_config_set_auto_config_url_override(nullptr);
    quillet_global_uninit();
}

TEST_F(WebRequestTest, XCacheCountsRemoteResponses) {
    XCache *xcache = XCache_Get();
    XCache_Clear(xcache);
    XCache_AddResponse(xcache, "h", "HTTP/1.1 200 OK\r\nX-Cache: HIT from A\r\nContent-Length: 100\r\n\r\n");
    XCache_AddResponse(xcache, "h", "HTTP/1.1 200 OK\r\nX-Served-By: c1, c2, c3\r\nX-Cache: MISS, HIT\r\n\r\n");
    XCache_AddResponse(xcache, "h", "HTTP/1.1 200 OK\r\nX-Cache: HIT\r\n\r\n");
    int64_t value = 0;
    Dictionary *hosts = XCache_GetHosts(xcache);
    EXPECT_TRUE(Dictionary_GetInt64ByPath(hosts, "h.A.HIT.bytes", &value));
    EXPECT_EQ(value, 100);
    EXPECT_TRUE(Dictionary_GetInt64ByPath(hosts, "h.c1.MISS.c2.HIT.requests", &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(Dictionary_GetInt64ByPath(hosts, "h.c1.MISS.c2.HIT.bytes", &value));
    EXPECT_TRUE(Dictionary_GetInt64ByPath(XCache_GetTotals(xcache), "h.HIT", &value));
    EXPECT_EQ(value, 1);
    XCache_Clear(xcache);
}

// The statistics the web layer makes on the first response from a remote host are freed when it shuts down: a run that
// talked to any host ends with none of its blocks left for the leak report, and a later start makes them anew.
TEST_F(WebRequestTest, XCacheIsReleasedAtShutdown) {
    WebGet_Shutdown();
    EXPECT_EQ(XCache_Peek(), nullptr);
    // The allocator's own count, as the run's leak report reads it, over one start and stop of the web layer.
    ASSERT_TRUE(Memory_Init(0));
    ASSERT_TRUE(WebGet_Init());
    XCache_AddResponse(XCache_Get(), "remote.test", "HTTP/1.1 200 OK\r\nX-Cache: HIT from A\r\n\r\n");
    EXPECT_GT(Memory_GetByteCount(), 0u);
    WebGet_Shutdown();
    EXPECT_EQ(XCache_Peek(), nullptr);
    EXPECT_EQ(Memory_GetByteCount(), 0u);
    EXPECT_TRUE(Memory_Uninit());
    ASSERT_TRUE(WebGet_Init());
    XCache_AddResponse(XCache_Get(), "remote.test", "HTTP/1.1 200 OK\r\nX-Cache: HIT from A\r\n\r\n");
    int64_t value = 0;
    EXPECT_TRUE(Dictionary_GetInt64ByPath(XCache_GetTotals(XCache_Get()), "remote.test.HIT", &value));
    EXPECT_EQ(value, 1);
}

// Runs xjqfetch with the arguments; its standard output and error, then "rc=" and the exit code.
std::string Fetch(const std::string &arguments) {
    return CommandOutput(ToolPath("xjqfetch").string() + " " + arguments + " 2>&1; echo rc=$?");
}

TEST_F(WebRequestTest, FetchTool) {
    struct Row {
        std::string arguments;
        std::string output;
    } rows[] = {
        {"--range 10-14 '" + Url("/file/fifteen.txt") + "'", "abcdestatus 206\nrc=0\n"},
        {"--range 20-29 '" + Url("/file/fifteen.txt") + "'", "error 954 0: Byte range failure\nrc=1\n"},
        {"'" + Url("/redirect/5") + "'", "error 985 0: Exceeded redirection limit\nrc=1\n"},
        {"--http1 '" + Url("/redirect/1") + "'", "landedstatus 200\nrc=0\n"},
        {"'file://" + (*folder_ / "fifteen.txt").string() + "'", "0123456789abcdestatus 200\nrc=0\n"},
        {"'" + Url("/basic") + "'", "nostatus 401\nrc=1\n"},
        {"'" + Url("/to?url=" + URL_Encode("file://" + (*folder_ / "fifteen.txt").string())) + "'",
         "error 994 1: Unsupported protocol\nrc=1\n"},
        {"'http://127.0.0.1:1/'", "error 994 7: Couldn't connect to server\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Fetch(row.arguments), row.output) << row.arguments;
    const fs::path out = *folder_ / "fetched.txt";
    EXPECT_EQ(Fetch("--out '" + out.string() + "' '" + Url("/file/fifteen.txt") + "'"), "status 200\nrc=0\n");
    EXPECT_EQ(ReadText(out), "0123456789abcde");
    // A character device takes the body as it is: it has no length to cut first.
    EXPECT_EQ(Fetch("--out /dev/null '" + Url("/file/fifteen.txt") + "'"), "status 200\nrc=0\n");
    // A server's redirect to a local file leaves the output file without it.
    const fs::path refused = *folder_ / "refused.bin";
    const std::string toFile = Url("/to?url=" + URL_Encode("file://" + (*folder_ / "fifteen.txt").string()));
    EXPECT_EQ(Fetch("--out '" + refused.string() + "' '" + toFile + "'"), "error 994 1: Unsupported protocol\nrc=1\n");
    EXPECT_NE(fs::exists(refused) ? ReadText(refused) : "", "0123456789abcde");
}

TEST(TlsSettingTest, DefaultsToTwelveAndClamps) {
    int32_t version = 0;
    EXPECT_TRUE(Tls_GetMinimumVersion(&version));
    EXPECT_EQ(version, TLS_VERSION_1_2);
    Tls_SetMinimumVersion(3);
    Tls_GetMinimumVersion(&version);
    EXPECT_EQ(version, TLS_VERSION_1_0);
    Tls_SetMinimumVersion(9);
    Tls_GetMinimumVersion(&version);
    EXPECT_EQ(version, TLS_VERSION_1_2);
    EXPECT_EQ(Tls_ParseVersion("1.1"), TLS_VERSION_1_1);
    EXPECT_EQ(Tls_ParseVersion("1.3"), 0);
}

// ---- TLS against openssl s_server with a CA made by openssl -------------------------------------------------------

class WebRequestTlsTest : public WebRequestTest {
protected:
    static void SetUpTestSuite() {
        WebRequestTest::SetUpTestSuite();
        // The system's trust, SSL_CERT_FILE's root with it, is read once per process: the test PKI is made once per
        // process too, so that the suite run again in the same process (--gtest_repeat) meets the root the store holds.
        static TempFolder pki("webrequest-tls");
        tls_ = new fs::path(pki.Path());
        setenv("SSL_CERT_FILE", (*tls_ / "ca.pem").c_str(), 1);
        if (fs::exists(*tls_ / "interboth.pem"))
            return;
        WriteText(*tls_ / "ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        WriteText(*tls_ / "ca.ext", R"([leaf]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost
[address]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[addresstext]
basicConstraints = CA:FALSE
subjectAltName = DNS:127.0.0.1, DNS:::1
[inter]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
)");
        const std::string config = (fs::path(XJQ_TEST_DATA_DIR) / "x509" / "ca.cnf").string();
        const std::string script =
            R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestRoot 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=Other 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out leaf.pem 2>/dev/null
openssl x509 -req -in leaf.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 -extfile ext.cnf -out untrusted.pem 2>/dev/null
mkdir issued && : > issued/index.txt && echo 10 > issued/serial
ca() { CA_DIR=issued openssl ca -batch -config ")" +
            config +
            R"(" -cert ca.pem -keyfile ca.key -notext -in "$1" -extfile ca.ext -extensions "$2" -startdate "$3" -enddate "$4" -out "$5" 2>/dev/null; }
ca leaf.csr leaf 20100101000000Z 20110101000000Z expired.pem
ca leaf.csr leaf 20450101000000Z 20460101000000Z notyet.pem
ca leaf.csr leaf 20510101000000Z 20520101000000Z notyet2051.pem
ca leaf.csr leaf 20200101000000Z 20600101000000Z until2060.pem
openssl req -new -key leaf.key -out address.csr -subj /CN=127.0.0.1 2>/dev/null
ca address.csr address 20200101000000Z 20400101000000Z address.pem
ca address.csr addresstext 20200101000000Z 20400101000000Z addresstext.pem
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=Inter 2>/dev/null
ca inter.csr inter 20100101000000Z 20110101000000Z interexpired.pem
ca inter.csr inter 20200101000000Z 20400101000000Z inter.pem
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 -extfile ext.cnf -out underinter.pem 2>/dev/null
cat interexpired.pem inter.pem > interboth.pem
)";
        ASSERT_EQ(std::system(("cd '" + tls_->string() + "' && sh -c '" + script + "'").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete tls_;
        WebRequestTest::TearDownTestSuite();
    }
    void SetUp() override {
        WebRequestTest::SetUp();
        platform_ = CertStorePlatform_Create();
        CertStoreInterface *store = CertStorePlatform_GetInterface(platform_);
        WebGet_SetCertStore(store);
        CertStoreInterface_Release(&store);
    }
    void TearDown() override {
        WebGet_SetCertStore(nullptr);
        CertStorePlatform_Release(&platform_);
        WebRequestTest::TearDown();
    }
    // An openssl server with the leaf (and the intermediates of `chain`); with www it answers HTTP, else it logs
    // what it receives to `log`.
    static Server *Start(const char *leaf, bool www, const char *chain = nullptr) {
        std::vector<std::string> argv = {"openssl", "s_server",
                                         "-accept", "0",
                                         "-cert",   (*tls_ / leaf).string(),
                                         "-key",    (*tls_ / "leaf.key").string(),
                                         "-ign_eof"};
        if (www)
            argv.push_back("-www");
        if (chain != nullptr) {
            argv.push_back("-cert_chain");
            argv.push_back((*tls_ / chain).string());
        }
        return new Server(argv);
    }
    static inline fs::path *tls_ = nullptr;
    CertStorePlatform *platform_ = nullptr;
};

TEST_F(WebRequestTlsTest, TrustedServerAnswers) {
    std::unique_ptr<Server> server(Start("leaf.pem", true));
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
    const Outcome outcome = Get(url);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.status, 200);
    const std::string fetched = Fetch("'" + url + "'");
    EXPECT_TRUE(fetched.ends_with("status 200\nrc=0\n")) << fetched;
}

TEST_F(WebRequestTlsTest, WrongHostAndUntrustedRootFailBeforeTheRequest) {
    // The fetch tool names the check that failed.
    constexpr const char *kHost = "is not for the host";
    constexpr const char *kDates = "has expired or is not yet valid";
    constexpr const char *kChain = "chain does not lead to a trusted root";
    struct Row {
        const char *leaf;
        const char *host;
        const char *chain;
        const char *words;
    } rows[] = {
        {"leaf.pem", "127.0.0.1", nullptr, kHost},
        {"untrusted.pem", "localhost", nullptr, kChain},
        {"expired.pem", "localhost", nullptr, kDates},               // 2010 to 2011
        {"notyet.pem", "localhost", nullptr, kDates},                // 2045 to 2046, as UTCTime
        {"notyet2051.pem", "localhost", nullptr, kDates},            // 2051 to 2052, as GeneralizedTime
        {"underinter.pem", "localhost", "interexpired.pem", kChain}, // the leaf is valid, its issuer expired
        {"address.pem", "127.0.0.2", nullptr, kHost},                // another address
        {"addresstext.pem", "127.0.0.1", nullptr, kHost},            // an address spelt as a DNS name or common name
        {"addresstext.pem", "[::1]", nullptr, kHost},
    };
    for (const Row &row : rows) {
        std::unique_ptr<Server> server(Start(row.leaf, false, row.chain));
        const std::string url = "https://" + std::string(row.host) + ":" + std::to_string(server->port()) + "/secret";
        const Outcome outcome = Get(url);
        EXPECT_EQ(outcome.code, 950) << row.leaf << " " << row.host;
        EXPECT_EQ(outcome.codeEx, 1);
        const std::string fetched = Fetch("'" + url + "'");
        EXPECT_TRUE(fetched.starts_with("error 950 1: the server's certificate")) << fetched;
        EXPECT_NE(fetched.find(row.words), std::string::npos) << row.leaf << " " << row.host << ": " << fetched;
        EXPECT_EQ(server->Stop().find("GET"), std::string::npos) << row.leaf << " " << row.host;
    }
}

TEST_F(WebRequestTlsTest, AddressesAndValidityPeriodsThatPass) {
    struct Row {
        const char *leaf;
        const char *host;
        const char *chain;
    } rows[] = {
        {"address.pem", "127.0.0.1", nullptr},
        {"address.pem", "[::1]", nullptr},
        {"until2060.pem", "localhost", nullptr}, // GeneralizedTime end
        {"underinter.pem", "localhost", "inter.pem"},
        {"underinter.pem", "localhost", "interboth.pem"}, // the expired twin of the issuer is passed over
    };
    for (const Row &row : rows) {
        std::unique_ptr<Server> server(Start(row.leaf, true, row.chain));
        const std::string url = "https://" + std::string(row.host) + ":" + std::to_string(server->port()) + "/";
        const Outcome outcome = Get(url);
        EXPECT_EQ(outcome.code, 0) << row.leaf << " " << row.host;
        EXPECT_EQ(outcome.status, 200) << row.leaf << " " << row.host;
    }
    // The fetch tool takes the same decisions.
    std::unique_ptr<Server> expired(Start("expired.pem", true));
    EXPECT_EQ(Fetch("'https://localhost:" + std::to_string(expired->port()) + "/'"),
              "error 950 1: the server's certificate has expired or is not yet valid\nrc=1\n");
    std::unique_ptr<Server> address(Start("address.pem", true));
    EXPECT_TRUE(Fetch("'https://127.0.0.1:" + std::to_string(address->port()) + "/'").ends_with("status 200\nrc=0\n"));
}

TEST_F(WebRequestTlsTest, CredentialsNeverLeaveHttpsForHttp) {
    std::unique_ptr<Server> tls(
        new Server({"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "server.py").string(), folder_->string(),
                    (*tls_ / "leaf.pem").string(), (*tls_ / "leaf.key").string()}));
    const std::string secure = "https://localhost:" + std::to_string(tls->port());
    struct Row {
        std::string target;
        bool reached; // the target answers
        bool kept;
    } rows[] = {
        {secure + "/echo", true, true},
        {Url("/echo", "localhost"), true, false},
        // The same host and port without TLS: nothing sensible answers, and the headers are gone all the same.
        {"http://localhost:" + std::to_string(tls->port()) + "/echo", false, false},
    };
    for (const Row &row : rows) {
        WebRequest_SetRequestHeader(request_, "Authorization", "Bearer token", true);
        WebRequest_SetRequestHeader(request_, "X-API-Key", "key", true);
        const Outcome outcome = Get(secure + "/to?url=" + URL_Encode(row.target));
        EXPECT_EQ(WebRequest_GetRequestHeader(request_, "Authorization").empty(), !row.kept) << row.target;
        EXPECT_EQ(WebRequest_GetRequestHeader(request_, "X-API-Key").empty(), !row.kept) << row.target;
        if (!row.reached)
            continue;
        EXPECT_EQ(outcome.status, 200) << row.target;
        EXPECT_EQ(outcome.body.find("Authorization: Bearer token") != std::string::npos, row.kept) << row.target;
        EXPECT_EQ(outcome.body.find("X-API-Key: key") != std::string::npos, row.kept) << row.target;
    }
}

TEST_F(WebRequestTlsTest, ProxyCredentialsThroughTheChallenge) {
    const fs::path proxyLog = *folder_ / "proxy.log";
    std::unique_ptr<Server> proxy(
        new Server({"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "proxy.py").string(), proxyLog.string()}));
    std::unique_ptr<Server> tls(Start("leaf.pem", true));
    ASSERT_TRUE(quillet_global_init());
    const std::string pac = Url("/pac?result=" + URL_Encode("PROXY 127.0.0.1:" + std::to_string(proxy->port())));
    quillet_config_set_auto_config_url_override(pac.c_str());
    struct Row {
        std::string url;
        const char *firstLine; // the proxy's log line of the first attempt
    } rows[] = {
        {Url("/echo", "localhost"), "GET http://localhost:"},
        {"https://localhost:" + std::to_string(tls->port()) + "/", "CONNECT localhost:"},
    };
    for (const Row &row : rows) {
        fs::remove(proxyLog);
        const Outcome refused = Get(row.url);
        EXPECT_EQ(WebRequest_GetStatusCode(request_) == 407 || WebRequest_GetProxyConnectCode(request_) == 407, true)
            << row.url << " " << refused.status;
        HttpAuth *challenge = WebRequest_GetChallenge(request_);
        ASSERT_NE(challenge, nullptr) << row.url;
        EXPECT_TRUE(challenge->isProxy);
        EXPECT_EQ(challenge->host, "127.0.0.1:" + std::to_string(proxy->port()));
        request_->attempt.errorCode = 0;
        EXPECT_EQ(AnswerChallenge("user", "secret"), 200) << row.url;
        const std::string lines = ReadText(proxyLog);
        EXPECT_TRUE(lines.starts_with(row.firstLine)) << lines;
        EXPECT_NE(lines.find("[]\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("[Basic dXNlcjpzZWNyZXQ=]\n"), std::string::npos) << lines;
    }
    quillet_config_set_auto_config_url_override(nullptr);
    quillet_global_uninit();
}

TEST_F(WebRequestTlsTest, HttpTwoWithNghttpd) {
    std::unique_ptr<Server> h2(
        new Server({"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "h2server.py").string(), folder_->string(),
                    (*tls_ / "leaf.key").string(), (*tls_ / "leaf.pem").string()}));
    ASSERT_GT(h2->port(), 0);
    const std::string url = "https://localhost:" + std::to_string(h2->port()) + "/fifteen.txt";
    Outcome outcome = Get(url);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "0123456789abcde");
    EXPECT_EQ(WebRequest_GetHttpVersion(request_), CURL_HTTP_VERSION_2_0);
    EXPECT_TRUE(request_->attempt.statusLine.starts_with("HTTP/2")) << request_->attempt.statusLine;
    // The headers sent in HTTP/2 frames are taken from libcurl's trace.
    EXPECT_EQ(WebRequest_GetSentHeader(request_, ":path"), "/fifteen.txt") << *WebRequest_GetSentHeaders(request_);
    EXPECT_EQ(WebRequest_GetSentHeader(request_, "accept-language"), "en-us, en;q=0.9");
    const WebRequestTimings timings = WebRequest_GetTimings(request_);
    EXPECT_GE(timings.ssl, 0);
    EXPECT_NEAR(timings.dns + timings.ssl + timings.send + timings.wait + timings.receive, timings.time, 0.01);
    // A body goes up and comes back; a second request shares the connection.
    request_->options.method = 2;
    WebRequest_SetPostData(request_, "h2 body", 7);
    outcome = Get(url);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "h2 body");
    WebRequest *other = nullptr;
    WebRequest_DefaultCreate(&other, "other", nullptr, nullptr);
    WebRequest_SetUrl(other, url.c_str());
    EXPECT_EQ(Run(other).status, 200);
    EXPECT_EQ(WebRequest_GetConnectionId(request_), WebRequest_GetConnectionId(other));
    WebRequest_Delete(other, 1);
    // The tool speaks HTTP/2 to it; forced to HTTP/1.1 it gets no answer from a server that only speaks HTTP/2.
    EXPECT_EQ(Fetch("'" + url + "'"), "0123456789abcdestatus 200\nrc=0\n");
    const std::string forced = Fetch("--http1 '" + url + "'");
    EXPECT_TRUE(forced.starts_with("error 994 ") && forced.ends_with("rc=1\n")) << forced;
}

} // namespace
