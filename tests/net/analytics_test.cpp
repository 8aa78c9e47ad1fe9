// tsan
// The analytics client against a python3 http.server collecting its batches on loopback, with a test clock for the
// send timing; and the X-Cache statistics from header blocks to host tree, totals, events and the saved file.
#include "net/analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/machinefacts.h"
#include "net/webget.h"
#include "net/xcache.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/serverprocess.h"
#include "support/testpaths.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace xjqtest;

namespace {

// A distinctive value, so a search for it in the log text or in the debug copy cannot hit by
// chance.
constexpr const char *KEY = "k-3f9a7c-not-for-logs";

// The collecting server: its port, then one JSON record per request it received ({path, key, type, body}) through
// ReadLine, empty when the server ended first.
class CollectServer : public ServerProcess {
public:
    // The statuses are the replies to the first requests, in order. Once they are used up the
    // server accepts what comes: with 500 and 500, the third batch gets through.
    explicit CollectServer(const std::vector<std::string> &statuses) : ServerProcess(Arguments(statuses)) {}
    // The path part is what a record reports back as "path".
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/track/"; }

private:
    // Static because it runs in the constructor's initialiser list, before the base class exists.
    // The result is the whole command: interpreter, script, then one argument per status, so an
    // empty list starts the script without arguments.
    static std::vector<std::string> Arguments(const std::vector<std::string> &statuses) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (fs::path(XJQ_TEST_DATA_DIR) / "analytics" / "server.py").string()};
        argv.insert(argv.end(), statuses.begin(), statuses.end());
        return argv;
    }
};

// The parsed value sits one level down in the returned holder, so callers reach an object through
// Dictionary_Unwrap and a list through Dictionary_UnwrapContainer. The caller releases the holder.
// Text that does not parse fails the test without stopping it, and the holder is returned all the
// same.
Dictionary *ParseJson(std::string_view text) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, true);
    EXPECT_TRUE(Json_ParseText(&json, text)) << text;
    return dict;
}

// The Dictionary as a compact JSON object.
std::string CompactJson(Dictionary *dict) {
    // The writer gets a holder with the object as its one unnamed item. The content is merged into
    // that inner object, so the argument stays the caller's, and the release below ends just the
    // temporary.
    Dictionary *root = Dictionary_Create();
    Dictionary *object = nullptr;
    Dictionary_AddDictionary(root, nullptr, &object, nullptr);
    Dictionary_Merge(object, dict, 0);
    Json json;
    Json_Init(&json, root, true);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    Dictionary_Release(&root);
    return out.str();
}

// Takes the settings as JSON text and puts them under "analytics": {"maxSendEvents": 2} becomes
// {"analytics": {"maxSendEvents": 2}}. Tests call it again midway to change single settings.
void Configure(const std::string &analytics) {
    Dictionary *config = ParseJson("{\"analytics\": " + analytics + "}");
    Analytics_Configure(config);
    Dictionary_Release(&config);
}

// The "event" names of the queued events, in order.
std::vector<std::string> QueuedNames() {
    // The events are copied into a list of the test's own, so looking at the queue does not empty
    // it.
    Dictionary *list = Dictionary_Create();
    Analytics_CopyEvents(list);
    std::vector<std::string> names;
    for (int32_t i = 0; i < static_cast<int32_t>(Dictionary_GetCount(list)); i++) {
        Dictionary *event = nullptr;
        const char *name = nullptr;
        Dictionary_GetDictionaryByIndex(list, i, &event);
        Dictionary_GetStringByKey(event, "event", &name);
        // An event without a name gives an empty entry, which keeps the count and the positions
        // right.
        names.emplace_back(name != nullptr ? name : "");
    }
    Dictionary_Release(&list);
    return names;
}

// The log file "host.developer.log" in a temporary folder for the holder's life, with the verbose list given.
class LogFolder {
public:
    // flags_ is filled in the initialiser list, before the body switches to file logging, so it
    // holds the state to go back to. The verbose list travels inside a made-up command line:
    // "1Analytics" becomes "test --verbose=1Analytics".
    explicit LogFolder(const std::string &verbose) : folder_(MakeTempFolder("analytics")), flags_(Debug_Flags()) {
        Debug_SetFlags(DEBUG_FLAG_FILE);
        Log_Init(Log_Get(), ("test --verbose=" + verbose).c_str(), (folder_ / "host.developer.log").c_str(),
                 LOG_LEVEL_DEBUG);
    }
    ~LogFolder() {
        // The log is set up anew and its file closed before the folder is deleted, so no log file
        // is still open in it.
        Log_Init(Log_Get(), "test", "", LOG_LEVEL_DEBUG);
        Log_CloseFile(Log_Get());
        Debug_SetFlags(flags_);
        fs::remove_all(folder_);
    }
    // The text of a file in the folder (the log file closed first).
    std::string Read(const char *name) const {
        Log_CloseFile(Log_Get());
        return ReadText(folder_ / name);
    }
    const fs::path &path() const { return folder_; }

private:
    fs::path folder_;
    uint32_t flags_;
};

