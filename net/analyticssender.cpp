// The analytics client's sender: one request, made through the request factory, POSTs each batch on a multi handle of
// its own, run to its end on the client's send task.
#include "net/analyticssender.h"

#include <curl/curl.h>

#include "core/check.h"
#include "core/core-class.h"
#include "core/meter.h"
#include "net/webget.h"
#include "net/webrequest.h"

struct AnalyticsSender {
    WebRequest *request = nullptr;
    CURLM *multi = nullptr;
};

namespace {

// Header blocks are logged from this request log level on; the send request stays below it so that its key never
// reaches a log line.
constexpr int32_t HEADER_LOG_LEVEL = 8;

AnalyticsSender *Create(MeterPair *parent) {
    auto *sender = new AnalyticsSender;
    curl_global_init(CURL_GLOBAL_ALL);
    sender->multi = curl_multi_init();
    (*WebRequest_GetFactory())(&sender->request, "analytics", nullptr, nullptr);
    CHECK_POINTER(sender->request);
    // The request's header blocks carry the key: keep its log below the level that writes them.
    const int32_t level = ObjectLog_GetLevel(&sender->request->log);
    sender->request->log.Level = level < HEADER_LOG_LEVEL ? level : HEADER_LOG_LEVEL - 1;
    MeterPair_SetParent(&sender->request->wireMeters, parent);
    return sender;
}

void Prepare(AnalyticsSender *sender, const char *endpoint, const char *key, std::string_view body) {
    WebRequest *request = sender->request;
    WebRequest_RemoveFromMulti(request, sender->multi);
    WebRequest_Reset(request, true);
    WebRequest_SetUrl(request, endpoint);
    WebRequest_SetMethod(request, WebMethod_Post);
    WebRequest_SetPostData(request, body.data(), static_cast<int32_t>(body.size()));
    WebRequest_SetRequestHeader(request, "Content-Type", "application/json", true);
    WebRequest_SetRequestHeader(request, "X-Api-Key", key, true);
}

// A request that ended with neither an error nor a status counts as incomplete, never as sent.
int32_t Send(AnalyticsSender *sender) {
    WebRequest *request = sender->request;
    request->options.offMainThread = true;
    WebRequest_SetLogRequestHeaders(request, false);
    WebRequest_Perform(request, sender->multi);
    WebRequest_RemoveFromMulti(request, sender->multi);
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    if (code == WebError_Network && codeEx != 0)
        return codeEx;
    if (code != 0)
        return code;
    const int32_t status = WebRequest_GetStatusCode(request);
    if (status >= 200 && status <= 299)
        return 0;
    return status != 0 ? status : WebError_RequestIncomplete;
}

void Destroy(AnalyticsSender **sender) {
    (*sender)->request->ops->Delete((*sender)->request, 1);
    curl_multi_cleanup((*sender)->multi);
    curl_global_cleanup();
    delete *sender;
    *sender = nullptr;
}

constexpr AnalyticsSenderOps kWebOps = {Create, Prepare, Send, Destroy};

} // namespace

const AnalyticsSenderOps *AnalyticsSender_GetWebOps() {
    return &kWebOps;
}
