// The web pool: one multi handle, a poll thread that only waits, and the main-thread step that prepares, attaches,
// performs, throttles and finishes transfers.
#include "net/webpool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/thread.h"
#include "net/challenge.h"
#include "net/httpauth.h"
#include "net/networklog.h"
#include "net/proxy/resolver.h"
#include "net/wakepair.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace {

constexpr int32_t WAKE_DRAIN = 20;
constexpr long WAIT_SHORT_MS = 100;
constexpr long WAIT_LONG_MS = 1000;
constexpr const char *POLL_THREAD_NAME = "WebPool::Poll";
constexpr const char *REPORT_IDS[] = {"X-Akamai-Request-ID", "x-amz-request-id", "x-amz-id-2", "apigw-requestid",
                                      "x-amz-cf-id"};

std::once_flag g_once;
// Read by the threads that wake the pool.
std::atomic<WebPool *> g_pool{nullptr};

double Now() {
    return Time_GetMonotonic();
}

// Destroys the process-wide pool at exit.
struct PoolHolder {
    ~PoolHolder() {
        if (WebPool *pool = g_pool.exchange(nullptr); pool != nullptr)
            WebPool_Destroy(pool);
    }
} g_holder;

bool Wake(WebPool *pool) {
    return WakePair_Send(pool->wakeSend);
}

// The main thread's wake. Once the poll thread has posted a step it waits, without the lock, for the main thread to
// end that step, and then reads the multi handle, the throttle and the held-back state afresh: a byte sent meanwhile
// tells it nothing and would only end its next wait at once, for a step with nothing to do. A burst of additions
// would fill the pair with such bytes, each step draining only a few.
bool WakeFromMain(WebPool *pool) {
    return pool->stepFinished.load(std::memory_order_acquire) && Wake(pool);
}

void OnStep(void *user);

void PostStep(WebPool *pool) {
    pool->must_shutdown_ = true;
    EventQueue_PostOnce(nullptr, pool, OnStep);
}

uint64_t Poll(void *user) {
    auto *pool = static_cast<WebPool *>(user);
    Platform_SetThreadName(POLL_THREAD_NAME);
    std::unique_lock hold(pool->lock);
    while (!pool->stopping) {
        const bool throttled = pool->resumeAt > Now();
        const long fallback = pool->wakeRecv < 0 || pool->allHeldBack || throttled ? WAIT_SHORT_MS : WAIT_LONG_MS;
        long wait = 0;
        if (curl_multi_timeout(pool->multi, &wait) != CURLM_OK)
            wait = WAIT_SHORT_MS;
        if (wait < 0 || (throttled && wait == 0))
            wait = fallback;
        // A transfer's silence is measured in its progress callback, which runs only inside a perform: one a second
        // at least, even when libcurl's next timer (a total time limit) is far off.
        wait = std::min(wait, WAIT_LONG_MS);
        // Transfers held back by their writes are not in libcurl's wait: their writes wake this loop, and the short
        // wait only covers a wake that went astray.
        if (pool->allHeldBack)
            wait = std::min(wait, WAIT_SHORT_MS);
        if (throttled) {
            // The transfers' sockets would keep the wait short while performs are held back: only the wake counts.
            if (WakePair_Wait(pool->wakeRecv, static_cast<int32_t>(wait))) {
                WakePair_Drain(pool->wakeRecv, WAKE_DRAIN);
                pool->wakes++;
            }
        } else if (wait > 0) {
            curl_waitfd extra = {pool->wakeRecv, CURL_WAIT_POLLIN, 0};
            const unsigned count = pool->wakeRecv >= 0 ? 1 : 0;
            if (curl_multi_poll(pool->multi, &extra, count, static_cast<int>(wait), nullptr) != CURLM_OK)
                WakePair_Wait(-1, static_cast<int32_t>(WAIT_SHORT_MS));
            if ((extra.revents & CURL_WAIT_POLLIN) != 0) {
                WakePair_Drain(pool->wakeRecv, WAKE_DRAIN);
                pool->wakes++;
            }
        }
        if (pool->stopping)
            break;
        pool->stepFinished = false;
        PostStep(pool);
        pool->condition.wait(hold, [pool] { return pool->stepFinished.load(); });
    }
    return 0;
}