// A refused name fails the test, but the remaining names are still added.
void AddEvents(std::initializer_list<const char *> names) {
    for (const char *name : names)
        EXPECT_TRUE(Analytics_AddEvent(name, nullptr)) << name;
}

// Starts the notification center first, then web requests, then analytics, and takes them down the
// other way round. A test that configures one setting, such as the interval, does not have to
// repeat "enabled".
class AnalyticsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Proxy variables from the developer's shell could send the loopback requests elsewhere.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        // GLib then keeps its settings in memory, so what the desktop has stored plays no part in
        // a test.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // A command line has to exist before a test appends options to it; one that is already set
        // up is kept.
        if (CmdLine_GetText()[0] == '\0')
            CmdLine_Initialize("analytics_test");
    }
    void SetUp() override {
        StartNotificationCenter();
        ASSERT_TRUE(WebGet_Init());
        // The clock member is built with the fixture object, before SetUp runs, so analytics
        // starts at 1000 and the send interval counts from there.
        ASSERT_TRUE(Analytics_Start());
        Configure(R"({"enabled": true, "maxEvents": 5000, "maxSendEvents": 100, "sendInterval": 300})");
    }
    void TearDown() override {
        // Disabling empties the queue, so no events of this test are left when analytics stops.
        Analytics_SetEnabled(false);
        Analytics_Stop();
        WebGet_Shutdown();
        StopNotificationCenter();
        // Options a test appended (a fixed session, the X-Cache file) would stay in the process's command line.
        CmdLine_Uninitialize();
        CmdLine_Initialize("analytics_test");
    }
    static void WaitIdle() {
        // At most 1000 waits of 10 ms, about 10 s. The ASSERT leaves this function alone, so after
        // a timeout the test body still runs on to its own checks.
        for (int i = 0; i < 1000 && Analytics_GetStatus().sending; i++)
            usleep(10000);
        ASSERT_FALSE(Analytics_GetStatus().sending);
    }
    // The send timing runs out only when a test moves the clock.
    xjqtest::FakeClock clock_{1000};
};

TEST_F(AnalyticsTest, BatchesArriveAsJsonArraysWithTheKey) {
    CollectServer server({});
    ASSERT_GT(server.Url().size(), 0u);
    Analytics_SetEndpoint(server.Url().c_str());
    Analytics_SetKey(KEY);
    // The global "n" has the same name as the property each event carries; the numbers read back
    // below must still be the events' own.
    Dictionary *globals = ParseJson(R"({"app": "demo", "n": "global"})");
    Analytics_AddProperties(globals);
    Dictionary_Release(&globals);
    for (int i = 0; i < 250; i++) {
        Dictionary *properties = Dictionary_Create();
        Dictionary_SetInt64ByKey(properties, "n", i);
        ASSERT_TRUE(Analytics_AddEvent("Counted", properties));
        Dictionary_Release(&properties);
    }
    // 250 queued events exceed one batch: the send check launches before the interval has passed.
    const std::string log = ConsoleLog([] {
        // Both calls run inside the capture, so the log text covers the sends up to the end of the
        // wait.
        Analytics_Flush();
        EXPECT_TRUE(Analytics_WaitSent(true));
    });
    EXPECT_EQ(log.find(KEY), std::string::npos);
    // Runs on across the batches: the first must hold 0 to 99, the second 100 to 199 and the third
    // 200 to 249, so a lost, repeated or reordered event shows up.
    int next = 0;
    for (size_t expected : {100u, 100u, 50u}) {
        Dictionary *record = ParseJson(server.ReadLine());
        Dictionary *fields = Dictionary_Unwrap(record);
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(fields, "path"), "/track/");
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(fields, "key"), KEY);
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(fields, "type"), "application/json");
        const std::string body = Dictionary_GetOptionalStringByKey(fields, "body").value_or("");
        ASSERT_EQ(body.front(), '[');
        Dictionary *batch = ParseJson(body);
        Dictionary *list = Dictionary_UnwrapContainer(batch);
        ASSERT_EQ(Dictionary_GetCount(list), expected);
        for (int32_t i = 0; i < static_cast<int32_t>(expected); i++, next++) {
            Dictionary *event = nullptr;
            ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, i, &event));
            int64_t n = -1;
            Dictionary_GetInt64ByKey(event, "n", &n);
            EXPECT_EQ(n, next);
            EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "event"), "Counted");
            EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "machine"), Analytics_GetMachineId());
            EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "session"), Analytics_GetSessionId());
            // The global properties fill "analytics" without overriding what the event holds there.
            EXPECT_EQ(Dictionary_GetOptionalStringByPath(event, "analytics.app"), "demo");
        }
        Dictionary_Release(&batch);
        Dictionary_Release(&record);
    }
    const AnalyticsStatus status = Analytics_GetStatus();
    EXPECT_EQ(status.queued, 0u);
    // One completed send per batch: 100 + 100 + 50 events.
    EXPECT_EQ(status.sendsCompleted, 3);
    EXPECT_EQ(status.lastError, 0);
    // A SHA-1 digest written in hex has 40 digits; the session id has 32 characters.
    EXPECT_EQ(Analytics_GetMachineId().size(), 40u);
    EXPECT_EQ(Analytics_GetSessionId().size(), 32u);
}

