// tsan
// PAC scripts and the resolver: scripts run in a fenced engine (answers, parse and run failures, the utility
// functions reaching the host functions, the time limit and the memory cap), the resolver fetching scripts from a
// python3 http.server on loopback, automatic discovery, and the xjqproxy tool.
#include "net/proxy/config.h"
#include "net/proxy/execute.h"
#include "net/proxy/log.h"
#include "net/proxy/quillet.h"
#include "net/proxy/resolver.h"
#include "net/proxy/sync.h"

#include "core/output.h"
#include "core/platform.h"
#include "support/fakeclock.h"
#include "support/testutil.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// ---- Log capture ----

std::mutex g_logLock;
std::vector<std::string> g_errors;

void CaptureError(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    std::string line(static_cast<size_t>(std::max(vsnprintf(nullptr, 0, format, args), 0)), '\0');
    vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    std::lock_guard guard(g_logLock);
    g_errors.push_back(line);
}

bool Logged(const std::string &needle) {
    std::lock_guard guard(g_logLock);
    for (const std::string &line : g_errors)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string Errors() {
    std::lock_guard guard(g_logLock);
    std::string text;
    for (const std::string &line : g_errors)
        text += line + "\n";
    return text;
}

// ---- A python3 http.server on 127.0.0.1 serving a folder ----

class PacServer {
public:
    PacServer() : folder_("proxytest") {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); // its request log
        const std::string dir = folder_.Path().string();
        const char *argv[] = {"python3", "-u",        "-m",          "http.server", "0",
                              "--bind",  "127.0.0.1", "--directory", dir.c_str(),   nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // "Serving HTTP on 127.0.0.1 port NNNNN (http://127.0.0.1:NNNNN/) ..."
        FILE *lines = fdopen(out[0], "r");
        char line[256] = {};
        if (pid_ > 0 && fgets(line, sizeof line, lines) != nullptr) {
            const char *port = strstr(line, " port ");
            if (port != nullptr)
                port_ = atoi(port + 6);
        }
        fclose(lines);
    }
    ~PacServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PacServer(const PacServer &) = delete;
    PacServer &operator=(const PacServer &) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string &name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    void Put(const std::string &name, const std::string &text) const { xjqtest::WriteText(folder_ / name, text); }

private:
    xjqtest::TempFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- Running scripts directly ----

struct RunResult {
    bool ok;
    std::string list;
};

RunResult RunScript(const std::string &script, const char *url = "http://www.a.test:8080/path") {
    const QuilletExecuteInterface *executor = quillet_execute_get_interface();
    void *record = executor->create();
    RunResult result{executor->execute(record, script.c_str(), url), ""};
    if (executor->get_list(record) != nullptr)
        result.list = executor->get_list(record);
    executor->delete_record(&record);
    EXPECT_EQ(record, nullptr);
    return result;
}

// The first line of the error a script throws with the message written as a script expression between quotes
// ("' + 'x'.repeat(9) + '"), a second line after it; empty when the run gave no such error.
std::string ThrownLine(const std::string &expression) {
    g_errors.clear();
    const std::string script =
        "function FindProxyForURL() { throw new Error('" + expression + "' + '\\nsecond line'); }";
    EXPECT_FALSE(RunScript(script).ok);
    std::lock_guard guard(g_logLock);
    for (const std::string &logged : g_errors)
        if (logged.starts_with("EXCEPTION: ") && logged.ends_with("\nsecond line"))
            return logged.substr(0, logged.size() - std::string_view("\nsecond line").size());
    ADD_FAILURE() << "no error of two lines: " << expression.substr(0, 80);
    return {};
}

class ProxyScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillet_log_set_error_func(CaptureError);
        g_errors.clear();
        ASSERT_TRUE(quillet_execute_init());
    }
    void TearDown() override {
        quillet_execute_set_time_limit(0);
        quillet_execute_set_memory_limit(0);
        quillet_execute_uninit();
        quillet_log_set_error_func(nullptr);
    }
};

TEST_F(ProxyScriptTest, AnswersAndFailures) {
    RunResult direct = RunScript("function FindProxyForURL(url, host) { return 'DIRECT'; }");
    EXPECT_TRUE(direct.ok);
    EXPECT_EQ(direct.list, "DIRECT");

    RunResult syntax = RunScript("function FindProxyForURL(url, host) { return 'DIRECT' ");
    EXPECT_FALSE(syntax.ok);
    EXPECT_EQ(syntax.list, "");
    EXPECT_TRUE(Logged("Failed to parse PAC script"));

    g_errors.clear();
    RunResult throws = RunScript("function FindProxyForURL(url, host) { throw new Error('boom'); }");
    EXPECT_FALSE(throws.ok);
    EXPECT_TRUE(Logged("Failed to execute script"));
    EXPECT_TRUE(Logged("boom"));

    g_errors.clear();
    EXPECT_FALSE(RunScript("function FindProxyForURL(url, host) { return 42; }").ok);
    EXPECT_TRUE(Logged("Invalid result type returned from script"));
    EXPECT_FALSE(RunScript("var x = 1;").ok); // no FindProxyForURL

    // Every run starts from a fresh engine: nothing a script leaves behind reaches the next one.
    EXPECT_TRUE(RunScript("leaked = 'PROXY x:1'; function FindProxyForURL() { return 'DIRECT'; }").ok);
    EXPECT_EQ(RunScript("function FindProxyForURL() { return typeof leaked; }").list, "undefined");
}