void StartPoll(WebPool *pool) {
    if (pool->pollThread != nullptr)
        return;
    pool->stopping = false;
    // Wakes sent while no poll thread ran, or left by the last one, tell a new thread nothing: it reads the pool
    // afresh, and the call that starts it wakes it at once. Each such byte would only end one of its first waits, for
    // a step with nothing to do, twenty bytes a step.
    while (WakePair_Drain(pool->wakeRecv, WAKE_DRAIN) > 0) {
    }
    if (!Thread_Create(&pool->pollThread, pool, Poll))
        LOG_ERROR("WebPool: cannot start the poll thread");
}

void StopPoll(WebPool *pool) {
    if (pool->pollThread == nullptr)
        return;
    pool->stopping = true;
    Wake(pool);
    {
        std::lock_guard hold(pool->lock);
        pool->stepFinished = true;
        pool->condition.notify_all();
    }
    Thread_Join(-1, &pool->pollThread);
}

void EndStep(WebPool *pool) {
    std::lock_guard hold(pool->lock);
    pool->stepFinished = true;
    pool->condition.notify_all();
}

// The record of the host a ready request connects to on a connection of its own, made when needed; null for a
// transfer whose connections libcurl's limits alone govern (a proxy, https).
WebPoolHost *HostFor(WebPool *pool, WebRequest *request) {
    std::string key = WebRequest_GetDirectHttpHost(request);
    if (key.empty())
        return nullptr;
    auto [at, made] = pool->hosts.try_emplace(std::move(key));
    if (made)
        at->second.key = &at->first;
    return &at->second;
}

// A record with nothing attached and nothing held goes, so that a long run over many hosts keeps none of them.
void ForgetIfIdle(WebPool *pool, WebPoolHost *host) {
    if (host != nullptr && host->attached == 0 && host->waiting.empty())
        pool->hosts.erase(pool->hosts.find(*host->key));
}

bool HasRoom(const WebPool *pool, const WebPoolHost *host) {
    return host->attached < pool->maxHostConnections &&
           pool->hostTransfers < static_cast<int64_t>(pool->maxHosts) * pool->maxHostConnections;
}

// The pool's own record of its attached transfers (libcurl lists them only from 8.4 on).
bool Attach(WebPool *pool, WebRequest *request, WebPoolHost *host) {
    if (!WebRequest_AddToMulti(request, pool->multi))
        return false;
    pool->attached.push_back(request);
    if (host != nullptr) {
        host->attached++;
        pool->hostTransfers++;
        request->pool.host = host;
    }
    return true;
}

// Attaches again at once (a proxy retry, credentials), ahead of the held-back requests.
bool AttachAgain(WebPool *pool, WebRequest *request) {
    WebPoolHost *host = HostFor(pool, request);
    if (Attach(pool, request, host))
        return true;
    ForgetIfIdle(pool, host);
    return false;
}

void Detach(WebPool *pool, WebRequest *request) {
    auto at = std::find(pool->attached.begin(), pool->attached.end(), request);
    if (at != pool->attached.end())
        pool->attached.erase(at);
    if (WebPoolHost *host = request->pool.host; host != nullptr) {
        request->pool.host = nullptr;
        host->attached--;
        pool->hostTransfers--;
        ForgetIfIdle(pool, host);
    }
}

// Takes a held-back request out of its host's list; false when no list holds it.
bool Unhold(WebPool *pool, WebRequest *request) {
    for (auto &[key, host] : pool->hosts) {
        auto at = std::find_if(host.waiting.begin(), host.waiting.end(),
                               [request](const WebPoolHost::Held &held) { return held.request == request; });
        if (at == host.waiting.end())
            continue;
        host.waiting.erase(at);
        pool->waiting--;
        WebRequest_SetState(request, WebRequestState_Idle);
        ForgetIfIdle(pool, &host);
        return true;
    }
    return false;
}