TEST_F(AnalyticsTest, FailedSendBacksOffAndRetries) {
    CollectServer server({"500", "500"});
    Analytics_SetEndpoint(server.Url().c_str());
    Analytics_SetKey(KEY);
    Configure(R"({"sendInterval": 20})");
    AddEvents({"A", "B"});
    // One clock setting followed by one flush: whether a request goes out, then the status
    // expected afterwards. A retryTime of 0 means that no retry is pending.
    struct Step {
        double now;
        bool sends;
        int32_t lastError;
        int32_t failures;
        double retryTime;
    };
    // Interval 20 from 1000: the first send at 1020 fails and may retry at once; the second failure waits 15 s.
    const Step steps[] = {
        {1010, false, 0, 0, 0},      {1020, true, 500, 1, 1020}, {1020, true, 500, 2, 1035},
        {1030, false, 500, 2, 1035}, {1035, true, 0, 0, 0},
    };
    // Failed sends count too, since sendsCompleted also goes up for a send that ended in an error:
    // it stands at 2 after the two 500 replies and at 3 in the end.
    int32_t sends = 0;
    for (const Step &step : steps) {
        // At 1010 half of the interval has passed and nothing goes out. The third row repeats
        // 1020, so its send comes from the retry and not from the interval. 1030 lies before 1020
        // + 15 = 1035; at 1035 the failing statuses are used up and the batch is accepted.
        clock_.Set(step.now);
        Analytics_Flush();
        WaitIdle();
        // A record is read just where a send is due, which keeps records and steps paired.
        if (step.sends) {
            sends++;
            Dictionary *record = ParseJson(server.ReadLine());
            Dictionary *batch =
                ParseJson(Dictionary_GetOptionalStringByKey(Dictionary_Unwrap(record), "body").value_or(""));
            // Events of a failed batch stay queued, so the third request carries A and B as the
            // first did.
            EXPECT_EQ(Dictionary_GetCount(Dictionary_UnwrapContainer(batch)), 2u) << step.now;
            Dictionary_Release(&batch);
            Dictionary_Release(&record);
        }
        const AnalyticsStatus status = Analytics_GetStatus();
        EXPECT_EQ(status.sendsCompleted, sends) << step.now;
        EXPECT_EQ(status.lastError, step.lastError) << step.now;
        EXPECT_EQ(status.failures, step.failures) << step.now;
        EXPECT_EQ(status.retryTime, step.retryTime) << step.now;
        // The queue empties only on a send that succeeded. At 1010 lastError is 0 as well, but
        // nothing was sent, so both events are still there.
        EXPECT_EQ(status.queued, step.lastError == 0 && step.sends ? 0u : 2u) << step.now;
    }
}