// A script's oversized error is cut in the helper to what the writer masks before it cuts a line, never inside a
// UTF-8 sequence, with the count of what was left out; the writer then shows its bound and carries the helper's count
// on, so its note counts every byte of the message it does not show.
TEST_F(ProxyScriptTest, AnOversizedErrorIsCutInTheHelperAndTheWriterCountsEveryByteLeftOut) {
    const std::string head = "EXCEPTION: Error: ";
    for (const std::string &unit : {std::string("E"), std::string("\x01"), std::string("\u00e9"),
                                    std::string("\u20ac")})
        for (int pad = 0; pad < 4; pad++) {
            const std::string context = "unit " + unit + ", pad " + std::to_string(pad);
            std::string message = std::string(pad, 'p');
            for (int i = 0; i < 300000; i++)
                message += unit;
            const std::string first = ThrownLine(std::string(pad, 'p') + "' + '" + unit + "'.repeat(300000) + '");
            const size_t note = first.rfind("... [");
            ASSERT_NE(note, std::string::npos) << context;
            ASSERT_TRUE(first.starts_with(head)) << context;
            const std::string kept = first.substr(head.size(), note - head.size());
            EXPECT_EQ(message.compare(0, kept.size(), kept), 0) << context << ": the kept part is the message's start";
            EXPECT_NE(static_cast<unsigned char>(message[kept.size()]) & 0xC0, 0x80) << context << ": a split sequence";
            EXPECT_LE(note, OUTPUT_MASKED_KEPT) << context;
            EXPECT_GT(note + 4, OUTPUT_MASKED_KEPT) << context << ": cut no shorter than it must be";
            EXPECT_EQ(first.substr(note), "... [" + std::to_string(message.size() - kept.size()) + " bytes left out]")
                << context;
            const std::string written = Output_Text(first);
            EXPECT_LE(written.size(), OUTPUT_TEXT_BOUND) << context;
            EXPECT_GT(written.size(), OUTPUT_TEXT_BOUND / 2) << context;
            const size_t shownEnd = written.rfind("... [");
            ASSERT_NE(shownEnd, std::string::npos) << context;
            size_t shown = 0; // bytes of the message the writer shows, each escape one byte
            for (size_t at = head.size(); at < shownEnd; at += written.compare(at, 2, "\\x") == 0 ? 4 : 1)
                shown++;
            EXPECT_EQ(written.substr(shownEnd),
                      "... [" + std::to_string(message.size() - shown) + " bytes left out]")
                << context << ": " << written.substr(shownEnd);
        }
}

// A secret the writer knows that begins anywhere in what it shows is masked whole, however the helper cut the line:
// no start of it is shown.
TEST_F(ProxyScriptTest, AKnownSecretAcrossTheCutsOfAnOversizedErrorIsNeverShownInPart) {
    const std::string secret = "Str4ddl3dS3cret";
    Output_AddSecret(secret);
    for (size_t before : {3600, 3700, 3715, 3720, 3725, 3735, 3900, 3945, 3960}) {
        const std::string first = ThrownLine("' + 'a'.repeat(" + std::to_string(before) + ") + '" + secret +
                                             "' + 'b'.repeat(300000) + '");
        const std::string written = Output_Text(first);
        EXPECT_EQ(written.find(secret.substr(0, 4)), std::string::npos) << before << ": " << written.substr(3500);
        EXPECT_LE(written.size(), OUTPUT_TEXT_BOUND) << before;
    }
}

// A script sees the URL as browsers give it: no user information and no fragment, and of an https URL only the scheme,
// host and port (its path and query are the connection's secret, which the proxy never learns); the host without
// port or an IPv6 address's brackets, and a scheme's own port dropped.
TEST_F(ProxyScriptTest, TheScriptSeesTheUrlAsBrowsersGiveIt) {
    const struct {
        const char *url;
        const char *seen;
    } rows[] = {
        {"http://u:p@www.a.test:8080/x?y#top", "http://www.a.test:8080/x?y|www.a.test"},
        {"http://www.a.test:80/x", "http://www.a.test/x|www.a.test"},
        {"https://u:p@b.test/secret/path?token=1#f", "https://b.test/|b.test"},
        {"https://b.test:8443/x?y", "https://b.test:8443/|b.test"},
        {"https://b.test:443/x", "https://b.test/|b.test"},
        {"http://[::1]:8080/p", "http://[::1]:8080/p|::1"},
        {"ftp://user@f.test/file", "ftp://f.test/file|f.test"},
    };
    for (const auto &row : rows) {
        const RunResult result = RunScript("function FindProxyForURL(url, host) { return url + '|' + host; }", row.url);
        EXPECT_TRUE(result.ok) << row.url;
        EXPECT_EQ(result.list, row.seen) << row.url;
    }
}

