// PAC script execution through one helper process of the library's own (xjqpac, net/proxy/pachelper), started by
// exec and kept: it holds each script compiled and answers evaluations over its channel, one at a time. This side
// gives each script text an id, mirrors which ones the helper keeps, answers its host functions and writes its log
// lines, and ends it at an evaluation's limit: whatever a script does past its limit ends with the helper, which the
// next evaluation starts again.
#include "net/proxy/execute.h"

#include "net/proxy/child.h"
#include "net/proxy/log.h"
#include "net/proxy/pacwire.h"
#include "net/proxy/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDefaultTimeLimitMs = 5000;
constexpr uint64_t kDefaultMemoryLimit = 32ull << 20;

std::atomic<uint32_t> g_timeLimitMs{kDefaultTimeLimitMs};
std::atomic<uint64_t> g_memoryLimit{kDefaultMemoryLimit};
std::atomic<uint32_t> g_engineStartDelayMs{0};

struct ExecuteState {
    int32_t count = 0;
    const QuilletExecuteInterface *interface = nullptr;
};
std::mutex g_lock;
ExecuteState g_state;

struct ExecuteRecord {
    int32_t error = 0;
    char *list = nullptr;
};

// A script text the running helper keeps compiled, under the id this side gave it.
struct KeptScript {
    uint64_t id;
    uint64_t memoryCap;
    std::string text;
};

// The helper and what it keeps. The lock is held for an evaluation's whole exchange, so evaluations take turns.
struct Helper {
    std::mutex lock;
    QuilletChild *child = nullptr;
    std::string path;             // empty: next to the program
    std::vector<KeptScript> kept; // the helper's own order: the most recently used first
    uint64_t nextId = 1;

    // A program that ends without ending the library lets its helper go as the library's end would.
    ~Helper() { quillet_child_finish(&child, QuilletChildFinish_Close); }
};
Helper g_helper;

// ---- The URL the script sees ----

struct PacUrl {
    std::string url;
    std::string host;
};

