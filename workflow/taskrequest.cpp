#include "workflow/taskrequest.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "net/asynchttp.h"
#include "net/url.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/urlrecord.h"
#include "net/webrequest.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"

bool Task_NeedsAuthentication(Task *task, std::string_view url) {
    CHECK_ASSERT(Task_IsTask(task), "Task_NeedsAuthentication needs a task");
    bool decision = true;
    bool forced = false;
    if (Task_GetArgBool(task, "authenticate", &forced)) {
        decision = forced;
    } else if (!url.empty()) {
        // Both URLs are read as the request will read them (one record each), so that no spelling of another server
        // passes for the content server or for https.
        const std::string content = WorkflowApp_ExpandMacros("{contentUrl}");
        UrlRecord *target = UrlRecord_Create(url);
        // An unset content URL stays as written and reads as no URL; an empty one must not match everything.
        const std::string folder = content.empty() ? std::string() : UrlRecord_JoinAsFolder(content, {});
        UrlRecord *contentRecord = folder.empty() ? nullptr : UrlRecord_Create(folder);
        const std::string path = target != nullptr ? UrlRecord_GetPath(target) : std::string();
        const std::string contentPath = contentRecord != nullptr ? UrlRecord_GetPath(contentRecord) : std::string();
        if (UrlRecord_SameOrigin(target, contentRecord) && Str_StartsWithNoCase(path.c_str(), contentPath.c_str()))
            decision = Str_StartsWithNoCase(path.c_str() + contentPath.size(), "datastore");
        else
            decision = target == nullptr || UrlRecord_GetScheme(target) != "https";
        UrlRecord_Delete(&target);
        UrlRecord_Delete(&contentRecord);
    }
    if (!Authenticate_Enabled())
        return false;
    if (Task_HasArg(task, "store"))
        return true;
    return decision;
}

bool Task_GetAuthenticationDecision(Task *task) {
    const std::optional<std::string> url = Task_GetArgString(task, "url");
    return Task_NeedsAuthentication(task, url ? URL_Normalize(*url) : std::string());
}

bool Task_ParseSignedJson(Task *task, const char *text, size_t length, Dictionary *dictionary) {
    CHECK_POINTER(text);
    CHECK_POINTER(dictionary);
    Json reader{};
    Json_Init(&reader, dictionary, false);
    const bool authenticate = Task_GetAuthenticationDecision(task);
    CertStoreInterface *store = CertStoreList_GetInterface(Task_GetCertStoreList(task));
    JWSClaims *claims = JWSClaims_Create();
    JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
    JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
    bool parsed = JWS_VerifyAndParse(&reader, claims, store, text, length, authenticate);
    JWSClaims_Release(&claims);
    CertStoreInterface_Release(&store);
    // A document that need not be signed may be plain JSON; one whose signature failed is never read unchecked.
    if (!parsed && !authenticate && reader.error != JsonError_Authenticate) {
        Dictionary_Clear(dictionary);
        Json_Reset(&reader);
        parsed = Json_ParseBuffer(&reader, text, static_cast<int64_t>(length));
    }
    if (!parsed)
        Task_AddSourceError(task, "Json_Error", reader.error, Json_GetErrorName);
    return parsed;
}

bool Task_GetArgDictionary(Task *task, const char *name, Dictionary *dictionary) {
    CHECK_POINTER(name);
    CHECK_POINTER(dictionary);
    Dictionary *args = Task_GetArgs(task);
    uint32_t type = 0;
    Dictionary *child = nullptr;
    if (Task_GetArgType(task, name, &type) && type == DictionaryType_Dictionary &&
        Dictionary_GetDictionaryByKey(args, name, &child) && child != nullptr)
        return Dictionary_Merge(dictionary, child, DictionaryMerge_Overwrite);
    if (type == DictionaryType_List && Dictionary_GetListByKey(args, name, &child) && child != nullptr) {
        Dictionary *list = nullptr;
        Dictionary_AddList(dictionary, nullptr, &list, nullptr);
        return Dictionary_Merge(list, child, DictionaryMerge_KeepListContents);
    }
    const std::optional<std::string> text = Task_GetArgString(task, name);
    if (!text)
        return false;
    Dictionary *parsed = Dictionary_Create();
    const bool ok = Task_ParseSignedJson(task, text->data(), text->size(), parsed);
    if (ok)
        Dictionary_Merge(dictionary, Dictionary_Unwrap(parsed), DictionaryMerge_Overwrite);
    Dictionary_Release(&parsed);
    return ok;
}