TEST_F(ProxyScriptTest, UtilityFunctions) {
    const char *script = R"JS(
        function FindProxyForURL(url, host) {
            var checks = [
                isInNet("localhost", "127.0.0.0", "255.0.0.0"),     // reaches dnsResolve
                !isInNet("10.1.2.3", "127.0.0.0", "255.0.0.0"),
                isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0"),
                dnsResolve("127.0.0.1") === "127.0.0.1",
                isResolvable("localhost"),
                dnsDomainIs(host, ".a.test"),
                !dnsDomainIs("www.b.test", ".a.test"),
                dnsDomainLevels(host) === 2,
                isPlainHostName("intranet") && !isPlainHostName(host),
                localHostOrDomainIs("www", "www.a.test"),
                localHostOrDomainIs("www.a.test", "www.a.test"),
                !localHostOrDomainIs("www.b.test", "www.a.test"),
                shExpMatch(url, "http://*.a.test*"),
                shExpMatch("a.b", "a?b") && !shExpMatch("axxb", "a?b") && !shExpMatch("aXb.c", "a.b"),
                isValidIpAddress("1.2.3.4") && !isValidIpAddress("1.2.3.256"),
                convert_addr("1.2.3.4") === 16909060,
                getDay("wed") === 3 && getMonth("DEC") === 11,
                weekdayRange("SUN", "SAT"),
                weekdayRange(["SUN","MON","TUE","WED","THU","FRI","SAT"][new Date().getUTCDay()], "GMT"),
                dateRange(new Date().getFullYear()),
                dateRange("JAN", "DEC"),
                dateRange(1, 31),
                !dateRange(new Date().getFullYear() + 1),
                timeRange(0, 0, 0, 23, 59, 59),
                timeRange(new Date().getHours()),
                typeof myIpAddress() === "string" || myIpAddress() === null
            ];
            alert("checked");
            for (var i = 0; i < checks.length; i++)
                if (checks[i] !== true)
                    return "FAILED " + i;
            return "DIRECT";
        })JS";
    RunResult result = RunScript(script);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.list, "DIRECT");
}

// The limit is the script's: a run's process that is slow to start (a loaded machine, a sanitizer) is not charged
// for it, and the script still gets its whole limit and no more.
TEST_F(ProxyScriptTest, TheLimitCountsFromTheScriptsStartNotTheProcesss) {
    const struct {
        const char *name;
        uint32_t startDelayMs;
        const char *script;
        bool answered;
    } rows[] = {
        {"slow start, quick script", 800, "function FindProxyForURL() { return 'DIRECT'; }", true},
        {"slow start, endless script", 800, "function FindProxyForURL() { for (;;) {} }", false},
        {"quick start, endless script", 0, "function FindProxyForURL() { for (;;) {} }", false},
    };
    quillet_execute_set_time_limit(300);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        g_errors.clear();
        quillet_execute_set_engine_start_delay(row.startDelayMs);
        const RunResult result = RunScript(row.script);
        EXPECT_EQ(result.ok, row.answered) << Errors();
        EXPECT_EQ(result.list, row.answered ? "DIRECT" : "");
        EXPECT_EQ(Logged("script ran longer than 300 ms"), !row.answered) << Errors();
    }
    quillet_execute_set_engine_start_delay(0);
    quillet_execute_set_time_limit(0);
}

TEST_F(ProxyScriptTest, HostFunctionsCheckTheirArguments) {
    EXPECT_FALSE(RunScript("function FindProxyForURL() { return dnsResolve(); }").ok);
    EXPECT_FALSE(RunScript("function FindProxyForURL() { return dnsResolve(1); }").ok);
    EXPECT_FALSE(RunScript("function FindProxyForURL() { return myIpAddress(1); }").ok);
    EXPECT_EQ(quillet_dns_resolve(nullptr), nullptr);
}

TEST_F(ProxyScriptTest, EndlessScriptsAndGreedyScriptsAreStopped) {
    // The step the overrun names (the script's top level, the call) depends on how far the run came, so only the
    // overrun is checked.
    quillet_execute_set_time_limit(3000);
    EXPECT_FALSE(RunScript("while (true) {}").ok);
    EXPECT_TRUE(Logged("script ran longer than"));
    g_errors.clear();
    // A script that catches the timeout does not escape it.
    EXPECT_FALSE(RunScript("function FindProxyForURL() { for (;;) { try { for (;;) {} } catch (e) {} } }").ok);
    EXPECT_TRUE(Logged("script ran longer than"));
    quillet_execute_set_time_limit(0);
    quillet_execute_set_memory_limit(4 << 20);
    EXPECT_FALSE(RunScript("var a = []; for (;;) a.push('xxxxxxxxxxxxxxxxxxxxxxxx' + a.length);").ok);
    EXPECT_TRUE(RunScript("function FindProxyForURL() { return 'DIRECT'; }").ok);
}

// A name server that answers nothing for a while: each lookup takes four seconds and fails.
std::atomic<int> g_slowLookups{0};
char *SlowFailingLookup(const char *, int, int) {
    g_slowLookups++;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return nullptr;
}