// The URL as browsers give it to a script: without user information and fragment, and for https without path and
// query (which the connection keeps from the proxy, and so from whoever answers the script); the host without port
// and without an IPv6 address's brackets. False for a URL that cannot be taken apart.
bool PrepareUrl(const char *url, PacUrl *prepared) {
    CURLU *parts = curl_url();
    if (parts == nullptr)
        return false;
    bool ok = curl_url_set(parts, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
    char *scheme = nullptr;
    if (ok) {
        curl_url_set(parts, CURLUPART_USER, nullptr, 0);
        curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(parts, CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(parts, CURLUPART_FRAGMENT, nullptr, 0);
        ok = curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    }
    if (ok && strcmp(scheme, "https") == 0) {
        curl_url_set(parts, CURLUPART_PATH, "/", 0);
        curl_url_set(parts, CURLUPART_QUERY, nullptr, 0);
    }
    char *text = nullptr;
    char *host = nullptr;
    ok = ok && curl_url_get(parts, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        prepared->url = text;
        // A URL without a host (file:///x) gives the script an empty one.
        prepared->host = curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK ? host : "";
        if (prepared->host.size() >= 2 && prepared->host.front() == '[' && prepared->host.back() == ']')
            prepared->host = prepared->host.substr(1, prepared->host.size() - 2);
    }
    curl_free(scheme);
    curl_free(text);
    curl_free(host);
    curl_url_cleanup(parts);
    return ok;
}

// ---- The channel ----

bool SendMessage(QuilletChild *child, PacMessageKind kind, const void *data, size_t length) {
    const std::string frame = PacMessage_Frame(kind, data, length);
    return quillet_child_write(child, frame.data(), frame.size());
}

bool SendScript(QuilletChild *child, const KeptScript &script) {
    std::string body(sizeof script.id, '\0');
    memcpy(body.data(), &script.id, sizeof script.id);
    body += script.text;
    return SendMessage(child, PacMessage_Script, body.data(), body.size());
}

// The next message, its text at most limit bytes; false when none came in time, the channel closed or it was too
// long.
bool ReadMessage(QuilletChild *child, int32_t milliseconds, uint64_t limit, PacMessageHead *head, std::string *text) {
    const auto start = std::chrono::steady_clock::now();
    if (!quillet_child_read(child, head, sizeof *head, milliseconds) || head->length > limit)
        return false;
    text->resize(head->length);
    if (head->length == 0)
        return true;
    int32_t left = milliseconds;
    if (milliseconds >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        left = static_cast<int32_t>(std::max<int64_t>(milliseconds - spent, 0));
    }
    return quillet_child_read(child, text->data(), text->size(), left);
}

// ---- The helper ----

// The kept script of the text with the cap, made the most recently used as the helper will make it; null when the
// helper does not keep it.
KeptScript *FindKept(const char *script, size_t length, uint64_t memoryCap) {
    auto at = std::find_if(g_helper.kept.begin(), g_helper.kept.end(), [&](const KeptScript &kept) {
        return kept.memoryCap == memoryCap && kept.text.size() == length &&
               memcmp(kept.text.data(), script, length) == 0;
    });
    if (at == g_helper.kept.end())
        return nullptr;
    std::rotate(g_helper.kept.begin(), at, at + 1);
    return &g_helper.kept.front();
}

KeptScript *Keep(const char *script, size_t length, uint64_t memoryCap) {
    g_helper.kept.insert(g_helper.kept.begin(), KeptScript{g_helper.nextId++, memoryCap, std::string(script, length)});
    if (g_helper.kept.size() > PAC_KEPT_SCRIPTS)
        g_helper.kept.pop_back();
    return &g_helper.kept.front();
}

void Forget(uint64_t id) {
    std::erase_if(g_helper.kept, [id](const KeptScript &kept) { return kept.id == id; });
}

// Lets the helper go, and with it everything it kept.
QuilletChildEnd EndHelper(QuilletChildFinish how) {
    g_helper.kept.clear();
    return quillet_child_finish(&g_helper.child, how);
}

// The running helper, started when none runs; one that went away since the last evaluation (it says nothing unasked,
// so anything to read is its end) is started again. Null (logged) when it cannot start. Under the helper's lock.
QuilletChild *RunningHelper() {
    if (g_helper.child != nullptr && !quillet_child_is_idle(g_helper.child)) {
        const QuilletChildEnd end = EndHelper(QuilletChildFinish_KillAndWait);
        quillet_log_warn("The PAC helper ended between evaluations (signal %d, exit code %d); starting it again",
                         end.signal, end.code);
    }
    if (g_helper.child != nullptr)
        return g_helper.child;
    char *path =
        g_helper.path.empty() ? quillet_child_path_beside_program(PAC_HELPER_NAME) : strdup(g_helper.path.c_str());
    if (path == nullptr) {
        quillet_log_error("Failed to find the PAC helper %s", PAC_HELPER_NAME);
        return nullptr;
    }
    g_helper.kept.clear();
    g_helper.child = quillet_child_start(path, PAC_HELPER_CHANNEL);
    free(path);
    return g_helper.child;
}

// ---- One evaluation ----

void LogOverrun(PacRunStep step, bool scriptStarted) {
    if (!scriptStarted) {
        quillet_log_error("The script engine did not start within %u ms", PAC_ENGINE_START_LIMIT_MS);
        return;
    }
    quillet_log_error("%s", PAC_STEP_FAILURES[step]);
    quillet_log_error("EXCEPTION: script ran longer than %u ms", g_timeLimitMs.load());
}

// A host function's answer for the helper: a lookup gets no more than the run's time left.
bool AnswerHost(QuilletChild *child, const std::string &ask, uint32_t millisecondsLeft) {
    char *text = nullptr;
    const std::string host = ask.substr(std::min<size_t>(ask.size(), 1));
    switch (ask.empty() ? -1 : static_cast<uint8_t>(ask[0])) {
    case PacHostQuestion_Resolve:
        text = quillet_dns_resolve_within(host.c_str(), millisecondsLeft);
        break;
    case PacHostQuestion_ResolveEx:
        text = quillet_dns_resolve_ex_within(host.c_str(), millisecondsLeft);
        break;
    case PacHostQuestion_MyIp:
        text = quillet_my_ip_address();
        break;
    case PacHostQuestion_MyIpEx:
        text = quillet_my_ip_address_ex();
        break;
    default:
        break;
    }
    const bool sent = SendMessage(child, text != nullptr ? PacMessage_Text : PacMessage_Null, text,
                                  text != nullptr ? strlen(text) : 0);
    free(text);
    return sent;
}

// How an evaluation ended.
enum ServeEnd {
    ServeEnd_Answered,
    ServeEnd_Failed,    // the helper said so, and logged why
    ServeEnd_Overran,   // the helper said so, and was logged
    ServeEnd_OutOfTime, // the limit passed without the helper's word (logged)
    ServeEnd_Lost,      // the helper went away or broke the exchange (not yet logged)
};

// Serves the helper until the evaluation's end or the deadline; with the answer when it came in time. A kept script's
// limit counts from the asking (the helper starts it a little later); a new script's engine has the start's bound
// until the helper says the script's top level began, and the script's limit from then.
ServeEnd Serve(QuilletChild *child, const KeptScript &script, bool kept, uint32_t scriptLimitMs, char **answer) {
    const auto engineStart = [] {
        return std::chrono::steady_clock::now() +
               std::chrono::milliseconds(PAC_ENGINE_START_LIMIT_MS + g_engineStartDelayMs.load());
    };
    auto deadline = kept ? std::chrono::steady_clock::now() + std::chrono::milliseconds(scriptLimitMs) : engineStart();
    PacRunStep step = kept ? PacRunStep_Call : PacRunStep_Utilities;
    bool scriptStarted = kept;
    for (;;) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        PacMessageHead head{};
        std::string text;
        if (left <= 0 || !ReadMessage(child, static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)),
                                      script.memoryCap + PAC_MESSAGE_SLACK, &head, &text)) {
            if (std::chrono::steady_clock::now() < deadline)
                return ServeEnd_Lost;
            LogOverrun(step, scriptStarted);
            return ServeEnd_OutOfTime;
        }
        switch (head.kind) {
        case PacMessage_LogError:
            quillet_log_error("%s", text.c_str());
            break;
        case PacMessage_LogDebug:
            quillet_log_debug("%s", text.c_str());
            break;
        case PacMessage_Step:
            if (text.size() == 1 && static_cast<uint8_t>(text[0]) <= PacRunStep_Call)
                step = static_cast<PacRunStep>(text[0]);
            if (step != PacRunStep_Utilities && !scriptStarted) {
                scriptStarted = true;
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scriptLimitMs);
            }
            break;
        case PacMessage_Ask:
            if (!AnswerHost(child, text, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX))))
                return ServeEnd_Lost;
            break;
        case PacMessage_NeedScript:
            deadline = engineStart();
            step = PacRunStep_Utilities;
            scriptStarted = false;
            if (!SendScript(child, script))
                return ServeEnd_Lost;
            break;
        case PacMessage_Answer:
            // The answer of a run that overran is never used.
            if (std::chrono::steady_clock::now() >= deadline) {
                LogOverrun(PacRunStep_Call, scriptStarted);
                return ServeEnd_Overran;
            }
            *answer = quillet_strndup(text.data(), text.size());
            return *answer != nullptr ? ServeEnd_Answered : ServeEnd_Failed;
        case PacMessage_Failed:
            return ServeEnd_Failed;
        case PacMessage_Overran:
            LogOverrun(step, scriptStarted);
            return ServeEnd_Overran;
        default:
            return ServeEnd_Lost;
        }
    }
}