namespace {

// The request's log: nothing, everything for a verbose task, or for a verbose task that sends headers or cookies of
// its own everything but the sent header block (those carry its tokens; the web request logs that block from 8 on).
constexpr int32_t kRequestLogNone = -2;
constexpr int32_t kRequestLogWithoutSentHeaders = 7;

struct HeaderTarget {
    Task *task;
    WebRequest *request;
};

bool SetHeader(void *user, const char *key, const char *value, uint32_t length) {
    HeaderTarget *target = static_cast<HeaderTarget *>(user);
    const std::string text = Task_ExpandMacros(target->task, std::string_view(value, length));
    WebRequest_SetRequestHeader(target->request, key, text, true);
    return true;
}

bool SetCookie(void *user, const char *key, const char *value, uint32_t length) {
    HeaderTarget *target = static_cast<HeaderTarget *>(user);
    const std::string text = Task_ExpandMacros(target->task, std::string_view(value, length));
    WebRequest_SetCookie(target->request, key, text.c_str(), "");
    return true;
}

} // namespace

void Task_ConfigureWebRequest(Task *task, WebRequest *request) {
    CHECK_ASSERT(Task_IsTask(task), "Task_ConfigureWebRequest needs a task");
    CHECK_POINTER(request);
    // Quiet while the task's own headers and cookies are set: the request would log their values.
    WebRequest_SetLogLevel(request, kRequestLogNone);
    double number = 0;
    bool flag = false;
    if (Task_GetArgNumber(task, "timeout", &number))
        WebRequest_SetTimeout(request, static_cast<int32_t>(std::clamp(number, 0.0, static_cast<double>(INT32_MAX))));
    if (Task_GetArgBool(task, "allowProxy", &flag))
        WebRequest_SetAllowProxy(request, flag);
    if (Task_GetArgBool(task, "allowGzip", &flag))
        WebRequest_SetAllowGzip(request, flag);
    if (Task_GetArgBool(task, "allowResume", &flag))
        WebRequest_SetAllowResume(request, flag);
    if (Task_GetArgNumber(task, "limitBodySize", &number))
        WebRequest_SetLimitBodySize(request, static_cast<int64_t>(std::clamp(number, 0.0, 9.0e18)));
    HeaderTarget target{task, request};
    Dictionary *items = nullptr;
    Dictionary *args = Task_GetArgs(task);
    if (Dictionary_GetDictionaryByKey(args, "headers", &items) && items != nullptr)
        Dictionary_ForEachKeyValue(items, &target, SetHeader);
    items = nullptr;
    if (Dictionary_GetDictionaryByKey(args, "cookies", &items) && items != nullptr)
        Dictionary_ForEachKeyValue(items, &target, SetCookie);
    if (Task_IsVerbose(task))
        WebRequest_SetLogLevel(request, Task_HasArg(task, "headers") || Task_HasArg(task, "cookies")
                                            ? kRequestLogWithoutSentHeaders
                                            : TASK_LOG_VERBOSE);
}

// ---- Document fetches -----------------------------------------------------------------------------------------------

struct TaskRequest {
    char id[CLASS_INSTANCE_ID_SIZE];
    uint32_t tag;
    Task *task;                          // not referenced: the task's completion or release destroys the request
    char taskId[CLASS_INSTANCE_ID_SIZE]; // the task's, kept: a callback may release the task
    std::string url;
    int16_t maxRetries;
    int32_t retries; // retries scheduled so far
    double retryAt;  // no attempt before this time
    bool running;    // an attempt is under way
    bool finished;   // the result waits for the next pump
    int32_t format;
    Dictionary *document;
    int32_t code;
    int32_t extraCode;
    void *user;
    TaskRequestCallback function;
    TaskFetcher fetcher; // the one installed when the request was made
    AsyncHTTP *web;      // the web fetch, made at the first attempt of the web fetcher
};