// A request libcurl refused to attach completes with libcurl's answer instead of staying behind.
void Refuse(WebRequest *request) {
    WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_FAILED_INIT);
    WebRequest_Finish(request);
}

// Attaches held-back requests, the longest held first, while their hosts have room; how many were attached.
size_t AttachHeld(WebPool *pool, size_t limit) {
    size_t count = 0;
    while (count < limit && pool->waiting > 0) {
        WebPoolHost *next = nullptr;
        for (auto &[key, host] : pool->hosts)
            if (!host.waiting.empty() && HasRoom(pool, &host) &&
                (next == nullptr || host.waiting.front().order < next->waiting.front().order))
                next = &host;
        if (next == nullptr)
            break;
        const WebPoolHost::Held held = next->waiting.front();
        next->waiting.pop_front();
        pool->waiting--;
        WebRequest_SetState(held.request, WebRequestState_Idle);
        if (!Attach(pool, held.request, next)) {
            ForgetIfIdle(pool, next);
            Refuse(held.request);
            continue;
        }
        held.request->attempt.startTime = held.since;
        count++;
    }
    return count;
}

void Prepare(WebPool *pool, size_t limit) {
    const size_t count = std::min(limit, pool->queued.size());
    for (size_t i = 0; i < count; i++) {
        WebRequest *request = pool->queued[i];
        if (request == nullptr)
            continue;
        const auto [local, wait] = WebRequest_PrepareFromCache(request);
        bool keep = wait;
        if (local) {
            NetworkLogImpl_AddEntry(request);
            if (WebRequest_FollowRedirect(request))
                keep = true;
        } else {
            pool->ready.push_back(request);
        }
        if (keep)
            continue;
        pool->queued[i] = nullptr;
        if (local) {
            WebRequest_SetState(request, WebRequestState_Idle);
            WebRequest_Finish(request);
        }
    }
}

bool AddReady(WebPool *pool, size_t limit) {
    // Held-back requests were ready before any request of the list.
    size_t attached = pool->waiting > 0 ? AttachHeld(pool, limit) : 0;
    const size_t count = std::min(limit, pool->ready.size());
    for (size_t i = 0; i < count && attached < limit; i++) {
        WebRequest *request = pool->ready[i];
        // A request whose proxy list is still being looked up is left until the answer wakes the pool: asking it
        // again would wait on the main thread.
        if (request == nullptr ||
            (request->attempt.proxyLookup != nullptr && !quillet_resolver_is_answered(request->attempt.proxyLookup)) ||
            WebRequest_PrepareTransfer(request))
            continue;
        pool->ready[i] = nullptr;
        // A request whose host has no connection to spare waits in the pool, behind those of its host held before.
        WebPoolHost *host = HostFor(pool, request);
        if (host != nullptr && (!host->waiting.empty() || !HasRoom(pool, host))) {
            host->waiting.push_back({request, Time_GetWallClock(), pool->heldOrder++});
            pool->waiting++;
            continue;
        }
        WebRequest_SetState(request, WebRequestState_Idle);
        if (!Attach(pool, request, host)) {
            ForgetIfIdle(pool, host);
            Refuse(request);
            continue;
        }
        attached++;
    }
    return attached > 0;
}

