// tsan
// The web pool on a main loop pumping "Global" against a python3 server: steps of ten, cache answers, failure
// reports, credential challenges, throttling on an injected clock, shutdown and the destruction check.
#include "net/webpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/httpauth.h"
#include "net/proxy/config.h"
#include "net/proxy/execute.h"
#include "net/proxy/quillet.h"
#include "net/webcachestore.h"
#include "net/webrequest.h"
#include "support/fakeclock.h"
#include "support/redirecttargets.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

using namespace xjqtest;

namespace {

struct Report {
    int64_t code = 0;
    std::string message;
    std::string requestId;
};

bool OnReport(void *user, const char *, const char *, const char *, Dictionary *info) {
    auto *reports = static_cast<std::vector<Report> *>(user);
    Report report;
    Dictionary_GetInt64ByKey(info, "errorCode", &report.code);
    const char *text = nullptr;
    if (Dictionary_GetStringByKey(info, "message", &text))
        report.message = text;
    if (Dictionary_GetStringByPath(info, "ids.x_amz_request_id", &text))
        report.requestId = text;
    reports->push_back(report);
    return true;
}

class WebPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("webpool");
        server_ = StartPoolServer(folder_->Path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }
    void SetUp() override {
        scope_ = std::make_unique<WebPoolScope>();
        ASSERT_GT(server_->port(), 0);
        NotificationCenter_AddObserver("WebGetConnection", "Error", &reports_, OnReport);
    }
    void TearDown() override {
        WebPool::Shutdown(WebPool_Get());
        // A throttle test that stopped early must not leave its frozen clock to the tests after it.
        clock_.reset();
        for (WebRequest *request : requests_)
            WebRequest_Delete(request, 1);
        NotificationCenter_RemoveObserver("WebGetConnection", "Error", &reports_, OnReport);
        scope_.reset();
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    WebRequest *NewRequest(const std::string &path) {
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "test", &owner_, nullptr);
        WebRequest_SetUrl(request, Url(path).c_str());
        requests_.push_back(request);
        return request;
    }
    // On the frozen clock, a meter of 1000 bytes a second that counted 5000 bytes in the 2 s since its interval
    // began throttles the pool: it may perform again at 1005.
    void Throttle(Meter *meter) {
        clock_.reset();
        clock_ = std::make_unique<xjqtest::FakeClock>(1000);
        Meter_Init(meter);
        meter->limit = 1000;
        Meter_AddBytes(meter, 5000);
        clock_->Set(1002);
        WebPool_SetMeter(WebPool_Get(), meter);
    }
    // Starts the request and waits for the login challenge it raises; the challenge's target ("" when none came).
    std::string StartChallenged(WebRequest *request) {
        std::vector<std::string> targets;
        auto onRequest = [](void *user, const char *, const char *, const char *target, Dictionary *) {
            static_cast<std::vector<std::string> *>(user)->push_back(target);
            return true;
        };
        NotificationCenter_AddObserver("Challenge", "Request", &targets, onRequest);
        const bool raised = WebRequest_Start(request) && PumpUntil([&] { return !targets.empty(); });
        NotificationCenter_RemoveObserver("Challenge", "Request", &targets, onRequest);
        return raised ? targets[0] : std::string();
    }
    // Starts `count` requests to one host at once and waits for them all; the local ports their connections used.
    std::set<long> PortsOfBatch(int count) {
        const int before = owner_.completions;
        std::vector<WebRequest *> batch;
        for (int i = 0; i < count; i++) {
            batch.push_back(NewRequest("/status/200"));
            EXPECT_TRUE(WebRequest_Start(batch.back()));
        }
        EXPECT_TRUE(PumpUntil([&] { return owner_.completions == before + count; }));
        std::set<long> ports;
        for (WebRequest *request : batch) {
            EXPECT_TRUE(WebRequest_IsSuccess(request));
            long port = 0;
            curl_easy_getinfo(request->easy, CURLINFO_LOCAL_PORT, &port);
            EXPECT_NE(port, 0);
            ports.insert(port);
        }
        return ports;
    }
    int Hits(const std::string &path) {
        WebRequest *request = NewRequest("/hits?path=" + path);
        const int before = owner_.completions;
        EXPECT_TRUE(WebRequest_Start(request));
        EXPECT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
        const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        return std::stoi(std::string(body->begin(), body->end()));
    }