TEST_F(AnalyticsTest, FullBatchWaitsForTheRetryTime) {
    CollectServer server({"503", "503"});
    Analytics_SetEndpoint(server.Url().c_str());
    Analytics_SetKey(KEY);
    // Three events exceed a batch of two, so the first flush sends at once, with the clock still
    // at 1000 and the 300 s interval not over.
    Configure(R"({"maxSendEvents": 2})");
    AddEvents({"A", "B", "C"});
    Analytics_Flush();
    WaitIdle();
    Analytics_Flush(); // the first retry is due at once
    WaitIdle();
    server.ReadLine();
    server.ReadLine();
    EXPECT_EQ(Analytics_GetStatus().failures, 2);
    // The second failure at 1000 puts the retry at 1015. One second earlier even a full batch is
    // held back, and the count stays at the two failed sends.
    clock_.Set(1014);
    Analytics_Flush();
    WaitIdle();
    EXPECT_EQ(Analytics_GetStatus().sendsCompleted, 2);
    clock_.Set(1015);
    // A and B go first and C follows in a batch of its own, which takes the count from 2 to 4
    // after a single flush.
    Analytics_Flush();
    WaitIdle();
    EXPECT_EQ(Analytics_GetStatus().sendsCompleted, 4); // two batches, one after the other
    EXPECT_EQ(Analytics_GetStatus().queued, 0u);
}

TEST_F(AnalyticsTest, MachineIdIsTheSha1OfTheMachineGuid) {
    // The expected digest is taken by openssl over the characters of the GUID alone: printf '%s'
    // adds no newline, which would change the result.
    const std::string guid = Platform_GetMachineGuid();
    ASSERT_FALSE(guid.empty());
    // openssl prints "SHA1(stdin)= <hex>" or "(stdin)= <hex>".
    const std::string out = CommandOutput("printf '%s' '" + guid + "' | openssl sha1");
    // In either form the last "= " stands right before the digest. Skipping its two characters and
    // taking 40 leaves the hex digits without the line end.
    const size_t equals = out.rfind("= ");
    ASSERT_NE(equals, std::string::npos) << out;
    EXPECT_EQ(Analytics_GetMachineId(), out.substr(equals + 2, 40));
}

// The delay is 15 * 2^(failures - 1), capped by the interval if there is one: 5 failures give 240,
// 6 would give 480 and are cut to 300, and 3 failures with an interval of 20 give 20. With an
// interval of 0 the doubling itself stops at 15 * 256 = 3840, so 9 and 30 failures give the same.
// No failures mean no delay.
TEST(AnalyticsRetryDelay, DoublesFromFifteenSecondsUpToTheInterval) {
    // The number here is one behind the failures in the status: after the second failed send the
    // client waits 15 s, the value for 1 in this table, because the first retry is due at once.
    const struct {
        int32_t failures;
        int32_t interval;
        int32_t delay;
    } rows[] = {{0, 300, 0},  {1, 300, 15},  {2, 300, 30}, {5, 300, 240}, {6, 300, 300},
                {9, 0, 3840}, {30, 0, 3840}, {3, 20, 20},  {1, 20, 15}};
    for (const auto &row : rows)
        EXPECT_EQ(Analytics_RetryDelay(row.failures, row.interval), row.delay) << row.failures << " " << row.interval;
}

TEST_F(AnalyticsTest, IncludePatternsAreExceptionsToExcludes) {
    // A name is refused when an exclude pattern matches it and no include pattern does. Matching
    // ignores case and covers the whole name: "task*" takes TaskEnd and taskstart but not MyTask.
    // The star is a wildcard and the question mark is not, so "W?b" leaves Web alone. Includes
    // without excludes restrict nothing. An exclude list may be an array or an object. The last
    // four rows are switches for a single event name.
    const struct {
        const char *config;
        const char *name;
        bool allowed;
    } rows[] = {
        {"{}", "AnyThing", true},
        {R"({"excludeEvents": ["*"], "includeEvents": ["task*"]})", "TaskEnd", true},
        {R"({"excludeEvents": ["*"], "includeEvents": ["task*"]})", "taskstart", true},
        {R"({"excludeEvents": ["*"], "includeEvents": ["task*"]})", "WorkflowEnd", false},
        {R"({"excludeEvents": ["*"], "includeEvents": ["task*"]})", "MyTask", false},
        {R"({"excludeEvents": {"a": "web*"}})", "WebGetError", false},
        {R"({"excludeEvents": {"a": "web*"}})", "RepositorySyncStalled", true},
        {R"({"includeEvents": ["Task*"]})", "Other", true},
        {R"({"excludeEvents": ["W?b"]})", "Web", true},
        {R"({"sendWebGetXCache": false})", "WebGetXCache", false},
        {R"({"sendWebGetXCache": false})", "WebGetError", true},
        {R"({"crashDump": false})", "CrashDump", false},
        {R"({"crashDump": true})", "CrashDump", true},
    };
    for (const auto &row : rows) {
        Configure(row.config);
        EXPECT_EQ(Analytics_IsEventAllowed(row.name), row.allowed) << row.config << " " << row.name;
        // Switching off and on empties the queue between rows, while the settings just configured
        // stay in force.
        Analytics_SetEnabled(false);
        Analytics_SetEnabled(true);
        EXPECT_EQ(Analytics_AddEvent(row.name, nullptr), row.allowed) << row.config << " " << row.name;
    }
}