void RemoveNulls(std::vector<WebRequest *> &list) {
    // A step takes its requests from the front: that run goes in one move, ahead of the search for others.
    list.erase(list.begin(),
               std::find_if(list.begin(), list.end(), [](WebRequest *request) { return request != nullptr; }));
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

bool SendChallenge(WebRequest *request, HttpAuth *record, int32_t *code);
bool OnChallengeResponse(void *user, const char *sender, const char *name, const char *target, Dictionary *info);

// `cause`: the failure in words for its report, where the error pair alone would not say why it failed.
void Complete(WebPool *pool, WebRequest *request, const std::string &cause = {});

void Finish(WebPool *pool, WebRequest *request) {
    WebRequest *held = nullptr;
    NetworkLog_HoldRequest(NetworkLog_Get(), &held, request);
    if (WebRequest_FollowRedirect(request)) {
        NetworkLog_AddRequest(&held);
        WebPool_Add(pool, request);
        return;
    }
    int32_t code = request->attempt.errorCode;
    if (HttpAuth *record = WebRequest_GetChallenge(request); record != nullptr) {
        if (SendChallenge(request, record, &code)) {
            NetworkLog_AddRequest(&held);
            return;
        }
    } else {
        code = request->attempt.errorCode;
    }
    const std::string failedProxy = request->attempt.proxy;
    const int32_t failedCode = request->attempt.errorCodeEx;
    if (code == WebError_Network && WebRequest_CanRetry(request)) {
        // The proxies that failed before the last are named here; the last in the failure's report.
        if (!failedProxy.empty())
            ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0, "Proxy {} failed for '{}' ({}); trying the next",
                            Output_Url(failedProxy), Output_Url(WebRequest_GetUrl(request)),
                            WebGet_GetErrorMessage(WebError_Network, failedCode));
        NetworkLog_AddRequest(&held);
        request->attempt.errorCode = 0;
        request->attempt.errorCodeEx = 0;
        if (AttachAgain(pool, request))
            return;
        WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_FAILED_INIT);
    }
    Complete(pool, request);
    NetworkLog_AddRequest(&held);
}

// The words of a network failure of a transfer through the proxy: one that could not be reached is named as such.
std::string ProxyFailure(CURLcode failure, const std::string &proxy) {
    switch (failure) {
    case CURLE_COULDNT_CONNECT:
        return "Couldn't connect to the proxy " + proxy;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Couldn't resolve the proxy " + proxy;
    default:
        return std::string(curl_easy_strerror(failure)) + " (through the proxy " + proxy + ")";
    }
}

// `cause`: the failure's own words, where the error pair alone would not say why the request failed.
bool ReportError(WebRequest *request, const std::string &cause = {}) {
    int32_t code = request->attempt.errorCode;
    int32_t extra = request->attempt.errorCodeEx;
    if (code == 0) {
        code = WebRequest_GetStatusCode(request);
        if (code < 400)
            return false;
    }
    const std::string url = WebRequest_GetUrl(request);
    const std::string ip = WebRequest_GetPrimaryIp(request);
    const int32_t port = WebRequest_GetPrimaryPort(request);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "url", url.c_str());
    Dictionary_SetStringByKey(info, "method", WebGet_GetMethodName(WebRequest_GetMethod(request)));
    Dictionary_SetStringByKey(info, "remoteIp", ip.c_str());
    Dictionary_SetInt64ByKey(info, "remotePort", port);
    Dictionary_SetInt64ByKey(info, "errorCode", code);
    Dictionary_SetInt64ByKey(info, "errorCodeEx", extra);
    Dictionary *ids = nullptr;
    Dictionary_AddDictionary(info, "ids", &ids, nullptr);
    for (const char *name : REPORT_IDS) {
        const std::optional<std::string_view> value = WebRequest_FindResponseHeader(request, name);
        if (!value)
            continue;
        std::string key(name);
        std::replace(key.begin(), key.end(), '-', '_');
        Dictionary_SetStringByKeyN(ids, key.c_str(), value->data(), value->size());
    }
    if (request->options.reportErrors) {
        // A transfer through a proxy that failed on the network failed at the proxy as far as this side can tell:
        // the report names it, rather than leave the words to blame the server.
        const std::string proxy = code == WebError_Network ? request->attempt.proxy : std::string();
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "WebGet error '{}' ({}:{}){}: ({}) ({}) ({}){}",
                        Output_Url(url), ip, port, proxy.empty() ? "" : " through proxy " + Output_Url(proxy), code,
                        extra, WebGet_GetErrorName(code), cause.empty() ? "" : ": " + cause);
        std::string message;
        if (!cause.empty()) {
            message = cause;
        } else if (code == WebError_OS) {
            message = Platform_GetErrorKindName(static_cast<uint32_t>(extra));
        } else if (code == WebError_Network && !proxy.empty()) {
            message = ProxyFailure(static_cast<CURLcode>(extra), Output_Url(proxy));
        } else if (code == WebError_Network) {
            message = curl_easy_strerror(static_cast<CURLcode>(extra));
        } else {
            const char *text = WebGet_GetStatusText(code);
            message = text == nullptr || *text == '\0' || std::string_view(text) == "Unknown"
                          ? WebGet_GetErrorName(code)
                          : text;
        }
        Dictionary_SetStringByKey(info, "message", message.c_str());
        const std::string body = WebRequest_GetBodyPreview(request, 256);
        Dictionary_SetStringByKeyN(info, "body", body.data(), body.size());
        ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "Error: url {} message {}", Output_Url(url), message);
    }
    Dictionary_SetBooleanByKey(info, "#reportError", request->options.reportErrors);
    NotificationCenter_FireAfterDelay("WebGetConnection", "Error", request->log.InstanceId, 0, info);
    Dictionary_Release(&info);
    return true;
}