// Loops whose every step is slow native work or a name lookup, and single built-in calls that run long, end with the
// run's limit, caught or not, and leave no answer. The runs are timed only to report the overshoot; the guard against
// hanging is loose, and the lookup count is exact: one lookup gets what time is left, and none starts after it.
TEST_F(ProxyScriptTest, LoopsOfSlowBuiltInsEndWithTheLimit) {
    // Long enough for the run to reach its first lookup on a loaded machine (see above); the lookup takes longer.
    constexpr uint32_t kLimitMs = 3000;
    quillet_execute_set_time_limit(kLimitMs);
    quillet_dns_set_lookup(SlowFailingLookup);
    const struct {
        const char *script;
        int lookups;
    } rows[] = {
        {"function FindProxyForURL() { for (;;) new Array(1000).join('x'); }", 0},
        // One built-in call that alone runs far longer than the limit, and a loop of shorter ones; a script that
        // catches what the overrun throws and answers still has its answer refused.
        {"function FindProxyForURL() { return 'PROXY ' + new Array(16000000).join('x') + ':1'; }", 0},
        {"function FindProxyForURL() { for (;;) new Array(1000000).join('x'); }", 0},
        {"function FindProxyForURL() { try { new Array(16000000).join('x'); } catch (e) {} return 'PROXY p:1'; }", 0},
        {"function FindProxyForURL() { for (;;) { dnsResolve('a.test'); isResolvable('b.test'); } }", 1},
        {"function FindProxyForURL() { for (;;) { try { dnsResolveEx('a.test'); } catch (e) {} } }", 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.script);
        g_slowLookups = 0;
        g_errors.clear();
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = RunScript(row.script);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.list, "");
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("run ended after %lld ms (limit %u ms)\n", static_cast<long long>(elapsed), kLimitMs);
        EXPECT_LT(elapsed, 10 * kLimitMs) << "the run outlived its limit";
        EXPECT_TRUE(Logged("script ran longer than"));
        EXPECT_EQ(g_slowLookups.load(), row.lookups);
    }
    quillet_dns_set_lookup(nullptr);
    quillet_execute_set_time_limit(0);
}

// A name server that answers some names never (until the test lets them go): names beginning "hang" wait, others
// answer at once; each name's lookups are counted.
std::mutex g_hangLock;
std::map<std::string, int> g_hangCalls;
std::atomic<bool> g_hangRelease{false};
std::atomic<int> g_hanging{0};
char *HangingLookup(const char *host, int, int) {
    {
        std::lock_guard hold(g_hangLock);
        g_hangCalls[host]++;
    }
    if (strncmp(host, "hang", 4) != 0)
        return strdup("10.1.1.1");
    g_hanging++;
    while (!g_hangRelease)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_hanging--;
    return nullptr;
}

int HangCalls(const std::string &host) {
    std::lock_guard hold(g_hangLock);
    return g_hangCalls[host];
}

// Lookups that never end, more of them than ever ran at once before, leave later lookups of other names answered;
// the lookups of one name share the one in flight, so a script that asks for a hanging name in a loop starts one
// lookup; an address needs no lookup at all.
TEST_F(ProxyScriptTest, HangingLookupsNeverPoisonLaterOnes) {
    g_hangRelease = false;
    {
        std::lock_guard hold(g_hangLock);
        g_hangCalls.clear();
    }
    quillet_dns_set_lookup(HangingLookup);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(quillet_dns_resolve_within(("hang" + std::to_string(i) + ".test").c_str(), 20), nullptr);
    char *later = quillet_dns_resolve_within("later.test", 10000);
    EXPECT_STREQ(later, "10.1.1.1") << "twenty hanging lookups leave room for another name";
    free(later);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(quillet_dns_resolve_within("hang-same.test", 5), nullptr);
    EXPECT_EQ(HangCalls("hang-same.test"), 1);
    char *address = quillet_dns_resolve_within("127.0.0.1", 10000);
    EXPECT_STREQ(address, "127.0.0.1");
    free(address);
    EXPECT_EQ(HangCalls("127.0.0.1"), 0);
    quillet_execute_set_time_limit(1000);
    EXPECT_FALSE(RunScript("function FindProxyForURL() { for (;;) dnsResolve('hang-loop.test'); }").ok);
    EXPECT_EQ(HangCalls("hang-loop.test"), 1);
    EXPECT_EQ(RunScript("function FindProxyForURL() { return dnsResolve('after.test'); }").list, "10.1.1.1");
    g_hangRelease = true;
    EXPECT_TRUE(xjqtest::Eventually([] { return g_hanging.load() == 0; }));
    quillet_dns_set_lookup(nullptr);
}

