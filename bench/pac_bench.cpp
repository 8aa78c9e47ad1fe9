// Proxy auto-config through the library's helper process: one evaluation of a kept script; 200 small documents from
// nginx (loopback) through the web pool with a script that answers DIRECT, against the same 200 without a script, in
// the same iteration (counter vs_direct, the ratio of the wall times; both sides' bytes checked); and 2,000
// evaluations of a date script while four threads write the program log (counter overruns).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_web.h"
#include "core/log.h"
#include "core/logfile.h"
#include "net/proxy/config.h"
#include "net/proxy/execute.h"
#include "net/proxy/log.h"
#include "net/proxy/quillet.h"
#include "net/webpool.h"
#include "net/webrequest.h"

namespace {

constexpr int DOCUMENTS = 200;
constexpr int DATE_EVALUATIONS = 2000;
constexpr int LOGGING_THREADS = 4;

// A script of the usual shape: host tests and patterns, no name lookups.
const char *const kTypicalScript = R"JS(
function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.test") || shExpMatch(host, "*.local"))
        return "DIRECT";
    if (shExpMatch(url, "http://updates.*") || localHostOrDomainIs(host, "www.example.test"))
        return "PROXY updates.proxy.test:3128; DIRECT";
    return "PROXY proxy.test:8080; SOCKS socks.test:1080; DIRECT";
})JS";

const char *const kDateScript =
    "function FindProxyForURL(url, host) {"
    "  return weekdayRange('SUN', 'SAT') && dateRange(1, 31) && timeRange(0, 0, 0, 23, 59, 59) ? 'DIRECT'"
    "                                                                                           : 'PROXY p:1'; }";

// The served script: DIRECT, and an alert the benchmark counts, so that each request is seen to have run it.
const char *const kDirectScript = "function FindProxyForURL(url, host) { alert(host); return 'DIRECT'; }";

xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server(
        "pac_bench",
        [](const std::filesystem::path &www) {
            for (int i = 0; i < DOCUMENTS; i++)
                std::ofstream(www / ("doc" + std::to_string(i) + ".json"))
                    << "{\"id\":" << i << ",\"name\":\"document " << i << "\",\"values\":[1,2,3,4,5,6,7,8]}\n";
            std::ofstream(www / "proxy.pac") << kDirectScript;
        },
        "doc0.json");
    return server;
}

const std::vector<std::string> &Contents() {
    static const std::vector<std::string> contents = xjqbench::ReadDocuments(Server().Folder() / "www", DOCUMENTS);
    return contents;
}

// The library's errors, counted: an overrun is one of them.
std::atomic<int> g_overruns{0};
std::atomic<int> g_errors{0};
void CountError(const char *format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    g_errors++;
    if (strstr(line, "script ran longer than") != nullptr)
        g_overruns++;
}

std::atomic<int> g_alerts{0};
void CountAlert(const char *format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    if (strncmp(line, "PAC alert: ", 11) == 0)
        g_alerts++;
}

// Evaluates the script for the URL; the answer, empty when there is none.
std::string Evaluate(const QuilletExecuteInterface *executor, const char *script, const char *url) {
    void *record = executor->create();
    std::string answer;
    if (executor->execute(record, script, url) && executor->get_list(record) != nullptr)
        answer = executor->get_list(record);
    executor->delete_record(&record);
    return answer;
}

void BM_PacEvaluate(benchmark::State &state) {
    const QuilletExecuteInterface *executor = quillet_execute_get_interface();
    const std::string expected = "PROXY proxy.test:8080; SOCKS socks.test:1080; DIRECT";
    // The first evaluation starts the helper and compiles the script.
    if (Evaluate(executor, kTypicalScript, "http://www.a.test/index.html") != expected)
        state.SkipWithError("the script did not answer");
    bool same = true;
    for (auto _ : state)
        same = same && Evaluate(executor, kTypicalScript, "http://www.a.test/index.html") == expected;
    if (!same)
        state.SkipWithError("an evaluation answered otherwise");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacEvaluate)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The documents through the pool, all asked for at once, each request free to use a proxy; the seconds it took, -1