namespace {

bool WebStart(void *, TaskRequest *request, const char *url, bool authenticate, int32_t format, int32_t *code,
              int32_t *extraCode);
const TaskFetcher kWebFetcher{nullptr, WebStart, nullptr};

TaskFetcher gFetcher = kWebFetcher;
// The request of each task: a task has at most one.
std::map<Task *, TaskRequest *> gRequests;

bool OnPump(void *user, const char *, const char *, const char *, Dictionary *);
bool OnTaskEnd(void *user, const char *, const char *, const char *, Dictionary *);

TaskRequest *CheckedRequest(TaskRequest *request) {
    CHECK_POINTER(request);
    CHECK_TAG(request, TASKREQUEST_CLASS_ID, request->tag);
    return request;
}

// Unlinks and frees the request; unless replaced, an unfinished fetch of an already completed task reports the abort.
void DestroyRequest(TaskRequest *request, bool report) {
    NotificationCenter_RemoveProcessObserver(request->id, request, OnPump);
    NotificationCenter_RemoveInstanceObserver("Task", "End", request->taskId, request, OnTaskEnd);
    auto found = gRequests.find(request->task);
    if (found != gRequests.end() && found->second == request)
        gRequests.erase(found);
    if (!request->finished && request->running && request->fetcher.cancel != nullptr)
        request->fetcher.cancel(request->fetcher.user, request);
    if (request->web != nullptr) {
        AsyncHTTP_Destroy(request->web);
        ::operator delete(request->web);
    }
    if (report && !request->finished && Task_IsCompleted(request->task) && request->function != nullptr)
        request->function(request->task, request->user, nullptr, WebError_UserAbort, 0);
    if (request->document != nullptr)
        Dictionary_Release(&request->document);
    request->tag = 0;
    delete request;
}

void Finish(TaskRequest *request, Dictionary *document, int32_t code, int32_t extraCode) {
    request->running = false;
    request->finished = true;
    request->code = code;
    request->extraCode = extraCode;
    // A copy: the fetcher's document may be a child that goes with its parent.
    if (document != nullptr) {
        request->document = Dictionary_Create();
        Dictionary_Merge(request->document, document, DictionaryMerge_Overwrite);
    }
}

// After a failed attempt: record its errors, then retry after 15, 30, 60 ... seconds or give up.
void OnAttemptFailed(TaskRequest *request, int32_t code, int32_t extraCode) {
    Task_AddErrorFromCode(request->task, code, extraCode);
    const int32_t n = request->retries;
    if (URL_HasProtocol(request->url, "file") || n + 1 > request->maxRetries) {
        Finish(request, nullptr, code, extraCode);
        return;
    }
    const double delay = static_cast<double>(15 << std::min(std::max(n, 0), 8));
    Task_Log(request->task, "Waiting for retry %.02fs (%d/%d)", delay, n + 1,
             static_cast<int32_t>(request->maxRetries));
    request->retries = n + 1;
    request->running = false;
    request->retryAt = Time_GetMonotonic() + delay;
}

bool OnPump(void *user, const char *, const char *, const char *, Dictionary *) {
    TaskRequest *request = CheckedRequest(static_cast<TaskRequest *>(user));
    if (request->finished) {
        // Unlinked first: the callback may start the task's next fetch.
        gRequests.erase(request->task);
        if (request->function != nullptr)
            request->function(request->task, request->user, request->document, request->code, request->extraCode);
        DestroyRequest(request, false);
        return true;
    }
    if (request->running || Time_GetMonotonic() < request->retryAt)
        return true;
    // A retried attempt does not keep the errors of the failed one.
    Task_ClearErrors(request->task);
    request->running = true;
    int32_t code = 0;
    int32_t extraCode = 0;
    if (!request->fetcher.start(request->fetcher.user, request, request->url.c_str(),
                                Task_GetAuthenticationDecision(request->task), request->format, &code, &extraCode))
        OnAttemptFailed(request, code, extraCode);
    return true;
}

// Completion has begun: the request goes without a word.
bool OnTaskEnd(void *user, const char *, const char *, const char *, Dictionary *) {
    DestroyRequest(CheckedRequest(static_cast<TaskRequest *>(user)), false);
    return true;
}

// ---- The web fetcher: one AsyncHTTP per request over the web pool ----

// Every failure ends the attempt: the request decides on retries itself, on its own clock.
int32_t OnWebFailure(AsyncHTTP *, void *user, int32_t, int32_t, int32_t code, int32_t extraCode, double *) {
    TaskRequest_FinishAttempt(static_cast<TaskRequest *>(user), nullptr, code, extraCode);
    return ASYNCHTTP_RETRY_GIVE_UP;
}

bool OnWebSuccess(AsyncHTTP *fetch, void *user, int32_t *, int32_t *) {
    TaskRequest_FinishAttempt(static_cast<TaskRequest *>(user), AsyncHTTP_GetResult(fetch), 0, 0);
    return true;
}

bool OnWebConfigure(AsyncHTTP *, void *user, WebRequest *request) {
    Task_ConfigureWebRequest(static_cast<TaskRequest *>(user)->task, request);
    return true;
}

AsyncHTTP *MakeWebFetch(TaskRequest *request, int32_t format) {
    AsyncHTTP *fetch = AsyncHTTP_Create(static_cast<AsyncHTTP *>(::operator new(sizeof(AsyncHTTP))));
    AsyncHTTP_SetFormat(fetch, format);
    Task *task = request->task;
    if (std::optional<std::string> cache = Task_GetArgString(task, "cache"))
        fetch->cacheStore = WebCacheStore_GetOrCreate(cache->c_str());
    CertStoreInterface *store = CertStoreList_GetInterface(Task_GetCertStoreList(task));
    AsyncHTTP_SetCertStore(fetch, store);
    CertStoreInterface_Release(&store);
    AsyncHTTP_AddRetryCallback(fetch, request, OnWebFailure);
    AsyncHTTP_AddCompletionCallback(fetch, request, OnWebSuccess);
    AsyncHTTP_AddConfigureCallback(fetch, request, OnWebConfigure);
    AsyncHTTP_SetUserData(fetch, task, Task_PrintLine);
    return fetch;
}

bool WebStart(void *, TaskRequest *request, const char *url, bool authenticate, int32_t format, int32_t *code,
              int32_t *extraCode) {
    if (request->web == nullptr)
        request->web = MakeWebFetch(request, format);
    if (AsyncHTTP_Start(request->web, url, authenticate))
        return true;
    // Busy: the previous attempt has not let go yet.
    *code = WebError_RequestIncomplete;
    *extraCode = 0;
    return false;
}

bool MakeRequest(Task *task, std::string_view url, void *user, TaskRequestCallback function, int32_t format) {
    CHECK_ASSERT(Task_IsTask(task), "a fetch needs a task");
    CHECK_ASSERT((reinterpret_cast<uintptr_t>(user) & 1) == 0, "callback user pointers keep their lowest bit clear");
    auto previous = gRequests.find(task);
    if (previous != gRequests.end())
        DestroyRequest(previous->second, false);
    TaskRequest *request = new TaskRequest{};
    Class_NewInstanceId(request->id);
    request->tag = TASKREQUEST_CLASS_ID;
    request->task = task;
    Str_Copy(request->taskId, Class_ConvertToInstanceId(task), sizeof(request->taskId));
    request->url = URL_Normalize(url);
    request->maxRetries = TASKREQUEST_MAX_RETRIES;
    request->format = format;
    request->user = user;
    request->function = function;
    request->fetcher = gFetcher;
    gRequests[task] = request;
    NotificationCenter_AddInstanceObserver("Task", "End", request->taskId, request, OnTaskEnd);
    NotificationCenter_AddProcessObserver(request->id, request, OnPump);
    return true;
}

} // namespace