// Hostile scripts, the whole family: a busy wait that ends just under the limit (so that the run's last steps fall
// on the limit, again and again), single built-in calls whose work grows with the product of their inputs (searches
// of a 4 MB text for a 2 MB one that is never found, a backreference that backtracks over 10,000 characters), long
// joins, repeats and serialisations, deep recursion and endless growth. Each run ends with its limit, leaves no
// answer, and the process lives on. The clock is read only to catch a hang, with a loose bound.
TEST_F(ProxyScriptTest, HostileScriptsEndWithTheirLimitAndLeaveNoAnswer) {
    const char *const busyWait = "var t0 = Date.now(); while (Date.now() - t0 < 299) {}"
                                 "function FindProxyForURL() {"
                                 "  var t1 = Date.now(); while (Date.now() - t1 < 299) {} return 'PROXY late:1'; }";
    const struct {
        const char *name;
        const char *script;
        uint32_t limitMs;
        int runs;
        bool byTime; // false: the memory cap may end it first
    } rows[] = {
        {"busy wait just under the limit", busyWait, 300, 50, true},
        {"indexOf",
         "function FindProxyForURL() { var t = 'a'.repeat(4194304);"
         " return 'PROXY p:' + t.indexOf('a'.repeat(2097152) + 'b'); }",
         1500, 1, true},
        {"includes",
         "function FindProxyForURL() { var t = 'a'.repeat(4194304);"
         " return 'PROXY p:' + t.includes('a'.repeat(2097152) + 'b'); }",
         1500, 1, true},
        {"lastIndexOf",
         "function FindProxyForURL() { var t = 'a'.repeat(4194304);"
         " return 'PROXY p:' + t.lastIndexOf('a'.repeat(2097152) + 'b'); }",
         1500, 1, true},
        {"backreference", "function FindProxyForURL() { return 'PROXY p:' + /(a*)\\1b/.test('a'.repeat(10000)); }",
         1500, 1, true},
        {"caught search",
         "function FindProxyForURL() { try { 'a'.repeat(4194304).indexOf('a'.repeat(2097152) + 'b'); }"
         " catch (e) {} return 'PROXY p:1'; }",
         1500, 1, true},
        {"join", "function FindProxyForURL() { return 'PROXY ' + new Array(16000000).join('x') + ':1'; }", 1500, 1,
         false},
        {"repeat", "function FindProxyForURL() { for (;;) 'xy'.repeat(1000000); }", 1500, 1, true},
        {"stringify",
         "function FindProxyForURL() { var a = []; for (var i = 0; i < 100000; i++) a.push({k: i});"
         " for (;;) JSON.stringify(a); }",
         1500, 1, true},
        {"recursion",
         "function f(n) { try { return f(n + 1); } catch (e) { return f(n + 1); } }"
         "function FindProxyForURL() { return f(0); }",
         1500, 1, true},
        {"growth", "function FindProxyForURL() { var a = []; for (;;) a.push('xxxxxxxxxxxxxxxx' + a.length); }", 1500,
         1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        quillet_execute_set_time_limit(row.limitMs);
        for (int run = 0; run < row.runs; ++run) {
            g_errors.clear();
            const auto start = std::chrono::steady_clock::now();
            const RunResult result = RunScript(row.script);
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.list, "");
            EXPECT_LT(elapsed.count(), row.limitMs + 10000) << "the run outlived its limit";
            if (row.byTime) {
                EXPECT_TRUE(Logged("script ran longer than")) << Errors();
            }
            if (run == 0)
                std::printf("%s: ended after %lld ms (limit %u ms)\n", row.name,
                            static_cast<long long>(elapsed.count()), row.limitMs);
        }
    }
    quillet_execute_set_time_limit(0);
    // The process and its engine still serve.
    EXPECT_EQ(RunScript("function FindProxyForURL() { return 'DIRECT'; }").list, "DIRECT");
}

// Scripts that only read the date, while four other threads of this process read the local time without pause (as
// the log writer does for nearly every line): the helper is a program of its own, so no lock a thread of this process
// holds can stop it, and not one evaluation overruns.
TEST_F(ProxyScriptTest, DateScriptsWhileThreadsReadTheLocalTimeNeverOverrun) {
    const char *const scripts[] = {
        "function FindProxyForURL() { return weekdayRange('SUN', 'SAT') ? 'DIRECT' : 'PROXY p:1'; }",
        "function FindProxyForURL() { return dateRange(1, 31) ? 'DIRECT' : 'PROXY p:1'; }",
        "function FindProxyForURL() { return timeRange(0, 0, 0, 23, 59, 59) ? 'DIRECT' : 'PROXY p:1'; }",
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&stop] {
            char line[64];
            while (!stop) {
                const time_t now = time(nullptr);
                tm local{};
                localtime_r(&now, &local);
                strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S %z", &local);
            }
        });
    int overruns = 0;
    int answered = 0;
    for (int i = 0; i < 200; i++) {
        g_errors.clear();
        const RunResult result = RunScript(scripts[i % 3]);
        answered += result.ok && result.list == "DIRECT" ? 1 : 0;
        overruns += Logged("script ran longer than") ? 1 : 0;
    }
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(overruns, 0);
    EXPECT_EQ(answered, 200) << Errors();
}

// Whether the process has ended (a zombie, or gone).
bool ProcessEnded(int32_t pid) {
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return true;
    char line[512] = {};
    const bool read = fgets(line, sizeof line, stat) != nullptr;
    fclose(stat);
    const char *state = read ? strrchr(line, ')') : nullptr;
    return state != nullptr && (state[2] == 'Z' || state[2] == 'X');
}