// Asks the helper for one evaluation and serves it; the answer, or null with the cause logged. Under the helper's
// lock.
char *EvaluateOnHelper(const char *script, size_t scriptLength, const PacUrl &url) {
    QuilletChild *child = RunningHelper();
    if (child == nullptr)
        return nullptr;
    const uint64_t memoryCap = g_memoryLimit.load();
    const uint32_t scriptLimitMs = g_timeLimitMs.load();
    KeptScript *kept = FindKept(script, scriptLength, memoryCap);
    const bool scriptFollows = kept == nullptr;
    if (kept == nullptr)
        kept = Keep(script, scriptLength, memoryCap);
    const KeptScript sent = *kept;
    PacEvaluateHead ask{};
    ask.scriptId = sent.id;
    ask.memoryCap = memoryCap;
    ask.timeLimitMs = scriptLimitMs;
    ask.startDelayMs = g_engineStartDelayMs.load();
    ask.urlLength = static_cast<uint32_t>(url.url.size());
    ask.hostLength = static_cast<uint32_t>(url.host.size());
    ask.scriptFollows = scriptFollows ? 1 : 0;
    std::string body(sizeof ask, '\0');
    memcpy(body.data(), &ask, sizeof ask);
    body += url.url;
    body += url.host;
    char *answer = nullptr;
    ServeEnd served = ServeEnd_Lost;
    if (SendMessage(child, PacMessage_Evaluate, body.data(), body.size()) &&
        (!scriptFollows || SendScript(child, sent)))
        served = Serve(child, sent, !scriptFollows, scriptLimitMs, &answer);
    switch (served) {
    case ServeEnd_Answered:
        break;
    case ServeEnd_Failed:
    case ServeEnd_Overran:
        // The helper let the script's engine go.
        Forget(sent.id);
        break;
    case ServeEnd_OutOfTime:
        EndHelper(QuilletChildFinish_Kill);
        break;
    case ServeEnd_Lost: {
        const QuilletChildEnd end = EndHelper(QuilletChildFinish_KillAndWait);
        quillet_log_error("Script engine process ended without an answer (signal %d, exit code %d)", end.signal,
                          end.code);
        break;
    }
    }
    return answer;
}