bool TaskRequest_SetFetcher(const TaskFetcher *fetcher) {
    gFetcher = fetcher != nullptr ? *fetcher : kWebFetcher;
    return true;
}

bool Task_HttpGet(Task *task, std::string_view url, void *user, TaskRequestCallback function) {
    return MakeRequest(task, url, user, function, TaskRequestFormat_Auto);
}

bool Task_HttpGetJson(Task *task, std::string_view url, void *user, TaskRequestCallback function) {
    return MakeRequest(task, url, user, function, TaskRequestFormat_Json);
}

bool Task_HttpGetXml(Task *task, std::string_view url, void *user, TaskRequestCallback function) {
    return MakeRequest(task, url, user, function, TaskRequestFormat_Xml);
}

void TaskRequest_FinishAttempt(TaskRequest *request, Dictionary *document, int32_t code, int32_t extraCode) {
    CheckedRequest(request);
    if (!request->running)
        return;
    if (code == 0)
        Finish(request, document, 0, 0);
    else
        OnAttemptFailed(request, code, extraCode);
}

Task *TaskRequest_GetTask(TaskRequest *request) {
    return CheckedRequest(request)->task;
}

void TaskRequest_DropForTask(Task *task) {
    auto found = gRequests.find(task);
    if (found != gRequests.end())
        DestroyRequest(found->second, true);
}