bool ProcessGone(int32_t pid) {
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

// A name lookup the test holds: it counts its callers and answers once released.
std::atomic<int> g_gateEntered{0};
std::atomic<bool> g_gateOpen{false};
char *GateLookup(const char *, int, int) {
    g_gateEntered++;
    while (!g_gateOpen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return strdup("10.0.0.1");
}

// The helper is one process for every evaluation; one that went away, between evaluations or during one, is started
// again for the next evaluation, and one that is killed or went away is reaped (no zombie stays).
TEST_F(ProxyScriptTest, AHelperThatWentAwayIsStartedAgain) {
    const char *script = "function FindProxyForURL() { return 'DIRECT'; }";
    ASSERT_EQ(RunScript(script).list, "DIRECT");
    const int32_t first = quillet_execute_get_helper_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(RunScript(script).list, "DIRECT");
    EXPECT_EQ(quillet_execute_get_helper_pid(), first) << "one helper serves every evaluation";

    // Killed between evaluations.
    kill(first, SIGKILL);
    ASSERT_TRUE(xjqtest::Eventually([first] { return ProcessEnded(first); }));
    EXPECT_EQ(RunScript(script).list, "DIRECT") << Errors();
    const int32_t second = quillet_execute_get_helper_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(ProcessGone(first));

    // Killed during an evaluation, while the script waits for a lookup.
    g_gateEntered = 0;
    g_gateOpen = false;
    quillet_dns_set_lookup(GateLookup);
    g_errors.clear();
    RunResult during{true, ""};
    std::thread evaluation(
        [&during] { during = RunScript("function FindProxyForURL() { return dnsResolve('gate.test'); }"); });
    ASSERT_TRUE(xjqtest::Eventually([] { return g_gateEntered.load() > 0; }));
    kill(second, SIGKILL);
    ASSERT_TRUE(xjqtest::Eventually([second] { return ProcessEnded(second); }));
    g_gateOpen = true;
    evaluation.join();
    quillet_dns_set_lookup(nullptr);
    EXPECT_FALSE(during.ok);
    EXPECT_TRUE(Logged("ended without an answer (signal 9")) << Errors();
    EXPECT_TRUE(ProcessGone(second));
    EXPECT_EQ(RunScript(script).list, "DIRECT");
    const int32_t third = quillet_execute_get_helper_pid();
    EXPECT_NE(third, second);

    // Killed at the limit inside a long built-in: reaped as soon as it has gone, without anyone waiting for it.
    quillet_execute_set_time_limit(300);
    EXPECT_FALSE(RunScript("function FindProxyForURL() { return 'PROXY p:' + "
                           "'a'.repeat(4194304).indexOf('a'.repeat(2097152) + 'b'); }")
                     .ok);
    EXPECT_EQ(quillet_execute_get_helper_pid(), 0);
    EXPECT_TRUE(xjqtest::Eventually([third] { return ProcessGone(third); }));
    EXPECT_EQ(RunScript(script).list, "DIRECT");
}

// A helper program that cannot be started fails the evaluation with words naming it and the cause.
TEST_F(ProxyScriptTest, AHelperThatCannotStartIsNamed) {
    quillet_execute_set_helper_path("/nonexistent/xjqpac");
    EXPECT_FALSE(RunScript("function FindProxyForURL() { return 'DIRECT'; }").ok);
    EXPECT_TRUE(Logged("Failed to start /nonexistent/xjqpac (No such file or directory)")) << Errors();
    quillet_execute_set_helper_path(nullptr);
    EXPECT_EQ(RunScript("function FindProxyForURL() { return 'DIRECT'; }").list, "DIRECT");
}

// A kept script answers as a freshly compiled one does, whatever ran in its engine before: each evaluation gets the
// whole time limit and memory cap, no script sees another's globals, and scripts pushed out of the kept ones (six
// scripts, four kept) are compiled again. The answers of a random run of evaluations are compared with those of a
// helper started afresh for each. The busy scripts wait half a second by the clock and allocate about a quarter of
// the cap: a cap carried over would fail by the fifth run of one in its kept engine, and a limit carried over by the
// twenty-fifth (twelve seconds, which leaves one evaluation room on a loaded machine), so one runs twenty-five times
// in a row first, whatever the machine's speed.
TEST_F(ProxyScriptTest, AKeptScriptAnswersAsAFreshOne) {
    const std::string busy = "var t = Date.now(); while (Date.now() - t < 500) {} "
                             "var a = []; for (var i = 0; i < 64; i++) a.push('x'.repeat(16384) + i); ";
    const std::string scripts[] = {
        "function FindProxyForURL(u, h) { " + busy + "return dnsDomainIs(h, '.a.test') ? 'DIRECT' : 'PROXY p:1'; }",
        "var seen = typeof leak4; function FindProxyForURL(u, h) { return 'PROXY ' + seen + ':2'; }",
        "function FindProxyForURL(u, h) { return shExpMatch(u, '*x=1*') ? 'PROXY x:3' : 'PROXY ' + h + ':3'; }",
        "var leak4 = 'PROXY other:4'; function FindProxyForURL(u, h) { " + busy + "return leak4; }",
        "function FindProxyForURL(u, h) { return 'PROXY ' + u.length + ':5'; }",
        "function FindProxyForURL(u, h) { return isPlainHostName(h) ? 'DIRECT' : 'PROXY q:6'; }",
    };
    const char *const urls[] = {"http://www.a.test/?x=1", "https://b.test:8443/secret?x=1", "http://plain/"};
    constexpr uint32_t kLimitMs = 12000;
    quillet_execute_set_time_limit(kLimitMs);
    quillet_execute_set_memory_limit(4 << 20);
    std::string fresh[6][3];
    for (int s = 0; s < 6; s++)
        for (int u = 0; u < 3; u++) {
            quillet_execute_uninit();
            ASSERT_TRUE(quillet_execute_init());
            const RunResult result = RunScript(scripts[s], urls[u]);
            ASSERT_TRUE(result.ok) << Errors();
            fresh[s][u] = result.list;
        }
    EXPECT_EQ(fresh[1][0], "PROXY undefined:2") << "a script's top level runs in an engine of its own";
    EXPECT_EQ(fresh[2][1], "PROXY b.test:3") << "an https URL reaches the script without path and query";

    const int32_t helper = quillet_execute_get_helper_pid();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; i++) {
        const RunResult result = RunScript(scripts[0], urls[0]);
        ASSERT_TRUE(result.ok) << "run " << i << " of the kept busy script: " << Errors();
        EXPECT_EQ(result.list, fresh[0][0]);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs))
        << "the kept script's runs together outlast one limit";
    EXPECT_EQ(quillet_execute_get_helper_pid(), helper) << "one helper served every run";

    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    for (int i = 0; i < 40; i++) {
        const uint32_t s = next(6);
        const uint32_t u = next(3);
        g_errors.clear();
        const RunResult result = RunScript(scripts[s], urls[u]);
        EXPECT_TRUE(result.ok) << "evaluation " << i << ": " << Errors();
        EXPECT_EQ(result.list, fresh[s][u]) << "evaluation " << i << " of script " << s << ", URL " << u;
    }
}