    static TempFolder *folder_;
    static ServerProcess *server_;
    std::unique_ptr<WebPoolScope> scope_;
    CountingOwner owner_;
    std::vector<WebRequest *> requests_;
    std::vector<Report> reports_;
    // Set by the throttle tests only: the others run on the system's clock.
    std::unique_ptr<xjqtest::FakeClock> clock_;
};

TempFolder *WebPoolTest::folder_ = nullptr;
ServerProcess *WebPoolTest::server_ = nullptr;

TEST_F(WebPoolTest, ElevenRequestsTakeTwoSteps) {
    WebPool *pool = WebPool_Get();
    for (int i = 0; i < 11; i++)
        ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    EXPECT_FALSE(WebPool_Add(pool, requests_[3])) << "a queued request is not queued twice";
    WebRequest_Stop(requests_[10]);
    EXPECT_TRUE(WebRequest_Start(requests_[10])) << "one taken out is queued again";
    EXPECT_FALSE(WebPool_Add(pool, requests_[10]));
    const int64_t first = WebPool_GetStats(pool).steps;
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).steps > first; }));
    EXPECT_EQ(WebPool_GetStats(pool).queued, 1);
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).steps > first + 1; }));
    EXPECT_EQ(WebPool_GetStats(pool).queued, 0);
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 11; }));
    for (WebRequest *request : requests_)
        EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
    EXPECT_TRUE(reports_.empty());
}

// A request whose transfer runs on its owner's multi handle is refused and left there; taken off, the pool runs it.
TEST_F(WebPoolTest, ARequestRunningOnAnotherMultiHandleIsRefused) {
    WebPool *pool = WebPool_Get();
    WebRequest *request = NewRequest("/status/200");
    CURLM *multi = curl_multi_init();
    ASSERT_TRUE(WebRequest_AddToMulti(request, multi));
    EXPECT_FALSE(WebPool_Add(pool, request));
    EXPECT_EQ(WebPool_GetStats(pool).queued, 0);
    EXPECT_TRUE(WebRequest_RemoveFromMulti(request, multi)) << "the refusal left the transfer where it ran";
    curl_multi_cleanup(multi);
    ASSERT_TRUE(WebRequest_Start(request));
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
    EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
}

// A request's life is one state and each move is a debug line: taken back while queued, it is idle again; a run goes
// out and comes back once; a finished request starts again from its end and completes once more.
TEST_F(WebPoolTest, ARequestsLifeIsOneStateWhoseMovesAreLogged) {
    WebRequest *request = NewRequest("/status/200");
    WebRequest_SetLogLevel(request, LOG_LEVEL_DEBUG);
    const std::string log = ConsoleLog([&] {
        EXPECT_EQ(WebRequest_GetState(request), WebRequestState_Idle);
        ASSERT_TRUE(WebRequest_Start(request));
        EXPECT_EQ(WebRequest_GetState(request), WebRequestState_Queued);
        WebRequest_Stop(request);
        EXPECT_EQ(WebRequest_GetState(request), WebRequestState_Idle);
        for (int run = 1; run <= 2; run++) {
            ASSERT_TRUE(WebRequest_Start(request));
            ASSERT_TRUE(PumpUntil([&] { return owner_.completions == run; }));
            EXPECT_TRUE(WebRequest_IsDone(request));
            EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
        }
    });
    std::string moves;
    const std::regex move("State (\\w+) -> (\\w+)");
    for (auto at = std::sregex_iterator(log.begin(), log.end(), move); at != std::sregex_iterator(); ++at)
        moves += (*at)[1].str() + ">" + (*at)[2].str() + " ";
    const std::string run = "Idle>Queued Queued>Idle Idle>Attached Attached>Idle Idle>Done ";
    EXPECT_EQ(moves, "Idle>Queued Queued>Idle " + run + "Done>Idle " + run);
}