void Complete(WebPool *pool, WebRequest *request, const std::string &cause) {
    ReportError(request, cause);
    pool->completing = request;
    WebRequest_Finish(request);
    if (pool->completing == request) {
        pool->completing = nullptr;
        WebRequest_Reset(request, false);
    }
}

bool SendChallenge(WebRequest *request, HttpAuth *record, int32_t *code) {
    NotificationCenter_AddInstanceObserver("Challenge", "Response", record->InstanceId, request, OnChallengeResponse);
    *code = HttpAuth_ParseChallenge(record, *request->attempt.responseHeaders);
    if (*code != 0)
        NotificationCenter_RemoveInstanceObserver("Challenge", "Response", record->InstanceId, request,
                                                  OnChallengeResponse);
    return *code == 0;
}

bool ApplyChallengeResponse(WebPool *pool, WebRequest *request, const char *target, Dictionary *info) {
    auto *record = static_cast<HttpAuth *>(Class_ConvertFromInstanceId(target));
    if (record == nullptr || request->pool.member != pool)
        return false;
    bool cancel = false;
    const char *username = nullptr;
    const char *password = nullptr;
    Dictionary_GetBooleanByKey(info, "cancel", &cancel);
    Dictionary_GetStringByKey(info, "username", &username);
    Dictionary_GetStringByKey(info, "password", &password);
    if (cancel || username == nullptr || password == nullptr) {
        WebRequest_SetError(request, WebError_AuthRequestCancel, 0);
        WebRequest_Finish(request);
        return true;
    }
    HttpAuth_SetCredentials(record, username, password);
    WebRequest_ApplyCredentials(request, username, password);
    WakeFromMain(pool);
    bool attached = false;
    {
        std::lock_guard hold(pool->lock);
        attached = AttachAgain(pool, request);
    }
    if (!attached) {
        WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_FAILED_INIT);
        Complete(pool, request);
    }
    return true;
}

