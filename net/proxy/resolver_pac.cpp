// The blocking resolver: fetches the proxy auto-config script (from the configured URL, or from the discovery URLs
// in turn) with a plain libcurl easy handle, runs it on the execution part and turns its answer into a proxy list.
// It runs on a pool thread; the record publishes its answer through its event. A script is fetched once per
// configuration and kept, as browsers keep it, until it expires or the network changes; a fetch that found nothing is
// kept a short while, so that a burst of requests does not ask a server that is down once each.
#include "core/clocks.h"
#include "net/proxy/config.h"
#include "net/proxy/execute.h"
#include "net/proxy/log.h"
#include "net/proxy/resolver.h"
#include "net/proxy/sync.h"
#include "net/proxy/text.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char *const kUserAgent = "cquillet";
const char *const kDefaultDiscoveryUrl = "http://wpad/wpad.dat";
constexpr size_t kMaxScriptSize = 1 << 20;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

constexpr double kScriptKeepSeconds = 12 * 3600.0;
constexpr double kMissingKeepSeconds = 10.0;

std::mutex g_discoveryLock;
std::string g_discoveryUrls; // empty: the default candidates

// A configuration's script: being fetched by one job (the others wait for it), found, or missing.
enum ScriptState { ScriptState_Fetching, ScriptState_Found, ScriptState_Missing };

struct ScriptEntry {
    ScriptState state = ScriptState_Fetching;
    std::shared_ptr<const std::string> script;
    double expires = 0;     // monotonic seconds
    uint64_t network = 0;   // the network's generation when the fetch began
    uint64_t forgotten = 0; // the count of forgets when the fetch began
};

// The scripts by configuration ("url " and the auto-config URL, or "discover " and the candidates).
struct Scripts {
    std::mutex lock;
    std::condition_variable fetched;
    std::map<std::string, ScriptEntry> entries;
    uint64_t forgotten = 0;
};
Scripts g_scripts;

struct PacRecord {
    std::atomic<int32_t> error{0};
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    quillet_event *event = nullptr;
    char *list = nullptr; // written before done is set and the event signalled
};

struct Download {
    const PacRecord *record;
    std::string body;
};

size_t Collect(char *data, size_t size, size_t count, void *user) {
    auto *download = static_cast<Download *>(user);
    const size_t bytes = size * count;
    if (download->body.size() + bytes > kMaxScriptSize)
        return 0; // a script this large is not a proxy script; ends the transfer
    download->body.append(data, bytes);
    return bytes;
}

int Progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download *>(user)->record->cancelled.load() ? 1 : 0;
}

// The script at the URL, fetched directly (never through a proxy); false when it cannot be had.
bool FetchScript(const PacRecord *record, const char *url, std::string *script) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    Download download{record, {}};
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxScriptSize));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        quillet_log_debug("Unable to download proxy auto-config script %s (%s)", url, curl_easy_strerror(result));
        return false;
    }
    *script = std::move(download.body);
    return true;
}

std::vector<std::string> DiscoveryUrls() {
    std::vector<std::string> urls;
    std::string configured;
    {
        std::lock_guard guard(g_discoveryLock);
        configured = g_discoveryUrls;
    }
    if (!configured.empty()) {
        size_t start = 0;
        while (start <= configured.size()) {
            size_t end = configured.find(',', start);
            if (end == std::string::npos)
                end = configured.size();
            if (end > start)
                urls.push_back(configured.substr(start, end - start));
            start = end + 1;
        }
        return urls;
    }
    urls.push_back(kDefaultDiscoveryUrl);
    char *domain = quillet_config_get_search_domain();
    if (domain != nullptr)
        urls.push_back(std::string("http://wpad.") + domain + "/wpad.dat");
    free(domain);
    return urls;
}