// A started request sends under its limit from the body's first byte: two blocks at one block a second take about a
// second (unlimited, loopback takes milliseconds). Only the lower bound is asserted.
TEST_F(WebPoolTest, AStartedRequestSendsUnderItsLimitFromTheFirstByte) {
    constexpr int32_t kLimit = 64 << 10;
    const std::string data(2 * kLimit, 's');
    WebRequest *request = NewRequest("/post");
    request->options.method = 2;
    WebRequest_SetPostData(request, data.data(), static_cast<int32_t>(data.size()));
    MeterPair_SetBandwidth(&request->wireMeters, 0, kLimit);
    // The limit is shared among the transfers that are sending, a process-wide count that an earlier test may have
    // raised and that falls by one a second: brought down to this request alone first.
    const double now = Time_GetMonotonic();
    for (int i = 1; i <= 64; i++)
        WebRequest_UpdateConcurrency(1, 1, now + 2.0 * i);
    const double start = Time_GetMonotonic();
    ASSERT_TRUE(WebRequest_Start(request));
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
    EXPECT_GE(Time_GetMonotonic() - start, 0.5);
    const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
    EXPECT_EQ(std::string(body->begin(), body->end()), "posted " + std::to_string(data.size()));
}

TEST_F(WebPoolTest, CacheAnswerCompletesWithoutTransferOrReport) {
    WebCacheStore *store = WebCacheStore_GetOrCreate("webpool");
    for (int round = 0; round < 2; round++) {
        WebRequest *request = NewRequest("/cached");
        request->options.cacheStore = store;
        const int before = owner_.completions;
        ASSERT_TRUE(WebRequest_Start(request));
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
        EXPECT_EQ(request->attempt.fromCache, round == 1);
        const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        EXPECT_EQ(std::string(body->begin(), body->end()), "cached body");
    }
    EXPECT_EQ(Hits("/cached"), 1);
    PumpFor(0.05);
    EXPECT_TRUE(reports_.empty());
    WebCacheStore_DeleteAll();
}

TEST_F(WebPoolTest, RedirectsLeadOnlyToTheWeb) {
    const std::filesystem::path secret = folder_->Path() / "secret.txt";
    WriteText(secret, "secret contents");
    WriteText(folder_->Path() / "landed.txt", "landed");
    WebCacheStore *store = WebCacheStore_GetOrCreate("webpool");
    for (const RedirectTarget &target : RedirectTargets(Url(""), "/doc/landed.txt", secret)) {
        // The second round's redirect comes from the web cache, which the pool follows before any transfer.
        for (int round = 0; round < 2; round++) {
            WebRequest *request = NewRequest(RedirectUrl("", target) + "&cache=1");
            request->options.cacheStore = store;
            const int before = owner_.completions;
            ASSERT_TRUE(WebRequest_Start(request));
            ASSERT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
            int32_t code = -1;
            int32_t codeEx = -1;
            WebRequest_GetError(request, &code, &codeEx);
            const bool landed = target.codeEx == CURLE_OK;
            EXPECT_EQ(code, landed ? 0 : 994) << target.location << " " << round;
            EXPECT_EQ(codeEx, target.codeEx) << target.location << " " << round;
            const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
            EXPECT_EQ(std::string(body->begin(), body->end()), landed ? "landed" : "")
                << target.location << " " << round;
        }
    }
    // The three followed answers came from the cache the second time; a refused one is never kept there.
    EXPECT_EQ(Hits("/to"), 3 + 4 * 2);
    WebCacheStore_DeleteAll();
}