TEST_F(AnalyticsTest, FullQueueDropsTheOldestEventOfTheSameName) {
    // With a limit of 3, the queue A B A is full when the last A arrives: the first A leaves and B
    // A A remains. With a limit of 2 and no C queued, the oldest event, A, makes room for C.
    const struct {
        int32_t maxEvents;
        std::initializer_list<const char *> added;
        std::vector<std::string> queued;
    } rows[] = {
        {2, {"A", "B", "A"}, {"B", "A"}},           {2, {"A", "B", "C"}, {"B", "C"}},
        {2, {"a", "B", "A"}, {"B", "A"}},                                   // names match exactly
        {3, {"A", "B", "A", "A"}, {"B", "A", "A"}}, {0, {"A", "B"}, {"B"}}, // limits below 2 become 1
    };
    for (const auto &row : rows) {
        // The previous row's events are dropped before the new limit is set, so they cannot show
        // up in this row's result.
        Analytics_SetEnabled(false);
        Analytics_SetEnabled(true);
        Configure("{\"maxEvents\": " + std::to_string(row.maxEvents) + "}");
        AddEvents(row.added);
        EXPECT_EQ(QueuedNames(), row.queued) << row.maxEvents;
    }
    // Without endpoint or key the events stay queued and nothing is sent.
    EXPECT_FALSE(Analytics_IsActive());
    EXPECT_FALSE(Analytics_WaitSent(true));
    // The last row's limit became 1, so its B is the one event left; neither reading the names nor
    // the refused wait has taken it out.
    EXPECT_EQ(Analytics_GetStatus().queued, 1u);
}

// The name passed to Analytics_AddEvent wins over an "event" property. The entries of
// arguments.analytics move into the event's own "analytics" with their macros expanded: y stays
// "2", x changes from "old" to "abc" and keeps its place, and "arguments" is left with "keep".
TEST_F(AnalyticsTest, ArgumentAnalyticsAreHoistedIntoTheEvent) {
    Dictionary *properties = ParseJson(R"({"event": "spoofed", "analytics": {"y": "2", "x": "old"},
        "arguments": {"keep": 1, "analytics": {"x": "{Lower:ABC}"}}})");
    ASSERT_TRUE(Analytics_AddEvent("TaskEnd", Dictionary_Unwrap(properties)));
    // The caller's Dictionary is left as it was.
    EXPECT_EQ(Dictionary_GetOptionalStringByPath(Dictionary_Unwrap(properties), "arguments.analytics.x"),
              "{Lower:ABC}");
    Dictionary_Release(&properties);
    Dictionary *list = Dictionary_Create();
    Analytics_CopyEvents(list);
    Dictionary *event = nullptr;
    // The event and the Dictionaries read from it belong to list, so the checks have to come
    // before its release.
    ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, 0, &event));
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "event"), "TaskEnd");
    Dictionary *analytics = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(event, "analytics", &analytics));
    EXPECT_EQ(CompactJson(analytics), R"({"y":"2","x":"abc"})");
    Dictionary *arguments = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(event, "arguments", &arguments));
    EXPECT_EQ(CompactJson(arguments), R"({"keep":1})");
    Dictionary_Release(&list);
}

TEST_F(AnalyticsTest, DisablingDropsTheQueueAndRefusesEvents) {
    AddEvents({"A", "B"});
    EXPECT_TRUE(Analytics_SetEnabled(false));
    EXPECT_EQ(Analytics_GetStatus().queued, 0u);
    EXPECT_FALSE(Analytics_AddEvent("C", nullptr));
    // Enabling again opens the queue for new events and brings none of the dropped ones back.
    Analytics_SetEnabled(true);
    EXPECT_TRUE(Analytics_AddEvent("C", nullptr));
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"C"});
}