// ---- The resolver ----

class ProxyResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform_SetEnvironmentVariable("GSETTINGS_BACKEND", "memory");
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY"})
            Platform_UnsetEnvironmentVariable(name);
        quillet_log_set_error_func(CaptureError);
        g_errors.clear();
        ASSERT_TRUE(quillet_global_init());
    }
    void TearDown() override {
        quillet_config_set_auto_config_url_override(nullptr);
        quillet_resolver_set_discovery_urls(nullptr);
        SetMode("none");
        quillet_execute_set_time_limit(0);
        quillet_global_uninit();
        quillet_log_set_error_func(nullptr);
    }
    static void SetMode(const char *mode) {
        GSettings *settings = g_settings_new("org.gnome.system.proxy");
        g_settings_set_string(settings, "mode", mode);
        g_object_unref(settings);
    }

    // Resolves the URL and gives the list ("(null)" for none) and the error.
    static std::string Resolve(const char *url, int32_t *error = nullptr) {
        quillet_resolver *resolver = quillet_resolver_create();
        EXPECT_NE(resolver, nullptr);
        quillet_resolver_get_proxies_for_url(resolver, url);
        EXPECT_TRUE(quillet_resolver_wait(resolver, 0));
        EXPECT_TRUE(quillet_resolver_wait(resolver, 0)); // answered: later waits return at once
        const char *list = quillet_resolver_get_list(resolver);
        std::string text = list != nullptr ? list : "(null)";
        if (error != nullptr)
            *error = quillet_resolver_get_error(resolver);
        EXPECT_TRUE(quillet_resolver_delete(&resolver));
        return text;
    }
};

TEST(ProxyResolverStartTest, NothingBeforeTheStart) {
    EXPECT_EQ(quillet_resolver_create(), nullptr);
    EXPECT_FALSE(quillet_resolver_get_proxies_for_url(nullptr, "http://a.test/"));
    EXPECT_FALSE(quillet_resolver_wait(nullptr, 0));
    EXPECT_EQ(quillet_resolver_get_error(nullptr), -1);
    EXPECT_FALSE(quillet_resolver_uninit());
}

TEST_F(ProxyResolverTest, AutoConfigScriptFromTheServer) {
    PacServer server;
    ASSERT_GT(server.Port(), 0);
    server.Put("p.pac", "function FindProxyForURL(url, host) {\n"
                        "  if (dnsDomainIs(host, '.direct.test')) return 'DIRECT';\n"
                        "  return 'PROXY a:1; HTTPS b:2; SOCKS c:3; DIRECT';\n}\n");
    server.Put("broken.pac", "function FindProxyForURL(url, host) {");
    quillet_config_set_auto_config_url_override(server.Url("p.pac").c_str());
    EXPECT_EQ(Resolve("http://www.a.test/"), "http://a:1,https://b:2,socks://c:3,direct://");
    EXPECT_EQ(Resolve("https://x.direct.test/"), "direct://");

    int32_t error = 0;
    quillet_config_set_auto_config_url_override(server.Url("broken.pac").c_str());
    EXPECT_EQ(Resolve("http://www.a.test/", &error), "(null)");
    EXPECT_EQ(error, QUILLET_ERROR_BAD_AUTO_PROXY_SCRIPT);
    EXPECT_TRUE(Logged("Failed to parse PAC script"));

    quillet_config_set_auto_config_url_override(server.Url("missing.pac").c_str());
    EXPECT_EQ(Resolve("http://www.a.test/", &error), "(null)");
    EXPECT_EQ(error, QUILLET_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT);
}

// A configuration's script is fetched once and kept: a changed file on the server is seen only after the network
// changed (here: the library told to forget, as a change does) or the script's twelve hours ran out; a script that
// could not be had is tried again after ten seconds. The clock is the test's.
TEST_F(ProxyResolverTest, AScriptIsFetchedOnceAndKeptUntilItExpiresOrTheNetworkChanges) {
    xjqtest::FakeClock clock;
    PacServer server;
    ASSERT_GT(server.Port(), 0);
    const auto put = [&server](const char *name, const char *proxy) {
        server.Put(name, std::string("function FindProxyForURL() { return 'PROXY ") + proxy + "'; }");
    };
    put("p.pac", "one:1");
    quillet_config_set_auto_config_url_override(server.Url("p.pac").c_str());
    EXPECT_EQ(Resolve("http://a.test/"), "http://one:1");
    put("p.pac", "two:2");
    EXPECT_EQ(Resolve("http://a.test/"), "http://one:1") << "kept";
    clock.Advance(11 * 3600);
    EXPECT_EQ(Resolve("http://a.test/"), "http://one:1") << "kept for twelve hours";
    quillet_resolver_forget_scripts();
    EXPECT_EQ(Resolve("http://a.test/"), "http://two:2") << "fetched again after a change of network";
    put("p.pac", "three:3");
    clock.Advance(12 * 3600 + 1);
    EXPECT_EQ(Resolve("http://a.test/"), "http://three:3") << "fetched again once expired";

    int32_t error = 0;
    quillet_config_set_auto_config_url_override(server.Url("late.pac").c_str());
    EXPECT_EQ(Resolve("http://a.test/", &error), "(null)");
    EXPECT_EQ(error, QUILLET_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT);
    put("late.pac", "late:4");
    EXPECT_EQ(Resolve("http://a.test/", &error), "(null)") << "a missing script is kept a while";
    clock.Advance(11);
    EXPECT_EQ(Resolve("http://a.test/"), "http://late:4");
}