TEST_F(WebPoolTest, FailuresAreReportedOnceWithTheirText) {
    struct Row {
        const char *path;
        bool reported;
        int64_t code;
        const char *message;
    } rows[] = {
        {"/status/404", true, 404, "Object not found"},
        {"/status/304", false, 0, ""},
        {"/status/200", false, 0, ""},
    };
    for (const Row &row : rows) {
        reports_.clear();
        WebRequest *request = NewRequest(row.path);
        const int before = owner_.completions;
        ASSERT_TRUE(WebRequest_Start(request));
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
        PumpFor(0.05);
        ASSERT_EQ(reports_.size(), row.reported ? 1u : 0u) << row.path;
        if (row.reported) {
            EXPECT_EQ(reports_[0].code, row.code);
            EXPECT_EQ(reports_[0].message, row.message);
            EXPECT_EQ(reports_[0].requestId, "req-404");
        }
    }
}

TEST_F(WebPoolTest, ChallengeWaitsForTheResponse) {
    struct Row {
        bool cancel;
        const char *password;
        int32_t code;
        int32_t status;
    } rows[] = {
        {true, "secret", 972, 401},
        {false, nullptr, 972, 401},
        {false, "secret", 0, 200},
    };
    for (const Row &row : rows) {
        reports_.clear();
        WebRequest *request = NewRequest("/basic");
        const int before = owner_.completions;
        const std::string target = StartChallenged(request);
        ASSERT_FALSE(target.empty());
        PumpFor(0.05);
        EXPECT_EQ(owner_.completions, before) << "the request waits for the answer";
        Dictionary *info = Dictionary_Create();
        Dictionary_SetStringByKey(info, "filter", "WebGetServer");
        Dictionary_SetBooleanByKey(info, "cancel", row.cancel);
        Dictionary_SetStringByKey(info, "username", "user");
        if (row.password != nullptr)
            Dictionary_SetStringByKey(info, "password", row.password);
        NotificationCenter_Fire("Challenge", "Response", target.c_str(), info);
        Dictionary_Release(&info);
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions > before; }));
        PumpFor(0.05);
        int32_t code = -1;
        int32_t extra = -1;
        WebRequest_GetError(request, &code, &extra);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(extra, 0);
        EXPECT_EQ(WebRequest_GetStatusCode(request), row.status);
        EXPECT_TRUE(reports_.empty()) << "a cancelled challenge is not reported";
    }
}

// An answer to a login challenge that names no kind of login (no "filter", or one that is neither a server's nor a
// proxy's) cannot be applied: the request ends with the cancel's error and a report that names the cause, where it
// would otherwise wait for an answer that never comes.
TEST_F(WebPoolTest, AChallengeAnswerWithoutItsKindFailsTheRequestNamingTheCause) {
    for (const char *filter : {static_cast<const char *>(nullptr), "", "storagedecrypt"}) {
        SCOPED_TRACE(filter == nullptr ? "no filter" : filter);
        reports_.clear();
        WebRequest *request = NewRequest("/basic");
        const int before = owner_.completions;
        const std::string target = StartChallenged(request);
        ASSERT_FALSE(target.empty());
        Dictionary *info = Dictionary_Create();
        if (filter != nullptr)
            Dictionary_SetStringByKey(info, "filter", filter);
        Dictionary_SetStringByKey(info, "username", "user");
        Dictionary_SetStringByKey(info, "password", "secret");
        NotificationCenter_Fire("Challenge", "Response", target.c_str(), info);
        Dictionary_Release(&info);
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions > before; }, 5)) << "the request still waits";
        PumpFor(0.05);
        int32_t code = -1;
        int32_t extra = -1;
        WebRequest_GetError(request, &code, &extra);
        EXPECT_EQ(code, 972);
        EXPECT_EQ(WebRequest_GetStatusCode(request), 401) << "the credentials were not sent";
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].code, 972);
        EXPECT_NE(reports_[0].message.find("names no kind of login"), std::string::npos) << reports_[0].message;
    }
}