// Last of the suite: the options it adds stay on the command line.
TEST_F(AnalyticsTest, DebugCopyAndVerboseLogsNeverCarryTheKey) {
    const LogFolder folder("8WebRequest,1Analytics");
    // The options take effect when analytics starts. SetUp has already started it without them, so
    // they are appended first and analytics is then stopped and started again.
    CmdLine_Append("--debuganalytics --session=feedc0de");
    Analytics_Stop();
    ASSERT_TRUE(Analytics_Start());
    EXPECT_EQ(Analytics_GetSessionId(), "feedc0de");
    CollectServer server({});
    Analytics_SetEndpoint(server.Url().c_str());
    Analytics_SetKey(KEY);
    Dictionary *properties = ParseJson(R"({"value": "seen-in-copy"})");
    Analytics_AddEvent("Debugged", Dictionary_Unwrap(properties));
    Dictionary_Release(&properties);
    EXPECT_TRUE(Analytics_WaitSent(true));
    // The key does reach the server, so its absence from the files below cannot come from its not
    // being used.
    EXPECT_NE(server.ReadLine().find(KEY), std::string::npos);
    // Analytics is stopped before the files are read, so it adds nothing to them in the meantime.
    Analytics_Stop();
    const std::string log = folder.Read("host.developer.log");
    const std::string copy = folder.Read("host.developer.analytics.yaml");
    // The event's text has to be found in both files first, since an empty file would pass the
    // search for the key as well.
    EXPECT_NE(log.find("Analytics - Sending events:"), std::string::npos);
    EXPECT_NE(log.find("seen-in-copy"), std::string::npos);
    EXPECT_NE(copy.find("seen-in-copy"), std::string::npos);
    EXPECT_NE(copy.find("feedc0de"), std::string::npos);
    EXPECT_EQ(log.find(KEY), std::string::npos);
    EXPECT_EQ(copy.find(KEY), std::string::npos);
}

// ---- X-Cache statistics ---------------------------------------------------------------------------------------------

class XCacheTest : public AnalyticsTest {
protected:
    void SetUp() override {
        AnalyticsTest::SetUp();
        // The tests share the record that XCache_Get returns, so it is cleared before and after
        // each one.
        XCache_Clear(XCache_Get());
    }
    void TearDown() override {
        XCache_Clear(XCache_Get());
        AnalyticsTest::TearDown();
    }
};

// host|from|verb|requests|bytes of each queued "WebGetXCache" event ("-" for no bytes).
std::vector<std::string> XCacheEvents() {
    // The queue is not filtered by event name, so a test has to start with an empty one. An event
    // without these fields would read "?|?|?|0|-".
    Dictionary *list = Dictionary_Create();
    Analytics_CopyEvents(list);
    std::vector<std::string> events;
    for (int32_t i = 0; i < static_cast<int32_t>(Dictionary_GetCount(list)); i++) {
        Dictionary *event = nullptr;
        Dictionary_GetDictionaryByIndex(list, i, &event);
        int64_t requests = 0;
        int64_t bytes = 0;
        Dictionary_GetInt64ByKey(event, "requests", &requests);
        // Keeps an event that holds no size apart from one that reports zero bytes.
        const bool hasBytes = Dictionary_GetInt64ByKey(event, "bytes", &bytes);
        events.push_back(Dictionary_GetOptionalStringByKey(event, "host").value_or("?") + "|" +
                         Dictionary_GetOptionalStringByKey(event, "from").value_or("?") + "|" +
                         Dictionary_GetOptionalStringByKey(event, "verb").value_or("?") + "|" +
                         std::to_string(requests) + "|" + (hasBytes ? std::to_string(bytes) : "-"));
    }
    Dictionary_Release(&list);
    return events;
}