bool OnChallengeResponse(void *user, const char *, const char *, const char *target, Dictionary *info) {
    auto *request = static_cast<WebRequest *>(user);
    NotificationCenter_RemoveInstanceObserver("Challenge", "Response", target, user, OnChallengeResponse);
    const char *filter = nullptr;
    if (info != nullptr && Dictionary_GetStringByKey(info, CHALLENGE_KEY_FILTER, &filter) && filter != nullptr &&
        (Str_EqualNoCase(filter, CHALLENGE_FILTER_WEB_SERVER) || Str_EqualNoCase(filter, CHALLENGE_FILTER_WEB_PROXY))) {
        ApplyChallengeResponse(WebPool_Get(), request, target, info);
        return true;
    }
    // The answer was the one this request waited for (its observer is gone): one it cannot apply ends the request,
    // which would otherwise wait for good.
    WebPool *pool = WebPool_Get();
    if (request->pool.member != pool || WebRequest_IsDone(request))
        return true;
    WebRequest_SetError(request, WebError_AuthRequestCancel, 0);
    Complete(pool, request,
             "The answer to the login challenge names no kind of login (its \"filter\" is missing or is neither " +
                 std::string(CHALLENGE_FILTER_WEB_SERVER) + " nor " + CHALLENGE_FILTER_WEB_PROXY + ")");
    return true;
}

bool IsHeldBack(WebRequest *request) {
    return !WebRequest_IsDone(request) && !WebRequest_CheckBackPressure(request);
}

// Whether a transfer's socket has something for libcurl already. Handed back now, the poll thread's wait would end at
// once and wake the main thread for the next step: two thread hand-overs where going on through the main queue needs
// none. A many-transfer load finds its next responses in by the end of most steps.
bool Ready(WebPool *pool) {
    int ready = 0;
    return curl_multi_wait(pool->multi, nullptr, 0, 0, &ready) == CURLM_OK && ready > 0;
}

void Step(WebPool *pool) {
    pool->steps++;
    Prepare(pool, WEBPOOL_STEP_LIMIT);
    AddReady(pool, WEBPOOL_STEP_LIMIT);
    RemoveNulls(pool->queued);
    RemoveNulls(pool->ready);
    const std::vector<WebRequest *> attached = pool->attached;
    for (WebRequest *request : attached)
        WebRequest_CheckBackPressure(request);
    const double now = Now();
    if (pool->resumeAt > now) {
        pool->throttleHeld = true;
        EndStep(pool);
        return;
    }
    // Time the throttle held the transfers is not their servers' silence.
    if (pool->throttleHeld) {
        pool->throttleHeld = false;
        for (WebRequest *request : pool->attached)
            request->attempt.byteMoved = true;
    }
    pool->performs++;
    int running = 0;
    curl_multi_perform(pool->multi, &running);
    // Which transfers wait for their answer and which receive it, as the request's header callback tells.
    pool->sending = 0;
    pool->receiving = 0;
    for (WebRequest *request : pool->attached) {
        if (request->attempt.responseHeaders->empty() && request->attempt.headerText.empty())
            pool->sending++;
        else
            pool->receiving++;
    }
    WebRequest_UpdateConcurrency(pool->sending, pool->receiving, now);
    bool finishedAny = false;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(pool->multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(pool->multi, easy);
        WebRequest *request = WebRequest_FromEasyHandle(easy);
        if (request != nullptr) {
            WebRequest_SetState(request, WebRequestState_Idle);
            Detach(pool, request);
        }
        if (request == nullptr) {
            EndStep(pool);
            return;
        }
        finishedAny = true;
        if (result != CURLE_OK && request->attempt.errorCode == 0)
            WebRequest_SetError(request, WebError_Network, result);
        Finish(pool, request);
    }
    bool allHeld = !attached.empty() && !finishedAny;
    for (WebRequest *request : attached)
        allHeld = allHeld && IsHeldBack(request);
    pool->allHeldBack = allHeld;
    if (pool->meter != nullptr) {
        const int32_t limit = Meter_GetEffectiveLimit(pool->meter);
        const double start = Meter_GetWindowStart(pool->meter);
        const double elapsed = now - start;
        if (limit > 0 && elapsed > 0) {
            const int64_t bytes = Meter_GetWindowBytes(pool->meter);
            if (bytes > static_cast<int64_t>(static_cast<double>(limit) * elapsed))
                pool->resumeAt = start + static_cast<double>(bytes) / limit;
        }
    }
    if (AddReady(pool, WEBPOOL_STEP_LIMIT) || !pool->queued.empty() ||
        (!allHeld && pool->resumeAt <= now && Ready(pool))) {
        RemoveNulls(pool->ready);
        PostStep(pool);
        return;
    }
    RemoveNulls(pool->ready);
    EndStep(pool);
}