TEST_F(WebPoolTest, ThrottleHoldsPerformsUntilTheBytesAreDue) {
    WebPool *pool = WebPool_Get();
    Meter meter;
    Throttle(&meter);
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    const int64_t steps = WebPool_GetStats(pool).steps;
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).steps > steps; }));
    EXPECT_DOUBLE_EQ(WebPool_GetResumeAt(pool), 1005);
    const int64_t performs = WebPool_GetStats(pool).performs;
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    const int64_t later = WebPool_GetStats(pool).steps;
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).steps > later + 2; }));
    clock_->Set(1004.9);
    PumpFor(0.3);
    EXPECT_EQ(WebPool_GetStats(pool).performs, performs) << "no perform before the resume time";
    clock_->Set(1005);
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 2; }));
    WebPool_SetMeter(pool, nullptr);
    clock_.reset();
    Meter_Destroy(&meter);
}

// Time the throttle holds the performs is not a server's silence: a transfer that ran before a hold longer than its
// silence limit and one attached during it both complete once the hold ends.
TEST_F(WebPoolTest, AHoldLongerThanTheSilenceLimitIsNoSilence) {
    WebPool *pool = WebPool_Get();
    Meter meter;
    Throttle(&meter);
    // Its answer waits for the gate: however long the machine keeps this thread from its next step, the transfer
    // cannot end before the hold.
    std::filesystem::remove(folder_->Path() / "gate");
    WebRequest *before = NewRequest("/gate");
    before->options.lowSpeedTime = 3;
    ASSERT_TRUE(WebRequest_Start(before));
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetResumeAt(pool) == 1005; }));
    WebRequest *during = NewRequest("/status/200");
    during->options.lowSpeedTime = 3;
    ASSERT_TRUE(WebRequest_Start(during));
    ASSERT_TRUE(PumpUntil([&] { return WebRequest_GetState(during) == WebRequestState_Attached; }));
    // Held while the clock stands before the resume time, then past the silence limit at once.
    PumpFor(4);
    EXPECT_EQ(owner_.completions, 0);
    std::ofstream(folder_->Path() / "gate").put('1');
    clock_->Set(1005);
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 2; }));
    for (WebRequest *request : {before, during}) {
        int32_t code = 0;
        int32_t codeEx = 0;
        WebRequest_GetError(request, &code, &codeEx);
        EXPECT_EQ(code, 0) << codeEx;
        EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
    }
    WebPool_SetMeter(pool, nullptr);
    Meter_Destroy(&meter);
}

// A throttle belongs to its meter: once the meter is taken away or the pool is shut down (which drops the meter),
// transfers run again even while the clock still stands before the old resume time.
TEST_F(WebPoolTest, ThrottleEndsWithItsMeterOrClock) {
    WebPool *pool = WebPool_Get();
    struct Row {
        const char *name;
        void (*end)(WebPool *);
    } rows[] = {
        {"meter taken away", [](WebPool *p) { WebPool_SetMeter(p, nullptr); }},
        {"pool shut down", [](WebPool *p) { WebPool::Shutdown(p); }},
    };
    for (const Row &row : rows) {
        Meter meter;
        Throttle(&meter);
        const int before = owner_.completions;
        ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
        ASSERT_TRUE(PumpUntil([&] { return WebPool_GetResumeAt(pool) == 1005; })) << row.name;
        row.end(pool);
        EXPECT_EQ(WebPool_GetResumeAt(pool), 0) << row.name;
        ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
        EXPECT_TRUE(PumpUntil([&] { return owner_.completions == before + 2; })) << row.name;
        WebPool_SetMeter(pool, nullptr);
        Meter_Destroy(&meter);
    }
}