TEST_F(XCacheTest, HeaderBlocksGiveTreeTotalsAndEvents) {
    // The tree goes from host to cache to verb, and on to the next cache under that verb: c1 MISS,
    // then c2 HIT. The counts sit under the last verb. "requests" counts the recorded responses,
    // "responsesWithBytes" those with a usable Content-Length, so two hits of which one has a
    // length give 2 requests, 100 bytes and 1. "Content-Length: x" adds no bytes. The totals leave
    // the cache names out.
    const struct {
        // Names and verbs pair up by position: with "c1, c2, c3" and "MISS, HIT" the third name
        // has no verb and is left out. X-Cache-Remote supplies the hop after X-Cache. Header names
        // match in any case. Without X-Served-By, a verb that lacks "from" and a name, as in "HIT"
        // or "HIT fro A", records nothing, even when a length is given.
        std::vector<const char *> blocks;
        const char *tree;
        const char *totals;
        std::vector<std::string> events;
    } rows[] = {
        {{"X-Cache: HIT from A\r\nContent-Length: 100\r\n"},
         R"({"h":{"A":{"HIT":{"requests":1,"bytes":100,"responsesWithBytes":1}}}})",
         R"({"h":{"HIT":1}})",
         {"h|A|HIT|1|100"}},
        {{"X-Cache: HIT from A\r\nContent-Length: 100\r\n", "x-cache: HIT from A\r\n"},
         R"({"h":{"A":{"HIT":{"requests":2,"bytes":100,"responsesWithBytes":1}}}})",
         R"({"h":{"HIT":2}})",
         {"h|A|HIT|2|100"}},
        {{"X-Served-By: c1, c2, c3\r\nX-Cache: MISS, HIT\r\n"},
         R"({"h":{"c1":{"MISS":{"c2":{"HIT":{"requests":1}}}}}})",
         R"({"h":{"MISS":{"HIT":1}}})",
         {"h|c1,c2|MISS,HIT|1|-"}},
        {{"X-Cache: MISS from edge\r\nX-Cache-Remote: HIT from shield\r\nContent-Length: 5\r\n"},
         R"({"h":{"edge":{"MISS":{"shield":{"HIT":{"requests":1,"bytes":5,"responsesWithBytes":1}}}}}})",
         R"({"h":{"MISS":{"HIT":1}}})",
         {"h|edge,shield|MISS,HIT|1|5"}},
        {{"X-Cache: HIT from A\r\n", "X-Cache: MISS from A\r\nContent-Length: x\r\n"},
         R"({"h":{"A":{"HIT":{"requests":1},"MISS":{"requests":1}}}})",
         R"({"h":{"HIT":1,"MISS":1}})",
         {"h|A|HIT|1|-", "h|A|MISS|1|-"}},
        {{"X-Cache: HIT\r\nContent-Length: 3\r\n", "X-Cache: HIT fro A\r\n"}, "{}", "{}", {}},
    };
    for (const auto &row : rows) {
        XCache *record = XCache_Get();
        XCache_Clear(record);
        // Drops the events that the previous row's report queued.
        Analytics_SetEnabled(false);
        Analytics_SetEnabled(true);
        for (const char *block : row.blocks)
            XCache_AddResponse(record, "h", block);
        EXPECT_EQ(CompactJson(XCache_GetHosts(record)), row.tree) << row.blocks[0];
        EXPECT_EQ(CompactJson(XCache_GetTotals(record)), row.totals) << row.blocks[0];
        // The result tells whether there was anything to report, so the last row must give false
        // and leave the queue empty.
        EXPECT_EQ(XCache_Report(record), !row.events.empty()) << row.blocks[0];
        EXPECT_EQ(XCacheEvents(), row.events) << row.blocks[0];
    }
}

TEST_F(XCacheTest, SavesTheJsonFileOnlyWithTheOption) {
    // The saved file takes its folder and base name from the log file, so the log is opened first:
    // host.developer.log leads to host.developer.xcache.json.
    const LogFolder folder("");
    XCache_AddResponse(XCache_Get(), "h", "X-Cache: HIT from A\r\n");
    const fs::path saved = folder.path() / "host.developer.xcache.json";
    // Without the option the save still returns true, so the missing file is the only sign that
    // nothing was written.
    EXPECT_TRUE(XCache_Save(XCache_Get()));
    EXPECT_FALSE(fs::exists(saved));
    CmdLine_Append("--xcache");
    EXPECT_TRUE(XCache_Save(XCache_Get()));
    Dictionary *read = ParseJson(ReadText(saved));
    EXPECT_EQ(CompactJson(Dictionary_Unwrap(read)), R"({"h":{"A":{"HIT":{"requests":1}}}})");
    Dictionary_Release(&read);
    // The dumps go to the log with or without the option.
    EXPECT_NE(folder.Read("host.developer.log").find("XCacheTotal"), std::string::npos);
}

} // namespace