TEST_F(ProxyResolverTest, AutomaticDiscovery) {
    PacServer server;
    ASSERT_GT(server.Port(), 0);
    SetMode("auto");
    server.Put("wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY found.test:8080'; }");
    // The first candidate that answers is taken.
    quillet_resolver_set_discovery_urls((server.Url("none.dat") + "," + server.Url("wpad.dat")).c_str());
    EXPECT_EQ(Resolve("http://a.test/"), "http://found.test:8080");
    // Discovery that finds nothing is a direct connection.
    int32_t error = -1;
    quillet_resolver_set_discovery_urls(server.Url("none.dat").c_str());
    EXPECT_EQ(Resolve("http://a.test/", &error), "direct://");
    EXPECT_EQ(error, 0);
}

TEST_F(ProxyResolverTest, ManualSettingsNeedNoScript) {
    quillet_config_set_proxy_override("proxy.test");
    EXPECT_EQ(Resolve("http://a.test/"), "http://proxy.test:80");
    EXPECT_EQ(Resolve("http://127.0.0.1:8080/"), "direct://");
    quillet_config_set_proxy_override(nullptr);
    EXPECT_EQ(Resolve("http://a.test/"), "direct://"); // nothing configured, discovery off
}

TEST_F(ProxyResolverTest, DeletingWhileTheJobRunsIsSafe) {
    PacServer server;
    ASSERT_GT(server.Port(), 0);
    server.Put("slow.pac", "function FindProxyForURL() { for (;;) {} }");
    quillet_execute_set_time_limit(500);
    quillet_config_set_auto_config_url_override(server.Url("slow.pac").c_str());
    for (int i = 0; i < 4; i++) {
        quillet_resolver *resolver = quillet_resolver_create();
        ASSERT_NE(resolver, nullptr);
        ASSERT_TRUE(quillet_resolver_get_proxies_for_url(resolver, "http://a.test/"));
        EXPECT_FALSE(quillet_resolver_wait(resolver, 1));
        if (i == 0) { // a second start on the same object leaves the first job its own record
            ASSERT_TRUE(quillet_resolver_get_proxies_for_url(resolver, "http://b.test/"));
        }
        EXPECT_TRUE(quillet_resolver_delete(&resolver));
        EXPECT_EQ(resolver, nullptr);
    }
    // The end of the library waits for the jobs, which free their records.
}

TEST(ProxyEventTest, AutoResetEvent) {
    quillet_event *event = quillet_event_create();
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(quillet_event_wait(event, 10));
    EXPECT_TRUE(quillet_event_set(event));
    EXPECT_TRUE(quillet_event_wait(event, 0));
    EXPECT_FALSE(quillet_event_wait(event, 10)); // reset by the wait that took it
    std::thread setter([event] { quillet_event_set(event); });
    EXPECT_TRUE(quillet_event_wait(event, 0));
    setter.join();
    EXPECT_TRUE(quillet_event_delete(&event));
    EXPECT_EQ(event, nullptr);
    EXPECT_FALSE(quillet_event_delete(&event));
    EXPECT_FALSE(quillet_event_set(nullptr));

    quillet_mutex *mutex = quillet_mutex_create();
    EXPECT_TRUE(quillet_mutex_lock(mutex));
    EXPECT_TRUE(quillet_mutex_unlock(mutex));
    EXPECT_TRUE(quillet_mutex_delete(&mutex));
    EXPECT_FALSE(quillet_mutex_delete(&mutex));
}

// ---- The tool ----

// Runs xjqproxy under the environment assignments and gives its standard output.
std::string RunTool(const std::string &environment, const std::string &arguments) {
    const std::string command = "env -u http_proxy -u https_proxy -u all_proxy -u no_proxy GSETTINGS_BACKEND=memory " +
                                environment + " " + XJQ_BINARY_DIR + "/tools/xjqproxy " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    return output;
}

TEST(ProxyToolTest, PrintsTheList) {
    EXPECT_EQ(RunTool("http_proxy=http://proxy.test:3128", "http://a.test/"), "http://proxy.test:3128\n");
    EXPECT_EQ(RunTool("http_proxy=http://proxy.test:3128 no_proxy=a.test", "http://a.test/"), "direct://\n");
    PacServer server;
    ASSERT_GT(server.Port(), 0);
    server.Put("p.pac", "function FindProxyForURL(u, h) { return 'PROXY p.test:81; DIRECT'; }");
    EXPECT_EQ(RunTool("", "--pac " + server.Url("p.pac") + " http://a.test/"), "http://p.test:81,direct://\n");
}

} // namespace