// Bytes waiting in the wake pair, read once the poll thread has handed a step to the main thread: it then waits for
// the main thread to end that step, which runs only when the test pumps, so the pair's only reader holds still and the
// count is the pool's, not a moment of the poll thread's.
int WakeBytesWhileAStepIsDue(WebPool *pool) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool->stepFinished.load()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the poll thread handed no step to the main thread";
            return -1;
        }
        std::this_thread::yield();
    }
    int waiting = -1;
    EXPECT_EQ(ioctl(pool->wakeRecv, FIONREAD, &waiting), 0);
    return waiting;
}

// While a step is due, what the main thread does to the pool leaves nothing in the wake pair: the poll thread reads
// the pool afresh after the step, and bytes sent meanwhile would end its next waits at once, each for a step with
// nothing to do.
TEST_F(WebPoolTest, MainThreadCallsWhileAStepIsDueLeaveNoWakeBehind) {
    WebPool *pool = WebPool_Get();
    struct Row {
        const char *name;
        std::function<void(WebPool *)> call;
        int completions; // the row's own, beside the first request's
    } rows[] = {
        {"thirty additions",
         [this](WebPool *) {
             for (int i = 0; i < 30; i++)
                 ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
         },
         30},
        {"an addition taken out again",
         [this](WebPool *) {
             WebRequest *request = NewRequest("/status/200");
             ASSERT_TRUE(WebRequest_Start(request));
             WebRequest_Stop(request);
         },
         0},
        {"connection limits set", [](WebPool *p) { ASSERT_TRUE(WebPool_SetConnectionsPerHost(p, 6)); }, 0},
    };
    for (const Row &row : rows) {
        const int before = owner_.completions;
        ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
        const int waiting = WakeBytesWhileAStepIsDue(pool);
        EXPECT_EQ(waiting, 0) << row.name << ": before the call";
        row.call(pool);
        EXPECT_EQ(WakeBytesWhileAStepIsDue(pool), waiting) << row.name;
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions == before + 1 + row.completions; })) << row.name;
    }
    EXPECT_TRUE(reports_.empty());
}

// A poll thread that starts again finds the wake pair empty: bytes sent while none ran (file writes wake the pool at
// any time), or left by the thread before it, tell it nothing and would end its first waits at once, twenty bytes a
// step.
TEST_F(WebPoolTest, APollThreadStartsFromAnEmptyWakePair) {
    WebPool *pool = WebPool_Get();
    const auto wakeFromAnotherThread = [] {
        std::thread([] {
            for (int i = 0; i < 100; i++)
                WebPool_Wake();
        }).join();
    };
    struct Row {
        const char *name;
        std::function<void()> before;
    } rows[] = {
        {"wakes while no poll thread runs",
         [&] {
             WebPool::Shutdown(pool);
             wakeFromAnotherThread();
         }},
        {"wakes the last poll thread left",
         [&] {
             ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
             wakeFromAnotherThread();
             WebPool::Shutdown(pool);
         }},
    };
    for (const Row &row : rows) {
        row.before();
        const int before = owner_.completions;
        ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
        EXPECT_EQ(WakeBytesWhileAStepIsDue(pool), 0) << row.name;
        ASSERT_TRUE(PumpUntil([&] { return owner_.completions == before + 1; })) << row.name;
    }
}

TEST_F(WebPoolTest, ShutdownDropsQueuedRequestsAndAddStartsAgain) {
    WebPool *pool = WebPool_Get();
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    WebPool::Shutdown(pool);
    EXPECT_EQ(pool->pollThread, nullptr);
    PumpFor(0.2);
    EXPECT_EQ(owner_.completions, 0);
    EXPECT_EQ(WebPool_GetStats(pool).queued, 0);
    ASSERT_TRUE(WebRequest_Start(requests_[0]));
    EXPECT_NE(pool->pollThread, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
}

// File writes of held-back transfers wake the pool from their own threads at any time, also across a shutdown and
// the next start: the wake sockets stay the pool's for its whole life (and ThreadSanitizer sees no race on them).
TEST_F(WebPoolTest, WakesFromOtherThreadsSpanARestart) {
    WebPool *pool = WebPool_Get();
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    const int sender = pool->wakeSend;
    std::atomic<bool> done{false};
    std::thread waker([&done] {
        while (!done)
            WebPool_Wake();
    });
    for (int round = 0; round < 3; round++) {
        WebPool::Shutdown(pool);
        EXPECT_TRUE(WebRequest_Start(NewRequest("/status/200")));
        EXPECT_EQ(pool->wakeSend, sender) << "round " << round;
    }
    done = true;
    waker.join();
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; })) << "only the last request stays queued";
}