void OnStep(void *) {
    Step(WebPool_Get());
}

// Takes a request out of a list in place (a step may be walking it); false when the list lacks it.
bool Replace(std::vector<WebRequest *> &list, WebRequest *request) {
    auto at = std::find(list.begin(), list.end(), request);
    if (at == list.end())
        return false;
    *at = nullptr;
    WebRequest_SetState(request, WebRequestState_Idle);
    return true;
}

void Drop(std::vector<WebRequest *> &list) {
    for (WebRequest *request : list)
        if (request != nullptr)
            WebRequest_SetState(request, WebRequestState_Idle);
    list.clear();
}

// Hands the pool's connection limits to libcurl, whose own defaults limit nothing.
void ApplyLimits(WebPool *pool) {
    curl_multi_setopt(pool->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(pool->maxHostConnections));
    curl_multi_setopt(pool->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                      static_cast<long>(pool->maxHosts) * pool->maxHostConnections);
}

// Outside a step the poll thread holds the multi handle under the lock; the wake makes it let go.
void ApplyLimitsWhilePolling(WebPool *pool) {
    WakeFromMain(pool);
    std::lock_guard hold(pool->lock);
    ApplyLimits(pool);
}

WebPool *Create() {
    auto *pool = new WebPool();
    curl_global_init(CURL_GLOBAL_ALL);
    pool->maxHosts = 5;
    pool->maxHostConnections = 6;
    // The defaults bound only the pool's own hold of plain direct transfers until the limits are set: libcurl's
    // unlimited connections let long transfers through a proxy or over https to one host leave room for the rest.
    pool->multi = curl_multi_init();
    pool->wakeSend = -1;
    pool->wakeRecv = -1;
    // One wake pair for the pool's life: other threads (file writes of held-back transfers) wake the pool at any
    // time, even between a shutdown and the next start, so its sockets are never closed, nor their numbers handed
    // to another socket, while the pool exists.
    WakePair_Create(&pool->wakeSend, &pool->wakeRecv);
    pool->stepFinished = true;
    // A request waiting for its proxy list is looked at again as soon as the answer is there, not at the next step
    // that something else brings.
    quillet_resolver_set_answer_hook(WebPool_Wake);
    return pool;
}

} // namespace

void WebPool::Shutdown(WebPool *pool) {
    CHECK_POINTER(pool);
    THREAD_CHECK_MAIN();
    StopPoll(pool);
    EventQueue_RemoveUserOnThread(Thread_GetMainId(), pool);
    Drop(pool->queued);
    Drop(pool->ready);
    for (auto at = pool->hosts.begin(); at != pool->hosts.end();) {
        for (const WebPoolHost::Held &held : at->second.waiting)
            WebRequest_SetState(held.request, WebRequestState_Idle);
        at->second.waiting.clear();
        at = at->second.attached == 0 ? pool->hosts.erase(at) : std::next(at);
    }
    pool->waiting = 0;
    pool->must_shutdown_ = false;
    WebPool_SetMeter(pool, nullptr);
}

WebPool *WebPool_Get() {
    std::call_once(g_once, [] { g_pool = Create(); });
    return g_pool;
}

WebPool *WebPool_Peek() {
    return g_pool;
}

void WebPool_Destroy(WebPool *pool) {
    CHECK_POINTER(pool);
    CHECK_ASSERT(!pool->must_shutdown_, "WebPool::Shutdown must be called before destruction");
    StopPoll(pool);
    curl_multi_cleanup(pool->multi);
    curl_global_cleanup();
    WakePair_Close(&pool->wakeSend);
    WakePair_Close(&pool->wakeRecv);
    delete pool;
}

void WebPool_Wake() {
    WebPool *pool = g_pool;
    if (pool != nullptr && pool->wakeSend >= 0)
        Wake(pool);
}