// when a request failed or a body differs from the served file.
double FetchAll(const std::vector<std::string> &urls) {
    const auto started = std::chrono::steady_clock::now();
    xjqbench::PoolOwner owner;
    std::vector<WebRequest *> list(urls.size());
    for (size_t i = 0; i < urls.size(); i++) {
        WebRequest_DefaultCreate(&list[i], "bench", &owner, nullptr);
        WebRequest_SetAllowProxy(list[i], true);
        WebRequest_SetUrl(list[i], urls[i].c_str());
        WebRequest_Start(list[i]);
    }
    while (owner.completed < static_cast<int>(urls.size())) {
        EventQueue_Flush(nullptr);
        xjqbench::WaitForMainWake();
    }
    const double seconds = xjqbench::Since(started);
    bool same = owner.failed == 0;
    for (size_t i = 0; i < urls.size(); i++) {
        const std::vector<uint8_t> *body = WebRequest_GetResponseBody(list[i]);
        const std::string &served = Contents()[i];
        same = same && body != nullptr && body->size() == served.size() &&
               std::equal(body->begin(), body->end(), served.begin());
        WebRequest_Delete(list[i], 1);
    }
    return same ? seconds : -1;
}

void BM_PacManyRequests(benchmark::State &state) {
    std::vector<std::string> urls;
    for (int i = 0; i < DOCUMENTS; i++)
        urls.push_back(Server().Base() + "doc" + std::to_string(i) + ".json");
    const std::string pac = Server().Base() + "proxy.pac";
    double withPac = 0;
    double without = 0;
    int round = 0;
    for (auto _ : state) {
        // Each side goes first in every other iteration; the script is fetched once, in the first.
        double pacSeconds = 0;
        double directSeconds = 0;
        for (int side = 0; side < 2; side++) {
            const bool throughPac = (side == 0) == (round % 2 == 0);
            quillet_config_set_auto_config_url_override(throughPac ? pac.c_str() : nullptr);
            const int alerts = g_alerts.load();
            (throughPac ? pacSeconds : directSeconds) = FetchAll(urls);
            if (g_alerts.load() - alerts != (throughPac ? DOCUMENTS : 0))
                state.SkipWithError("the script did not run once for each request through it");
        }
        round++;
        if (pacSeconds < 0 || directSeconds < 0) {
            state.SkipWithError("a request failed or a document arrived other than served");
            break;
        }
        state.SetIterationTime(pacSeconds);
        withPac += pacSeconds;
        without += directSeconds;
    }
    quillet_config_set_auto_config_url_override(nullptr);
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
    state.counters["vs_direct"] = without > 0 ? withPac / without : 0;
    state.counters["direct_ms"] = state.iterations() > 0 ? 1000 * without / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_PacManyRequests)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_PacDatesWhileLogging(benchmark::State &state) {
    const QuilletExecuteInterface *executor = quillet_execute_get_interface();
    int overruns = 0;
    int wrong = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < LOGGING_THREADS; t++)
            loggers.emplace_back([&stop, t] {
                for (int line = 0; !stop; line++) {
                    LOG_INFO("pac_bench logger %d line %d", t, line);
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        g_overruns = 0;
        for (int i = 0; i < DATE_EVALUATIONS; i++)
            wrong += Evaluate(executor, kDateScript, "http://www.a.test/") == "DIRECT" ? 0 : 1;
        stop = true;
        for (std::thread &logger : loggers)
            logger.join();
        overruns += g_overruns.load();
    }
    if (wrong > overruns)
        state.SkipWithError("an evaluation answered otherwise without an overrun");
    state.SetItemsProcessed(state.iterations() * DATE_EVALUATIONS);
    state.counters["overruns"] = overruns;
}
BENCHMARK(BM_PacDatesWhileLogging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    Thread_SetMainWakeHandler(xjqbench::OnMainWake);
    xjqbench::TempFolder logs("pac_bench");
    Log_SetFileName(Log_Get(), (logs.path + "/pac_bench.log").c_str());
    Server();
    quillet_log_set_error_func(CountError);
    quillet_log_set_debug_func(CountAlert);
    quillet_global_init();
    const int result = xjqbench::Main(argc, argv, {});
    quillet_global_uninit();
    quillet_log_set_error_func(nullptr);
    quillet_log_set_debug_func(nullptr);
    WebPool::Shutdown(WebPool_Get());
    Thread_SetMainWakeHandler(nullptr);
    return result;
}