TEST_F(WebPoolTest, LimitsRefuseZero) {
    WebPool *pool = WebPool_Get();
    EXPECT_FALSE(WebPool_SetMaxHosts(pool, 0));
    EXPECT_FALSE(WebPool_SetConnectionsPerHost(pool, -1));
    EXPECT_EQ(pool->maxHosts, 5);
    EXPECT_EQ(pool->maxHostConnections, 6);
}

// The pool's default limits hold before anyone sets them: seven requests at once to one host share six connections
// (the seventh waits for one of them to come free).
TEST_F(WebPoolTest, DefaultConnectionsPerHostHold) {
    EXPECT_LE(PortsOfBatch(7).size(), 6u) << "connections used by seven requests to one host";
}

// A host whose connections are all taken keeps the pool's further requests to it waiting in the pool, oldest first,
// until a transfer of that host ends; a request stopped while it waits leaves without a trace. The listener never
// answers, so the one connection stays taken for as long as the test wants.
TEST_F(WebPoolTest, RequestsBeyondTheHostsConnectionsWaitInThePool) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    WebPool *pool = WebPool_Get();
    ASSERT_TRUE(WebPool_SetConnectionsPerHost(pool, 1));
    std::vector<WebRequest *> batch;
    for (int i = 0; i < 3; i++) {
        batch.push_back(NewRequest("/"));
        WebRequest_SetUrl(batch.back(), (silent + std::to_string(i)).c_str());
        ASSERT_TRUE(WebRequest_Start(batch.back()));
    }
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).ready == 2; }));
    EXPECT_FALSE(WebRequest_Start(batch[2])) << "a waiting request is the pool's already";
    // Another host is not held up by the silent one.
    ASSERT_TRUE(WebRequest_Start(NewRequest("/status/200")));
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
    WebRequest_Stop(batch[1]);
    EXPECT_EQ(WebPool_GetStats(pool).ready, 1);
    WebRequest_Stop(batch[0]);
    ASSERT_TRUE(PumpUntil([&] { return WebPool_GetStats(pool).ready == 0; })) << "the freed connection goes on";
    EXPECT_EQ(pool->hostTransfers, 1);
    WebRequest_Stop(batch[2]);
    EXPECT_EQ(pool->hostTransfers, 0);
    EXPECT_TRUE(pool->hosts.empty());
    EXPECT_EQ(owner_.completions, 1) << "only the other host's request completed";
    close(listener);
    ASSERT_TRUE(WebPool_SetConnectionsPerHost(pool, 6));
}

// With one connection to the host, a batch still completes in full, each request in turn on that connection.
TEST_F(WebPoolTest, OneConnectionServesAWaitingBatch) {
    WebPool *pool = WebPool_Get();
    ASSERT_TRUE(WebPool_SetConnectionsPerHost(pool, 1));
    EXPECT_EQ(PortsOfBatch(12).size(), 1u);
    EXPECT_TRUE(pool->hosts.empty());
    EXPECT_EQ(pool->hostTransfers, 0);
    ASSERT_TRUE(WebPool_SetConnectionsPerHost(pool, 6));
}