void *CreateRecord() {
    return new (std::nothrow) ExecuteRecord;
}

bool DeleteRecord(void **record) {
    if (record == nullptr || *record == nullptr)
        return false;
    auto *self = static_cast<ExecuteRecord *>(*record);
    free(self->list);
    delete self;
    *record = nullptr;
    return true;
}

const char *GetList(void *record) {
    return record != nullptr ? static_cast<ExecuteRecord *>(record)->list : nullptr;
}

int32_t GetError(void *record) {
    return record != nullptr ? static_cast<ExecuteRecord *>(record)->error : -1;
}

bool Nothing() {
    return true;
}

// The helper goes with the part's last user; it ends itself at the end of its channel.
bool EndExecutor() {
    std::lock_guard hold(g_helper.lock);
    EndHelper(QuilletChildFinish_Close);
    return true;
}

const QuilletExecuteInterface kDuktapeExecutor = {
    quillet_execute_duktape_get_proxies_for_url, GetList, GetError, CreateRecord, DeleteRecord, Nothing, EndExecutor};

} // namespace

bool quillet_execute_duktape_get_proxies_for_url(void *record, const char *script, const char *url) {
    if (record == nullptr || script == nullptr || url == nullptr)
        return false;
    auto *self = static_cast<ExecuteRecord *>(record);
    free(self->list);
    self->list = nullptr;
    PacUrl prepared;
    if (!PrepareUrl(url, &prepared)) {
        quillet_log_error("Failed to get host from url");
        return false;
    }
    const size_t scriptLength = strlen(script);
    if (scriptLength > PAC_MAX_SCRIPT ||
        prepared.url.size() + prepared.host.size() + sizeof(PacEvaluateHead) > PAC_MAX_EVALUATION) {
        quillet_log_error("%s", PAC_STEP_FAILURES[PacRunStep_Script]);
        quillet_log_error("EXCEPTION: script of %zu bytes or URL of %zu bytes is too long", scriptLength,
                          prepared.url.size());
        return false;
    }
    std::lock_guard hold(g_helper.lock);
    self->list = EvaluateOnHelper(script, scriptLength, prepared);
    return self->list != nullptr;
}

void quillet_execute_set_time_limit(uint32_t milliseconds) {
    g_timeLimitMs.store(milliseconds == 0 ? kDefaultTimeLimitMs : milliseconds);
}

void quillet_execute_set_memory_limit(uint64_t bytes) {
    g_memoryLimit.store(bytes == 0 ? kDefaultMemoryLimit : bytes);
}

void quillet_execute_set_engine_start_delay(uint32_t milliseconds) {
    g_engineStartDelayMs.store(milliseconds);
}

void quillet_execute_set_helper_path(const char *path) {
    std::lock_guard hold(g_helper.lock);
    g_helper.path = path != nullptr ? path : "";
}

int32_t quillet_execute_get_helper_pid() {
    std::lock_guard hold(g_helper.lock);
    return quillet_child_get_pid(g_helper.child);
}

bool quillet_execute_init() {
    std::lock_guard guard(g_lock);
    if (g_state.count > 0) {
        g_state.count++;
        return true;
    }
    if (!kDuktapeExecutor.init())
        return false;
    g_state.interface = &kDuktapeExecutor;
    g_state.count = 1;
    return true;
}

bool quillet_execute_uninit() {
    std::lock_guard guard(g_lock);
    if (g_state.count <= 0)
        return false;
    if (--g_state.count > 0)
        return true;
    g_state.interface->uninit();
    g_state = ExecuteState{};
    return true;
}

const QuilletExecuteInterface *quillet_execute_get_interface() {
    std::lock_guard guard(g_lock);
    return g_state.interface;
}