bool WebPool_Add(WebPool *pool, WebRequest *request) {
    CHECK_POINTER(pool);
    CHECK_POINTER(request);
    THREAD_CHECK_MAIN();
    StartPoll(pool);
    WakeFromMain(pool);
    std::lock_guard hold(pool->lock);
    if (WebRequest_GetState(request) == WebRequestState_Queued)
        return false;
    // Refused as libcurl would refuse to attach it: a transfer that runs (a handle reaches a multi handle only through
    // WebRequest_AddToMulti, which records it) or options that fail. The attempt's own preparation comes when it is
    // attached.
    if (WebRequest_GetState(request) == WebRequestState_Attached ||
        (!request->attempt.optionsApplied && WebRequest_ApplyOptions(request, nullptr) != 0))
        return false;
    if (pool->completing == request)
        pool->completing = nullptr;
    pool->queued.push_back(request);
    WebRequest_SetState(request, WebRequestState_Queued);
    request->pool.member = pool;
    return true;
}

void WebPool_Remove(WebPool *pool, WebRequest *request) {
    CHECK_POINTER(pool);
    CHECK_POINTER(request);
    if (request->pool.member != pool)
        return;
    if (WebRequest_IsDone(request)) {
        if (pool->completing == request)
            pool->completing = nullptr;
        request->pool.member = nullptr;
        return;
    }
    THREAD_CHECK_MAIN();
    request->pool.member = nullptr;
    if (WebRequest_GetState(request) == WebRequestState_Queued && !Replace(pool->ready, request) &&
        !Replace(pool->queued, request))
        Unhold(pool, request);
    WakeFromMain(pool);
    std::lock_guard hold(pool->lock);
    WebRequest_RemoveFromMulti(request, pool->multi);
    Detach(pool, request);
    WebRequest_Reset(request, false);
    HttpAuth *proxyAuth = nullptr;
    HttpAuth *serverAuth = nullptr;
    WebRequest_GetAuthRecords(request, &proxyAuth, &serverAuth);
    for (HttpAuth *record : {proxyAuth, serverAuth})
        if (record != nullptr)
            NotificationCenter_RemoveInstanceObserver("Challenge", "Response", record->InstanceId, request,
                                                      OnChallengeResponse);
}

bool WebPool_SetMaxHosts(WebPool *pool, int32_t n) {
    CHECK_POINTER(pool);
    if (n <= 0)
        return false;
    THREAD_CHECK_MAIN();
    pool->maxHosts = n;
    ApplyLimitsWhilePolling(pool);
    return true;
}

bool WebPool_SetConnectionsPerHost(WebPool *pool, int32_t n) {
    CHECK_POINTER(pool);
    if (n <= 0)
        return false;
    THREAD_CHECK_MAIN();
    pool->maxHostConnections = n;
    ApplyLimitsWhilePolling(pool);
    return true;
}

void WebPool_SetMeter(WebPool *pool, Meter *meter) {
    CHECK_POINTER(pool);
    if (meter == pool->meter)
        return;
    pool->meter = meter;
    // The resume time was reckoned from the old meter's bytes: kept, it would hold transfers back that no meter
    // throttles any more. The new meter sets its own after the next perform.
    pool->resumeAt = 0;
    Wake(pool);
}

WebPoolStats WebPool_GetStats(WebPool *pool) {
    CHECK_POINTER(pool);
    return {pool->steps,
            pool->performs,
            static_cast<int32_t>(std::count_if(pool->queued.begin(), pool->queued.end(), [](auto *r) { return r; })),
            static_cast<int32_t>(std::count_if(pool->ready.begin(), pool->ready.end(), [](auto *r) { return r; })) +
                pool->waiting,
            pool->sending,
            pool->receiving,
            pool->wakes.load()};
}

double WebPool_GetResumeAt(WebPool *pool) {
    CHECK_POINTER(pool);
    return pool->resumeAt;
}