// A name lookup of the proxy script's that the test holds until it opens the gate.
std::atomic<bool> g_lookupEntered{false};
std::atomic<bool> g_lookupGateOpen{false};
char *GatedLookup(const char *, int, int) {
    g_lookupEntered = true;
    while (!g_lookupGateOpen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return strdup("10.0.0.1");
}

// The proxy library started with an auto-config script the pool's server serves, for one test.
class PacScope {
public:
    PacScope(const std::filesystem::path &folder, const std::string &url, const std::string &script) {
        WriteText(folder / "proxy.pac", script);
        quillet_global_init();
        quillet_config_set_auto_config_url_override(url.c_str());
    }
    ~PacScope() {
        quillet_config_set_auto_config_url_override(nullptr);
        quillet_dns_set_lookup(nullptr);
        quillet_global_uninit();
    }
    PacScope(const PacScope &) = delete;
    PacScope &operator=(const PacScope &) = delete;
};

// A request waiting for its proxy list is taken up as soon as the list is there: the answer wakes the pool, where
// before the request waited for whatever next ended the poll thread's wait (its idle second). The script's lookup is
// held until the request waits and the pool has gone quiet; the step that takes the request up is then one a wake
// started.
TEST_F(WebPoolTest, ARequestWaitingForItsProxyListIsWokenByTheAnswer) {
    WebPool *pool = WebPool_Get();
    PacScope pac(folder_->Path(), Url("/doc/proxy.pac"),
                 "function FindProxyForURL(u, h) { dnsResolve('gate.test'); return 'DIRECT'; }");
    g_lookupEntered = false;
    g_lookupGateOpen = false;
    quillet_dns_set_lookup(GatedLookup);
    WebRequest *request = NewRequest("/status/200");
    ASSERT_TRUE(WebRequest_Start(request));
    ASSERT_TRUE(PumpUntil([] { return g_lookupEntered.load(); }));
    ASSERT_TRUE(PumpUntil([pool] { return WebPool_GetStats(pool).ready == 1 && pool->stepFinished; }));
    const int64_t wakes = WebPool_GetStats(pool).wakes;
    g_lookupGateOpen = true;
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
    EXPECT_EQ(WebRequest_GetStatusCode(request), 200);
    EXPECT_GT(WebPool_GetStats(pool).wakes, wakes) << "the answer woke the pool";
}

// A proxy list whose proxies all refuse ends in a report that names the last proxy tried, not the server.
TEST_F(WebPoolTest, DeadProxiesAreNamedInTheFailure) {
    std::string dead[2];
    for (std::string &address : dead) {
        const int closed = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof bound;
        ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&bound), length), 0);
        ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&bound), &length), 0);
        close(closed);
        address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    }
    PacScope pac(folder_->Path(), Url("/doc/proxy.pac"),
                 "function FindProxyForURL(u, h) { return 'PROXY " + dead[0] + "; PROXY " + dead[1] + "'; }");
    WebRequest *request = NewRequest("/status/200");
    WebRequest_SetReportErrors(request, true);
    ASSERT_TRUE(WebRequest_Start(request));
    ASSERT_TRUE(PumpUntil([&] { return owner_.completions == 1; }));
    int32_t code = 0;
    int32_t extra = 0;
    WebRequest_GetError(request, &code, &extra);
    ASSERT_EQ(code, WebError_Network) << "status " << WebRequest_GetStatusCode(request) << ", " << extra;
    ASSERT_TRUE(PumpUntil([&] { return !reports_.empty(); }));
    EXPECT_EQ(reports_[0].code, WebError_Network);
    EXPECT_EQ(reports_[0].message, "Couldn't connect to the proxy http://" + dead[1]);
}

TEST(WebPoolDeathTest, DestructionWithoutShutdownIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StartNotificationCenter();
            WebGet_Init();
            WebPool *pool = WebPool_Get();
            WebRequest *request = nullptr;
            WebRequest_DefaultCreate(&request, "test", nullptr, nullptr);
            WebRequest_SetUrl(request, "http://127.0.0.1:9/");
            WebPool_Add(pool, request);
            PumpUntil([pool] { return pool->must_shutdown_.load(); }, 5);
            WebPool_Destroy(pool);
        },
        "WebPool::Shutdown must be called before destruction");
}

} // namespace