// Runs the script for the URL; the proxy list, or null with the record's error set.
char *RunScript(PacRecord *record, const std::string &script, const char *url) {
    const QuilletExecuteInterface *executor = quillet_execute_get_interface();
    void *run = executor != nullptr ? executor->create() : nullptr;
    if (run == nullptr) {
        record->error = QUILLET_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    char *list = nullptr;
    if (executor->execute(run, script.c_str(), url)) {
        list = quillet_pac_result_to_urls(executor->get_list(run));
        if (list == nullptr) {
            record->error = QUILLET_ERROR_NOT_ENOUGH_MEMORY;
            quillet_log_error("Unable to allocate memory for %s (%d)", "proxy list", QUILLET_ERROR_NOT_ENOUGH_MEMORY);
        }
    } else {
        record->error = QUILLET_ERROR_BAD_AUTO_PROXY_SCRIPT;
    }
    executor->delete_record(&run);
    return list;
}

void Finish(PacRecord *record, char *list) {
    record->list = list;
    record->done.store(true);
    quillet_event_set(record->event);
}

// The first script the candidates give, tried in turn; false when none gives one.
bool FetchFirst(PacRecord *record, const std::vector<std::string> &candidates, std::string *script) {
    for (const std::string &candidate : candidates) {
        if (record->cancelled.load())
            return false;
        if (FetchScript(record, candidate.c_str(), script))
            return true;
    }
    return false;
}

// The configuration's script as its fetch left it: from the kept entry while that holds, else fetched by this job
// from the candidates (the other jobs of the configuration waiting for it). A fetch that a cancel ended is not kept:
// the server was not at fault.
ScriptEntry ScriptFor(PacRecord *record, const std::string &key, const std::vector<std::string> &candidates) {
    std::unique_lock hold(g_scripts.lock);
    for (;;) {
        auto at = g_scripts.entries.find(key);
        if (at == g_scripts.entries.end())
            break;
        const ScriptEntry &entry = at->second;
        if (entry.state == ScriptState_Fetching) {
            g_scripts.fetched.wait(hold);
            continue;
        }
        if (Time_GetMonotonic() < entry.expires && entry.forgotten == g_scripts.forgotten &&
            entry.network == quillet_config_get_network_generation())
            return entry;
        break;
    }
    ScriptEntry fetching;
    fetching.network = quillet_config_get_network_generation();
    fetching.forgotten = g_scripts.forgotten;
    g_scripts.entries[key] = fetching;
    hold.unlock();
    std::string text;
    const bool found = FetchFirst(record, candidates, &text);
    hold.lock();
    ScriptEntry entry = fetching;
    entry.state = found ? ScriptState_Found : ScriptState_Missing;
    if (found)
        entry.script = std::make_shared<const std::string>(std::move(text));
    entry.expires = Time_GetMonotonic() + (found ? kScriptKeepSeconds : kMissingKeepSeconds);
    if (found || !record->cancelled.load())
        g_scripts.entries[key] = entry;
    else
        g_scripts.entries.erase(key);
    g_scripts.fetched.notify_all();
    return entry;
}

bool GetProxiesForUrl(void *context, const char *url) {
    auto *record = static_cast<PacRecord *>(context);
    if (record == nullptr || url == nullptr)
        return false;
    if (strstr(url, "://") == nullptr) {
        record->error = QUILLET_ERROR_UNRECOGNIZED_SCHEME;
        Finish(record, nullptr);
        return false;
    }
    char *configUrl = quillet_config_get_auto_config_url();
    const bool configured = configUrl != nullptr;
    const std::vector<std::string> candidates = configured ? std::vector<std::string>{configUrl} : DiscoveryUrls();
    free(configUrl);
    std::string key = configured ? "url" : "discover";
    for (const std::string &candidate : candidates)
        key += " " + candidate;
    const ScriptEntry entry = ScriptFor(record, key, candidates);
    if (record->cancelled.load()) {
        record->error = QUILLET_ERROR_OPERATION_CANCELLED;
        Finish(record, nullptr);
        return false;
    }
    if (entry.state != ScriptState_Found && configured) {
        quillet_log_error("Unable to download proxy auto-config script %s", candidates.front().c_str());
        record->error = QUILLET_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT;
        Finish(record, nullptr);
        return false;
    }
    if (entry.state != ScriptState_Found) {
        // Discovery that finds nothing means a direct connection.
        quillet_log_debug("Proxy resolution returned code (%lu)",
                          static_cast<unsigned long>(QUILLET_ERROR_AUTODETECTION_FAILED));
        Finish(record, strdup(QUILLET_DIRECT));
        return true;
    }
    char *list = RunScript(record, *entry.script, url);
    Finish(record, list);
    return list != nullptr;
}

const char *GetList(void *context) {
    return static_cast<PacRecord *>(context)->list;
}

int32_t GetError(void *context) {
    return static_cast<PacRecord *>(context)->error.load();
}

bool Wait(void *context, uint32_t timeout) {
    auto *record = static_cast<PacRecord *>(context);
    // Once answered, every later wait returns at once.
    return record->done.load() || quillet_event_wait(record->event, timeout);
}

bool Cancel(void *context) {
    static_cast<PacRecord *>(context)->cancelled.store(true);
    return true;
}

void *Create() {
    auto *record = new (std::nothrow) PacRecord;
    if (record == nullptr)
        return nullptr;
    record->event = quillet_event_create();
    if (record->event == nullptr) {
        delete record;
        return nullptr;
    }
    return record;
}

void Delete(void *context) {
    auto *record = static_cast<PacRecord *>(context);
    if (record == nullptr)
        return;
    quillet_event_delete(&record->event);
    free(record->list);
    delete record;
}

bool GlobalInit() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return false;
    if (!quillet_execute_init()) {
        curl_global_cleanup();
        return false;
    }
    return true;
}

// The jobs have ended (the pool goes first): the scripts go with the library's end.
bool GlobalCleanup() {
    {
        std::lock_guard hold(g_scripts.lock);
        g_scripts.entries.clear();
    }
    quillet_execute_uninit();
    curl_global_cleanup();
    return true;
}

const QuilletResolverInterface kPacResolver = {GetProxiesForUrl, GetList, GetError, Wait,       Cancel,       Create,
                                               Delete,           false,   false,    GlobalInit, GlobalCleanup};

} // namespace

const QuilletResolverInterface *quillet_resolver_pac_interface() {
    return &kPacResolver;
}

void quillet_resolver_forget_scripts() {
    std::lock_guard hold(g_scripts.lock);
    g_scripts.forgotten++;
}

void quillet_resolver_set_discovery_urls(const char *list) {
    std::lock_guard guard(g_discoveryLock);
    g_discoveryUrls = list != nullptr ? list : "";
}
